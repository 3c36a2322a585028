/* The device library: the MobileDevice operations the program uses, over
 * libimobiledevice, libusbmuxd, libplist and libirecovery.
 *
 * The program opens the library at run time (dlopen) and never links to it.
 * Every callback is delivered on the thread that runs GLib's default main
 * context (the GUI thread), never on a library thread.
 *
 * Statuses: 0 is success, anything else a failure; _AMSGetErrorReasonForErrorCode
 * gives the text of any status. Handles belong to the library; the caller
 * closes only AFC connections, folders, information records and files.
 *
 * What an attach makes (the lockdownd connection, service descriptors, AFC
 * clients, copied values) is released when that device detaches. Device and
 * connection handles stay valid afterwards, so that a pointer kept anywhere
 * never dangles: calls on them fail at once with kAMDDeviceDetachedError
 * (or kAMDNotOpenError once closed). Each keeps a record of some dozens of
 * bytes for the life of the process.
 *
 * The AFC calls on a connection (AFCFileRef*, AFCDirectoryOpen,
 * AFCFileInfoOpen) may run on any thread, one at a time per connection; its
 * close, and the release when its device detaches, wait for the call in
 * flight. Everything else belongs to the thread that runs the callbacks. */
#ifndef TUNESLUICE_MOBILEDEVICE_H
#define TUNESLUICE_MOBILEDEVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AMD_API __attribute__((visibility("default")))

typedef struct am_device am_device;
typedef struct am_device_notification am_device_notification;
typedef struct am_recovery_device am_recovery_device;
typedef struct afc_connection afc_connection;
typedef struct afc_directory afc_directory;
typedef struct afc_dictionary afc_dictionary;
typedef uint64_t afc_file_ref;

/* Messages of a normal-mode notification. */
enum {
    ADNCI_MSG_CONNECTED = 1,
    ADNCI_MSG_DISCONNECTED = 2
};

typedef struct am_device_notification_callback_info {
    am_device* dev;
    unsigned int msg;
} am_device_notification_callback_info;

typedef void (*am_device_notification_callback)(am_device_notification_callback_info* info);
typedef void (*am_restore_device_notification_callback)(am_recovery_device* device);

/* Statuses. 1..99 are the AFC protocol's own codes as the device sends them
 * (8 object not found, 4 read error on a file listed as a folder, 30 the
 * connection to the device is gone ...). The ranges below carry the code of
 * the library underneath: base + the code's magnitude. */
enum {
    kAMDSuccess = 0,
    kAMDInvalidArgumentError = 100,
    kAMDNotLoadedError = 101,          /* the device library is not loaded */
    kAMDNotConnectedError = 102,       /* AMDeviceConnect has not succeeded */
    kAMDNoPairRecordError = 103,       /* no pair record, or one without HostID */
    kAMDNoSessionError = 104,          /* the operation needs a session */
    kAMDReadOnlyError = 105,           /* an open mode that could write */
    kAMDNotOpenError = 106,            /* AFCConnectionOpen has not succeeded */
    kAMDFileLoggingError = 107,        /* the log file cannot be opened */
    kAMDUnsupportedError = 108,
    kAMDDeviceDetachedError = 109,     /* the device of this handle has detached */
    kAMDInProgressError = 110,         /* a pair request for the device is under way */
    kAMDTimeoutError = 111,            /* a request got no answer within the connection's io_timeout */
    kAMDCancelledError = 112,          /* AFCConnectionInvalidate ended the connection */
    kAMDDeviceErrorBase = 200,         /* + -idevice_error_t */
    kAMDLockdownErrorBase = 300,       /* + -lockdownd_error_t (up to 556) */
    /* lockdownd's answers about pairing, by its error names: */
    kAMDPasswordProtectedError = kAMDLockdownErrorBase + 17,            /* locked with a passcode */
    kAMDUserDeniedPairingError = kAMDLockdownErrorBase + 18,            /* "Don't Trust" tapped */
    kAMDPairingDialogResponsePendingError = kAMDLockdownErrorBase + 19, /* "Trust?" not yet answered */
    kAMDInvalidHostIDError = kAMDLockdownErrorBase + 21,                /* the device does not know the host */
    kAMDRecoveryErrorBase = 600,       /* + -irecv_error_t (up to 855) */
    kAMDMuxErrorBase = 900             /* + errno from libusbmuxd */
};

/* Device notifications (normal mode). The callback gets one record per
 * attach (ADNCI_MSG_CONNECTED) and detach (ADNCI_MSG_DISCONNECTED); every
 * attach names a new device handle. The three option words must be 0. */
AMD_API int AMDeviceNotificationSubscribe(am_device_notification_callback callback, unsigned int options0,
                                          unsigned int options1, unsigned int options2,
                                          am_device_notification** subscription);
/* Ends a subscription; events not yet delivered to it are dropped. */
AMD_API int AMDeviceNotificationUnsubscribe(am_device_notification* subscription);

/* Session with a device in normal mode, in calling order. */
AMD_API int AMDeviceConnect(am_device* device);
/* Ends the lockdownd connection (and the session on it) that AMDeviceConnect
 * made; AFC connections stay open. AMDeviceConnect connects anew. */
AMD_API int AMDeviceDisconnect(am_device* device);
AMD_API int AMDeviceIsPaired(am_device* device); /* non-zero = paired */
AMD_API int AMDeviceValidatePairing(am_device* device);
AMD_API int AMDeviceStartSession(am_device* device);
AMD_API unsigned int AMDeviceGetConnectionID(am_device* device);
/* The device's UDID, or null for no device handle. It belongs to the handle
 * and stays valid after the device has detached. */
