// simdevice: entry point, listening sockets, control commands and shutdown.
#include "device.h"
#include "options.h"
#include "rootfs.h"
#include "stream.h"
#include "usbmux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace {

// A pipe that wakes the main loop: main polls the read end, OnSignal writes to the write end. Both
// are -1 until main creates the pipe.
int g_wakeFds[2] = {-1, -1};

// Runs in signal context, so it does no more than write, which is async-signal-safe. The pipe is
// non-blocking: if it is full the write fails, but the loop has a wake-up waiting already.
void OnSignal(int) {
    char c = 'q';
    ssize_t r = write(g_wakeFds[1], &c, 1);
    (void)r;
}

// Lets the quit command, on its own thread, stop the main loop the same way a signal does.
void RequestQuit() {
    OnSignal(0);
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing zero, which the memset has supplied. Linux has 108 bytes
    // here, so 107 characters fit and 108 are refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

// Listens on `path`. The socket appears under its name only once it accepts
// connections, so whoever waits for the file can connect at once.
int Listen(const std::string& path, std::string& error) {
    sockaddr_un addr, tmpAddr;
    // Binding happens under this temporary name in the same directory, so the later rename puts
    // the socket in place in one step.
    std::string tmp = path + ".new" + std::to_string(getpid());
    if (!FillAddress(path, addr) || !FillAddress(tmp, tmpAddr)) {
        // On Linux this reports 108 - 12 = 96 bytes. The temporary name is the longer one: 96 plus
        // ".new" plus a seven-digit process ID makes 107, which still fits.
        error = "socket path too long (at most " + std::to_string(sizeof addr.sun_path - 12) + " bytes): " + path;
        return -1;
    }
    struct stat st;
    // lstat does not follow symbolic links, so a link at this path is refused like any other file
    // that is not a socket. Otherwise the rename below would replace it.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "exists and is not a socket: " + path;
            return -1;
        }
        // A socket file can outlive its server. If a connect succeeds, someone is serving and this
        // start gives up; if it fails, the file is taken as a leftover and the rename replaces it.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            error = "another server listens on " + path;
            return -1;
        }
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // A leftover under the temporary name would make bind fail, as bind does not replace existing
    // files.
    unlink(tmp.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&tmpAddr), sizeof tmpAddr) != 0 || listen(fd, 128) != 0 ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        // The message is built before the cleanup, because unlink and close may change errno.
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// Handles one command per connection: reads a line, acts on the shared Device and writes one
// reply. It leaves fd open; the thread that calls it closes it through ThreadFinished.
void ServeControl(Device& dev, int fd) {
    // Each recv waits at most five seconds, so a silent client cannot hold its thread for good. On
    // a timeout, whatever has arrived is taken as the command.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    char c;
    while (line.size() < 256 && recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::string reply;
    bool quit = false;
    // Commands with an argument are matched by prefix, and the UDID must be valid for the branch
    // to be taken. "attach" followed by an invalid UDID therefore ends in the unknown command
    // reply.
    if (line == "attach") {
        dev.Attach();
        reply = "ok\n";
    } else if (line == "detach") {
        dev.Detach();
        reply = "ok\n";
    } else if (line.rfind("attach ", 0) == 0 && ValidUdid(line.substr(7))) {
        dev.AttachAs(line.substr(7));
        reply = "ok\n";
    } else if (line.rfind("plug ", 0) == 0 && ValidUdid(line.substr(5))) {
        reply = dev.Plug(line.substr(5)) ? "ok\n" : "error: that is the UDID of the phone plugged in first\n";
    } else if (line.rfind("unplug ", 0) == 0 && ValidUdid(line.substr(7))) {
        reply = dev.Unplug(line.substr(7)) ? "ok\n" : "error: no phone of that UDID is plugged in beside the first\n";
    } else if (line == "stall" || line == "resume") {
        dev.SetStalled(line == "stall");
        reply = "ok\n";
    } else if (line == "lock" || line == "unlock") {
        dev.SetLocked(line == "lock");
        reply = "ok\n";
    } else if (line == "stats") {
        reply = dev.StatsText();
    } else if (line == "quit") {
        reply = "ok\n";
        quit = true;
    } else {
        reply =
            "error: unknown command (attach [UDID], detach, plug UDID, unplug UDID, stall, resume, lock, unlock, "
            "stats, quit)\n";
    }
    Stream s(fd);
    s.Write(reply.data(), reply.size());
    // Comes after the write, since the shutdown it sets off wakes every open connection, this one
    // included.
    if (quit) RequestQuit();
}

// The control socket's client: sends one command to the simulator at
// `socket`, prints the reply. 0 when it answered, 1 when it could not be
// reached or refused the command.
int SendControl(const std::string& socketPath, const std::string& command) {
    const std::string path = socketPath + ".ctl";
    sockaddr_un addr;
    if (!FillAddress(path, addr)) {
        std::fprintf(stderr, "simdevice: control socket path too long: %s\n", path.c_str());
        return 1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "simdevice: no simulator answers at %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    // The simulator reads one line, answers and closes; a stuck one is not
    // waited for forever.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string line = command + "\n";
    std::string reply;
    // MSG_NOSIGNAL is needed because main ignores SIGPIPE only after the control client's path has
    // branched off. A partial send counts as a failure.
    bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    char buf[4096];
    ssize_t n = 0;
    // Reads until the simulator closes the connection, which gives n = 0. An interrupted recv is
    // retried; a timeout leaves n negative and is reported below.
    while (sent && ((n = recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) reply.append(buf, static_cast<size_t>(n));
    // Saved now because close and the output calls may overwrite errno.
    const int why = errno;
    close(fd);
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fflush(stdout);
    if (!sent || n < 0) {
        std::fprintf(stderr, "simdevice: no reply from %s: %s\n", path.c_str(), std::strerror(why));
        return 1;
    }
    // Refusals are recognised by the "error:" prefix that ServeControl puts on them; an empty
    // reply also counts as a failure.
    return reply.empty() || reply.rfind("error:", 0) == 0 ? 1 : 0;
}

void ServeConnection(Device& dev, int fd) {
    ConnLog log;
    log.id = dev.NextConnectionId();
    {
        // The inner scope destroys the Stream before ThreadFinished closes the descriptor it uses.
        Stream s(fd);
        ServeUsbmux(dev, s, log);
        if (dev.opts.verbose)
            dev.Log("connection " + std::to_string(log.id) + ": " + (log.what.empty() ? "(no request)" : log.what) +
                    ", " + std::to_string(log.requests) + " request(s), " + std::to_string(s.bytesIn()) + " bytes in, " +
                    std::to_string(s.bytesOut()) + " bytes out");
    }
    // Has to be the thread's last use of dev: once the thread is no longer counted, ShutdownAll
    // can return and main can destroy the Device.
    dev.ThreadFinished(fd);
}

}  // namespace

// Sets up in a fixed order, serves until woken through the pipe, then shuts down. Exit status 2
// means bad options or an unusable folder, 1 a failure later on.
int main(int argc, char** argv) {
    Options opts;
    std::string error;
    if (!ParseOptions(argc, argv, opts, error)) {
        std::fprintf(stderr, "simdevice: %s\nTry 'simdevice --help'.\n", error.c_str());
        return 2;
    }
    if (opts.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    // Branches off before the folder is opened, so sending a command needs only the socket path.
    if (opts.hasControl) return SendControl(opts.socket, opts.control);
    RootFs root;
    if (!root.Open(opts.root, error)) {
        std::fprintf(stderr, "simdevice: %s\n", error.c_str());
        return 2;
    }

    // Writing to a client that has gone then fails with an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    // The pipe must exist before the handlers are installed, because OnSignal writes to it.
    if (pipe2(g_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("simdevice: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    const std::string ctlPath = opts.socket + ".ctl";
    // The control socket first: once the main socket exists, both work.
    int ctlFd = Listen(ctlPath, error);
    // Skipped when the control socket failed, which keeps that error text for the message below.
    int muxFd = ctlFd >= 0 ? Listen(opts.socket, error) : -1;
    if (muxFd < 0) {
        std::fprintf(stderr, "simdevice: %s\n", error.c_str());
        if (ctlFd >= 0) {
            close(ctlFd);
            unlink(ctlPath.c_str());
        }
        return 1;
    }

    // Clients that connected since Listen wait in the backlog until the loop accepts them. Device
    // keeps references to opts and root, which are declared earlier and so outlive it.
    Device dev(opts, root);
    if (opts.verbose)
        dev.Log("listening on " + opts.socket + " over " + root.path() + (dev.attached() ? "" : " (detached)"));

    for (;;) {
        // The order counts: index 0 is the device socket and index 1 the control socket, and the
        // accept loop tells them apart by index.
        pollfd fds[3] = {{muxFd, POLLIN, 0}, {ctlFd, POLLIN, 0}, {g_wakeFds[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested before accepting, so a quit takes precedence over clients that are still waiting.
        if (fds[2].revents) break;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) usleep(10000);  // out of descriptors: do not spin
                continue;
            }
            bool device = i == 0;
            // Registered before its thread exists, so a shutdown cannot overlook a connection
            // whose thread is only just starting.
            if (!dev.ThreadStarted(fd, device)) {
                close(fd);  // too many at once; the client sees the connection close
                continue;
            }
            try {
                if (device) {
                    // fd is captured by value because the variable ends with this iteration. The
                    // thread is detached, so ShutdownAll, not join, is what waits for it.
                    std::thread([&dev, fd] { ServeConnection(dev, fd); }).detach();
                } else {
                    std::thread([&dev, fd] {
                        ServeControl(dev, fd);
                        dev.ThreadFinished(fd);
                    }).detach();
                }
            } catch (const std::system_error&) {
                // No thread was started, so the registration is undone and the socket closed here.
                dev.ThreadFinished(fd);
            }
        }
    }

    // Gone from the file system first, so no new client finds us.
    unlink(opts.socket.c_str());
    unlink(ctlPath.c_str());
    close(muxFd);
    close(ctlFd);
    // Waits up to five seconds for the detached threads, which all use the Device on this stack
    // frame. Returning from main earlier would destroy it under them.
    bool clean = dev.ShutdownAll(std::chrono::seconds(5));
    if (opts.verbose) dev.Log(clean ? "stopped" : "stopped with connections still open");
    if (!clean) {
        // A thread is stuck; leave without destroying what it uses.
        std::fflush(stderr);
        std::_Exit(1);
    }
    return 0;
}
