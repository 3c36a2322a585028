// Small pieces the window benchmarks share besides bench_figures.h: quiet
// standard output, and the longest wait of the event loop.
#pragma once

#include "bench/bench_figures.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

// Runs `step` from inside a running event loop, as a command handler runs
// in the program: the handler's own event-loop passes then find a loop
// active, as they do there, rather than making one each time.
inline void InEventLoop(const std::function<void()>& step) {
    wxGUIEventLoop loop;
    wxTheApp->CallAfter([&] {
        step();
        loop.Exit();
    });
    loop.Run();
}

// The diagnostic lines (thousands of them during a copy) go nowhere while
// timing.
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
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int m_saved;
};

// A 10 ms timer: the longest time between two of its ticks is the longest
// the event loop went without a pass (a click would have waited as long).
class LoopWatch : public wxTimer {
public:
    LoopWatch() {
        Reset();
        Start(10);
    }
    void Notify() override {
        const auto now = Clock::now();
        m_longest = std::max(m_longest, std::chrono::duration<double>(now - m_last).count());
        m_last = now;
        ++m_ticks;
    }
    // Starts a new measurement.
    void Reset() {
        m_last = Clock::now();
        m_ticks = 0;
        m_longest = 0;
    }
    // The longest gap since Reset, the time since the last tick included.
    double LongestMs() const {
        const double tail = std::chrono::duration<double>(Clock::now() - m_last).count();
        return 1000.0 * std::max(m_longest, tail);
    }
    long Ticks() const { return m_ticks; }

private:
    Clock::time_point m_last;
    long m_ticks = 0;
    double m_longest = 0;
};

}  // namespace bench
