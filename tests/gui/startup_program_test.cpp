// The real program from start to its main window, with or without a phone
// (a cancelled search, or none asked for), on this test's display; a phone
// that must first trust this computer; the phone unplugged and plugged in
// again. Its windows are found and driven with xdotool.
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

const char kMainTitle[] = "Halvorn Tunesluice";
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

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Entries of /proc/PID/fd: the open files of the process.
int OpenFiles(pid_t pid) {
    int n = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n;
}

bool Key(const std::string& window, const std::string& key) {
    return std::system(("xdotool windowfocus --sync " + window + " key " + key).c_str()) == 0;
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
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
    }

    // Waits up to `ms` until the program has written `part` at least `times`
    // times; returns all it wrote.
    std::string WaitForOutput(const std::string& part, size_t times = 1, int ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string out = ReadFile(output);
        while (Count(out, part) < times && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            out = ReadFile(output);
        }
        return out;
    }

    ScopedHome home;
    TempDir work;
    std::string output = work / "stdout";
    std::string cwd;  // the program's working directory; empty: this one's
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
    EXPECT_EQ(ListTree(home / ".cache/tunesluice"), "");
}

// Without HOME the window opens, and quitting from the menu writes no
// settings file, in the working directory or anywhere: the output says so once.
TEST_F(Program, OpensItsMainWindowWithoutHomeAndQuitsWithoutSettings) {
    TempDir media, started;
    WriteFile(media / "a.mp3", "x");
    SimDevice sim(media.path());
    sim.UseInThisProcess();
    ScopedHome none(false);
    cwd = started.path();
    Start();
    std::string window = FindWindow(pid, kMainTitle, 20000);
    ASSERT_NE(window, "");
    EXPECT_EQ(WaitExit(pid, 0), -1);
    // File, then Quit, the menu's last item.
    ASSERT_TRUE(Key(window, "F10"));
    ASSERT_TRUE(Key(window, "Up Return"));
    EXPECT_EQ(WaitExit(pid, 10000), 0);
    pid = -1;
    EXPECT_EQ(ListTree(started.path()), "");
    EXPECT_EQ(Count(ReadFile(output), "HOME is not set: the settings are neither read nor saved.\n"), 1u)
        << ReadFile(output);
}

// A FIFO in the settings file's place: no writer will ever come, and a
// plain open would wait for one for good. The window opens with the defaults
// and the FIFO stays what it is.
TEST_F(Program, OpensItsMainWindowWithAFifoForSettings) {
    TempDir media;
    std::string error;
    ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "5", "--no-media"}, &error)) << error;
    SimDevice sim(media.path());
    sim.UseInThisProcess();
    ASSERT_EQ(mkfifo((home / "iphone.backup.ini").c_str(), 0600), 0);
    Start();
    EXPECT_NE(FindWindow(pid, kMainTitle, 20000), "");
    WaitForOutput("REMOVING dir");
    kill(pid, SIGTERM);
    WaitExit(pid, 10000);
    struct stat st;
    ASSERT_EQ(lstat((home / "iphone.backup.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Cancel (which has the keyboard focus) and Escape stop the search and
// open the main window without a phone; the phone plugged in then is read
// without a word from the user, and Ctrl+Q quits.
TEST_F(Program, CancelledSearchOpensTheWindowWhichReadsThePhonePluggedInLater) {
    TempDir media;
    std::string error;
    ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "5", "--no-media"}, &error)) << error;
    SimDevice sim(media.path(), {"--detached"});
    sim.UseInThisProcess();
    for (const char* key : {"space", "Escape"}) {
        SCOPED_TRACE(key);
        Start();
        std::string dialog = FindWindow(pid, kSearchTitle, 20000);
        ASSERT_NE(dialog, "");
        ASSERT_TRUE(Key(dialog, key));
        std::string window = FindWindow(pid, kMainTitle, 20000);
        ASSERT_NE(window, "");
        EXPECT_EQ(FindWindow(pid, kSearchTitle, 0), "");
        sim.Attach();
        std::string out = WaitForOutput("Query ended: 5 tracks listed");
        EXPECT_EQ(Count(out, "Query ended: 5 tracks listed"), 1u) << out;
        ASSERT_TRUE(Key(window, "ctrl+q"));
        EXPECT_EQ(WaitExit(pid, 10000), 0);
        pid = -1;
        sim.Detach();
    }
}

