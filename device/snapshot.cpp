#include "device/snapshot.h"

#include "common/diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <set>

namespace {

using diag::Put;
using diag::Say;

// One buffer per copy; each device read asks for all of it, since on a USB
// link every request costs a round trip.
constexpr size_t kTransferBuffer = 1024000;
// Local paths are limited to what a 1024-byte buffer holds.
constexpr size_t kPathLimit = 1023;

// A database file of any device generation: iTunesDB (iPhone OS 1-2),
// iTunesCDB (3-4), MediaLibrary.sqlitedb (iOS 5 and later; the name also
// covers its -wal, which may hold the newest changes, and its -shm), and the
// artwork. A case-sensitive test on the whole path, folders included.
bool IsDatabaseFile(const std::string& path) {
    static const char* const kNames[] = {"ArtworkDB", "iTunesDB", "iTunesCDB", "MediaLibrary.sqlitedb"};
    for (const char* name : kNames)
        if (path.find(name) != std::string::npos) return true;
    return false;
}

// A name from the device becomes one component of a local path: names that
// would step out of their folder, or into several, are not followed.
bool IsPlainName(const char* name) {
    return *name && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && !std::strchr(name, '/');
}

// A decimal size; -1 for anything else, or a size beyond int.
int ParseSize(const char* text) {
    if (!*text) return -1;
    unsigned long long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > INT_MAX) return -1;
    }
    return static_cast<int>(value);
}

// Local path of a database file below `root`, or empty when it must be
// skipped.
std::string LocalPath(const std::string& root, const std::string& devicePath) {
    if (root.empty()) return std::string();
    std::string local = root + devicePath;
    return local.size() > kPathLimit ? std::string() : local;
}

bool SameName(const char* a, const char* b) {
    return g_ascii_strcasecmp(a, b) == 0;
}

// The plain names of a device folder, in the device's order; false when it
// cannot be opened as a folder. A failed read ends the listing like its end
// does.
bool ListFolder(afc_connection* afc, const std::string& path, std::vector<std::string>* names) {
    afc_directory* folder = nullptr;
    if (AFCDirectoryOpen(afc, path.empty() ? "/" : path.c_str(), &folder) != 0) return false;
    names->clear();
    for (;;) {
        const char* name = nullptr;
        if (AFCDirectoryRead(afc, folder, &name) != 0 || !name) break;
        if (IsPlainName(name)) names->push_back(name);
    }
    AFCDirectoryClose(afc, folder);
    return true;
}

// The listings of the folders a dump has gone through: the file service
// tells no folder's identity, and a folder reached again through a link
// shows the same listing.
using Listings = std::set<std::vector<std::string>>;

// Records a folder's listing; false when an equal one was recorded before.
bool FirstListing(const std::vector<std::string>& names, Listings& seen) {
    std::vector<std::string> key = names;
    std::sort(key.begin(), key.end());
    return seen.insert(std::move(key)).second;
}

// Walks one folder breadth-first into `files`: what cannot be opened as a
// folder is a file. A folder reached through a link can lead back to one
// the dump has listed already; it then shows the same listing, and the walk
// does not go into it again. A depth limit catches what that misses.
bool WalkFolder(const std::function<bool(const std::string&, std::vector<std::string>*)>& list,
                const std::string& start, const SnapshotProgress& progress, Listings& seen,
                std::vector<std::string>& files) {
    constexpr int kDepthLimit = 32;
    std::deque<std::pair<std::string, int>> work{{start, 0}};
    std::vector<std::string> names;
    while (!work.empty()) {
        const std::string entry = work.front().first;
        const int depth = work.front().second;
        work.pop_front();
        const bool folder = list(entry, &names);
        if (progress && !progress(0, 0)) return false;
        if (!folder) {
            files.push_back(entry);
            continue;
        }
        if (names.empty()) continue;
        if (!FirstListing(names, seen)) {
            Say("Not walking %s again: it lists what a folder already walked lists (a link back?)", entry.c_str());
            continue;
        }
        if (depth >= kDepthLimit) {
            Say("Not walking below %s: folders nest deeper than %d", entry.c_str(), kDepthLimit);
            continue;
        }
        for (const std::string& name : names) work.emplace_back(entry + "/" + name, depth + 1);
    }
    return true;
}

