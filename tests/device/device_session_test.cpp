// Device discovery and session against the simulated device, through the
// device library and the real libimobiledevice stack.
#include "device/session.h"

#include "tests/support/mainloop.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>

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
};

TEST_F(Session, PairedDeviceGetsASessionAndAnAfcConnection) {
    Start();
    StdoutCapture out;
    Listen();
    EXPECT_TRUE(connected);
    ASSERT_EQ(open_afc(), 0);
    EXPECT_NE(hAFC, nullptr);
    EXPECT_EQ(sh_exit(), 1);
    EXPECT_EQ(hAFC, nullptr);
    EXPECT_EQ(sh_exit(), 1);  // nothing left to close
    EXPECT_EQ(out.Take(), "established.\niPhone state: Activated\n");
    EXPECT_EQ(sim->Stat("refused_modifications"), 0);
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* output;  // a regular expression for the whole output
};

class SessionRefused : public Session, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SessionRefused, LeavesConnectedFalse) {
    Start(GetParam().args);
    StdoutCapture out;
    Listen();
    EXPECT_FALSE(connected);
    EXPECT_EQ(open_afc(), 1);  // prints nothing without a session
    EXPECT_EQ(hAFC, nullptr);
    std::string text = out.Take();
    EXPECT_TRUE(std::regex_match(text, std::regex(GetParam().output))) << text;
}

INSTANTIATE_TEST_SUITE_P(
    States, SessionRefused,
    ::testing::Values(
        Refusal{"unpaired", {"--pairing", "unpaired"}, "failed, Pairing Issue\n"},
        Refusal{"invalid", {"--pairing", "invalid"}, "failed, Pairing NOT Valid\n"},
        Refusal{"session_refused", {"--session-refused"}, "failed, Session NOT Started\n"},
        // No recovery-mode record without USB: nothing is dumped.
        Refusal{"lockdown_unreachable",
                {"--lockdown-unreachable"},
                "can't connect, trying in recovery mode\\.\\.\\.\nConnection ID = [1-9][0-9]*\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, AfcRefusedPrintsTheStatus) {
    Start({"--afc-refused"});
    StdoutCapture out;
    Listen();
    ASSERT_TRUE(connected);
    EXPECT_EQ(open_afc(), 1);
    EXPECT_EQ(hAFC, nullptr);
    // ServiceProhibited from lockdownd.
    EXPECT_EQ(out.Take(), "established.\niPhone state: Activated\nProblem starting AFC: " +
                       std::to_string(kAMDLockdownErrorBase + 34) + "\n");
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

TEST_F(Session, UnplugPrintsTheBannerAndKeepsTheSession) {
    Start();
    Listen();
    ASSERT_TRUE(connected);
    ASSERT_EQ(open_afc(), 0);
    am_device* attached = iPhone;
    StdoutCapture out;
    sim->Detach();
    // The detach names the same device handle.
    RunMainLoopFor(1500);
    EXPECT_EQ(out.Take(), "\n*******************DISCONNECTED*******************\n");
    EXPECT_TRUE(connected);
    EXPECT_EQ(iPhone, attached);
    EXPECT_NE(hAFC, nullptr);
    // The connection is gone: reads fail instead of hanging.
    afc_directory* folder = nullptr;
    EXPECT_NE(AFCDirectoryOpen(hAFC, "/", &folder), 0);

    // Plugged in again: a new handle and a new session; hAFC is not reopened.
    afc_connection* old = hAFC;
    sim->Attach();
    EXPECT_TRUE(RunMainLoopUntil([&] { return iPhone != attached; }));
    EXPECT_TRUE(connected);
    EXPECT_EQ(hAFC, old);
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
    EXPECT_EQ(open_afc(), 1);
    EXPECT_EQ(sh_exit(), 1);
    EXPECT_EQ(out.Take(), "");
}

}  // namespace
