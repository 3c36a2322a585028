// The search field, the panes that narrow each other and the selection's
// summary, through the real window.
#include "app/WidgetsFrame.h"
#include "app/ids.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "library/tracks.h"
#include "settings/uisetting.h"
#include "tests/support/gui/boxes.h"
#include "tests/support/gui/drive.h"
#include "tests/support/gui/probe.h"
#include "tests/support/memlibrary.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include "transfer/transfer.h"

#include <gtest/gtest.h>
#include <wx/listbox.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        for (int& d : g_ColSortFlags) d = 0;
    }
    void TearDown() override { DestroyAllWindows(); }

    // Four tracks over two artists, one with a null artist, and a playlist.
    void Open() {
        t[0] = lib.Track("Delta", "Zed", "One", "MPEG audio file");
        t[1] = lib.Track("Alpha", "Amy", "Two", "AAC audio file");
        t[2] = lib.Track("Charlie", nullptr, "One", "MPEG audio file");
        t[3] = lib.Track("Bravo", "Zed", "Two", "MPEG audio file");
        const unsigned sizes[] = {3000, 10, 2000000, 999};
        for (int i = 0; i < 4; ++i) t[i]->size = sizes[i];
        Itdb_Playlist* mix = lib.Playlist("Mix");
        lib.Add(mix, t[3]);
        lib.Add(mix, t[1]);
        f = new WidgetsFrame(wxT("Halvorn Tunesluice"));
        Pump();
        f->ShowLibrary(lib.Release(), 0, "");
        Pump();
    }
    std::vector<Itdb_Track*> Tracks() const {
        std::vector<Itdb_Track*> out;
        for (long i = 0; i < Probe(f).list->GetItemCount(); ++i) out.push_back(Probe(f).list->TrackAt(i));
        return out;
    }
    std::vector<long> Selected() const {
        std::vector<long> out;
        for (long i = Probe(f).list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i >= 0;
             i = Probe(f).list->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
            out.push_back(i);
        return out;
    }
    // The summary once the events that change it have run.
    wxString Summary() {
        Pump(20);
        return Probe(f).selection->GetLabel();
    }

    MemLibrary lib;
    Itdb_Track* t[4] = {};
    WidgetsFrame* f = nullptr;
};

typedef std::vector<Itdb_Track*> Tracks_;

}  // namespace

// Select all, Unselect all and Inverse change the rows shown; the rows the
// search hides keep their selection until it shows them again. The summary
// follows every change, the user's clicks included.
TEST_F(Search, SelectionCommandsAndTheSummaryWorkOnTheRowsShown) {
    Open();
    EXPECT_EQ(Summary(), wxT("4 of 4 tracks selected, 2.0 MB"));
    Probe(f).search->SetValue(wxT("ZED"));
    EXPECT_EQ(Tracks(), (Tracks_{t[0], t[3]}));
    EXPECT_EQ(Summary(), wxT("2 of 2 tracks selected, 4.0 kB"));
    Command(f, ID_UNSELECT_ALL);
    EXPECT_EQ(Summary(), wxT("0 of 2 tracks selected"));
    Probe(f).search->SetValue(wxT(""));
    EXPECT_EQ(Tracks(), (Tracks_{t[0], t[1], t[2], t[3]}));
    EXPECT_EQ(Selected(), (std::vector<long>{1, 2}));
    EXPECT_EQ(Summary(), wxT("2 of 4 tracks selected, 2.0 MB"));

    Probe(f).search->SetValue(wxT("alpha"));
    Command(f, ID_SELECT_ALL);
    Command(f, ID_INVERSE_SELECT);
    EXPECT_EQ(Summary(), wxT("0 of 1 track selected"));
    Probe(f).search->SetValue(wxT(""));
    EXPECT_EQ(Selected(), (std::vector<long>{2}));

    // A click on the first row selects it alone: the row the search showed
    // again selected goes.
    ClickRow(f, 0, false);
    ASSERT_EQ(Selected(), (std::vector<long>{0}));
    EXPECT_EQ(Summary(), wxT("1 of 4 tracks selected, 3.0 kB"));
}

// A header's sort holds while the panes and the search change the rows.
TEST_F(Search, PanesAndTheSearchKeepTheSort) {
    Open();
    ClickHeader(f, 1);  // Size, ascending
    ASSERT_EQ(Tracks(), (Tracks_{t[1], t[3], t[0], t[2]}));
    Choose(Probe(f).artists, 1);  // Zed
    EXPECT_EQ(Tracks(), (Tracks_{t[3], t[0]}));
    Choose(Probe(f).artists, 0);
    Choose(Probe(f).playlists, 1);  // Mix holds Bravo, then Alpha
    EXPECT_EQ(Tracks(), (Tracks_{t[1], t[3]}));
    Choose(Probe(f).playlists, 0);
    Probe(f).search->SetValue(wxT("zed"));
    EXPECT_EQ(Tracks(), (Tracks_{t[3], t[0]}));
    ClickHeader(f, 1);  // descending
    EXPECT_EQ(Tracks(), (Tracks_{t[0], t[3]}));
    Probe(f).search->SetValue(wxT(""));
    EXPECT_EQ(Tracks(), (Tracks_{t[2], t[0], t[3], t[1]}));
    // The search lasts through pane changes too.
    Probe(f).search->SetValue(wxT("one"));  // the album
    Choose(Probe(f).artists, 1);
    EXPECT_EQ(Tracks(), (Tracks_{t[0]}));
}

