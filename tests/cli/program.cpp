/*
 * Runs the program as a child process and gathers what it writes. The constructor prepares
 * arguments and environment, forks and keeps the reading end of standard output. ReadUntil and
 * Wait both drain that end through ReadSome into one growing buffer, so text read by one is seen
 * by the other. Standard error goes to a file, which needs no draining.
 */
#include "tests/cli/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as no limit.
int Remaining(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Program::Program(const std::vector<std::string>& args, const Options& options) {
    m_errPath = m_dir / "stderr";
    const std::string program = std::string(TUNESLUICE_BINARY_DIR) + "/bin/tunesluice";
    if (!PathExists(program)) throw std::runtime_error("no program at " + program);

    // Everything the child needs is made here: after fork it only calls
    // what is safe in a process with threads.
    std::map<std::string, std::string> variables;
    // Split at the first '=' only, so a value may hold more of them.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    variables.erase("DISPLAY");
    variables.erase("WAYLAND_DISPLAY");
    variables.erase("TUNESLUICE_MOBILEDEVICE");
    // Applied after the removals above, so a test can still give a display of its own.
    for (const auto& [name, value] : options.environment) {
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of `entries`, which must not change from here until the
    // exec.
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);

    int out[2] = {-1, -1};
    std::string terminal;
    if (options.terminal) {
        // With a terminal only out[0] is set; out[1] stays -1 and is skipped when the parent
        // closes its ends.
        out[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) throw std::runtime_error("no terminal");
        terminal = ptsname(out[0]);
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        ioctl(out[0], TIOCSWINSZ, &size);
    } else if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe");
    }
    const int err = open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_pid = fork();
    if (m_pid == 0) {
        if (options.terminal) {
            // A new session has no controlling terminal, so the open below, made without O_NOCTTY,
            // takes this one.
            setsid();
            const int tty = open(terminal.c_str(), O_RDWR);
            if (tty < 0) _exit(126);
            dup2(tty, 0);
            dup2(tty, 1);
        } else {
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out[1], 1);
        }
        // Copies made by dup2 lack close-on-exec: 0, 1 and 2 survive the exec while the
        // descriptors they came from close.
        dup2(err, 2);
        execve(cargv[0], cargv.data(), envp.data());
        _exit(127);
    }
    close(err);
    // While the parent held the writing end, reading the pipe would never come to an end.
    if (out[1] >= 0) close(out[1]);
    m_outFd = out[0];
    if (m_pid < 0) throw std::runtime_error("fork failed");
}

Program::~Program() {
    // Wait(0) looks once without blocking; the second Wait reaps the killed process.
    if (m_pid > 0 && Wait(0) == -1) {
        kill(m_pid, SIGKILL);
        Wait(10000);
    }
    if (m_outFd >= 0) close(m_outFd);
}

// True when bytes came or a signal interrupted the read. False means either nothing within `ms` or
// the end; only the end sets m_outFd to -1.
bool Program::ReadSome(int ms) {
    if (m_outFd < 0) return false;
    pollfd p{m_outFd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = read(m_outFd, buffer, sizeof buffer);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return true;
        close(m_outFd);  // the end (a terminal says EIO once its last holder is gone)
        m_outFd = -1;
        return false;
    }
    m_out.append(buffer, static_cast<size_t>(n));
    return true;
}

std::string Program::ReadUntil(const std::string& part, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (m_out.find(part) == std::string::npos && m_outFd >= 0 && Clock::now() < end) ReadSome(Remaining(end));
    return m_out;
}

void Program::Type(const std::string& text) {
    if (m_outFd >= 0 && write(m_outFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot type");
}

// Reads while it waits, since a child blocked on a full pipe would never exit. Once the child is
// reaped, later calls return the stored status.
int Program::Wait(int ms) {
    if (m_pid <= 0) return m_status;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // A reaped process id may be given to another process, so the destructor must no
            // longer signal it.
            m_pid = -1;
            // What it wrote last.
            while (ReadSome(100)) {
            }
            return m_status;
        }
        if (Clock::now() >= end) return -1;
        // Once the output is closed ReadSome returns at once; the pause keeps the loop from
        // spinning.
        if (!ReadSome(std::min(20, Remaining(end)))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Wait comes first, as it completes the output. A program still running after the default wait
// gives -1 and is killed on return.
Ran RunProgram(const std::vector<std::string>& args, const Program::Options& options) {
    Program program(args, options);
    const int status = program.Wait();
    return Ran{status, program.Out(), program.Err()};
}

std::string SettingsBytes(const std::map<int, int>& words) {
    std::string bytes;
    // 21 words make 84 bytes, lowest byte first: 300 (0x12C) becomes 2C 01 00 00. Indexes outside
    // 0 to 20 are ignored.
    for (int i = 0; i < 21; ++i) {
        auto found = words.find(i);
        const uint32_t value = found != words.end() ? static_cast<uint32_t>(found->second) : (i == 20 ? 0u : 1u);
        for (int b = 0; b < 4; ++b) bytes += static_cast<char>(value >> (8 * b));
    }
    return bytes;
}
