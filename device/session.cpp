#include "device/session.h"

#include "common/diag.h"
#include "common/ownfile.h"
#include "device/framework.h"

#include <dlfcn.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef TUNESLUICE_MOBILEDEVICE_RELPATH
#error "TUNESLUICE_MOBILEDEVICE_RELPATH comes from the build"
#endif

bool connected = false;
am_device* iPhone = nullptr;
Pairing pairing = Pairing::None;
bool pairingAnswered = false;
bool rconnected = false;
int (*wsendCommandToDevice)(am_recovery_device*, const char*) = nullptr;
std::function<void()> g_deviceChanged;

namespace {

using diag::Put;
using diag::Say;

am_device_notification* g_subscription = nullptr;

// The attached device that is asked to pair or waited for (iPhone at the
// time), or null; the pending retry's GLib source.
am_device* g_waiting = nullptr;
guint g_retry = 0;
// Every DeviceSession of the process: an attach or detach concerns them.
std::vector<DeviceSession*> g_sessions;
// Every device attached now, in the order they attached; and which of them
// the layer follows: the last attached, or only the one of g_followUdid.
std::vector<am_device*> g_present;
bool g_followLast = true;
std::string g_followUdid;
// While a device is retried, each line is said once, not every attempt.
std::string g_lastConnectLine;
std::string g_lastPairingLine;

void SayOnce(std::string& last, const std::string& line) {
    if (line == last) return;
    last = line;
    Say("%s", line.c_str());
}

void StopWaiting() {
    if (g_retry) g_source_remove(g_retry);
    g_retry = 0;
    g_waiting = nullptr;
    pairing = Pairing::None;
    pairingAnswered = false;
    g_lastConnectLine.clear();
    g_lastPairingLine.clear();
}

void TellDeviceChanged() {
    if (g_deviceChanged) g_deviceChanged();
}

// One more go at the session with the device waited for. Whatever came of
// it (a session, a question to the phone's user, nothing) is told.
void Attempt() {
    connected = connect() != 0;
    if (connected) {
        for (DeviceSession* session : std::vector<DeviceSession*>(g_sessions)) session->Attached();
    }
    TellDeviceChanged();
}

gboolean RetryTick(gpointer) {
    g_retry = 0;
    if (g_waiting && g_waiting == iPhone) Attempt();
    return G_SOURCE_REMOVE;
}

void RetryLater() {
    // A new lockdownd connection for each attempt: the device drops one that
    // stays idle while its user looks for the passcode.
    AMDeviceDisconnect(iPhone);
    g_waiting = iPhone;
    if (!g_retry) g_retry = g_timeout_add(kPairingRetryMs, RetryTick, nullptr);
}

void OnPairingAnswer(am_device* device, int status, void*) {
    if (device != g_waiting || device != iPhone) return;  // moot by now
    if (status != 0) pairingAnswered = true;
    switch (status) {
    case 0:
        Say("paired.");
        g_lastPairingLine.clear();
        Attempt();
        return;
    case kAMDPairingDialogResponsePendingError:
        pairing = Pairing::WaitingForTrust;
        break;
    case kAMDPasswordProtectedError:
        pairing = Pairing::Locked;
        break;
    case kAMDUserDeniedPairingError:
        // Asked again only after a re-plug: the phone would not show the
        // dialog before that anyway.
        pairing = Pairing::Refused;
        SayOnce(g_lastPairingLine, "pair request: " + std::string(_AMSGetErrorReasonForErrorCode(status)));
        TellDeviceChanged();
        return;
    default:
        // Whatever else went wrong, try again while the device is there.
        break;
    }
    SayOnce(g_lastPairingLine, "pair request: " + std::string(_AMSGetErrorReasonForErrorCode(status)));
    RetryLater();
    TellDeviceChanged();
}

// Asks iPhone to pair; its answer decides what comes next.
void AskToPair() {
    g_waiting = iPhone;
    if (pairing == Pairing::None) pairing = Pairing::WaitingForTrust;
    AMDeviceDisconnect(iPhone);  // the request goes over a connection of its own
    int status = AMDeviceRequestPairing(iPhone, OnPairingAnswer, nullptr);
    if (status == 0 || status == kAMDInProgressError) return;
    SayOnce(g_lastPairingLine, "pair request: " + std::string(_AMSGetErrorReasonForErrorCode(status)));
    RetryLater();
}

bool Followed(am_device* device) {
    if (g_followLast) return true;
    const char* udid = AMDeviceCopyDeviceIdentifier(device);
    return !g_followUdid.empty() && udid && g_followUdid == udid;
}

// `device` is followed from now on: the one followed before keeps only
// what a service holds of it, until a session here replaces that too.
void Follow(am_device* device) {
    am_device* previous = iPhone;
    iPhone = device;
    if (previous && previous != iPhone) AMDeviceDisconnect(previous);
    StopWaiting();
    Attempt();
}

}  // namespace

