// The media database snapshot: list the device, copy its database files
// below copy_root, and remove the copies again after the parse. All device
// access goes through hAFC.
#pragma once

#include "device/mobiledevice/MobileDevice.h"

#include <string>
#include <vector>

// The snapshot folder, without a trailing "/": $HOME/iphone.backup/temp
// while a query runs. Empty means no snapshot folder: nothing is copied or
// removed.
extern std::string copy_root;
// Every device path the last walk could not open as a folder, in walk order;
// one empty string when the root itself could not be listed.
extern std::vector<std::string> g_fileList;

// Walks the whole device into g_fileList. Always 1.
int sh_dump();
// Copies every database file of g_fileList (a path containing "iTunesDB",
// "ArtworkDB", "iTunesCDB" or "MediaLibrary.sqlitedb") to copy_root + its
// path; files the device reports as empty are skipped. Always 0.
int sh_copy_iTunes_Control();
// Deletes those copies and every folder they leave empty, up to and
// including copy_root. Always 0.
int sh_remove_dump();
// The size the device reports for a file, 0 when it cannot be told.
int get_file_size(afc_connection* connection, const char* devicePath);
// Creates every folder on the way to `path` and `path` itself (results
// ignored): -1 for a null or empty path, else 0.
int mkdir_with_parent(const char* path, int mode);
