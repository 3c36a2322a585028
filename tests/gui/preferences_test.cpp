#include "settings/OptionWindow.h"
#include "tests/support/gui/probe.h"
#include "settings/preferences.h"
#include "tests/gui/preferences_support.h"
#include "tests/support/gui/boxes.h"
#include "device/session.h"
#include "tests/support/memlibrary.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <wx/bookctrl.h>
#include <wx/checkbox.h>
#include <wx/filepicker.h>
#include <wx/radiobox.h>
#include <wx/statbox.h>
#include <wx/uiaction.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <map>

namespace {

const std::map<int, const wchar_t*> kLabels = {
    {6099, L" Playlist    "},
    {6100, L" Artist      "},
    {6101, L" Album       "},
    {6102, L" Media type  "},
    {6103, L" File size"},
    {6104, L" Artist      "},
    {6105, L" Album       "},
    {6106, L" Genre       "},
    {6107, L" Media type  "},
    {6108, L" Comment     "},
    {6109, L" Bitrate     "},
    {6110, L" Composer    "},
    {6111, L" Grouping    "},
    {6112, L" Song ID     "},
    {6113, L" Rating      "},
    {6114, L"  Always overwrite if file already exists."},
    {6115, L"  Wait for an iPhone at start-up."},
    {6116, L"  Automatically select songs when added to file list."},
};

OptionWindow* ShownDialog() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = wxDynamicCast(w, OptionWindow)) return d;
    return nullptr;
}

wxCheckBox* Box(OptionWindow* d, int id) {
    return wxDynamicCast(d->FindWindow(id), wxCheckBox);
}

// What a click on a checkbox does: flip it and tell the dialog.
void Toggle(OptionWindow* d, int id) {
    wxCheckBox* box = Box(d, id);
    ASSERT_NE(box, nullptr) << id;
    box->SetValue(!box->GetValue());
    wxCommandEvent click(wxEVT_CHECKBOX, id);
    click.SetEventObject(box);
    click.SetInt(box->GetValue());
    box->GetEventHandler()->ProcessEvent(click);
}

// A real mouse click on the box, through the display.
void Click(OptionWindow* d, int id) {
    wxCheckBox* box = Box(d, id);
    ASSERT_NE(box, nullptr) << id;
    ASSERT_TRUE(PumpUntil([box] { return IsShownOnScreen(box); }));
    Pump(100);
    const bool was = box->GetValue();
    wxUIActionSimulator sim;
    const wxRect r = box->GetScreenRect();
    sim.MouseMove(r.GetLeft() + 8, r.GetTop() + r.GetHeight() / 2);
    Pump(50);
    sim.MouseClick();
    EXPECT_TRUE(PumpUntil([box, was] { return box->GetValue() != was; }, 3000)) << "click did not reach " << id;
}

void Press(wxWindow* d, int id) {
    wxWindow* button = d->FindWindow(id);
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

class Preferences : public ::testing::Test {
protected:
    void SetUp() override { _init_uisetting(&g_ui); }
    void TearDown() override { DestroyAllWindows(); }

    // The main window over a small library, filtered to the artist Ann (two
    // of three rows) with the second of those rows selected, and column 1
    // widened by hand so that re-created columns show. Without the library:
    // the bare window.
    void Open(bool withLibrary = true) {
        frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        if (!withLibrary) return;
        MemLibrary lib("iPhone");
        const char* tracks[][4] = {
            {"One", "Ann", "Blue", "Jazz"}, {"Two", "Bob", "Green", "Rock"}, {"Three", "Ann", "Green", "Folk"}};
        for (auto& t : tracks) lib.Track(t[0], t[1], t[2], "MPEG audio file")->genre = g_strdup(t[3]);
        frame->ShowLibrary(lib.Release(), 0, "");
        ASSERT_EQ(frame->RebuildList(), 0);
        ASSERT_EQ(Probe(frame).artists->GetString(1), wxT("Ann"));
        Probe(frame).artists->SetSelection(1);
        wxCommandEvent select(wxEVT_LISTBOX, ID_LB_ARTIST);
        select.SetEventObject(Probe(frame).artists);
        select.SetInt(1);
        Probe(frame).artists->GetEventHandler()->ProcessEvent(select);
        ASSERT_EQ(Probe(frame).list->GetItemCount(), 2);
        Probe(frame).list->ApplySelection({0, 1});
        Probe(frame).list->SetColumnWidth(1, 77);
        Pump();
    }

    // Cell texts of a row, column by column.
    std::vector<wxString> Cells(long row) {
        std::vector<wxString> cells;
        for (int c = 0; c < Probe(frame).list->GetColumnCount(); ++c)
            cells.push_back(Probe(frame).list->GetItemText(row, c));
        return cells;
    }

    // Shows the dialog through the Option button (or the menu item) and runs
    // `inside` on it while it is up. The dialog must be gone afterwards.
    void WithDialog(const std::function<void(OptionWindow*)>& inside, bool viaMenu = false) {
        bool shown = false;
        WhenModal([&] {
            OptionWindow* d = ShownDialog();
            shown = d != nullptr;
            if (!d) return;
            inside(d);
            if (d->IsModal()) d->EndModal(wxID_CANCEL);  // a failed step must not leave it up
        });
        if (viaMenu) {
            wxCommandEvent menu(wxEVT_MENU, ID_OPTION);
            frame->GetEventHandler()->ProcessEvent(menu);
        } else {
            Press(Probe(frame).panel, ID_OPTION);
        }
        EXPECT_TRUE(shown);
        EXPECT_EQ(ShownDialog(), nullptr) << "the dialog outlived the command";
    }

    UI_SETTING SavedFile() {
        UI_SETTING s;
        EXPECT_TRUE(ReadSettingsFile(home / "iphone.backup.ini", &s));
        return s;
    }

    ScopedHome home;
    WidgetsFrame* frame = nullptr;
};

}  // namespace

