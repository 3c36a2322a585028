// Naming of copied tracks: safe path components, the track folder, free
// "Untitled" names. No window, no device.
#pragma once

#include <cstdint>
#include <string>

// Turns an artist, album or title into one path component: "/" and "\" become
// ".", control characters and bidirectional controls become "_", a leading "."
// becomes "-", and the text is cut to 255 characters.
void get_valid_path_name(std::wstring& name);

// Wide text to UTF-8, as handed to the file system.
std::string ToUtf8(const std::wstring& text);

// Whether any file-system object (file, folder, link) exists at the path.
bool AnyObjectExists(const std::string& path);

// Makes destination + artist + "/" + album (or leaves the destination alone when
// `oneFolder`) and returns the folder the file goes into, ending in "/". A folder
// that cannot be made is left out and the file goes one level higher.
std::string MakeTrackFolder(const std::string& destination, const std::string& artist,
                            const std::string& album, bool oneFolder);

// The extension of a device path: from the last "." of its last component
// to the end, or "" if that has none; a control character in it becomes "_".
std::string SourceExtension(const std::string& source);

// The numbered suffix for a counter: "-%02d" up to 99, "-%04d" up to 9999, then "-%06d".
std::string UntitledSuffix(int counter);

// First free target among base+ext, base+"-00"+ext, ... Returns false when no
// name is free before the counter reaches `limit`.
bool FreeUntitledTarget(const std::string& base, const std::string& ext, std::string* target,
                        int limit = 1000000);

// Cuts a UTF-8 file-name stem on a character boundary so that the stem plus
// `reserved` bytes fit in one file-name component (255 bytes).
std::string FitStem(const std::string& stem, size_t reserved);
