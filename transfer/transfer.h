// Moving one file's bytes from the device to the disk. No window.
#pragma once

#include "device/aside.h"
#include "device/mobiledevice/MobileDevice.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <time.h>

// Result codes of copying one track.
enum {
    kCopyDone = 0,
    kCopyTargetFailed = 3,  // the target could not be created or written
    kCopySourceFailed = 4,  // the device file could not be opened or read whole
    kCopyDeclined = 5,      // the user kept the existing file
    kCopyStopped = 6,       // the user stopped the job during this file
};

// Why a track was not copied, as the user is told.
enum class CopyReason {
    kNone,              // it was copied
    kDeviceGone,        // the connection to the device was lost (unplugged)
    kStalled,           // the device stopped answering
    kDestinationFault,  // the destination filled, went read-only or away: the job ends
    kReadError,         // the device could not give the whole file
    kWriteError,        // the file could not be written on this computer
    kDeclined,          // the user kept the existing file: a choice, not a miss
    kAlreadyThere,      // the track's file is in the backup already: nothing to copy
    kNoFile,            // the track has no file on the device (no path, or nothing at it)
    kStopped,           // the user stopped the job during this file
};

// Bytes asked of the device per read: the whole transfer buffer, since on a
// USB link every request costs a round trip.
constexpr uint32_t kCopyBlock = 1024000;

// Whether a device-library status means the connection to the device is
// gone (unplugged, or the connection was closed under us).
bool ConnectionLost(int status);

// The size the device reports for a file in its file information: 0 with
// *size set, the device library's status, or -1 when the answer holds no
// size in decimal.
int DeviceFileSize(afc_connection* afc, const std::string& path, int64_t* size);

// Whether a copy may put its file at `target`: nothing is there, a symbolic
// link is there (the link is replaced, never written through), or the
// effective user may write what is there. A file the user could not have
// written is not replaced behind their back by a rename.
bool TargetReplaceable(const std::string& target);

// The hidden file a copy writes before it takes the target's place: in the
// target's folder, "." + the target's name + ".tunesluice-part" (the name cut
// so that it fits one component). One name per target, so that a part file
// a killed copy left behind is found and removed by the next copy of it.
std::string PartFilePath(const std::string& target);

// Whether a file name has the form PartFilePath gives: "." + a name that
// does not begin with "." (no target's does) + ".tunesluice-part".
bool IsPartFileName(const std::string& name);

// Removes from `folder` the part files that copies killed before their end
// left behind: regular files named as IsPartFileName says, of this user,
// with no other name, last changed before `before` (a part file another
// program is writing meanwhile stays). A link, a folder or anything else of
// such a name is left alone. Prints one line per file removed; returns how
// many were.
size_t RemoveLeftPartFiles(const std::string& folder, const struct timespec& before);

// Copies the device file `source` to `target` through `afc`, reading blocks of
// kCopyBlock bytes until the device reports the end of the file; `onBlock`
// runs after each block is written, with its length, and returns false to
// stop the copy there (kCopyStopped).
//
// The bytes go to the target's part file, which takes the target's place
// only once the whole file arrived and was written. When fewer bytes than
// `recordedSize` arrived (or more), the device is asked for the file's size;
// a file shorter than that fails. On any failure the part file is removed
// and an existing target stays as it was, so no partial file ever looks
// copied. Prints one line per failure; `why` (when given) receives the
// reason, kNone on success.
int TransferDeviceFile(afc_connection* afc, const std::string& source, const std::string& target, int64_t recordedSize,
                       const std::function<bool(uint32_t)>& onBlock, CopyReason* why = nullptr);

// TransferDeviceFile on a request thread, so that the device is read while
// the calling thread does other work (a window runs its event loop and
// shows the progress): between the blocks of a long file no request waits
// for that, nor for the disk, which writes each block while the next one is
// read. The caller polls; the file ends as TransferDeviceFile says.
// Destroying it stops the copy and waits for it.
//
// Given `after`, a transfer started before it on the same request thread,
// it is queued behind that one and begins the moment it ends, so that the
// device never waits for the caller between two files; but only when that
// one copied its file whole and this one was not stopped meanwhile. Else
// it never begins (Started() false, nothing asked of the device nor
// written): a failed request may leave the service out of step, and the
// caller decides what comes next.
class FileCopy;

class BackgroundTransfer {
public:
    BackgroundTransfer(RequestThread& requests, afc_connection* afc, const std::string& source,
                       const std::string& target, int64_t recordedSize, const BackgroundTransfer* after = nullptr);
    ~BackgroundTransfer();
    BackgroundTransfer(const BackgroundTransfer&) = delete;
    BackgroundTransfer& operator=(const BackgroundTransfer&) = delete;

    // Waits up to `wait` for the copy to end; true once it has.
    bool Wait(std::chrono::milliseconds wait);
    // Bytes read so far.
    int64_t Delivered() const { return m_delivered; }
    // Ends the copy after the block under way (kCopyStopped).
    void Stop() { m_stop = true; }
    // Once Wait returned true: whether the copy began (see `after`).
    bool Started() const { return m_started; }
    // Once Wait returned true: TransferDeviceFile's result and reason.
    int Result(CopyReason* why) const;
    // Once Wait returned true: the errno of a write on this computer that
    // failed (kWriteError), else 0.
    int LocalError() const { return m_localError; }

private:
    void Run(afc_connection* afc, const std::string& source, const std::string& target, int64_t recordedSize,
             const std::shared_ptr<std::atomic<int>>& after);

    std::atomic<int64_t> m_delivered{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_done = false;  // under m_mutex
    bool m_started = false;
    int m_result = kCopyStopped;
    CopyReason m_why = CopyReason::kStopped;
    int m_localError = 0;
    // The result as a transfer queued after this one reads it: kCopyStopped
    // until this one ended. Shared, since this one may be gone by then.
    std::shared_ptr<std::atomic<int>> m_outcome = std::make_shared<std::atomic<int>>(kCopyStopped);
    std::shared_ptr<RequestThread::Pending> m_running;
    std::unique_ptr<FileCopy> m_copy;  // from the request thread's start of the copy on
};