// Reads a device file block after block on the session's request thread:
// the next requests are on the link while the caller writes the last block
// and lets the window run, up to a few blocks ahead, so that a pause of the
// window of a tenth of a second does not hold the link up. It reads no
// further than `want` bytes (a block may end beyond), and stops at an empty
// or failed read. The caller never waits on the device without running
// `pass` every 10 ms.
class BlockReader {
public:
    BlockReader(RequestThread& requests, afc_connection* afc, afc_file_ref file, uint32_t want,
                std::function<void()> pass)
        : m_afc(afc), m_file(file), m_pass(std::move(pass)), m_left(want) {
        // No more buffers than the file has blocks.
        const uint32_t blocks = static_cast<uint32_t>((uint64_t{want} + kTransferBuffer - 1) / kTransferBuffer);
        m_slots = static_cast<int>(std::max<uint32_t>(1, std::min<uint32_t>(kSlots, blocks)));
        for (int i = 0; i < m_slots; ++i) m_buffers[i].resize(kTransferBuffer);
        m_running = requests.Start([this] { Run(); });
    }
    ~BlockReader() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        // After the request under way.
        while (!m_running->Wait(std::chrono::milliseconds(10)))
            if (m_pass) m_pass();
    }
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // The next block, valid until the next call; false at the end.
    bool Next(const char** data, uint32_t* length) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_taken) {
            // The caller is done with the block it had.
            m_taken = false;
            m_next = (m_next + 1) % m_slots;
            --m_filled;
            m_changed.notify_all();
        }
        const auto ready = [this] { return m_filled > 0 || m_ended; };
        while (!m_changed.wait_for(lock, std::chrono::milliseconds(10), ready)) {
            if (!m_pass) continue;
            lock.unlock();
            m_pass();
            lock.lock();
        }
        if (m_filled == 0) return false;
        *data = m_buffers[m_next].data();
        *length = m_lengths[m_next];
        m_taken = true;
        return true;
    }

    // Once Next returned false: the status of the read that ended the file,
    // 0 when it was the end of the file or the size wanted.
    int Status() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_status;
    }

private:
    void Run() {
        for (int slot = 0;; slot = (slot + 1) % m_slots) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stop || m_filled < m_slots; });
                if (m_stop) return;
            }
            uint32_t length = kTransferBuffer;
            // An empty read is the end of the file, whatever size was told.
            const int status = AFCFileRefRead(m_afc, m_file, m_buffers[slot].data(), &length);
            const bool read = status == 0 && length > 0;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_status = status;
            if (read) {
                m_lengths[slot] = length;
                ++m_filled;
                m_left -= std::min(m_left, length);
            }
            if (!read || m_left == 0) m_ended = true;
            m_changed.notify_all();
            if (m_ended) return;
        }
    }

    static constexpr int kSlots = 6;
    afc_connection* const m_afc;
    const afc_file_ref m_file;
    const std::function<void()> m_pass;
    std::vector<char> m_buffers[kSlots];
    uint32_t m_lengths[kSlots] = {};
    int m_slots = kSlots;  // buffers in use
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint32_t m_left;      // bytes still wanted, for the reading thread
    int m_filled = 0;     // blocks read and not yet given back, from m_next on
    int m_next = 0;       // the oldest of them
    bool m_taken = false;  // the caller holds the block at m_next
    bool m_ended = false;
    bool m_stop = false;
    int m_status = 0;
    std::shared_ptr<RequestThread::Pending> m_running;
};

