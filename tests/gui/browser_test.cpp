#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"
#include "app/ids.h"
#include "library/TrackListCtrl.h"
#include "library/tracks.h"
#include "settings/uisetting.h"
#include "tests/support/contrast.h"
#include "tests/support/gui/drive.h"
#include "tests/support/memlibrary.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

namespace {

class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        for (int& d : g_ColSortFlags) d = 0;
    }
    void TearDown() override { DestroyAllWindows(); }

    WidgetsFrame* Open() {
        f = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
        return f;
    }
    // Hands the library to the window (which frees it) and rebuilds.
    void Load() {
        f->ShowLibrary(lib.Release(), 0, "");
        ASSERT_EQ(f->RebuildList(), 0);
        Pump();
    }

    std::vector<wxString> Entries(wxListBox* box) {
        std::vector<wxString> out;
        for (unsigned i = 0; i < box->GetCount(); ++i) out.push_back(box->GetString(i));
        return out;
    }
    std::vector<wxString> Column(int col) {
        std::vector<wxString> out;
        for (long i = 0; i < Probe(f).list->GetItemCount(); ++i) out.push_back(Probe(f).list->GetItemText(i, col));
        return out;
    }
    std::vector<long> Selected() {
        std::vector<long> out;
        for (long i = Probe(f).list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i >= 0;
             i = Probe(f).list->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
            out.push_back(i);
        return out;
    }
    // Four tracks over two artists, one with a null artist, and a playlist.
    void Standard() {
        t[0] = lib.Track("Delta", "Zed", "One", "MPEG audio file");
        t[1] = lib.Track("Alpha", "Amy", "Two", "AAC audio file");
        t[2] = lib.Track("Charlie", nullptr, "One", "MPEG audio file");
        t[3] = lib.Track("Bravo", "Zed", "Two", "MPEG audio file");
        unsigned sizes[] = {3000, 10, 2000000, 999};
        for (int i = 0; i < 4; ++i) t[i]->size = sizes[i];
        Itdb_Playlist* mix = lib.Playlist("Mix");
        lib.Add(mix, t[3]);
        lib.Add(mix, t[1]);
    }
    std::vector<Itdb_Track*> Tracks() {
        std::vector<Itdb_Track*> out;
        for (long i = 0; i < Probe(f).list->GetItemCount(); ++i)
            out.push_back(Probe(f).list->TrackAt(i));
        return out;
    }

    ScopedHome home;
    MemLibrary lib;
    Itdb_Track* t[4] = {};
    WidgetsFrame* f = nullptr;
};

}  // namespace


// Watches for the file list's popup menu, records its items and closes it
// with Escape (or runs `choose` while it is open).
class PopupWatch {
public:
    explicit PopupWatch(wxWindow* w, std::function<void()> choose = nullptr) : m_w(w) {
        m_w->Bind(wxEVT_MENU_OPEN, &PopupWatch::OnOpen, this);
        m_choose = choose ? choose : [] { wxUIActionSimulator().Char(WXK_ESCAPE); };
    }
    ~PopupWatch() { m_w->Unbind(wxEVT_MENU_OPEN, &PopupWatch::OnOpen, this); }
    int opened = 0;
    std::vector<std::pair<int, wxString>> items;

private:
    void OnOpen(wxMenuEvent& e) {
        if (e.IsPopup() && e.GetMenu()) {
            ++opened;
            items.clear();
            for (wxMenuItem* item : e.GetMenu()->GetMenuItems())
                items.emplace_back(item->IsSeparator() ? -1 : item->GetId(), item->GetItemLabel());
            m_w->CallAfter(m_choose);
        }
        e.Skip();
    }
    wxWindow* m_w;
    std::function<void()> m_choose;
};

