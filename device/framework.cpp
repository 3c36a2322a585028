/*
 * Defines the device library's C functions inside the program, so that callers link as usual while
 * the library itself is looked up at run time. framework_bind fills one table, g_ops, by symbol
 * name, and each wrapper forwards its arguments through its slot there. Where a slot is empty,
 * before binding or because the library lacks that symbol, the wrapper falls back instead of
 * calling a null pointer. One list of names drives both table and binding, so those two cannot
 * drift apart; the wrappers are written out by hand.
 */
#include "device/framework.h"

#include <dlfcn.h>

// A new operation needs an entry here, a declaration in the header and a wrapper below.
// X(AMDeviceConnect), for instance, becomes a member AMDeviceConnect of the table and then a dlsym
// of "AMDeviceConnect".
#define FRAMEWORK_OPERATIONS(X)                   \
    X(AMDeviceNotificationSubscribe)              \
    X(AMDeviceNotificationUnsubscribe)            \
    X(AMDeviceConnect)                            \
    X(AMDeviceDisconnect)                         \
    X(AMDeviceRequestPairing)                     \
    X(AMDeviceIsPaired)                           \
    X(AMDeviceValidatePairing)                    \
    X(AMDeviceStartSession)                       \
    X(AMDeviceGetConnectionID)                    \
    X(AMDeviceCopyDeviceIdentifier)               \
    X(AMDeviceCopyValue)                          \
    X(AMDeviceStartService)                       \
    X(AFCConnectionOpen)                          \
    X(AFCConnectionInvalidate)                    \
    X(AFCConnectionGetError)                      \
    X(AFCConnectionClose)                         \
    X(AFCDirectoryOpen)                           \
    X(AFCDirectoryRead)                           \
    X(AFCDirectoryClose)                          \
    X(AFCFileInfoOpen)                            \
    X(AFCKeyValueRead)                            \
    X(AFCKeyValueClose)                           \
    X(AFCFileRefOpen)                             \
    X(AFCFileRefRead)                             \
    X(AFCFileRefSeek)                             \
    X(AFCFileRefTell)                             \
    X(AFCFileRefClose)                            \
    X(AMRestoreRegisterForDeviceNotifications)    \
    X(AMRestoreUnregisterForDeviceNotifications)  \
    X(AMRestoreModeDeviceCreate)                  \
    X(AMRestoreEnableFileLogging)                 \
    X(AMCopyDescription)                          \
    X(AMFreeDescription)                          \
    X(_AMSGetErrorReasonForErrorCode)

namespace {

// decltype(&::name) takes each pointer's type from the declared function, so a changed declaration
// changes the slot with it. The leading :: is needed because the member has the same name as the
// function.
struct Operations {
#define DECLARE(name) decltype(&::name) name = nullptr;
    FRAMEWORK_OPERATIONS(DECLARE)
#undef DECLARE
};

// Plain pointers without a lock: binding has to be finished before another thread calls a wrapper.
Operations g_ops;

}  // namespace

// Slots are filled one by one, and a symbol that is not found leaves its own slot null without
// stopping the rest. `handle` has to be the library's own: a search of the global scope could find
// the wrappers below, which would then call themselves.
void framework_bind(void* handle) {
#define BIND(name) g_ops.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));
    FRAMEWORK_OPERATIONS(BIND)
#undef BIND
}

// The program's side of each operation: forward to the library when bound.
#define CALL(name, fallback, ...) return g_ops.name ? g_ops.name(__VA_ARGS__) : fallback

