// Reading the database snapshot of any device generation: the one call the
// query makes after the snapshot is copied. Which reader runs depends on the
// files the snapshot holds, not on what the device says it is.
#pragma once

#include "library/handover.h"

#include <cstdint>
#include <functional>
#include <string>

struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

struct LoadedLibrary {
    // The library, or null when none could be read. The caller owns it and
    // frees it with itdb_free.
    Itdb_iTunesDB* itdb = nullptr;
    // The database that was read: "MediaLibrary.sqlitedb", "iTunesCDB" or "iTunesDB".
    std::string database;
    // Items left out because they have no file on the device.
    uint32_t cloud_only = 0;
    // Why nothing could be read; empty on success.
    std::string why;
};

// The library below the snapshot root `root` as records, and which
// database they came from; on failure, why there are none. The readers are
// those of LoadLibrary; this is what the reader process runs. With `parsed`
// given, a database that libgpod parsed is handed back there for the caller
// to free (or null): freeing its hundreds of thousands of pieces costs more
// than handing the records over, so the reader does it afterwards. With
// `whole` given, a reader that reads whole files (libgpod) first waits on
// it; false from it fails the read. `piece` sees the tracks every
// kPieceTracks while they are made (see ReadMediaLibrary, RecordsFromItdb).
Handover LoadRecords(const std::string& root, Itdb_iTunesDB** parsed = nullptr,
                     const std::function<bool()>& whole = nullptr,
                     const std::function<void(const LibraryRecords&)>& piece = nullptr);

// Reads the library below the snapshot root `root`: MediaLibrary.sqlitedb
// (iOS 5 and later) when the snapshot holds one, otherwise libgpod's
// itdb_parse, which reads iTunesCDB (iPhone OS 3 and 4) before iTunesDB
// (iPhone OS 1 and 2). Says on standard output which database it reads and,
// on failure, why.
LoadedLibrary LoadLibrary(const std::string& root);