// How the copy of one file went.
struct Copied {
    bool written = true;   // every byte that came is on disk
    bool stopped = false;  // `progress` stopped it
    uint64_t bytes = 0;    // bytes that came, up to the told size
    int status = 0;        // the status of a failed device read, else 0
};

// Copies one device file to `out`, ending at the device's end of file or at
// the told size, whichever comes first; `error` is set when the local copy
// could not be written.
Copied CopyBlocks(BlockReader& reader, FILE* out, uint32_t size, uint64_t* done, uint64_t total,
                  const SnapshotProgress& progress, const std::function<void(uint64_t)>& placed, std::string* error) {
    Copied copied;
    const char* data = nullptr;
    uint32_t length = 0;
    while (copied.bytes < size && reader.Next(&data, &length)) {
        Put(".");
        // A file longer than told is cut at the told size.
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(length, size - copied.bytes));
        if (std::fwrite(data, 1, take, out) != take || (placed && std::fflush(out) != 0)) {
            *error = std::strerror(errno);
            copied.written = false;
            return copied;
        }
        copied.bytes += take;
        *done += take;
        if (placed) placed(copied.bytes);
        if (progress && !progress(*done, total)) {
            copied.stopped = true;
            return copied;
        }
    }
    if (copied.bytes < size) copied.status = reader.Status();
    return copied;
}

// The files a reader reads the library from. Whatever else a walk finds
// whose name holds a database's (artwork, a -shm, which SQLite makes anew
// from the -wal, copies and backups) is taken when it comes whole and left
// out otherwise.
bool IsLibraryFile(const std::string& devicePath) {
    const std::string name = devicePath.substr(devicePath.rfind('/') + 1);
    return name == "iTunesDB" || name == "iTunesCDB" || name == "MediaLibrary.sqlitedb" ||
           name == "MediaLibrary.sqlitedb-wal";
}

// What the device tells of a file: its size, and whether it is a link.
struct DeviceInfo {
    bool ok = false;
    bool link = false;
    int size = 0;
};

DeviceInfo Describe(afc_connection* afc, const std::string& devicePath) {
    DeviceInfo info;
    afc_dictionary* dict = nullptr;
    if (AFCFileInfoOpen(afc, devicePath.c_str(), &dict) != 0) return info;
    bool sized = false;
    for (;;) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (AFCKeyValueRead(dict, &key, &value) != 0 || !key || !value) break;
        if (std::strcmp(key, "st_size") == 0) {
            info.size = ParseSize(value);
            sized = info.size >= 0;
        } else if (std::strcmp(key, "st_ifmt") == 0) {
            info.link = std::strcmp(value, "S_IFLNK") == 0;
        }
    }
    AFCKeyValueClose(dict);
    info.ok = sized;
    return info;
}

// The size of what a link leads to: the device opens the file it names,
// whose size only the open file can tell. 0 when it cannot be told.
int LinkedSize(afc_connection* afc, const std::string& devicePath) {
    afc_file_ref file = 0;
    if (AFCFileRefOpen(afc, devicePath.c_str(), 2, &file) != 0) return 0;
    uint64_t end = 0;
    const bool told = AFCFileRefSeek(afc, file, 0, 2) == 0 && AFCFileRefTell(afc, file, &end) == 0;
    AFCFileRefClose(afc, file);
    return told && end <= INT_MAX ? static_cast<int>(end) : 0;
}

std::string Bytes(uint64_t count) {
    std::string digits = std::to_string(count), text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

}  // namespace

Snapshot::Snapshot(DeviceSession& session) : m_session(session) {}

Snapshot::~Snapshot() {
    Release();
}