// With the preference "Wait for an iPhone at start-up" off, the window opens
// at once, without the search dialog, and reads the phone once it comes.
TEST_F(Program, WithoutTheStartupSearchTheWindowOpensAtOnce) {
    TempDir media;
    std::string error;
    ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "5", "--no-media"}, &error)) << error;
    SimDevice sim(media.path(), {"--detached"});
    sim.UseInThisProcess();
    // The settings file: 21 little-endian words, all 1 but the start-up
    // search (17) and the reserved word (20).
    std::string words;
    for (int i = 0; i < 21; ++i) words += std::string(1, i == 17 || i == 20 ? '\0' : '\1') + std::string(3, '\0');
    ASSERT_TRUE(WriteFile(home / "iphone.backup.ini", words));
    Start();
    ASSERT_NE(FindWindow(pid, kMainTitle, 20000), "");
    EXPECT_EQ(FindWindow(pid, kSearchTitle, 0), "");
    sim.Attach();
    std::string out = WaitForOutput("Query ended: 5 tracks listed");
    EXPECT_NE(out.find("Query ended: 5 tracks listed"), std::string::npos) << out;
    EXPECT_EQ(FindWindow(pid, kSearchTitle, 0), "");
    EXPECT_EQ(WaitExit(pid, 0), -1);
}

TEST_F(Program, PhoneThatTrustsAfterTwoSecondsGetsTheMainWindowAndItsQuery) {
    TempDir media;
    std::string error;
    ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "5"}, &error)) << error;
    SimDevice sim(media.path(), {"--pairing", "trust", "--trust-delay-ms", "2000"});
    sim.UseInThisProcess();
    Start();
    EXPECT_NE(FindWindow(pid, kSearchTitle, 20000), "");
    std::string out = WaitForOutput("REMOVING dir", 1, 30000);
    // The snapshot goes while the window makes its list, so the window may
    // show a moment after the removal is told.
    EXPECT_NE(FindWindow(pid, kMainTitle, 10000), "");
    EXPECT_EQ(FindWindow(pid, kSearchTitle, 0), "");
    EXPECT_EQ(out.rfind("failed, Pairing Issue\npair request: lockdownd: waiting for the user to trust this computer\n"
                        "paired.\nestablished.\niPhone state: Activated\nEntering sh_dump\n",
                        0),
              0u)
        << out;
    EXPECT_EQ(Count(out, "itdb is NULL"), 0u) << out;
    EXPECT_GT(sim.Stat("afc_bytes_read"), 0);
    EXPECT_EQ(sim.Stat("refused_modifications"), 0);
}

TEST_F(Program, RefusingPhoneLeavesTheSearchDialogWithoutSession) {
    TempDir media;
    WriteFile(media / "a.mp3", "x");
    SimDevice sim(media.path(), {"--pairing", "deny"});
    sim.UseInThisProcess();
    Start();
    std::string dialog = FindWindow(pid, kSearchTitle, 20000);
    ASSERT_NE(dialog, "");
    std::string out = WaitForOutput("pair request: lockdownd: the user denied pairing\n");
    EXPECT_EQ(out, "failed, Pairing Issue\npair request: lockdownd: the user denied pairing\n");
    // Not asked again while plugged in.
    long long asked = sim.Stat("lockdown_requests_Pair");
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1500 + 500));
    EXPECT_EQ(sim.Stat("lockdown_requests_Pair"), asked);
    EXPECT_EQ(sim.Stat("lockdown_requests_StartSession"), 0);
    EXPECT_EQ(FindWindow(pid, kMainTitle, 0), "");
    EXPECT_EQ(WaitExit(pid, 0), -1);
    // Given up on, the search leaves the window, which quits with Ctrl+Q.
    ASSERT_TRUE(Key(dialog, "Escape"));
    std::string window = FindWindow(pid, kMainTitle, 20000);
    ASSERT_NE(window, "");
    ASSERT_TRUE(Key(window, "ctrl+q"));
    EXPECT_EQ(WaitExit(pid, 10000), 0);
}

