// The largest libraries through the main window on the simulated device over
// a USB 2.0-like link (--latency-us 250 --rate 35):
//
//  - a 300,000-track MediaLibrary.sqlitedb queried while a second process
//    keeps one of the machine's cores busy: every query has to load it (the
//    reader is given up only when it stalls, whatever the program and the
//    machine do meanwhile);
//  - the program's memory (VmRSS): fresh, after its first query of a
//    40-track library; after a 1,000,000-track query (MediaLibrary.sqlitedb);
//    and after a 40-track query that replaces it: within 20 % of fresh.
//
// Prints min and median of the runs.
//
//   tests/support/with-xvfb build/bench/bench_gui_large [RUNS [TRACKS [LARGE]]]
//   (default 3 runs, 300000 and 1000000 tracks)
#include "app/WidgetsFrame.h"
#include "app/ids.h"
#include "bench/bench_util.h"
#include "common/slices.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "library/guarded.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/gui/probe.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/stattext.h>

#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::Seconds;

constexpr double kMemoryTarget = 1.2;  // after the small query against fresh

// A line of /proc/self/status in MB ("VmRSS:").
double RssMb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double mb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) mb = std::atol(line + 6) / 1024.0;
    std::fclose(f);
    return mb;
}

// What the C library's heap holds in use, in MB: what the program still
// uses, as against what it has freed (which malloc_trim gives back).
double HeapMb() {
    return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

bool Build(const std::string& dir, const std::vector<std::string>& args) {
    std::string error;
    if (MakeLibrary(dir, args, &error)) return true;
    std::fprintf(stderr, "mklibrary failed: %s\n", error.c_str());
    return false;
}

// A process that keeps one core busy for as long as it lives.
class Load {
public:
    Load() {
        m_pid = fork();
        if (m_pid == 0) {
            for (volatile unsigned long n = 0;; n = n + 1) {
            }
        }
    }
    ~Load() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid;
};

// The device's media folder, whose control folder is one library's at a
// time: the others wait beside it, and one is moved in before a query.
class Device {
public:
    explicit Device(const std::string& media) : m_media(media) {}
    bool Add(const std::string& name, const std::vector<std::string>& args) {
        std::printf("building %s ...\n", name.c_str());
        std::fflush(stdout);
        const std::string dir = m_store / name;
        return Build(dir, args);
    }
    // Puts library `name` on the device (taking back the one there).
    bool Use(const std::string& name) {
        const std::string control = m_media + "/iTunes_Control";
        if (!m_current.empty() && std::rename(control.c_str(), (m_store / m_current + "/iTunes_Control").c_str()) != 0)
            return false;
        m_current.clear();
        if (std::rename((m_store / name + "/iTunes_Control").c_str(), control.c_str()) != 0) return false;
        m_current = name;
        return true;
    }

private:
    std::string m_media;
    TempDir m_store;
    std::string m_current;
};

// One query through the window; false when it did not load a library.
bool Query(WidgetsFrame* frame, double* seconds, size_t* rows) {
    const auto start = Clock::now();
    {
        bench::Quiet quiet;
        wxCommandEvent query(wxEVT_MENU, ID_QUERY);
        bench::InEventLoop([&] { frame->OnRefresh(query); });
        frame->Refresh();
        frame->Update();
        WaitIdle(frame);
    }
    *seconds = Seconds(start);
    *rows = Probe(frame).list->Rows().size();
    if (Probe(frame).library) return true;
    std::printf("the query ended: %s\n", Probe(frame).status->GetLabel().utf8_str().data());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The window's memory as the program has it: GLib's lists in malloc.
    AllocateGLibListsWithMalloc(argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string tracks = argc > 2 ? argv[2] : "300000";
    const std::string largeTracks = argc > 3 ? argv[3] : "1000000";
    ScopedHome home;
    unsetenv("TUNESLUICE_MOBILEDEVICE");
    int wxArgc = 1;  // the figures are ours, not the toolkit's options
    if (!StartWx(wxArgc, argv)) return 1;
    _init_uisetting(&g_ui);

    TempDir media;
    Device device(media.path());
    const std::string mediaLibrary = "MediaLibrary.sqlitedb of " + tracks + " tracks";
    const std::string largest = "MediaLibrary.sqlitedb of " + largeTracks + " tracks";
    const std::string smallest = "MediaLibrary.sqlitedb of 40 tracks";
    if (!device.Add(mediaLibrary, {"--format", "medialibrary", "--tracks", tracks, "--no-media"}) ||
        !device.Add(largest, {"--format", "medialibrary", "--tracks", largeTracks, "--no-media"}) ||
        !device.Add(smallest, {"--format", "medialibrary", "--tracks", "40", "--no-media"}) || !device.Use(smallest))
        return 1;

    SimDevice* sim = nullptr;
    std::unique_ptr<SimDevice> attached;
    {
        bench::Quiet quiet;
        attached = AttachDevice(media.path(), {"--latency-us", "250", "--rate", "35"});
        sim = attached.get();
    }
    // The window without its first query.
    connected = false;
    auto* frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
    connected = true;
    bool session = false;
    {
        bench::Quiet quiet;
        session = sim && frame->Session().Open() == 0;
        Pump(200);
    }
    if (!session) {
        std::fprintf(stderr, "no session with the simulated device\n");
        return 1;
    }
    WaitIdle(frame);
    Pump(200);
    const double empty = RssMb();
    // What a fresh program holds with a small library: the comparison for
    // the same library after a large one.
    double fresh = 0, firstSeconds = 0;
    size_t firstRows = 0;
    if (!Query(frame, &firstSeconds, &firstRows)) {
        std::fprintf(stderr, "the first query failed\n");
        return 1;
    }
    Pump(200);
    fresh = RssMb();
    const double freshHeap = HeapMb();

    bool met = true;
    if (!device.Use(mediaLibrary)) return 1;
    std::vector<double> seconds;
    int loaded = 0;
    size_t rows = 0;
    for (int run = 0; run < runs; ++run) {
        Load busy;
        double s = 0;
        if (Query(frame, &s, &rows)) ++loaded;
        seconds.push_back(s);
    }
    const bench::MinMedian t = bench::Summary(seconds);
    std::printf("%s, a second process keeping a core busy, %d runs\n", mediaLibrary.c_str(), runs);
    std::printf("  query to final repaint     min %6.2f s   median %6.2f s   (%zu rows)\n", t.min, t.median, rows);
    std::printf("  loaded                         %d of %d   target: every one: %s\n", loaded, runs,
                loaded == runs ? "met" : "MISSED");
    std::fflush(stdout);
    met = met && loaded == runs;

    std::vector<double> large, small, smallHeap, largeSeconds;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run) {
        double s = 0;
        ok = device.Use(largest) && Query(frame, &s, &rows);
        Pump(200);
        large.push_back(RssMb());
        largeSeconds.push_back(s);
        double s40 = 0;
        ok = ok && device.Use(smallest) && Query(frame, &s40, &rows);
        Pump(200);
        small.push_back(RssMb());
        smallHeap.push_back(HeapMb());
    }
    if (!ok) {
        std::printf("a memory run's query failed\n");
        met = false;
    } else {
        const bench::MinMedian l = bench::Summary(large), s = bench::Summary(small), t = bench::Summary(largeSeconds);
        std::printf("the program's VmRSS, %d runs\n", runs);
        std::printf("  window open, no library                    %7.0f MB\n", empty);
        std::printf("  fresh, after 40 tracks                     %7.0f MB   (heap in use %.0f MB)\n", fresh,
                    freshHeap);
        std::printf("  after %s tracks   min %7.0f MB   median %7.0f MB   (query median %.1f s)\n", largeTracks.c_str(),
                    l.min, l.median, t.median);
        std::printf(
            "  after 40 tracks again  min %7.0f MB   median %7.0f MB   (heap in use %.0f MB)   median / fresh %.2f   "
            "target <= %.1f: %s\n",
            s.min, s.median, bench::Summary(smallHeap).median, s.median / fresh, kMemoryTarget,
            s.median / fresh <= kMemoryTarget ? "met" : "MISSED");
        met = met && s.median / fresh <= kMemoryTarget;
    }
    std::fflush(stdout);

    frame->Destroy();
    Pump(100);
    afc_shutdown();
    wxTheApp->ProcessPendingEvents();
    wxEntryCleanup();
    if (!met) std::printf("a target was missed\n");
    return met ? 0 : 2;
}