TEST_F(Preferences, IsARegisteredPropertySheetDialog) {
    wxClassInfo* info = wxClassInfo::FindClass("OptionWindow");
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->IsKindOf(wxCLASSINFO(wxPropertySheetDialog)));
    wxObject* made = info->CreateObject();
    EXPECT_NE(wxDynamicCast(made, OptionWindow), nullptr);
    delete made;
}

// Alternating words, then the opposite: every box must follow its own word,
// the Artist and Album column boxes included (words 7 and 6, not 6 and 7).
class PreferencesShow : public Preferences, public ::testing::WithParamInterface<int> {};

TEST_P(PreferencesShow, EveryBoxShowsItsWord) {
    for (int i = 0; i < UI_SETTING_WORDS; ++i) ui_word(g_ui, i) = (i + GetParam()) % 2;
    g_ui.col_size = 2 * g_ui.col_size;  // any non-zero word is on
    const UI_SETTING before = g_ui;
    Open(false);
    WithDialog([&](OptionWindow* d) {
        EXPECT_TRUE(d->IsModal());
        EXPECT_EQ(d->GetTitle(), wxT("Preferences"));
        EXPECT_TRUE(SameWords(d->m_setting, g_ui));
        wxBookCtrlBase* book = d->GetBookCtrl();
        ASSERT_EQ(book->GetPageCount(), 2u);
        EXPECT_EQ(book->GetPageText(0), wxT("UI settings"));
        EXPECT_EQ(book->GetPageText(1), wxT("Advanced"));
        EXPECT_EQ(book->GetSelection(), 0);
        EXPECT_NE(d->FindWindow(wxID_OK), nullptr);
        EXPECT_NE(d->FindWindow(wxID_CANCEL), nullptr);

        for (const auto& [id, label] : kLabels) {
            wxCheckBox* box = Box(d, id);
            ASSERT_NE(box, nullptr) << id;
            EXPECT_EQ(box->GetLabel(), wxString(label)) << id;
            EXPECT_EQ(box->GetValue(), ui_word(g_ui, PrefWordOfId(id)) != 0) << id;
        }
        EXPECT_EQ(Box(d, 6104)->GetValue(), g_ui.col_artist != 0);
        EXPECT_EQ(Box(d, 6105)->GetValue(), g_ui.col_album != 0);
        EXPECT_NE(Box(d, 6104)->GetValue(), Box(d, 6105)->GetValue());

        // Groups and order: boxes of a group stand below one another in id
        // order. The first page fits.
        auto groupOf = [&](int id) { return wxDynamicCast(Box(d, id)->GetParent(), wxStaticBox); };
        for (int id = 6099; id <= 6113; ++id) {
            wxStaticBox* group = groupOf(id);
            ASSERT_NE(group, nullptr) << id;
            EXPECT_EQ(group->GetLabel(), id <= 6102 ? wxT("Filter windows") : wxT("File list's items")) << id;
            EXPECT_TRUE(IsShownOnScreen(Box(d, id))) << id;
            EXPECT_TRUE(d->GetScreenRect().Contains(Box(d, id)->GetScreenRect())) << id;
            if (id != 6099 && id != 6103) {
                EXPECT_GT(Box(d, id)->GetPosition().y, Box(d, id - 1)->GetPosition().y) << id;
            }
        }
        EXPECT_LT(groupOf(6099)->GetScreenPosition().x, groupOf(6103)->GetScreenPosition().x);
        // The Advanced page: the backup's folder and layout first, in place
        // of the one-folder box, which the layout sets.
        EXPECT_EQ(d->FindWindow(6117), nullptr);
        auto* layout = wxDynamicCast(d->FindWindow(ID_PREF_LAYOUT), wxRadioBox);
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->GetSelection(), g_ui.copy_to_one_folder ? 0 : 1);
        EXPECT_NE(wxDynamicCast(d->FindWindow(ID_PREF_DESTINATION), wxDirPickerCtrl), nullptr);
        const int advanced[] = {6114, 6115, 6116};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Box(d, advanced[i])->GetParent(), book->GetPage(1));
            EXPECT_GT(Box(d, advanced[i])->GetScreenPosition().y, layout->GetScreenPosition().y);
            if (i) {
                EXPECT_GT(Box(d, advanced[i])->GetPosition().y, Box(d, advanced[i - 1])->GetPosition().y);
            }
        }
        Press(d, wxID_CANCEL);
    });
    EXPECT_TRUE(SameWords(g_ui, before));
}

