// Copy throughput of the program through its real window against the
// simulated device. On a USB 2.0-like link (--latency-us 250 --rate 35):
//   - 200 MB in 4 MB files, against the link rate (target: 95 %, 33.25 MB/s);
//   - 5,000 files of 1-4 KB, where each file's round trips dominate, against
//     raw libimobiledevice reads of the same files in the same run (open,
//     one read, close: the fewest requests a file takes; target: 80 %).
// On links like a USB 3 iPhone's (--rate 400, --rate 700) and with no limit,
// the 4 MB files against raw reads of the same files in the same run
// (target: 90 %). With 4 MB files, `cp` from an `ifuse` mount of the same
// device runs beside it (target: the window ahead of it).
// Each figure is the min and median of several runs; also the longest the
// event loop waited during a copy (a 10 ms timer; target 100 ms).
//
//   tests/support/with-xvfb build/bench/bench_gui_copy [MEGABYTES [RUNS]]   (default 200 3)
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"
#include "app/ids.h"
#include "bench/bench_peers.h"
#include "bench/bench_util.h"
#include "device/session.h"
#include "device/snapshot.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"
#include "jobs/copy_ui.h"
#include "transfer/transfer.h"

#include <gpod/itdb.h>
#include <wx/app.h>
#include <wx/init.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::Seconds;

constexpr double kLinkBytesPerSecond = 35e6;
const std::vector<std::string> kUsb2Link{"--latency-us", "250", "--rate", "35"};

struct Figures {
    bench::MinMedian program, raw, bare, cp;  // MB/s
    bool cpRan = false;
    double loopWorstMs;
    long rows;
    double megabytes;
};

// Copies every track of a library `runs` times through the window over the
// link `linkArgs`, and reads the same files raw as often; with `peer`, also
// copies them with cp from an ifuse mount.
bool Measure(const std::vector<std::string>& libraryArgs, const std::vector<std::string>& linkArgs, bool peer,
             int runs, Figures* out) {
    TempDir media;
    std::string error;
    if (!MakeLibrary(media.path(), libraryArgs, &error)) {
        std::fprintf(stderr, "mklibrary: %s\n", error.c_str());
        return false;
    }
    SimDevice sim(media.path(), linkArgs);
    sim.UseInThisProcess();
    {
        bench::Quiet quiet;
        afc_main();
        PumpUntil([] { return connected; }, 20000);
    }
    if (!connected) return false;
    ScopedHome home;
    WidgetsFrame* frame = nullptr;
    {
        bench::Quiet quiet;
        frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        WaitIdle(frame);
    }
    out->rows = Probe(frame).list->GetItemCount();
    std::vector<std::string> paths;
    long long recorded = 0;
    for (long r = 0; r < out->rows; ++r) {
        recorded += Probe(frame).list->TrackAt(r)->size;
        std::string p = Probe(frame).list->TrackAt(r)->ipod_path;
        std::replace(p.begin(), p.end(), ':', '/');
        paths.push_back(p);
    }
    const std::string mount = home / "mnt", copies = home / "cp";
    mkdir(mount.c_str(), 0755);
    std::unique_ptr<bench::IfuseMount> ifuse;
    if (peer) ifuse = std::make_unique<bench::IfuseMount>(mount);

    bench::LoopWatch loop;
    if (std::getenv("BENCH_NO_WATCH")) loop.Stop();
    std::vector<double> program, raw, bare, cp, gaps;
    for (int run = 0; run < runs; ++run) {
        RemoveTree(home / "iphone.backup");
        Probe(frame).list->SelectAllRows(true);
        loop.Reset();
        auto t0 = Clock::now();
        {
            bench::Quiet quiet;
            wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
            bench::InEventLoop([&] { frame->OnCopy(copy); });
        }
        const double seconds = Seconds(t0);
        gaps.push_back(loop.LongestMs());
        program.push_back(recorded / seconds / 1e6);
        out->megabytes = recorded / 1e6;
        RemoveTree(home / "iphone.backup");

        t0 = Clock::now();
        const long long bytes = bench::RawAfcRead(paths);
        raw.push_back(bytes / Seconds(t0) / 1e6);

        // The program's transfer loop alone, without the window.
        t0 = Clock::now();
        {
            bench::Quiet quiet;
            for (long r = 0; r < out->rows; ++r)
                TransferDeviceFile(frame->Session().Afc(), paths[static_cast<size_t>(r)], home / "bare.bin",
                                   Probe(frame).list->TrackAt(r)->size, [](uint32_t) { return true; });
        }
        bare.push_back(recorded / Seconds(t0) / 1e6);

        if (ifuse && ifuse->Mounted()) {
            RemoveTree(copies);
            mkdir(copies.c_str(), 0755);
            t0 = Clock::now();
            if (ifuse->Copy(paths, copies)) cp.push_back(recorded / Seconds(t0) / 1e6);
            RemoveTree(copies);
        }
    }
    loop.Stop();
    ifuse.reset();
    frame->Destroy();
    Pump(100);
    afc_shutdown();
    out->program = bench::Summary(program);
    out->raw = bench::Summary(raw);
    out->bare = bench::Summary(bare);
    out->cpRan = !cp.empty();
    if (out->cpRan) out->cp = bench::Summary(cp);
    out->loopWorstMs = *std::max_element(gaps.begin(), gaps.end());
    return true;
}

