// Recovery and DFU mode through libirecovery: attach and detach news, the
// recovery command, and the optional activity log.
#include "device/mobiledevice/internal.h"

#include <libirecovery.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

struct Callbacks {
    am_restore_device_notification_callback dfuConnect = nullptr;
    am_restore_device_notification_callback recoveryConnect = nullptr;
    am_restore_device_notification_callback dfuDisconnect = nullptr;
    am_restore_device_notification_callback recoveryDisconnect = nullptr;
};

// Main thread only, except g_context which only the main thread changes.
Callbacks g_callbacks;
irecv_device_event_context_t g_context = nullptr;
uint64_t g_generation = 0;  // events of an ended registration are dropped
// Never destroyed, like every handle of the library.
std::vector<std::unique_ptr<am_recovery_device>>& g_records = *new std::vector<std::unique_ptr<am_recovery_device>>;
FILE* g_log = nullptr;

struct RecoveryEvent {
    int type;
    uint32_t mode;
    uint64_t ecid;
    uint32_t cpid, bdid, cprv, ibfl;
    std::string serial;
};

void Deliver(uint64_t generation, const RecoveryEvent& e) {
    if (generation != g_generation || !g_context) return;
    if (e.type == IRECV_DEVICE_ADD) {
        auto record = std::make_unique<am_recovery_device>();
        std::memset(record.get(), 0, sizeof *record);
        record->kind = md::kRecoveryDevice;
        record->mode = e.mode;
        record->ecid = e.ecid;
        record->cpid = e.cpid;
        record->bdid = e.bdid;
        record->cprv = e.cprv;
        record->ibfl = e.ibfl;
        std::snprintf(record->serial, sizeof record->serial, "%s", e.serial.c_str());
        record->attached = true;
        am_recovery_device* device = record.get();
        g_records.push_back(std::move(record));
        md::RecoveryLog("attached in %s mode: ECID 0x%016llx, product 0x%04x", md::IsDfu(e.mode) ? "DFU" : "recovery",
                        static_cast<unsigned long long>(e.ecid), e.mode);
        auto cb = md::IsDfu(e.mode) ? g_callbacks.dfuConnect : g_callbacks.recoveryConnect;
        if (cb) cb(device);
    } else if (e.type == IRECV_DEVICE_REMOVE) {
        for (auto it = g_records.rbegin(); it != g_records.rend(); ++it) {
            am_recovery_device* device = it->get();
            if (!device->attached || device->ecid != e.ecid) continue;
            device->attached = false;
            md::RecoveryLog("detached: ECID 0x%016llx", static_cast<unsigned long long>(e.ecid));
            auto cb = md::IsDfu(device->mode) ? g_callbacks.dfuDisconnect : g_callbacks.recoveryDisconnect;
            if (cb) cb(device);
            break;
        }
    }
}

void OnRecoveryEvent(const irecv_device_event_t* event, void* userData) {
    // Library thread: copy and hand over.
    uint64_t generation = reinterpret_cast<uintptr_t>(userData);
    RecoveryEvent e{static_cast<int>(event->type), static_cast<uint32_t>(event->mode), 0, 0, 0, 0, 0, {}};
    if (const irecv_device_info* info = event->device_info) {
        e.ecid = info->ecid;
        e.cpid = info->cpid;
        e.bdid = info->bdid;
        e.cprv = info->cprv;
        e.ibfl = info->ibfl;
        if (info->serial_string) e.serial = info->serial_string;
    }
    md::PostToMainThread([generation, e] { Deliver(generation, e); });
}

}  // namespace

namespace md {

void RecoveryLog(const char* format, ...) {
    if (!g_log) return;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::fprintf(g_log, "%s ", stamp);
    va_list args;
    va_start(args, format);
    std::vfprintf(g_log, format, args);
    va_end(args);
    std::fputc('\n', g_log);
    std::fflush(g_log);
}

}  // namespace md

extern "C" {

int AMRestoreRegisterForDeviceNotifications(am_restore_device_notification_callback dfuConnect,
                                            am_restore_device_notification_callback recoveryConnect,
                                            am_restore_device_notification_callback dfuDisconnect,
                                            am_restore_device_notification_callback recoveryDisconnect,
                                            unsigned int, void*) {
    g_callbacks = Callbacks{dfuConnect, recoveryConnect, dfuDisconnect, recoveryDisconnect};
    if (g_context) return 0;
    ++g_generation;
    irecv_device_event_context_t context = nullptr;
    int rc = irecv_device_event_subscribe(&context, OnRecoveryEvent, reinterpret_cast<void*>(uintptr_t(g_generation)));
    if (rc != IRECV_E_SUCCESS) {
        g_callbacks = Callbacks{};
        return md::FromRecovery(rc);
    }
    g_context = context;
    return 0;
}

int AMRestoreUnregisterForDeviceNotifications(void) {
    if (!g_context) return 0;
    irecv_device_event_unsubscribe(g_context);
    g_context = nullptr;
    ++g_generation;
    g_callbacks = Callbacks{};
    return 0;
}

am_recovery_device* AMRestoreModeDeviceCreate(unsigned int, unsigned int, unsigned int) {
    for (auto it = g_records.rbegin(); it != g_records.rend(); ++it)
        if ((*it)->attached && !md::IsDfu((*it)->mode)) return it->get();
    return nullptr;
}

int AMRestoreEnableFileLogging(const char* path) {
    if (!path || !*path) return kAMDInvalidArgumentError;
    FILE* f = std::fopen(path, "a");
    if (!f) return kAMDFileLoggingError;
    if (g_log) std::fclose(g_log);
    g_log = f;
    md::RecoveryLog("logging started");
    return 0;
}

int _AMRecoveryModeDeviceSendCommand(am_recovery_device* device, const char* command) {
    if (!device || device->kind != md::kRecoveryDevice || !command) return kAMDInvalidArgumentError;
    irecv_client_t client = nullptr;
    int rc = irecv_open_with_ecid(&client, device->ecid);
    if (rc == IRECV_E_SUCCESS) {
        rc = irecv_send_command(client, command);
        irecv_close(client);
    }
    md::RecoveryLog("command \"%s\": %d", command, md::FromRecovery(rc));
    return md::FromRecovery(rc);
}

}  // extern "C"

namespace md {

bool IsDfu(uint32_t mode) {
    return mode == IRECV_K_DFU_MODE || mode == IRECV_K_WTF_MODE;
}

}  // namespace md
