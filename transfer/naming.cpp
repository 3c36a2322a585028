#include "transfer/naming.h"

#include "common/diag.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdio>

void get_valid_path_name(std::wstring& name) {
    for (wchar_t& c : name)
        if (c == L'/' || c == L'\\') c = L'.';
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

std::string MakeTrackFolder(const std::string& destination, const std::string& artist,
                            const std::string& album, bool oneFolder) {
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
    size_t dot = source.rfind('.');
    return dot == std::string::npos ? std::string() : source.substr(dot);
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
