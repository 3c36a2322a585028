#include "transfer/record.h"

#include "common/diag.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

const char kFolder[] = ".tunesluice";
const char kFile[] = "record.sqlite";
// The layout of the rows; a record of another layout is set aside.
constexpr int kVersion = 2;

// Rows only ever go at the end (the record is read whole and looked up in
// memory), so that a job's writes touch the last pages and nothing else:
// keyed trees would take a page write per row. A row that gives a track or
// a file anew replaces the one before, which goes in the same transaction.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS files ("
    " udid TEXT NOT NULL, track TEXT NOT NULL, device_path TEXT NOT NULL, device_size INTEGER NOT NULL,"
    " file TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL);";

std::string Text(sqlite3_stmt* st, int column) {
    const unsigned char* text = sqlite3_column_text(st, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// A dated name beside `path` for a record set aside: record.sqlite.unreadable-20261218-041200.
std::string AsideName(const std::string& path) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string aside = path + ".unreadable-" + stamp;
    for (int n = 2; access(aside.c_str(), F_OK) == 0 && n < 1000; ++n)
        aside = path + ".unreadable-" + stamp + "-" + std::to_string(n);
    return aside;
}

}  // namespace

int64_t StampOf(const struct stat& st) {
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

bool FileStamp(const std::string& path, int64_t* size, int64_t* mtimeNs) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = st.st_size;
    *mtimeNs = StampOf(st);
    return true;
}

std::string BackupRecord::PathOf(const std::string& destination) {
    std::string folder = destination;
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + kFolder + "/" + kFile;
}

BackupRecord::~BackupRecord() {
    Close();
}

void BackupRecord::Close() {
    if (!m_db) return;
    std::string why;
    Flush(&why);
    sqlite3_close(m_db);
    m_db = nullptr;
}

bool BackupRecord::Begin(const std::string& path, std::string* why) {
    // Never makes a file in place of a folder or through a link.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *why = "it is not a file";
        return false;
    }
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 0);
    // WAL: a row committed survives a kill at any moment after, and the
    // commits of a job cost no more than its writes. NORMAL first, so that
    // making a new record's WAL is not synced as the default FULL would.
    char* error = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL; PRAGMA journal_mode=WAL;", nullptr, nullptr, &error);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &error);
    int version = -1;
    if (rc == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
        if (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) version = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    if (rc == SQLITE_OK && version == 0)
        rc = sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(kVersion)).c_str(), nullptr, nullptr, &error);
    if (rc == SQLITE_OK && version != 0 && version != kVersion) {
        *why = "it is of another version of the program";
        sqlite3_close(db);
        return false;
    }
    if (rc != SQLITE_OK) {
        *why = error ? error : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_free(error);
        sqlite3_close(db);
        return false;
    }
    m_db = db;
    if (Load(why)) return true;
    sqlite3_close(m_db);
    m_db = nullptr;
    return false;
}

bool BackupRecord::Load(std::string* why) {
    m_rows.clear();
    m_byFile.clear();
    m_pending.clear();
    m_dropped.clear();
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(m_db,
                                "SELECT udid, track, device_path, device_size, file, size, mtime_ns, rowid FROM files "
                                "ORDER BY rowid",
                                -1, &st, nullptr);
    while (rc == SQLITE_OK) {
        const int step = sqlite3_step(st);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) {
            rc = step;
            break;
        }
        RecordedFile f{Text(st, 0),
                       Text(st, 1),
                       Text(st, 2),
                       sqlite3_column_int64(st, 3),
                       Text(st, 4),
                       sqlite3_column_int64(st, 5),
                       sqlite3_column_int64(st, 6)};
        f.row = sqlite3_column_int64(st, 7);
        // A later row has the last word (none should be left, but a record
        // that has them is still read as its newest rows say).
        Place(std::move(f));
    }
    sqlite3_finalize(st);
    if (rc == SQLITE_OK) return true;
    *why = sqlite3_errmsg(m_db);
    return false;
}

bool BackupRecord::Open(const std::string& destination, std::string* notice) {
    Close();
    notice->clear();
    const std::string path = PathOf(destination);
    const std::string folder = path.substr(0, path.rfind('/'));
    struct stat st;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *notice = "The backup record could not be kept in " + folder + ": " + std::strerror(errno) + ".";
        return false;
    }
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *notice = "The backup record could not be kept: " + folder + " is not a folder.";
        return false;
    }
    std::string why;
    if (Begin(path, &why)) return true;
    // Never deleted or overwritten: set aside, with what SQLite keeps beside it.
    const std::string aside = AsideName(path);
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        *notice = "The backup record " + path + " cannot be read (" + why + ") nor set aside (" + std::strerror(errno) +
                  "): this job keeps none.";
        return false;
    }
    for (const char* side : {"-wal", "-shm"}) std::rename((path + side).c_str(), (aside + side).c_str());
    diag::Say("The backup record %s cannot be read (%s): set aside as %s", path.c_str(), why.c_str(), aside.c_str());
    *notice = "The backup record could not be read (" + why + "); it was set aside as " +
              aside.substr(aside.rfind('/') + 1) + " and a new one begun.";
    std::string again;
    if (Begin(path, &again)) return true;
    *notice += " The new one could not be begun either (" + again + "): this job keeps none.";
    return false;
}

