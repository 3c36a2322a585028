// What every benchmark shares, window or not: timing, min and median,
// where the program it measures was built, and a timed run of it (or of a
// tool) without a display.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// A run of the program or a tool, without a display: its status, when the
// line beginning with `mark` came (seconds from the start, -1 if never) and
// how long it took.
struct Timed {
    int status = -1;
    double mark = -1, total = 0;
};

inline Timed Run(const std::vector<std::string>& argv, const std::string& mark = "") {
    int out[2];
    if (pipe(out) != 0) return {};
    std::fflush(nullptr);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    Timed timed;
    std::string line;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                if (line.size() < 200) line += buffer[i];
                continue;
            }
            if (timed.mark < 0 && !mark.empty() && line.rfind(mark, 0) == 0) timed.mark = Seconds(t0);
            line.clear();
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    timed.total = Seconds(t0);
    timed.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return timed;
}

}  // namespace bench
