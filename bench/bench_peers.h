// What the copy benchmarks measure the program against, in the same run:
// raw libimobiledevice reads of the same files (the fewest requests a file
// takes, and no disk), and the peer a Linux user has, `cp` from an `ifuse`
// mount of the device. No window: the command-line benchmarks use it too.
#pragma once

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Reads every file once through libimobiledevice in requests of `block`
// bytes (open, reads, close; no empty read at the end of a file); returns
// the bytes read.
inline long long RawAfcRead(const std::vector<std::string>& paths, uint32_t block = 1 << 20) {
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    afc_client_t afc = nullptr;
    lockdownd_service_descriptor_t service = nullptr;
    long long total = 0;
    if (idevice_new(&device, nullptr) == IDEVICE_E_SUCCESS &&
        lockdownd_client_new_with_handshake(device, &lockdown, "bench") == LOCKDOWN_E_SUCCESS &&
        lockdownd_start_service(lockdown, AFC_SERVICE_NAME, &service) == LOCKDOWN_E_SUCCESS &&
        afc_client_new(device, service, &afc) == AFC_E_SUCCESS) {
        std::vector<char> buffer(block);
        for (const std::string& path : paths) {
            uint64_t handle = 0;
            if (afc_file_open(afc, path.c_str(), AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) continue;
            for (;;) {
                uint32_t got = 0;
                if (afc_file_read(afc, handle, buffer.data(), block, &got) != AFC_E_SUCCESS || got == 0) break;
                total += got;
                if (got < block) break;  // the end of the file: no empty read needed
            }
            afc_file_close(afc, handle);
        }
    }
    if (afc) afc_client_free(afc);
    if (service) lockdownd_service_descriptor_free(service);
    if (lockdown) lockdownd_client_free(lockdown);
    if (device) idevice_free(device);
    return total;
}

// Runs a tool with its output thrown away; its exit status (128 + the
// signal when one ended it, 127 when it could not be started).
inline int RunTool(const std::vector<std::string>& argv) {
    std::fflush(nullptr);  // or the child writes out what the parent has not yet
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) return 127;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The device the process talks to (USBMUXD_SOCKET_ADDRESS) mounted with
// ifuse at `folder` for as long as it lives.
class IfuseMount {
public:
    explicit IfuseMount(const std::string& folder) : m_folder(folder) {
        m_mounted = access("/dev/fuse", R_OK | W_OK) == 0 && RunTool({"ifuse", folder}) == 0;
    }
    ~IfuseMount() {
        if (m_mounted) RunTool({"fusermount", "-u", m_folder});
    }
    IfuseMount(const IfuseMount&) = delete;
    IfuseMount& operator=(const IfuseMount&) = delete;
    bool Mounted() const { return m_mounted; }

    // `cp` of the files (device paths) from the mount into `into`, one cp
    // for them all, as a user copies a folder's files; true when it
    // succeeded.
    bool Copy(const std::vector<std::string>& paths, const std::string& into) const {
        std::vector<std::string> argv{"cp", "--"};
        for (const std::string& p : paths) argv.push_back(m_folder + "/" + p);
        argv.push_back(into + "/");
        return RunTool(argv) == 0;
    }

private:
    std::string m_folder;
    bool m_mounted = false;
};

}  // namespace bench