INSTANTIATE_TEST_SUITE_P(Patterns, PreferencesShow, ::testing::Values(0, 1));

// Cancel, or the close box, after toggling boxes on both pages.
class PreferencesDiscard : public Preferences, public ::testing::WithParamInterface<bool> {};

TEST_P(PreferencesDiscard, LeavesSettingsFileAndWindowUntouched) {
    g_ui.col_genre = 0;
    const UI_SETTING before = g_ui;
    const std::string file = std::string(84, '\x01');
    WriteFile(home / "iphone.backup.ini", file);
    Open();
    const WindowState window = CaptureWindow(frame);
    WithDialog(
        [&](OptionWindow* d) {
            for (int id : {6100, 6105, 6106, 6116}) Toggle(d, id);
            EXPECT_FALSE(SameWords(d->m_setting, g_ui));
            if (GetParam())
                Press(d, wxID_CANCEL);
            else
                d->Close();
        },
        true);
    EXPECT_TRUE(SameWords(g_ui, before));
    EXPECT_EQ(ReadFile(home / "iphone.backup.ini"), file);
    EXPECT_EQ(CaptureWindow(frame), window);
}

INSTANTIATE_TEST_SUITE_P(CancelOrCloseBox, PreferencesDiscard, ::testing::Bool());

TEST_F(Preferences, OkWithoutChangesWritesTheFileAndRebuildsNothing) {
    // Words without a box, and a word no box wrote, pass through as they are.
    g_ui.col_title = 0;
    g_ui.reserved = 7;
    g_ui.col_comment = 2;
    const UI_SETTING before = g_ui;
    Open();
    ASSERT_FALSE(PathExists(home / "iphone.backup.ini"));
    const WindowState window = CaptureWindow(frame);
    WithDialog([](OptionWindow* d) { Press(d, wxID_OK); });
    EXPECT_TRUE(SameWords(g_ui, before));
    EXPECT_TRUE(SameWords(SavedFile(), before));
    EXPECT_EQ(CaptureWindow(frame), window);
}

TEST_F(Preferences, TogglingABoxTwiceIsNoChange) {
    const UI_SETTING before = g_ui;
    Open();
    const WindowState window = CaptureWindow(frame);
    WithDialog([](OptionWindow* d) {
        Toggle(d, 6105);
        Toggle(d, 6101);
        Toggle(d, 6105);
        Toggle(d, 6101);
        Press(d, wxID_OK);
    });
    EXPECT_TRUE(SameWords(g_ui, before));
    EXPECT_TRUE(SameWords(SavedFile(), before));
    EXPECT_EQ(CaptureWindow(frame), window);
}