void FollowLastAttached() {
    g_followLast = true;
    g_followUdid.clear();
}

void FollowDevice(const std::string& udid) {
    g_followLast = false;
    g_followUdid = udid;
    // The device attached last of that UDID, if any is attached now.
    for (auto it = g_present.rbegin(); it != g_present.rend(); ++it) {
        if (!Followed(*it)) continue;
        if (*it != iPhone) Follow(*it);
        return;
    }
}

std::vector<std::string> AttachedDevices() {
    std::vector<std::string> udids;
    for (am_device* device : g_present) {
        const char* udid = AMDeviceCopyDeviceIdentifier(device);
        udids.push_back(udid ? udid : "");
    }
    return udids;
}

const char* PairingRequestText(Pairing state) {
    switch (state) {
    case Pairing::WaitingForTrust: return "Unlock your iPhone and tap Trust.";
    case Pairing::Locked: return "Unlock your iPhone.";
    case Pairing::Refused: return "This computer was not trusted. Unplug and re-plug the iPhone to be asked again.";
    case Pairing::None: break;
    }
    return nullptr;
}

DeviceLink FollowedDeviceLink() {
    if (!iPhone || std::find(g_present.begin(), g_present.end(), iPhone) == g_present.end()) return DeviceLink::kNone;
    // While the followed device is attached, `connected` is its session's.
    if (connected) return DeviceLink::kSession;
    return pairing == Pairing::None ? DeviceLink::kSilent : DeviceLink::kAsking;
}

std::string mobiledevice_path() {
    return OwnFile("TUNESLUICE_MOBILEDEVICE", TUNESLUICE_MOBILEDEVICE_RELPATH);
}

int afc_main() {
    connected = false;
    void* framework = dlopen(mobiledevice_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!framework) {
        Say("Error during dlopen: %s", dlerror());
        return 1;
    }
    if (!dlsym(framework, "_AMSGetErrorReasonForErrorCode")) return 1;
    // The private recovery-command routine lives in the same object as the
    // error-reason symbol.
    wsendCommandToDevice =
        reinterpret_cast<int (*)(am_recovery_device*, const char*)>(dlsym(framework, "_AMRecoveryModeDeviceSendCommand"));
    framework_bind(framework);

    am_device_notification* subscription = nullptr;
    if (AMDeviceNotificationSubscribe(device_notification_callback, 0, 0, 0, &subscription) != 0) return 1;
    g_subscription = subscription;
    if (AMRestoreRegisterForDeviceNotifications(dfu_connect_callback, recovery_connect_callback, dfu_disconnect_callback,
                                                recovery_disconnect_callback, 0, nullptr) != 0)
        return 1;
    return 0;
}

void device_notification_callback(am_device_notification_callback_info* info) {
    am_device* device = info->dev;
    if (info->msg == ADNCI_MSG_CONNECTED) {
        if (std::find(g_present.begin(), g_present.end(), device) == g_present.end()) g_present.push_back(device);
        // Unless another device is chosen, the device attached last wins.
        if (Followed(device)) {
            Follow(device);
        } else {
            TellDeviceChanged();
        }
    } else if (info->msg == ADNCI_MSG_DISCONNECTED) {
        g_present.erase(std::remove(g_present.begin(), g_present.end(), device), g_present.end());
        // Another device than the one followed: its going changes nothing here.
        if (device != iPhone && (iPhone || !g_followLast)) {
            TellDeviceChanged();
            return;
        }
        iPhone = device;
        Put("\n");
        Say("*******************DISCONNECTED*******************");
        // Its connections reach nothing any more; jobs on them must stop.
        for (DeviceSession* session : g_sessions) session->Detached(iPhone);
        if (iPhone == g_waiting) StopWaiting();
        TellDeviceChanged();
    }
}