TEST_F(Browser, RebuildFillsPanesAndList) {
    Open();
    Standard();
    Load();
    EXPECT_EQ(Entries(Probe(f).playlists), (std::vector<wxString>{wxT("Main playlist"), wxT("Mix")}));
    EXPECT_EQ(Entries(Probe(f).artists), (std::vector<wxString>{wxT("All artists"), wxT("Zed"), wxT("Amy")}));
    EXPECT_EQ(Entries(Probe(f).albums), (std::vector<wxString>{wxT("All albums"), wxT("One"), wxT("Two")}));
    EXPECT_EQ(Entries(Probe(f).mediaTypes),
              (std::vector<wxString>{wxT("All media types"), wxT("MPEG audio file"), wxT("AAC audio file")}));
    for (wxListBox* b : {Probe(f).playlists, Probe(f).artists, Probe(f).albums, Probe(f).mediaTypes})
        EXPECT_EQ(b->GetSelection(), 0);
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("iPhone Device: iPod"));
    EXPECT_EQ(Probe(f).gauge->GetValue(), 0);

    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[0], t[1], t[2], t[3]}));
    EXPECT_EQ(Column(0), (std::vector<wxString>{wxT("Delta"), wxT("Alpha"), wxT("Charlie"), wxT("Bravo")}));
    EXPECT_EQ(Column(1), (std::vector<wxString>{wxT("2.93K"), wxT("10"), wxT("1.91M"), wxT("999")}));
    EXPECT_EQ(Column(2), (std::vector<wxString>{wxT("Zed"), wxT("Amy"), wxT(""), wxT("Zed")}));
    EXPECT_EQ(Selected(), (std::vector<long>{0, 1, 2, 3}));
    for (long i = 0; i < 4; ++i)
        EXPECT_EQ(Probe(f).list->GetItemBackgroundColour(i) == clrDisable, i % 2 == 1) << i;
}

TEST_F(Browser, ShadedRowsReadInADarkTheme) {
    Open();
    Standard();
    Load();
    // What a dark theme gives the list; the rows follow at the next repaint.
    const wxColour dark(0x2d, 0x2d, 0x2d), light(0xee, 0xee, 0xee);
    Probe(f).list->SetBackgroundColour(dark);
    Probe(f).list->SetForegroundColour(light);
    WaitIdle(f);
    const wxColour shaded = Probe(f).list->GetItemBackgroundColour(1);
    ASSERT_TRUE(shaded.IsOk());
    EXPECT_NE(shaded, dark);
    EXPECT_EQ(Probe(f).list->GetItemBackgroundColour(3), shaded);
    EXPECT_NE(Probe(f).list->GetItemBackgroundColour(0), shaded);
    EXPECT_GE(ContrastRatio(shaded.Red(), shaded.Green(), shaded.Blue(), light.Red(), light.Green(), light.Blue()), 4.5)
        << shaded.GetAsString(wxC2S_HTML_SYNTAX);
}

namespace {

// The width GTK gives a list box's one column: what can be scrolled into view.
int ColumnWidth(wxListBox* box) {
    using GetColumn = void* (*)(void*, int);
    using GetWidth = int (*)(void*);
    auto getColumn = reinterpret_cast<GetColumn>(dlsym(RTLD_DEFAULT, "gtk_tree_view_get_column"));
    auto getWidth = reinterpret_cast<GetWidth>(dlsym(RTLD_DEFAULT, "gtk_tree_view_column_get_width"));
    if (!getColumn || !getWidth) return -1;
    void* column = getColumn(box->m_treeview, 0);
    return column ? getWidth(column) : -1;
}

int Drawn(wxListBox* box, const wxString& text) {
    wxClientDC dc(box);
    dc.SetFont(box->GetFont());
    return dc.GetTextExtent(text).GetWidth();
}

}  // namespace

