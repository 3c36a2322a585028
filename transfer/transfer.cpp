#include "transfer/transfer.h"

#include "common/diag.h"
#include "transfer/naming.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

namespace {

// What a part file's name adds to the target's name.
const char kPartPrefix[] = ".";
const char kPartSuffix[] = ".tunesluice-part";

// The AFC status libimobiledevice gives when its connection to the device
// broke (AFC_E_MUX_ERROR).
constexpr int kAfcConnectionLost = 30;
// The device's answer to an open of a path where it has no file
// (AFC_E_OBJECT_NOT_FOUND).
constexpr int kAfcObjectNotFound = 8;

// The target's part file, created afresh (a left-over one is removed first).
// Removed on destruction unless committed.
class PartFile {
public:
    explicit PartFile(const std::string& target) : m_path(PartFilePath(target)) {
        // Only a copy of this same target (killed before its end) leaves a
        // file of this name; nothing of the user's is lost by removing it.
        if (unlink(m_path.c_str()) != 0 && errno != ENOENT) {
            m_path.clear();
            return;
        }
        // O_EXCL: never open through a link someone put in its place.
        int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            m_path.clear();
            return;
        }
        m_file = fdopen(fd, "wb");
        if (!m_file) close(fd);
    }
    ~PartFile() {
        if (m_file) std::fclose(m_file);
        if (!m_path.empty()) unlink(m_path.c_str());
    }
    bool ok() const { return m_file != nullptr; }
    bool Write(const char* data, size_t n) {
        if (std::fwrite(data, 1, n, m_file) == n) return true;
        // Kept here: the write may run on a thread of its own (BlockWriter).
        m_error = errno;
        return false;
    }
    // The errno of the write that failed, 0 when none did.
    int Error() const { return m_error; }
    // Closes the file, catching a failed last write, and moves it to `target`.
    bool Commit(const std::string& target) {
        bool flushed = std::fflush(m_file) == 0;
        bool closed = std::fclose(m_file) == 0;
        m_file = nullptr;
        if (!flushed || !closed || rename(m_path.c_str(), target.c_str()) != 0) return false;
        m_path.clear();
        return true;
    }

private:
    std::string m_path;
    FILE* m_file = nullptr;
    std::atomic<int> m_error{0};
};

// Hands the blocks to the part file, either at once or, with `overlap`, on
// a thread of its own while the caller reads the next block into another
// buffer: a write then waits for the one before it, and a failed write is
// told by the next call.
class BlockWriter {
public:
    BlockWriter(PartFile& part, bool overlap) : m_part(part), m_overlap(overlap) {}
    ~BlockWriter() { Finish(); }
    bool Write(const char* data, size_t n) {
        if (!Finish()) return false;
        if (m_overlap) {
            try {
                m_pending = std::async(std::launch::async, [this, data, n] { return m_part.Write(data, n); });
                return true;
            } catch (const std::system_error&) {
                // No thread to be had: written here, as without overlap.
            }
        }
        return m_part.Write(data, n);
    }
    // Waits for the write under way; false when it or one before failed.
    bool Finish() {
        if (m_pending.valid()) m_ok = m_pending.get() && m_ok;
        return m_ok;
    }

private:
    PartFile& m_part;
    const bool m_overlap;
    std::future<bool> m_pending;
    bool m_ok = true;
};

CopyReason ReadFailure(int status) {
    if (status == kAMDTimeoutError) return CopyReason::kStalled;
    // Ended by the program itself: only a Stop does that.
    if (status == kAMDCancelledError) return CopyReason::kStopped;
    return ConnectionLost(status) ? CopyReason::kDeviceGone : CopyReason::kReadError;
}

// After a file whose length differs from its recorded size: the device's own
// size decides whether all of it arrived.
int CheckWhole(afc_connection* afc, const std::string& source, const std::string& target, int64_t delivered,
               CopyReason* why) {
    int64_t deviceSize = 0;
    int status = DeviceFileSize(afc, source, &deviceSize);
    if (status != 0) {
        diag::Say("Cannot copy src file %s: its size cannot be told (%s); nothing kept at %s", source.c_str(),
                  status < 0 ? "no size in its information" : _AMSGetErrorReasonForErrorCode(status), target.c_str());
        *why = status < 0 ? CopyReason::kReadError : ReadFailure(status);
        return kCopySourceFailed;
    }
    if (delivered < deviceSize) {
        diag::Say("Cannot copy src file %s: the device sent %lld of its %lld bytes; nothing kept at %s", source.c_str(),
                  static_cast<long long>(delivered), static_cast<long long>(deviceSize), target.c_str());
        *why = CopyReason::kReadError;
        return kCopySourceFailed;
    }
    return kCopyDone;
}

}  // namespace

