#include "settings/backup.h"

#include "settings/keyfile.h"
#include "settings/uisetting.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

const char kGroup[] = "Backup";
// The folders of the artist and album layouts; whether there are folders at
// all is the settings record's copy flag.
const char kFolders[] = "folders";
const char kDestination[] = "destination";
const char kTitles[] = "artist-album-title";
const char kNumbered[] = "artist-album-number-title";

}  // namespace

bool CopyDestination(const char* home, std::string* folder, std::string* why) {
    if (!home || !*home) {
        *why = "HOME is not set, so there is no iphone.backup folder to copy into.";
        return false;
    }
    if (!g_utf8_validate(home, -1, nullptr)) {
        *why = "HOME is not a UTF-8 path, so the iphone.backup folder in it cannot be named.";
        return false;
    }
    // A HOME that is not there is not made: the copies would land where the
    // user never looks.
    struct stat st;
    if (stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = std::string("HOME (") + home + ") does not exist, so there is no iphone.backup folder to copy into.";
        return false;
    }
    *folder = std::string(home) + "/" + "/iphone.backup" + "/";
    return true;
}

void AdoptDefaultLayout() {
    if (uisetting_file_read() || g_keys.Has(kGroup, kFolders)) return;
    ChooseLayout(FolderLayout::kArtistAlbumNumbered);
}

FolderLayout CurrentFolderLayout() {
    return g_keys.String(kGroup, kFolders) == kNumbered ? FolderLayout::kArtistAlbumNumbered
                                                        : FolderLayout::kArtistAlbum;
}

FolderLayout CurrentLayout() {
    // The record's flag keeps its meaning, whatever the key file says.
    return g_ui.copy_to_one_folder ? FolderLayout::kOneFolder : CurrentFolderLayout();
}

std::string ChosenDestination() {
    return g_keys.String(kGroup, kDestination);
}

bool CurrentDestination(std::string* folder, std::string* why) {
    const std::string chosen = ChosenDestination();
    if (chosen.empty() || chosen[0] != '/') return CopyDestination(std::getenv("HOME"), folder, why);
    *folder = chosen.back() == '/' ? chosen : chosen + "/";
    return true;
}

void ChooseLayout(FolderLayout layout) {
    g_ui.copy_to_one_folder = layout == FolderLayout::kOneFolder ? 1 : 0;
    // One folder keeps the folders chosen before, for --folders and for
    // the day the user goes back to them.
    if (layout != FolderLayout::kOneFolder)
        g_keys.SetString(kGroup, kFolders, layout == FolderLayout::kArtistAlbumNumbered ? kNumbered : kTitles);
}

namespace {

// A folder's path without doubled or trailing "/".
std::string Plain(const std::string& folder) {
    std::string plain;
    for (char c : folder)
        if (c != '/' || plain.empty() || plain.back() != '/') plain += c;
    while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    return plain;
}

}  // namespace

void ChooseDestination(const std::string& folder) {
    // The default folder stays the default, so that it follows HOME; a
    // folder that is not absolute names nothing for sure.
    std::string home, why;
    const bool isDefault = CopyDestination(std::getenv("HOME"), &home, &why) && Plain(folder) == Plain(home);
    g_keys.SetString(kGroup, kDestination, isDefault || folder.empty() || folder[0] != '/' ? "" : Plain(folder));
}