TEST_F(Browser, PaneColumnsFitTheWidestEntryAsDrawn) {
    // Fewer characters but wider: 40 W's beside 45 i's, 20 CJK characters
    // beside 30 i's.
    const std::string w40(40, 'W'), i45(45, 'i'), i30(30, 'i');
    std::string cjk;
    for (int n = 0; n < 20; ++n) cjk += "\u97f3";
    Open();
    lib.Track("One", i45.c_str(), cjk.c_str(), "MPEG audio file");
    lib.Track("Two", w40.c_str(), i30.c_str(), "MPEG audio file");
    Load();
    WaitIdle(f);
    const int artist = ColumnWidth(Probe(f).artists), album = ColumnWidth(Probe(f).albums);
    const int wide = Drawn(Probe(f).artists, wxString::FromUTF8(w40)),
              cjkWide = Drawn(Probe(f).albums, wxString::FromUTF8(cjk));
    EXPECT_GT(wide, Drawn(Probe(f).artists, wxString::FromUTF8(i45)));
    EXPECT_GT(cjkWide, Probe(f).albums->GetClientSize().GetWidth());
    EXPECT_GE(artist, wide);
    EXPECT_GE(album, cjkWide);
    // Not much wider either: the cell's padding beside the text.
    EXPECT_LE(artist, wide + 40);
    EXPECT_LE(album, cjkWide + 40);
}

// Hundreds of entries go into a pane at once: all of them, in order, with
// no event of the box's own, and the box selects and reports as it should.
TEST_F(Browser, LongPanesFillWholeAndWork) {
    Open();
    std::vector<Itdb_Track*> tracks;
    for (int i = 0; i < 600; ++i) {
        const std::string artist = "Artist " + std::to_string(i / 4), album = "Album " + std::to_string(i / 2);
        tracks.push_back(lib.Track(("T" + std::to_string(i)).c_str(), artist.c_str(), album.c_str(), "MPEG audio file"));
    }
    int events = 0;
    Probe(f).albums->Bind(wxEVT_LISTBOX, [&events](wxCommandEvent& e) {
        ++events;
        e.Skip();
    });
    Load();
    WaitIdle(f);
    EXPECT_EQ(events, 0);
    const std::vector<wxString> albums = Entries(Probe(f).albums);
    ASSERT_EQ(albums.size(), 301u);
    EXPECT_EQ(albums[0], wxT("All albums"));
    for (size_t i = 1; i < albums.size(); ++i) EXPECT_EQ(albums[i], wxString::Format(wxT("Album %zu"), i - 1)) << i;
    EXPECT_EQ(Probe(f).artists->GetCount(), 151u);
    EXPECT_EQ(Probe(f).albums->GetSelection(), 0);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 600);
    Choose(Probe(f).albums, 300);  // the last album: the last two tracks
    EXPECT_EQ(Probe(f).albums->GetSelection(), 300);
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{tracks[598], tracks[599]}));
}

TEST_F(Browser, PaneSelectionsNarrowTheListAndThePanesAfterThem) {
    Open();
    Standard();
    Load();
    Choose(Probe(f).artists, 1);  // Zed
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[0], t[3]}));
    EXPECT_EQ(Selected(), (std::vector<long>{0, 1}));
    EXPECT_EQ(Probe(f).list->GetItemBackgroundColour(1), clrDisable);
    EXPECT_EQ(Entries(Probe(f).albums), (std::vector<wxString>{wxT("All albums"), wxT("One"), wxT("Two")}));
    EXPECT_EQ(Entries(Probe(f).mediaTypes), (std::vector<wxString>{wxT("All media types"), wxT("MPEG audio file")}));
    Choose(Probe(f).playlists, 1);  // Mix: Bravo by Zed, Alpha by Amy
    EXPECT_EQ(Entries(Probe(f).artists), (std::vector<wxString>{wxT("All artists"), wxT("Zed"), wxT("Amy")}));
    EXPECT_EQ(Probe(f).artists->GetSelection(), 1);
    EXPECT_EQ(Entries(Probe(f).albums), (std::vector<wxString>{wxT("All albums"), wxT("Two")}));
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[3]}));
    Choose(Probe(f).albums, 1);  // Two
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[3]}));
    // Back to the whole library: Zed and Two are still there, at their
    // places in the fuller panes.
    Choose(Probe(f).playlists, 0);
    EXPECT_EQ(Probe(f).artists->GetSelection(), 1);
    EXPECT_EQ(Probe(f).albums->GetString(Probe(f).albums->GetSelection()), wxT("Two"));
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[3]}));
    Choose(Probe(f).artists, 2);  // Amy, who has Two too
    EXPECT_EQ(Entries(Probe(f).albums), (std::vector<wxString>{wxT("All albums"), wxT("Two")}));
    EXPECT_EQ(Probe(f).albums->GetSelection(), 1);
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[1]}));
    // A choice no longer offered falls back to its pane's first entry.
    Choose(Probe(f).albums, 0);
    Choose(Probe(f).mediaTypes, 1);  // AAC audio file
    Choose(Probe(f).artists, 1);     // Zed has none
    EXPECT_EQ(Probe(f).mediaTypes->GetSelection(), 0);
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[0], t[3]}));
    Choose(Probe(f).artists, 0);
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[0], t[1], t[2], t[3]}));
    EXPECT_EQ(Entries(Probe(f).albums), (std::vector<wxString>{wxT("All albums"), wxT("One"), wxT("Two")}));
    EXPECT_EQ(Probe(f).gauge->GetValue(), 0);
}

