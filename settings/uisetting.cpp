#include "settings/uisetting.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

UI_SETTING g_ui;

namespace {

// The file holds little-endian words whatever the host; convert in place.
void to_file_order(UI_SETTING& s) {
    for (int i = 0; i < UI_SETTING_WORDS; ++i) {
        uint32_t v = static_cast<uint32_t>(ui_word(s, i));
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        std::memcpy(&ui_word(s, i), b, 4);
    }
}

void from_file_order(UI_SETTING& s, int words) {
    for (int i = 0; i < words; ++i) {
        unsigned char b[4];
        std::memcpy(b, &ui_word(s, i), 4);
        ui_word(s, i) = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 |
                                             uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    }
}

}  // namespace

const char* uisetting_path(char* buffer, unsigned size) {
    const char* home = std::getenv("HOME");
    if (home)
        std::snprintf(buffer, size, "%s/%s", home, "iphone.backup.ini");
    else
        std::snprintf(buffer, size, "%s", "iphone.backup.ini");
    return buffer;
}

int _init_uisetting(UI_SETTING* setting) {
    for (int i = 0; i < UI_SETTING_WORDS; ++i) ui_word(*setting, i) = 1;
    setting->reserved = 0;
    return 1;
}

int _load_uisetting() {
    char path[4096];
    uisetting_path(path, sizeof path);
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        _init_uisetting(&g_ui);
        return 0;
    }
    UI_SETTING temp;
    _init_uisetting(&g_ui);
    _init_uisetting(&temp);
    size_t n = std::fread(&temp, 1, sizeof temp, f);
    if (n % 4 == 0) {
        from_file_order(temp, static_cast<int>(n / 4));
        std::memcpy(&g_ui, &temp, n);
    }
    std::fclose(f);
    return 1;
}

int _save_uisetting() {
    char path[4096];
    uisetting_path(path, sizeof path);
    FILE* f = std::fopen(path, "wb");
    if (!f) return 0;
    UI_SETTING out = g_ui;
    to_file_order(out);
    std::fwrite(&out, sizeof out, 1, f);
    std::fclose(f);
    return 0;
}
