// The texts of the device library: status reasons and handle descriptions.
#include "device/mobiledevice/internal.h"

#include <libirecovery.h>

#include <glib.h>

namespace {

const char* AfcReason(int code) {
    switch (code) {
    case 1: return "unknown AFC error";
    case 2: return "AFC packet header invalid";
    case 3: return "device out of resources";
    case 4: return "read error (not a folder?)";
    case 5: return "write error";
    case 6: return "unknown AFC packet type";
    case 7: return "invalid argument";
    case 8: return "no such file or folder";
    case 9: return "is a folder";
    case 10: return "permission denied";
    case 11: return "AFC service not connected";
    case 12: return "AFC operation timed out";
    case 13: return "too much data";
    case 14: return "end of data";
    case 15: return "AFC operation not supported";
    case 16: return "already exists";
    case 17: return "busy";
    case 18: return "no space left on the device";
    case 19: return "operation would block";
    case 20: return "input/output error";
    case 21: return "operation interrupted";
    case 22: return "operation in progress";
    case 23: return "device-side internal error";
    case 30: return "connection to the device lost";
    case 31: return "out of memory";
    case 32: return "short reply from the device";
    case 33: return "folder not empty";
    default: return nullptr;
    }
}

const char* DeviceReason(int code) {
    switch (code) {
    case 1: return "invalid argument";
    case 2: return "cannot reach the device through usbmuxd";
    case 3: return "no such device";
    case 4: return "not enough data";
    case 6: return "TLS error";
    case 7: return "timed out";
    default: return nullptr;
    }
}

const char* LockdownReason(int code) {
    switch (code) {
    case 1: return "lockdownd: invalid argument";
    case 2: return "lockdownd: invalid configuration";
    case 3: return "lockdownd: malformed property list";
    case 4: return "lockdownd: pairing failed";
    case 5: return "lockdownd: TLS error";
    case 6: return "lockdownd: dictionary error";
    case 7: return "lockdownd: no reply in time";
    case 8: return "lockdownd: connection to the device failed";
    case 9: return "lockdownd: no session running";
    case 10: return "lockdownd: invalid response";
    case 11: return "lockdownd: missing key";
    case 12: return "lockdownd: missing value";
    case 13: return "lockdownd: value may not be read";
    case 14: return "lockdownd: value may not be set";
    case 15: return "lockdownd: value may not be removed";
    case 16: return "lockdownd: immutable value";
    case 17: return "lockdownd: device is locked with a passcode";
    case 18: return "lockdownd: the user denied pairing";
    case 19: return "lockdownd: waiting for the user to trust this computer";
    case 20: return "lockdownd: missing host id";
    case 21: return "lockdownd: invalid host id";
    case 22: return "lockdownd: session already active";
    case 23: return "lockdownd: session inactive";
    case 24: return "lockdownd: missing session id";
    case 25: return "lockdownd: invalid session id";
    case 26: return "lockdownd: missing service";
    case 27: return "lockdownd: invalid service";
    case 28: return "lockdownd: service limit reached";
    case 29: return "lockdownd: missing pair record";
    case 30: return "lockdownd: saving the pair record failed";
    case 31: return "lockdownd: invalid pair record";
    case 32: return "lockdownd: invalid activation record";
    case 33: return "lockdownd: missing activation record";
    case 34: return "lockdownd: service prohibited";
    case 35: return "lockdownd: escrow locked";
    case 36: return "lockdownd: pairing prohibited over this connection";
    case 37: return "lockdownd: Find My protection";
    case 38: return "lockdownd: managed configuration protection";
    case 39: return "lockdownd: managed configuration challenge required";
    case 256: return "lockdownd: unknown error";
    default: return nullptr;
    }
}

}  // namespace

extern "C" {

const char* _AMSGetErrorReasonForErrorCode(int status) {
    const char* reason = nullptr;
    if (status == 0) return "success";
    if (status > 0 && status < kAMDInvalidArgumentError) reason = AfcReason(status);
    switch (status) {
    case kAMDInvalidArgumentError: return "invalid argument";
    case kAMDNotLoadedError: return "the device library is not loaded";
    case kAMDNotConnectedError: return "not connected to the device";
    case kAMDNoPairRecordError: return "the device is not paired with this computer";
    case kAMDNoSessionError: return "no session with the device";
    case kAMDReadOnlyError: return "refused: the device is only ever read";
    case kAMDNotOpenError: return "the AFC connection is not open";
    case kAMDFileLoggingError: return "cannot open the log file";
    case kAMDUnsupportedError: return "not supported";
    case kAMDDeviceDetachedError: return "the device has been unplugged";
    case kAMDInProgressError: return "a pair request is already under way";
    case kAMDTimeoutError: return "the device stopped answering";
    case kAMDCancelledError: return "the connection was ended by the program";
    default: break;
    }
    if (status > kAMDDeviceErrorBase && status < kAMDLockdownErrorBase)
        reason = DeviceReason(status - kAMDDeviceErrorBase);
    else if (status > kAMDLockdownErrorBase && status < kAMDRecoveryErrorBase)
        reason = LockdownReason(status - kAMDLockdownErrorBase);
    else if (status > kAMDRecoveryErrorBase && status < kAMDMuxErrorBase)
        reason = irecv_strerror(static_cast<irecv_error_t>(kAMDRecoveryErrorBase - status));
    else if (status > kAMDMuxErrorBase && status < kAMDMuxErrorBase + 4096)
        reason = g_strerror(status - kAMDMuxErrorBase);
    return reason ? reason : "unknown error";
}

char* AMCopyDescription(const void* object) {
    if (!object) return nullptr;
    switch (*static_cast<const uint32_t*>(object)) {
    case md::kDevice: {
        auto* d = static_cast<const am_device*>(object);
        return g_strdup_printf("<AMDevice %s, connection %u, %s>", d->udid.c_str(), d->handle,
                               d->attached ? "attached" : "detached");
    }
    case md::kRecoveryDevice: {
        auto* r = static_cast<const am_recovery_device*>(object);
        bool dfu = md::IsDfu(r->mode);
        return g_strdup_printf("<AMRecoveryModeDevice %s mode, ECID 0x%016llx, CPID 0x%04x, BDID 0x%02x, serial %s, %s>",
                               dfu ? "DFU" : "recovery", static_cast<unsigned long long>(r->ecid), r->cpid, r->bdid,
                               r->serial, r->attached ? "attached" : "detached");
    }
    case md::kConnection:
    case md::kClosedConnection: {
        auto* c = static_cast<const afc_connection*>(object);
        const char* state = c->kind == md::kClosedConnection ? "closed"
                            : c->detached                    ? "device unplugged"
                            : c->afc                         ? "open"
                                                             : "service started";
        return g_strdup_printf("<AFCConnection %s, device %s>", state, c->device ? c->device->udid.c_str() : "?");
    }
    default:
        return nullptr;
    }
}

void AMFreeDescription(char* description) {
    g_free(description);
}

}  // extern "C"
