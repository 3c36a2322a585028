/*
 * Opens the real main window without a phone and checks what the user meets there: its first
 * state, the menus and their keys, the columns and panes the settings ask for, the share of spare
 * height, and the settings saved on the way out. Settings travel through the global g_ui: the
 * fixture fills in the defaults, a test changes words where it needs to, and Open() then builds
 * the frame from them. Probe reaches the frame's inner controls, while Pump, PumpUntil and
 * WaitIdle let the event loop run before a result is read.
 */
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"
#include "app/ids.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/temp.h"

#include <glib-object.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <dlfcn.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

// As a member, home is built before SetUp and goes after TearDown, so it still exists while the
// windows are being destroyed.
class MainWindow : public ::testing::Test {
protected:
    // g_ui outlives a test: without this, a word one test changes, such as col_album = 0, would
    // decide what the next one's window shows.
    void SetUp() override { _init_uisetting(&g_ui); }
    void TearDown() override { DestroyAllWindows(); }

    // Callers do not delete the frame: TearDown destroys it, or it goes when a test closes it, and
    // the pointer is dead from then on.
    WidgetsFrame* Open() {
        auto* f = new WidgetsFrame(wxT("Halvorn Tunesluice"));
        Pump();
        return f;
    }

    ScopedHome home;
};

// Flattens a menu, in order, to pairs of id and raw label, mnemonic and accelerator text included.
// A separator is given as -1, so its place is compared too.
std::vector<std::pair<int, wxString>> MenuItems(wxMenu* menu) {
    std::vector<std::pair<int, wxString>> out;
    for (wxMenuItem* item : menu->GetMenuItems())
        out.emplace_back(item->IsSeparator() ? -1 : item->GetId(), item->GetItemLabel());
    return out;
}

// The keys GTK has bound to a menu item ("<Primary>q"), read from GTK: a
// stock accelerator GTK adds to a standard id shows in the menu but not in
// the item's wx label. GTK is loaded with wx; its calls are looked up.
std::vector<std::string> GtkKeys(wxMenuItem* item) {
    // Stands in for GtkAccelKey. find() returns a pointer into GTK's memory, so key and mods must
    // keep GTK's order and sizes or the wrong bytes are read.
    struct AccelKey {
        unsigned key;
        int mods;
        unsigned flags;
    };
    using Closures = GList* (*)(void*);
    using GroupOf = void* (*)(GClosure*);
    using Find = AccelKey* (*)(void*, gboolean (*)(AccelKey*, GClosure*, gpointer), gpointer);
    using Name = char* (*)(unsigned, int);
    auto closures = reinterpret_cast<Closures>(dlsym(RTLD_DEFAULT, "gtk_widget_list_accel_closures"));
    auto groupOf = reinterpret_cast<GroupOf>(dlsym(RTLD_DEFAULT, "gtk_accel_group_from_accel_closure"));
    auto find = reinterpret_cast<Find>(dlsym(RTLD_DEFAULT, "gtk_accel_group_find"));
    auto name = reinterpret_cast<Name>(dlsym(RTLD_DEFAULT, "gtk_accelerator_name"));
    std::vector<std::string> keys;
    // An empty result is what several menu items are expected to give, so a failed lookup has to
    // be reported here and not pass as an item without keys.
    if (!closures || !groupOf || !find || !name) {
        ADD_FAILURE() << "GTK's accelerator calls not found";
        return keys;
    }
    GList* list = closures(item->GetMenuItem());
    for (GList* c = list; c; c = c->next) {
        GClosure* closure = static_cast<GClosure*>(c->data);
        void* group = groupOf(closure);
        // gtk_accel_group_find returns the first key for which this says yes. It takes a plain C
        // callback, so the lambda captures nothing and gets the wanted closure through the data
        // pointer.
        auto same = [](AccelKey*, GClosure* k, gpointer want) -> gboolean { return k == want; };
        AccelKey* key = group ? find(group, same, closure) : nullptr;
        if (!key) continue;
        // The name is a newly allocated string for the caller to free; the AccelKey itself stays
        // the group's.
        char* text = name(key->key, key->mods);
        keys.emplace_back(text);
        g_free(text);
    }
    // Frees the list's nodes but not the closures in them, which still belong to GTK.
    g_list_free(list);
    return keys;
}

}  // namespace

