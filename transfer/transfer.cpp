#include "transfer/transfer.h"

#include "common/diag.h"
#include "transfer/naming.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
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
// Removed on destruction unless committed. Written with write(2) straight
// from the blocks: no copy into a stdio buffer on the way.
class PartFile {
public:
    // Creates it for `target`; false, with errno, when it cannot be.
    bool Create(const std::string& target) {
        m_path = PartFilePath(target);
        // Only a copy of this same target (killed before its end) leaves a
        // file of this name; nothing of the user's is lost by removing it.
        if (unlink(m_path.c_str()) != 0 && errno != ENOENT) {
            m_path.clear();
            return false;
        }
        // O_EXCL: never open through a link someone put in its place.
        m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            const int error = errno;
            m_path.clear();
            errno = error;
            return false;
        }
        return true;
    }
    ~PartFile() {
        if (m_fd >= 0) close(m_fd);
        if (!m_path.empty()) unlink(m_path.c_str());
    }
    bool Write(const char* data, size_t n) {
        while (n > 0) {
            const ssize_t written = write(m_fd, data, n);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                // Kept here: the write may run on a thread of its own (BlockWriter).
                m_error = written < 0 ? errno : ENOSPC;
                return false;
            }
            data += written;
            n -= static_cast<size_t>(written);
        }
        return true;
    }
    // The errno of the write that failed, 0 when none did.
    int Error() const { return m_error; }
    // Closes and removes it: a copy that failed leaves nothing behind.
    void Discard() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        if (!m_path.empty()) unlink(m_path.c_str());
        m_path.clear();
    }
    // Closes the file, catching a failed last write, and moves it to `target`.
    bool Commit(const std::string& target) {
        const bool closed = close(m_fd) == 0;
        m_fd = -1;
        if (!closed || rename(m_path.c_str(), target.c_str()) != 0) return false;
        m_path.clear();
        return true;
    }

private:
    std::string m_path;
    int m_fd = -1;
    std::atomic<int> m_error{0};
};

// Hands the blocks to the part file, either at once or, with `overlap`, on
// a thread of its own while the caller reads the next block into another
// buffer: a write then waits for the one before it, and a failed write is
// told by the next call. One thread for the whole file, started with its
// first block.
class BlockWriter {
public:
    BlockWriter(PartFile& part, bool overlap) : m_part(part), m_overlap(overlap) {}
    ~BlockWriter() {
        Finish();
        if (m_thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_ending = true;
            }
            m_changed.notify_all();
            m_thread.join();
        }
    }
    bool Write(const char* data, size_t n) {
        return Post([this, data, n] { return m_part.Write(data, n); });
    }
    // Runs `work` where the blocks are written, after the one under way;
    // its false counts as a failed write.
    bool Post(std::function<bool()> work) {
        if (!Finish()) return false;
        if (m_overlap && !m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { Loop(); });
            } catch (const std::system_error&) {
                m_overlap = false;  // no thread to be had: written here
            }
        }
        if (!m_overlap) return m_ok = work();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_work = std::move(work);
            m_busy = true;
        }
        m_changed.notify_all();
        return true;
    }
    // Runs `last` on the writer's thread once the writes handed over are
    // done, there and then when there is no such thread; no write follows.
    void Then(std::function<void()> last) {
        if (!m_thread.joinable()) return last();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_last = std::move(last);
        }
        m_changed.notify_all();
    }
    // Waits for the write under way; false when it or one before failed.
    bool Finish() {
        if (!m_thread.joinable()) return m_ok;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_busy; });
        return m_ok;
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_busy || m_ending || m_last; });
            if (!m_busy) {
                if (!m_last) return;
                std::function<void()> last = std::move(m_last);
                m_last = nullptr;
                lock.unlock();
                last();
                return;
            }
            std::function<bool()> work = std::move(m_work);
            lock.unlock();
            const bool ok = work();
            lock.lock();
            m_ok = m_ok && ok;
            m_busy = false;
            m_changed.notify_all();
        }
    }

    PartFile& m_part;
    bool m_overlap;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<bool()> m_work;  // under m_mutex, with m_busy, m_ending, m_last
    bool m_busy = false;
    bool m_ending = false;
    std::function<void()> m_last;
    bool m_ok = true;  // under m_mutex while the thread runs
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

// libimobiledevice takes each reply into memory it allocates for it and
// frees once the bytes are handed over. glibc's defaults give a block of a
// megabyte back to the system at each free (mmap, or trimming the heap of
// the request thread's arena), so that every reply faulted its pages in
// afresh: at a fast link a good part of the copy's time. Kept in the heap
// instead, a few megabytes that the next reply takes again.
void KeepReplyMemory() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 8 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    });
}

}  // namespace