TEST_F(Program, StartsTheFileManagerWithTheEnvironmentAsItWas) {
    // The program turns GTK's OpenGL probe off with GDK_GL for itself; what
    // it starts gets the variable as the user had it: here, not set.
    TempDir media, bin;
    std::string error;
    ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "2"}, &error)) << error;
    SimDevice sim(media.path());
    sim.UseInThisProcess();
    const std::string opened = bin / "opened";
    WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"GDK_GL=${GDK_GL-(unset)}\" >> '" + opened + "'\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* gl = std::getenv("GDK_GL");
    const std::string oldGl = gl ? gl : "";
    setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
    unsetenv("GDK_GL");
    Start();
    setenv("PATH", path.c_str(), 1);
    if (gl) setenv("GDK_GL", oldGl.c_str(), 1);

    std::string window = FindWindow(pid, kMainTitle, 20000);
    ASSERT_NE(window, "");
    WaitForOutput("REMOVING dir");
    // Every track is selected after the query; Copy copies them and then
    // shows the folder.
    ASSERT_TRUE(Key(window, "alt+c"));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(opened).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadFile(opened), "GDK_GL=(unset)\n") << ReadFile(output);
    EXPECT_EQ(WaitExit(pid, 0), -1);
}

TEST_F(Program, RePluggedPhoneIsQueriedWithoutRestartAndLeavesNoOpenFiles) {
    TempDir media;
    std::string error;
    ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "5"}, &error)) << error;
    SimDevice sim(media.path());
    sim.UseInThisProcess();
    Start();
    std::string window = FindWindow(pid, kMainTitle, 20000);
    ASSERT_NE(window, "");
    WaitForOutput("REMOVING dir");
    int before = OpenFiles(pid);
    const size_t plugs = 20;
    for (size_t i = 1; i <= plugs; ++i) {
        sim.Detach();
        ASSERT_EQ(Count(WaitForOutput("DISCONNECTED", i), "DISCONNECTED"), i) << i;
        sim.Attach();
        ASSERT_EQ(Count(WaitForOutput("reopening the file service", i), "reopening the file service"), i) << i;
    }
    int after = OpenFiles(pid);
    std::printf("open files of the program before %zu re-plugs: %d, after: %d\n", plugs, before, after);
    EXPECT_LE(after, before + 1);

    // Query with its key: the database is read again through the new
    // connection, and its copy removed as the first time.
    long long opened = sim.Stat("afc_requests_FILE_OPEN");
    long long read = sim.Stat("afc_bytes_read");
    size_t removed = Count(ReadFile(output), "REMOVING dir");
    ASSERT_TRUE(Key(window, "F5"));
    std::string out = WaitForOutput("REMOVING dir", 2 * removed);
    EXPECT_EQ(Count(out, "Entering sh_dump"), 2u) << out;
    EXPECT_EQ(Count(out, "itdb is NULL"), 0u) << out;
    EXPECT_GT(sim.Stat("afc_requests_FILE_OPEN"), opened);
    EXPECT_GT(sim.Stat("afc_bytes_read"), read);
    EXPECT_EQ(sim.Stat("refused_modifications"), 0);
    EXPECT_EQ(WaitExit(pid, 0), -1);
}

}  // namespace