// No device layer at all: the window opens, and says there is no phone.
TEST_F(MainWindow, OpensWithItsInitialState) {
    WidgetsFrame* f = Open();
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("No iPhone connected. Connect it with its USB cable and unlock it."));
    EXPECT_TRUE(IsShownOnScreen(Probe(f).help));
    EXPECT_EQ(Probe(f).help->GetLabel(), wxT("Help"));
    EXPECT_EQ(Probe(f).gauge->GetRange(), 100);
    EXPECT_EQ(Probe(f).gauge->GetValue(), 0);
    EXPECT_TRUE(Probe(f).list->HasFlag(wxLC_REPORT));
    EXPECT_FALSE(Probe(f).list->HasFlag(wxLC_SINGLE_SEL));
    EXPECT_EQ(Probe(f).list->GetItemCount(), 0);
    EXPECT_TRUE(f->GetIcon().IsOk());
    EXPECT_EQ(f->GetIcon().GetWidth(), 32);

    // Without a phone there is nothing to query or copy.
    struct {
        int id;
        const wxChar* label;
        bool enabled;
    } buttons[] = {
        {ID_QUERY, wxT("Q&uery"), false}, {ID_OPTION, wxT("&Preferences\u2026"), true}, {ID_COPY, wxT("&Copy"), false}};
    // Button and menu item share an id, so one row of the table checks the enabled state of both.
    for (auto& b : buttons) {
        auto* w = wxDynamicCast(Probe(f).panel->FindWindow(b.id), wxButton);
        ASSERT_NE(w, nullptr) << b.label;
        EXPECT_EQ(w->GetLabel(), b.label);
        EXPECT_EQ(w->IsEnabled(), b.enabled) << b.label;
        EXPECT_EQ(f->GetMenuBar()->IsEnabled(b.id), b.enabled) << b.label;
    }
    wxListBox* boxes[] = {Probe(f).playlists, Probe(f).artists, Probe(f).albums, Probe(f).mediaTypes};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(boxes[i]->GetId(), i);
        EXPECT_EQ(boxes[i]->GetCount(), 0u);
        EXPECT_TRUE(IsShownOnScreen(boxes[i]));
    }
}

TEST_F(MainWindow, MenusCarryTheirLabelsAndIds) {
    WidgetsFrame* f = Open();
    wxMenuBar* bar = f->GetMenuBar();
    ASSERT_EQ(bar->GetMenuCount(), 2u);
    EXPECT_EQ(bar->GetMenuLabel(0), wxT("&File"));
    EXPECT_EQ(bar->GetMenuLabel(1), wxT("&Help"));
    std::vector<std::pair<int, wxString>> file = {
        {ID_QUERY, wxT("Q&uery iPhone\tF5")},
        {-1, wxT("")},
        {ID_SELECT_ALL, wxT("Select &All")},
        {ID_UNSELECT_ALL, wxT("U&nselect All")},
        {ID_INVERSE_SELECT, wxT("&Inverse Selection")},
        {ID_SELECT_NEW, wxT("Select Tracks No&t in the Backup")},
        {-1, wxT("")},
        {ID_OPTION, wxT("&Preferences\u2026\tCtrl+,")},
        {-1, wxT("")},
        {ID_COPY, wxT("&Copy")},
        {-1, wxT("")},
        {ID_QUIT, wxT("&Quit\tCtrl+Q")},
    };
    EXPECT_EQ(MenuItems(bar->GetMenu(0)), file);
    std::vector<std::pair<int, wxString>> help = {
        {ID_WEB, wxT("&") + wxString::FromUTF8(VENDOR_SITE_NAME) + wxT(" Online")},
        {ID_SUPPORT, wxT("Online &Support")},
        {-1, wxT("")},
        {wxID_ABOUT, wxT("&About Halvorn Tunesluice")},
    };
    EXPECT_EQ(MenuItems(bar->GetMenu(1)), help);
    // Every item has a mnemonic of its own within its menu.
    for (size_t m = 0; m < bar->GetMenuCount(); ++m) {
        std::set<wxChar> keys;
        for (wxMenuItem* item : bar->GetMenu(m)->GetMenuItems()) {
            if (item->IsSeparator()) continue;
            const wxString label = item->GetItemLabel().BeforeFirst('\t');
            ASSERT_TRUE(label.Contains(wxT("&"))) << label;
            // The mnemonic is the letter after the first ampersand: "Select Tracks No&t in the
            // Backup" gives T. Upper case makes t and T the same key, and second is false when the
            // letter is already taken in this menu.
            EXPECT_TRUE(keys.insert(wxToupper(label.AfterFirst('&')[0])).second) << label;
        }
    }
}

