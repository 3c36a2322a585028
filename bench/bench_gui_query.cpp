// Query time of a 40,000-track library on the simulated device over a
// USB 2.0-like link (--latency-us 250 --rate 35): the whole query of the main
// window (walk of the device's folders and files, database copy, parse,
// rebuild of the panes and the list), against the floor the link allows for
// the same requests and bytes (each request's latency plus the file bytes at
// the link rate). Needs a display:
//
//   tests/support/with-xvfb build/bench/bench_gui_query [TRACKS]   (default 40000)
#include "app/WidgetsFrame.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mainloop.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>
#include <wx/app.h>
#include <wx/init.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLatencySeconds = 250e-6;
constexpr double kBytesPerSecond = 35e6;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Link {
    long long requests = 0;
    long long bytes = 0;
};

Link Count(SimDevice& sim) {
    Link l;
    for (const auto& kv : sim.Stats()) {
        if (kv.first.rfind("afc_requests_", 0) == 0) l.requests += kv.second;
        if (kv.first == "afc_bytes_read") l.bytes = kv.second;
    }
    return l;
}

// The diagnostic lines (thousands of progress dots) go nowhere while timing.
class Quiet {
public:
    Quiet() : m_saved(dup(1)) {
        std::fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
    }

private:
    int m_saved;
};

void Report(const char* what, double seconds, const Link& before, const Link& after, size_t rows) {
    Link used{after.requests - before.requests, after.bytes - before.bytes};
    double floor = used.requests * kLatencySeconds + used.bytes / kBytesPerSecond;
    std::printf("%-24s %8.2f s   floor %8.2f s   ratio %5.2f   (%lld AFC requests, %.1f MB read, %zu rows)\n", what,
                seconds, floor, seconds / floor, used.requests, used.bytes / 1e6, rows);
}

}  // namespace

int main(int argc, char** argv) {
    std::string tracks = argc > 1 ? argv[1] : "40000";
    TempDir media;
    ScopedHome home;
    unsetenv("TUNESLUICE_MOBILEDEVICE");

    std::string error;
    std::printf("building a library of %s tracks with their media files ...\n", tracks.c_str());
    std::fflush(stdout);
    if (!MakeLibrary(media.path(), {"--tracks", tracks, "--seed", "1"}, &error)) {
        std::fprintf(stderr, "mklibrary failed: %s\n", error.c_str());
        return 1;
    }
    SimDevice sim(media.path(), {"--latency-us", "250", "--rate", "35"});
    sim.UseInThisProcess();

    if (!StartWx(argc, argv)) return 1;
    _init_uisetting(&g_ui);
    {
        Quiet quiet;
        afc_main();
        RunMainLoopUntil([] { return connected; }, 20000);
    }
    if (!connected) {
        std::fprintf(stderr, "no session with the simulated device\n");
        return 1;
    }

    // The window without its first query, so that the query alone is timed.
    connected = false;
    auto* frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
    connected = true;
    {
        Quiet quiet;
        if (open_afc() != 0) return 1;
    }

    wxCommandEvent query(wxEVT_MENU);
    const char* names[] = {"first query", "query again"};
    for (const char* name : names) {
        Link before = Count(sim);
        auto start = Clock::now();
        {
            Quiet quiet;
            frame->OnRefresh(query);
        }
        double seconds = Seconds(start);
        if (!frame->m_itdb) {
            std::fprintf(stderr, "the query failed\n");
            return 1;
        }
        Report(name, seconds, before, Count(sim), frame->m_listCtrl->Rows().size());
    }
    std::printf("tracks in the database: %u\n", g_list_length(frame->m_itdb->tracks));

    frame->Destroy();
    afc_shutdown();
    wxEntryCleanup();
    return 0;
}