bool ConnectionLost(int status) {
    // kAMDNotOpenError: the connection was closed and cleared under the job;
    // kAMDDeviceDetachedError: the device's unplug was handled meanwhile.
    return status == kAfcConnectionLost || status == kAMDNotOpenError || status == kAMDDeviceDetachedError;
}

int DeviceFileSize(afc_connection* afc, const std::string& path, int64_t* size) {
    afc_dictionary* info = nullptr;
    int status = AFCFileInfoOpen(afc, path.c_str(), &info);
    if (status != 0) return status;
    int result = -1;
    for (;;) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (AFCKeyValueRead(info, &key, &value) != 0 || !key || !value) break;
        if (std::strcmp(key, "st_size") != 0) continue;
        int64_t parsed = 0;
        bool digits = *value != '\0';
        for (const char* p = value; digits && *p; ++p) {
            if (*p < '0' || *p > '9' || parsed > (INT64_MAX - 9) / 10)
                digits = false;
            else
                parsed = parsed * 10 + (*p - '0');
        }
        if (digits) {
            *size = parsed;
            result = 0;
        }
        break;
    }
    AFCKeyValueClose(info);
    return result;
}

bool TargetReplaceable(const std::string& target) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return true;
    return faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
}

std::string PartFilePath(const std::string& target) {
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return folder + kPartPrefix + FitStem(name, sizeof kPartPrefix - 1 + sizeof kPartSuffix - 1) + kPartSuffix;
}

bool IsPartFileName(const std::string& name) {
    const size_t prefix = sizeof kPartPrefix - 1, suffix = sizeof kPartSuffix - 1;
    return name.size() > prefix + suffix && name.compare(0, prefix, kPartPrefix) == 0 && name[prefix] != '.' &&
           name.compare(name.size() - suffix, suffix, kPartSuffix) == 0;
}

size_t RemoveLeftPartFiles(const std::string& folder, const struct timespec& before) {
    // Everything below is relative to the folder opened once, so that each
    // name checked is the name removed, in the same folder.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return 0;
    }
    const uid_t user = geteuid();
    size_t removed = 0;
    while (const dirent* entry = readdir(dir)) {
        if (!IsPartFileName(entry->d_name)) continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != user) continue;
        const bool older = st.st_mtim.tv_sec < before.tv_sec ||
                           (st.st_mtim.tv_sec == before.tv_sec && st.st_mtim.tv_nsec < before.tv_nsec);
        if (!older) continue;
        // Without AT_REMOVEDIR: should a folder have taken the name since, it stays.
        if (unlinkat(fd, entry->d_name, 0) == 0) {
            ++removed;
            diag::Say("Removed a part file left by a copy that did not end: %s%s%s", folder.c_str(),
                      !folder.empty() && folder.back() == '/' ? "" : "/", entry->d_name);
        }
    }
    closedir(dir);
    return removed;
}

