// Query time through the main window on the simulated device over a USB
// 2.0-like link (--latency-us 250 --rate 35), for an iPhone OS 2 library
// (iTunesDB) and an iOS 5+ one (MediaLibrary.sqlitedb): from the command to
// the window's final repaint (walk, database copy, the reader process,
// rebuild of the panes and the list). Each kind at TRACKS tracks shaped like
// a real library (20 playlists that hold the library's tracks again: an
// iTunesDB of 40,000 tracks is some 104 MB), and at TRACKS and LARGE tracks
// with 3 playlists, whose steps show how each grows with the library. The
// query never visits the media files, so the libraries have none.
//
// The floor is what the task needs on this link, whatever the program asks:
// the database files' bytes at the link rate, plus one round trip for each
// request a walk of the control folders' iTunes and Artwork trees needs (the
// root, each control folder, each folder and file in those trees) and for
// opening, reading in 1,024,000-byte requests and closing each database file.
// Also the longest the event loop waited during the query (a 10 ms timer);
// the time of each step of the query (its "Query steps:" line); the peak
// resident size of the program (this process, VmHWM counted from the first
// run of each library) and of the reader process (run once more on its
// own, as the program runs it); and the walk alone at 5,000 and 80,000
// tracks with their media files.
//
// Targets: the median query at most 1.3 x the floor and the longest wait
// at most 100 ms, for every library; at LARGE tracks the program's peak at
// most 250 MB and the iTunesDB reader's at most 1.5 x the database's size;
// from TRACKS to LARGE no step after the copy that grows more than the
// library does (by more than a quarter, and 50 ms, for noise).
//
//   tests/support/with-xvfb build/bench/bench_gui_query [TRACKS [RUNS [LARGE [KIND]]]]
//   (default 40000 5 160000; LARGE 0: none; KIND itunesdb or medialibrary: that kind only)
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"
#include "app/ids.h"
#include "bench/bench_util.h"
#include "device/session.h"
#include "device/snapshot.h"
#include "library/guarded.h"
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
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::Seconds;

constexpr double kLatencySeconds = 250e-6;
constexpr double kBytesPerSecond = 35e6;
constexpr double kTarget = 1.3;  // query time against the floor
constexpr double kLoopTargetMs = 100;
constexpr double kProgramPeakMb = 250;  // at LARGE tracks
constexpr double kReaderPeakRatio = 1.5;  // of the iTunesDB's size, at LARGE tracks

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

// Standard output into a file while it lives, for the query's lines.
class Captured {
public:
    Captured() : m_saved(dup(1)) {
        char path[] = "/tmp/bench_gui_query.XXXXXX";
        const int fd = mkstemp(path);
        m_path = path;
        std::fflush(stdout);
        dup2(fd, 1);
        close(fd);
    }
    ~Captured() {
        Restore();
        unlink(m_path.c_str());
    }
    // The last line that begins with `prefix` ("" when none).
    std::string Last(const char* prefix) {
        Restore();
        std::ifstream in(m_path);
        std::string line, found;
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0) found = line;
        return found;
    }

private:
    void Restore() {
        if (m_saved < 0) return;
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        m_saved = -1;
    }
    int m_saved;
    std::string m_path;
};

// The steps of a "Query steps:" line, in its order; empty when it has none.
std::vector<double> StepsOf(const std::string& line) {
    std::vector<double> steps;
    for (size_t at = line.find(' ', line.find(':')); at != std::string::npos; at = line.find(", ", at + 1)) {
        const size_t number = line.find_first_of("0123456789", at);
        if (number == std::string::npos) break;
        steps.push_back(std::atof(line.c_str() + number));
    }
    return steps;
}
const char* const kStepNames[] = {"walk", "copy", "answer after the copy", "library made", "shown", "rest"};
constexpr size_t kSteps = sizeof kStepNames / sizeof kStepNames[0];
constexpr size_t kFirstAfterCopy = 2;

// The program's peak resident size is counted anew from here.
void ResetPeak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// A line of /proc/self/status in MB ("VmHWM:" the peak).
double StatusMb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024;
    return -1;
}

// The peak resident size of the reader process on the library below
// `root`, in MB: the reader run once more on its own, in the environment
// the program gives a libgpod reader when `libgpod`.
double ReaderPeakMb(const std::string& root, bool libgpod) {
    const std::string reader = reader_path();
    const std::vector<std::string> env = libgpod ? LibgpodReaderEnvironment() : std::vector<std::string>();
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        dup2(null, 3);
        const char* argv[] = {reader.c_str(), root.c_str(), nullptr};
        if (libgpod)
            execve(reader.c_str(), const_cast<char**>(argv), envp.data());
        else
            execv(reader.c_str(), const_cast<char**>(argv));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss / 1024.0;
}

