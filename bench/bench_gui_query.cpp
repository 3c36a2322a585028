// Query time through the main window on the simulated device over a USB
// 2.0-like link (--latency-us 250 --rate 35), for an iPhone OS 2 library
// (iTunesDB) and an iOS 5+ one (MediaLibrary.sqlitedb), each with its media
// files on the device: from the command to the window's final repaint (walk,
// database copy, the reader process, rebuild of the panes and the list).
//
// The floor is what the task needs on this link, whatever the program asks:
// the database files' bytes at the link rate, plus one round trip for each
// request a walk of the control folders' iTunes and Artwork trees needs (the
// root, each control folder, each folder and file in those trees) and for
// opening, reading in 1,024,000-byte requests and closing each database file.
// Also the longest the event loop waited during the query (a 10 ms timer),
// and the walk alone at 5,000 and 80,000 tracks.
//
//   tests/support/with-xvfb build/bench/bench_gui_query [TRACKS [RUNS]]   (default 40000 5)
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

#include <gpod/itdb.h>
#include <wx/app.h>
#include <wx/init.h>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::Seconds;

constexpr double kLatencySeconds = 250e-6;
constexpr double kBytesPerSecond = 35e6;
constexpr double kTarget = 1.3;  // query time against the floor
constexpr double kLoopTargetMs = 100;

struct Need {
    long long requests = 0;
    long long bytes = 0;
    double Seconds() const { return requests * kLatencySeconds + bytes / kBytesPerSecond; }
};

bool IsDatabase(const std::string& name) {
    for (const char* part : {"iTunesDB", "ArtworkDB", "iTunesCDB", "MediaLibrary.sqlitedb"})
        if (name.find(part) != std::string::npos) return true;
    return false;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// One request per entry of the tree (to list a folder or find a file), and
// what copying each database file takes.
void NeedBelow(const std::string& path, Need* need) {
    for (const std::string& name : Entries(path)) {
        const std::string child = path + "/" + name;
        struct stat st;
        if (stat(child.c_str(), &st) != 0) continue;
        ++need->requests;
        if (S_ISDIR(st.st_mode)) {
            NeedBelow(child, need);
        } else if (IsDatabase(name) && st.st_size > 0) {
            need->bytes += st.st_size;
            need->requests += 2 + (st.st_size + 1023999) / 1024000;  // open, reads, close
        }
    }
}

// What the device folder's query needs, counted on the folder itself.
Need FloorOf(const std::string& media) {
    Need need;
    need.requests = 1;  // the root
    std::vector<std::string> controls;
    for (const std::string& name : Entries(media)) {
        if (strcasecmp(name.c_str(), "iTunes_Control") == 0 || strcasecmp(name.c_str(), "iPod_Control") == 0)
            controls.push_back(media + "/" + name);
        else if (strcasecmp(name.c_str(), "iTunes") == 0)
            for (const std::string& inner : Entries(media + "/" + name))
                if (strcasecmp(inner.c_str(), "iTunes_Control") == 0)
                    controls.push_back(media + "/" + name + "/" + inner);
    }
    for (const std::string& control : controls) {
        ++need.requests;
        for (const std::string& name : Entries(control))
            if (strcasecmp(name.c_str(), "iTunes") == 0 || strcasecmp(name.c_str(), "Artwork") == 0) {
                ++need.requests;
                NeedBelow(control + "/" + name, &need);
            }
    }
    return need;
}

long long Requests(SimDevice& sim) {
    long long n = 0;
    for (const auto& kv : sim.Stats())
        if (kv.first.rfind("afc_requests_", 0) == 0) n += kv.second;
    return n;
}

bool Build(const std::string& dir, const std::vector<std::string>& args) {
    std::string error;
    if (MakeLibrary(dir, args, &error)) return true;
    std::fprintf(stderr, "mklibrary failed: %s\n", error.c_str());
    return false;
}

// Attaches the simulated device over `media` and opens `session` on it.
bool Attach(SimDevice& sim, DeviceSession& session) {
    sim.UseInThisProcess();
    bench::Quiet quiet;
    if (afc_main() != 0) return false;
    PumpUntil([] { return connected; }, 20000);
    return connected && session.Open() == 0;
}

// Runs the query `runs` times through the main window; false if one failed.
bool TimeQueries(const char* what, const std::string& media, int runs) {
    SimDevice sim(media, {"--latency-us", "250", "--rate", "35"});
    // The window without its first query, so that only the runs are timed.
    auto* frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
    if (!Attach(sim, frame->Session())) {
        std::fprintf(stderr, "no session with the simulated device\n");
        return false;
    }
    WaitIdle(frame);

    const Need need = FloorOf(media);
    bench::LoopWatch loop;
    std::vector<double> seconds, gaps;
    long long requests = 0, bytes = 0;
    size_t rows = 0;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run) {
        const long long requestsBefore = Requests(sim), bytesBefore = sim.Stat("afc_bytes_read");
        loop.Reset();
        const auto start = Clock::now();
        {
            bench::Quiet quiet;
            wxCommandEvent query(wxEVT_MENU, ID_QUERY);
            bench::InEventLoop([&] { frame->OnRefresh(query); });
            frame->Refresh();
            frame->Update();
            WaitIdle(frame);
        }
        seconds.push_back(Seconds(start));
        gaps.push_back(loop.LongestMs());
        requests = Requests(sim) - requestsBefore;
        bytes = sim.Stat("afc_bytes_read") - bytesBefore;
        rows = Probe(frame).list->Rows().size();
        ok = Probe(frame).library != nullptr;
    }
    loop.Stop();
    frame->Destroy();
    Pump(100);
    afc_shutdown();
    if (!ok) {
        std::fprintf(stderr, "%s: the query failed\n", what);
        return false;
    }
    const bench::MinMedian t = bench::Summary(seconds), gap = bench::Summary(gaps);
    const double floor = need.Seconds();
    std::printf("%s, %zu rows, %d runs\n", what, rows, runs);
    std::printf("  query to final repaint     min %6.2f s   median %6.2f s\n", t.min, t.median);
    std::printf("  floor                          %6.2f s   (%lld requests, %.2f MB of database)\n", floor,
                need.requests, need.bytes / 1e6);
    std::printf("  median / floor                 %6.2f     target <= %.1f: %s\n", t.median / floor, kTarget,
                t.median / floor <= kTarget ? "met" : "MISSED");
    std::printf("  the program asked              %6lld requests, %.2f MB read\n", requests, bytes / 1e6);
    std::printf("  longest event-loop wait    min %6.0f ms  median %6.0f ms  worst %6.0f ms   target <= %.0f ms: %s\n",
                gap.min, gap.median, *std::max_element(gaps.begin(), gaps.end()), kLoopTargetMs,
                *std::max_element(gaps.begin(), gaps.end()) <= kLoopTargetMs ? "met" : "MISSED");
    std::fflush(stdout);
    return t.median / floor <= kTarget && *std::max_element(gaps.begin(), gaps.end()) <= kLoopTargetMs;
}

