// AFC over the media folder, read only. Every modifying operation is refused
// with "permission denied" and counted; paths never leave the folder.
#include "device.h"
#include "stream.h"
#include "usbmux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An 8-byte magic followed by four little-endian 64-bit words: entire length, length of header
// plus parameters, packet number and operation, so 8 + 4 * 8 = 40.
constexpr size_t kHeader = 40;
constexpr uint64_t kMaxParams = 1 << 20;        // paths and handles; writes carry payload
constexpr uint64_t kMaxPacket = 256ULL << 20;   // larger packets close the connection
constexpr uint64_t kMaxRead = 4ULL << 20;       // bigger FILE_READs get a short reply
constexpr size_t kMaxHandles = 1024;

// The numbers also index the name table behind AfcOpName, which labels the request counters.
enum Op : uint64_t {
    OP_STATUS = 0x01,
    OP_DATA = 0x02,
    OP_READ_DIR = 0x03,
    OP_WRITE_FILE = 0x05,
    OP_WRITE_PART = 0x06,
    OP_TRUNCATE = 0x07,
    OP_REMOVE_PATH = 0x08,
    OP_MAKE_DIR = 0x09,
    OP_GET_FILE_INFO = 0x0A,
    OP_GET_DEVINFO = 0x0B,
    OP_WRITE_FILE_ATOM = 0x0C,
    OP_FILE_OPEN = 0x0D,
    OP_FILE_OPEN_RES = 0x0E,
    OP_FILE_READ = 0x0F,
    OP_FILE_WRITE = 0x10,
    OP_FILE_SEEK = 0x11,
    OP_FILE_TELL = 0x12,
    OP_FILE_TELL_RES = 0x13,
    OP_FILE_CLOSE = 0x14,
    OP_FILE_SET_SIZE = 0x15,
    OP_RENAME_PATH = 0x18,
    OP_FILE_LOCK = 0x1B,
    OP_MAKE_LINK = 0x1C,
    OP_SET_FILE_MOD_TIME = 0x1E,
    OP_FILE_SET_IMMUTABLE_HINT = 0x20,
    OP_REMOVE_PATH_AND_CONTENTS = 0x22,
    OP_FILE_WRITE_OFFSET = 0x28,
};

enum Status : uint64_t {
    ST_SUCCESS = 0,
    ST_READ_ERROR = 4,
    ST_UNKNOWN_PACKET_TYPE = 6,
    ST_INVALID_ARG = 7,
    ST_OBJECT_NOT_FOUND = 8,
    ST_OBJECT_IS_DIR = 9,
    ST_PERM_DENIED = 10,
    ST_NO_RESOURCES = 3,
    ST_IO_ERROR = 20,
};

// Serve asks this before it dispatches. OP_FILE_OPEN is left out because its effect depends on the
// mode parameter, which FileOpen checks itself. A new operation that changes files has to be
// listed here to be counted as refused; otherwise it falls through to the unknown packet reply.
bool IsModifying(uint64_t op) {
    switch (op) {
    case OP_WRITE_FILE: case OP_WRITE_PART: case OP_TRUNCATE: case OP_REMOVE_PATH: case OP_MAKE_DIR:
    case OP_WRITE_FILE_ATOM: case OP_FILE_WRITE: case OP_FILE_SET_SIZE: case OP_RENAME_PATH:
    case OP_MAKE_LINK: case OP_SET_FILE_MOD_TIME: case OP_FILE_SET_IMMUTABLE_HINT:
    case OP_REMOVE_PATH_AND_CONTENTS: case OP_FILE_WRITE_OFFSET:
        return true;
    default:
        return false;
    }
}