// The event loop's longest wait, as bench::LoopWatch measures it, and when
// into the query it began: which step held the loop.
class GapWatch : public wxTimer {
public:
    GapWatch() {
        Reset();
        Start(10);
    }
    void Notify() override {
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double>(now - m_last).count();
        if (gap > m_longest) {
            m_longest = gap;
            m_at = std::chrono::duration<double>(m_last - m_start).count();
        }
        m_last = now;
    }
    void Reset() {
        m_start = m_last = Clock::now();
        m_longest = m_at = 0;
    }
    double LongestMs() {
        Notify();
        return 1000.0 * m_longest;
    }
    double At() const { return m_at; }

private:
    Clock::time_point m_start, m_last;
    double m_longest = 0, m_at = 0;
};

// The figures of one library's runs.
struct Figures {
    bool ok = false, met = false;
    double steps[kSteps] = {};  // medians
    double programMb = 0, readerMb = 0, databaseMb = 0;
};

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

// Runs the query `runs` times through the main window.
Figures TimeQueries(const std::string& what, const std::string& media, int runs, bool libgpod) {
    Figures figures;
    SimDevice sim(media, {"--latency-us", "250", "--rate", "35"});
    // The window without its first query, so that only the runs are timed.
    auto* frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
    if (!Attach(sim, frame->Session())) {
        std::fprintf(stderr, "no session with the simulated device\n");
        return figures;
    }
    WaitIdle(frame);

    const Need need = FloorOf(media);
    GapWatch loop;
    std::vector<double> seconds, gaps, gapsAt, steps[kSteps];
    long long requests = 0, bytes = 0;
    size_t rows = 0;
    bool ok = true;
    ResetPeak();
    for (int run = 0; run < runs && ok; ++run) {
        const long long requestsBefore = Requests(sim), bytesBefore = sim.Stat("afc_bytes_read");
        loop.Reset();
        const auto start = Clock::now();
        std::string line;
        {
            Captured captured;
            wxCommandEvent query(wxEVT_MENU, ID_QUERY);
            bench::InEventLoop([&] { frame->OnRefresh(query); });
            frame->Refresh();
            frame->Update();
            WaitIdle(frame);
            seconds.push_back(Seconds(start));
            line = captured.Last("Query steps:");
        }
            const std::vector<double> step = StepsOf(line);
        for (size_t i = 0; i < kSteps && i < step.size(); ++i) steps[i].push_back(step[i]);
        gaps.push_back(loop.LongestMs());
        gapsAt.push_back(loop.At());
        requests = Requests(sim) - requestsBefore;
        bytes = sim.Stat("afc_bytes_read") - bytesBefore;
        rows = Probe(frame).list->Rows().size();
        ok = Probe(frame).library != nullptr;
    }
    loop.Stop();
    figures.programMb = StatusMb("VmHWM:");
    frame->Destroy();
    Pump(100);
    afc_shutdown();
    if (!ok) {
        std::fprintf(stderr, "%s: the query failed\n", what.c_str());
        return figures;
    }
    figures.ok = true;
    figures.readerMb = ReaderPeakMb(media, libgpod);
    figures.databaseMb = need.bytes / 1e6;
    const bench::MinMedian t = bench::Summary(seconds), gap = bench::Summary(gaps);
    const double floor = need.Seconds();
    std::printf("%s, %zu rows, %d runs\n", what.c_str(), rows, runs);
    std::printf("  query to final repaint     min %6.2f s   median %6.2f s\n", t.min, t.median);
    std::printf("  floor                          %6.2f s   (%lld requests, %.2f MB of database)\n", floor,
                need.requests, need.bytes / 1e6);
    std::printf("  median / floor                 %6.2f     target <= %.1f: %s\n", t.median / floor, kTarget,
                t.median / floor <= kTarget ? "met" : "MISSED");
    std::printf("  the program asked              %6lld requests, %.2f MB read\n", requests, bytes / 1e6);
    std::printf("  longest event-loop wait    min %6.0f ms  median %6.0f ms  worst %6.0f ms   target <= %.0f ms: %s\n",
                gap.min, gap.median, *std::max_element(gaps.begin(), gaps.end()), kLoopTargetMs,
                *std::max_element(gaps.begin(), gaps.end()) <= kLoopTargetMs ? "met" : "MISSED");
    const size_t worst = static_cast<size_t>(std::max_element(gaps.begin(), gaps.end()) - gaps.begin());
    std::printf("  the worst wait began %.3f s into its query\n", gapsAt[worst]);
    std::printf("  steps (median)            ");
    for (size_t i = 0; i < kSteps; ++i) {
        figures.steps[i] = steps[i].empty() ? 0 : bench::Summary(steps[i]).median;
        std::printf(" %s %.3f s%s", kStepNames[i], figures.steps[i], i + 1 < kSteps ? "," : "\n");
    }
    std::printf("  peak resident size         program %6.0f MB   reader %6.0f MB (%.2f x the %.1f MB database)\n",
                figures.programMb, figures.readerMb, figures.readerMb / figures.databaseMb, figures.databaseMb);
    std::fflush(stdout);
    figures.met = t.median / floor <= kTarget && *std::max_element(gaps.begin(), gaps.end()) <= kLoopTargetMs;
    return figures;
}