// The walk alone on a library of `tracks` tracks with their files.
bench::MinMedian TimeWalk(const std::string& tracks, int runs, long long* requests) {
    TempDir media;
    if (!Build(media.path(), {"--tracks", tracks, "--seed", "3"})) return {-1, -1};
    SimDevice sim(media.path(), {"--latency-us", "250", "--rate", "35"});
    DeviceSession session;
    if (!Attach(sim, session)) return {-1, -1};
    Snapshot snapshot(session);
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
        const long long before = Requests(sim);
        const auto start = Clock::now();
        {
            bench::Quiet quiet;
            snapshot.Dump();
        }
        seconds.push_back(Seconds(start));
        *requests = Requests(sim) - before;
    }
    afc_shutdown();
    return bench::Summary(seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string tracks = argc > 1 ? argv[1] : "40000";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    ScopedHome home;
    unsetenv("TUNESLUICE_MOBILEDEVICE");
    int wxArgc = 1;  // the figures are ours, not the toolkit's options
    if (!StartWx(wxArgc, argv)) return 1;
    _init_uisetting(&g_ui);

    bool met = true;
    const struct {
        const char* what;
        const char* format;
    } libraries[] = {{"iTunesDB (iPhone OS 1-2)", "itunesdb"}, {"MediaLibrary.sqlitedb (iOS 5+)", "medialibrary"}};
    for (const auto& library : libraries) {
        TempDir media;
        std::printf("building a %s library of %s tracks with their media files ...\n", library.format, tracks.c_str());
        std::fflush(stdout);
        if (!Build(media.path(), {"--format", library.format, "--tracks", tracks, "--seed", "1"})) return 1;
        met = TimeQueries(library.what, media.path(), runs) && met;
    }

    std::printf("the walk alone (sh_dump), %d runs each:\n", runs);
    long long smallRequests = 0, largeRequests = 0;
    const bench::MinMedian small = TimeWalk("5000", runs, &smallRequests);
    const bench::MinMedian large = TimeWalk("80000", runs, &largeRequests);
    std::printf("  5,000 tracks    min %6.3f s   median %6.3f s   (%lld requests)\n", small.min, small.median,
                smallRequests);
    std::printf(
        "  80,000 tracks   min %6.3f s   median %6.3f s   (%lld requests)   target: no more than at 5,000: %s\n",
        large.min, large.median, largeRequests, largeRequests <= smallRequests ? "met" : "MISSED");
    met = met && largeRequests <= smallRequests;

    wxTheApp->ProcessPendingEvents();
    wxEntryCleanup();
    if (!met) std::printf("a target was missed\n");
    return met ? 0 : 2;
}