// The accelerators as GTK has them: the Query's F5 and Ctrl+R, Ctrl+, for
// Preferences, Ctrl+Q for Quit, and no other.
TEST_F(MainWindow, KeysAreThoseOfAGnomeProgram) {
    WidgetsFrame* f = Open();
    std::vector<std::pair<std::string, std::vector<std::string>>> keys, expected;
    // GetItemLabelText drops the ampersand and the part after the tab, so "Q&uery iPhone\tF5" is
    // listed as "Query iPhone". With separators skipped, Query is entry 0, Preferences 5 and Quit
    // 7, the indexes used below.
    for (wxMenuItem* item : f->GetMenuBar()->GetMenu(0)->GetMenuItems())
        if (!item->IsSeparator()) keys.emplace_back(item->GetItemLabelText().ToStdString(wxConvUTF8), GtkKeys(item));
    for (const char* label :
         {"Query iPhone", "Select All", "Unselect All", "Inverse Selection", "Select Tracks Not in the Backup",
          "Preferences\u2026", "Copy", "Quit"})
        expected.emplace_back(label, std::vector<std::string>());
    expected[0].second = {"<Primary>r", "F5"};  // sorted
    expected[5].second = {"<Primary>comma"};
    expected[7].second = {"<Primary>q"};
    for (auto& k : keys) std::sort(k.second.begin(), k.second.end());
    EXPECT_EQ(keys, expected);
}

// Ctrl+Q pressed on the keyboard quits, through the menu's accelerator.
TEST_F(MainWindow, CtrlQQuits) {
    WidgetsFrame* f = Open();
    // The simulated key goes through the display, not straight to the frame, so the frame must be
    // active first.
    ASSERT_TRUE(PumpUntil([f] { return f->IsActive(); }));
    wxUIActionSimulator sim;
    sim.MouseMove(Probe(f).list->GetScreenRect().GetPosition() + wxPoint(40, 40));
    Pump(50);
    sim.Char('q', wxMOD_CONTROL);
    // wx deletes a closed frame later, from the event loop, hence the wait. f must not be used
    // after it.
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }, 3000));
    // As the close box does, it saved the settings on the way.
    EXPECT_EQ(ReadFile(home / "iphone.backup.ini").size(), 84u);
}

// Alt+F opens the File menu (the menus carry mnemonics), Escape closes it.
TEST_F(MainWindow, AltFOpensTheFileMenu) {
    WidgetsFrame* f = Open();
    ASSERT_TRUE(PumpUntil([f] { return f->IsActive(); }));
    wxMenu* opened = nullptr;
    // Notes the first menu to open; Skip lets the frame's own handling of the event go on.
    f->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
        if (!opened) opened = event.GetMenu();
        event.Skip();
    });
    wxUIActionSimulator sim;
    sim.Char('f', wxMOD_ALT);
    EXPECT_TRUE(PumpUntil([&] { return opened != nullptr; }, 3000));
    EXPECT_EQ(opened, f->GetMenuBar()->GetMenu(0));
    sim.Char(WXK_ESCAPE);
    // Gives Escape time to close the menu before TearDown destroys the frame.
    Pump(200);
}

