#pragma once

#include "Platform/ProcessInspecting.h"
#include "Shared/Holder.h"
#include "Shared/Worker.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

// Turns lsof field output into holders while it is still arriving: each record is parsed as soon
// as the next one begins, and each new pid goes to the fact readers the moment its "p" line is
// read, so reading /proc overlaps lsof's own output. The holders come out in the order of each
// pid's first record whatever the timing: the first record of a pid wins, the scanning process
// is left out and the dissenter is appended last when lsof missed it.
//
// One thread feeds and finishes; the facts are read on up to `maxWorkers` threads of its own,
// started ahead or, each by the one before, as the backlog grows, so the inspector must be
// thread-safe.
class HolderCollector {
public:
    static constexpr size_t minProcessesPerWorker = 16;
    static constexpr size_t maxWorkers = 8;

    // No inspector: every holder gets the facts lsof told, and no dissenter is added.
    HolderCollector(std::shared_ptr<const ProcessInspecting> inspector, int32_t ownPid);
    ~HolderCollector();
    HolderCollector(const HolderCollector&) = delete;
    HolderCollector& operator=(const HolderCollector&) = delete;

    // Starts up to `count` fact readers now, before the output comes (while lsof runs), so that
    // the first need not be started once it arrives.
    void startWorkers(size_t count);

    // The next piece of the output, cut anywhere.
    void feed(std::string_view bytes);
    // Records parsed elsewhere, after anything fed so far.
    void add(const std::vector<LsofProcess>& records);
    // The end of the input. `whole`: the output ran to its end, so an unterminated last line
    // counts; otherwise it may be cut in the middle and is dropped. Waits for the facts.
    std::vector<Holder> finish(bool whole, std::optional<int32_t> dissenter);

    // Threads that read facts while the backlog is this long (0: the finishing thread alone).
    static size_t workersFor(size_t backlog);

    // The name a printed name that can mean two is (LsofParser::NameCheck): the one the process's
    // own link gives, else the first reading that exists; none when neither tells.
    std::optional<std::string> trueName(int32_t pid, std::string_view fd,
                                        std::string_view printed) const;

private:
    struct Facts {
        int32_t pid = 0;
        std::optional<ProcessDetails> details;
    };

    // Parses the complete lines of the buffer; the text of a record stays buffered until the
    // next record begins.
    void parseLines();
    void parseRecordText(std::string_view text);
    // A pid seen for the first time gets a slot, and is handed to the fact readers with the
    // others of the same piece of output.
    void noticePid(int32_t pid);
    void handOver();
    // With mutex_ held: one more reader, unless closing or no thread is to be had.
    bool startWorker();
    void work();
    // Waits for the readers once closing_ is set.
    void joinWorkers();
    std::optional<ProcessDetails> detailsOf(int32_t pid) const;

    std::shared_ptr<const ProcessInspecting> inspector_;
    int32_t ownPid_;

    std::string buffer_;
    size_t recordStart_ = 0; // where the record being read begins in buffer_
    size_t lineStart_ = 0;   // the first byte of buffer_ not yet looked at as a line
    bool inRecord_ = false;
    std::vector<LsofProcess> records_;

    // Slots in order of first appearance; a reader fills a slot it took from the queue, and the
    // finishing thread reads them only after every reader has ended.
    std::vector<std::unique_ptr<Facts>> facts_;
    std::unordered_map<int32_t, Facts*> byPid_;
    std::vector<Facts*> fresh_; // noticed, not yet handed over

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Facts*> queue_;   // guarded by mutex_
    size_t next_ = 0;             // guarded by mutex_: the first queued slot no reader took
    bool closing_ = false;        // guarded by mutex_
    bool noMoreThreads_ = false;  // guarded by mutex_
    std::vector<Worker> workers_; // guarded by mutex_
};

} // namespace quorvel
