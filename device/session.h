// Device discovery and session: the process-wide device state and the entry
// points the windows call. Everything here runs on the GUI thread: the device
// library delivers its callbacks there.
#pragma once

#include "device/mobiledevice/MobileDevice.h"

#include <cstdio>
#include <functional>
#include <string>

// True once an attached device has an open session; a detach leaves it set.
extern bool connected;
// The device the last normal-mode notification named.
extern am_device* iPhone;
// The AFC connection every file access goes through, or null. When a device
// attaches and gets its session while hAFC belongs to a device that has
// detached (or to another one), hAFC is closed and opened anew on it.
extern afc_connection* hAFC;

// Bumped whenever hAFC stops being the connection it was: its device
// detaches, or hAFC is closed or replaced (a re-plug opens a new one). A job
// that reads through hAFC and lets the event loop run notes the value when
// it starts and compares after every yield: once it differs, the job stops
// as it does on an unplug, and must not go on through the new hAFC, which
// may reach another device or a folder it never listed.
extern unsigned long afc_generation;

// Where asking the attached device to trust this computer stands; the
// search dialog shows it. Back to None when that device detaches, attaches
// anew or has its session.
enum class Pairing {
    None,             // nothing asked, or nothing asked any more
    WaitingForTrust,  // the phone was asked; "Trust This Computer?" awaits the user
    Locked,           // the phone is locked with its passcode: it cannot ask
    Refused,          // "Don't Trust" was tapped: not asked again until a re-plug
};
extern Pairing pairing;
// How long the device layer waits between two attempts while the phone is
// locked or its user has not yet answered.
constexpr int kPairingRetryMs = 1500;
// A request on hAFC that gets no answer for this long fails (the device
// stopped answering), and so does every later one on that connection.
constexpr unsigned kStallSeconds = 10;

// True while a device is attached in recovery mode.
extern bool rconnected;
// The device library's private recovery-command routine.
extern int (*wsendCommandToDevice)(am_recovery_device* device, const char* command);

// Loads the device library and subscribes to both notification streams:
// 0 when both are registered, 1 on any failure.
int afc_main();
// Connects to iPhone, checks its pairing and starts a session: 1 when open.
// A device that is not paired, or whose pair record it no longer accepts,
// is asked to pair, and a locked one waited for: both are tried again every
// kPairingRetryMs on GLib's default main context while the device stays
// attached (see `pairing`); connected is then set when the session opens.
int connect();
// Opens hAFC on the session: 0 when open, 1 otherwise (hAFC then null).
int open_afc();
// The UDID of the device hAFC is open on; empty when it is not open.
std::string afc_udid();
// Runs on the GUI thread after an attach, a detach or a new session has
// been handled, for a window that shows whose library it lists.
extern std::function<void()> g_deviceChanged;
// Closes hAFC if open and clears it; always 1.
int sh_exit();

void device_notification_callback(am_device_notification_callback_info* info);
void recovery_connect_callback(am_recovery_device* device);
void recovery_disconnect_callback(am_recovery_device* device);
void dfu_connect_callback(am_recovery_device* device);
void dfu_disconnect_callback(am_recovery_device* device);
int sendCommandToDevice(am_recovery_device* device, const char* command);

// The recovery console: prompts, reads lines from `in` and sends each
// non-empty one to the device, while rconnected is set. Ends at the end of
// the input.
void recovery_console(am_recovery_device* device, FILE* in);

// Diagnostic printers.
void describe255(const void* object);
void hexdump(const void* data, int length);
void GhettoCFStringPrint(const char* text);

// Where afc_main finds the device library: $TUNESLUICE_MOBILEDEVICE when set,
// else the library's place relative to the running program (the build tree
// and the installed tree have the same layout).
std::string mobiledevice_path();

// Ends both notification streams, stops asking for trust, closes hAFC and
// clears the device state.
// The program never calls it (notifications last as long as the process);
// tests do, between cases. libusbmuxd waits for its monitor thread here, and
// that thread does not end while the daemon's socket is missing: call it
// while the daemon runs.
void afc_shutdown();
