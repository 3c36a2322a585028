// AFC read throughput from the simulated device through libimobiledevice on
// loopback: with no link model (what the simulator itself can deliver) and
// with a USB 2.0-like link (--latency-us 250 --rate 35), where the measured
// figure must stay within 10 % of what the model allows. Last, two readers
// on two connections at once: together they must not get more than the one
// link's rate.
//
//   build/bench/bench_afc_throughput [MEGABYTES]   (default 64)
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void MakeFile(const std::string& path, size_t size) {
    std::vector<char> block(1 << 20);
    uint32_t x = 12345;
    for (auto& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    std::ofstream f(path, std::ios::binary);
    for (size_t done = 0; done < size; done += block.size())
        f.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
}

struct Client {
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    afc_client_t afc = nullptr;
    Client() {
        if (idevice_new(&device, nullptr) != IDEVICE_E_SUCCESS) return;
        if (lockdownd_client_new_with_handshake(device, &lockdown, "bench") != LOCKDOWN_E_SUCCESS) return;
        lockdownd_service_descriptor_t service = nullptr;
        if (lockdownd_start_service(lockdown, AFC_SERVICE_NAME, &service) != LOCKDOWN_E_SUCCESS) return;
        afc_client_new(device, service, &afc);
        lockdownd_service_descriptor_free(service);
    }
    ~Client() {
        if (afc) afc_client_free(afc);
        if (lockdown) lockdownd_client_free(lockdown);
        if (device) idevice_free(device);
    }
};

struct Pass {
    double seconds = 0;
    uint64_t bytes = 0;
    uint64_t requests = 0;
};

// Reads up to `limit` bytes of the file in `chunk`-sized requests.
Pass ReadPass(afc_client_t afc, const char* path, uint32_t chunk, uint64_t limit) {
    Pass p;
    uint64_t h = 0;
    if (afc_file_open(afc, path, AFC_FOPEN_RDONLY, &h) != AFC_E_SUCCESS) return p;
    std::vector<char> buf(chunk);
    auto start = Clock::now();
    while (p.bytes < limit) {
        uint32_t got = 0;
        ++p.requests;
        if (afc_file_read(afc, h, buf.data(), chunk, &got) != AFC_E_SUCCESS || got == 0) break;
        p.bytes += got;
    }
    p.seconds = Seconds(Clock::now() - start);
    afc_file_close(afc, h);
    return p;
}

// Two clients, each on its own lockdownd and AFC connection, read `each`
// bytes at the same time; the rate of both together over the wall time from
// the common start to the later end.
double ParallelPass(const char* path, uint32_t chunk, uint64_t each) {
    Client a, b;
    if (!a.afc || !b.afc) return 0;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Pass passes[2];
    Clock::time_point ends[2];
    auto run = [&](int i, afc_client_t afc) {
        ++ready;
        while (!go) std::this_thread::yield();
        passes[i] = ReadPass(afc, path, chunk, each);
        ends[i] = Clock::now();
    };
    std::thread ta(run, 0, a.afc), tb(run, 1, b.afc);
    while (ready < 2) std::this_thread::yield();
    auto start = Clock::now();
    go = true;
    ta.join();
    tb.join();
    double seconds = Seconds(std::max(ends[0], ends[1]) - start);
    return (passes[0].bytes + passes[1].bytes) / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    if (megabytes == 0) megabytes = 64;
    const size_t fileSize = megabytes * 1000 * 1000;
    TempDir dir;
    MakeFile(dir / "media.bin", fileSize);

    const double latencyUs = 250, rateMBps = 35;
    struct Config {
        const char* title;
        std::vector<std::string> args;
        bool modelled;
    };
    const Config configs[] = {
        {"no link model", {}, false},
        {"link model --latency-us 250 --rate 35", {"--latency-us", "250", "--rate", "35"}, true},
    };
    const uint32_t chunks[] = {10240, 131072, 1048576};

    std::printf("AFC read throughput via libimobiledevice, %zu MB file (MB = 10^6 bytes)\n\n", megabytes);
    int failures = 0;
    for (const Config& c : configs) {
        auto t0 = Clock::now();
        SimDevice sim(dir.path(), c.args);
        double ready = Seconds(Clock::now() - t0);
        sim.UseInThisProcess();
        Client client;
        if (!client.afc) {
            std::fprintf(stderr, "cannot reach the simulated device\n%s", sim.Log().c_str());
            return 1;
        }
        std::printf("%s (simulator ready in %.1f ms)\n", c.title, ready * 1000);
        std::printf("  %-12s %12s %12s %14s %10s\n", "request", "MB/s", "us/request", "model MB/s", "of model");
        for (uint32_t chunk : chunks) {
            // The modelled link is slow: seven passes of about half a second,
            // the best one counts (as everywhere here, to see past other load).
            uint64_t limit = c.modelled ? std::min<uint64_t>(fileSize, chunk < 100000 ? 8000000 : 16000000) : fileSize;
            int passes = c.modelled ? 7 : 3;
            Pass best;
            ReadPass(client.afc, "/media.bin", chunk, std::min<uint64_t>(limit, 8 << 20));  // warm up
            for (int i = 0; i < passes; ++i) {
                Pass p = ReadPass(client.afc, "/media.bin", chunk, limit);
                if (best.seconds == 0 || p.seconds < best.seconds) best = p;
            }
            double mbps = best.bytes / best.seconds / 1e6;
            double perRequest = best.seconds / static_cast<double>(best.requests) * 1e6;
            if (c.modelled) {
                // Each reply carries a 40-byte header besides the data.
                double model = chunk / (latencyUs * 1e-6 + (chunk + 40) / (rateMBps * 1e6)) / 1e6;
                double share = mbps / model;
                bool ok = share >= 0.9 && share <= 1.1;
                failures += !ok;
                std::printf("  %-12u %12.1f %12.1f %14.1f %9.1f%% %s\n", chunk, mbps, perRequest, model, share * 100,
                            ok ? "ok" : "OUTSIDE 10%");
            } else {
                std::printf("  %-12u %12.1f %12.1f %14s %10s\n", chunk, mbps, perRequest, "-", "-");
            }
        }
        std::printf("\n");
    }

    {
        // The file open and the first request's latency are counted in: a
        // pass is long (16 MB per reader, about a second) so they hardly show.
        SimDevice sim(dir.path(), {"--latency-us", "250", "--rate", "35"});
        sim.UseInThisProcess();
        const uint64_t each = std::min<uint64_t>(fileSize, 16000000);
        std::printf("two readers at once, link model --latency-us 250 --rate 35, %.0f MB each (5 runs)\n", each / 1e6);
        std::printf("  %-12s %12s %12s %12s %12s %12s\n", "request", "min MB/s", "median MB/s", "max MB/s", "link MB/s",
                    "one reader");
        for (uint32_t chunk : {131072u, 1048576u}) {
            std::vector<double> rates;
            for (int i = 0; i < 5; ++i) rates.push_back(ParallelPass("/media.bin", chunk, each));
            std::sort(rates.begin(), rates.end());
            double model = chunk / (latencyUs * 1e-6 + (chunk + 40) / (rateMBps * 1e6)) / 1e6;
            // Two readers can hide each other's latency, never exceed the rate.
            bool ok = rates.back() <= rateMBps * 1.02 && rates.front() >= model * 0.9;
            failures += !ok;
            std::printf("  %-12u %12.1f %12.1f %12.1f %12.1f %12.1f %s\n", chunk, rates.front(),
                        rates[rates.size() / 2], rates.back(), rateMBps, model,
                        ok ? "ok" : "ABOVE THE LINK RATE OR BELOW ONE READER");
        }
        std::printf("\n");
    }
    return failures == 0 ? 0 : 1;
}
