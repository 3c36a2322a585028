// The query: snapshot of the simulated device's database, parse, status line.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"

#include "app/ids.h"
#include "device/session.h"
#include "device/snapshot.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "tests/support/gui/boxes.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"
#include "jobs/copy_ui.h"
#include "transfer/naming.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include <sys/stat.h>

#include <memory>
#include <random>

namespace {

const wxString kNoPhone = wxT("No iPhone connected. Connect it with its USB cable and unlock it.");
const char kDatabase[] = "iTunes_Control/iTunes/iTunesDB";

class Query : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        std::string error;
        ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "12", "--no-media", "--artworkdb"}, &error)) << error;
    }
    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        if (sim) {
            // No query ever tries to change the device.
            EXPECT_EQ(sim->Stat("refused_modifications"), 0);
        }
    }

    // The simulated device with a session, as start-up leaves it.
    void Attach() {
        StdoutCapture quiet;
        sim = AttachDevice(media.path());
        ASSERT_NE(sim, nullptr);
    }

    // The main window; its constructor runs the first query when it can.
    WidgetsFrame* Open() {
        auto* f = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
        return f;
    }

    static void Refresh(WidgetsFrame* f) {
        wxCommandEvent menu(wxEVT_MENU, ID_QUERY);
        f->OnRefresh(menu);
    }
    static bool QueryEnabled(WidgetsFrame* f) { return Probe(f).panel->FindWindow(ID_QUERY)->IsEnabled(); }

    void ReplaceDatabase(const std::string& bytes) { ASSERT_TRUE(WriteFile(media / kDatabase, bytes)); }

    ScopedHome home;
    TempDir media;
    std::unique_ptr<SimDevice> sim;
};

TEST_F(Query, FirstQueryLoadsTheDatabaseAndLeavesNoSnapshot) {
    Attach();
    StdoutCapture out;
    WidgetsFrame* f = Open();
    std::string printed = out.Take();
    ASSERT_NE(Probe(f).library, nullptr);
    EXPECT_EQ(g_list_length(Probe(f).library->tracks), 12u);
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("Ready to copy."));
    EXPECT_FALSE(Probe(f).help->IsShown());
    // The phone may be read again at any time.
    EXPECT_TRUE(QueryEnabled(f));
    EXPECT_EQ(ListTree(home / "iphone.backup"), "");
    EXPECT_NE(printed.find("Entering sh_dump\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("itdb is NULL"), std::string::npos) << printed;
    // Both database files were copied, then removed again.
    const std::string snapshots = home / ".cache/tunesluice/snapshot-";
    const size_t removed = printed.find("REMOVING dir " + snapshots);
    ASSERT_NE(removed, std::string::npos) << printed;
    const std::string line = printed.substr(removed, printed.find('\n', removed) - removed);
    EXPECT_NE(printed.find(line.substr(0, line.find("/iTunes_Control")) + "/iTunes_Control/Artwork\n"), std::string::npos)
        << printed;
    EXPECT_EQ(ListTree(home / ".cache/tunesluice"), "");

    // The menu still queries; the new database replaces the old one.
    long long walks = sim->Stat("afc_requests_READ_DIR");
    Refresh(f);
    EXPECT_NE(Probe(f).library, nullptr);
    EXPECT_GT(sim->Stat("afc_requests_READ_DIR"), walks);
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("Ready to copy."));
    EXPECT_EQ(ListTree(home / "iphone.backup"), "");
}