TEST_F(Preferences, AlbumColumnAloneRecreatesTheColumns) {
    Open();
    const WindowState window = CaptureWindow(frame);
    EXPECT_EQ(Cells(1)[3], wxT("Green"));  // Title, Size, Artist, Album, Genre, ...
    WithDialog([](OptionWindow* d) {
        Click(d, 6105);
        Press(d, wxID_OK);
    });
    UI_SETTING expected;
    _init_uisetting(&expected);
    expected.col_album = 0;
    EXPECT_TRUE(SameWords(g_ui, expected));
    EXPECT_TRUE(SameWords(SavedFile(), expected));

    WindowState now = CaptureWindow(frame);
    std::vector<wxString> columns = {wxT("Title"),   wxT("Size"),    wxT("Artist"),  wxT("Genre"),
                                     wxT("Type"),    wxT("Comment"), wxT("Bitrate"), wxT("Composer"),
                                     wxT("Grouping"), wxT("SongID"),  wxT("Rating")};
    EXPECT_EQ(now.columns, columns);
    EXPECT_EQ(now.widths[1], 120);  // re-created at the table's width
    // The cells follow the new columns: the Genre text moved into the Album's place.
    std::vector<wxString> cells = Cells(1);
    EXPECT_EQ(cells[0], wxT("Three"));
    EXPECT_EQ(cells[2], wxT("Ann"));
    EXPECT_EQ(cells[3], wxT("Folk"));
    // The same rows, still filtered and selected; the panes keep their selections.
    EXPECT_EQ(now.rows, window.rows);
    EXPECT_EQ(now.selected, window.selected);
    EXPECT_EQ(now.paneSelections, window.paneSelections);
    EXPECT_EQ(now.paneCounts, window.paneCounts);
    EXPECT_EQ(now.panesShown, window.panesShown);
}

