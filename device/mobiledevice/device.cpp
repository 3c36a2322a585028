// Normal-mode devices: notifications from usbmuxd, the lockdownd session,
// pairing and the start of services. A device is a usbmuxd device by UDID;
// each attach gets a handle of its own whose record lives as long as the
// process, while what it holds goes when the device detaches.
#include "device/mobiledevice/internal.h"

#include <openssl/crypto.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

struct am_device_notification {
    uint32_t kind;
    uint64_t id;
    am_device_notification_callback callback;
    usbmuxd_subscription_context_t context;
};

namespace {

const char kLabel[] = "tunesluice";

// Main thread only. Handles live as long as the process: the registries are
// never destroyed, so that nothing is torn down under a library thread at
// exit and every handle stays reachable.
std::map<uint64_t, am_device_notification*>& g_subscriptions = *new std::map<uint64_t, am_device_notification*>;
std::vector<std::unique_ptr<am_device>>& g_devices = *new std::vector<std::unique_ptr<am_device>>;
// Connection records, closed ones included: a stale pointer still finds one.
std::vector<std::unique_ptr<afc_connection>>& g_connections = *new std::vector<std::unique_ptr<afc_connection>>;
uint64_t g_lastSubscription = 0;

// Pair requests under way, by number; each thread is joined once its answer
// has been delivered, the rest at exit.
std::mutex g_pairMutex;
std::map<uint64_t, std::thread>& g_pairThreads = *new std::map<uint64_t, std::thread>;
uint64_t g_lastPairRequest = 0;

bool IsDevice(const am_device* d) {
    return d && d->kind == md::kDevice;
}

// Frees what an attach made, in the reverse order of making it; the record
// stays for whoever still holds the handle.
void ReleaseAttach(am_device* device) {
    for (afc_connection* c : device->connections) md::ReleaseConnection(c, true);
    device->connections.clear();
    // The device is gone and usbmuxd has closed its pipes: a session's
    // StopSession fails at once.
    if (device->lockdown) lockdownd_client_free(device->lockdown);
    if (device->idevice) idevice_free(device->idevice);
    device->lockdown = nullptr;
    device->idevice = nullptr;
    device->session = false;
    std::list<std::string>().swap(device->values);
}

am_device* LatestWithHandle(uint32_t handle) {
    for (auto it = g_devices.rbegin(); it != g_devices.rend(); ++it)
        if ((*it)->handle == handle) return it->get();
    return nullptr;
}

struct MuxEvent {
    int event;
    uint32_t handle;
    std::string udid;
};

void Deliver(uint64_t subscriptionId, const MuxEvent& e) {
    auto found = g_subscriptions.find(subscriptionId);
    if (found == g_subscriptions.end()) return;  // unsubscribed meanwhile
    am_device_notification* sub = found->second;

    am_device* device = LatestWithHandle(e.handle);
    unsigned int message;
    if (e.event == UE_DEVICE_ADD) {
        // Two subscribers see one attach as the same handle.
        if (!device || !device->attached || device->udid != e.udid) {
            g_devices.push_back(std::make_unique<am_device>());
            device = g_devices.back().get();
            device->kind = md::kDevice;
            device->handle = e.handle;
            device->udid = e.udid;
            device->attached = true;
            device->idevice = nullptr;
            device->lockdown = nullptr;
            device->session = false;
            device->pairing = false;
        }
        message = ADNCI_MSG_CONNECTED;
    } else if (e.event == UE_DEVICE_REMOVE) {
        if (!device) return;
        device->attached = false;
        ReleaseAttach(device);
        message = ADNCI_MSG_DISCONNECTED;
    } else {
        return;  // pairing news: the next attach checks pairing anyway
    }
    am_device_notification_callback_info info{device, message};
    sub->callback(&info);
}

void OnMuxEvent(const usbmuxd_event_t* event, void* userData) {
    // Library thread: copy what is needed and hand it over.
    uint64_t id = reinterpret_cast<uintptr_t>(userData);
    MuxEvent e{event->event, event->device.handle,
               std::string(event->device.udid, strnlen(event->device.udid, sizeof event->device.udid))};
    md::PostToMainThread([id, e] { Deliver(id, e); });
}

// The pair record usbmuxd keeps for the device, or null.
plist_t ReadPairRecord(const std::string& udid) {
    char* data = nullptr;
    uint32_t size = 0;
    if (usbmuxd_read_pair_record(udid.c_str(), &data, &size) != 0 || !data) {
        free(data);
        return nullptr;
    }
    plist_t record = nullptr;
    plist_from_memory(data, size, &record);
    free(data);
    if (record && plist_get_node_type(record) != PLIST_DICT) {
        plist_free(record);
        record = nullptr;
    }
    return record;
}

// Library thread: one Pair request on a lockdownd connection of its own, so
// that nothing the main thread uses is touched here.
int PairWithDevice(const std::string& udid) {
    idevice_t idevice = nullptr;
    int rc = idevice_new_with_options(&idevice, udid.c_str(), IDEVICE_LOOKUP_USBMUX);
    if (rc != IDEVICE_E_SUCCESS) return md::FromDevice(rc);
    lockdownd_client_t lockdown = nullptr;
    rc = lockdownd_client_new(idevice, &lockdown, kLabel);
    if (rc != LOCKDOWN_E_SUCCESS) {
        idevice_free(idevice);
        return md::FromLockdown(rc);
    }
    // Without a record of our own, libimobiledevice makes one and, once the
    // device accepts it, saves it through usbmuxd (SavePairRecord).
    rc = lockdownd_pair(lockdown, nullptr);
    lockdownd_client_free(lockdown);
    idevice_free(idevice);
    return md::FromLockdown(rc);
}

void JoinPairThread(uint64_t id) {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(g_pairMutex);
        auto found = g_pairThreads.find(id);
        if (found == g_pairThreads.end()) return;
        thread = std::move(found->second);
        g_pairThreads.erase(found);
    }
    if (thread.joinable()) thread.join();
}