int connect() {
    if (int status = AMDeviceConnect(iPhone); status != 0) {
        if (g_waiting && g_waiting == iPhone) {
            // A retry: the device answered before, so it is not in recovery
            // mode; try again while it stays attached.
            SayOnce(g_lastConnectLine,
                    "can't connect, trying again: " + std::string(_AMSGetErrorReasonForErrorCode(status)));
            RetryLater();
            return 0;
        }
        Say("can't connect, trying in recovery mode...");
        unsigned int id = AMDeviceGetConnectionID(iPhone);
        Say("Connection ID = %u", id);
        // Without a recovery-mode record there is nothing more to show.
        if (am_recovery_device* record = AMRestoreModeDeviceCreate(0, id, 0)) {
            hexdump(record, 32);
            describe255(record);
        }
        return 0;
    }
    if (!AMDeviceIsPaired(iPhone)) {
        SayOnce(g_lastConnectLine, "failed, Pairing Issue");
        AskToPair();
        return 0;
    }
    int status = AMDeviceValidatePairing(iPhone);
    if (status != 0) {
        SayOnce(g_lastConnectLine, "failed, Pairing NOT Valid");
        if (status == kAMDPasswordProtectedError) {
            pairing = Pairing::Locked;
            pairingAnswered = true;
            RetryLater();
        } else {
            AskToPair();  // a record the device no longer accepts: ask for a new one
        }
        return 0;
    }
    status = AMDeviceStartSession(iPhone);
    if (status != 0) {
        SayOnce(g_lastConnectLine, "failed, Session NOT Started");
        if (status == kAMDPasswordProtectedError) {
            pairing = Pairing::Locked;
            pairingAnswered = true;
            RetryLater();
        } else if (status == kAMDInvalidHostIDError) {
            AskToPair();
        } else {
            StopWaiting();
        }
        return 0;
    }
    Say("established.");
    StopWaiting();
    return 1;
}

DeviceSession::DeviceSession() {
    g_sessions.push_back(this);
}

DeviceSession::~DeviceSession() {
    Close();
    g_sessions.erase(std::remove(g_sessions.begin(), g_sessions.end(), this), g_sessions.end());
}

int DeviceSession::Open() {
    if (m_afc) Close();
    if (!connected) return 1;
    Put("iPhone state: ");
    GhettoCFStringPrint(AMDeviceCopyValue(iPhone, nullptr, "ActivationState"));
    afc_connection* service = nullptr;
    int ret = AMDeviceStartService(iPhone, "com.apple.afc", &service, nullptr);
    if (ret != 0) {
        Say("Problem starting AFC: %d", ret);
        return 1;
    }
    afc_connection* connection = nullptr;
    ret = AFCConnectionOpen(service, kStallSeconds, &connection);
    if (ret != 0) {
        Say("Problem with AFCConnectionOpen: %d", ret);
        AFCConnectionClose(service);
        return 1;
    }
    m_afc = connection;
    m_device = iPhone;
    m_deviceGone = false;
    m_broken = false;
    return 0;
}

int DeviceSession::Close() {
    if (m_afc) {
        AFCConnectionClose(m_afc);
        ++m_generation;
    }
    m_afc = nullptr;
    m_device = nullptr;
    return 1;
}

std::string DeviceSession::Udid() const {
    const char* udid = m_afc && !m_deviceGone ? AMDeviceCopyDeviceIdentifier(m_device) : nullptr;
    return udid ? udid : "";
}