bool BackupRecord::Read(const std::string& destination) {
    Close();
    m_rows.clear();
    m_byFile.clear();
    const std::string path = PathOf(destination);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    sqlite3* db = nullptr;
    // Opened for writing, not made: nothing is written, and as the last
    // connection it takes SQLite's -wal and -shm away with it on closing.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 200);
    std::string why;
    m_db = db;
    const bool read = rc == SQLITE_OK && Load(&why);
    if (!read) {
        m_rows.clear();
        m_byFile.clear();
    }
    sqlite3_close(m_db);
    m_db = nullptr;
    return read;
}

const RecordedFile* BackupRecord::Find(const std::string& udid, const std::string& track) const {
    auto it = m_rows.find(KeyOf(udid, track));
    return it == m_rows.end() ? nullptr : &it->second;
}

const RecordedFile* BackupRecord::OwnerOf(const std::string& file) const {
    auto it = m_byFile.find(file);
    if (it == m_byFile.end()) return nullptr;
    auto row = m_rows.find(it->second);
    return row == m_rows.end() ? nullptr : &row->second;
}

void BackupRecord::Place(RecordedFile file) {
    const std::string key = KeyOf(file.udid, file.track);
    // A file has one track, a track one file: the rows that gave either
    // before go.
    auto before = m_rows.find(key);
    if (before != m_rows.end()) {
        if (before->second.row > 0) m_dropped.push_back(before->second.row);
        m_byFile.erase(before->second.file);
    }
    auto owner = m_byFile.find(file.file);
    if (owner != m_byFile.end() && owner->second != key) {
        auto other = m_rows.find(owner->second);
        if (other != m_rows.end()) {
            if (other->second.row > 0) m_dropped.push_back(other->second.row);
            m_rows.erase(other);
        }
    }
    m_byFile[file.file] = key;
    m_rows[key] = std::move(file);
}

void BackupRecord::Note(const RecordedFile& file) {
    RecordedFile noted = file;
    noted.row = 0;
    m_pending.insert(KeyOf(noted.udid, noted.track));
    Place(std::move(noted));
}

bool BackupRecord::Flush(std::string* why) {
    if (!m_db || (m_pending.empty() && m_dropped.empty())) return true;
    bool ok = sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* drop = nullptr;
    sqlite3_stmt* put = nullptr;
    ok = ok && sqlite3_prepare_v2(m_db, "DELETE FROM files WHERE rowid = ?1", -1, &drop, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_prepare_v2(m_db,
                                  "INSERT INTO files (udid, track, device_path, device_size, file, size, mtime_ns) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                  -1, &put, nullptr) == SQLITE_OK;
    for (int64_t row : m_dropped) {
        if (!ok) break;
        sqlite3_bind_int64(drop, 1, row);
        ok = sqlite3_step(drop) == SQLITE_DONE;
        sqlite3_reset(drop);
    }
    // The rows' places in the file, once the transaction holds.
    std::vector<std::pair<RecordedFile*, int64_t>> placed;
    for (const auto& key : m_pending) {
        if (!ok) break;
        auto it = m_rows.find(key);
        // Given away to another track's file since: nothing to write.
        if (it == m_rows.end() || it->second.row > 0) continue;
        const RecordedFile& f = it->second;
        sqlite3_bind_text(put, 1, f.udid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(put, 2, f.track.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(put, 3, f.devicePath.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(put, 4, f.deviceSize);
        sqlite3_bind_text(put, 5, f.file.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(put, 6, f.size);
        sqlite3_bind_int64(put, 7, f.mtimeNs);
        ok = sqlite3_step(put) == SQLITE_DONE;
        sqlite3_reset(put);
        if (ok) placed.emplace_back(&it->second, sqlite3_last_insert_rowid(m_db));
    }
    sqlite3_finalize(drop);
    sqlite3_finalize(put);
    ok = ok && sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        *why = sqlite3_errmsg(m_db);
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    for (const auto& [row, id] : placed) row->row = id;
    m_pending.clear();
    m_dropped.clear();
    return true;
}
