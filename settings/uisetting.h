// The settings record: 21 flag words persisted raw in $HOME/iphone.backup.ini.
#pragma once

#include <cstdint>
#include <string>

struct UI_SETTING {
    int32_t filter_playlist;     // 0
    int32_t filter_artist;       // 1
    int32_t filter_album;        // 2
    int32_t filter_mediatype;    // 3
    int32_t col_title;           // 4 (kept, never read: Title is always shown)
    int32_t col_size;            // 5
    int32_t col_album;           // 6
    int32_t col_artist;          // 7
    int32_t col_genre;           // 8
    int32_t col_type;            // 9
    int32_t col_comment;         // 10
    int32_t col_bitrate;         // 11
    int32_t col_composer;        // 12
    int32_t col_grouping;        // 13
    int32_t col_songid;          // 14
    int32_t col_rating;          // 15
    int32_t always_overwrite;    // 16
    int32_t search_at_startup;   // 17 (stored and edited, read by nobody)
    int32_t auto_select_added;   // 18
    int32_t copy_to_one_folder;  // 19
    int32_t reserved;            // 20
};
static_assert(sizeof(UI_SETTING) == 84, "the settings file is exactly 84 bytes");

constexpr int UI_SETTING_WORDS = 21;

extern UI_SETTING g_ui;

// Word i of a record, in storage order.
inline int32_t& ui_word(UI_SETTING& s, int i) { return reinterpret_cast<int32_t*>(&s)[i]; }
inline int32_t ui_word(const UI_SETTING& s, int i) { return reinterpret_cast<const int32_t*>(&s)[i]; }

int _init_uisetting(UI_SETTING* setting);
int _load_uisetting();
int _save_uisetting();
// Whether the last _load_uisetting found a settings file: a user who has
// used the program before.
bool uisetting_file_read();

// The file's path: $HOME/iphone.backup.ini, or empty when HOME is unset,
// empty, relative or not a folder (said once on standard output): then
// nothing is read or written. Only a regular file there is read or written;
// anything else counts as no settings file.
std::string uisetting_path();
