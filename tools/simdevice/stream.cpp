#include "stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

Stream::Stream(int fd) : m_fd(fd), m_buf(64 * 1024) {}

bool Stream::Fill() {
    for (;;) {
        ssize_t n = recv(m_fd, m_buf.data(), m_buf.size(), 0);
        if (n > 0) {
            m_pos = 0;
            m_end = static_cast<size_t>(n);
            m_in += static_cast<uint64_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool Stream::Read(void* out, size_t n) {
    char* dst = static_cast<char*>(out);
    while (n > 0) {
        if (m_pos == m_end) {
            // Large reads go straight to the caller's memory.
            if (n >= m_buf.size()) {
                ssize_t got = recv(m_fd, dst, n, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                m_in += static_cast<uint64_t>(got);
                dst += got;
                n -= static_cast<size_t>(got);
                continue;
            }
            if (!Fill()) return false;
        }
        size_t take = std::min(n, m_end - m_pos);
        std::memcpy(dst, m_buf.data() + m_pos, take);
        m_pos += take;
        dst += take;
        n -= take;
    }
    return true;
}

bool Stream::Skip(uint64_t n) {
    while (n > 0) {
        if (m_pos == m_end && !Fill()) return false;
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, m_end - m_pos));
        m_pos += take;
        n -= take;
    }
    return true;
}

bool Stream::Write(const void* data, size_t n) {
    return Write(data, n, nullptr, 0);
}

bool Stream::Write(const void* a, size_t an, const void* b, size_t bn) {
    iovec iov[2] = {{const_cast<void*>(a), an}, {const_cast<void*>(b), bn}};
    int count = bn > 0 ? 2 : 1;
    iovec* cur = iov;
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = cur;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t sent = sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        m_out += static_cast<uint64_t>(sent);
        size_t left = static_cast<size_t>(sent);
        while (count > 0 && left >= cur->iov_len) {
            left -= cur->iov_len;
            ++cur;
            --count;
        }
        if (count > 0) {
            cur->iov_base = static_cast<char*>(cur->iov_base) + left;
            cur->iov_len -= left;
        }
    }
    return true;
}
