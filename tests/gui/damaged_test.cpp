// Damaged databases through the real program on the simulated device: one
// that makes libgpod abort and one that makes it loop fail the query within
// the reader's time limit, the window lives on and reads the next good
// database; and a snapshot left behind by a crash is removed unread.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"

#include "app/ids.h"
#include "device/session.h"
#include "device/snapshot.h"
#include "library/TrackListCtrl.h"
#include "library/guarded.h"
#include "settings/uisetting.h"
#include "tests/support/damage.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

namespace {

using Clock = std::chrono::steady_clock;

const wxString kUnreadable = wxT("The music library on the iPhone could not be read: ");
const char kDatabase[] = "iTunes_Control/iTunes/iTunesDB";

// Counts its ticks: the event loop ran.
class Ticker : public wxTimer {
public:
    Ticker() { Start(10); }
    void Notify() override { ++ticks; }
    int ticks = 0;
};

class Damaged : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        std::string error;
        ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "12", "--no-media"}, &error)) << error;
        good = ReadFile(media / kDatabase);
    }
    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        if (sim) {
            EXPECT_EQ(sim->Stat("refused_modifications"), 0);
        }
    }

    void Attach() {
        StdoutCapture quiet;
        sim = AttachDevice(media.path());
        ASSERT_NE(sim, nullptr);
    }
    // The main window; its constructor runs the first query.
    WidgetsFrame* Open() {
        auto* f = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
        return f;
    }
    static void Refresh(WidgetsFrame* f) {
        wxCommandEvent menu(wxEVT_MENU, ID_QUERY);
        f->OnRefresh(menu);
    }
    static size_t Tracks(WidgetsFrame* f) { return Probe(f).library ? g_list_length(Probe(f).library->tracks) : 0; }
    // The program's cache folder, where its snapshots go.
    std::string Cache() const { return home / ".cache/tunesluice"; }
    // Whether the program has no snapshot left.
    bool NoSnapshot() const { return ListTree(Cache()).empty(); }

    ScopedHome home;
    TempDir media;
    std::unique_ptr<SimDevice> sim;
    std::string good;
};

struct Damage {
    const char* name;
    std::string (*bytes)(const std::string& good);
    const char* cause;  // what the line on standard output names
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class DamagedDatabase : public Damaged, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedDatabase, FailsInTimeAndTheNextQueryReadsAGoodOne) {
    ASSERT_TRUE(WriteFile(media / kDatabase, GetParam().bytes(good)));
    Attach();
    std::string printed;
    double seconds = 0;
    WidgetsFrame* f = nullptr;
    Ticker ticker;
    {
        StdoutCapture out;
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        f = Open();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        testing::internal::GetCapturedStderr();
        printed = out.Take();
    }
    EXPECT_NE(printed.find("Cannot read the library: the database is damaged: " + std::string(GetParam().cause) + "\n"),
              std::string::npos)
        << printed;
    EXPECT_LT(seconds, ReaderTimeLimit(good.size()) + 5);
    EXPECT_EQ(Probe(f).library, nullptr);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 0);
    EXPECT_EQ(Probe(f).status->GetLabel(),
              kUnreadable + wxT("the database is damaged: ") + wxString::FromUTF8(GetParam().cause) + wxT("."));
    EXPECT_FALSE(IsShownOnScreen(Probe(f).help));  // it leads to finding the device, which was found
    EXPECT_FALSE(f->IsBusy());
    EXPECT_TRUE(NoSnapshot());
    // The window's events ran while the reader worked.
    EXPECT_GT(ticker.ticks, 0);

    // The program goes on: the device's good database reads.
    ASSERT_TRUE(WriteFile(media / kDatabase, good));
    {
        StdoutCapture quiet;
        Refresh(f);
    }
    EXPECT_EQ(Tracks(f), 12u);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 12);
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("Ready to copy."));
    EXPECT_TRUE(NoSnapshot());
}

