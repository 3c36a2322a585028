// The recovery console and the diagnostic printers. libirecovery cannot see
// a device without USB, so the console talks to a fake send routine.
#include "device/session.h"

#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_sent;
am_recovery_device* g_sentTo = nullptr;

int FakeSend(am_recovery_device* device, const char* command) {
    g_sent.push_back(command);
    g_sentTo = device;
    if (std::string(command) == "detach") rconnected = false;  // as if the device left
    return 7;
}

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        g_sent.clear();
        saved = wsendCommandToDevice;
        wsendCommandToDevice = FakeSend;
        rconnected = true;
    }
    void TearDown() override {
        wsendCommandToDevice = saved;
        rconnected = false;
    }
    std::string Run(const std::string& input) {
        FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
        StdoutCapture out;
        recovery_console(device, in);
        std::fclose(in);
        return out.Take();
    }

    am_recovery_device* device = reinterpret_cast<am_recovery_device*>(0x1234);
    int (*saved)(am_recovery_device*, const char*) = nullptr;
};

TEST_F(Console, SendsEachLineAndEndsAtTheEndOfInput) {
    std::string out = Run("\nsetenv auto-boot true\n\nreboot\r\n");
    EXPECT_EQ(out,
              "recovery# recovery# setenv auto-boot true: 7\n"
              "recovery# recovery# reboot: 7\n"
              "recovery# \n");
    EXPECT_EQ(g_sent, (std::vector<std::string>{"setenv auto-boot true", "reboot"}));
    EXPECT_EQ(g_sentTo, device);
}

TEST_F(Console, EndsWhenTheDeviceLeaves) {
    std::string out = Run("detach\nnever sent\n");
    EXPECT_EQ(out, "recovery# detach: 7\n");
    EXPECT_EQ(g_sent, std::vector<std::string>{"detach"});
}

TEST_F(Console, LineThatIsNotAsciiIsNotSent) {
    std::string out = Run("caf\xc3\xa9\n");
    EXPECT_EQ(out, "recovery# caf\xc3\xa9: " + std::to_string(kAMDInvalidArgumentError) + "\nrecovery# \n");
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(Console, RecoveryAttachLogsAndRunsTheConsoleOnStandardInput) {
    // The console reads the process's standard input and logs to a file in
    // the current folder: give it both privately.
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // A daemon without a device: libusbmuxd can only end a subscription
    // while its daemon is reachable.
    SimDevice daemon(dir.path(), {"--detached"});
    daemon.UseInThisProcess();
    unsetenv("TUNESLUICE_MOBILEDEVICE");
    ASSERT_EQ(afc_main(), 0);
    // libusbmuxd ends a subscription by cancelling its thread: cancelled
    // while it still sends its Listen request, it loses what it holds for
    // it. So the subscription is heard before anything can end it.
    for (int i = 0; i < 500 && daemon.Stat("listeners") < 1; ++i) usleep(10000);
    ASSERT_EQ(daemon.Stat("listeners"), 1);
    usleep(20000);  // and its reply read
    wsendCommandToDevice = FakeSend;

    WriteFile(dir / "input", "getenv build-version\n");
    int savedIn = dup(0);
    FILE* in = std::freopen((dir / "input").c_str(), "r", stdin);
    ASSERT_NE(in, nullptr);
    StdoutCapture out;
    recovery_connect_callback(device);
    std::string text = out.Take();
    dup2(savedIn, 0);
    close(savedIn);
    clearerr(stdin);
    bool stillInRecovery = rconnected;  // only a detach clears it
    afc_shutdown();
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(text,
              "Logging in restore.log: 0\n"
              "I NEED A WAY TO EXIT THIS MODE\n"
              "To exit, you need to do a full restore\n"
              "recovery# getenv build-version: 7\n"
              "recovery# \n");
    EXPECT_TRUE(stillInRecovery);
    EXPECT_TRUE(PathExists(dir / "restore.log"));

    rconnected = true;
    StdoutCapture gone;
    recovery_disconnect_callback(device);
    EXPECT_EQ(gone.Take(), "\nDisconnectRecovery\n");
    EXPECT_FALSE(rconnected);
}

TEST(Diagnostics, HexdumpRowsOfSixteen) {
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i * 13);
    StdoutCapture out;
    hexdump(bytes, 20);
    hexdump(bytes, 0);
    EXPECT_EQ(out.Take(),
              "00 0d 1a 27 34 41 4e 5b  68 75 82 8f 9c a9 b6 c3 \n"
              "d0 dd ea f7 \n"
              "\n");
}

TEST(Diagnostics, NullTextAndNullObjectPrintAnEmptyLine) {
    StdoutCapture out;
    GhettoCFStringPrint(nullptr);
    GhettoCFStringPrint("Activated");
    describe255(nullptr);
    EXPECT_EQ(out.Take(), "\nActivated\n\n");
}

}  // namespace