namespace {

// TransferDeviceFile; with `overlap`, each block is written while the next
// one is read.
int Transfer(afc_connection* afc, const std::string& source, const std::string& target, int64_t recordedSize,
             const std::function<bool(uint32_t)>& onBlock, CopyReason* why, bool overlap, int* localError = nullptr) {
    CopyReason unused;
    CopyReason& reason = why ? *why : unused;
    reason = CopyReason::kNone;
    int unusedError = 0;
    int& writeError = localError ? *localError : unusedError;
    writeError = 0;

    afc_file_ref file = 0;
    int status = AFCFileRefOpen(afc, source.c_str(), 2, &file);
    if (status != 0) {
        diag::Say("Cannot copy src file ");
        diag::Say("%s", source.c_str());
        reason = status == kAfcObjectNotFound ? CopyReason::kNoFile : ReadFailure(status);
        return kCopySourceFailed;
    }
    int result = kCopyDone;
    if (!TargetReplaceable(target)) {
        diag::Say("Cannot create dst file");
        diag::Say("%s", target.c_str());
        reason = CopyReason::kWriteError;
        result = kCopyTargetFailed;
    } else {
        PartFile part(target);
        if (!part.ok()) {
            writeError = errno;
            diag::Say("Cannot create dst file");
            diag::Say("%s", target.c_str());
            reason = CopyReason::kWriteError;
            result = kCopyTargetFailed;
        } else {
            std::unique_ptr<char[]> buffers[2] = {std::unique_ptr<char[]>(new char[kCopyBlock]),
                                                  std::unique_ptr<char[]>(overlap ? new char[kCopyBlock] : nullptr)};
            size_t next = 0;  // the buffer the next block is read into
            BlockWriter writer(part, overlap);
            int64_t delivered = 0;
            for (;;) {
                uint32_t length = kCopyBlock;
                char* buffer = buffers[next].get();
                status = AFCFileRefRead(afc, file, buffer, &length);
                if (status != 0) {
                    diag::Say("Cannot read src file %s (%s); nothing kept at %s", source.c_str(),
                              _AMSGetErrorReasonForErrorCode(status), target.c_str());
                    reason = ReadFailure(status);
                    result = kCopySourceFailed;
                    break;
                }
                if (length == 0) break;  // the device's end of the file
                if (!writer.Write(buffer, length)) {
                    writeError = part.Error() ? part.Error() : errno;
                    diag::Say("Cannot write dst file %s; nothing kept", target.c_str());
                    reason = CopyReason::kWriteError;
                    result = kCopyTargetFailed;
                    break;
                }
                if (overlap) next ^= 1;  // the other one is being written
                delivered += length;
                if (!onBlock(length)) {
                    diag::Say("Copy stopped; nothing kept at %s", target.c_str());
                    reason = CopyReason::kStopped;
                    result = kCopyStopped;
                    break;
                }
                // Less than asked, and the recorded size reached: the end of
                // the file, without a round trip to be told so (most tracks
                // are smaller than one request). Any other length reads on.
                if (length < kCopyBlock && delivered == recordedSize) break;
            }
            if (result == kCopyDone && !writer.Finish()) {
                diag::Say("Cannot write dst file %s; nothing kept", target.c_str());
                writeError = part.Error() ? part.Error() : errno;
                reason = CopyReason::kWriteError;
                result = kCopyTargetFailed;
            }
            // A recorded size that matches costs no request; any other
            // length may be a file the device cut short.
            if (result == kCopyDone && delivered != recordedSize)
                result = CheckWhole(afc, source, target, delivered, &reason);
            if (result == kCopyDone && !part.Commit(target)) {
                writeError = errno;
                diag::Say("Cannot write dst file %s; nothing kept", target.c_str());
                reason = CopyReason::kWriteError;
                result = kCopyTargetFailed;
            }
        }
    }
    // After a lost connection the close fails too; there is nothing left to release.
    AFCFileRefClose(afc, file);
    return result;
}

}  // namespace

int TransferDeviceFile(afc_connection* afc, const std::string& source, const std::string& target, int64_t recordedSize,
                       const std::function<bool(uint32_t)>& onBlock, CopyReason* why) {
    return Transfer(afc, source, target, recordedSize, onBlock, why, false);
}

BackgroundTransfer::BackgroundTransfer(RequestThread& requests, afc_connection* afc, const std::string& source,
                                       const std::string& target, int64_t recordedSize) {
    m_running = requests.Start(
        [this, afc, source, target, recordedSize] { Run(afc, source, target, recordedSize); });
}

BackgroundTransfer::~BackgroundTransfer() {
    Stop();
    m_running->Wait(std::chrono::hours(24));
}

void BackgroundTransfer::Run(afc_connection* afc, const std::string& source, const std::string& target,
                             int64_t recordedSize) {
    CopyReason why = CopyReason::kNone;
    // Each block written while the next is read, when there is a next.
    const bool overlap = recordedSize > kCopyBlock;
    int localError = 0;
    const int result = Transfer(
        afc, source, target, recordedSize,
        [this](uint32_t length) {
            m_delivered += length;
            return !m_stop;
        },
        &why, overlap, &localError);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
    m_why = why;
    m_localError = localError;
    m_done = true;
    m_ended.notify_all();
}

bool BackgroundTransfer::Wait(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_ended.wait_for(lock, wait, [this] { return m_done; });
}

int BackgroundTransfer::Result(CopyReason* why) const {
    if (why) *why = m_why;
    return m_result;
}
