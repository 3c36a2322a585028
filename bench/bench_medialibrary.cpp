// Reading a 40,000-item MediaLibrary.sqlitedb (new layout, newest changes in
// the -wal) through LoadLibrary, next to libgpod's itdb_parse of a
// 40,000-track iTunesDB. Each run is a fresh process, so that its peak
// memory (VmHWM) is its own; prints min and median of several runs, and as
// the floor the time to read the database files' bytes.
#include "library/load.h"
#include "library/medialibrary.h"
#include "tests/support/mklibrary.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Odd, so that Median's v[7 / 2] = v[3] has three runs on either side of it.
constexpr int kRuns = 7;

// The kernel's line reads like "VmHWM:     5120 kB"; atol skips the blanks and stops at the unit,
// giving 5120. Without such a line the result is -1.
long VmHwmKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A steady clock, so setting the system time cannot distort a run. Only the difference of two
// calls means anything.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One measurement in this process: prints "seconds peak_kb start_kb count".
int Child(const std::string& mode, const std::string& root) {
    // Taken before the library is opened, so the peak can be compared with what the bare process
    // already needed.
    const long start = VmHwmKb();
    // The readers' diagnostic lines would mix with the figures.
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    // Descriptor 1 itself is redirected, which silences the libraries too; `saved` keeps the way
    // back to the parent's pipe.
    if (saved < 0 || null < 0 || dup2(null, 1) < 0) return 1;
    close(null);
    double t0 = Now();
    long count = -1;
    if (mode == "itdb_parse") {
        GError* error = nullptr;
        Itdb_iTunesDB* db = itdb_parse(root.c_str(), &error);
        if (error) g_error_free(error);
        if (db) count = g_list_length(db->tracks);
        // From here t0 holds the elapsed time rather than the start. It is taken before itdb_free,
        // so freeing the tracks is not timed, while counting them is.
        t0 = Now() - t0;
        itdb_free(db);
    } else if (mode == "LoadLibrary") {
        LoadedLibrary r = LoadLibrary(root);
        if (r.itdb) count = g_list_length(r.itdb->tracks);
        t0 = Now() - t0;
        itdb_free(r.itdb);
    } else {
        // Destroyed at the end of this block, after t0 has been taken, so the records' destruction
        // is not timed either.
        LibraryRecords records;
        std::string why;
        if (ReadMediaLibrary(root + "/iTunes_Control/iTunes/MediaLibrary.sqlitedb", &records, &why))
            count = static_cast<long>(records.tracks.size());
        t0 = Now() - t0;
    }
    // Must come before descriptor 1 is restored: diagnostics still in the buffer would otherwise
    // go into the pipe ahead of the figures, and the parent's sscanf would fail.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // The high-water mark does not drop when memory is freed, so reading it after itdb_free still
    // gives the peak.
    std::printf("%.6f %ld %ld %ld\n", t0, VmHwmKb(), start, count);
    // A count still at -1 means that nothing was loaded and becomes exit status 1, which Measure
    // reports; an empty library counts 0 and passes.
    return count < 0;
}

struct Figures {
    std::vector<double> seconds;
    std::vector<long> peakKb;
    long startKb = 0, count = 0;
};

// Appends one entry per run to `f` and stops at the first failed run, so the figures are complete
// only when it returns true.
bool Measure(const std::string& mode, const std::string& root, Figures* f) {
    for (int run = 0; run < kRuns; ++run) {
        int out[2];
        if (pipe(out) != 0) return false;
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // A fork alone would inherit the parent's memory; exec gives the child a new address
            // space, and with it a new VmHWM. The arguments make argc 4, which main tests for.
            execl("/proc/self/exe", "bench_medialibrary", "--child", mode.c_str(), root.c_str(), nullptr);
            // _exit leaves the stdio buffers copied from the parent unwritten; 127 reaches the
            // parent as a failed run.
            _exit(127);
        }
        // While the parent held a write end of its own, read would never report the end of the
        // pipe.
        close(out[1]);
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        // Only after the pipe is drained: a child blocked on a full pipe would never exit.
        waitpid(pid, &status, 0);
        double s = 0;
        long peak = 0, start = 0, count = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(text.c_str(), "%lf %ld %ld %ld", &s, &peak, &start, &count) != 4) {
            std::fprintf(stderr, "%s run failed: %s\n", mode.c_str(), text.c_str());
            return false;
        }
        f->seconds.push_back(s);
        f->peakKb.push_back(peak);
        // Overwritten by each run, so the last one's values stay, unlike the seconds and peaks,
        // which are collected.
        f->startKb = start;
        f->count = count;
    }
    return true;
}