// Each step after the copy from `small` to `large` tracks, against the
// library's growth; false when one grows faster.
bool Growth(const char* what, const Figures& small, const Figures& large, double factor) {
    bool met = true;
    std::printf("%s: x%.0f tracks, each step after the copy grows\n", what, factor);
    for (size_t i = kFirstAfterCopy; i < kSteps; ++i) {
        const bool ok = large.steps[i] <= small.steps[i] * factor * 1.25 + 0.05;
        met = met && ok;
        std::printf("  %-22s %7.3f s -> %7.3f s   x%5.2f   %s\n", kStepNames[i], small.steps[i], large.steps[i],
                    small.steps[i] > 0 ? large.steps[i] / small.steps[i] : 0.0, ok ? "met" : "MISSED");
    }
    return met;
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
    const std::string large = argc > 3 ? argv[3] : "160000";
    const std::string only = argc > 4 ? argv[4] : "";  // one kind of database
    ScopedHome home;
    unsetenv("TUNESLUICE_MOBILEDEVICE");
    int wxArgc = 1;  // the figures are ours, not the toolkit's options
    if (!StartWx(wxArgc, argv)) return 1;
    _init_uisetting(&g_ui);

    bool met = true;
    const struct {
        const char* what;
        const char* format;
    } kinds[] = {{"iTunesDB (iPhone OS 1-2)", "itunesdb"}, {"MediaLibrary.sqlitedb (iOS 5+)", "medialibrary"}};
    auto query = [&](const auto& kind, const std::string& count, const char* playlists) {
        TempDir media;
        std::printf("building a %s library of %s tracks, %s playlists ...\n", kind.format, count.c_str(), playlists);
        std::fflush(stdout);
        if (!Build(media.path(), {"--format", kind.format, "--tracks", count, "--playlists", playlists, "--seed", "1",
                                  "--no-media"}))
            std::exit(1);
        const Figures f = TimeQueries(std::string(kind.what) + ", " + count + " tracks, " + playlists + " playlists",
                                      media.path(), runs, std::strcmp(kind.format, "medialibrary") != 0);
        if (!f.ok) std::exit(1);
        met = met && f.met;
        return f;
    };
    // Shaped like real libraries.
    for (const auto& kind : kinds)
        if (only.empty() || only == kind.format) query(kind, tracks, "20");
    // How each step grows, and the large library's memory.
    if (large != "0") {
        const double factor = std::atof(large.c_str()) / std::atof(tracks.c_str());
        for (const auto& kind : kinds) {
            if (!only.empty() && only != kind.format) continue;
            const Figures small = query(kind, tracks, "3");
            const Figures big = query(kind, large, "3");
            const bool libgpod = std::strcmp(kind.format, "medialibrary") != 0;
            const bool programOk = big.programMb <= kProgramPeakMb;
            const bool readerOk = !libgpod || big.readerMb <= kReaderPeakRatio * big.databaseMb;
            std::printf("%s at %s tracks: program peak %.0f MB, target <= %.0f MB: %s", kind.what, large.c_str(),
                        big.programMb, kProgramPeakMb, programOk ? "met" : "MISSED");
            if (libgpod)
                std::printf("; reader peak %.2f x the database, target <= %.1f: %s", big.readerMb / big.databaseMb,
                            kReaderPeakRatio, readerOk ? "met" : "MISSED");
            std::printf("\n");
            met = Growth(kind.what, small, big, factor) && programOk && readerOk && met;
        }
    }

    std::printf("the walk alone (sh_dump), %d runs each:\n", runs);
    long long smallRequests = 0, largeRequests = 0;
    const bench::MinMedian fewer = TimeWalk("5000", runs, &smallRequests);
    const bench::MinMedian more = TimeWalk("80000", runs, &largeRequests);
    std::printf("  5,000 tracks    min %6.3f s   median %6.3f s   (%lld requests)\n", fewer.min, fewer.median,
                smallRequests);
    std::printf(
        "  80,000 tracks   min %6.3f s   median %6.3f s   (%lld requests)   target: no more than at 5,000: %s\n",
        more.min, more.median, largeRequests, largeRequests <= smallRequests ? "met" : "MISSED");
    met = met && largeRequests <= smallRequests;

    wxTheApp->ProcessPendingEvents();
    wxEntryCleanup();
    if (!met) std::printf("a target was missed\n");
    return met ? 0 : 2;
}
