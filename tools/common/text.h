// Small text helpers that the command-line tools (simdevice, mklibrary) share:
// the %HH escapes of their arguments and strict decimal numbers.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tooltext {

// Turns every %HH into the byte HH (hex digits in either case); false for a
// "%" without two hex digits after it.
inline bool PercentDecode(const std::string& in, std::string* out) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// A decimal number of digits only (no sign, no blanks) that is at most `max`.
inline bool ParseDecimal(const std::string& s, uint64_t max, uint64_t* out) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (errno != 0 || v > max) return false;
    *out = v;
    return true;
}

// The same with an optional leading "-", within [min, max].
inline bool ParseSignedDecimal(const std::string& s, int64_t min, int64_t max, int64_t* out) {
    const bool negative = !s.empty() && s[0] == '-';
    uint64_t magnitude = 0;
    if (!ParseDecimal(negative ? s.substr(1) : s, negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX}, &magnitude))
        return false;
    int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

}  // namespace tooltext
