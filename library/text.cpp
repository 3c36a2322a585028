#include "library/text.h"

#include <glib.h>

#include <cwchar>

namespace {

constexpr int kLocaleChars = 512;
constexpr wchar_t kReplacement = 0xFFFD;

}  // namespace

int g_utf8_to_unicode(const char* text, wchar_t* out, int count) {
    if (text == nullptr || *text == '\0' || count <= 0) {
        out[0] = L'\0';
        return 1;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int stored = 0;
    while (stored < count) {
        gunichar c = g_utf8_get_char_validated(reinterpret_cast<const gchar*>(p), -1);
        out[stored++] = (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2))
                            ? kReplacement
                            : static_cast<wchar_t>(c);
        // Step over the length the lead byte announces, but never over the
        // terminator: a truncated sequence at the end stops here.
        int skip = g_utf8_skip[*p];
        int step = 1;
        while (step < skip && p[step] != '\0') ++step;
        if (step < skip) break;
        p += step;
        if (*p == '\0') break;
    }
    out[stored] = L'\0';
    return 1;
}

wchar_t* _locale_from_utf8(const char* text) {
    static wchar_t buffer[1024];
    buffer[0] = L'\0';
    g_utf8_to_unicode(text, buffer, kLocaleChars);
    return buffer;
}

wchar_t* SpaceToStr(int value) {
    return SpaceToStr(static_cast<long long>(value));
}

wchar_t* SpaceToStr(long long value) {
    static wchar_t buffer[128];
    const double factor = 0.0009765625;
    if (value < 1000)
        std::swprintf(buffer, 128, L"%lld", value);
    else if (value < 1024000)
        std::swprintf(buffer, 128, L"%.2fK", value * factor);
    else
        std::swprintf(buffer, 128, L"%.2fM", value * factor * factor);
    return buffer;
}

wchar_t* IntToStr(int value) {
    static wchar_t buffer[128];
    std::swprintf(buffer, 128, L"%d", value);
    return buffer;
}