// The snapshot goes to the program's own cache folder ($XDG_CACHE_HOME
// here): iphone.backup/temp, where a user keeps files of their own or a copy
// puts an artist named "temp", is never touched.
TEST_F(Query, SnapshotGoesToTheCacheFolderAndLeavesTheBackupFolderAlone) {
    const std::string temp = home / "iphone.backup/temp";
    ASSERT_EQ(mkdir_with_parent((temp + "/Holiday").c_str(), 0755), 0);
    ASSERT_EQ(mkdir_with_parent((temp + "/x").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(temp + "/Holiday/notes.txt", "mine"));
    ASSERT_TRUE(WriteFile(temp + "/x/important.mp3", "music"));
    TempDir cache;
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);  // until the home goes
    Attach();
    StdoutCapture out;
    WidgetsFrame* f = Open();
    Refresh(f);
    const std::string printed = out.Take();
    ASSERT_NE(Probe(f).library, nullptr);
    EXPECT_EQ(ListTree(home / "iphone.backup"),
              "temp/\ntemp/Holiday/\ntemp/Holiday/notes.txt\ntemp/x/\ntemp/x/important.mp3\n");
    EXPECT_EQ(ReadFile(temp + "/Holiday/notes.txt"), "mine");
    EXPECT_EQ(ReadFile(temp + "/x/important.mp3"), "music");
    EXPECT_NE(printed.find("REMOVING dir " + cache.path() + "/tunesluice/snapshot-"), std::string::npos) << printed;
    EXPECT_EQ(ListTree(cache.path()), "tunesluice/\n");
    // Each query ends its diagnostics with its outcome.
    EXPECT_NE(printed.find("\nQuery ended: 12 tracks listed, 0 only in the cloud.\n"), std::string::npos) << printed;
}

TEST_F(Query, WithoutSessionFailsAndLeavesTheListInPlace) {
    Attach();
    WidgetsFrame* f = Open();
    ASSERT_NE(Probe(f).library, nullptr);
    Itdb_iTunesDB* loaded = Probe(f).library;
    Probe(f).list->ClearRows();
    Probe(f).list->AppendRow(static_cast<Itdb_Track*>(loaded->tracks->data));
    Probe(f).list->SyncRowCount();

    // Attached, but without a session (as after a failed attempt).
    connected = false;
    long readsBefore = sim->Stat("afc_requests_READ_DIR");
    Refresh(f);
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("The iPhone does not answer. Unplug it and connect it again."));
    EXPECT_FALSE(IsShownOnScreen(Probe(f).help));
    EXPECT_EQ(Probe(f).library, loaded);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 1);
    EXPECT_EQ(sim->Stat("afc_requests_READ_DIR"), readsBefore);  // the device was not touched
}

TEST_F(Query, NoSessionAtAllLeavesTheWindowAsItOpened) {
    WidgetsFrame* f = Open();
    EXPECT_EQ(Probe(f).library, nullptr);
    EXPECT_EQ(Probe(f).status->GetLabel(), kNoPhone);
    EXPECT_FALSE(QueryEnabled(f));
    StdoutCapture out;
    Refresh(f);
    EXPECT_EQ(out.Take(), "Query failed: no iPhone is connected.\n");
    EXPECT_EQ(Probe(f).status->GetLabel(), kNoPhone);
    EXPECT_TRUE(IsShownOnScreen(Probe(f).help));
    EXPECT_FALSE(QueryEnabled(f));
}

struct BadDatabase {
    const char* name;
    std::function<std::string(const std::string& good)> bytes;
};

class QueryBadDatabase : public Query, public ::testing::WithParamInterface<BadDatabase> {};