TEST_F(MainWindow, ColumnsAndPanesFollowTheSettingsWords) {
    // Panes compare with 1 exactly; columns take any non-zero word.
    g_ui.filter_playlist = 2;
    g_ui.col_size = 2;
    g_ui.col_album = 0;
    WidgetsFrame* f = Open();
    EXPECT_FALSE(IsShownOnScreen(Probe(f).playlists));
    EXPECT_TRUE(IsShownOnScreen(Probe(f).artists));
    wxListItem col;
    // GetColumn fills in just the fields the mask names, so text and width are both asked for.
    col.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH);
    std::vector<wxString> titles;
    for (int i = 0; i < Probe(f).list->GetColumnCount(); ++i) {
        Probe(f).list->GetColumn(i, col);
        titles.push_back(col.GetText());
    }
    std::vector<wxString> expected = {wxT("Title"),   wxT("Size"),    wxT("Artist"),   wxT("Genre"),
                                      wxT("Type"),    wxT("Comment"), wxT("Bitrate"),  wxT("Composer"),
                                      wxT("Grouping"), wxT("SongID"),  wxT("Rating")};
    EXPECT_EQ(titles, expected);
    Probe(f).list->GetColumn(0, col);
    EXPECT_EQ(col.GetWidth(), 150);
}

TEST_F(MainWindow, OpensWithEveryPaneSwitchedOff) {
    g_ui.filter_playlist = g_ui.filter_artist = g_ui.filter_album = g_ui.filter_mediatype = 0;
    WidgetsFrame* f = Open();
    for (wxListBox* b : {Probe(f).playlists, Probe(f).artists, Probe(f).albums, Probe(f).mediaTypes})
        EXPECT_FALSE(IsShownOnScreen(b));
    EXPECT_TRUE(IsShownOnScreen(Probe(f).status));
    EXPECT_TRUE(IsShownOnScreen(Probe(f).list));
    EXPECT_TRUE(IsShownOnScreen(Probe(f).gauge));
    EXPECT_TRUE(IsShownOnScreen(Probe(f).panel->FindWindow(ID_COPY)));
    // Being shown is not enough: the list must also have real height when the pane row is empty.
    EXPECT_GT(Probe(f).list->GetSize().GetHeight(), 50);
}

TEST_F(MainWindow, PanesAndListShareTheSpareHeightOneToTwo) {
    WidgetsFrame* f = Open();
    wxSizer* root = Probe(f).panel->GetSizer();
    // Found by position: an item put into the root sizer ahead of the pane row would shift this
    // index.
    wxSizerItem* paneRow = root->GetItem(static_cast<size_t>(2));
    wxSizerItem* listRow = root->GetItem(Probe(f).list->GetContainingSizer());
    const int pane = Probe(f).artists->GetSize().GetHeight();
    const int list = Probe(f).list->GetSize().GetHeight();
    // Of 300 spare pixels the panes' share is 100 and the list's 200; the checks below ask for 60
    // and 150, which leaves room for rounding and borders.
    const wxSize grown = f->GetSize() + wxSize(0, 300);
    f->SetSize(grown);
    // The frame can report its new size before its children are laid out, so the wait covers the
    // list as well.
    ASSERT_TRUE(PumpUntil([&] { return f->GetSize() == grown && Probe(f).list->GetSize().GetHeight() > list; }));
    WaitIdle(f);
    // Every pane grows, not only its row: a third of the spare height each.
    for (wxListBox* b : {Probe(f).playlists, Probe(f).artists, Probe(f).albums, Probe(f).mediaTypes})
        EXPECT_GE(b->GetSize().GetHeight(), pane + 60) << b->GetId();
    EXPECT_GE(Probe(f).list->GetSize().GetHeight(), list + 150);
    EXPECT_NEAR(2 * paneRow->GetSize().GetHeight(), listRow->GetSize().GetHeight(), 4);
}

