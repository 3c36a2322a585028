// Helpers for the simulated device's own tests: run the standard tools and
// drive AFC through libimobiledevice's API, as any client would.
#pragma once

#include "tests/support/simdevice.h"
#include "tests/support/temp.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct CommandResult {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;  // stdout and stderr
};

// Runs a shell command line; the simulator's address comes from the
// environment (SimDevice::UseInThisProcess).
inline CommandResult RunCommand(const std::string& command) {
    CommandResult r;
    FILE* p = popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Deterministic bytes for a file whose copy is compared byte for byte.
inline std::string PatternBytes(size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// One client: device, lockdownd session and AFC service, each step's result
// kept for the test to check.
class AfcProbe {
public:
    explicit AfcProbe(bool startAfc = true) {
        deviceError = idevice_new(&device, nullptr);
        if (deviceError != IDEVICE_E_SUCCESS) return;
        lockdownError = lockdownd_client_new_with_handshake(device, &lockdown, "simdevice-test");
        if (lockdownError != LOCKDOWN_E_SUCCESS || !startAfc) return;
        lockdownd_service_descriptor_t service = nullptr;
        serviceError = lockdownd_start_service(lockdown, AFC_SERVICE_NAME, &service);
        if (serviceError != LOCKDOWN_E_SUCCESS) return;
        afcError = afc_client_new(device, service, &afc);
        lockdownd_service_descriptor_free(service);
    }
    ~AfcProbe() {
        if (afc) afc_client_free(afc);
        if (lockdown) lockdownd_client_free(lockdown);
        if (device) idevice_free(device);
    }
    AfcProbe(const AfcProbe&) = delete;
    AfcProbe& operator=(const AfcProbe&) = delete;

    bool ok() const { return afc != nullptr; }

    // The whole file read in `chunk`-sized requests; `error` gets the first
    // failure. No reply may be longer than asked.
    std::string Read(const std::string& path, uint32_t chunk, afc_error_t* error = nullptr) {
        std::string out;
        uint64_t h = 0;
        afc_error_t e = afc_file_open(afc, path.c_str(), AFC_FOPEN_RDONLY, &h);
        if (e == AFC_E_SUCCESS) {
            std::vector<char> buf(chunk);
            for (;;) {
                uint32_t got = 0;
                e = afc_file_read(afc, h, buf.data(), chunk, &got);
                if (e != AFC_E_SUCCESS || got == 0) break;
                if (got > chunk) {
                    e = AFC_E_TOO_MUCH_DATA;
                    break;
                }
                out.append(buf.data(), got);
            }
            afc_file_close(afc, h);
        }
        if (error) *error = e;
        return out;
    }

    std::vector<std::string> List(const std::string& path, afc_error_t* error = nullptr) {
        char** list = nullptr;
        afc_error_t e = afc_read_directory(afc, path.c_str(), &list);
        if (error) *error = e;
        return Strings(list);
    }

    std::map<std::string, std::string> Info(const std::string& path, afc_error_t* error = nullptr) {
        char** list = nullptr;
        afc_error_t e = afc_get_file_info(afc, path.c_str(), &list);
        if (error) *error = e;
        return Pairs(list);
    }

    std::map<std::string, std::string> DeviceInfo() {
        char** list = nullptr;
        afc_get_device_info(afc, &list);
        return Pairs(list);
    }

    static std::vector<std::string> Strings(char** list) {
        std::vector<std::string> out;
        for (char** p = list; p && *p; ++p) out.push_back(*p);
        if (list) afc_dictionary_free(list);
        return out;
    }
    static std::map<std::string, std::string> Pairs(char** list) {
        std::map<std::string, std::string> out;
        for (char** p = list; p && p[0] && p[1]; p += 2) out[p[0]] = p[1];
        if (list) afc_dictionary_free(list);
        return out;
    }

    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    afc_client_t afc = nullptr;
    idevice_error_t deviceError = IDEVICE_E_UNKNOWN_ERROR;
    lockdownd_error_t lockdownError = LOCKDOWN_E_UNKNOWN_ERROR;
    lockdownd_error_t serviceError = LOCKDOWN_E_UNKNOWN_ERROR;
    afc_error_t afcError = AFC_E_UNKNOWN_ERROR;
};
