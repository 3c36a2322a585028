// A connected socket with a receive buffer, so small requests cost one
// system call, and writes that always send everything or fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Stream {
public:
    explicit Stream(int fd);
    int fd() const { return m_fd; }

    // Exactly n bytes; false on end of stream or error.
    bool Read(void* out, size_t n);
    // Reads and drops n bytes without holding them.
    bool Skip(uint64_t n);
    // Everything or false. Two parts go out in one call, so a header is
    // never split from what follows it by a separate write.
    bool Write(const void* data, size_t n);
    bool Write(const void* a, size_t an, const void* b, size_t bn);

    uint64_t bytesIn() const { return m_in; }
    uint64_t bytesOut() const { return m_out; }

private:
    bool Fill();

    int m_fd;
    std::vector<char> m_buf;
    size_t m_pos = 0;
    size_t m_end = 0;
    uint64_t m_in = 0;
    uint64_t m_out = 0;
};
