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
#include "library/confine.h"
#include "library/guarded.h"
#include "settings/uisetting.h"
#include "tests/support/damage.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/standin_reader.h"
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

// This binary stands in for the reader when a test makes it the program's.
const bool kStandIn = RunIfStandInReader();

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
        ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "12", "--no-media", "--format", Format()}, &error)) << error;
        good = ReadFile(media / Database());
    }
    // The kind of database the device has, and its file.
    virtual std::string Format() const { return "itunesdb"; }
    virtual std::string Database() const { return kDatabase; }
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
    const char* format;  // of the database, for mklibrary
    const char* file;    // the file that is damaged
    std::string (*bytes)(const std::string& good);
    const char* said;  // the line on standard output that names the cause
    int seconds;       // the query fails within; 0 for within the reader's limit
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class DamagedDatabase : public Damaged, public ::testing::WithParamInterface<Damage> {
protected:
    std::string Format() const override { return GetParam().format; }
    std::string Database() const override { return GetParam().file; }
};

std::string CutCdb(const std::string& good) {
    return CutITunesCdb(good, good.size() - good.size() / 3, true);
}

TEST_P(DamagedDatabase, FailsInTimeAndTheNextQueryReadsAGoodOne) {
    ASSERT_TRUE(WriteFile(media / Database(), GetParam().bytes(good)));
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
    EXPECT_NE(printed.find(std::string(GetParam().said) + "\n"), std::string::npos) << printed;
    // The limit counts the reader's own processor time: on a busy machine
    // a looping reader takes longer to use it up, up to three times the
    // limit that the program waits for it.
    EXPECT_LT(seconds, GetParam().seconds ? GetParam().seconds : 3 * ReaderTimeLimit(good.size()) + 5);
    EXPECT_EQ(Probe(f).library, nullptr);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 0);
    const wxString status = Probe(f).status->GetLabel();
    EXPECT_TRUE(status.StartsWith(kUnreadable)) << status;
    EXPECT_NE(status.Find(wxT("the database is damaged: ")), wxNOT_FOUND) << status;
    EXPECT_FALSE(IsShownOnScreen(Probe(f).help));  // it leads to finding the device, which was found
    EXPECT_FALSE(f->IsBusy());
    EXPECT_TRUE(NoSnapshot());
    // The window's events ran while the reader worked.
    EXPECT_GT(ticker.ticks, 0);

    // The program goes on: the device's good database reads.
    ASSERT_TRUE(WriteFile(media / Database(), good));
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
                         ::testing::Values(Damage{"aborts", "itunesdb", kDatabase, AbortingITunesDb,
                                                  "Cannot read the library: the database is damaged: the reader "
                                                  "stopped with signal 5",
                                                  0},
                                           Damage{"loops", "itunesdb", kDatabase, LoopingITunesDb,
                                                  "Cannot read the library: the database is damaged: the reader "
                                                  "made no progress for 10 s",
                                                  0},
                                           // Cut short, it made libgpod loop too.
                                           Damage{"cut_itunescdb", "itunescdb", "iTunes_Control/iTunes/iTunesCDB",
                                                  CutCdb,
                                                  "Cannot read iTunesCDB: the database is damaged: its compressed "
                                                  "part is cut short",
                                                  5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets an environment variable for the readers started meanwhile.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(m_name); }

private:
    const char* m_name;
};

// A reader that a damaged database has taken over (here a stand-in, see
// standin_reader.h) reaches neither the device nor the user's files: it
// holds none of the program's connections to the device, and can make none.
TEST_F(Damaged, ATakenOverReaderReachesNeitherTheDeviceNorTheUsersFiles) {
    ASSERT_FALSE(kStandIn);
    TempDir outside;
    Attach();
    WidgetsFrame* f = nullptr;
    std::string printed;
    {
        ScopedEnv reader("TUNESLUICE_READER", ThisProgram());
        ScopedEnv standIn(kStandInOutside, outside.path());
        StdoutCapture out;
        f = Open();
        printed = out.Take();
    }
    const bool landlock = ReaderConfinement::LandlockAbi() > 0;
    EXPECT_EQ(StandInReport(printed),
              std::string(kStandInReport) + " descriptors beyond 4: none; socket: Operation not permitted" +
                  "; write outside: " + (landlock ? "Permission denied" : "done") +
                  "; write in the snapshot: done; remove there: done; signal the program: Operation not permitted" +
                  "; fake terminal input: Operation not permitted")
        << printed;
    EXPECT_EQ(sim->Stat("afc_requests_MAKE_DIR"), 0);
    EXPECT_EQ(ListTree(outside.path()), "");
    EXPECT_EQ(Probe(f).library, nullptr);
    EXPECT_TRUE(Probe(f).status->GetLabel().StartsWith(kUnreadable)) << Probe(f).status->GetLabel();

    // The program's own connections were left alone: the real reader reads.
    {
        StdoutCapture quiet;
        Refresh(f);
    }
    EXPECT_EQ(Tracks(f), 12u);
    EXPECT_TRUE(NoSnapshot());
}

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