// At exit, requests still under way finish before OpenSSL, which makes
// their keys, cleans up: a Pair request is answered at once, only the keys
// take a while.
void JoinPairThreadsAtExit() {
    std::map<uint64_t, std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(g_pairMutex);
        threads.swap(g_pairThreads);
    }
    for (auto& entry : threads)
        if (entry.second.joinable()) entry.second.join();
}

}  // namespace

namespace md {

void ReleaseConnection(afc_connection* connection, bool detached) {
    int none = 0;
    connection->releasing.compare_exchange_strong(none, detached ? kAMDDeviceDetachedError : kAMDNotOpenError);
    UnwatchConnection(connection);
    std::lock_guard<std::mutex> lock(connection->mutex);
    // The AFC client was made over the service's connection, which it does
    // not free: that goes after it, and with it the socket.
    {
        std::lock_guard<std::mutex> fd(connection->fd_mutex);
        connection->fd = -1;
    }
    if (connection->afc) afc_client_free(connection->afc);
    if (connection->client) service_client_free(connection->client);
    if (connection->service) lockdownd_service_descriptor_free(connection->service);
    connection->afc = nullptr;
    connection->client = nullptr;
    connection->service = nullptr;
    connection->detached = connection->detached || detached;
}

}  // namespace md

extern "C" {

int AMDeviceNotificationSubscribe(am_device_notification_callback callback, unsigned int, unsigned int,
                                  unsigned int, am_device_notification** subscription) {
    if (!callback || !subscription) return kAMDInvalidArgumentError;
    // Poll for the daemon's socket instead of waiting for inotify news from
    // /var/run, which never come for a socket elsewhere: events keep coming
    // when the daemon starts after us or restarts.
    libusbmuxd_set_use_inotify(0);

    auto* sub = new am_device_notification{md::kSubscription, ++g_lastSubscription, callback, nullptr};
    g_subscriptions[sub->id] = sub;
    int rc = usbmuxd_events_subscribe(&sub->context, OnMuxEvent, reinterpret_cast<void*>(uintptr_t(sub->id)));
    if (rc != 0) {
        g_subscriptions.erase(sub->id);
        delete sub;
        return md::FromMux(rc);
    }
    *subscription = sub;
    return 0;
}

int AMDeviceNotificationUnsubscribe(am_device_notification* subscription) {
    if (!subscription || subscription->kind != md::kSubscription) return kAMDInvalidArgumentError;
    if (subscription->context) usbmuxd_events_unsubscribe(subscription->context);
    g_subscriptions.erase(subscription->id);
    // Nobody follows the devices any more: what is attached now is unknown,
    // and a later subscription starts from fresh handles.
    if (g_subscriptions.empty())
        for (auto& device : g_devices) {
            device->attached = false;
            ReleaseAttach(device.get());
        }
    subscription->kind = 0;
    delete subscription;
    return 0;
}

int AMDeviceConnect(am_device* device) {
    if (!IsDevice(device)) return kAMDInvalidArgumentError;
    // The UDID might reach the same phone plugged in again, under another handle.
    if (!device->attached) return kAMDDeviceDetachedError;
    if (device->lockdown) return 0;
    idevice_t idevice = nullptr;
    int rc = idevice_new_with_options(&idevice, device->udid.c_str(), IDEVICE_LOOKUP_USBMUX);
    if (rc != IDEVICE_E_SUCCESS) return md::FromDevice(rc);
    lockdownd_client_t lockdown = nullptr;
    rc = lockdownd_client_new(idevice, &lockdown, kLabel);
    if (rc != LOCKDOWN_E_SUCCESS) {
        idevice_free(idevice);
        return md::FromLockdown(rc);
    }
    device->idevice = idevice;
    device->lockdown = lockdown;
    return 0;
}

int AMDeviceDisconnect(am_device* device) {
    if (!IsDevice(device)) return kAMDInvalidArgumentError;
    if (device->lockdown) lockdownd_client_free(device->lockdown);
    if (device->idevice) idevice_free(device->idevice);
    device->lockdown = nullptr;
    device->idevice = nullptr;
    device->session = false;
    return 0;
}

int AMDeviceRequestPairing(am_device* device, am_device_pairing_callback callback, void* context) {
    if (!IsDevice(device) || !callback) return kAMDInvalidArgumentError;
    if (!device->attached) return kAMDDeviceDetachedError;
    if (device->pairing) return kAMDInProgressError;
    static std::once_flag registered;
    std::call_once(registered, [] {
        // OpenSSL registers its own exit handler when it first initialises
        // (asking for no option at all initialises nothing); have it do so
        // now, so that ours, registered later, runs earlier.
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        std::atexit(JoinPairThreadsAtExit);
    });

    std::lock_guard<std::mutex> lock(g_pairMutex);
    uint64_t id = ++g_lastPairRequest;
    std::string udid = device->udid;
    try {
        g_pairThreads[id] = std::thread([id, udid, device, callback, context] {
            int status = PairWithDevice(udid);
            md::PostToMainThread([id, device, status, callback, context] {
                JoinPairThread(id);
                device->pairing = false;
                if (device->attached) callback(device, status, context);
            });
        });
    } catch (const std::system_error&) {
        g_pairThreads.erase(id);
        return kAMDUnsupportedError;
    }
    device->pairing = true;
    return 0;
}

int AMDeviceIsPaired(am_device* device) {
    if (!IsDevice(device)) return 0;
    plist_t record = ReadPairRecord(device->udid);
    if (!record) return 0;
    plist_free(record);
    return 1;
}

int AMDeviceValidatePairing(am_device* device) {
    if (!IsDevice(device)) return kAMDInvalidArgumentError;
    if (!device->attached) return kAMDDeviceDetachedError;
    if (!device->lockdown) return kAMDNotConnectedError;
    // Without a record of its own, lockdownd's ValidatePair takes the one
    // usbmuxd keeps for the device.
    return md::FromLockdown(lockdownd_validate_pair(device->lockdown, nullptr));
}

int AMDeviceStartSession(am_device* device) {
    if (!IsDevice(device)) return kAMDInvalidArgumentError;
    if (!device->attached) return kAMDDeviceDetachedError;
    if (!device->lockdown) return kAMDNotConnectedError;
    if (device->session) return 0;
    plist_t record = ReadPairRecord(device->udid);
    char* hostId = nullptr;
    if (record) {
        plist_t node = plist_dict_get_item(record, "HostID");
        if (node && plist_get_node_type(node) == PLIST_STRING) plist_get_string_val(node, &hostId);
        plist_free(record);
    }
    if (!hostId) return kAMDNoPairRecordError;
    char* sessionId = nullptr;
    int ssl = 0;
    int rc = lockdownd_start_session(device->lockdown, hostId, &sessionId, &ssl);
    free(hostId);
    free(sessionId);  // the client keeps its own copy
    if (rc != LOCKDOWN_E_SUCCESS) return md::FromLockdown(rc);
    device->session = true;
    return 0;
}

unsigned int AMDeviceGetConnectionID(am_device* device) {
    return IsDevice(device) ? device->handle : 0;
}

const char* AMDeviceCopyDeviceIdentifier(am_device* device) {
    // usbmuxd names the device by it in every event: known from the attach
    // on, and kept with the record after the device has gone.
    return IsDevice(device) ? device->udid.c_str() : nullptr;
}

const char* AMDeviceCopyValue(am_device* device, const char* domain, const char* key) {
    if (!IsDevice(device) || !device->attached || !device->lockdown) return nullptr;
    plist_t value = nullptr;
    if (lockdownd_get_value(device->lockdown, domain, key, &value) != LOCKDOWN_E_SUCCESS || !value) {
        plist_free(value);
        return nullptr;
    }
    std::string text;
    bool ok = true;
    switch (plist_get_node_type(value)) {
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(value, &s);
        text = s ? s : "";
        free(s);
        break;
    }
    case PLIST_UINT: {
        uint64_t n = 0;
        plist_get_uint_val(value, &n);
        text = std::to_string(n);
        break;
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(value, &b);
        text = b ? "true" : "false";
        break;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(value, &d);
        text = std::to_string(d);
        break;
    }
    default:
        ok = false;
    }
    plist_free(value);
    if (!ok) return nullptr;
    device->values.push_back(std::move(text));
    return device->values.back().c_str();
}

int AMDeviceStartService(am_device* device, const char* service, afc_connection** handle, unsigned int*) {
    if (!IsDevice(device) || !service || !handle) return kAMDInvalidArgumentError;
    if (!device->attached) return kAMDDeviceDetachedError;
    if (!device->lockdown) return kAMDNotConnectedError;
    if (!device->session) return kAMDNoSessionError;
    lockdownd_service_descriptor_t descriptor = nullptr;
    int rc = lockdownd_start_service(device->lockdown, service, &descriptor);
    if (rc != LOCKDOWN_E_SUCCESS) {
        if (descriptor) lockdownd_service_descriptor_free(descriptor);
        return md::FromLockdown(rc);
    }
    g_connections.push_back(std::make_unique<afc_connection>());
    afc_connection* connection = g_connections.back().get();
    connection->kind = md::kConnection;
    connection->device = device;
    connection->service = descriptor;
    connection->client = nullptr;
    connection->afc = nullptr;
    connection->detached = false;
    connection->releasing = 0;
    connection->broken = 0;
    connection->fd = -1;
    connection->io_timeout = 0;
    connection->call_started = 0;
    *handle = connection;
    device->connections.push_back(*handle);
    return 0;
}

}  // extern "C"