int Snapshot::Dump(const SnapshotProgress& progress) {
    files.clear();
    Say("Entering sh_dump");
    afc_connection* const afc = m_session.Afc();
    const auto list = [this, afc](const std::string& path, std::vector<std::string>* names) {
        return m_session.Requests().Run<bool>([&] { return ListFolder(afc, path, names); }, pass);
    };
    std::vector<std::string> names;
    if (!list(std::string(), &names)) {
        files.push_back(std::string());
        return 1;
    }
    Listings seen;
    FirstListing(names, seen);
    // The control folders, where libgpod looks: iTunes_Control,
    // iPod_Control, or iTunes_Control inside iTunes.
    std::vector<std::string> controls;
    for (const std::string& name : names) {
        if (SameName(name.c_str(), "iTunes_Control") || SameName(name.c_str(), "iPod_Control")) {
            controls.push_back("/" + name);
        } else if (SameName(name.c_str(), "iTunes")) {
            std::vector<std::string> inner;
            if (!list("/" + name, &inner)) continue;
            for (const std::string& sub : inner)
                if (SameName(sub.c_str(), "iTunes_Control")) controls.push_back("/" + name + "/" + sub);
        }
    }
    // Their iTunes folder holds the track database, Artwork the artwork.
    for (const std::string& control : controls) {
        std::vector<std::string> inner;
        if (!list(control, &inner)) continue;
        if (!inner.empty() && !FirstListing(inner, seen)) {
            Say("Not walking %s: it lists what a control folder already walked lists (a link to it?)", control.c_str());
            continue;
        }
        for (const std::string& sub : inner) {
            if (!SameName(sub.c_str(), "iTunes") && !SameName(sub.c_str(), "Artwork")) continue;
            if (!WalkFolder(list, control + "/" + sub, progress, seen, files)) return 1;
        }
    }
    return 1;
}

int get_file_size(afc_connection* connection, const char* devicePath) {
    afc_dictionary* info = nullptr;
    if (AFCFileInfoOpen(connection, devicePath, &info) != 0) return 0;
    int size = 0;
    for (;;) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (AFCKeyValueRead(info, &key, &value) != 0 || !key || !value) break;
        if (std::strcmp(key, "st_size") == 0) {
            size = std::max(ParseSize(value), 0);
            break;
        }
    }
    AFCKeyValueClose(info);
    return size;
}

