// Media file content: a byte stream derived from a seed and the file's path,
// so that every file differs from every other and a copy can be checked
// against the original byte for byte.
#pragma once

#include <cstdint>
#include <string>

namespace mklib {

// Writes the first `bytes` bytes of the stream for (seed, key) to `path`,
// creating or truncating it.
bool WriteContent(const std::string& path, uint64_t seed, const std::string& key, uint64_t bytes,
                  std::string* error);

// A small deterministic generator (splitmix64), also used to invent libraries.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); n must not be 0.
    uint64_t Below(uint64_t n) { return Next() % n; }

private:
    uint64_t m_state;
};

}  // namespace mklib
