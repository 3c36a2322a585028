// Where a backup goes and how its folders are laid out: the key file's
// "Backup" group. A user who had the settings record before keeps its copy
// flag's meaning (one folder, or artist and album folders); a new user gets
// artist and album folders with track numbers. No window.
#pragma once

#include <string>

enum class FolderLayout {
    kOneFolder,            // every file in the destination folder
    kArtistAlbum,          // artist / album / title
    kArtistAlbumNumbered,  // artist / album / "NN Title"
};

// The default destination folder: HOME + "/" + "/iphone.backup" + "/". The
// doubled "/" is how the folder has always been written (the file system
// reads it as one); it shows in diagnostic lines and in what xdg-open gets.
// False, with the reason for the user, when HOME is unset or empty (there is
// no such folder) or not UTF-8 (the paths are handed on as text and would
// not lead back to it).
bool CopyDestination(const char* home, std::string* folder, std::string* why);

// After the settings are read: a new user (no settings file, no layout
// chosen) gets artist and album folders with track numbers, kept in the key
// file so that it stays theirs once the record is saved.
void AdoptDefaultLayout();
// The layout the settings choose: one folder when the record's copy flag
// says so, else the folders the key file names (artist / album / title for
// a user who had the record before it named any).
FolderLayout CurrentLayout();
// The folders of CurrentLayout, or those it would have without one folder.
FolderLayout CurrentFolderLayout();
// The destination folder, ending in "/": the key file's, or the default
// $HOME/iphone.backup/. False with the reason when there is none to be had
// (see CopyDestination).
bool CurrentDestination(std::string* folder, std::string* why);
// The key file's destination as the user chose it, or "" for the default.
std::string ChosenDestination();

// Keeps a choice in the key file (and the record's copy flag in step with
// the layout; the default folder, or one that is not absolute, as the
// default); the caller saves both files.
void ChooseLayout(FolderLayout layout);
void ChooseDestination(const std::string& folder);