TEST_F(Preferences, APaneReinitialisesColumnsPanesAndList) {
    Open();
    const WindowState window = CaptureWindow(frame);
    WithDialog([](OptionWindow* d) {
        Toggle(d, 6100);
        Press(d, wxID_OK);
    });
    EXPECT_EQ(g_ui.filter_artist, 0);
    EXPECT_EQ(SavedFile().filter_artist, 0);
    WindowState now = CaptureWindow(frame);
    EXPECT_EQ(now.panesShown, (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(now.columns, window.columns);
    EXPECT_EQ(now.widths[1], 120);  // columns re-created though no column word changed
    // Hiding the Artist pane keeps its entries and its selection (Ann), and
    // the rebuilt list no longer filters by it: all three tracks, in order.
    EXPECT_EQ(now.paneSelections, window.paneSelections);
    EXPECT_EQ(now.paneCounts, window.paneCounts);
    ASSERT_EQ(now.rows.size(), 3u);
    EXPECT_EQ(now.rows[0], window.rows[0]);
    EXPECT_EQ(Cells(1)[0], wxT("Two"));
    EXPECT_EQ(now.rows[2], window.rows[1]);
}

// The Advanced words are read when used: OK stores them and re-applies nothing.
class PreferencesAdvanced : public Preferences, public ::testing::WithParamInterface<int> {};

TEST_P(PreferencesAdvanced, ChangesOnlyItsWord) {
    Open();
    const WindowState window = CaptureWindow(frame);
    const int id = GetParam();
    WithDialog([id](OptionWindow* d) {
        d->GetBookCtrl()->SetSelection(1);
        Toggle(d, id);
        Press(d, wxID_OK);
    });
    UI_SETTING expected;
    _init_uisetting(&expected);
    ui_word(expected, PrefWordOfId(id)) = 0;
    EXPECT_TRUE(SameWords(g_ui, expected));
    EXPECT_TRUE(SameWords(SavedFile(), expected));
    EXPECT_EQ(CaptureWindow(frame), window);
}

INSTANTIATE_TEST_SUITE_P(Boxes, PreferencesAdvanced, ::testing::Values(6114, 6115, 6116));

// The backup's layout and folder: OK keeps them (the record's one-folder
// word in step with the layout, the rest in the key file) and the next copy
// goes there, by them; Cancel keeps nothing.
TEST_F(Preferences, TheBackupsFolderAndLayoutAreKeptAndCopiedBy) {
    TempDir media, elsewhere;
    ASSERT_TRUE(MakeLibraryFrom(media.path(), "track title=Two artist=Bob album=Green track_nr=4 size=100\n"));
    std::unique_ptr<SimDevice> sim;
    {
        StdoutCapture quiet;
        sim = AttachDevice(media.path());
        ASSERT_NE(sim, nullptr);
        frame = new WidgetsFrame(wxT("Halvorn Tunesluice"));
        Pump();
    }
    ASSERT_EQ(Probe(frame).list->GetItemCount(), 1);
    const std::string chosen = elsewhere / "music backup";
    auto choose = [&](OptionWindow* d, int layout) {
        d->GetBookCtrl()->SetSelection(1);
        auto* radio = wxDynamicCast(d->FindWindow(ID_PREF_LAYOUT), wxRadioBox);
        radio->SetSelection(layout);
        wxCommandEvent picked(wxEVT_RADIOBOX, ID_PREF_LAYOUT);
        picked.SetEventObject(radio);
        picked.SetInt(layout);
        radio->GetEventHandler()->ProcessEvent(picked);
        auto* picker = wxDynamicCast(d->FindWindow(ID_PREF_DESTINATION), wxDirPickerCtrl);
        picker->SetPath(wxString::FromUTF8(chosen));
        wxFileDirPickerEvent changed(wxEVT_DIRPICKER_CHANGED, picker, ID_PREF_DESTINATION, picker->GetPath());
        picker->GetEventHandler()->ProcessEvent(changed);
    };
    WithDialog([&](OptionWindow* d) {
        choose(d, 2);
        Press(d, wxID_CANCEL);
    });
    EXPECT_EQ(g_ui.copy_to_one_folder, 1);
    EXPECT_FALSE(PathExists(home / ".config/tunesluice/tunesluice.conf"));

    WithDialog([&](OptionWindow* d) {
        choose(d, 2);
        Press(d, wxID_OK);
    });
    EXPECT_EQ(g_ui.copy_to_one_folder, 0);
    EXPECT_EQ(SavedFile().copy_to_one_folder, 0);
    const std::string keys = ReadFile(home / ".config/tunesluice/tunesluice.conf");
    EXPECT_NE(keys.find("folders=artist-album-number-title"), std::string::npos) << keys;
    EXPECT_NE(keys.find("destination=" + chosen), std::string::npos) << keys;

    std::vector<ShownBox> boxes;
    wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
    {
        StdoutCapture quiet;
        wxTEST_DIALOG(frame->OnCopy(copy), AnswerBox(&boxes, wxID_OK).Optional());
    }
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(PathExists(chosen + "/Bob/Green/04 Two.mp3")) << ListTree(elsewhere.path());
    EXPECT_FALSE(PathExists(home / "iphone.backup"));
    DestroyAllWindows();
    frame = nullptr;
    afc_shutdown();
}

TEST_F(Preferences, RefusedWhileACopyRuns) {
    // A copy of a track from the simulated device stops at its overwrite
    // box; the Option button is pressed while the box is up, the copy still
    // running.
    TempDir media;
    ASSERT_TRUE(MakeLibraryFrom(media.path(), "track title=Two artist=Bob album=Green size=100\n"));
    std::unique_ptr<SimDevice> sim;
    {
        StdoutCapture quiet;
        sim = AttachDevice(media.path());
        ASSERT_NE(sim, nullptr);
        frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
    }
    ASSERT_EQ(Probe(frame).list->GetItemCount(), 1);
    g_ui.always_overwrite = 0;
    mkdir((home / "iphone.backup").c_str(), 0777);
    ASSERT_TRUE(WriteFile(home / "iphone.backup/Two.mp3", "x"));
    std::vector<ShownBox> boxes, report;
    bool sawDialog = false;
    WindowState before, after;
    wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
    // The kept file is the user's choice: no report follows.
    wxTEST_DIALOG(frame->OnCopy(copy),
                  AnswerBox(&boxes, wxID_NO,
                            [&] {
                                before = CaptureWindow(frame);
                                Press(Probe(frame).panel, ID_OPTION);
                                after = CaptureWindow(frame);
                            }),
                  NoticeDialog<OptionWindow>(&sawDialog).Optional(), AnswerBox(&report, wxID_OK).Optional());
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(report.empty());
    EXPECT_FALSE(sawDialog);
    EXPECT_FALSE(PathExists(home / "iphone.backup.ini"));
    EXPECT_EQ(after, before);
    DestroyAllWindows();
    frame = nullptr;
    afc_shutdown();
}
