#include "library/load.h"

#include "common/diag.h"
#include "library/medialibrary.h"
#include "library/records.h"

#include <gpod/itdb.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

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

uint32_t Le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Whether the compressed part of the iTunesCDB at `path` is whole: the mhbd
// header, whose length stands at offset 4, then one zlib stream up to the
// total length at offset 8. libgpod inflates it in a loop that never ends
// when the stream is cut short, and reads past the file when the total is
// larger than the file. Empty when whole (or no iTunesDB at all, which
// libgpod says itself), else why not.
std::string CompressedPartFault(const std::string& path) {
    const char* const kCut = "the database is damaged: its compressed part is cut short";
    const char* const kBad = "the database is damaged: its compressed part is not valid";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 12) {
        if (fd >= 0) close(fd);
        return std::string();
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return std::string();
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    std::string fault;
    const uint32_t header = Le32(bytes + 4), total = Le32(bytes + 8);
    if (std::memcmp(bytes, "mhbd", 4) != 0) {
        // not an iTunesDB: libgpod says so
    } else if (total > size) {
        fault = kCut;
    } else if (header < 12 || header > total) {
        fault = kBad;
    } else {
        // Inflated into a scratch buffer and dropped: only the stream's
        // integrity is wanted here, libgpod inflates it again.
        z_stream z{};
        std::vector<unsigned char> out(1 << 18);
        if (inflateInit(&z) != Z_OK) {
            fault = kBad;
        } else {
            z.next_in = const_cast<unsigned char*>(bytes + header);
            z.avail_in = total - header;
            for (int rc = Z_OK; rc != Z_STREAM_END;) {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                rc = inflate(&z, Z_NO_FLUSH);
                if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) {
                    fault = kCut;  // the input ran out before the stream's end
                    break;
                }
                if (rc != Z_OK && rc != Z_STREAM_END) {
                    fault = kBad;
                    break;
                }
            }
            inflateEnd(&z);
        }
    }
    munmap(mapped, size);
    return fault;
}

Handover ReadItdb(const std::string& root, Itdb_iTunesDB** parsed,
                  const std::function<void(const LibraryRecords&)>& piece) {
    Handover result;
    gchar* cdb = itdb_get_itunescdb_path(root.c_str());
    result.database = cdb ? "iTunesCDB" : "iTunesDB";
    const std::string cdbPath = cdb ? cdb : "";
    g_free(cdb);
    Say("Reading %s", result.database.c_str());
    if (!cdbPath.empty()) {
        result.why = CompressedPartFault(cdbPath);
        if (!result.why.empty()) {
            Say("Cannot read iTunesCDB: %s", result.why.c_str());
            return result;
        }
    }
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
