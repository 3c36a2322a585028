/*
 * Cuts the file name off the target of /proc/self/exe, falling back to the current folder when the
 * link cannot be read.
 */
#include "common/ownfile.h"

#include <unistd.h>

#include <cstdlib>

std::string OwnFile(const char* variable, const char* relative) {
    if (const char* override = std::getenv(variable); override && *override) return override;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = ".";
    if (n > 0) {
        // readlink writes no terminating zero, hence the length.
        const std::string exe(self, static_cast<size_t>(n));
        const std::string::size_type slash = exe.rfind('/');
        if (slash != std::string::npos) dir = exe.substr(0, slash);
    }
    return dir + "/" + relative;
}
