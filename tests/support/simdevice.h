// Starts the simulated device (tools/simdevice) for a test or benchmark and
// talks to its control socket.
#pragma once

#include "tests/support/temp.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class SimDevice {
public:
    // The UDID the simulator announces unless given --udid.
    static constexpr const char* kDefaultUdid = "00008030-001A2B3C4D5E6F70";

    // Starts the simulator over `root` with extra arguments in a private temp folder;
    // returns once its socket exists. stderr goes to a log file in that folder.
    // Throws std::runtime_error when it does not come up.
    explicit SimDevice(const std::string& root, const std::vector<std::string>& args = {});
    ~SimDevice();                         // "quit", wait for exit, remove the folder
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    const std::string& SocketPath() const { return m_socket; }
    std::string Address() const;          // "UNIX:" + SocketPath()
    void UseInThisProcess() const;        // setenv("USBMUXD_SOCKET_ADDRESS", Address())
    std::string Control(const std::string& command);  // the reply text
    std::map<std::string, long long> Stats();
    long long Stat(const std::string& name);          // 0 when absent
    void Attach();
    void Detach();
    std::string Log() const;

    // Sends "quit" (or SIGTERM with `signal`), waits for the process and
    // returns its exit status (as waitpid reports it); -1 when it had to be
    // killed. Later calls return the first result.
    int Stop(bool signal = false);
    pid_t Pid() const { return m_pid; }
    // The private folder (holds the sockets and the log).
    const std::string& Folder() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::string m_socket;
    std::string m_log;
    pid_t m_pid = -1;
    bool m_stopped = false;
    int m_status = -1;
};
