// The daemon itself: bad input, vanishing clients, many clients, start-up
// errors, shutdown and logging.
#include "tests/device/simdevice_probe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usbmuxd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

struct Media {
    TempDir dir;
    std::string root = dir / "media";
    std::string bytes = PatternBytes(2 * 1024 * 1024 + 7);
    Media() {
        mkdir(root.c_str(), 0755);
        WriteFile(root + "/a.mp3", bytes);
    }
};

int RawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closes the connection (within 5 s), after any reply.
bool ClosedByPeer(int fd) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

void SendAll(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string LE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string LE64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string MuxFrame(uint32_t length, uint32_t message, const std::string& payload) {
    return LE32(length) + LE32(1) + LE32(message) + LE32(1) + payload;
}

std::string MuxMessage(uint32_t message, const std::string& payload) {
    return MuxFrame(16 + static_cast<uint32_t>(payload.size()), message, payload);
}

std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

// Counters move as the daemon notices closed connections; give it a moment.
bool WaitStat(SimDevice& sim, const std::string& name, long long value) {
    for (int i = 0; i < 500; ++i) {
        if (sim.Stat(name) == value) return true;
        usleep(10000);
    }
    return false;
}

std::string AfcHeader(uint64_t entire, uint64_t thisLen, uint64_t op, const char* magic = "CFA6LPAA") {
    return std::string(magic, 8) + LE64(entire) + LE64(thisLen) + LE64(1) + LE64(op);
}

// A raw pipe to the device's AFC service, opened the way clients do.
int RawAfcPipe(AfcProbe& probe) {
    lockdownd_service_descriptor_t service = nullptr;
    if (lockdownd_start_service(probe.lockdown, AFC_SERVICE_NAME, &service) != LOCKDOWN_E_SUCCESS) return -1;
    uint32_t handle = 0;
    idevice_get_handle(probe.device, &handle);
    int fd = usbmuxd_connect(handle, service->port);
    lockdownd_service_descriptor_free(service);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // the library hands it out non-blocking
    return fd;
}

TEST(SimDeviceDaemon, MalformedInputClosesOnlyThatConnection) {
    Media m;
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    AfcProbe bystander;
    ASSERT_TRUE(bystander.ok());

    const std::string listDevices = Plist("<key>MessageType</key><string>ListDevices</string>");
    const std::string mux[] = {
        MuxFrame(5, 8, ""),                                     // shorter than its header
        MuxFrame(0x7FFFFFFF, 8, "x"),                           // absurd length
        MuxMessage(8, "not plist"),                             // payload no plist
        MuxMessage(8, listDevices.substr(0, 60)),               // truncated XML
        MuxMessage(3, listDevices),                             // the old binary protocol
        MuxMessage(8, Plist("<key>A</key><string>b</string>")),  // no MessageType
        MuxMessage(8, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"),
        std::string("GET / HTTP/1.0\r\n\r\n"),
    };
    for (const std::string& bytes : mux) {
        int fd = RawConnect(sim.SocketPath());
        ASSERT_GE(fd, 0);
        SendAll(fd, bytes);
        EXPECT_TRUE(ClosedByPeer(fd)) << bytes;
        close(fd);
    }

    uint32_t handle = 0;
    idevice_get_handle(bystander.device, &handle);
    for (const std::string& bytes : {std::string("\xFF\xFF\xFF\xFF", 4), std::string("\0\0\0\0", 4),
                                     std::string("\0\0\0\x05", 4) + "hello"}) {
        int fd = usbmuxd_connect(handle, 62078);
        ASSERT_GE(fd, 0);
        SendAll(fd, bytes);
        EXPECT_TRUE(ClosedByPeer(fd));
        usbmuxd_disconnect(fd);
    }

    for (const std::string& bytes : {AfcHeader(40, 40, 0x0B, "XXXXXXXX"), AfcHeader(40, 39, 0x0B),
                                     AfcHeader(40, 48, 0x0B), AfcHeader(1ULL << 40, 40, 0x10),
                                     AfcHeader(40 + (2 << 20), 40 + (2 << 20), 0x03)}) {
        int fd = RawAfcPipe(bystander);
        ASSERT_GE(fd, 0);
        SendAll(fd, bytes);
        EXPECT_TRUE(ClosedByPeer(fd));
        usbmuxd_disconnect(fd);
    }

    // Everyone else carries on.
    EXPECT_TRUE(bystander.Read("/a.mp3", 1048576) == m.bytes);
    EXPECT_EQ(RunCommand("idevice_id -l").out, std::string(SimDevice::kDefaultUdid) + "\n");
    EXPECT_TRUE(WaitStat(sim, "afc_open_files", 0));
}

TEST(SimDeviceDaemon, SurvivesClientsThatVanishMidRequest) {
    Media m;
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    AfcProbe probe;
    ASSERT_TRUE(probe.ok());

    // Half a usbmuxd header; half an AFC header; a 4 MiB read nobody collects.
    int fd = RawConnect(sim.SocketPath());
    SendAll(fd, std::string("\x20\0\0\0\1\0", 6));
    close(fd);
    fd = RawAfcPipe(probe);
    SendAll(fd, AfcHeader(48, 48, 0x0F).substr(0, 20));
    usbmuxd_disconnect(fd);
    for (int i = 0; i < 3; ++i) {
        fd = RawAfcPipe(probe);
        std::string path = "/a.mp3";
        path += '\0';
        SendAll(fd, AfcHeader(48 + path.size(), 48 + path.size(), 0x0D) + LE64(1) + path);
        char reply[48];
        ASSERT_EQ(recv(fd, reply, sizeof reply, MSG_WAITALL), 48);
        uint64_t handle = 0;
        std::memcpy(&handle, reply + 40, 8);
        SendAll(fd, AfcHeader(56, 56, 0x0F) + LE64(handle) + LE64(64 << 20));
        usbmuxd_disconnect(fd);
    }

    EXPECT_TRUE(probe.Read("/a.mp3", 10240) == m.bytes);
    // The vanished clients' files are closed with their connections.
    EXPECT_TRUE(WaitStat(sim, "afc_open_files", 0));
}

TEST(SimDeviceDaemon, CapsOneReadAtAFewMegabytes) {
    Media m;
    WriteFile(m.root + "/big.mp4", PatternBytes(9 << 20));
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    AfcProbe probe;
    ASSERT_TRUE(probe.ok());
    uint64_t h = 0;
    ASSERT_EQ(afc_file_open(probe.afc, "/big.mp4", AFC_FOPEN_RDONLY, &h), AFC_E_SUCCESS);
    std::vector<char> buf(16 << 20);
    uint32_t got = 0;
    ASSERT_EQ(afc_file_read(probe.afc, h, buf.data(), static_cast<uint32_t>(buf.size()), &got), AFC_E_SUCCESS);
    EXPECT_GT(got, 0u);
    EXPECT_LE(got, 4u << 20);
    afc_file_close(probe.afc, h);
    // Reading on in big requests still yields the whole file.
    EXPECT_EQ(probe.Read("/big.mp4", 16 << 20).size(), 9u << 20);
}

TEST(SimDeviceDaemon, ServesManyClientsAtOnce) {
    Media m;
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    std::vector<AfcProbe*> listeners;  // idle lockdownd pipes held open meanwhile
    for (int i = 0; i < 4; ++i) listeners.push_back(new AfcProbe(false));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            AfcProbe probe;
            if (probe.ok() && probe.Read("/a.mp3", i % 2 ? 65536 : 10240) == m.bytes) ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 8);
    EXPECT_TRUE(WaitStat(sim, "open_pipes", 4));
    for (auto* p : listeners) delete p;
}

TEST(SimDeviceDaemon, StopsCleanlyOnQuitAndSigterm) {
    Media m;
    for (bool signal : {false, true}) {
        SCOPED_TRACE(signal ? "SIGTERM" : "quit");
        SimDevice sim(m.root, {"--verbose"});
        sim.UseInThisProcess();
        // Open pipes, an open file and a subscriber must not hold it up.
        AfcProbe probe;
        ASSERT_TRUE(probe.ok());
        uint64_t h = 0;
        ASSERT_EQ(afc_file_open(probe.afc, "/a.mp3", AFC_FOPEN_RDONLY, &h), AFC_E_SUCCESS);
        int listener = RawConnect(sim.SocketPath());
        SendAll(listener, MuxMessage(8, Plist("<key>MessageType</key><string>Listen</string>")));
        ASSERT_TRUE(WaitStat(sim, "listeners", 1));

        int status = sim.Stop(signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << sim.Log();
        EXPECT_FALSE(PathExists(sim.SocketPath()));
        EXPECT_FALSE(PathExists(sim.SocketPath() + ".ctl"));
        EXPECT_TRUE(ClosedByPeer(listener));
        close(listener);
        char buf[16];
        uint32_t got = 0;
        EXPECT_EQ(afc_file_read(probe.afc, h, buf, sizeof buf, &got), AFC_E_MUX_ERROR);
    }
}

TEST(SimDeviceDaemon, CommandLineAndStartUpErrors) {
    Media m;
    const std::string bin = std::string("timeout 5 ") + TUNESLUICE_SIMDEVICE;
    CommandResult help = RunCommand(bin + " --help");
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"--socket", "--root", "--pairing", "--fault", "extra-name", "stats", "--latency-us"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;

    const std::string sock = m.dir / "s";
    struct Case {
        std::string args;
        int status;
    };
    for (const Case& c : {Case{"", 2}, Case{" --root " + m.root, 2}, Case{" --socket " + sock, 2},
                          Case{" --socket " + sock + " --root " + m.root + "/nothing", 2},
                          Case{" --socket " + sock + " --root " + m.root + "/a.mp3", 2},
                          Case{" --socket " + sock + " --root " + m.root + " --bogus", 2},
                          Case{" --socket " + sock + " --root " + m.root + " --pairing maybe", 2},
                          Case{" --socket " + sock + " --root " + m.root + " --rate 0", 2},
                          Case{" --socket " + sock + " --root " + m.root + " --trust-delay-ms soon", 2},
                          Case{" --socket " + sock + " --root " + m.root + " --udid has/slash", 2},
                          Case{" --socket " + sock + " --root " + m.root + " --verbose=yes", 2},
                          Case{" --socket " + std::string(120, 'p') + " --root " + m.root, 1},
                          Case{" --socket " + m.root + "/a.mp3 --root " + m.root, 1}}) {
        CommandResult r = RunCommand(bin + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find("simdevice: "), std::string::npos) << c.args << "\n" << r.out;
    }
    EXPECT_TRUE(ReadFile(m.root + "/a.mp3") == m.bytes);  // not replaced by a socket

    // A second simulator on a live socket refuses and leaves the first alone.
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    CommandResult twice = RunCommand(bin + " --socket " + sim.SocketPath() + " --root " + m.root);
    EXPECT_EQ(twice.status, 1) << twice.out;
    EXPECT_EQ(RunCommand("idevice_id -l").out, std::string(SimDevice::kDefaultUdid) + "\n");
    EXPECT_EQ(sim.Control("reboot"),
              "error: unknown command (attach [UDID], detach, plug UDID, unplug UDID, stall, resume, lock, "
              "unlock, stats, quit)\n");
}

TEST(SimDeviceDaemon, LogsOneLinePerConnectionOnlyWhenVerbose) {
    Media m;
    for (bool verbose : {false, true}) {
        SimDevice sim(m.root, verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
        sim.UseInThisProcess();
        RunCommand("idevice_id -l");
        RunCommand("idevice_id -l");
        long long connections = sim.Stat("connections");
        EXPECT_EQ(connections, 2);
        sim.Stop();
        std::string log = sim.Log();
        size_t lines = 0, pos = 0;
        while ((pos = log.find("simdevice: connection ", pos)) != std::string::npos) ++lines, ++pos;
        EXPECT_EQ(lines, verbose ? 2u : 0u) << log;
        if (!verbose) {
            EXPECT_EQ(log, "");
        }
    }
}

}  // namespace