TEST_F(Browser, HiddenArtistPaneKeepsItsSelection) {
    Open();
    Standard();
    Load();
    Choose(Probe(f).artists, 1);  // Zed
    g_ui.filter_artist = 0;
    f->ResetFilter();
    wxCommandEvent none(wxEVT_NULL, 0);
    f->OnListBoxSelChange(none);
    EXPECT_FALSE(IsShownOnScreen(Probe(f).artists));
    EXPECT_EQ(Probe(f).artists->GetSelection(), 1);
    // Every track with an artist passes; the one without still does not.
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[0], t[1], t[3]}));
}

TEST_F(Browser, AutoSelectAddedOff) {
    g_ui.auto_select_added = 0;
    Open();
    Standard();
    Load();
    EXPECT_EQ(Probe(f).list->GetItemCount(), 4);
    EXPECT_TRUE(Selected().empty());
    Choose(Probe(f).artists, 1);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 2);
    EXPECT_TRUE(Selected().empty());
    // Read each time: switching it on selects the rows of the next filter.
    g_ui.auto_select_added = 1;
    Choose(Probe(f).artists, 0);
    EXPECT_EQ(Selected(), (std::vector<long>{0, 1, 2, 3}));
}

TEST_F(Browser, WithoutDatabase) {
    Open();
    EXPECT_EQ(f->RebuildList(), -1);
    Standard();
    Load();
    EXPECT_EQ(Probe(f).list->GetItemCount(), 4);
    // A library that goes (a failed later query) takes its rows and its
    // panes' entries with it: nothing points into it any more.
    f->ShowLibrary(nullptr, 0, "");
    EXPECT_EQ(f->RebuildList(), -1);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 0);
    for (wxListBox* pane : {Probe(f).playlists, Probe(f).artists, Probe(f).albums, Probe(f).mediaTypes})
        EXPECT_EQ(pane->GetCount(), 0u);
}