// One file's copy in two steps: Read asks the device for every byte and
// hands the blocks to the part file's writer; Finish waits for the writes
// and puts the file in its place. With `overlap`, each block is written
// while the next one is read, and Finish may run on the writer's thread
// while the device goes on to another file.
class FileCopy {
public:
    FileCopy(afc_connection* afc, const std::string& source, const std::string& target, int64_t recordedSize,
             bool overlap)
        : m_afc(afc), m_source(source), m_target(target), m_recordedSize(recordedSize), m_overlap(overlap) {}

    // kCopyDone once every byte arrived (the device's file closed, its
    // length checked), else why not; the part file is not in place yet.
    int Read(const std::function<bool(uint32_t)>& onBlock) {
        KeepReplyMemory();
        afc_file_ref file = 0;
        int status = AFCFileRefOpen(m_afc, m_source.c_str(), 2, &file);
        if (status != 0) {
            diag::Say("Cannot copy src file ");
            diag::Say("%s", m_source.c_str());
            m_why = status == kAfcObjectNotFound ? CopyReason::kNoFile : ReadFailure(status);
            return m_result = kCopySourceFailed;
        }
        // The part file is made where the blocks are written: with a thread
        // for that, while the first block is on its way.
        m_part = std::make_unique<PartFile>();
        m_writer = std::make_unique<BlockWriter>(*m_part, m_overlap);
        m_writer->Post([this] {
            if (!TargetReplaceable(m_target)) return false;
            if (m_part->Create(m_target)) return true;
            m_createError = errno;
            return false;
        });
        if (m_overlap || Prepared()) ReadBlocks(file, onBlock);
        // After a lost connection the close fails too; there is nothing
        // left to release.
        AFCFileRefClose(m_afc, file);
        // A recorded size that matches costs no request; any other length
        // may be a file the device cut short.
        if (m_result == kCopyDone && m_delivered != m_recordedSize)
            m_result = CheckWhole(m_afc, m_source, m_target, m_delivered, &m_why);
        return m_result;
    }

    // Runs `finish` once every write handed over is done: on the writer's
    // thread when there is one, else here.
    void AfterWrites(std::function<void()> finish) {
        if (m_writer)
            m_writer->Then(std::move(finish));
        else
            finish();
    }

    // The copy's result: the part file in the target's place, or removed.
    int Finish() {
        if (m_result == kCopyDone && !m_writer->Finish()) {
            diag::Say("Cannot write dst file %s; nothing kept", m_target.c_str());
            m_writeError = m_part->Error() ? m_part->Error() : EIO;
            m_why = CopyReason::kWriteError;
            m_result = kCopyTargetFailed;
        }
        if (m_result == kCopyDone && !m_part->Commit(m_target)) {
            m_writeError = errno;
            diag::Say("Cannot write dst file %s; nothing kept", m_target.c_str());
            m_why = CopyReason::kWriteError;
            m_result = kCopyTargetFailed;
        }
        if (m_result != kCopyDone && m_part) {
            if (m_writer) m_writer->Finish();
            m_part->Discard();
        }
        return m_result;
    }

    CopyReason Why() const { return m_why; }
    int WriteError() const { return m_writeError; }

private:
    // Whether the part file is there to be written (once asked, told
    // again); else the copy fails as a target that cannot be created.
    bool Prepared() {
        if (m_prepared) return true;
        if (m_result != kCopyDone) return false;
        if (m_writer->Finish()) return m_prepared = true;
        m_writeError = m_createError;
        diag::Say("Cannot create dst file");
        diag::Say("%s", m_target.c_str());
        m_why = CopyReason::kWriteError;
        m_result = kCopyTargetFailed;
        return false;
    }