int Snapshot::Copy(const SnapshotProgress& progress, const SnapshotWatch* watch) {
    error.clear();
    afc_connection* const afc = m_session.Afc();
    RequestThread& requests = m_session.Requests();
    // Sizes first, so that progress can be told against the whole.
    std::vector<std::pair<const std::string*, int>> copies;
    uint64_t total = 0, done = 0;
    for (const std::string& devicePath : files) {
        if (!IsDatabaseFile(devicePath) || LocalPath(root, devicePath).empty()) continue;
        const DeviceInfo info = requests.Run<DeviceInfo>([&] { return Describe(afc, devicePath); }, pass);
        if (!info.ok && IsLibraryFile(devicePath)) {
            error = "the device tells no size for " + devicePath;
            Say("Cannot copy %s", error.c_str());
            return -2;
        }
        // A link's own size is that of the name it holds: the device opens
        // what it leads to, whose size is the one to copy.
        const int size = info.link ? requests.Run<int>([&] { return LinkedSize(afc, devicePath); }, pass) : info.size;
        if (info.link && size <= 0 && IsLibraryFile(devicePath)) {
            error = devicePath + " is a link to nothing the device can read";
            Say("Cannot copy %s", error.c_str());
            return -2;
        }
        if (size <= 0) continue;
        copies.emplace_back(&devicePath, size);
        total += static_cast<uint64_t>(size);
    }
    if (std::none_of(copies.begin(), copies.end(), [](const auto& file) { return IsLibraryFile(*file.first); })) {
        error = "the device holds no music library";
        Say("Nothing to copy: %s", error.c_str());
        return -2;
    }
    // SQLite reads a database's -wal (and maps its -shm) before most of
    // the database: a reader that follows the copy gets to work sooner.
    std::stable_partition(copies.begin(), copies.end(), [](const auto& file) {
        const std::string& path = *file.first;
        return path.size() > 4 &&
               (path.compare(path.size() - 4, 4, "-wal") == 0 || path.compare(path.size() - 4, 4, "-shm") == 0);
    });
    if (watch) {
        // A follower finds every file in place from the start.
        std::vector<std::pair<std::string, uint64_t>> told;
        for (const auto& [path, size] : copies) {
            const std::string local = LocalPath(root, *path);
            mkdir_with_parent(local.substr(0, local.rfind('/') + 1).c_str(), 0777);
            if (FILE* out = std::fopen(local.c_str(), "wb")) std::fclose(out);
            told.emplace_back(local, static_cast<uint64_t>(size));
        }
        if (watch->files) watch->files(told);
    }
    for (size_t index = 0; index < copies.size(); ++index) {
        const std::string& devicePath = *copies[index].first;
        const uint32_t size = static_cast<uint32_t>(copies[index].second);
        const std::string local = LocalPath(root, devicePath);
        // What did not come whole is never read as if it had: a file the
        // library is read from fails the query, any other is left out.
        auto missing = [&](const std::string& why) {
            unlink(local.c_str());
            if (watch && watch->end) watch->end(index, false);
            if (!IsLibraryFile(devicePath)) {
                Say("Leaving %s out: %s", devicePath.c_str(), why.c_str());
                return 0;
            }
            error = why;
            Say("Cannot copy %s: %s", devicePath.c_str(), why.c_str());
            return -2;
        };
        afc_file_ref file = 0;
        int ret = requests.Run<int>([&] { return AFCFileRefOpen(afc, devicePath.c_str(), 2, &file); }, pass);
        if (ret != 0) {
            Say("Error opening %s , ret code is %d", devicePath.c_str(), ret);
            if (missing("the device would not open " + devicePath + " (" + _AMSGetErrorReasonForErrorCode(ret) + ")"))
                return -2;
            continue;
        }
        mkdir_with_parent(local.substr(0, local.rfind('/') + 1).c_str(), 0777);
        Copied copied;
        std::function<void(uint64_t)> placed;
        if (watch && watch->have) placed = [&](uint64_t bytes) { watch->have(index, bytes); };
        FILE* out = std::fopen(local.c_str(), "wb");
        if (!out) {
            error = std::strerror(errno);
            copied.written = false;
        } else {
            BlockReader reader(requests, afc, file, size, pass);
            copied = CopyBlocks(reader, out, size, &done, total, progress, placed, &error);
            Put("\n");
            if (std::fclose(out) != 0 && copied.written) {
                error = std::strerror(errno);
                copied.written = false;
            }
        }
        requests.Run<int>([&] { return AFCFileRefClose(afc, file); }, pass);
        if (!copied.written || copied.stopped) {
            // An incomplete database must not be read as if it were whole.
            unlink(local.c_str());
            if (watch && watch->end) watch->end(index, false);
            if (!copied.written) Say("Cannot write %s: %s", local.c_str(), error.c_str());
            return copied.written ? 1 : -1;
        }
        if (copied.status != 0) {
            if (missing("reading " + devicePath + " failed after " + Bytes(copied.bytes) + " of its " + Bytes(size) +
                        " bytes (" + _AMSGetErrorReasonForErrorCode(copied.status) + ")"))
                return -2;
            continue;
        }
        if (copied.bytes < size) {
            // The device's end of the file came early: a file that shrank
            // since its size was told is whole at its new size (a reader
            // that followed it is not to be trusted, and the copy is read
            // again once whole); one the device still tells as longer came
            // short.
            const DeviceInfo now = requests.Run<DeviceInfo>([&] { return Describe(afc, devicePath); }, pass);
            if (now.link || !now.ok || static_cast<uint64_t>(now.size) != copied.bytes) {
                if (missing("the device sent " + Bytes(copied.bytes) + " of the " + Bytes(size) + " bytes of " +
                            devicePath))
                    return -2;
                continue;
            }
            Say("%s shrank to %s bytes while it was copied", devicePath.c_str(), Bytes(copied.bytes).c_str());
        }
        if (watch && watch->end) watch->end(index, copied.bytes == size);
    }
    return 0;
}