bool DeviceSession::Renew() {
    if (!m_afc || m_deviceGone || m_device != iPhone || !connected) return false;
    Say("opening the file service again after a failed request");
    AFCConnectionClose(m_afc);
    m_afc = nullptr;
    if (Open() == 0) return true;
    // The service is gone, and with it what a job had of it.
    m_device = nullptr;
    ++m_generation;
    return false;
}

void DeviceSession::Interrupt() {
    if (afc_connection* afc = m_afc) AFCConnectionInvalidate(afc);
}

void DeviceSession::Detached(am_device* device) {
    if (!m_afc || device != m_device) return;
    ++m_generation;
    m_deviceGone = true;
}

void DeviceSession::Attached() {
    // A session is open on iPhone: a service of a device that has gone, or
    // of another one, reaches nothing any more; open it on this one.
    if (!m_afc || m_device == iPhone) return;
    Say("reopening the file service on the device attached now");
    Close();
    Open();
}

void recovery_connect_callback(am_recovery_device* device) {
    int status = AMRestoreEnableFileLogging("restore.log");
    Say("Logging in restore.log: %u", static_cast<unsigned int>(status));
    Say("I NEED A WAY TO EXIT THIS MODE");
    Say("To exit, you need to do a full restore");
    rconnected = true;
    recovery_console(device, stdin);
}

void recovery_console(am_recovery_device* device, FILE* in) {
    char* line = nullptr;
    size_t capacity = 0;
    while (rconnected) {
        Put("recovery# ");
        ssize_t n = getline(&line, &capacity, in);
        if (n < 0) {
            // End of input: nobody can type another command, so stop here
            // rather than prompt for ever.
            Put("\n");
            break;
        }
        std::string command(line, static_cast<size_t>(n));
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
        if (command.empty()) continue;
        bool ascii = true;
        for (unsigned char c : command) ascii = ascii && c != 0 && c < 0x80;
        // Recovery commands are ASCII text; anything else is not sent.
        int status = ascii ? sendCommandToDevice(device, command.c_str()) : kAMDInvalidArgumentError;
        Say("%s: %d", command.c_str(), status);
    }
    std::free(line);
}

void recovery_disconnect_callback(am_recovery_device*) {
    Put("\n");
    Say("DisconnectRecovery");
    rconnected = false;
}

void dfu_connect_callback(am_recovery_device*) {
    Say("Detected a DFU connection: How did you do this?");
}

void dfu_disconnect_callback(am_recovery_device*) {
    Say("Detected a DFU disconnection: How did you do this?");
}

int sendCommandToDevice(am_recovery_device* device, const char* command) {
    return wsendCommandToDevice ? wsendCommandToDevice(device, command) : kAMDNotLoadedError;
}

void hexdump(const void* data, int length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string row;
    for (int i = 0; i < length; ++i) {
        if (i % 16 == 8) row += ' ';
        if (i % 16 == 0 && i > 0) {
            Say("%s", row.c_str());
            row.clear();
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", bytes[i]);
        row += hex;
    }
    Say("%s", row.c_str());
}

void describe255(const void* object) {
    char* description = AMCopyDescription(object);
    // In the system's 8-bit encoding, "?" for what it cannot show.
    const char* charset = nullptr;
    g_get_charset(&charset);
    gsize written = 0;
    gchar* converted = g_convert_with_fallback(description ? description : "", -1, charset, "UTF-8", "?", nullptr,
                                               &written, nullptr);
    std::string text = converted ? std::string(converted, written) : std::string();
    g_free(converted);
    AMFreeDescription(description);
    if (text.size() > 255) text.resize(255);
    Say("%s", text.c_str());
}

void GhettoCFStringPrint(const char* text) {
    Say("%s", text ? text : "");
}

void afc_shutdown() {
    StopWaiting();
    for (DeviceSession* session : g_sessions) session->Close();
    if (g_subscription) AMDeviceNotificationUnsubscribe(g_subscription);
    g_subscription = nullptr;
    AMRestoreUnregisterForDeviceNotifications();
    connected = false;
    rconnected = false;
    iPhone = nullptr;
    g_present.clear();
    FollowLastAttached();
}
