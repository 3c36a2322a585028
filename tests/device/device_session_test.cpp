// Device discovery and session against the simulated device, through the
// device library and the real libimobiledevice stack.
#include "device/session.h"

#include "tests/support/mainloop.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"
#include "transfer/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usbmuxd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A simulator on a socket path chosen before it runs (the fixture picks its
// own path when it starts).
pid_t SpawnSimDevice(const std::string& socket, const std::string& root) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(TUNESLUICE_SIMDEVICE, TUNESLUICE_SIMDEVICE, "--socket", socket.c_str(), "--root", root.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 5000 && !PathExists(socket); ++i) usleep(2000);
    return pid;
}

void StopProcess(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Entries of /proc/self/fd: the process's open files.
int OpenFiles() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n;
}

bool HasPairRecord() {
    char* data = nullptr;
    uint32_t size = 0;
    bool found = usbmuxd_read_pair_record(SimDevice::kDefaultUdid, &data, &size) == 0 && data && size > 0;
    std::free(data);
    return found;
}

// Reads a whole small file through `connection`: its length, or the status
// of the first failing call as a negative number.
long ReadThrough(afc_connection* connection, const char* path) {
    afc_file_ref file = 0;
    if (int rc = AFCFileRefOpen(connection, path, 2, &file)) return -rc;
    long total = 0;
    char buffer[4096];
    for (;;) {
        uint32_t length = sizeof buffer;
        if (int rc = AFCFileRefRead(connection, file, buffer, &length)) {
            AFCFileRefClose(connection, file);
            return -rc;
        }
        if (length == 0) break;
        total += length;
    }
    AFCFileRefClose(connection, file);
    return total;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        WriteFile(media / "a.mp3", std::string(1000, 'x'));
    }
    void TearDown() override { afc_shutdown(); }

    void Start(const std::vector<std::string>& args = {}) {
        sim = std::make_unique<SimDevice>(media.path(), args);
        sim->UseInThisProcess();
    }
    // afc_main, then the event loop until the attach has been handled.
    void Listen() {
        ASSERT_EQ(afc_main(), 0);
        ASSERT_TRUE(RunMainLoopUntil([] { return iPhone != nullptr; }));
    }

    TempDir media;
    std::unique_ptr<SimDevice> sim;
    DeviceSession session;
};

TEST_F(Session, PairedDeviceGetsASessionAndAnAfcConnection) {
    Start();
    StdoutCapture out;
    Listen();
    EXPECT_TRUE(connected);
    ASSERT_EQ(session.Open(), 0);
    EXPECT_NE(session.Afc(), nullptr);
    std::string printed = out.Take();

    // Nothing that could write reaches the device: write modes are refused
    // before the wire.
    afc_file_ref file = 0;
    for (uint64_t mode : {3, 4, 5, 6})
        EXPECT_EQ(AFCFileRefOpen(session.Afc(), "/a.mp3", mode, &file), kAMDReadOnlyError) << mode;
    ASSERT_EQ(AFCFileRefOpen(session.Afc(), "/a.mp3", 2, &file), 0);
    char buffer[2000];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(AFCFileRefRead(session.Afc(), file, buffer, &length), 0);
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(AFCFileRefClose(session.Afc(), file), 0);
    EXPECT_EQ(sim->Stat("afc_requests_FILE_OPEN"), 1);

    StdoutCapture more;
    describe255(iPhone);
    EXPECT_EQ(session.Close(), 1);
    EXPECT_EQ(session.Afc(), nullptr);
    EXPECT_EQ(session.Close(), 1);  // nothing left to close
    EXPECT_EQ(printed, "established.\niPhone state: Activated\n");
    EXPECT_EQ(more.Take(), std::string("<AMDevice ") + SimDevice::kDefaultUdid + ", connection " +
                               std::to_string(AMDeviceGetConnectionID(iPhone)) + ", attached>\n");
    EXPECT_EQ(sim->Stat("refused_modifications"), 0);
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* output;  // the whole output
    bool withId;         // followed by the "Connection ID = " line
};

