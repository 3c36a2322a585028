// What the program keeps of its own on this computer, apart from the user's
// copies and settings: a cache folder for database snapshots, and the lock
// that lets one program per HOME read or copy from a device at a time.
#pragma once

#include <string>

// $XDG_CACHE_HOME/tunesluice when XDG_CACHE_HOME is an absolute path (the
// XDG rule: a relative one is ignored), else $HOME/.cache/tunesluice. Made,
// private to the user, when missing; HOME itself is never made. False with
// the reason for the user when there is no such folder to be had; `job`
// ("query", "copy") names what cannot be done without HOME.
bool CacheFolder(const char* job, std::string* folder, std::string* why);

// The one-program-per-HOME lock: an exclusive flock on the cache folder,
// held for one query or copy. Taking it never waits.
class ProgramLock {
public:
    ProgramLock() = default;
    ~ProgramLock() { Release(); }
    ProgramLock(const ProgramLock&) = delete;
    ProgramLock& operator=(const ProgramLock&) = delete;

    // False with the text for the user: another program holds the lock
    // (kBusyText), or the cache folder cannot be had. `folder` receives the
    // cache folder; `job` as for CacheFolder.
    bool Take(const char* job, std::string* folder, std::string* why);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// What the user is told when another program holds the lock.
extern const char kBusyText[];
