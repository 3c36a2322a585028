/*
 * Encodes and decodes the progress messages of a running copy, and puts a layer over SQLite's
 * default file system that holds back reads until the bytes are there. FollowSnapshot comes first:
 * it takes in the file list, notes each file's identity and registers the layer, so databases must
 * be opened after it. From then on the channel is read only inside a wait: Read, ShmMap or
 * WaitForSnapshot calls WaitUntil, which applies messages to the shared state g until its
 * condition holds or the channel is lost. Nothing locks g, so all of this has to run on one
 * thread.
 */
#include "library/follow.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace follow {

namespace {

// A path longer than this is no local path of ours.
constexpr uint32_t kPathLimit = 4096;
// Kind, index, value and path length: 21 bytes, so the length sits at offsets 17 to 20 and the
// path starts at 21.
constexpr size_t kHeader = 1 + 8 + 8 + 4;

void Put64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Starts at the highest byte, so the result does not depend on the machine's byte order: 01 02
// followed by six zeros gives 0x0201, or 513.
uint64_t Get64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

// kind, index, value (little-endian), the path's length and bytes: a path
// may hold any byte but the zero, a new line included.
std::string Encode(const Message& message) {
    std::string out;
    out.reserve(kHeader + message.path.size());
    out.push_back(static_cast<char>(message.kind));
    Put64(out, message.index);
    Put64(out, message.value);
    const uint32_t length = static_cast<uint32_t>(message.path.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(length >> (8 * i)));
    out += message.path;
    return out;
}

// Consumed bytes are dropped only once all of them are consumed; until then m_pos steps over them,
// and a partly received message stays where it is.
void Decoder::Feed(const char* data, size_t n) {
    if (m_pos > 0 && m_pos == m_buffer.size()) {
        m_buffer.clear();
        m_pos = 0;
    }
    m_buffer.append(data, n);
}

// An incomplete message leaves m_pos alone, so the same bytes are tried again after the next Feed:
// with a 5-byte path nothing is handed out before 26 bytes are there. Kind and length are checked
// before waiting for the path, or a senseless length would be waited for. Once broken, it stays
// broken, since the start of the next message is unknown.
bool Decoder::Next(Message* out) {
    if (m_broken || m_buffer.size() - m_pos < kHeader) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.data() + m_pos);
    const uint8_t kind = p[0];
    const uint32_t length = uint32_t(p[17]) | uint32_t(p[18]) << 8 | uint32_t(p[19]) << 16 | uint32_t(p[20]) << 24;
    if (kind < static_cast<uint8_t>(Kind::kFile) || kind > static_cast<uint8_t>(Kind::kDone) || length > kPathLimit) {
        m_broken = true;
        return false;
    }
    if (m_buffer.size() - m_pos < kHeader + length) return false;
    out->kind = static_cast<Kind>(kind);
    out->index = Get64(p + 1);
    out->value = Get64(p + 9);
    out->path.assign(m_buffer, m_pos + kHeader, length);
    m_pos += kHeader + length;
    return true;
}

}  // namespace follow

namespace {

// One file of the copy. Bytes below `have` can be read; `told` is the announced size, and `ended`
// means that no more bytes will come, whether or not `have` reached `told`.
struct Entry {
    std::string path;
    uint64_t told = 0;
    uint64_t have = 0;
    bool ended = false;
    bool known = false;  // dev and ino hold the file's identity
    dev_t dev = 0;
    ino_t ino = 0;
    bool shm = false;
};

struct State {
    int fd = -1;
    follow::Decoder decoder;
    std::vector<Entry> files;
    bool go = false;
    bool done = false;
    bool lost = false;  // the channel ended or broke before kDone
} g;

// Updates g from one message. An index outside the list is ignored.
void Apply(const follow::Message& m) {
    using follow::Kind;
    switch (m.kind) {
    case Kind::kFile:
        // The list is fixed after kGo: Read keeps a pointer into g.files while messages are
        // applied, and open files keep indexes into it. Adding an entry could move the vector
        // under that pointer.
        if (g.go) {
            g.lost = true;
            return;
        }
        g.files.push_back(Entry{m.path, m.value});
        g.files.back().shm = m.path.size() >= 4 && m.path.compare(m.path.size() - 4, 4, "-shm") == 0;
        return;
    case Kind::kGo: g.go = true; return;
    case Kind::kHave:
        // Progress never goes backwards, so bytes once reported stay readable.
        if (m.index < g.files.size()) g.files[m.index].have = std::max(g.files[m.index].have, m.value);
        return;
    case Kind::kEnd:
        if (m.index < g.files.size()) g.files[m.index].ended = true;
        return;
    case Kind::kDone:
        g.done = true;
        // Releases the waits on files that got no kEnd of their own.
        for (Entry& e : g.files) e.ended = true;
        return;
    }
}

// Applies at least one more message; false when none will come.
bool WaitOne() {
    if (g.done || g.lost) return false;
    follow::Message m;
    for (;;) {
        bool any = false;
        // Messages already buffered are applied before read can block; otherwise a wait could
        // sleep on news it already holds.
        while (g.decoder.Next(&m)) {
            Apply(m);
            any = true;
        }
        if (g.decoder.Broken()) g.lost = true;
        if (g.lost) return false;
        if (any) return true;
        char buffer[4096];
        const ssize_t n = read(g.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of the channel or a read error. After kDone this is not reached, so a close that
        // follows kDone does not count as a loss.
        if (n <= 0) {
            g.lost = true;
            return false;
        }
        g.decoder.Feed(buffer, static_cast<size_t>(n));
    }
}

// The condition is tested again after WaitOne fails, because messages applied just before the loss
// may have fulfilled it.
template <typename Ready>
bool WaitUntil(Ready ready) {
    while (!ready())
        if (!WaitOne()) return ready();
    return true;
}

// SQLite's own file system underneath, and ours over it: a file of the
// copy is read only where its bytes are in place, and its size is the told
// one until its copy is over.
sqlite3_vfs* g_real = nullptr;
// SQLite keeps the pointer it is given at registration, so this has to live as long as the
// process.
sqlite3_vfs g_vfs;

// `base` must stay first: SQLite sees only a sqlite3_file pointer, which is cast back to File. The
// real file system's own object lies directly behind this struct, in the same allocation.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    int entry;  // in g.files, or -1
};

sqlite3_file* Real(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->real;
}

Entry* EntryOf(sqlite3_file* f) {
    const int i = reinterpret_cast<File*>(f)->entry;
    return i < 0 ? nullptr : &g.files[static_cast<size_t>(i)];
}

int Close(sqlite3_file* f) {
    return Real(f)->pMethods->xClose(Real(f));
}

// Waits for the end of the range, not its start: 4096 bytes at offset 8192 need `have` to be at
// least 12288. Once the file has ended, a range past its end goes to the real file system, which
// reports the short read. If the channel is lost first, the read fails rather than returning bytes
// that may not be in place.
int Read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    if (Entry* e = EntryOf(f)) {
        const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(amount);
        if (!WaitUntil([e, end] { return e->ended || e->have >= end; })) return SQLITE_IOERR_READ;
    }
    return Real(f)->pMethods->xRead(Real(f), out, amount, offset);
}

