// Diagnostic lines on standard output, flushed as they are written, so that
// they interleave correctly with whatever else the process prints.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace diag {

// Text without a line end.
inline void Put(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// One line: the formatted text and a line end.
inline void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Say(const char* format, ...) {
    // One line at a time: a copy's thread may say something meanwhile.
    flockfile(stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace diag
