// The query at the edges of this computer: another program reading a device
// with the same HOME, a disk that fills up during the snapshot.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"

#include "app/ids.h"
#include "device/session.h"
#include "device/snapshot.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <wx/stattext.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

class Edges : public ::testing::Test {
protected:
    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        if (sim) {
            EXPECT_EQ(sim->Stat("refused_modifications"), 0);
        }
    }

    void Attach(const std::vector<std::string>& libraryArgs) {
        _init_uisetting(&g_ui);
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        std::string error;
        ASSERT_TRUE(MakeLibrary(media.path(), libraryArgs, &error)) << error;
        StdoutCapture quiet;
        sim = AttachDevice(media.path());
        ASSERT_NE(sim, nullptr);
    }

    // The main window after its first query; what that query printed.
    WidgetsFrame* Open(std::string* printed = nullptr) {
        StdoutCapture out;
        auto* f = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
        if (printed) *printed = out.Take();
        return f;
    }

    static void Query(WidgetsFrame* f) {
        StdoutCapture quiet;
        Command(f, ID_QUERY);
    }

    TempDir media;
    std::unique_ptr<SimDevice> sim;
};

// Another program with this HOME is in the middle of its query: it holds the
// program's lock on its cache folder (here util-linux flock stands in for
// it) and has a snapshot of its own. This one's query fails with its own
// text and touches none of that; once the other is done, the query works.
TEST_F(Edges, SecondProgramWithOneHomeWaitsItsTurn) {
    ScopedHome home;
    const std::string cache = home / ".cache/tunesluice";
    const std::string theirs = cache + "/snapshot-theirs";
    ASSERT_EQ(mkdir_with_parent(theirs.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(theirs + "/.tunesluice-snapshot", ""));
    ASSERT_TRUE(WriteFile(theirs + "/db", "being read"));
    const pid_t other = fork();
    if (other == 0) {
        execlp("flock", "flock", "--exclusive", "--no-fork", cache.c_str(), "sleep", "60",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(other, 0);
    // flock has the lock once it has become sleep.
    ASSERT_TRUE(PumpUntil(
        [&] {
            char link[64] = "";
            ssize_t n = readlink(("/proc/" + std::to_string(other) + "/exe").c_str(), link, sizeof link - 1);
            return n > 0 && std::string(link, static_cast<size_t>(n)).find("sleep") != std::string::npos;
        },
        10000));

    Attach({"--tracks", "5", "--no-media"});
    WidgetsFrame* f = Open();
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("Another Halvorn Tunesluice is reading a device."));
    EXPECT_EQ(Probe(f).library, nullptr);
    EXPECT_EQ(ReadFile(theirs + "/db"), "being read");
    EXPECT_EQ(sim->Stat("afc_requests_READ_DIR"), 0);

    kill(other, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    // The other program is gone, its leftover snapshot with it.
    Query(f);
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("Ready to copy."));
    ASSERT_NE(Probe(f).library, nullptr);
    EXPECT_EQ(g_list_length(Probe(f).library->tracks), 5u);
    EXPECT_EQ(ListTree(cache), "");
    EXPECT_FALSE(PathExists(home / "iphone.backup"));
}

// A disk that fills during the snapshot (a small tmpfs as HOME): the query
// fails with the reason, on this computer's account, and leaves nothing.
TEST_F(Edges, FullDiskDuringTheSnapshotFailsWithTheReason) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScopedHome home;
    ASSERT_EQ(mount("tunesluice-test", home.path().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{home.path()};

    // A database of several hundred KB: more than the disk holds.
    Attach({"--tracks", "3000", "--no-media"});
    std::string printed;
    WidgetsFrame* f = Open(&printed);
    EXPECT_EQ(Probe(f).status->GetLabel(),
              wxString::FromUTF8(
                  ("Cannot write to " + home.path() + "/.cache/tunesluice: No space left on device.").c_str()))
        << printed;
    EXPECT_EQ(Probe(f).library, nullptr);
    EXPECT_EQ(ListTree(home / ".cache/tunesluice"), "");
}

}  // namespace