int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
}

int Sync(sqlite3_file* f, int flags) {
    return Real(f)->pMethods->xSync(Real(f), flags);
}

// Does not wait: the real file is still growing, and its current size would make the database look
// cut short.
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    if (Entry* e = EntryOf(f); e && !e->ended) {
        *size = static_cast<sqlite3_int64>(e->told);
        return SQLITE_OK;
    }
    return Real(f)->pMethods->xFileSize(Real(f), size);
}

int Lock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xLock(Real(f), level);
}

int Unlock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xUnlock(Real(f), level);
}

int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}

int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}

int SectorSize(sqlite3_file* f) {
    return Real(f)->pMethods->xSectorSize(Real(f));
}

int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}

// The shared-memory file is mapped, not read: it is left alone until its
// copy is over.
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    // Waits for every "-shm" file in the list, since `f` is the database file and its entry does
    // not lead to its shared-memory file.
    const bool ready = WaitUntil(
        [] { return std::all_of(g.files.begin(), g.files.end(), [](const Entry& e) { return !e.shm || e.ended; }); });
    if (!ready) return SQLITE_IOERR_SHMMAP;
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}

int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}

void ShmBarrier(sqlite3_file* f) {
    Real(f)->pMethods->xShmBarrier(Real(f));
}

int ShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}

// Version 2: without the memory-mapped reads of version 3, every read goes
// through Read.
const sqlite3_io_methods kMethods = {2,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     nullptr,
                                     nullptr};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    File* file = reinterpret_cast<File*>(f);
    // SQLite calls xClose after a failed open if pMethods is set, so it stays null until
    // everything has succeeded. The error paths below therefore close the real file themselves.
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->entry = -1;
    const int rc = g_real->xOpen(g_real, name, file->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (file->real->pMethods) file->real->pMethods->xClose(file->real);
        return rc;
    }
    struct stat st;
    // SQLite passes a null name for temporary files; they keep entry -1 and are never waited for.
    if (name && stat(name, &st) == 0) {
        for (size_t i = 0; i < g.files.size(); ++i)
            if (g.files[i].known && g.files[i].dev == st.st_dev && g.files[i].ino == st.st_ino)
                file->entry = static_cast<int>(i);
    }
    // Every method is passed on, the shared-memory ones included: a file
    // system without them cannot be followed.
    if (file->real->pMethods->iVersion < 2) {
        file->real->pMethods->xClose(file->real);
        return SQLITE_CANTOPEN;
    }
    file->base.pMethods = &kMethods;
    return SQLITE_OK;
}

}  // namespace

// Call it once, before any database is opened: a second call would find this layer as the default,
// and Open would end up calling itself.
bool FollowSnapshot(int fd) {
    g.fd = fd;
    if (!WaitUntil([] { return g.go; })) return false;
    // The files exist from the start; a file is known by its identity, since
    // SQLite may spell its path another way (links resolved).
    for (Entry& e : g.files) {
        struct stat st;
        if (stat(e.path.c_str(), &st) != 0) continue;
        e.known = true;
        e.dev = st.st_dev;
        e.ino = st.st_ino;
    }
    // Looked up before registering, while the default is still the real one.
    g_real = sqlite3_vfs_find(nullptr);
    if (!g_real) return false;
    // The methods not replaced here are the real ones, working with the copied fields.
    g_vfs = *g_real;
    g_vfs.pNext = nullptr;
    g_vfs.zName = "tunesluice-follow";
    // SQLite allocates this much per open file: room for File and the real object behind it.
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_vfs.xOpen = Open;
    // The 1 makes it the default, so opens that name no file system go through it.
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

// The leading "/" makes the whole file name match: "a.db" finds "/x/a.db" but not "/x/ba.db". The
// first match wins, and the size is the announced one, however much has arrived.
uint64_t FollowedSize(const char* name) {
    const std::string tail = std::string("/") + name;
    for (const Entry& e : g.files)
        if (e.path.size() >= tail.size() && e.path.compare(e.path.size() - tail.size(), tail.size(), tail) == 0)
            return e.told;
    return 0;
}

bool WaitForSnapshot() {
    // Without FollowSnapshot there is no copy to wait for.
    if (g.fd < 0) return true;
    return WaitUntil([] { return g.done; });
}