int Snapshot::Remove() {
    for (const std::string& devicePath : files) {
        if (!IsDatabaseFile(devicePath)) continue;
        std::string local = LocalPath(root, devicePath);
        if (!local.empty()) unlink(local.c_str());
    }
    for (const std::string& devicePath : files) {
        if (!IsDatabaseFile(devicePath)) continue;
        std::string path = LocalPath(root, devicePath);
        if (path.empty()) continue;
        while (path.find('/') != std::string::npos && path.size() > root.size()) {
            path.resize(path.rfind('/'));
            Say("REMOVING dir %s", path.c_str());
            rmdir(path.c_str());
        }
    }
    return 0;
}

int mkdir_with_parent(const char* path, int mode) {
    if (!path || !*path) return -1;
    std::string copy(path);
    size_t start = 0;
    if (copy[0] == '/' || copy[0] == '\\')
        start = 1;
    else if (copy.size() >= 3 && std::isalpha(static_cast<unsigned char>(copy[0])) && copy[1] == ':' && copy[2] == '\\')
        start = 3;
    for (size_t i = start; i < copy.size(); ++i) {
        // A run of separators counts as one.
        if (copy[i] == '/' && i > start && copy[i - 1] != '/')
            mkdir(copy.substr(0, i).c_str(), static_cast<mode_t>(mode));
    }
    mkdir(copy.c_str(), static_cast<mode_t>(mode));
    return 0;
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

std::string Reason(int error) {
    return std::strerror(error);
}

}  // namespace

void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

namespace {

// What marks a snapshot folder as the program's own: its name's form, in
// the program's cache folder, with this file in it.
const char kSnapshotPrefix[] = "snapshot-";
const char kSnapshotMark[] = ".tunesluice-snapshot";

// Whether `path` is a snapshot folder this user's program made.
bool IsOurSnapshot(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    return lstat((path + "/" + kSnapshotMark).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Snapshots outlive their query only when the program died during one:
// they are never read, only removed. The lock is held: none is in use.
void RemoveLeftSnapshots(const std::string& cache) {
    DIR* dir = opendir(cache.c_str());
    if (!dir) return;
    std::vector<std::string> left;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, kSnapshotPrefix, sizeof kSnapshotPrefix - 1) != 0) continue;
        const std::string path = cache + "/" + entry->d_name;
        if (IsOurSnapshot(path)) left.push_back(path);
    }
    closedir(dir);
    for (const std::string& path : left) {
        Say("Removing a snapshot left behind: %s", path.c_str());
        RemoveTree(path);
    }
}

}  // namespace

bool Snapshot::Take(std::string* message) {
    Release();
    message->clear();
    std::string cache;
    if (!m_lock.Take("query", &cache, message)) return false;
    RemoveLeftSnapshots(cache);
    std::string folder = cache + "/" + kSnapshotPrefix + "XXXXXX";
    if (!mkdtemp(&folder[0])) {
        *message = "Cannot write to " + cache + ": " + Reason(errno) + ".";
        m_lock.Release();
        return false;
    }
    const int mark = open((folder + "/" + kSnapshotMark).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (mark < 0) {
        *message = "Cannot write to " + folder + ": " + Reason(errno) + ".";
        rmdir(folder.c_str());
        m_lock.Release();
        return false;
    }
    close(mark);
    root = folder;
    return true;
}

void Snapshot::Release() {
    if (!m_lock.Held()) return;
    // Remove leaves what it did not copy (a reader's -shm, say), and the
    // mark: the folder is the program's own, made for this query.
    if (!root.empty() && IsOurSnapshot(root)) RemoveTree(root);
    m_lock.Release();
}
