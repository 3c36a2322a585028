// Copy throughput of the program through its real window against the
// simulated device on a USB 2.0-like link (--latency-us 250 --rate 35):
//   - 200 MB in 4 MB files, against the link rate (target: 90 %, 31.5 MB/s);
//   - 5,000 files of 1-4 KB, where each file's round trips dominate, against
//     raw libimobiledevice reads of the same files in the same run (open,
//     one read, close: the fewest requests a file takes; target: 80 %).
// Each figure is the min and median of several runs; also the longest the
// event loop waited during a copy (a 10 ms timer; target 100 ms).
//
//   tests/support/with-xvfb build/bench/bench_gui_copy [MEGABYTES [RUNS]]   (default 200 3)
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"
#include "app/ids.h"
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
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <wx/app.h>
#include <wx/init.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::Seconds;

constexpr double kLinkBytesPerSecond = 35e6;

// Reads every file once through libimobiledevice in 1 MiB requests; returns
// the bytes read.
long long RawRead(const std::vector<std::string>& paths) {
    const uint32_t block = 1 << 20;
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    afc_client_t afc = nullptr;
    lockdownd_service_descriptor_t service = nullptr;
    long long total = 0;
    if (idevice_new(&device, nullptr) == IDEVICE_E_SUCCESS &&
        lockdownd_client_new_with_handshake(device, &lockdown, "bench") == LOCKDOWN_E_SUCCESS &&
        lockdownd_start_service(lockdown, AFC_SERVICE_NAME, &service) == LOCKDOWN_E_SUCCESS &&
        afc_client_new(device, service, &afc) == AFC_E_SUCCESS) {
        std::vector<char> buffer(block);
        for (const std::string& path : paths) {
            uint64_t handle = 0;
            if (afc_file_open(afc, path.c_str(), AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) continue;
            for (;;) {
                uint32_t got = 0;
                if (afc_file_read(afc, handle, buffer.data(), block, &got) != AFC_E_SUCCESS || got == 0) break;
                total += got;
                if (got < block) break;  // the end of the file: no empty read needed
            }
            afc_file_close(afc, handle);
        }
    }
    if (afc) afc_client_free(afc);
    if (service) lockdownd_service_descriptor_free(service);
    if (lockdown) lockdownd_client_free(lockdown);
    if (device) idevice_free(device);
    return total;
}

struct Figures {
    bench::MinMedian program, raw, bare;  // MB/s
    double loopWorstMs;
    long rows;
    double megabytes;
};

// Copies every track of a library `runs` times through the window, and reads
// the same files raw as often.
bool Measure(const std::vector<std::string>& libraryArgs, int runs, Figures* out) {
    TempDir media;
    std::string error;
    if (!MakeLibrary(media.path(), libraryArgs, &error)) {
        std::fprintf(stderr, "mklibrary: %s\n", error.c_str());
        return false;
    }
    SimDevice sim(media.path(), {"--latency-us", "250", "--rate", "35"});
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

    bench::LoopWatch loop;
    if (std::getenv("BENCH_NO_WATCH")) loop.Stop();
    std::vector<double> program, raw, bare, gaps;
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

        t0 = Clock::now();
        const long long bytes = RawRead(paths);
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
    }
    loop.Stop();
    frame->Destroy();
    Pump(100);
    afc_shutdown();
    out->program = bench::Summary(program);
    out->raw = bench::Summary(raw);
    out->bare = bench::Summary(bare);
    out->loopWorstMs = *std::max_element(gaps.begin(), gaps.end());
    return true;
}

void Print(const char* what, const Figures& f) {
    std::printf("%s: %ld tracks, %.1f MB\n", what, f.rows, f.megabytes);
    std::printf("  the program through its window   min %6.2f MB/s   median %6.2f MB/s\n", f.program.min,
                f.program.median);
    std::printf("  raw reads, 1 MiB requests        min %6.2f MB/s   median %6.2f MB/s\n", f.raw.min, f.raw.median);
    std::printf("  its transfer loop, no window     min %6.2f MB/s   median %6.2f MB/s\n", f.bare.min, f.bare.median);
    std::printf("  longest event-loop wait          %6.0f ms (target <= 100 ms: %s)\n", f.loopWorstMs,
                f.loopWorstMs <= 100 ? "met" : "MISSED");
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
    Figures big{}, small{};
    if (!Measure({"--tracks", std::to_string(megabytes * 1000000 / fileSize), "--artists", "5", "--albums", "10",
                  "--min-size", std::to_string(fileSize), "--max-size", std::to_string(fileSize)},
                 runs, &big))
        return 1;
    if (!Measure({"--tracks", "5000", "--min-size", "1024", "--max-size", "4096", "--seed", "2"}, runs, &small))
        return 1;

    std::printf("link: --latency-us 250 --rate 35 (%.0f MB/s); %d runs each\n", kLinkBytesPerSecond / 1e6, runs);
    Print("4 MB files", big);
    const double bigShare = 100.0 * big.program.median * 1e6 / kLinkBytesPerSecond;
    std::printf("  median / link rate               %6.1f %%   target >= 90 %%: %s\n", bigShare,
                bigShare >= 90 ? "met" : "MISSED");
    Print("1-4 KB files", small);
    const double smallShare = 100.0 * small.program.median / small.raw.median;
    std::printf("  median / raw median              %6.1f %%   target >= 80 %%: %s\n", smallShare,
                smallShare >= 80 ? "met" : "MISSED");

    const bool met = bigShare >= 90 && smallShare >= 80 && big.loopWorstMs <= 100 && small.loopWorstMs <= 100;
    if (!met) std::printf("a target was missed\n");
    wxTheApp->ProcessPendingEvents();
    wxEntryCleanup();
    return met ? 0 : 2;
}