INSTANTIATE_TEST_SUITE_P(Databases, DamagedDatabase,
                         ::testing::Values(Damage{"aborts", AbortingITunesDb, "the reader stopped with signal 5"},
                                           Damage{"loops", LoopingITunesDb, "the reader did not finish in 10 s"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a crashed run may have left in the program's cache folder, whether
// it is the program's own snapshot (a folder with its mark), and whether the
// device has its own database.
struct Leftover {
    const char* name;
    std::function<void(const std::string& snapshot, const std::string& user)> leave;
    bool deviceHasDatabase;
    bool ours = true;
};

void PrintTo(const Leftover& l, std::ostream* os) {
    *os << l.name;
}

class LeftoverSnapshot : public Damaged, public ::testing::WithParamInterface<Leftover> {};

// The leftover holds a library of 5 tracks, the device one of 12: what the
// query shows tells which it read.
TEST_P(LeftoverSnapshot, IsRemovedUnreadBeforeTheQueryCopies) {
    TempDir user;
    ASSERT_TRUE(WriteFile(user / "keep.txt", "the user's"));
    ASSERT_EQ(mkdir_with_parent(Cache().c_str(), 0700), 0);
    const std::string left = Cache() + "/snapshot-left00";
    GetParam().leave(left, user.path());
    if (GetParam().ours) {
        ASSERT_TRUE(WriteFile(left + "/.tunesluice-snapshot", ""));
    }
    if (!GetParam().deviceHasDatabase) {
        ASSERT_EQ(unlink((media / kDatabase).c_str()), 0);
    }
    Attach();
    WidgetsFrame* f;
    std::string printed;
    {
        StdoutCapture out;
        f = Open();
        printed = out.Take();
    }
    EXPECT_EQ(printed.find("Removing a snapshot left behind: " + left + "\n") != std::string::npos, GetParam().ours)
        << printed;
    EXPECT_EQ(printed.find("the database is damaged"), std::string::npos) << printed;
    if (GetParam().deviceHasDatabase) {
        EXPECT_EQ(Tracks(f), 12u);
        EXPECT_EQ(Probe(f).status->GetLabel(), wxT("Ready to copy."));
    } else {
        EXPECT_EQ(Probe(f).library, nullptr);
        EXPECT_EQ(Probe(f).status->GetLabel(), kUnreadable + wxT("the device holds no music library."));
    }
    // Only the program's own snapshot goes; a link in its place is not
    // followed, read or removed.
    EXPECT_EQ(ListTree(Cache()), GetParam().ours ? "" : "snapshot-left00\n");
    EXPECT_EQ(ReadFile(user / "keep.txt"), "the user's");
}

void Library(const std::string& dir, const std::vector<std::string>& format) {
    std::vector<std::string> args = {"--tracks", "5", "--no-media"};
    args.insert(args.end(), format.begin(), format.end());
    std::string error;
    ASSERT_TRUE(MakeLibrary(dir, args, &error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Snapshots, LeftoverSnapshot,
                         ::testing::Values(
                             // Read, it would make a query of a device without database succeed.
                             Leftover{"itunesdb_device_without",
                                      [](const std::string& snapshot, const std::string&) { Library(snapshot, {}); },
                                      false},
                             // libgpod reads an iTunesCDB before the iTunesDB the query copies.
                             Leftover{"itunescdb",
                                      [](const std::string& snapshot, const std::string&) {
                                          Library(snapshot, {"--format", "itunescdb"});
                                      },
                                      true},
                             // The SQLite reader is chosen whenever the snapshot has its file.
                             Leftover{"medialibrary",
                                      [](const std::string& snapshot, const std::string&) {
                                          Library(snapshot, {"--format", "medialibrary"});
                                      },
                                      true},
                             Leftover{"aborting_itunesdb_device_without",
                                      [](const std::string& snapshot, const std::string&) {
                                          Library(snapshot, {});
                                          const std::string db = snapshot + "/" + kDatabase;
                                          ASSERT_TRUE(WriteFile(db, AbortingITunesDb(ReadFile(db))));
                                      },
                                      false},
                             Leftover{"link_to_a_folder_of_the_users",
                                      [](const std::string& snapshot, const std::string& user) {
                                          Library(user, {});
                                          ASSERT_TRUE(WriteFile(user + "/.tunesluice-snapshot", ""));
                                          ASSERT_EQ(symlink(user.c_str(), snapshot.c_str()), 0);
                                      },
                                      true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
