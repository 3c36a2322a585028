// The real program from start to its main window, or to a cancelled search,
// on this test's display. Its windows are found and driven with xdotool.
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

const char kMainTitle[] = "Halvorn Tunesluice for Mac";
const char kSearchTitle[] = "Searching for iPhone/iPod Touch...";

// The first shown window of process `pid` whose title is exactly `title`,
// waiting up to `ms`; empty when none appears. (The test process has windows
// of its own on this display.)
std::string FindWindow(pid_t pid, const std::string& title, int ms) {
    std::string command =
        "xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '^" + title + "$' 2>/dev/null";
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (FILE* p = popen(command.c_str(), "r")) {
            char line[64] = "";
            bool found = std::fgets(line, sizeof line, p) != nullptr;
            pclose(p);
            std::string id(line);
            while (!id.empty() && (id.back() == '\n')) id.pop_back();
            if (found && !id.empty()) return id;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return std::string();
}

// Waits up to `ms` for the process; its exit status, or -1 if it runs on.
int WaitExit(pid_t pid, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class Program : public ::testing::Test {
protected:
    void TearDown() override {
        if (pid > 0 && WaitExit(pid, 0) == -1) {
            kill(pid, SIGKILL);
            WaitExit(pid, 5000);
        }
    }

    // Starts the program with its standard output in a file (and its
    // standard error, toolkit warnings included, in another).
    void Start() {
        std::string program = std::string(TUNESLUICE_BINARY_DIR) + "/bin/tunesluice";
        ASSERT_TRUE(PathExists(program)) << program;
        pid = fork();
        if (pid == 0) {
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((work / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            unsetenv("TUNESLUICE_MOBILEDEVICE");  // the program finds its own library
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
    }

    ScopedHome home;
    TempDir work;
    std::string output = work / "stdout";
    pid_t pid = -1;
};

TEST_F(Program, OpensItsMainWindowWithTheDeviceAttached) {
    TempDir media;
    std::string error;
    ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "5"}, &error)) << error;
    SimDevice sim(media.path());
    sim.UseInThisProcess();
    Start();
    EXPECT_NE(FindWindow(pid, kMainTitle, 20000), "");
    // The window shows itself before it queries: wait for the query's end.
    std::string out;
    for (int i = 0; i < 200 && out.find("REMOVING dir") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        out = ReadFile(output);
    }
    // By then the search dialog has gone.
    EXPECT_EQ(FindWindow(pid, kSearchTitle, 0), "");
    EXPECT_NE(out.find("established.\n"), std::string::npos) << out;
    // The main window opened the AFC connection and queried the device.
    EXPECT_NE(out.find("iPhone state: Activated\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Entering sh_dump\n"), std::string::npos) << out;
    EXPECT_EQ(WaitExit(pid, 0), -1);  // still running
    EXPECT_FALSE(PathExists(home / "iphone.backup/temp"));
}

TEST_F(Program, OpensItsMainWindowWithoutHome) {
    TempDir media;
    WriteFile(media / "a.mp3", "x");
    SimDevice sim(media.path());
    sim.UseInThisProcess();
    ScopedHome none(false);
    Start();
    EXPECT_NE(FindWindow(pid, kMainTitle, 20000), "");
    EXPECT_EQ(WaitExit(pid, 0), -1);
}

TEST_F(Program, CancelledSearchEndsSilentlyWithoutWindowOrSettings) {
    // No device daemon at all.
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (work / "no-daemon")).c_str(), 1);
    Start();
    std::string dialog = FindWindow(pid, kSearchTitle, 20000);
    ASSERT_NE(dialog, "");
    // Cancel has the keyboard focus.
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + dialog + " key space").c_str()), 0);
    EXPECT_EQ(WaitExit(pid, 10000), 0);
    EXPECT_EQ(FindWindow(pid, kMainTitle, 0), "");
    EXPECT_FALSE(PathExists(home / "iphone.backup.ini"));
    EXPECT_EQ(ListTree(home.path()), "");
    EXPECT_EQ(ReadFile(output), "");
}

}  // namespace
