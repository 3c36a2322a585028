/*
 * Sets the variable and executes itself anew, marking the second start.
 */
#include "common/slices.h"

#include <unistd.h>

#include <cstdlib>

void AllocateGLibListsWithMalloc(char** argv) {
    static const char kAgain[] = "TUNESLUICE_STARTED_AGAIN";
    // Tested before G_SLICE, which the second start also finds set.
    if (std::getenv(kAgain)) {
        unsetenv(kAgain);
        unsetenv("G_SLICE");
        return;
    }
    if (std::getenv("G_SLICE")) return;
    setenv("G_SLICE", "always-malloc", 1);
    setenv(kAgain, "1", 1);
    execv("/proc/self/exe", argv);
    // Not started again: it goes on as it is.
    unsetenv(kAgain);
    unsetenv("G_SLICE");
}
