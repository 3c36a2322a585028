#include "content.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace mklib {

namespace {

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace

bool WriteContent(const std::string& path, uint64_t seed, const std::string& key, uint64_t bytes,
                  std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    Rng rng(Fnv1a(key) ^ (seed * 0xd6e8feb86659fd93ULL));
    std::vector<unsigned char> buf(256 * 1024);
    uint64_t left = bytes;
    while (left > 0) {
        size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        for (size_t i = 0; i < n; i += 8) {
            uint64_t v = rng.Next();
            size_t k = n - i < 8 ? n - i : 8;
            std::memcpy(&buf[i], &v, k);
        }
        size_t off = 0;
        while (off < n) {
            ssize_t w = write(fd, buf.data() + off, n - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                *error = "cannot write " + path + ": " + std::strerror(errno);
                close(fd);
                return false;
            }
            off += static_cast<size_t>(w);
        }
        left -= n;
    }
    if (close(fd) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace mklib
