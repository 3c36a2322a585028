// What the parts of the device library share: the handle records and the
// hand-over of events from library threads to the main thread.
#pragma once

#include "device/mobiledevice/MobileDevice.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/service.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace md {

// First word of every handle, so that a description can tell them apart and
// a stray pointer of the wrong kind is refused.
enum Kind : uint32_t {
    kDevice = 0x41444556,          // "ADEV"
    kSubscription = 0x4153554e,    // "ASUN"
    kRecoveryDevice = 0x41524543,  // "AREC"
    kConnection = 0x4146434e,      // "AFCN"
    kClosedConnection = 0x41464358,  // "AFCX": closed; the record stays
    kFolder = 0x41464344,          // "AFCD"
    kInfo = 0x41464349,            // "AFCI"
};

// Runs `task` on the thread that iterates GLib's default main context, in
// the order posted. Safe from any thread.
void PostToMainThread(std::function<void()> task);

// Status from the codes of the libraries underneath.
inline int FromDevice(int code) { return code == 0 ? 0 : kAMDDeviceErrorBase - code; }
inline int FromLockdown(int code) { return code == 0 ? 0 : kAMDLockdownErrorBase - code; }
inline int FromRecovery(int code) { return code == 0 ? 0 : kAMDRecoveryErrorBase - code; }
inline int FromMux(int code) { return code == 0 ? 0 : kAMDMuxErrorBase + (code < 0 ? -code : code); }

// Whether a recovery-mode record's USB product id is a DFU mode.
bool IsDfu(uint32_t mode);

// Recovery-mode log (AMRestoreEnableFileLogging); no-op until enabled.
void RecoveryLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Frees the AFC client and service descriptor a connection holds (the
// record stays); `detached` makes later calls fail with
// kAMDDeviceDetachedError rather than kAMDNotOpenError. Waits for a call in
// flight on the connection to end.
void ReleaseConnection(afc_connection* connection, bool detached);

// Ends a connection's call in flight and every later one with `status`
// (kAMDTimeoutError, kAMDCancelledError); the first reason stays. Any thread.
void BreakConnection(afc_connection* connection, int status);
// A connection with an io_timeout is watched for calls that take longer.
void WatchConnection(afc_connection* connection);
void UnwatchConnection(afc_connection* connection);

}  // namespace md

struct am_device {
    uint32_t kind;
    uint32_t handle;  // usbmuxd device id of this attach
    std::string udid;
    bool attached;
    idevice_t idevice;
    lockdownd_client_t lockdown;
    bool session;
    bool pairing;                   // a pair request is under way
    std::list<std::string> values;  // texts handed out by AMDeviceCopyValue
    std::vector<afc_connection*> connections;  // not yet closed
};

// Its calls may come from another thread than the main one (a copy reads on
// a thread of its own) while the main thread closes it or its device goes.
struct afc_connection {
    // Atomic: checked before the lock is taken, changed once by the close.
    std::atomic<uint32_t> kind;  // kConnection, or kClosedConnection once closed
    am_device* device;
    // Held by every call that uses `afc` and by the release of what the
    // connection holds: a call in flight ends before the client is freed,
    // and a later call finds it gone.
    std::mutex mutex;
    // Set by the release before it waits for the lock, to what later calls
    // fail with: a thread calling in a loop would otherwise take the lock
    // again and again while the release waits.
    std::atomic<int> releasing;
    lockdownd_service_descriptor_t service;
    service_client_t client;  // the service's own connection, under `afc`; null until AFCConnectionOpen
    afc_client_t afc;         // null until AFCConnectionOpen
    bool detached;            // its device has gone: nothing more to reach
    // Set by a stall (kAMDTimeoutError) or AFCConnectionInvalidate
    // (kAMDCancelledError): what every call fails with from then on.
    std::atomic<int> broken;
    // The socket under `client`, shut down to end a call in flight; -1 when
    // none. Under fd_mutex, so that a number already closed (and perhaps
    // another file's now) is never shut down.
    std::mutex fd_mutex;
    int fd;
    unsigned int io_timeout;            // seconds; 0 for no limit
    std::atomic<int64_t> call_started;  // when the call in flight began (steady ms), 0 between calls
};
static_assert(offsetof(afc_connection, kind) == 0 && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the kind is the record's first word, as in every handle");

// Fixed layout: the first 32 bytes are what a diagnostic dump shows.
struct am_recovery_device {
    uint32_t kind;
    uint32_t mode;  // USB product id: 0x1280..0x1283 recovery, 0x1227 DFU
    uint64_t ecid;
    uint32_t cpid;
    uint32_t bdid;
    uint32_t cprv;
    uint32_t ibfl;
    char serial[256];
    bool attached;
};
static_assert(offsetof(am_recovery_device, serial) == 32, "the dumped head is 32 bytes");
