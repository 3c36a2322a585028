#include "tests/support/simdevice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool IsSocket(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Waits for the child up to `ms`; true when it exited (status filled).
bool WaitExit(pid_t pid, int ms, int& status) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) {
            status = -1;
            return true;
        }
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

SimDevice::SimDevice(const std::string& root, const std::vector<std::string>& args) {
#ifndef TUNESLUICE_SIMDEVICE
    throw std::runtime_error("simdevice was not built");
#else
    m_socket = m_dir / "usbmuxd";
    m_log = m_dir / "simdevice.log";
    std::vector<std::string> argv = {TUNESLUICE_SIMDEVICE, "--socket", m_socket, "--root", root};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Client sockets of this process (libimobiledevice does not mark them
    // close-on-exec) must not live on in the simulator and keep them open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = posix_spawn(&m_pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start simdevice: ") + std::strerror(rc));

    auto end = Clock::now() + std::chrono::seconds(10);
    while (!IsSocket(m_socket)) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_stopped = true;
            m_status = status;
            throw std::runtime_error("simdevice exited at start: " + Log());
        }
        if (Clock::now() > end) {
            Stop(true);
            throw std::runtime_error("simdevice did not come up: " + Log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
#endif
}

SimDevice::~SimDevice() {
    int status = Stop();
    // A crash or a sanitizer report in the simulator must not pass unseen.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        std::fprintf(stderr, "simdevice did not exit cleanly (status %d); its log:\n%s\n", status, Log().c_str());
}

std::string SimDevice::Address() const {
    return "UNIX:" + m_socket;
}

void SimDevice::UseInThisProcess() const {
    setenv("USBMUXD_SOCKET_ADDRESS", Address().c_str(), 1);
}

std::string SimDevice::Control(const std::string& command) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = m_socket + ".ctl";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot reach the simdevice control socket");
    }
    std::string line = command + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        close(fd);
        throw std::runtime_error("cannot send to the simdevice control socket");
    }
    std::string reply;
    char buf[4096];
    // A signal to this process (a reader ending, SIGCHLD) must not pass
    // for the end of the reply.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 10000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::map<std::string, long long> SimDevice::Stats() {
    std::map<std::string, long long> out;
    std::istringstream in(Control("stats"));
    std::string name;
    long long value;
    while (in >> name >> value) out[name] = value;
    return out;
}

long long SimDevice::Stat(const std::string& name) {
    auto all = Stats();
    auto it = all.find(name);
    return it == all.end() ? 0 : it->second;
}

void SimDevice::Attach() {
    std::string r = Control("attach");
    if (r != "ok\n") throw std::runtime_error("simdevice attach: " + r);
}

void SimDevice::Detach() {
    std::string r = Control("detach");
    if (r != "ok\n") throw std::runtime_error("simdevice detach: " + r);
}

std::string SimDevice::Log() const {
    return ReadFile(m_log);
}

int SimDevice::Stop(bool signal) {
    if (m_stopped || m_pid <= 0) return m_status;
    m_stopped = true;
    if (signal) {
        kill(m_pid, SIGTERM);
    } else {
        try {
            Control("quit");
        } catch (const std::exception&) {
            kill(m_pid, SIGTERM);
        }
    }
    int status = 0;
    if (WaitExit(m_pid, 10000, status)) {
        m_status = status;
    } else {
        kill(m_pid, SIGKILL);
        WaitExit(m_pid, 10000, status);
        m_status = -1;
    }
    return m_status;
}
