// Throughput of the lsof field-output parser on a large generated text, the shape lsof gives for
// a busy drive: many processes, each with its working folder, program file and many open files.

#include "Shared/LsofParser.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <string>

namespace {

constexpr int processCount = 12000;
// Each process yields 88 lines (4 header lines, 4 for its working folder, 4 for each of 20 files),
// so 12000 × 88 = 1,056,000 lines.
constexpr int filesPerProcess = 20; // about 1.1 million lines in all

std::string generate() {
    static const char* const commands[] = {"firefox-esr", "bash",    "rsync", "tracker-miner-f",
                                           "code",        "python3", "vlc",   "gnome-terminal-"};
    static const char* const folders[] = {
        "Photos/2023/Holiday", "Projects/quorvel/build", "Music/Albums/Live Recordings",
        "Backups/home",        "Documents/Letters",      "Videos/raw footage"};
    static const char* const names[] = {"IMG_4821.JPG",   "index.db-journal",  "track 07.flac",
                                        "CMakeCache.txt", "draft (final).odt", "clip-0042.mov"};
    std::string text;
    // Reserving 64 MiB up front keeps the million appends from regrowing the buffer; this runs
    // once, before timing.
    text.reserve(64u << 20);
    // Appended piece by piece: GCC 12 warns falsely on literal + std::string at -O2.
    const auto line = [&text](char tag, const std::string& value) {
        text += tag;
        text += value;
        text += '\n';
    };
    uint32_t seed = 12345;
    // A fixed-seed linear congruential step, so every run builds the same text; the comma
    // expression stores the new seed and yields it shifted right by 8, dropping its low bits.
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int p = 0; p < processCount; ++p) {
        const int pid = 1000 + p;
        line('p', std::to_string(pid));
        // The moduli here and below (8, 6, 4) must match the array lengths and the number of
        // access modes.
        line('c', commands[next() % 8]);
        // Parent pid lies in 1..pid; for example, pid 1000 gives 1 to 1000.
        line('R', std::to_string(1 + next() % pid));
        // A nonzero remainder (two of three cases) gives uid 1000, otherwise 0.
        line('u', next() % 3 ? "1000" : "0");
        text += "fcwd\na \ntDIR\nn/media/user/BACKUP DRIVE/";
        text += folders[next() % 6];
        text += "\n";
        for (int f = 0; f < filesPerProcess; ++f) {
            line('f', std::to_string(3 + f));
            const uint32_t mode = next() % 4;
            // Chooses one of read, write, read-write or blank access.
            text += mode == 0 ? "ar\n" : mode == 1 ? "aw\n" : mode == 2 ? "au\n" : "a \n";
            text += "tREG\nn/media/user/BACKUP DRIVE/";
            text += folders[next() % 6];
            text += "/";
            text += names[next() % 6];
            text += "\n";
        }
    }
    return text;
}

void parseFieldOutput(benchmark::State& state) {
    // Built outside the loop so only parsing is timed.
    const std::string text = generate();
    size_t records = 0;
    for (auto _ : state) {
        auto result = quorvel::LsofParser::parse(text);
        // Kept from the last iteration only, to report as a counter.
        records = result.size();
        benchmark::DoNotOptimize(result);
    }
    // Lets the library report throughput as iterations × text size in bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    // Counted after timing, so it adds nothing to the measured time.
    state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(parseFieldOutput)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
