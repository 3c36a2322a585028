// Copy throughput of the real program without a display (`tunesluice
// --backup DIR`, a process of its own) against the simulated device, 4 MB
// files, on four links:
//   - USB 2.0-like (--latency-us 250 --rate 35): against the link rate
//     (target: 95 %);
//   - USB 3-like (--rate 400, --rate 700) and no limit: against raw
//     libimobiledevice reads of the same files in the same run (target:
//     90 %), and beside `cp` from an `ifuse` mount of the same device
//     (target: ahead of it).
// The program's figure is its copy job: from the query's last line to the
// process's end (the playlists and the record included). Each figure is the
// min and median of several runs; the backup folder is removed before each.
//
//   build/bench/bench_backup_copy [MEGABYTES [RUNS]]   (default 400 3)
#include "bench/bench_peers.h"
#include "bench/bench_figures.h"
#include "device/snapshot.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The media files under `root` (device paths, "/" first) and their bytes:
// every file but the library's own.
void MediaFiles(const std::string& root, const std::string& relative, std::vector<std::string>* paths,
                long long* bytes) {
    DIR* dir = opendir((root + relative).c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = relative + "/" + name;
        struct stat st;
        if (stat((root + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (path == "/iTunes_Control/iTunes") continue;
            MediaFiles(root, path, paths, bytes);
        } else if (S_ISREG(st.st_mode)) {
            paths->push_back(path);
            *bytes += st.st_size;
        }
    }
}

struct Link {
    const char* name;
    std::vector<std::string> args;
    double rate;  // bytes per second, 0 when none
};

void Print(const char* what, const std::vector<double>& runs) {
    const MinMedian s = Summary(runs);
    std::printf("  %-34s min %8.1f MB/s   median %8.1f MB/s\n", what, s.min, s.median);
}

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = argc > 1 ? std::max(8, std::atoi(argv[1])) : 400;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int fileSize = 4000000;
    const std::string program = bench::ProgramPath();
    TempDir work;
    ScopedHome home;
    const std::string media = work / "media";
    mkdir(media.c_str(), 0755);
    std::string error;
    if (!MakeLibrary(media, {"--format", "medialibrary", "--tracks", std::to_string(megabytes * 1000000 / fileSize),
                             "--artists", "5", "--albums", "10", "--min-size", std::to_string(fileSize), "--max-size",
                             std::to_string(fileSize)},
                     &error)) {
        std::fprintf(stderr, "mklibrary: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> paths;
    long long bytes = 0;
    MediaFiles(media, "", &paths, &bytes);
    std::printf("tunesluice --backup, %zu files of 4 MB (%.0f MB; a MediaLibrary), %d runs per link\n", paths.size(),
                bytes / 1e6, runs);

    const Link links[] = {
        {"USB 2.0-like: --latency-us 250 --rate 35", {"--latency-us", "250", "--rate", "35"}, 35e6},
        {"--rate 400", {"--rate", "400"}, 0},
        {"--rate 700", {"--rate", "700"}, 0},
        {"no limit", {}, 0},
    };
    bool met = true;
    for (const Link& link : links) {
        SimDevice sim(media, link.args);
        sim.UseInThisProcess();
        const std::string backup = work / "backup", copies = work / "cp", mount = work / "mnt";
        mkdir(mount.c_str(), 0755);
        bench::IfuseMount ifuse(mount);
        std::vector<double> program_, raw, cp;
        bool failed = false;
        for (int run = 0; run < runs; ++run) {
            RemoveTree(backup);
            const bench::Timed t = bench::Run({program, "--backup", backup}, "Query ended:");
            // The copy job: from the line that ends the query to the end.
            const double copy = t.mark < 0 ? -1 : t.total - t.mark;
            if (t.status != 0 || copy <= 0) {
                std::fprintf(stderr, "tunesluice --backup ended with %d\n", t.status);
                failed = true;
            } else {
                program_.push_back(bytes / copy / 1e6);
            }
            RemoveTree(backup);

            auto t0 = Clock::now();
            const long long read = bench::RawAfcRead(paths);
            raw.push_back(read / bench::Seconds(t0) / 1e6);

            if (ifuse.Mounted()) {
                RemoveTree(copies);
                mkdir(copies.c_str(), 0755);
                t0 = Clock::now();
                if (ifuse.Copy(paths, copies)) cp.push_back(bytes / bench::Seconds(t0) / 1e6);
                RemoveTree(copies);
            }
        }
        std::printf("%s\n", link.name);
        if (failed || program_.empty()) {
            std::printf("  tunesluice --backup failed\n");
            met = false;
            continue;
        }
        Print("tunesluice --backup (copy job)", program_);
        Print("raw reads, 1 MiB requests", raw);
        if (!cp.empty())
            Print("cp from an ifuse mount", cp);
        else
            std::printf("  cp from an ifuse mount: not run (no usable FUSE here)\n");
        const double median = Summary(program_).median;
        if (link.rate > 0) {
            const double share = 100.0 * median * 1e6 / link.rate;
            std::printf("  median / link rate                 %6.1f %%   target >= 95 %%: %s\n", share,
                        share >= 95 ? "met" : "MISSED");
            met = met && share >= 95;
        } else {
            const double share = 100.0 * median / Summary(raw).median;
            std::printf("  median / raw median                %6.1f %%   target >= 90 %%: %s\n", share,
                        share >= 90 ? "met" : "MISSED");
            met = met && share >= 90;
        }
        if (!cp.empty()) {
            const bool ahead = median > Summary(cp).median;
            std::printf("  ahead of cp from ifuse (medians):  %s\n", ahead ? "yes" : "NO");
            met = met && ahead;
        }
    }
    std::printf("%s\n", met ? "Targets met." : "A target is missed.");
    return met ? 0 : 2;
}
