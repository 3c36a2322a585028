// The reader of MediaLibrary.sqlitedb, where every iPhone since iOS 5 keeps
// its music library. It reads a local copy (with the -wal beside it) and
// never changes what it reads.
#pragma once

#include "library/records.h"

#include <cstdint>
#include <optional>
#include <string>

// Reads the library at `path` into *records. Items without a file on the
// device are no tracks; they are counted in records->cloud_only. The master
// playlist holds every track: first in the order of the library's own list,
// then the rest by item key. On failure (not an SQLite file, a damaged
// database, no `item` or `item_extra` table) returns false with the reason
// in *why and leaves *records empty.
// `piece`, when given, sees the records every few thousand tracks while
// they are read: texts and tracks only grow, though the tracks' numbers are
// given at the end.
bool ReadMediaLibrary(const std::string& path, LibraryRecords* records, std::string* why,
                      const std::function<void(const LibraryRecords&)>& piece = nullptr);

// Pieces of the reader, exposed for their tests.
namespace medialibrary {

// libgpod's ITDB_MEDIATYPE_* for the library's own `item.media_type` bits.
uint32_t MediaTypeFromBits(int64_t bits);
// The kind of file as the device names it, from the file's extension
// ("MPEG audio file" for .mp3); nullopt for a name without extension.
std::optional<std::string> FileTypeFromName(const std::string& name);
// The device path in libgpod's form: ":" + base path with "/" as ":" + ":" + file name.
std::string IpodPath(const std::string& basePath, const std::string& fileName);

}  // namespace medialibrary