    void ReadBlocks(afc_file_ref file, const std::function<bool(uint32_t)>& onBlock) {
        m_buffers[0].reset(new char[kCopyBlock]);
        if (m_overlap) m_buffers[1].reset(new char[kCopyBlock]);
        size_t next = 0;  // the buffer the next block is read into
        for (;;) {
            uint32_t length = kCopyBlock;
            char* buffer = m_buffers[next].get();
            const int status = AFCFileRefRead(m_afc, file, buffer, &length);
            if (status != 0) {
                diag::Say("Cannot read src file %s (%s); nothing kept at %s", m_source.c_str(),
                          _AMSGetErrorReasonForErrorCode(status), m_target.c_str());
                m_why = ReadFailure(status);
                m_result = kCopySourceFailed;
                return;
            }
            if (!Prepared()) return;
            if (length == 0) return;  // the device's end of the file
            if (!m_writer->Write(buffer, length)) {
                m_writeError = m_part->Error() ? m_part->Error() : errno;
                diag::Say("Cannot write dst file %s; nothing kept", m_target.c_str());
                m_why = CopyReason::kWriteError;
                m_result = kCopyTargetFailed;
                return;
            }
            if (m_overlap) next ^= 1;  // the other one is being written
            m_delivered += length;
            if (!onBlock(length)) {
                diag::Say("Copy stopped; nothing kept at %s", m_target.c_str());
                m_why = CopyReason::kStopped;
                m_result = kCopyStopped;
                return;
            }
            // Less than asked, and the recorded size reached: the end of
            // the file, without a round trip to be told so (most tracks
            // are smaller than one request). Any other length reads on.
            if (length < kCopyBlock && m_delivered == m_recordedSize) return;
        }
    }

    afc_connection* const m_afc;
    const std::string m_source, m_target;
    const int64_t m_recordedSize;
    const bool m_overlap;
    int m_result = kCopyDone;
    CopyReason m_why = CopyReason::kNone;
    int m_writeError = 0;
    int m_createError = 0;  // the errno of a part file not made
    bool m_prepared = false;
    int64_t m_delivered = 0;
    std::unique_ptr<char[]> m_buffers[2];
    std::unique_ptr<PartFile> m_part;
    // After m_part and the buffers: destroyed first, its thread joined.
    std::unique_ptr<BlockWriter> m_writer;
};

namespace {

// TransferDeviceFile; with `overlap`, each block is written while the next
// one is read.
int Transfer(afc_connection* afc, const std::string& source, const std::string& target, int64_t recordedSize,
             const std::function<bool(uint32_t)>& onBlock, CopyReason* why, bool overlap) {
    FileCopy copy(afc, source, target, recordedSize, overlap);
    copy.Read(onBlock);
    const int result = copy.Finish();
    if (why) *why = copy.Why();
    return result;
}

}  // namespace

int TransferDeviceFile(afc_connection* afc, const std::string& source, const std::string& target, int64_t recordedSize,
                       const std::function<bool(uint32_t)>& onBlock, CopyReason* why) {
    return Transfer(afc, source, target, recordedSize, onBlock, why, false);
}

BackgroundTransfer::BackgroundTransfer(RequestThread& requests, afc_connection* afc, const std::string& source,
                                       const std::string& target, int64_t recordedSize,
                                       const BackgroundTransfer* after) {
    std::shared_ptr<std::atomic<int>> previous = after ? after->m_outcome : nullptr;
    m_running = requests.Start([this, afc, source, target, recordedSize, previous] {
        Run(afc, source, target, recordedSize, previous);
    });
}

BackgroundTransfer::~BackgroundTransfer() {
    Stop();
    m_running->Wait(std::chrono::hours(24));
    // The writes of a file read whole end on the writer's thread.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ended.wait(lock, [this] { return m_done; });
    lock.unlock();
    m_copy.reset();
}

void BackgroundTransfer::Run(afc_connection* afc, const std::string& source, const std::string& target,
                             int64_t recordedSize, const std::shared_ptr<std::atomic<int>>& after) {
    // The request thread runs in order: the one before has read its file
    // by now.
    if (m_stop || (after && after->load() != kCopyDone)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_ended.notify_all();
        return;
    }
    // The blocks written on a thread of their own, while the next block or
    // the next file is read; a small file's write costs less than that
    // thread.
    constexpr int64_t kWrittenAside = 256 << 10;
    m_copy = std::make_unique<FileCopy>(afc, source, target, recordedSize, recordedSize > kWrittenAside);
    const int read = m_copy->Read([this](uint32_t length) {
        m_delivered += length;
        return !m_stop;
    });
    // What a transfer queued behind this one goes by: the device's side
    // is done with, whatever the disk makes of the last blocks.
    m_outcome->store(read);
    m_copy->AfterWrites([this] {
        const int result = m_copy->Finish();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = true;
        m_result = result;
        m_why = m_copy->Why();
        m_localError = m_copy->WriteError();
        m_done = true;
        m_ended.notify_all();
    });
}

bool BackgroundTransfer::Wait(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_ended.wait_for(lock, wait, [this] { return m_done; });
}

int BackgroundTransfer::Result(CopyReason* why) const {
    if (why) *why = m_why;
    return m_result;
}
