// The backup record: every file a copy job wrote into a destination folder
// (or took over as a track's copy), by device and track, so that the next
// job copies only what is new and no track ever replaces another's file.
// An SQLite file in a hidden folder of the destination:
// <destination>/.tunesluice/record.sqlite. A row is written only once its
// file has taken its place, so a job killed at any moment leaves no row
// that points at a partial file. No window.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct sqlite3;
struct stat;

struct RecordedFile {
    std::string udid;        // the device
    std::string track;       // the track's identity on it (CopyTask::identity)
    std::string devicePath;  // where its file is on the device
    int64_t deviceSize = 0;  // the size the device's database told
    std::string file;        // the copy, relative to the destination
    int64_t size = 0;        // the copy's size and modification time as written
    int64_t mtimeNs = 0;
    int64_t row = 0;  // its row in the record's file, 0 until written there
};

class BackupRecord {
public:
    BackupRecord() = default;
    ~BackupRecord();  // Close
    BackupRecord(const BackupRecord&) = delete;
    BackupRecord& operator=(const BackupRecord&) = delete;

    // Opens the record of `destination` (a folder, ending in "/"), making
    // it when there is none. A record that cannot be read (damaged, not
    // SQLite, a folder, locked by another program) is never deleted or
    // overwritten: it is set aside under a dated name, `notice` says so,
    // and a new one is begun. False, with `notice` saying why, when no
    // record can be kept: the job then goes on without one.
    bool Open(const std::string& destination, std::string* notice);
    bool IsOpen() const { return m_db != nullptr; }
    // Reads the rows of `destination`'s record and closes it again,
    // changing nothing there: no record yet, or one that cannot be read,
    // leaves no rows (the next job deals with it). False when there were
    // none to read.
    bool Read(const std::string& destination);

    // The file recorded for a track of a device, or null.
    const RecordedFile* Find(const std::string& udid, const std::string& track) const;
    // The row that gives `file` (relative) to a track, or null.
    const RecordedFile* OwnerOf(const std::string& file) const;
    // How many rows there are.
    size_t Size() const { return m_rows.size(); }

    // Records a file that has taken its place (replacing the track's row,
    // and any row that gave the file to another track). It reaches the disk
    // with the next Flush, which a job calls every few hundred files and at
    // its end: a kill before that loses only rows, never leaves one false.
    void Note(const RecordedFile& file);
    // False with the reason when the rows could not be written.
    bool Flush(std::string* why);
    void Close();

    // Where the record of `destination` lies.
    static std::string PathOf(const std::string& destination);

private:
    bool Begin(const std::string& path, std::string* why);
    bool Load(std::string* why);
    // Puts a row in the tables, in place of the rows that gave its track or
    // its file before (noted for removal where they were written).
    void Place(RecordedFile file);

    // A track's key in the tables: its device and its identity there.
    static std::string KeyOf(const std::string& udid, const std::string& track) { return udid + '\n' + track; }

    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, RecordedFile> m_rows;   // by KeyOf
    std::unordered_map<std::string, std::string> m_byFile;  // file -> KeyOf its track
    // Rows to write (by KeyOf) and rows written that go, at the next Flush.
    std::unordered_set<std::string> m_pending;
    std::vector<int64_t> m_dropped;
};

// A copy's size and modification time, as the record keeps them; false when
// there is no regular file at `path`.
bool FileStamp(const std::string& path, int64_t* size, int64_t* mtimeNs);
// The modification time the record keeps, of a file looked at already.
int64_t StampOf(const struct stat& st);
