// Device discovery and session: the process-wide device state, and the file
// service a job reads a device through (DeviceSession). Everything here runs
// on the thread that iterates GLib's default main context (the GUI thread,
// or the command line's main thread): the device library delivers its
// callbacks there.
#pragma once

#include "device/aside.h"
#include "device/mobiledevice/MobileDevice.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// True once an attached device has an open session; a detach leaves it set.
extern bool connected;
// The device the layer works with: the one followed (below) that attached
// last, kept after it detaches until another one is followed.
extern am_device* iPhone;

// Which of the attached devices the layer connects to, asks to trust this
// computer and gives its session: by default the one attached last (the
// window); or only the one with a given UDID (the command line, once the
// user or the list of attached devices has picked one). Every attached
// device is known either way. Following a device that is attached now
// connects to it at once.
void FollowLastAttached();
void FollowDevice(const std::string& udid);  // "" follows none for now
// The UDIDs of the devices attached now, in the order they attached.
std::vector<std::string> AttachedDevices();
// The file service of one attach of one device: every file access of a job
// goes through its connection, which the program passes to what reads. The
// program keeps one for the device it works with (the window's, the command
// line's). When a device attaches and gets its session while the service is
// open on a device that has detached (or on another one), it is closed and
// opened anew on that device.
class DeviceSession {
public:
    DeviceSession();
    ~DeviceSession();  // closes the service
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Opens the file service of `iPhone` while `connected`: 0 when open, 1
    // otherwise (Afc() then null).
    int Open();
    // Closes it if open; always 1.
    int Close();
    // The connection, or null.
    afc_connection* Afc() const { return m_afc; }
    // Bumped whenever Afc() stops being the connection it was: its device
    // detaches, or it is closed or replaced (a re-plug opens a new one). A
    // job notes the value when it starts and compares as it goes: once it
    // differs, the job stops as it does on an unplug, and must not go on
    // through the new connection, which may reach another device or a
    // folder it never listed.
    unsigned long Generation() const { return m_generation; }
    // The UDID of the device the service is open on; empty when it is not
    // open or that device has detached.
    std::string Udid() const;
    // After a request that failed (the device stopped answering, or answered
    // out of turn): the service is closed and opened again on the same
    // attach, so that the next request starts in step. The generation stays:
    // it is the same device. False when that device has gone meanwhile.
    bool Renew();
    // Ends the request in flight now, and every later one, until Renew or
    // Open: for a Stop or a Quit that must not wait for a device that does
    // not answer. Safe from any thread.
    void Interrupt();
    // 0 while the service can carry requests; else what ended it: the
    // device stopped answering (kAMDTimeoutError), Interrupt
    // (kAMDCancelledError), an unplug or a close.
    int Error() const { return m_afc ? AFCConnectionGetError(m_afc) : kAMDNotOpenError; }
    // A request failed or was ended: the next job renews the service
    // before its first request.
    void MarkBroken() { m_broken = true; }
    bool Broken() const { return m_broken; }

    // Requests of a job go to the device from this thread of the session's
    // own, so that the thread that runs a window never waits on the device.
    RequestThread& Requests() { return m_requests; }

    // What the device notifications tell every session: `device` has
    // detached; a device (iPhone) has a session now.
    void Detached(am_device* device);
    void Attached();

private:

    RequestThread m_requests;
    afc_connection* m_afc = nullptr;
    am_device* m_device = nullptr;  // the attach m_afc was opened on
    bool m_deviceGone = false;
    bool m_broken = false;
    unsigned long m_generation = 0;
};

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
// What the phone needs from its user while `state` holds, for the windows
// to say: "Unlock your iPhone and tap Trust." and the like; null for None.
const char* PairingRequestText(Pairing state);

// Where the device the layer follows stands, for a window that shows it.
enum class DeviceLink {
    kNone,     // not attached (none followed, or it was unplugged)
    kAsking,   // attached and asking its user something (see `pairing`)
    kSilent,   // attached, but it gives no session and asks nothing
    kSession,  // attached with a session
};
DeviceLink FollowedDeviceLink();

// Whether the device has answered since it was first asked (pending,
// locked, refused): a program that does not wait can tell the user then.
// Back to false with `pairing`.
extern bool pairingAnswered;
// How long the device layer waits between two attempts while the phone is
// locked or its user has not yet answered.
constexpr int kPairingRetryMs = 1500;
// A request on a DeviceSession that gets no answer for this long fails (the
// device stopped answering), and so does every later one on that connection.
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
// Runs on the GUI thread after an attach, a detach, an attempt at a session
// (whatever came of it) or the phone's answer about trust has been handled,
// for a window that shows where the phone stands.
extern std::function<void()> g_deviceChanged;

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

// Ends both notification streams, stops asking for trust, closes every
// DeviceSession's service and clears the device state.
// The program never calls it (notifications last as long as the process);
// tests do, between cases. libusbmuxd waits for its monitor thread here, and
// that thread does not end while the daemon's socket is missing: call it
// while the daemon runs.
void afc_shutdown();
