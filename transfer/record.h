// The backup record: every file a copy job wrote into a destination folder
// (or took over as a track's copy), by device and track, so that the next
// job copies only what is new and no track ever replaces another's file.
// An SQLite file in a hidden folder of the destination:
// <destination>/.tunesluice/record.sqlite. A row is written only once its
// file has taken its place, so a job killed at any moment leaves no row
// that points at a partial file. No window.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

struct RecordedFile {
    std::string udid;        // the device
    std::string track;       // the track's identity on it (CopyTask::identity)
    std::string devicePath;  // where its file is on the device
    int64_t deviceSize = 0;  // the size the device's database told
    std::string file;        // the copy, relative to the destination
    int64_t size = 0;        // the copy's size and modification time as written
    int64_t mtimeNs = 0;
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
    // Every row, by device and track.
    const std::map<std::pair<std::string, std::string>, RecordedFile>& Rows() const { return m_rows; }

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

    sqlite3* m_db = nullptr;
    std::map<std::pair<std::string, std::string>, RecordedFile> m_rows;
    std::map<std::string, std::pair<std::string, std::string>> m_byFile;
    std::vector<RecordedFile> m_pending;
};

// A copy's size and modification time, as the record keeps them; false when
// there is no regular file at `path`.
bool FileStamp(const std::string& path, int64_t* size, int64_t* mtimeNs);