TEST_F(Browser, HeaderClicksSort) {
    Open();
    Standard();
    Load();
    Probe(f).list->SetItemState(0, 0, wxLIST_STATE_SELECTED);  // Delta unselected
    ClickHeader(f, 1);                                          // Size ascending
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[1], t[3], t[0], t[2]}));
    // Delta stays unselected and every row keeps its shade.
    EXPECT_EQ(Selected(), (std::vector<long>{0, 1, 3}));
    EXPECT_EQ(Probe(f).list->GetItemBackgroundColour(0), clrDisable);  // Alpha was row 1
    EXPECT_EQ(Column(1), (std::vector<wxString>{wxT("10"), wxT("999"), wxT("2.93K"), wxT("1.91M")}));
    ClickHeader(f, 1);
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[2], t[0], t[3], t[1]}));
    ClickHeader(f, 1);
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{t[1], t[3], t[0], t[2]}));
    ClickHeader(f, 2);  // Artist: null last
    EXPECT_EQ(Column(2), (std::vector<wxString>{wxT("Amy"), wxT("Zed"), wxT("Zed"), wxT("")}));
    ClickHeader(f, 2);
    EXPECT_EQ(Column(2), (std::vector<wxString>{wxT(""), wxT("Zed"), wxT("Zed"), wxT("Amy")}));

    // Size hidden: position 1 is Artist, and after the column change its
    // next click sorts ascending again.
    g_ui.col_size = 0;
    f->InitFileList();
    ClickHeader(f, 1);
    EXPECT_EQ(Column(1), (std::vector<wxString>{wxT("Amy"), wxT("Zed"), wxT("Zed"), wxT("")}));
    ClickHeader(f, 0);
    EXPECT_EQ(Column(0), (std::vector<wxString>{wxT("Alpha"), wxT("Bravo"), wxT("Charlie"), wxT("Delta")}));
}

// Tracks without a title are listed under their file's name, or "Untitled"
// without one, and the Title column sorts them by that text.
TEST_F(Browser, UntitledTracksAreListedAndSortedByTheTextShown) {
    Open();
    Itdb_Track* zulu = lib.Track("Zulu", "Zed");
    Itdb_Track* named = lib.Track(nullptr, "Zed");
    named->ipod_path = g_strdup(":iTunes_Control:Music:F01:MNOP.mp3");
    Itdb_Track* bare = lib.Track(nullptr, "Amy");
    Itdb_Track* bravo = lib.Track("Bravo", "Amy");
    Itdb_Track* empty = lib.Track("", "Amy");
    empty->ipod_path = g_strdup(":iTunes_Control:Music:F02:ABCD.m4a");
    Load();
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{zulu, named, bare, bravo, empty}));
    EXPECT_EQ(Column(0),
              (std::vector<wxString>{wxT("Zulu"), wxT("MNOP.mp3"), wxT("Untitled"), wxT("Bravo"), wxT("ABCD.m4a")}));
    ClickHeader(f, 0);
    EXPECT_EQ(Column(0),
              (std::vector<wxString>{wxT("ABCD.m4a"), wxT("Bravo"), wxT("MNOP.mp3"), wxT("Untitled"), wxT("Zulu")}));
    ClickHeader(f, 0);
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{zulu, bare, named, bravo, empty}));
    // A pane's choice lists them too.
    Choose(Probe(f).artists, 2);  // Amy
    EXPECT_EQ(Tracks(), (std::vector<Itdb_Track*>{bare, bravo, empty}));
}

TEST_F(Browser, ARealHeaderClickSorts) {
    Open();
    Standard();
    Load();
    wxListItem col;
    col.SetMask(wxLIST_MASK_WIDTH);
    Probe(f).list->GetColumn(0, col);
    wxPoint p = Probe(f).list->GetScreenPosition() + wxPoint(col.GetWidth() + 20, 8);  // on "Size"
    wxUIActionSimulator sim;
    sim.MouseMove(p);
    Pump(20);
    sim.MouseClick();
    EXPECT_TRUE(PumpUntil([&] { return Probe(f).list->GetItemText(0, 0) == wxT("Alpha"); }, 3000));
    EXPECT_EQ(Column(1), (std::vector<wxString>{wxT("10"), wxT("999"), wxT("2.93K"), wxT("1.91M")}));
}