AMD_API const char* AMDeviceCopyDeviceIdentifier(am_device* device);
/* The device's value for key as text (numbers in decimal, booleans as
 * "true"/"false"), or null. The text belongs to the device handle and lasts
 * until the device detaches. */
AMD_API const char* AMDeviceCopyValue(am_device* device, const char* domain, const char* key);
/* Asks the device to pair with this computer: lockdownd's Pair request, which
 * makes an unlocked phone show "Trust This Computer?". The pair record is
 * kept where libimobiledevice keeps it (usbmuxd's store). Making the host's
 * keys takes a while, so the request runs on a library thread and the call
 * returns at once: 0 when the request is under way. `callback` then gets the
 * device, the answer and `context` on the GUI thread: 0 = paired,
 * kAMDPairingDialogResponsePendingError = the dialog shows and is not yet
 * answered, kAMDUserDeniedPairingError = the user tapped "Don't Trust",
 * kAMDPasswordProtectedError = the phone is locked, anything else a failure.
 * No answer comes for a device that has detached meanwhile. */
typedef void (*am_device_pairing_callback)(am_device* device, int status, void* context);
AMD_API int AMDeviceRequestPairing(am_device* device, am_device_pairing_callback callback, void* context);
/* Starts a service; *handle receives a service handle that AFCConnectionOpen
 * turns into a connection, or that AFCConnectionClose releases. */
AMD_API int AMDeviceStartService(am_device* device, const char* service, afc_connection** handle,
                                 unsigned int* unused);

/* AFC. With io_timeout (seconds; 0 for none), a request that gets no
 * answer for that long fails with kAMDTimeoutError, and so does every later
 * one: a device that stopped answering may answer a late request out of
 * step, so the connection is done with. Close it and start the service
 * again. */
AMD_API int AFCConnectionOpen(afc_connection* handle, unsigned int io_timeout, afc_connection** connection);
/* Ends the connection at once from any thread, a request in flight
 * included: it and every later one fail with kAMDCancelledError. For a
 * program that must stop now rather than wait for a device's answer. */
AMD_API int AFCConnectionInvalidate(afc_connection* connection);
/* 0 while the connection can carry requests; else what every request on it
 * fails with now (kAMDTimeoutError, kAMDCancelledError, kAMDDeviceDetachedError,
 * kAMDNotOpenError). Asks nothing of the device. */
AMD_API int AFCConnectionGetError(afc_connection* connection);
AMD_API int AFCConnectionClose(afc_connection* connection);
AMD_API int AFCDirectoryOpen(afc_connection* connection, const char* path, afc_directory** folder);
/* Next entry name ("." and ".." included); *name is null at the end. The
 * name stays valid until the next read or the close. */
AMD_API int AFCDirectoryRead(afc_connection* connection, afc_directory* folder, const char** name);
AMD_API int AFCDirectoryClose(afc_connection* connection, afc_directory* folder);
AMD_API int AFCFileInfoOpen(afc_connection* connection, const char* path, afc_dictionary** info);
/* Next key and value; both null at the end. Valid until the close. */
AMD_API int AFCKeyValueRead(afc_dictionary* info, const char** key, const char** value);
AMD_API int AFCKeyValueClose(afc_dictionary* info);
/* Modes 1 and 2 open for reading; the library never writes to a device and
 * refuses every other mode with kAMDReadOnlyError. */
AMD_API int AFCFileRefOpen(afc_connection* connection, const char* path, uint64_t mode, afc_file_ref* file);
/* *length in: bytes wanted; out: bytes delivered (0 at the end of the file). */
AMD_API int AFCFileRefRead(afc_connection* connection, afc_file_ref file, void* buffer, uint32_t* length);
/* Moves the read position: whence 0 from the start, 1 from the current
 * position, 2 from the end (as lseek's SEEK_SET, SEEK_CUR, SEEK_END). */
AMD_API int AFCFileRefSeek(afc_connection* connection, afc_file_ref file, int64_t offset, uint64_t whence);
/* The read position. */
AMD_API int AFCFileRefTell(afc_connection* connection, afc_file_ref file, uint64_t* offset);
AMD_API int AFCFileRefClose(afc_connection* connection, afc_file_ref file);

/* Recovery and DFU mode (libirecovery). Registering again replaces the
 * callbacks. The last two arguments must be 0. */
AMD_API int AMRestoreRegisterForDeviceNotifications(am_restore_device_notification_callback dfu_connect,
                                                    am_restore_device_notification_callback recovery_connect,
                                                    am_restore_device_notification_callback dfu_disconnect,
                                                    am_restore_device_notification_callback recovery_disconnect,
                                                    unsigned int options, void* context);
AMD_API int AMRestoreUnregisterForDeviceNotifications(void);
/* The record of the device now attached in recovery mode, or null when none
 * is. libirecovery knows devices by USB, not by usbmuxd connection id, so the
 * id only names the request. */
AMD_API am_recovery_device* AMRestoreModeDeviceCreate(unsigned int unused0, unsigned int connection_id,
                                                      unsigned int unused1);
/* Appends recovery-mode activity (attach, detach, commands) to the file. */
AMD_API int AMRestoreEnableFileLogging(const char* path);

/* A newly allocated UTF-8 description of any handle of this library (or
 * null); release it with AMFreeDescription. */
AMD_API char* AMCopyDescription(const void* object);
AMD_API void AMFreeDescription(char* description);

/* The text of a status; never null. */
AMD_API const char* _AMSGetErrorReasonForErrorCode(int status);

/* Private: sends a text command to a device in recovery mode. */
AMD_API int _AMRecoveryModeDeviceSendCommand(am_recovery_device* device, const char* command);

#ifdef __cplusplus
}
#endif

#endif