TEST_P(QueryBadDatabase, FailsAndReleasesTheOldDatabaseSafely) {
    Attach();
    WidgetsFrame* f = Open();
    ASSERT_NE(Probe(f).library, nullptr);
    Probe(f).list->AppendRow(static_cast<Itdb_Track*>(Probe(f).library->tracks->data));
    Probe(f).list->SyncRowCount();

    ReplaceDatabase(GetParam().bytes(ReadFile(media / kDatabase)));
    StdoutCapture out;
    Refresh(f);
    std::string printed = out.Take();
    // An empty database file is no library to read; the others are read and fail.
    if (std::string(GetParam().name) != "empty") {
        EXPECT_NE(printed.find("For some unknown reason, the itdb is NULL.\n"), std::string::npos) << printed;
    }
    EXPECT_EQ(Probe(f).library, nullptr);
    // No row may point into the released database, and no pane may show
    // the names of a library that is gone.
    EXPECT_EQ(Probe(f).list->GetItemCount(), 0);
    for (wxListBox* pane : {Probe(f).playlists, Probe(f).artists, Probe(f).albums, Probe(f).mediaTypes})
        EXPECT_EQ(pane->GetCount(), 0u);
    // The device was there: the status line gives the cause, and the Help
    // button (which helps to find a device) stays away.
    EXPECT_TRUE(Probe(f).status->GetLabel().StartsWith(wxT("The music library on the iPhone could not be read: ")))
        << Probe(f).status->GetLabel();
    EXPECT_FALSE(IsShownOnScreen(Probe(f).help));
    EXPECT_NE(printed.find("\nQuery failed: "), std::string::npos) << printed;
    EXPECT_EQ(ListTree(home / ".cache/tunesluice"), "");

    // The device recovers: the next query succeeds again.
    TempDir again;
    ASSERT_TRUE(MakeLibrary(again.path(), {"--tracks", "3", "--no-media"}));
    ReplaceDatabase(ReadFile(again / kDatabase));
    Refresh(f);
    ASSERT_NE(Probe(f).library, nullptr);
    EXPECT_EQ(g_list_length(Probe(f).library->tracks), 3u);
    EXPECT_FALSE(Probe(f).help->IsShown());
}

INSTANTIATE_TEST_SUITE_P(
    Databases, QueryBadDatabase,
    ::testing::Values(BadDatabase{"empty", [](const std::string&) { return std::string(); }},
                      BadDatabase{"random",
                                  [](const std::string&) {
                                      std::mt19937 gen(7);
                                      std::string s(50000, '\0');
                                      for (char& c : s) c = static_cast<char>(gen());
                                      return s;
                                  }},
                      BadDatabase{"truncated", [](const std::string& good) { return good.substr(0, good.size() / 2); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Query, WithoutHomeFailsWithoutWritingAnywhere) {
    Attach();
    ScopedHome none(false);
    TempDir cwd;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    WidgetsFrame* f = Open();
    EXPECT_EQ(chdir(old), 0);
    EXPECT_EQ(Probe(f).library, nullptr);
    // A fault of this computer, named as such rather than blamed on the device.
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("Cannot query: HOME is not set."));
    EXPECT_EQ(ListTree(cwd.path()), "");
    EXPECT_EQ(sim->Stat("afc_requests_READ_DIR"), 0);
}

TEST_F(Query, RefusedWhileACopyRuns) {
    Attach();
    WidgetsFrame* f = Open();
    Itdb_iTunesDB* loaded = Probe(f).library;
    ASSERT_NE(loaded, nullptr);
    // The copy stops at the overwrite box of the first track: a query asked
    // for from the menu then finds it running.
    g_ui.always_overwrite = 0;
    mkdir((home / "iphone.backup").c_str(), 0777);
    const Itdb_Track* track = Probe(f).list->TrackAt(0);
    ASSERT_TRUE(WriteFile(home / ("iphone.backup/" + std::string(track->title) + SourceExtension(track->ipod_path)), "x"));
    g_folderOpener = "true";
    std::vector<char> first(static_cast<size_t>(Probe(f).list->GetItemCount()), 0);
    first[0] = 1;
    Probe(f).list->ApplySelection(first);
    std::vector<ShownBox> boxes, report;
    bool busy = false;
    {
        StdoutCapture quiet;
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        // The file is kept, the user's choice: no report follows.
        wxTEST_DIALOG(f->OnCopy(copy),
                      AnswerBox(&boxes, wxID_NO,
                                [&] {
                                    busy = f->IsBusy();
                                    Command(f, ID_QUERY);
                                }),
                      AnswerBox(&report, wxID_OK).Optional());
    }
    EXPECT_TRUE(busy);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(report.empty());
    EXPECT_EQ(Probe(f).library, loaded);  // the tracks under the copy are still there
    g_folderOpener = "xdg-open";
}

}  // namespace
