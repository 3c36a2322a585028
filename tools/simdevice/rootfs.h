// The device's media folder: device paths resolved below one host folder,
// following symlinks ourselves so that neither ".." nor a link pointing out
// ever leaves it (an absolute link target counts from the folder, like a
// chroot).
#pragma once

#include <string>

class RootFs {
public:
    RootFs() = default;
    ~RootFs();
    RootFs(const RootFs&) = delete;
    RootFs& operator=(const RootFs&) = delete;

    // Opens the folder; false with a message when it is not one.
    bool Open(const std::string& dir, std::string& error);
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

    // Resolves a device path. On success `rel` is a path relative to the
    // folder ("." for the folder itself) whose every part but the last is a
    // real folder, and `dev` the same as a device path ("/a/b"). Returns 0 or
    // an errno value: ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG.
    int Resolve(const std::string& devPath, bool followLast, std::string& rel, std::string& dev) const;

private:
    int m_fd = -1;
    std::string m_path;
};