void Print(const char* what, const Figures& f) {
    std::printf("%s: %ld tracks, %.1f MB\n", what, f.rows, f.megabytes);
    std::printf("  the program through its window   min %7.1f MB/s   median %7.1f MB/s\n", f.program.min,
                f.program.median);
    std::printf("  raw reads, 1 MiB requests        min %7.1f MB/s   median %7.1f MB/s\n", f.raw.min, f.raw.median);
    std::printf("  its transfer loop, no window     min %7.1f MB/s   median %7.1f MB/s\n", f.bare.min, f.bare.median);
    if (f.cpRan)
        std::printf("  cp from an ifuse mount           min %7.1f MB/s   median %7.1f MB/s\n", f.cp.min, f.cp.median);
    std::printf("  longest event-loop wait          %7.0f ms (target <= 100 ms: %s)\n", f.loopWorstMs,
                f.loopWorstMs <= 100 ? "met" : "MISSED");
}

// Whether the window's copy is ahead of cp from ifuse (true when cp could
// not run: there is nothing to be behind).
bool AheadOfCp(const Figures& f) {
    if (!f.cpRan) {
        std::printf("  cp from an ifuse mount: not run (no usable FUSE here)\n");
        return true;
    }
    const bool ahead = f.program.median > f.cp.median;
    std::printf("  ahead of cp from ifuse (medians): %s\n", ahead ? "yes" : "NO");
    return ahead;
}

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = argc > 1 ? std::max(4, std::atoi(argv[1])) : 200;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    unsetenv("TUNESLUICE_MOBILEDEVICE");
    int wxArgc = 1;
    if (!StartWx(wxArgc, argv)) return 1;
    _init_uisetting(&g_ui);
    g_folderOpener = "true";

    const int fileSize = 4000000;
    const std::vector<std::string> bigFiles{"--tracks", std::to_string(megabytes * 1000000 / fileSize), "--artists",
                                            "5", "--albums", "10", "--min-size", std::to_string(fileSize),
                                            "--max-size", std::to_string(fileSize)};
    Figures big{}, small{};
    if (!Measure(bigFiles, kUsb2Link, true, runs, &big)) return 1;
    if (!Measure({"--tracks", "5000", "--min-size", "1024", "--max-size", "4096", "--seed", "2"}, kUsb2Link, false,
                 runs, &small))
        return 1;

    std::printf("link: --latency-us 250 --rate 35 (%.0f MB/s); %d runs each\n", kLinkBytesPerSecond / 1e6, runs);
    Print("4 MB files", big);
    const double bigShare = 100.0 * big.program.median * 1e6 / kLinkBytesPerSecond;
    std::printf("  median / link rate               %6.1f %%   target >= 95 %%: %s\n", bigShare,
                bigShare >= 95 ? "met" : "MISSED");
    bool met = bigShare >= 95 && AheadOfCp(big) && big.loopWorstMs <= 100;
    Print("1-4 KB files", small);
    const double smallShare = 100.0 * small.program.median / small.raw.median;
    std::printf("  median / raw median              %6.1f %%   target >= 80 %%: %s\n", smallShare,
                smallShare >= 80 ? "met" : "MISSED");
    met = met && smallShare >= 80 && small.loopWorstMs <= 100;

    // Links like a USB 3 iPhone's, and none: the floor is raw reads of the
    // same files in the same run.
    const std::vector<std::pair<const char*, std::vector<std::string>>> fast{
        {"--rate 400", {"--rate", "400"}}, {"--rate 700", {"--rate", "700"}}, {"no limit", {}}};
    for (const auto& [name, args] : fast) {
        Figures f{};
        if (!Measure(bigFiles, args, true, runs, &f)) return 1;
        std::printf("link: %s; %d runs\n", name, runs);
        Print("4 MB files", f);
        const double share = 100.0 * f.program.median / f.raw.median;
        std::printf("  median / raw median              %6.1f %%   target >= 90 %%: %s\n", share,
                    share >= 90 ? "met" : "MISSED");
        met = AheadOfCp(f) && met && share >= 90 && f.loopWorstMs <= 100;
    }

    if (!met) std::printf("a target was missed\n");
    wxTheApp->ProcessPendingEvents();
    wxEntryCleanup();
    return met ? 0 : 2;
}