TEST_F(Browser, SelectionCommands) {
    Open();
    Standard();
    Load();
    Probe(f).list->SetItemState(1, 0, wxLIST_STATE_SELECTED);
    Probe(f).list->SetItemState(3, 0, wxLIST_STATE_SELECTED);
    ASSERT_EQ(Selected(), (std::vector<long>{0, 2}));
    const std::vector<wxString> titles = Column(0);
    Command(f, ID_INVERSE_SELECT);
    EXPECT_EQ(Selected(), (std::vector<long>{1, 3}));
    // Rows changed one by one still show their texts afterwards.
    EXPECT_EQ(Column(0), titles);
    EXPECT_FALSE(titles[1].empty());
    Command(f, ID_SELECT_ALL);
    EXPECT_EQ(Selected(), (std::vector<long>{0, 1, 2, 3}));
    Command(f, ID_INVERSE_SELECT);
    EXPECT_TRUE(Selected().empty());
    Command(f, ID_INVERSE_SELECT);
    EXPECT_EQ(Selected().size(), 4u);
    Command(f, ID_UNSELECT_ALL);
    EXPECT_TRUE(Selected().empty());
}

TEST_F(Browser, SelectionCommandsSeeTheUsersClicks) {
    Open();
    Standard();
    Load();
    // A plain click on the second row selects it alone; Ctrl-click adds the
    // fourth; then the commands work from what the user did.
    wxRect row;
    ASSERT_TRUE(Probe(f).list->GetItemRect(1, row));
    wxPoint at = Probe(f).list->GetScreenPosition() + row.GetPosition() + wxPoint(20, row.height / 2);
    wxUIActionSimulator sim;
    sim.MouseMove(at);
    Pump(20);
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([&] { return Selected() == std::vector<long>{1}; }, 3000));
    ASSERT_TRUE(Probe(f).list->GetItemRect(3, row));
    sim.MouseMove(Probe(f).list->GetScreenPosition() + row.GetPosition() + wxPoint(20, row.height / 2));
    Pump(20);
    sim.KeyDown(WXK_CONTROL);
    sim.MouseClick();
    sim.KeyUp(WXK_CONTROL);
    ASSERT_TRUE(PumpUntil([&] { return Selected() == std::vector<long>{1, 3}; }, 3000));
    Command(f, ID_INVERSE_SELECT);
    EXPECT_EQ(Selected(), (std::vector<long>{0, 2}));
    EXPECT_EQ(Probe(f).list->SelectedRows(), (std::vector<long>{0, 2}));
    // One selected row replaced by another: the count alone does not tell.
    sim.MouseMove(at);
    Pump(20);
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([&] { return Selected() == std::vector<long>{1}; }, 3000));
    Command(f, ID_INVERSE_SELECT);
    Command(f, ID_INVERSE_SELECT);
    ASSERT_TRUE(Probe(f).list->GetItemRect(2, row));
    sim.MouseMove(Probe(f).list->GetScreenPosition() + row.GetPosition() + wxPoint(20, row.height / 2));
    Pump(20);
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([&] { return Selected() == std::vector<long>{2}; }, 3000));
    // Sorting keeps the clicked track selected.
    ClickHeader(f, 0);
    ASSERT_EQ(Selected().size(), 1u);
    EXPECT_EQ(Tracks()[Selected().at(0)], t[2]) << Selected().at(0);
    Command(f, ID_INVERSE_SELECT);
    EXPECT_EQ(Selected().size(), 3u);
}