// Takes a copy, since sorting would otherwise reorder the caller's runs. `v` must not be empty.
template <typename T>
T Median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The fastest of kRuns passes counts, which favours a pass served from the page cache. `*bytes`
// restarts at 0 in each pass, so it ends as the size of one pass, and a file that cannot be opened
// adds nothing.
double ReadBytesSeconds(const std::vector<std::string>& files, long long* bytes) {
    std::vector<char> buf(1 << 20);
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        *bytes = 0;
        double t0 = Now();
        for (const std::string& f : files) {
            int fd = open(f.c_str(), O_RDONLY);
            if (fd < 0) continue;
            ssize_t n;
            while ((n = read(fd, buf.data(), buf.size())) > 0) *bytes += n;
            close(fd);
        }
        best = std::min(best, Now() - t0);
    }
    return best;
}

void Print(const char* what, const Figures& f) {
    std::printf(
        "%-44s %7.3f s min %7.3f s median  peak %6.1f MB min %6.1f MB median (process start %.1f MB)  %ld tracks\n",
        what, *std::min_element(f.seconds.begin(), f.seconds.end()), Median(f.seconds),
        *std::min_element(f.peakKb.begin(), f.peakKb.end()) / 1024.0, Median(f.peakKb) / 1024.0, f.startKb / 1024.0,
        f.count);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the libraries are built: each measured process enters here and must only read
    // the one it is given.
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);

    TempDir itunesdb, medialibrary;
    std::string error;
    if (!MakeLibrary(itunesdb.path(), {"--tracks", "40000", "--no-media"}, &error) ||
        !MakeLibrary(medialibrary.path(), {"--tracks", "40000", "--no-media", "--format", "medialibrary"}, &error)) {
        std::fprintf(stderr, "mklibrary failed: %s\n", error.c_str());
        return 1;
    }
    const std::string ml = medialibrary / "iTunes_Control/iTunes/MediaLibrary.sqlitedb";
    long long dbBytes = 0, mlBytes = 0;
    double dbFloor = ReadBytesSeconds({itunesdb / "iTunes_Control/iTunes/iTunesDB"}, &dbBytes);
    double mlFloor = ReadBytesSeconds({ml, ml + "-wal"}, &mlBytes);

    Figures parse, load, records;
    if (!Measure("itdb_parse", itunesdb.path(), &parse) || !Measure("LoadLibrary", medialibrary.path(), &load) ||
        !Measure("ReadMediaLibrary", medialibrary.path(), &records))
        return 1;
    std::printf("%d runs each, each in a fresh process\n", kRuns);
    std::printf("%-44s %7.3f s  (%.1f MB iTunesDB)\n", "floor: read the iTunesDB's bytes", dbFloor, dbBytes / 1e6);
    std::printf("%-44s %7.3f s  (%.1f MB MediaLibrary.sqlitedb and -wal)\n", "floor: read the MediaLibrary's bytes",
                mlFloor, mlBytes / 1e6);
    Print("itdb_parse, iTunesDB of 40000 tracks", parse);
    Print("LoadLibrary, MediaLibrary of 40000 items", load);
    Print("  of which ReadMediaLibrary (records only)", records);
    // For example, medians of 0.30 s and 0.20 s print as 1.50 x.
    std::printf("%-44s %7.2f x (median LoadLibrary / median itdb_parse)\n", "MediaLibrary against iTunesDB",
                Median(load.seconds) / Median(parse.seconds));
    return 0;
}