namespace {

class SearchCopy : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        // A stand-in file manager: the copy opens its folder at the end.
        WriteFile(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
        chmod((bin / "xdg-open").c_str(), 0755);
        oldPath = getenv("PATH");
        setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        setenv("PATH", oldPath.c_str(), 1);
    }

    ScopedHome home;
    TempDir media, bin;
    std::string oldPath;
    std::unique_ptr<SimDevice> sim;
    WidgetsFrame* f = nullptr;
};

}  // namespace

// Ctrl+F and typing, as a user does them: the list narrows to the matching
// rows, whatever their case and accents, and Copy writes only their files.
// While the copy runs the job's texts have the status line to themselves;
// the summary comes back after. Escape empties the field.
TEST_F(SearchCopy, TypingNarrowsTheListAndCopyTakesOnlyTheRowsShown) {
    std::string error;
    ASSERT_TRUE(MakeLibraryFrom(media.path(),
                                "track title=Halo artist=Beyonc%C3%A9 size=1000\n"
                                "track title=Blue%20Lanes artist=Kestrel size=2000\n"
                                "track title=Crazy%20in%20Love artist=BEYONCE size=3000000\n"
                                "track title=Lanes artist=Other size=500\n",
                                &error))
        << error;
    {
        StdoutCapture quiet;
        sim = AttachDevice(media.path(), {"--rate", "2"});
        ASSERT_NE(sim, nullptr);
        f = new WidgetsFrame(wxT("Halvorn Tunesluice"));
        Pump();
    }
    ASSERT_EQ(Probe(f).list->GetItemCount(), 4);
    EXPECT_EQ(Probe(f).selection->GetLabel(), wxT("4 of 4 tracks selected, 3.0 MB"));

    wxUIActionSimulator user;
    f->Raise();
    user.MouseMove(Probe(f).list->GetScreenRect().GetPosition() + wxPoint(40, 60));
    Pump(50);
    user.Char('f', wxMOD_CONTROL);
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == Probe(f).search; }, 3000));
    user.Text("beyonce");
    ASSERT_TRUE(PumpUntil([&] { return Probe(f).list->GetItemCount() == 2; }, 3000));
    EXPECT_EQ(Probe(f).search->GetValue(), wxT("beyonce"));
    EXPECT_STREQ(Probe(f).list->TrackAt(0)->title, "Halo");
    EXPECT_STREQ(Probe(f).list->TrackAt(1)->title, "Crazy in Love");
    EXPECT_TRUE(PumpUntil([&] { return Probe(f).selection->GetLabel() == wxT("2 of 2 tracks selected, 3.0 MB"); }));

    wxString during = wxT("not seen");
    Once watch([&] { return ReadFile(PartFilePath(home / "iphone.backup/Crazy in Love.mp3")).size() > 0; },
               [&] { during = Probe(f).selection->GetLabel(); });
    {
        StdoutCapture quiet;
        std::vector<ShownBox> boxes;
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        wxTEST_DIALOG(f->OnCopy(copy), AnswerBox(&boxes, wxID_YES).Optional());
        EXPECT_TRUE(boxes.empty());
    }
    EXPECT_EQ(ListCopies(home / "iphone.backup"), "Crazy in Love.mp3\nHalo.mp3\n");
    ASSERT_TRUE(watch.Done());
    EXPECT_EQ(during, wxT(""));
    EXPECT_EQ(Probe(f).selection->GetLabel(), wxT("2 of 2 tracks selected, 3.0 MB"));

    Probe(f).search->SetFocus();
    Pump(20);
    user.Char(WXK_ESCAPE);
    ASSERT_TRUE(PumpUntil([&] { return Probe(f).list->GetItemCount() == 4; }, 3000));
    EXPECT_EQ(Probe(f).search->GetValue(), wxT(""));
    EXPECT_TRUE(PumpUntil([&] { return Probe(f).selection->GetLabel() == wxT("4 of 4 tracks selected, 3.0 MB"); }));
    // From the list too, and with nothing to empty Escape does nothing.
    Probe(f).search->SetValue(wxT("lanes"));
    ASSERT_EQ(Probe(f).list->GetItemCount(), 2);
    Probe(f).list->SetFocus();
    Pump(20);
    user.Char(WXK_ESCAPE);
    ASSERT_TRUE(PumpUntil([&] { return Probe(f).list->GetItemCount() == 4; }, 3000));
    user.Char(WXK_ESCAPE);
    Pump(50);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 4);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 1u);
}