TEST_F(MainWindow, EnableControlLeavesQueryAndMenusAlone) {
    WidgetsFrame* f = Open();
    std::vector<bool> menus;
    wxMenuBar* bar = f->GetMenuBar();
    for (size_t m = 0; m < bar->GetMenuCount(); ++m)
        for (wxMenuItem* item : bar->GetMenu(m)->GetMenuItems())
            if (!item->IsSeparator()) menus.push_back(item->IsEnabled());
    // A copy, because menus is emptied and filled again after the call.
    const std::vector<bool> before = menus;
    f->EnableControl(false);
    EXPECT_FALSE(Probe(f).panel->FindWindow(ID_OPTION)->IsEnabled());
    EXPECT_FALSE(Probe(f).panel->FindWindow(ID_COPY)->IsEnabled());
    for (wxListBox* b : {Probe(f).playlists, Probe(f).artists, Probe(f).albums, Probe(f).mediaTypes}) EXPECT_FALSE(b->IsEnabled());
    EXPECT_FALSE(Probe(f).list->IsEnabled());
    EXPECT_FALSE(Probe(f).search->IsEnabled());
    EXPECT_TRUE(Probe(f).panel->FindWindow(ID_HELP)->IsEnabled());
    menus.clear();
    for (size_t m = 0; m < bar->GetMenuCount(); ++m)
        for (wxMenuItem* item : bar->GetMenu(m)->GetMenuItems())
            if (!item->IsSeparator()) menus.push_back(item->IsEnabled());
    EXPECT_EQ(menus, before);
    f->EnableControl(true);
    EXPECT_TRUE(Probe(f).panel->FindWindow(ID_OPTION)->IsEnabled());
    EXPECT_TRUE(Probe(f).list->IsEnabled());
    // Copy needs a phone as well, and there is none.
    EXPECT_FALSE(Probe(f).panel->FindWindow(ID_COPY)->IsEnabled());
}

TEST_F(MainWindow, ActivatingARowDoesNothing) {
    WidgetsFrame* f = Open();
    // The row has a null track pointer behind it.
    Probe(f).list->AppendRow(nullptr);
    Probe(f).list->SyncRowCount();
    wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, Probe(f).list->GetId());
    activate.SetEventObject(Probe(f).list);
    activate.m_itemIndex = 0;
    // ProcessEvent runs the handlers before it returns; the Pump after it runs whatever they may
    // have queued.
    Probe(f).list->GetEventHandler()->ProcessEvent(activate);
    Pump();
    EXPECT_EQ(Probe(f).list->GetItemCount(), 1);
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("No iPhone connected. Connect it with its USB cable and unlock it."));
    // Still one top-level window, so no dialog or player window was opened.
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 1u);
    Probe(f).list->ClearRows();
}

// Adds a bool to the fixture: true leaves through the Quit menu command, false through the close
// box.
class Shutdown : public MainWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(Shutdown, QuitAndCloseBoxSaveTheSettings) {
    WidgetsFrame* f = Open();
    // Changed after the window opened, so the saved file must reflect g_ui as it stands at
    // closing, not at opening.
    g_ui.col_genre = 0;
    // Opening alone writes no settings file, so the one read below comes from the way out.
    ASSERT_FALSE(PathExists(home / "iphone.backup.ini"));
    if (GetParam()) {
        wxCommandEvent quit(wxEVT_MENU, ID_QUIT);
        f->GetEventHandler()->ProcessEvent(quit);
    } else {
        f->Close(false);  // what the title bar's close box sends
    }
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }));
    std::string saved = ReadFile(home / "iphone.backup.ini");
    ASSERT_EQ(saved.size(), 84u);
    // Word 8, bytes 32 to 35 of the 84, holds col_genre. Its default is non-zero, since the Genre
    // column shows unless switched off, so four zero bytes prove that the change was saved. The
    // count constructor is needed because a "\0" literal would give an empty string.
    EXPECT_EQ(saved.substr(8 * 4, 4), std::string(4, '\0'));
}

INSTANTIATE_TEST_SUITE_P(QuitOrCloseBox, Shutdown, ::testing::Values(true, false));
