// Peak memory of `tunesluice --backup` (no display) on the simulated device:
// the real program run as a process, its peak resident size (VmHWM, from
// wait4's ru_maxrss) over a first backup of a library of small files (so
// that the copy is quick), for a MediaLibrary.sqlitedb and an iTunesDB with
// 20 playlists. The reader process is a child of the program, not counted
// in its figure; beside it the larger of the program's and the reader's.
//
// Target: at most 120 MB at 40,000 tracks.
//
//   bench_backup_memory [TRACKS [RUNS]]   (default 40000 3)
#include "bench/bench_figures.h"
#include "device/snapshot.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::MinMedian;
using bench::Summary;

constexpr double kTargetMb = 120;

struct Peak {
    int status = -1;
    double seconds = 0;
    double programMb = 0;  // the program's own peak
    double childMb = 0;    // its largest child's (the reader's)
};

// Runs `argv` without a display, its output gone: the program's peak from
// wait4, and from a process between that waits for nothing else, the
// larger of it and the children the program waited for (RUSAGE_CHILDREN).
Peak Run(const std::vector<std::string>& argv) {
    Peak peak;
    int report[2];
    if (pipe(report) != 0) return peak;
    const auto t0 = Clock::now();
    const pid_t outer = fork();
    if (outer == 0) {
        close(report[0]);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        rusage own{};
        if (pid < 0 || wait4(pid, &status, 0, &own) != pid) _exit(1);
        // Only the program was waited for here: RUSAGE_CHILDREN holds the
        // largest of it and of what it waited for.
        rusage all{};
        getrusage(RUSAGE_CHILDREN, &all);
        const long values[3] = {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), own.ru_maxrss,
                                all.ru_maxrss};
        (void)!write(report[1], values, sizeof values);
        _exit(0);
    }
    close(report[1]);
    long values[3] = {-1, 0, 0};
    const bool got = read(report[0], values, sizeof values) == static_cast<ssize_t>(sizeof values);
    close(report[0]);
    waitpid(outer, nullptr, 0);
    peak.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!got) return peak;
    peak.status = static_cast<int>(values[0]);
    peak.programMb = values[1] / 1024.0;
    peak.childMb = values[2] / 1024.0;
    return peak;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string tracks = argc > 1 ? argv[1] : "40000";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string program = bench::ProgramPath();
    ScopedHome home;
    bool met = true;
    const struct {
        const char* what;
        std::vector<std::string> args;
    } libraries[] = {
        {"MediaLibrary.sqlitedb (iOS 5+)", {"--format", "medialibrary"}},
        {"iTunesDB, 20 playlists (iPhone OS 1-2)", {"--format", "itunesdb", "--playlists", "20"}},
    };
    std::printf("tunesluice --backup, first backup of %s tracks of 16-64 bytes, %d runs each; peak resident size\n",
                tracks.c_str(), runs);
    for (const auto& library : libraries) {
        TempDir work;
        const std::string media = work / "media";
        mkdir(media.c_str(), 0755);
        std::vector<std::string> args = library.args;
        for (const char* a : {"--min-size", "16", "--max-size", "64", "--seed", "1", "--tracks"}) args.push_back(a);
        args.push_back(tracks);
        std::string error;
        if (!MakeLibrary(media, args, &error)) {
            std::fprintf(stderr, "mklibrary: %s\n", error.c_str());
            return 1;
        }
        SimDevice sim(media);
        sim.UseInThisProcess();
        std::vector<double> program_, reader, seconds;
        for (int run = 0; run < runs; ++run) {
            const std::string backup = work / ("backup" + std::to_string(run));
            const Peak p = Run({program, "--backup", backup, "--quiet"});
            RemoveTree(backup);
            if (p.status != 0) {
                std::fprintf(stderr, "%s: tunesluice --backup ended with %d\n", library.what, p.status);
                return 1;
            }
            program_.push_back(p.programMb);
            reader.push_back(p.childMb);
            seconds.push_back(p.seconds);
        }
        const MinMedian prog = Summary(program_), child = Summary(reader), time = Summary(seconds);
        const bool ok = prog.median <= kTargetMb;
        met = met && ok;
        std::printf("%s\n", library.what);
        std::printf("  program peak (VmHWM)        min %7.1f MB  median %7.1f MB   target <= %.0f MB: %s\n", prog.min,
                    prog.median, kTargetMb, ok ? "met" : "MISSED");
        std::printf("  program or reader, larger   min %7.1f MB  median %7.1f MB\n", child.min, child.median);
        std::printf("  the whole run               min %7.2f s   median %7.2f s\n", time.min, time.median);
        std::fflush(stdout);
    }
    if (!met) std::printf("a target was missed\n");
    return met ? 0 : 2;
}
