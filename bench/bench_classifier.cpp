// Holder discovery's own work on a drive held by many processes: classifying the holders with the
// built-in catalog, and the whole step from lsof field output to sorted assessments (parse, join
// with process facts, classify). Each runs at 1k, 10k and 100k holders; the fitted growth is
// reported beside the timings.

#include "Core/Classifier.h"
#include "Core/HolderCatalog.h"
#include "Core/HolderScanner.h"
#include "Platform/ProcessInspecting.h"
#include "Shared/LsofParser.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace quorvel;

const std::string mountPath = "/media/user/BACKUP DRIVE";

// Process facts from a table; no locking, so the timings are the scanner's and classifier's.
class TableInspector final : public ProcessInspecting {
public:
    std::unordered_map<int32_t, ProcessDetails> processes;

    std::optional<ProcessDetails> details(int32_t pid) const override {
        const auto it = processes.find(pid);
        if (it == processes.end())
            return std::nullopt;
        return it->second;
    }
};

struct Kind {
    const char* name;
    const char* path;
    const char* appName;  // nullptr: none
    const char* bundleID; // nullptr: none
    const char* child;    // nullptr: no children
};

// What a busy desktop shows on a drive: shells, players, browsers, indexers, copy tools, editors,
// builds, and programs no catalog row knows.
constexpr Kind kinds[] = {
    {"bash", "/usr/bin/bash", nullptr, nullptr, nullptr},
    {"bash", "/usr/bin/bash", nullptr, nullptr, "rsync"},
    {"zsh", "/usr/bin/zsh", nullptr, nullptr, "vim"},
    {"vlc", "/usr/bin/vlc", "VLC media player", "org.videolan.VLC", nullptr},
    {"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", "Firefox ESR", "firefox-esr", nullptr},
    {"tracker-miner-f", "/usr/libexec/tracker-miner-fs-3", nullptr, nullptr, nullptr},
    {"updatedb.plocat", "/usr/sbin/updatedb.plocate", nullptr, nullptr, nullptr},
    {"rsync", "/usr/bin/rsync", nullptr, nullptr, nullptr},
    {"soffice.bin", "/usr/lib/libreoffice/program/soffice.bin", "LibreOffice Writer",
     "libreoffice-writer", nullptr},
    {"code", "/usr/share/code/code", "Visual Studio Code", "code", nullptr},
    {"python3", "/usr/bin/python3.11", nullptr, nullptr, nullptr},
    {"make", "/usr/bin/make", nullptr, nullptr, "cc1plus"},
    {"gimp-2.10", "/usr/bin/gimp-2.10", "GNU Image Manipulation Program", "gimp", nullptr},
    {"nautilus", "/usr/bin/nautilus", "Files", "org.gnome.Nautilus", nullptr},
    {"photo-sorter", "/opt/photo-sorter/bin/photo-sorter", nullptr, nullptr, nullptr},
    {"backup-agent", "/usr/local/bin/backup-agent", nullptr, nullptr, nullptr},
};
constexpr size_t kindCount = sizeof kinds / sizeof kinds[0];

const char* const folders[] = {
    "Photos/2023/Holiday", "Projects/quorvel/build", "Music/Albums/Live Recordings",
    "Backups/home",        "Documents/Letters",      "Videos/raw footage",
    ".fseventsd"};
const char* const files[] = {"IMG_4821.JPG",     "index.db-journal",  "track 07.flac",
                             "CMakeCache.txt",   "draft (final).odt", "clip-0042.mov",
                             "Überraschung.jpeg"};

struct Workload {
    std::string lsofText;
    std::shared_ptr<TableInspector> inspector = std::make_shared<TableInspector>();
    std::vector<Holder> holders;
};

// `count` processes, each with its working folder and three open files on the drive; about one in
// eight writes, one in five belongs to another user.
Workload makeWorkload(int count) {
    Workload w;
    uint32_t seed = 2024;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    const auto line = [&w](char tag, const std::string& value) {
        w.lsofText += tag;
        w.lsofText += value;
        w.lsofText += '\n';
    };
    for (int i = 0; i < count; ++i) {
        const int32_t pid = 10000 + i;
        const Kind& kind = kinds[next() % kindCount];
        const uint32_t uid = next() % 5 == 0 ? 0 : 1000;
        const int32_t ppid = 2000 + static_cast<int32_t>(next() % 50);

        ProcessDetails d;
        d.pid = pid;
        d.name = kind.name;
        d.path = kind.path;
        d.ppid = ppid;
        d.uid = uid;
        d.startTime = 1700000000000000ull + static_cast<uint64_t>(i) * 10000;
        d.args = {kind.path};
        if (kind.child)
            d.childNames = {kind.child};
        if (kind.appName)
            d.appName = kind.appName;
        if (kind.bundleID)
            d.bundleID = kind.bundleID;
        w.inspector->processes.emplace(pid, d);

        line('p', std::to_string(pid));
        line('c', kind.name);
        line('R', std::to_string(ppid));
        line('u', std::to_string(uid));
        const std::string folder = mountPath + "/" + folders[next() % 7];
        w.lsofText += "fcwd\na \ntDIR\nn" + folder + "\n";
        const bool writes = next() % 8 == 0;
        for (int f = 0; f < 3; ++f) {
            line('f', std::to_string(10 + f));
            w.lsofText += writes && f == 0 ? "aw\n" : "ar\n";
            w.lsofText += "tREG\nn" + folder + "/" + files[next() % 7] + "\n";
        }
    }
    const HolderScanner scanner(w.inspector, {});
    w.holders = scanner.merge(LsofParser::parse(w.lsofText), std::nullopt);
    return w;
}

// The same setup the app uses for one drive: the bundled catalog, the drive's mount path, the
// program's own ancestry (not among the holders) and a user id.
Classifier makeClassifier() {
    return Classifier::bundled({mountPath}, {1, 2}, 1000, true);
}

void classify(benchmark::State& state) {
    const Workload w = makeWorkload(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto assessments = makeClassifier().assess(w.holders);
        benchmark::DoNotOptimize(assessments);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(classify)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Parse, join with process facts and classify: everything the scan does besides running lsof.
void parseJoinClassify(benchmark::State& state) {
    const Workload w = makeWorkload(static_cast<int>(state.range(0)));
    const HolderScanner scanner(w.inspector, {});
    for (auto _ : state) {
        const auto holders = scanner.merge(LsofParser::parse(w.lsofText), std::nullopt);
        auto assessments = makeClassifier().assess(holders);
        benchmark::DoNotOptimize(assessments);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(parseJoinClassify)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
