#include "tests/support/mainloop.h"

#include <glib.h>

bool RunMainLoopUntil(const std::function<bool()>& done, int ms) {
    gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > end) return done();
        // Short waits: events come from other threads, and the timeout
        // must be honoured even when nothing arrives.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

void RunMainLoopFor(int ms) {
    RunMainLoopUntil([] { return false; }, ms);
}
