#include "rootfs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

void SplitInto(const std::string& path, std::deque<std::string>& out, bool front) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    if (front)
        out.insert(out.begin(), parts.begin(), parts.end());
    else
        out.insert(out.end(), parts.begin(), parts.end());
}

std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

}  // namespace

RootFs::~RootFs() {
    if (m_fd >= 0) close(m_fd);
}

bool RootFs::Open(const std::string& dir, std::string& error) {
    char* real = realpath(dir.c_str(), nullptr);
    if (!real) {
        error = "cannot open folder " + dir;
        return false;
    }
    m_path = real;
    std::free(real);
    m_fd = open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        error = "not a folder: " + dir;
        return false;
    }
    return true;
}

int RootFs::Resolve(const std::string& devPath, bool followLast, std::string& rel, std::string& dev) const {
    if (devPath.size() > PATH_MAX) return ENAMETOOLONG;
    std::deque<std::string> todo;
    SplitInto(devPath, todo, false);
    std::vector<std::string> done;
    int links = 0;
    int result = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        if (part.size() > NAME_MAX) {
            result = ENAMETOOLONG;
            break;
        }
        done.push_back(part);
        std::string candidate = Join(done);
        struct stat st;
        if (fstatat(m_fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ? errno : ENOENT;
            break;
        }
        bool last = todo.empty();
        if (S_ISLNK(st.st_mode) && (!last || followLast)) {
            if (++links > 40) {
                result = ELOOP;
                break;
            }
            std::vector<char> target(PATH_MAX + 1);
            ssize_t n = readlinkat(m_fd, candidate.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                result = n < 0 ? ENOENT : ENAMETOOLONG;
                break;
            }
            std::string t(target.data(), static_cast<size_t>(n));
            done.pop_back();
            if (!t.empty() && t[0] == '/') done.clear();
            SplitInto(t, todo, true);
            if (todo.size() > 4096) {
                result = ENAMETOOLONG;
                break;
            }
            continue;
        }
        if (!last && !S_ISDIR(st.st_mode)) {
            result = ENOTDIR;
            break;
        }
    }
    if (result != 0) return result;
    rel = done.empty() ? "." : Join(done);
    dev = "/" + Join(done);
    return 0;
}
