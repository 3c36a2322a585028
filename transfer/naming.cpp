#include "transfer/naming.h"

#include "common/diag.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdio>

namespace {

// Characters that do not show as themselves in a file name: C0 and C1
// controls, and the bidirectional overrides and isolates, with which a title
// could make a name read on screen with a false extension.
bool Unprintable(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void get_valid_path_name(std::wstring& name) {
    for (wchar_t& c : name) {
        if (c == L'/' || c == L'\\')
            c = L'.';
        else if (Unprintable(static_cast<uint32_t>(c)))
            c = L'_';
    }
    if (!name.empty() && name[0] == L'.') name[0] = L'-';
    if (name.size() > 255) name.resize(255);
}

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto c = static_cast<gunichar>(wc);
        // Anything that is no Unicode scalar value becomes U+FFFD rather than
        // breaking the conversion of the whole path.
        if (!g_unichar_validate(c)) c = 0xFFFD;
        char buf[6];
        int n = g_unichar_to_utf8(c, buf);
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool AnyObjectExists(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

std::string MakeTrackFolder(const std::string& destination, const std::string& artist, const std::string& album,
                            bool oneFolder) {
    if (oneFolder) return destination;
    std::string path = destination + artist;
    mkdir(path.c_str(), 0777);
    if (!AnyObjectExists(path)) {
        diag::Say("Cannot create artist directory.");
        path = destination + "/";
    }
    std::string parent = path;
    path += "/" + album;
    mkdir(path.c_str(), 0777);
    if (!AnyObjectExists(path)) {
        diag::Say("Cannot create album directory.");
        path = parent;
    }
    return path + "/";
}

std::string SourceExtension(const std::string& source) {
    // Only the file's own name has its extension: a dot in a folder above
    // it ("/a.b/NOEXT") is none.
    const size_t slash = source.rfind('/');
    const size_t dot = source.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    std::string ext = source.substr(dot);
    for (char& c : ext)
        if (Unprintable(static_cast<unsigned char>(c))) c = '_';
    return ext;
}

std::string UntitledSuffix(int counter) {
    char buf[32];
    if (counter <= 99)
        std::snprintf(buf, sizeof buf, "-%02d", counter);
    else if (counter <= 9999)
        std::snprintf(buf, sizeof buf, "-%04d", counter);
    else
        std::snprintf(buf, sizeof buf, "-%06d", counter);
    return buf;
}

bool FreeUntitledTarget(const std::string& base, const std::string& ext, std::string* target, int limit) {
    *target = base + ext;
    for (int counter = 0; AnyObjectExists(*target); ++counter) {
        if (counter >= limit - 1) return false;
        *target = base + UntitledSuffix(counter) + ext;
    }
    return true;
}

std::string FitStem(const std::string& stem, size_t reserved) {
    const size_t limit = 255;
    if (stem.size() + reserved <= limit) return stem;
    size_t keep = reserved >= limit ? 0 : limit - reserved;
    // Step back over continuation bytes so no character is cut in half.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    return stem.substr(0, keep);
}
