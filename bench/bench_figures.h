// What every benchmark shares, window or not: timing, min and median, and
// where the program it measures was built.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct MinMedian {
    double min, median;
};

inline MinMedian Summary(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    return {runs.front(), runs[runs.size() / 2]};
}

// The program beside this benchmark's build: build/bin/tunesluice.
inline std::string ProgramPath() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/')) + "/../bin/tunesluice";
}

}  // namespace bench
