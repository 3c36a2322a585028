/*
 * Finds or makes the program's cache folder and uses that folder as the lock between its running
 * copies. ProgramLock::Take first gets the path from CacheFolder, then holds an open descriptor
 * with an exclusive flock on it; Release closes the descriptor. Failures leave a sentence for the
 * user in `why`.
 */
#include "common/home.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char kBusyText[] = "Another Halvorn Tunesluice is reading a device.";

namespace {

// Makes `path` as a folder private to the user unless a folder is there.
bool MakeFolder(const std::string& path, std::string* why) {
    // EEXIST is also what a plain file of that name gives, so the stat below decides whether it is
    // a folder.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "Cannot write to " + path + ": " + std::strerror(errno) + ".";
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "Cannot write to " + path + ": " + std::strerror(errno ? errno : ENOTDIR) + ".";
        return false;
    }
    return true;
}

}  // namespace

bool CacheFolder(const char* job, std::string* folder, std::string* why) {
    std::string cache;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') {
        cache = xdg;
        // mkdir makes only the last part of a path, so the parent has to exist before
        // "/tunesluice" is added.
        if (!MakeFolder(cache, why)) return false;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            *why = std::string("Cannot ") + job + ": HOME is not set.";
            return false;
        }
        struct stat st;
        if (home[0] != '/' || stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) {
            *why = std::string("Cannot ") + job + ": HOME (" + home + ") does not exist.";
            return false;
        }
        cache = std::string(home) + "/.cache";
        if (!MakeFolder(cache, why)) return false;
    }
    *folder = cache + "/tunesluice";
    return MakeFolder(*folder, why);
}

bool ProgramLock::Take(const char* job, std::string* folder, std::string* why) {
    // A flock belongs to the open file, not to the process: a second descriptor opened here would
    // be refused by the lock this object already holds.
    Release();
    if (!CacheFolder(job, folder, why)) return false;
    // Without O_CLOEXEC, a program started meanwhile would inherit the descriptor and keep the
    // lock after Release.
    const int fd = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = "Cannot write to " + *folder + ": " + std::strerror(errno) + ".";
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close may change errno.
        const int error = errno;
        close(fd);
        *why = error == EWOULDBLOCK ? std::string(kBusyText)
                                    : "Cannot write to " + *folder + ": " + std::strerror(error) + ".";
        return false;
    }
    m_fd = fd;
    return true;
}

void ProgramLock::Release() {
    if (m_fd < 0) return;
    close(m_fd);  // gives the lock back
    m_fd = -1;
}
