// Runs GLib's default main context, where the device library delivers its
// callbacks, for tests that have no window event loop.
#pragma once

#include <functional>

// Iterates the default main context until `done` holds or `ms` elapse;
// returns done().
bool RunMainLoopUntil(const std::function<bool()>& done, int ms = 10000);
// Iterates the default main context for about `ms` milliseconds.
void RunMainLoopFor(int ms);
