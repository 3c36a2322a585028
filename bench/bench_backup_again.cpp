// Backing the same phone up again into the folder that holds its backup:
// 40,000 small tracks over the simulated device on a USB 2.0-like link,
// through the real program (`tunesluice --backup`, no display).
//
// - The second backup, every track in the backup already: the copy job
//   after the query (from the query's last line to the program's end), and
//   the track bytes it read from the device (the simulator's counters, less
//   what a listing of the same library reads). Targets: 2 s, 0 bytes.
// - Beside it the peer a Linux user would script: `rsync -a` from an ifuse
//   mount of the same device into a folder an earlier `rsync -a` filled.
// - The first backup with the record and without one (the record's folder
//   taken by a file, so that none can be kept): at most 2 % slower.
//
// bench_backup_again [TRACKS [RUNS]]; prints min and median of RUNS runs.
#include "bench/bench_figures.h"
#include "device/snapshot.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::MinMedian;
using bench::Summary;

long long Requests(SimDevice& sim) {
    long long sum = 0;
    for (const auto& [name, value] : sim.Stats())
        if (name.rfind("afc_requests_", 0) == 0) sum += value;
    return sum;
}

void Print(const char* what, const std::vector<double>& runs, const char* unit, double scale = 1) {
    const MinMedian s = Summary(runs);
    std::printf("  %-58s min %9.3f  median %9.3f %s\n", what, s.min * scale, s.median * scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
    const int tracks = argc > 1 ? std::atoi(argv[1]) : 40000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string program = bench::ProgramPath();
    TempDir work;
    ScopedHome home;
    const std::string media = work / "media";
    mkdir(media.c_str(), 0755);
    std::string error;
    std::printf("Backing up %d tracks again (MediaLibrary, --latency-us 250 --rate 35), %d runs\n", tracks, runs);
    if (!MakeLibrary(media, {"--format", "medialibrary", "--tracks", std::to_string(tracks)}, &error)) {
        std::fprintf(stderr, "mklibrary: %s\n", error.c_str());
        return 1;
    }
    SimDevice sim(media, {"--latency-us", "250", "--rate", "35"});
    sim.UseInThisProcess();

    // What a query reads: a listing reads the library and nothing else.
    long long before = sim.Stat("afc_bytes_read");
    if (bench::Run({program, "--list", "--quiet"}).status != 0) return 1;
    const long long query = sim.Stat("afc_bytes_read") - before;

    // The first backup, with the record and without one, in turns.
    std::vector<double> withRecord, without;
    const std::string backup = work / "backup";
    for (int run = 0; run < runs; ++run) {
        for (bool record : {true, false}) {
            const std::string folder = work / "first";
            RemoveTree(folder);
            mkdir(folder.c_str(), 0755);
            if (!record) WriteFile(folder + "/.tunesluice", "no record here");
            const bench::Timed t = bench::Run({program, "--backup", folder, "--quiet"});
            if (t.status != 0) std::fprintf(stderr, "first backup ended with %d\n", t.status);
            (record ? withRecord : without).push_back(t.total);
        }
    }
    RemoveTree(work / "first");
    if (bench::Run({program, "--backup", backup, "--quiet"}).status != 0) return 1;

    // The second backup, and the ones after.
    std::vector<double> copyJob, whole, trackBytes, requests;
    for (int run = 0; run < runs; ++run) {
        before = sim.Stat("afc_bytes_read");
        const long long asked = Requests(sim);
        const bench::Timed t = bench::Run({program, "--backup", backup}, "Query ended:");
        if (t.status != 0 || t.mark < 0) std::fprintf(stderr, "second backup ended with %d\n", t.status);
        copyJob.push_back(t.total - t.mark);
        whole.push_back(t.total);
        trackBytes.push_back(static_cast<double>(sim.Stat("afc_bytes_read") - before - query));
        requests.push_back(static_cast<double>(Requests(sim) - asked));
    }

    // The peer: rsync -a from an ifuse mount into a folder it filled before.
    std::vector<double> rsync, rsyncBytes, rsyncRequests;
    const std::string mount = work / "mnt", mirror = work / "mirror";
    mkdir(mount.c_str(), 0755);
    bool mounted = access("/dev/fuse", R_OK | W_OK) == 0 && bench::Run({"ifuse", mount}).status == 0;
    if (mounted && bench::Run({"rsync", "-a", mount + "/", mirror + "/"}).status == 0) {
        for (int run = 0; run < runs; ++run) {
            before = sim.Stat("afc_bytes_read");
            const long long asked = Requests(sim);
            const bench::Timed t = bench::Run({"rsync", "-a", mount + "/", mirror + "/"});
            rsync.push_back(t.total);
            rsyncBytes.push_back(static_cast<double>(sim.Stat("afc_bytes_read") - before));
            rsyncRequests.push_back(static_cast<double>(Requests(sim) - asked));
        }
    }
    if (mounted) bench::Run({"fusermount", "-u", mount});

    std::printf("Second backup, every track in the backup already:\n");
    Print("copy job after the query (target 2 s)", copyJob, "s");
    Print("the whole run, the query included", whole, "s");
    Print("track bytes read from the device (target 0)", trackBytes, "bytes");
    Print("file-service requests, the query's included", requests, "");
    if (!rsync.empty()) {
        std::printf("Beside it, rsync -a from an ifuse mount into a folder it filled before:\n");
        Print("rsync -a", rsync, "s");
        Print("bytes read from the device", rsyncBytes, "bytes");
        Print("file-service requests", rsyncRequests, "");
    } else {
        std::printf("rsync -a over ifuse: not run (no usable FUSE here)\n");
    }
    const MinMedian with = Summary(withRecord), bare = Summary(without);
    std::printf("First backup of %d tracks:\n", tracks);
    Print("with the record", withRecord, "s");
    Print("without one", without, "s");
    const double slower = (with.median / bare.median - 1) * 100;
    std::printf("  the record costs %+.1f %% of the median (target at most 2 %%)\n", slower);

    const bool met = Summary(copyJob).median <= 2.0 && Summary(trackBytes).median == 0 && slower <= 2.0;
    std::printf("%s\n", met ? "Targets met." : "A target is missed.");
    return met ? 0 : 2;
}