// Shifting makes the byte order independent of the host: 40 becomes the byte 0x28 followed by
// seven zero bytes.
void PutLE64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t GetLE64(const char* p) {
    uint64_t v = 0;
    // The cast matters where char is signed: a byte such as 0x80 would otherwise be sign-extended
    // and set all the higher bits of the result.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// State of one handle. The fault rules are looked up once, at open, so FileRead needs no path.
// readFail points into the device's rule list, which must therefore stay unchanged while handles
// are open. delivered adds up the bytes read through the handle and is not a file position:
// seeking back does not lower it.
struct OpenFile {
    int fd = -1;
    uint64_t delivered = 0;
    const FaultRule* readFail = nullptr;
    bool zeroRead = false;
};

// Takes a positive errno value, from errno itself or as returned by Resolve. A path that runs
// through a plain file (ENOTDIR) is reported like a missing one.
uint64_t StatusFromErrno(int e) {
    switch (e) {
    case ENOENT: return ST_OBJECT_NOT_FOUND;
    case ENOTDIR: return ST_OBJECT_NOT_FOUND;
    case EACCES: case EPERM: return ST_PERM_DENIED;
    case ENAMETOOLONG: case ELOOP: return ST_INVALID_ARG;
    default: return ST_IO_ERROR;
    }
}

// One client connection, served strictly one request at a time, so its own members need no lock.
// Handles belong to the session and mean nothing on another connection.
class AfcSession {
public:
    AfcSession(Device& dev, Stream& s) : m_dev(dev), m_s(s) {}
    ~AfcSession() {
        for (auto& kv : m_files) close(kv.second.fd);
        // The loop above closes without erasing, so size() still gives the number of handles the
        // client left open; with three left the device's count drops by 3. The cast comes before
        // the minus because negating a size_t would wrap.
        m_dev.OpenFiles(-static_cast<long long>(m_files.size()));
    }

    // One request; false ends the connection.
    bool Serve(uint64_t& requests);

private:
    bool Reply(uint64_t op, const void* head8, const void* data, size_t n);
    bool Status(uint64_t code) {
        unsigned char v[8];
        PutLE64(v, code);
        return Reply(OP_STATUS, v, nullptr, 0);
    }
    bool Data(const void* data, size_t n) { return Reply(OP_DATA, nullptr, data, n); }
    bool Value(uint64_t op, uint64_t value) {
        unsigned char v[8];
        PutLE64(v, value);
        return Reply(op, v, nullptr, 0);
    }
    // The path parameter at `off`, cut at its NUL.
    std::string PathParam(size_t off) const {
        // Covers a request too short to hold a path: the result is then an empty string. The
        // strnlen below is bounded by the bytes received, since a client may leave out the
        // terminating NUL.
        if (off >= m_params.size()) return std::string();
        const char* p = m_params.data() + off;
        return std::string(p, strnlen(p, m_params.size() - off));
    }
    // The pointer refers to the map's own entry. It survives the opening of other handles but not
    // the erasing of this one.
    OpenFile* Handle(uint64_t h) {
        auto it = m_files.find(h);
        return it == m_files.end() ? nullptr : &it->second;
    }

    bool ReadDir();
    bool FileInfo();
    bool DevInfo();
    bool FileOpen();
    bool FileRead();
    bool FileSeek();

    Device& m_dev;
    Stream& m_s;
    std::vector<char> m_params;
    std::vector<char> m_buf;
    std::map<uint64_t, OpenFile> m_files;
    // Counts up without reusing numbers, so a handle kept after its close is rejected instead of
    // reaching a file opened later.
    uint64_t m_nextHandle = 1;
    // Set by Serve from the request before a handler runs, and read back by Reply.
    uint64_t m_packet = 0;
    Clock::time_point m_asked;
    Clock::time_point m_lastDue;   // when the previous reply was due
    Clock::time_point m_lastSent;  // and when sending it was done
};

// Sends one reply. head8 counts as part of the header length while data counts only towards the
// entire length: a status reply carries 48 and 48, a data reply with 100 bytes carries 140 and 40.
bool AfcSession::Reply(uint64_t op, const void* head8, const void* data, size_t n) {
    unsigned char h[kHeader + 8];
    size_t thisLen = kHeader + (head8 ? 8 : 0);
    std::memcpy(h, "CFA6LPAA", 8);
    PutLE64(h + 8, thisLen + n);
    PutLE64(h + 16, thisLen);
    PutLE64(h + 24, m_packet);  // clients reject replies that do not echo it
    PutLE64(h + 32, op);
    if (head8) std::memcpy(h + kHeader, head8, 8);
    if (!m_dev.linkModel()) return m_s.Write(h, thisLen, data, n);
    bool first = m_lastSent == Clock::time_point();
    // Both times are measured from the previous reply: how long the client took to ask again after
    // it was sent, and how long sending took beyond its due time. LinkDelay credits them against
    // the simulated delay. The first reply has no predecessor, so both are zero.
    Clock::duration turnaround = first ? Clock::duration::zero() : m_asked - m_lastSent;
    Clock::duration lastCopy = first ? Clock::duration::zero() : m_lastSent - m_lastDue;
    // Sleeps until the reply is due, so the write has to come after it.
    m_lastDue = m_dev.LinkDelay(m_asked, turnaround, lastCopy, thisLen + n);
    bool ok = m_s.Write(h, thisLen, data, n);
    m_lastSent = Clock::now();
    return ok;
}

// Reads the whole packet before acting on it, so that even a refused request leaves the stream at
// the start of the next header. A malformed header ends the connection without a reply, since its
// lengths cannot be used to find the next packet.
bool AfcSession::Serve(uint64_t& requests) {
    char h[kHeader];
    if (!m_s.Read(h, sizeof h)) return false;
    m_asked = Clock::now();
    uint64_t entire = GetLE64(h + 8), thisLen = GetLE64(h + 16);
    m_packet = GetLE64(h + 24);
    uint64_t op = GetLE64(h + 32);
    // The order of the tests matters: thisLen >= kHeader and entire >= thisLen are established
    // first, so the unsigned subtractions here and below cannot wrap.
    if (std::memcmp(h, "CFA6LPAA", 8) != 0 || thisLen < kHeader || entire < thisLen ||
        thisLen - kHeader > kMaxParams || entire > kMaxPacket)
        return false;
    m_params.resize(thisLen - kHeader);
    if (!m_s.Read(m_params.data(), m_params.size())) return false;
    // Only writes carry payload; it is refused, so read past it unkept.
    if (!m_s.Skip(entire - thisLen)) return false;
    // Counting comes before the stall, so a request that is being held already shows in the
    // statistics.
    ++requests;
    m_dev.CountAfcOp(op);
    m_dev.WaitWhileStalled();

    if (IsModifying(op)) {
        m_dev.Count("refused_modifications");
        return Status(ST_PERM_DENIED);
    }
    switch (op) {
    case OP_READ_DIR: return ReadDir();
    case OP_GET_FILE_INFO: return FileInfo();
    case OP_GET_DEVINFO: return DevInfo();
    case OP_FILE_OPEN: return FileOpen();
    case OP_FILE_READ: return FileRead();
    case OP_FILE_SEEK: return FileSeek();
    case OP_FILE_TELL: {
        // A request too short to hold a handle is treated like one with an unknown handle.
        OpenFile* f = m_params.size() >= 8 ? Handle(GetLE64(m_params.data())) : nullptr;
        if (!f) return Status(ST_INVALID_ARG);
        off_t pos = lseek(f->fd, 0, SEEK_CUR);
        if (pos < 0) return Status(ST_IO_ERROR);
        return Value(OP_FILE_TELL_RES, static_cast<uint64_t>(pos));
    }
    case OP_FILE_CLOSE: {
        // Handle numbers start at 1, so 0 stands for a request that is too short and finds no
        // entry.
        uint64_t handle = m_params.size() >= 8 ? GetLE64(m_params.data()) : 0;
        OpenFile* f = Handle(handle);
        if (!f) return Status(ST_INVALID_ARG);
        // f points into the map entry, so the descriptor must be closed before the entry is
        // erased.
        close(f->fd);
        m_files.erase(handle);
        m_dev.OpenFiles(-1);
        return Status(ST_SUCCESS);
    }
    // The request must carry 16 bytes, but only the handle in the first 8 is looked at.
    case OP_FILE_LOCK: {
        // Locks change nothing on disk; accept them on a valid handle.
        OpenFile* f = m_params.size() >= 16 ? Handle(GetLE64(m_params.data())) : nullptr;
        return Status(f ? ST_SUCCESS : ST_INVALID_ARG);
    }
    default:
        return Status(ST_UNKNOWN_PACKET_TYPE);
    }
}

bool AfcSession::ReadDir() {
    std::string path = PathParam(0), rel, dev;
    int e = m_dev.root.Resolve(path, true, rel, dev);
    if (e != 0) return Status(StatusFromErrno(e));
    // A fault rule may name either the path as the client wrote it or the one it resolves to, so
    // both forms are passed on.
    std::string lexical = NormalizeDevicePath(path);
    struct stat st;
    if (fstatat(m_dev.root.fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Status(StatusFromErrno(errno));
    if (!S_ISDIR(st.st_mode)) return Status(ST_READ_ERROR);
    if (m_dev.Fault(FaultKind::Unlistable, lexical, dev)) return Status(ST_PERM_DENIED);
    // O_DIRECTORY and O_NOFOLLOW repeat the check at the moment of opening: if the entry was
    // replaced by a link or a file after fstatat, the open fails.
    int fd = openat(m_dev.root.fd(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Status(StatusFromErrno(errno));
    // On success the stream owns fd and closedir releases it; only on failure does fd have to be
    // closed here.
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return Status(ST_IO_ERROR);
    }
    // The explicit length is needed because the literal contains NULs: without it the string would
    // end after the first dot. The loop below skips the real dot entries, so the pair is not
    // listed twice.
    std::string out(".\0..\0", 5);
    while (dirent* ent = readdir(d)) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        // The extra byte is the terminating NUL that separates names: "a.txt" adds 6 bytes.
        out.append(ent->d_name, std::strlen(ent->d_name) + 1);
    }
    closedir(d);
    for (const auto& name : m_dev.ExtraNames(lexical, dev)) out.append(name.c_str(), name.size() + 1);
    return Data(out.data(), out.size());
}

// Answers with a flat list of NUL-terminated keys and values in turn. Neither fstatat nor Resolve
// is asked to follow a final link here, so a link is described as itself, along with its target.
bool AfcSession::FileInfo() {
    std::string path = PathParam(0), rel, dev;
    int e = m_dev.root.Resolve(path, false, rel, dev);
    if (e != 0) return Status(StatusFromErrno(e));
    struct stat st;
    if (fstatat(m_dev.root.fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Status(StatusFromErrno(errno));
    const char* fmt = S_ISREG(st.st_mode)    ? "S_IFREG"
                      : S_ISDIR(st.st_mode)  ? "S_IFDIR"
                      : S_ISLNK(st.st_mode)  ? "S_IFLNK"
                      : S_ISBLK(st.st_mode)  ? "S_IFBLK"
                      : S_ISCHR(st.st_mode)  ? "S_IFCHR"
                      : S_ISFIFO(st.st_mode) ? "S_IFIFO"
                                             : "S_IFSOCK";
    const FaultRule* size = m_dev.Fault(FaultKind::Size, NormalizeDevicePath(path), dev);
    // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
    uint64_t mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    std::string out;
    auto add = [&out](const std::string& k, const std::string& v) {
        out.append(k.c_str(), k.size() + 1);
        out.append(v.c_str(), v.size() + 1);
    };
    // A Size rule's text is sent exactly as configured, without being parsed, so it need not be a
    // number.
    add("st_size", size ? size->arg : std::to_string(st.st_size));
    add("st_blocks", std::to_string(st.st_blocks));
    add("st_nlink", std::to_string(st.st_nlink));
    add("st_ifmt", fmt);
    add("st_mtime", std::to_string(mtime));
    // struct stat has no birth time on Linux, so the modification time is given for both.
    add("st_birthtime", std::to_string(mtime));
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(4097);
        // readlinkat does not terminate its result, so the string is built from the returned
        // length. If it fails, LinkTarget is left out and the other fields are still sent.
        ssize_t n = readlinkat(m_dev.root.fd(), rel.c_str(), target.data(), target.size() - 1);
        if (n >= 0) add("LinkTarget", std::string(target.data(), static_cast<size_t>(n)));
    }
    return Data(out.data(), out.size());
}

// A failed fstatvfs is not reported as an error: the client gets zero sizes and a block size of
// 4096.
bool AfcSession::DevInfo() {
    struct statvfs vfs{};
    uint64_t total = 0, free = 0, block = 4096;
    if (fstatvfs(m_dev.root.fd(), &vfs) == 0) {
        // f_blocks and f_bavail count units of f_frsize, not f_bsize: 1000 units of 4096 give
        // 4096000 bytes.
        total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (vfs.f_bsize > 0) block = vfs.f_bsize;
    }
    std::string out;
    auto add = [&out](const std::string& k, const std::string& v) {
        out.append(k.c_str(), k.size() + 1);
        out.append(v.c_str(), v.size() + 1);
    };
    add("Model", m_dev.opts.productType);
    add("FSTotalBytes", std::to_string(total));
    add("FSFreeBytes", std::to_string(free));
    add("FSBlockSize", std::to_string(block));  // clients divide by it
    return Data(out.data(), out.size());
}

// The parameters are the mode in the first 8 bytes and the path after it. The order of the checks
// decides which status a client sees: a missing file is reported as missing even if an OpenFail
// rule names it.
bool AfcSession::FileOpen() {
    if (m_params.size() < 8) return Status(ST_INVALID_ARG);
    uint64_t mode = GetLE64(m_params.data());
    if (mode != 1) {  // anything but "r" could change the folder
        m_dev.Count("refused_modifications");
        return Status(ST_PERM_DENIED);
    }
    std::string path = PathParam(8), rel, dev;
    int e = m_dev.root.Resolve(path, true, rel, dev);
    if (e != 0) return Status(StatusFromErrno(e));
    struct stat st;
    if (fstatat(m_dev.root.fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Status(StatusFromErrno(errno));
    if (S_ISDIR(st.st_mode)) return Status(ST_OBJECT_IS_DIR);
    if (!S_ISREG(st.st_mode)) return Status(ST_PERM_DENIED);
    std::string lexical = NormalizeDevicePath(path);
    if (m_dev.Fault(FaultKind::OpenFail, lexical, dev)) return Status(ST_PERM_DENIED);
    if (m_files.size() >= kMaxHandles) return Status(ST_NO_RESOURCES);
    // Non-blocking, so that a FIFO swapped in after the check cannot stall us.
    int fd = openat(m_dev.root.fd(), rel.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Status(StatusFromErrno(errno));
    // Checks the file that was really opened, since the name may have come to mean something else
    // after the fstatat above.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Status(ST_PERM_DENIED);
    }
    OpenFile f;
    f.fd = fd;
    f.readFail = m_dev.Fault(FaultKind::ReadFail, lexical, dev);
    f.zeroRead = m_dev.Fault(FaultKind::ZeroRead, lexical, dev) != nullptr;
    uint64_t handle = m_nextHandle++;  // never 0: clients refuse it
    m_files[handle] = f;
    m_dev.OpenFiles(1);
    return Value(OP_FILE_OPEN_RES, handle);
}

bool AfcSession::FileRead() {
    if (m_params.size() < 16) return Status(ST_INVALID_ARG);
    OpenFile* f = Handle(GetLE64(m_params.data()));
    if (!f) return Status(ST_INVALID_ARG);
    // The 64-bit length comes from the client; capping it here also bounds how far m_buf can grow.
    uint64_t want = std::min(GetLE64(m_params.data() + 8), kMaxRead);
    // An empty success looks like end of file to the client. This is tested first, so it wins over
    // a ReadFail rule on the same file.
    if (f->zeroRead) return Data(nullptr, 0);
    if (f->readFail) {
        if (f->delivered >= f->readFail->bytes) return Status(ST_IO_ERROR);
        // With a limit of 1000 bytes, a first read of 4096 returns 1000 and the next one fails; a
        // limit of 0 fails at once.
        want = std::min(want, f->readFail->bytes - f->delivered);
    }
    if (m_buf.size() < want) m_buf.resize(want);
    size_t got = 0;
    // read may return less than asked, so the loop goes on until the request is filled or the file
    // ends.
    while (got < want) {
        ssize_t n = read(f->fd, m_buf.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status(ST_IO_ERROR);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    f->delivered += got;
    m_dev.AddAfcBytes(got);
    return Data(m_buf.data(), got);
}

bool AfcSession::FileSeek() {
    if (m_params.size() < 24) return Status(ST_INVALID_ARG);
    OpenFile* f = Handle(GetLE64(m_params.data()));
    if (!f) return Status(ST_INVALID_ARG);
    uint64_t whence = GetLE64(m_params.data() + 8);
    // The offset is signed so that a client can seek backwards: eight bytes that read as
    // 0xFFFFFFFFFFFFFFFE mean -2.
    int64_t offset = static_cast<int64_t>(GetLE64(m_params.data() + 16));
    int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (w < 0 || lseek(f->fd, static_cast<off_t>(offset), w) < 0) return Status(ST_INVALID_ARG);
    return Status(ST_SUCCESS);
}

}  // namespace

// Runs in the connection's own thread, because the timer slack set here applies only to the
// calling thread. When Serve returns false, the session's destructor closes the files still open.
void ServeAfc(Device& dev, Stream& s, ConnLog& log) {
    // Sleeps of the link model are short; keep the kernel from rounding them up.
    if (dev.linkModel()) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    AfcSession session(dev, s);
    while (session.Serve(log.requests)) {
    }
}
