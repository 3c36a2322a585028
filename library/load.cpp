#include "library/load.h"

#include "common/diag.h"
#include "library/medialibrary.h"
#include "library/records.h"

#include <gpod/itdb.h>

namespace {

using diag::Say;

const char kMediaLibrary[] = "MediaLibrary.sqlitedb";
const char kNoItdb[] = "For some unknown reason, the itdb is NULL.";

// The MediaLibrary.sqlitedb of the snapshot, found in the iTunes folder that
// libgpod would read (control folder names in any case); empty when none.
// The file name itself is exact: the snapshot copies it by that name, and
// SQLite finds the -wal by appending to it.
std::string MediaLibraryPath(const std::string& root) {
    gchar* dir = itdb_get_itunes_dir(root.c_str());
    if (!dir) return std::string();
    std::string path = std::string(dir) + "/" + kMediaLibrary;
    g_free(dir);
    return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR) ? path : std::string();
}

Handover ReadSqlite(const std::string& path, const std::function<void(const LibraryRecords&)>& piece) {
    Handover result;
    result.database = kMediaLibrary;
    Say("Reading %s", kMediaLibrary);
    std::string why;
    if (!ReadMediaLibrary(path, &result.records, &why, piece)) {
        result.why = std::string(kMediaLibrary) + ": " + why;
        Say("Cannot read %s", result.why.c_str());
        return result;
    }
    result.ok = true;
    Say("Read %zu tracks and %zu playlists; %u items are stored only in the cloud", result.records.tracks.size(),
        result.records.playlists.size(), result.records.cloud_only);
    return result;
}

Handover ReadItdb(const std::string& root, Itdb_iTunesDB** parsed,
                  const std::function<void(const LibraryRecords&)>& piece) {
    Handover result;
    gchar* cdb = itdb_get_itunescdb_path(root.c_str());
    result.database = cdb ? "iTunesCDB" : "iTunesDB";
    g_free(cdb);
    Say("Reading %s", result.database.c_str());
    GError* error = nullptr;
    Itdb_iTunesDB* itdb = itdb_parse(root.c_str(), &error);
    if (error) {
        if (error->message) {
            Say("%s", error->message);
            if (!itdb) result.why = error->message;
        }
        g_error_free(error);
    }
    if (!itdb) {
        Say("%s", kNoItdb);
        if (result.why.empty()) result.why = kNoItdb;
        return result;
    }
    result.records = RecordsFromItdb(itdb, piece);
    if (parsed)
        *parsed = itdb;
    else
        itdb_free(itdb);
    result.ok = true;
    return result;
}

}  // namespace

Handover LoadRecords(const std::string& root, Itdb_iTunesDB** parsed, const std::function<bool()>& whole,
                     const std::function<void(const LibraryRecords&)>& piece) {
    if (parsed) *parsed = nullptr;
    std::string sqlite = MediaLibraryPath(root);
    if (!sqlite.empty()) return ReadSqlite(sqlite, piece);
    if (whole && !whole()) {
        Handover result;
        result.why = "the snapshot was not completed";
        return result;
    }
    return ReadItdb(root, parsed, piece);
}

LoadedLibrary LoadLibrary(const std::string& root) {
    Handover read = LoadRecords(root);
    LoadedLibrary result;
    result.database = read.database;
    result.why = read.why;
    result.cloud_only = read.records.cloud_only;
    if (!read.ok) return result;
    result.itdb = BuildItdb(read.records);
    if (!result.itdb) {
        result.why = "libgpod could not make a database of the tracks read";
        Say("%s", result.why.c_str());
    }
    return result;
}