class SessionRefused : public Session, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SessionRefused, LeavesConnectedFalse) {
    Start(GetParam().args);
    StdoutCapture out;
    Listen();
    EXPECT_FALSE(connected);
    EXPECT_EQ(session.Open(), 1);  // prints nothing without a session
    EXPECT_EQ(session.Afc(), nullptr);
    std::string expected = GetParam().output;
    if (GetParam().withId) {
        ASSERT_GT(AMDeviceGetConnectionID(iPhone), 0u);
        expected += "Connection ID = " + std::to_string(AMDeviceGetConnectionID(iPhone)) + "\n";
    }
    EXPECT_EQ(out.Take(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, SessionRefused,
    ::testing::Values(
        // No recovery-mode record without USB: nothing is dumped.
        Refusal{"lockdown_unreachable", {"--lockdown-unreachable"}, "can't connect, trying in recovery mode...\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct PairingCase {
    const char* name;
    std::vector<std::string> args;
    Pairing state;        // after the device's first answer
    const char* counter;  // the device's count of the requests that are repeated, or not
    bool repeated;
    const char* output;   // the whole output, however often the device is asked
};

void PrintTo(const PairingCase& c, std::ostream* os) {
    *os << c.name;
}

class PairingAnswer : public Session, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(PairingAnswer, IsShownAndAskedAgainUnlessRefused) {
    const PairingCase& c = GetParam();
    Start(c.args);
    StdoutCapture out;
    Listen();
    EXPECT_FALSE(connected);
    ASSERT_TRUE(RunMainLoopUntil([&] { return sim->Stat(c.counter) >= 1 && pairing == c.state; }));
    long long asked = sim->Stat(c.counter);
    bool again = RunMainLoopUntil([&] { return sim->Stat(c.counter) > asked; }, 2 * kPairingRetryMs + 1500);
    std::string printed = out.Take();
    EXPECT_EQ(again, c.repeated);
    EXPECT_EQ(pairing, c.state);
    EXPECT_FALSE(connected);
    EXPECT_EQ(printed, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    States, PairingAnswer,
    ::testing::Values(
        PairingCase{"unpaired", {"--pairing", "unpaired"}, Pairing::WaitingForTrust, "lockdown_requests_Pair", true,
                    "failed, Pairing Issue\npair request: lockdownd: waiting for the user to trust this computer\n"},
        // A record the device no longer knows: asked for a new one.
        PairingCase{"invalid", {"--pairing", "invalid"}, Pairing::WaitingForTrust, "lockdown_requests_Pair", true,
                    "failed, Pairing NOT Valid\n"
                    "pair request: lockdownd: waiting for the user to trust this computer\n"},
        PairingCase{"deny", {"--pairing", "deny"}, Pairing::Refused, "lockdown_requests_Pair", false,
                    "failed, Pairing Issue\npair request: lockdownd: the user denied pairing\n"},
        PairingCase{"locked_unpaired", {"--locked", "--pairing", "trust"}, Pairing::Locked, "lockdown_requests_Pair",
                    true, "failed, Pairing Issue\npair request: lockdownd: device is locked with a passcode\n"},
        // Paired, but locked: the session waits for the passcode.
        PairingCase{"locked", {"--locked"}, Pairing::Locked, "lockdown_requests_StartSession", true,
                    "failed, Session NOT Started\n"},
        PairingCase{"session_refused", {"--session-refused"}, Pairing::Locked, "lockdown_requests_StartSession", true,
                    "failed, Session NOT Started\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, PhoneThatTrustsAfterTwoSecondsGetsItsSession) {
    Start({"--pairing", "trust", "--trust-delay-ms", "2000"});
    StdoutCapture out;
    Listen();
    EXPECT_EQ(pairing, Pairing::WaitingForTrust);
    ASSERT_TRUE(RunMainLoopUntil([] { return connected; }, 15000));
    EXPECT_EQ(pairing, Pairing::None);
    EXPECT_TRUE(HasPairRecord());  // kept in usbmuxd's store
    EXPECT_GE(sim->Stat("lockdown_requests_Pair"), 2);
    ASSERT_EQ(session.Open(), 0);
    EXPECT_EQ(ReadThrough(session.Afc(), "/a.mp3"), 1000);
    EXPECT_EQ(out.Take(),
              "failed, Pairing Issue\npair request: lockdownd: waiting for the user to trust this computer\n"
              "paired.\nestablished.\niPhone state: Activated\n");
}

TEST_F(Session, RefusedPhoneIsAskedAgainAfterARePlug) {
    Start({"--pairing", "deny"});
    StdoutCapture quiet;
    Listen();
    ASSERT_TRUE(RunMainLoopUntil([] { return pairing == Pairing::Refused; }));
    long long asked = sim->Stat("lockdown_requests_Pair");
    sim->Detach();
    ASSERT_TRUE(RunMainLoopUntil([] { return pairing == Pairing::None; }));
    EXPECT_EQ(sim->Stat("lockdown_requests_Pair"), asked);
    sim->Attach();
    ASSERT_TRUE(RunMainLoopUntil([] { return pairing == Pairing::WaitingForTrust; }));
    ASSERT_TRUE(RunMainLoopUntil([] { return pairing == Pairing::Refused; }));
    EXPECT_EQ(sim->Stat("lockdown_requests_Pair"), asked + 1);
    EXPECT_FALSE(connected);
}

TEST_F(Session, LockedPhoneGetsItsSessionOnceUnlocked) {
    Start({"--locked", "--pairing", "trust"});
    StdoutCapture out;
    Listen();
    ASSERT_TRUE(RunMainLoopUntil([] { return pairing == Pairing::Locked; }));
    ASSERT_EQ(sim->Control("unlock"), "ok\n");
    ASSERT_TRUE(RunMainLoopUntil([] { return connected; }));
    EXPECT_EQ(pairing, Pairing::None);
    EXPECT_EQ(out.Take(),
              "failed, Pairing Issue\npair request: lockdownd: device is locked with a passcode\npaired.\n"
              "established.\n");
}

TEST_F(Session, AfcRefusedPrintsTheStatus) {
    Start({"--afc-refused"});
    StdoutCapture out;
    Listen();
    ASSERT_TRUE(connected);
    EXPECT_EQ(session.Open(), 1);
    EXPECT_EQ(session.Afc(), nullptr);
    // ServiceProhibited from lockdownd.
    EXPECT_EQ(out.Take(), "established.\niPhone state: Activated\nProblem starting AFC: " +
                       std::to_string(kAMDLockdownErrorBase + 34) + "\n");
    EXPECT_STREQ(_AMSGetErrorReasonForErrorCode(kAMDLockdownErrorBase + 34), "lockdownd: service prohibited");
}

TEST_F(Session, DeviceAttachedLaterIsFound) {
    Start({"--detached"});
    ASSERT_EQ(afc_main(), 0);
    RunMainLoopFor(300);
    EXPECT_EQ(iPhone, nullptr);
    EXPECT_FALSE(connected);
    sim->Attach();
    EXPECT_TRUE(RunMainLoopUntil([] { return connected; }));
}

TEST_F(Session, UnplugPrintsTheBannerAndEndsTheConnection) {
    Start();
    Listen();
    ASSERT_TRUE(connected);
    ASSERT_EQ(session.Open(), 0);
    am_device* attached = iPhone;
    afc_connection* old = session.Afc();
    unsigned long generation = session.Generation();
    StdoutCapture out;
    sim->Detach();
    ASSERT_TRUE(RunMainLoopUntil([&] { return session.Generation() != generation; }));
    EXPECT_EQ(out.Take(), "\n*******************DISCONNECTED*******************\n");
    // The detach names the same device handle; the session flag stays.
    EXPECT_TRUE(connected);
    EXPECT_EQ(iPhone, attached);
    EXPECT_EQ(session.Afc(), old);
    // Calls on the connection fail at once, without reaching the daemon.
    long long requests = sim->Stat("afc_requests_READ_DIR");
    afc_directory* folder = nullptr;
    EXPECT_EQ(AFCDirectoryOpen(session.Afc(), "/", &folder), kAMDDeviceDetachedError);
    EXPECT_EQ(ReadThrough(session.Afc(), "/a.mp3"), -kAMDDeviceDetachedError);
    EXPECT_EQ(sim->Stat("afc_requests_READ_DIR"), requests);
    afc_connection* service = nullptr;
    EXPECT_EQ(AMDeviceStartService(attached, "com.apple.afc", &service, nullptr), kAMDDeviceDetachedError);
    EXPECT_EQ(AMDeviceCopyValue(attached, nullptr, "ActivationState"), nullptr);
}

TEST_F(Session, RePlugOpensTheFileServiceAnew) {
    Start();
    Listen();
    ASSERT_EQ(session.Open(), 0);
    am_device* first = iPhone;
    afc_connection* old = session.Afc();
    unsigned long generation = session.Generation();
    sim->Detach();
    ASSERT_TRUE(RunMainLoopUntil([&] { return session.Generation() != generation; }));
    generation = session.Generation();

    StdoutCapture out;
    sim->Attach();
    // A new handle and session, and a new connection on it: a job that
    // started on the old one sees the generation change.
    ASSERT_TRUE(RunMainLoopUntil([&] { return session.Afc() != old && session.Afc() != nullptr; }));
    EXPECT_NE(iPhone, first);
    EXPECT_TRUE(connected);
    EXPECT_NE(session.Generation(), generation);
    EXPECT_EQ(out.Take(),
              "established.\nreopening the file service on the device attached now\niPhone state: Activated\n");
    EXPECT_EQ(ReadThrough(session.Afc(), "/a.mp3"), 1000);
    // The old handle stays safe to use: it is closed.
    EXPECT_EQ(ReadThrough(old, "/a.mp3"), -kAMDNotOpenError);
    EXPECT_EQ(sim->Stat("refused_modifications"), 0);
}

// A read on another thread while this one closes the connection or handles
// an unplug: the release waits for the request in flight (and no longer),
// and the reader then gets a lost connection, never the freed client.
TEST_F(Session, AReadInFlightOutlivesTheCloseAndTheUnplug) {
    WriteFile(media / "big.mp3", std::string(16 * kCopyBlock, 'y'));
    Start({"--rate", "8"});  // a block in about 130 ms
    Listen();
    StdoutCapture quiet;
    struct {
        std::function<void()> end;
        int status;  // the reader's, 0 for any lost connection
    } ways[] = {
        // The block under way arrives whole; the next read is refused.
        {[this] { session.Close(); }, kAMDNotOpenError},
        // The link goes, and with it the block under way.
        {[this] {
             const unsigned long generation = session.Generation();
             sim->Detach();
             ASSERT_TRUE(RunMainLoopUntil([&] { return session.Generation() != generation; }));
         },
         0},
    };
    for (const auto& way : ways) {
        if (!session.Afc()) {
            ASSERT_EQ(session.Open(), 0);
        }
        afc_connection* connection = session.Afc();
        std::atomic<uint64_t> got{0};
        std::atomic<bool> finished{false};
        int status = 0;
        std::thread reader([&] {
            afc_file_ref file = 0;
            status = AFCFileRefOpen(connection, "/big.mp3", 2, &file);
            std::vector<char> buffer(kCopyBlock);
            while (status == 0) {
                uint32_t length = kCopyBlock;
                status = AFCFileRefRead(connection, file, buffer.data(), &length);
                if (length == 0) break;
                got += length;
            }
            AFCFileRefClose(connection, file);
            finished = true;
        });
        while (got < kCopyBlock && !finished) usleep(1000);
        usleep(20000);  // the next request is on its way
        const uint64_t before = got;
        way.end();
        reader.join();
        if (way.status)
            EXPECT_EQ(status, way.status);
        else
            EXPECT_TRUE(ConnectionLost(status)) << status;
        EXPECT_LE(got, before + kCopyBlock);
    }
    // Plugged in again, the device is read through a connection of its own.
    afc_connection* gone = session.Afc();
    sim->Attach();
    ASSERT_TRUE(RunMainLoopUntil([&] { return session.Afc() && session.Afc() != gone; }));
    EXPECT_EQ(ReadThrough(session.Afc(), "/a.mp3"), 1000);
}

TEST_F(Session, RePlugsLeaveTheOpenFilesAsTheyWere) {
    Start();
    Listen();
    ASSERT_EQ(session.Open(), 0);
    ASSERT_EQ(ReadThrough(session.Afc(), "/a.mp3"), 1000);
    StdoutCapture quiet;  // holds a descriptor of its own
    int before = OpenFiles();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        afc_connection* old = session.Afc();
        unsigned long generation = session.Generation();
        sim->Detach();
        ASSERT_TRUE(RunMainLoopUntil([&] { return session.Generation() != generation; }));
        sim->Attach();
        ASSERT_TRUE(RunMainLoopUntil([&] { return session.Afc() != old && session.Afc() != nullptr; }));
        ASSERT_EQ(ReadThrough(session.Afc(), "/a.mp3"), 1000);
    }
    int after = OpenFiles();
    std::fprintf(stderr, "open files before 20 re-plugs: %d, after: %d\n", before, after);
    EXPECT_LE(after, before + 1);  // a small constant for the libraries underneath
    EXPECT_EQ(sim->Stat("refused_modifications"), 0);
}

TEST_F(Session, DaemonStartedLateOrRestartedStillDeliversTheDevice) {
    // Subscribed before anything listens on the socket.
    TempDir dir;
    std::string socket = dir / "usbmuxd";
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
    ASSERT_EQ(afc_main(), 0);
    RunMainLoopFor(300);
    pid_t daemon = SpawnSimDevice(socket, media.path());
    EXPECT_TRUE(RunMainLoopUntil([] { return connected; }));

    // The daemon goes away and comes back: the device is seen again.
    StopProcess(daemon);
    am_device* first = iPhone;
    daemon = SpawnSimDevice(socket, media.path());
    EXPECT_TRUE(RunMainLoopUntil([&] { return iPhone != first && connected; }));
    afc_shutdown();  // while the daemon runs: libusbmuxd cannot end a subscription without it
    StopProcess(daemon);
}

TEST_F(Session, MissingLibraryIsReported) {
    setenv("TUNESLUICE_MOBILEDEVICE", (media / "nowhere/libnothing.so").c_str(), 1);
    StdoutCapture out;
    EXPECT_EQ(afc_main(), 1);
    std::string text = out.Take();
    EXPECT_EQ(text.rfind("Error during dlopen: ", 0), 0u) << text;
    EXPECT_NE(text.find("libnothing.so"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_FALSE(connected);
}

TEST_F(Session, LibraryWithoutTheInternalSymbolIsRefusedSilently) {
    std::string real = mobiledevice_path();
    std::string other = real.substr(0, real.rfind('/')) + "/libtunesluice-without-symbol.so";
    ASSERT_TRUE(PathExists(other)) << other;
    setenv("TUNESLUICE_MOBILEDEVICE", other.c_str(), 1);
    Start();
    StdoutCapture out;
    EXPECT_EQ(afc_main(), 1);
    RunMainLoopFor(500);
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(iPhone, nullptr);  // no notification ever
    EXPECT_FALSE(connected);
}

TEST_F(Session, OpenAfcWithoutSessionPrintsNothing) {
    StdoutCapture out;
    EXPECT_EQ(session.Open(), 1);
    EXPECT_EQ(session.Close(), 1);
    EXPECT_EQ(out.Take(), "");
}

}  // namespace