TEST_F(Browser, ContextMenu) {
    Open();
    Standard();
    Load();
    PopupWatch watch(f);

    // A keyboard request carries no position: no menu.
    wxContextMenuEvent keyboard(wxEVT_CONTEXT_MENU, Probe(f).list->GetId(), wxDefaultPosition);
    keyboard.SetEventObject(Probe(f).list);
    Probe(f).list->HandleWindowEvent(keyboard);
    // A right-click outside the list: no menu.
    wxUIActionSimulator sim;
    sim.MouseMove(Probe(f).artists->GetScreenRect().GetPosition() + wxPoint(20, 20));
    Pump(20);
    sim.MouseClick(wxMOUSE_BTN_RIGHT);
    Pump(300);
    EXPECT_EQ(watch.opened, 0);

    // A right-click on the rows shows the popup once.
    wxRect r = Probe(f).list->GetScreenRect();
    sim.MouseMove(r.x + 60, r.y + 40);
    Pump(20);
    sim.MouseClick(wxMOUSE_BTN_RIGHT);
    EXPECT_TRUE(PumpUntil([&] { return watch.opened > 0; }, 3000));
    Pump(300);
    EXPECT_EQ(watch.opened, 1);
    // As in the File menu; no item that only closes the menu.
    std::vector<std::pair<int, wxString>> items = {{ID_SELECT_ALL, wxT("Select &All")},
                                                   {ID_UNSELECT_ALL, wxT("U&nselect All")},
                                                   {ID_INVERSE_SELECT, wxT("&Inverse Selection")},
                                                   {ID_SELECT_NEW, wxT("Select Tracks No&t in the Backup")}};
    EXPECT_EQ(watch.items, items);

    // So does a right-click on a column header.
    sim.MouseMove(r.x + 40, r.y + 8);
    Pump(20);
    sim.MouseClick(wxMOUSE_BTN_RIGHT);
    EXPECT_TRUE(PumpUntil([&] { return watch.opened > 1; }, 3000));
    Pump(300);
    EXPECT_EQ(watch.opened, 2);
}

TEST_F(Browser, PopupCommandsReachTheList) {
    Open();
    Standard();
    Load();
    Command(f, ID_UNSELECT_ALL);
    wxUIActionSimulator sim;
    // Down onto the first item, "Select All", and choose it.
    PopupWatch watch(f, [] {
        wxUIActionSimulator s;
        s.Char(WXK_DOWN);
        s.Char(WXK_RETURN);
    });
    wxRect r = Probe(f).list->GetScreenRect();
    sim.MouseMove(r.x + 60, r.y + 40);
    Pump(20);
    sim.MouseClick(wxMOUSE_BTN_RIGHT);
    EXPECT_TRUE(PumpUntil([&] { return Selected().size() == 4; }, 3000));
}

TEST_F(Browser, ColumnChangesRewriteTheCells) {
    Open();
    Standard();
    Load();
    Probe(f).list->SetItemState(2, 0, wxLIST_STATE_SELECTED);
    g_ui.col_size = 0;
    g_ui.col_artist = 0;
    f->InitFileList();
    f->RefreshFileList();
    EXPECT_EQ(Column(1), (std::vector<wxString>{wxT("One"), wxT("Two"), wxT("One"), wxT("Two")}));
    EXPECT_EQ(Selected(), (std::vector<long>{0, 1, 3}));
    EXPECT_EQ(Probe(f).gauge->GetValue(), 0);

    for (int32_t* w : {&g_ui.col_album, &g_ui.col_genre, &g_ui.col_type, &g_ui.col_comment, &g_ui.col_bitrate,
                       &g_ui.col_composer, &g_ui.col_grouping, &g_ui.col_songid, &g_ui.col_rating})
        *w = 0;
    f->InitFileList();
    EXPECT_EQ(Probe(f).list->GetColumnCount(), 1);
    EXPECT_EQ(Column(0)[0], wxT("Delta"));
}

TEST_F(Browser, UniqueAddFindsByHashAndAppendsAtOnce) {
    Open();
    EXPECT_EQ(f->UniqueAdd(Probe(f).artists, wxT("x")), 0);
    EXPECT_EQ(f->UniqueAdd(Probe(f).artists, wxT("X")), 1);
    EXPECT_EQ(f->UniqueAdd(Probe(f).artists, wxT("x")), 0);
    EXPECT_EQ(Entries(Probe(f).artists), (std::vector<wxString>{wxT("x"), wxT("X")}));
    // A box changed behind its back is read again.
    Probe(f).artists->Clear();
    Probe(f).artists->Append(wxT("X"));
    EXPECT_EQ(f->UniqueAdd(Probe(f).artists, wxT("x")), 1);
    EXPECT_EQ(f->UniqueAdd(Probe(f).artists, wxT("X")), 0);
    EXPECT_EQ(Entries(Probe(f).artists), (std::vector<wxString>{wxT("X"), wxT("x")}));
}