extern "C" {

// On the fallback nothing is written to `*subscription`, so callers must test the status before
// using it. The same goes for the other wrappers with output pointers.
int AMDeviceNotificationSubscribe(am_device_notification_callback callback, unsigned int o0, unsigned int o1,
                                  unsigned int o2, am_device_notification** subscription) {
    CALL(AMDeviceNotificationSubscribe, kAMDNotLoadedError, callback, o0, o1, o2, subscription);
}
int AMDeviceNotificationUnsubscribe(am_device_notification* subscription) {
    CALL(AMDeviceNotificationUnsubscribe, kAMDNotLoadedError, subscription);
}
int AMDeviceConnect(am_device* device) {
    CALL(AMDeviceConnect, kAMDNotLoadedError, device);
}
int AMDeviceDisconnect(am_device* device) {
    CALL(AMDeviceDisconnect, kAMDNotLoadedError, device);
}
int AMDeviceRequestPairing(am_device* device, am_device_pairing_callback callback, void* context) {
    CALL(AMDeviceRequestPairing, kAMDNotLoadedError, device, callback, context);
}
// Falls back to 0, not to kAMDNotLoadedError as its neighbours do, so this result alone does not
// show that the library is missing.
int AMDeviceIsPaired(am_device* device) {
    CALL(AMDeviceIsPaired, 0, device);
}
int AMDeviceValidatePairing(am_device* device) {
    CALL(AMDeviceValidatePairing, kAMDNotLoadedError, device);
}
int AMDeviceStartSession(am_device* device) {
    CALL(AMDeviceStartSession, kAMDNotLoadedError, device);
}
unsigned int AMDeviceGetConnectionID(am_device* device) {
    CALL(AMDeviceGetConnectionID, 0u, device);
}
// Null is the fallback here and in AMDeviceCopyValue, as a pointer result leaves no room for a
// status.
const char* AMDeviceCopyDeviceIdentifier(am_device* device) {
    CALL(AMDeviceCopyDeviceIdentifier, nullptr, device);
}
const char* AMDeviceCopyValue(am_device* device, const char* domain, const char* key) {
    CALL(AMDeviceCopyValue, nullptr, device, domain, key);
}
int AMDeviceStartService(am_device* device, const char* service, afc_connection** handle, unsigned int* unused) {
    CALL(AMDeviceStartService, kAMDNotLoadedError, device, service, handle, unused);
}
int AFCConnectionOpen(afc_connection* handle, unsigned int io_timeout, afc_connection** connection) {
    CALL(AFCConnectionOpen, kAMDNotLoadedError, handle, io_timeout, connection);
}
int AFCConnectionInvalidate(afc_connection* connection) {
    CALL(AFCConnectionInvalidate, kAMDNotLoadedError, connection);
}
int AFCConnectionGetError(afc_connection* connection) {
    CALL(AFCConnectionGetError, kAMDNotLoadedError, connection);
}
int AFCConnectionClose(afc_connection* connection) {
    CALL(AFCConnectionClose, kAMDNotLoadedError, connection);
}
int AFCDirectoryOpen(afc_connection* connection, const char* path, afc_directory** folder) {
    CALL(AFCDirectoryOpen, kAMDNotLoadedError, connection, path, folder);
}
// A loop over a folder has to stop on the status as well as on the name, since `*name` keeps its
// old value when the call is not bound.
int AFCDirectoryRead(afc_connection* connection, afc_directory* folder, const char** name) {
    CALL(AFCDirectoryRead, kAMDNotLoadedError, connection, folder, name);
}
int AFCDirectoryClose(afc_connection* connection, afc_directory* folder) {
    CALL(AFCDirectoryClose, kAMDNotLoadedError, connection, folder);
}
int AFCFileInfoOpen(afc_connection* connection, const char* path, afc_dictionary** info) {
    CALL(AFCFileInfoOpen, kAMDNotLoadedError, connection, path, info);
}
int AFCKeyValueRead(afc_dictionary* info, const char** key, const char** value) {
    CALL(AFCKeyValueRead, kAMDNotLoadedError, info, key, value);
}
int AFCKeyValueClose(afc_dictionary* info) {
    CALL(AFCKeyValueClose, kAMDNotLoadedError, info);
}
int AFCFileRefOpen(afc_connection* connection, const char* path, uint64_t mode, afc_file_ref* file) {
    CALL(AFCFileRefOpen, kAMDNotLoadedError, connection, path, mode, file);
}
// Unbound, neither `buffer` nor `*length` is touched, so `*length` still holds what the caller put
// there and must not be taken for a count of bytes read.
int AFCFileRefRead(afc_connection* connection, afc_file_ref file, void* buffer, uint32_t* length) {
    CALL(AFCFileRefRead, kAMDNotLoadedError, connection, file, buffer, length);
}
int AFCFileRefSeek(afc_connection* connection, afc_file_ref file, int64_t offset, uint64_t whence) {
    CALL(AFCFileRefSeek, kAMDNotLoadedError, connection, file, offset, whence);
}
int AFCFileRefTell(afc_connection* connection, afc_file_ref file, uint64_t* offset) {
    CALL(AFCFileRefTell, kAMDNotLoadedError, connection, file, offset);
}
int AFCFileRefClose(afc_connection* connection, afc_file_ref file) {
    CALL(AFCFileRefClose, kAMDNotLoadedError, connection, file);
}
int AMRestoreRegisterForDeviceNotifications(am_restore_device_notification_callback dfu_connect,
                                            am_restore_device_notification_callback recovery_connect,
                                            am_restore_device_notification_callback dfu_disconnect,
                                            am_restore_device_notification_callback recovery_disconnect,
                                            unsigned int options, void* context) {
    CALL(AMRestoreRegisterForDeviceNotifications, kAMDNotLoadedError, dfu_connect, recovery_connect, dfu_disconnect,
         recovery_disconnect, options, context);
}
// With no further arguments __VA_ARGS__ is empty, and CALL expands to a call with empty
// parentheses.
int AMRestoreUnregisterForDeviceNotifications(void) {
    CALL(AMRestoreUnregisterForDeviceNotifications, kAMDNotLoadedError);
}
am_recovery_device* AMRestoreModeDeviceCreate(unsigned int u0, unsigned int connection_id, unsigned int u1) {
    CALL(AMRestoreModeDeviceCreate, nullptr, u0, connection_id, u1);
}
int AMRestoreEnableFileLogging(const char* path) {
    CALL(AMRestoreEnableFileLogging, kAMDNotLoadedError, path);
}
char* AMCopyDescription(const void* object) {
    CALL(AMCopyDescription, nullptr, object);
}
// Returns nothing, so CALL, which returns a value, does not fit. Before binding it does nothing,
// and AMCopyDescription has then handed out only null.
void AMFreeDescription(char* description) {
    if (g_ops.AMFreeDescription) g_ops.AMFreeDescription(description);
}
// The fallback is a string literal that ignores `status`, so callers get printable text even
// before binding.
const char* _AMSGetErrorReasonForErrorCode(int status) {
    CALL(_AMSGetErrorReasonForErrorCode, "the device library is not loaded", status);
}

}  // extern "C"
