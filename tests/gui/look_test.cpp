// How the main window fits the screen and keeps its look between runs: its
// size, place and maximised state, column widths and sort in the key file;
// the smallest window; the columns that take the spare width; the sort
// arrow; the copy report box on a small screen. The WindowFit tests run
// again on a 1024x600 screen (tests/CMakeLists.txt).
#include "app/WidgetsFrame.h"
#include "app/ids.h"
#include "jobs/copy_ui.h"
#include "jobs/report_ui.h"
#include "library/TrackListCtrl.h"
#include "library/tracks.h"
#include "settings/keyfile.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/gui/probe.h"
#include "tests/support/memlibrary.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

wxRect Screen() {
    return wxDisplay().GetClientArea();
}

std::string Describe(const wxRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

class Look : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        for (int& d : g_ColSortFlags) d = 0;
    }
    void TearDown() override { DestroyAllWindows(); }

    WidgetsFrame* Open() {
        f = new WidgetsFrame(wxT("Halvorn Tunesluice"));
        WaitIdle(f);
        Pump();
        return f;
    }
    // Closes the window as the user does, then starts the next run: the key
    // file is read again from the disk.
    void CloseAndRunAgain() {
        f->Close(true);
        ASSERT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }));
        f = nullptr;
        g_keys.Clear();
        for (int& d : g_ColSortFlags) d = 0;
        ASSERT_TRUE(g_keys.Load());
    }
    void Load(MemLibrary& lib) {
        f->ShowLibrary(lib.Release(), 0, "");
        ASSERT_EQ(f->RebuildList(), 0);
        Pump();
    }
    TrackListCtrl* List() const { return Probe(f).list; }
    std::vector<int> Widths() const {
        std::vector<int> widths;
        for (int c = 0; c < List()->GetColumnCount(); ++c) widths.push_back(List()->GetColumnWidth(c));
        return widths;
    }
    std::vector<wxString> Column(int col) const {
        std::vector<wxString> out;
        for (long i = 0; i < List()->GetItemCount(); ++i) out.push_back(List()->GetItemText(i, col));
        return out;
    }
    // Drags the right edge of column `col` in the header by `dx` pixels
    // with the mouse, through the display.
    void DragColumnEdge(int col, int dx) {
        int edge = 0;
        for (int c = 0; c <= col; ++c) edge += List()->GetColumnWidth(c);
        const wxPoint from = List()->GetScreenPosition() + wxPoint(edge - 1, 8);
        wxUIActionSimulator sim;
        sim.MouseMove(from);
        Pump(30);
        sim.MouseDown();
        Pump(30);
        for (int step = 1; step <= 5; ++step) {
            sim.MouseMove(from + wxPoint(dx * step / 5, 0));
            Pump(20);
        }
        sim.MouseUp();
        Pump(100);
        WaitIdle(f);
    }
    ScopedHome home;
    WidgetsFrame* f = nullptr;
};

// What a window manager does when the user maximises a window: it sizes the
// window to the screen and says so in the window's _NET_WM_STATE, which is
// where GTK learns of it. Under Xvfb no window manager runs; the test plays
// its part. GDK is loaded with wx; its calls are looked up.
bool MaximiseAsTheWindowManagerWould(wxTopLevelWindow* w) {
    using WindowOf = void* (*)(void*);
    using Intern = void* (*)(const char*, int);
    using Change = void (*)(void*, void*, void*, int, int, const unsigned char*, int);
    auto windowOf = reinterpret_cast<WindowOf>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    auto intern = reinterpret_cast<Intern>(dlsym(RTLD_DEFAULT, "gdk_atom_intern"));
    auto change = reinterpret_cast<Change>(dlsym(RTLD_DEFAULT, "gdk_property_change"));
    void* window = windowOf && w->GetHandle() ? windowOf(w->GetHandle()) : nullptr;
    if (!window || !intern || !change) return false;
    w->SetSize(Screen());
    Pump(50);
    void* state[] = {intern("_NET_WM_STATE_MAXIMIZED_VERT", 0), intern("_NET_WM_STATE_MAXIMIZED_HORZ", 0)};
    const int kReplace = 0;
    change(window, intern("_NET_WM_STATE", 0), intern("ATOM", 0), 32, kReplace,
           reinterpret_cast<const unsigned char*>(state), 2);
    return PumpUntil([w] { return w->IsMaximized(); }, 2000);
}

}  // namespace

// Two runs: what the user made of the first window (its size and place, a
// column's width, the sort) is what the second opens with.
TEST_F(Look, TheNextRunOpensAsTheLastWasLeft) {
    Open();
    MemLibrary lib;
    lib.Track("Delta", "Zed");
    lib.Track("Alpha", "Amy");
    lib.Track("Charlie", "Bea");
    Load(lib);
    f->SetSize(60, 40, 900, 650);
    ASSERT_TRUE(PumpUntil([this] { return f->GetRect() == wxRect(60, 40, 900, 650); })) << Describe(f->GetRect());
    // Size is column 1: dragged 50 pixels wider.
    const int size = List()->GetColumnWidth(1);
    DragColumnEdge(1, 50);
    ASSERT_TRUE(PumpUntil([&] { return List()->GetColumnWidth(1) >= size + 40; }, 2000))
        << List()->GetColumnWidth(1) << " from " << size;
    const int dragged = List()->GetColumnWidth(1);
    // Artist (column 2): ascending, then descending, with the arrow on it.
    ClickHeader(f, 2);
    EXPECT_EQ(List()->GetSortIndicator(), 2);
    EXPECT_TRUE(List()->IsAscendingSortIndicator());
    ClickHeader(f, 2);
    EXPECT_EQ(List()->GetSortIndicator(), 2);
    EXPECT_FALSE(List()->IsAscendingSortIndicator());
    EXPECT_EQ(Column(2), (std::vector<wxString>{wxT("Zed"), wxT("Bea"), wxT("Amy")}));

    ASSERT_NO_FATAL_FAILURE(CloseAndRunAgain());
    const std::string kept = ReadFile(home / ".config/tunesluice/tunesluice.conf");
    EXPECT_NE(kept.find("[Window]"), std::string::npos) << kept;

    Open();
    EXPECT_EQ(f->GetSize(), wxSize(900, 650));
    EXPECT_EQ(f->GetPosition(), wxPoint(60, 40));  // no window manager here to place it otherwise
    EXPECT_FALSE(f->IsMaximized());
    EXPECT_EQ(List()->GetColumnWidth(1), dragged);
    EXPECT_EQ(List()->GetSortIndicator(), 2);
    EXPECT_FALSE(List()->IsAscendingSortIndicator());
    // The rows of the next query come sorted so.
    MemLibrary again;
    again.Track("Delta", "Zed");
    again.Track("Alpha", "Amy");
    again.Track("Charlie", "Bea");
    Load(again);
    EXPECT_EQ(Column(2), (std::vector<wxString>{wxT("Zed"), wxT("Bea"), wxT("Amy")}));
    // A pane's choice keeps the sort the arrow shows.
    Choose(Probe(f).artists, 0);  // All
    EXPECT_EQ(Column(2), (std::vector<wxString>{wxT("Zed"), wxT("Bea"), wxT("Amy")}));

    // New columns reset every sort but Title's: the arrow goes with it.
    g_ui.col_size = 0;
    f->InitFileList();
    EXPECT_EQ(List()->GetSortIndicator(), -1);
    ClickHeader(f, 0);
    EXPECT_EQ(List()->GetSortIndicator(), 0);
}

// Maximised, the window is kept as maximised with the size it had before,
// which it goes back to when the user un-maximises it.
TEST_F(Look, AMaximisedWindowIsKeptMaximisedWithItsOwnSize) {
    Open();
    f->SetSize(30, 20, 820, 560);
    ASSERT_TRUE(PumpUntil([this] { return f->GetSize() == wxSize(820, 560); }));
    ASSERT_TRUE(MaximiseAsTheWindowManagerWould(f));
    EXPECT_EQ(f->GetSize(), Screen().GetSize());
    ASSERT_NO_FATAL_FAILURE(CloseAndRunAgain());
    const std::string kept = ReadFile(home / ".config/tunesluice/tunesluice.conf");
    EXPECT_NE(kept.find("maximised=true"), std::string::npos) << kept;
    EXPECT_NE(kept.find("width=820"), std::string::npos) << kept;
    EXPECT_NE(kept.find("height=560"), std::string::npos) << kept;

    // Opened maximised; without a window manager GTK has only asked for
    // it, and the window has the size to go back to.
    Open();
    EXPECT_TRUE(f->IsMaximized());
    EXPECT_EQ(f->GetSize(), wxSize(820, 560));
}

// The smallest window (at most 640 by 480) shows every control whole: the
// panes and the list with rows to choose from, the buttons, a long status
// text cut short with the Help button beside it.
TEST_F(Look, WindowFitShrinksTo640By480WithEverythingInSight) {
    Open();
    const wxSize minimum = f->GetMinSize();
    EXPECT_LE(minimum.x, 640);
    EXPECT_LE(minimum.y, 480);
    f->SetSize(minimum);
    ASSERT_TRUE(PumpUntil([&] { return f->GetSize() == minimum; }));
    Probe(f).help->Show();
    Probe(f).status->SetLabel(
        wxT("The music library on the iPhone could not be read: the device holds no music "
            "library, or none this program knows how to read."));
    Probe(f).panel->Layout();
    WaitIdle(f);

    const wxRect panel(wxPoint(0, 0), Probe(f).panel->GetClientSize());
    EXPECT_GE(panel.width, Probe(f).panel->GetSizer()->GetMinSize().x);
    EXPECT_GE(panel.height, Probe(f).panel->GetSizer()->GetMinSize().y);
    const int row = List()->GetCharHeight() + 4;
    struct {
        const char* name;
        wxWindow* w;
        int minHeight;
    } controls[] = {
        {"status", Probe(f).status, 1},
        {"Help", Probe(f).help, 1},
        {"playlists", Probe(f).playlists, 3 * row},
        {"artists", Probe(f).artists, 3 * row},
        {"albums", Probe(f).albums, 3 * row},
        {"media types", Probe(f).mediaTypes, 3 * row},
        {"list", List(), 6 * row},  // the header and five rows
        {"gauge", Probe(f).gauge, 1},
        {"Query", Probe(f).panel->FindWindow(ID_QUERY), 1},
        {"Option", Probe(f).panel->FindWindow(ID_OPTION), 1},
        {"Copy", Probe(f).panel->FindWindow(ID_COPY), 1},
    };
    for (auto& c : controls) {
        SCOPED_TRACE(c.name);
        const wxRect r = c.w->GetRect();
        EXPECT_TRUE(panel.Contains(r)) << Describe(r) << " in " << Describe(panel);
        EXPECT_GE(r.height, c.minHeight);
        EXPECT_GE(r.width, 40);
        if (auto* b = wxDynamicCast(c.w, wxButton)) {
            EXPECT_GE(r.width, b->GetBestSize().x);
        }
    }
    // The status text ends before the Help button.
    EXPECT_LE(Probe(f).status->GetRect().GetRight(), Probe(f).help->GetRect().GetLeft());
}

// A kept size larger than the screen, at a place off it, comes back onto
// the screen whole.
TEST_F(Look, WindowFitKeptGeometryOffTheScreenComesBackOntoIt) {
    g_keys.SetInt("Window", "width", 5000);
    g_keys.SetInt("Window", "height", 4000);
    g_keys.SetInt("Window", "x", -3000);
    g_keys.SetInt("Window", "y", 9000);
    Open();
    EXPECT_TRUE(Screen().Contains(f->GetRect())) << Describe(f->GetRect());
    EXPECT_EQ(f->GetSize(), Screen().GetSize());

    // Nothing kept: the first size, on the screen.
    f->Destroy();
    Pump();
    g_keys.Clear();
    Open();
    EXPECT_TRUE(Screen().Contains(f->GetRect())) << Describe(f->GetRect());
}

// Title, Artist and Album take what a wider window gives; the others keep
// their widths. A width the user dragged is the column's own from then on.
TEST_F(Look, TitleArtistAndAlbumTakeTheSpareWidth) {
    // Columns that leave a 1280 pixel screen room to spare, as all of them
    // leave a 1920 pixel one.
    g_ui.col_comment = g_ui.col_composer = g_ui.col_grouping = 0;
    Open();
    f->SetSize(0, 0, 800, 600);
    ASSERT_TRUE(PumpUntil([this] { return f->GetSize() == wxSize(800, 600); }));
    WaitIdle(f);
    const std::vector<int> narrow = Widths();
    // Every column wide enough for its title and the sort arrow, Rating for
    // five stars.
    for (int c = 0; c < List()->GetColumnCount(); ++c) {
        wxListItem col;
        col.SetMask(wxLIST_MASK_TEXT);
        List()->GetColumn(c, col);
        EXPECT_GE(narrow[static_cast<size_t>(c)], List()->GetTextExtent(col.GetText()).x + 24) << col.GetText();
    }
    EXPECT_GE(narrow.back(), List()->GetTextExtent(wxString::FromUTF8("\u2605\u2605\u2605\u2605\u2605")).x + 8);

    // The whole screen (as maximised at 1920 by 1080 and below): the three
    // widen, together filling the list, and the others stay.
    f->SetSize(Screen());
    ASSERT_TRUE(PumpUntil([this] { return f->GetSize() == Screen().GetSize(); }));
    WaitIdle(f);
    const std::vector<int> wide = Widths();
    int total = 0;
    for (size_t c = 0; c < wide.size(); ++c) {
        total += wide[c];
        const bool stretches = c == 0 || c == 2 || c == 3;  // Title, Artist, Album
        if (stretches)
            EXPECT_GT(wide[c], narrow[c]) << c;
        else
            EXPECT_EQ(wide[c], narrow[c]) << c;
    }
    EXPECT_GE(total, List()->GetClientSize().x - 30);
    EXPECT_LE(total, List()->GetClientSize().x);

    // Title dragged narrower: it keeps that, Artist and Album take the rest.
    DragColumnEdge(0, -60);
    // (A loaded machine may see the pointer's path only in part.)
    ASSERT_TRUE(PumpUntil([&] { return List()->GetColumnWidth(0) <= wide[0] - 20; }, 2000))
        << List()->GetColumnWidth(0) << " from " << wide[0];
    const int title = List()->GetColumnWidth(0);
    EXPECT_GT(List()->GetColumnWidth(2), wide[2]);
    f->SetSize(0, 0, 1000, 700);
    ASSERT_TRUE(PumpUntil([this] { return f->GetSize() == wxSize(1000, 700); }));
    WaitIdle(f);
    EXPECT_EQ(List()->GetColumnWidth(0), title);
}

// The box that lists what a copy could not copy scrolls its list and fits
// the screen, its OK button within reach: on a 1024x600 screen too.
TEST_F(Look, WindowFitCopyReportFitsTheScreen) {
    Open();
    MemLibrary lib;
    CopyJobRecord job(40);
    for (int i = 0; i < 40; ++i) {
        Itdb_Track* t = lib.Track(("Track " + std::to_string(i)).c_str());
        job.Record(CopyTask{t, "/F00/T.mp3", L"A band with a long name", L"An album with a long name too",
                            L"Track " + std::to_wstring(i), 1000},
                   CopyReason::kReadError);
    }
    wxRect box, ok, screen;
    int shownLines = 0, lines = 0;
    WhenModal([&] {
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* report = dynamic_cast<ReportWindow*>(w)) {
                box = report->GetScreenRect();
                ok = report->FindWindow(wxID_OK)->GetScreenRect();
                screen = wxDisplay(report).GetClientArea();
                wxTextCtrl* details = report->Details();
                lines = details->GetNumberOfLines();
                shownLines = details->GetClientSize().y / details->GetCharHeight();
                report->EndModal(wxID_OK);
            }
    });
    ShowCopyOutcome(f, job, home / "iphone.backup");
    ASSERT_FALSE(box.IsEmpty());
    EXPECT_TRUE(screen.Contains(box)) << Describe(box) << " on " << Describe(screen);
    EXPECT_TRUE(box.Contains(ok));
    // Twenty tracks and a count: more lines than a small screen shows.
    EXPECT_GE(lines, 21);
    EXPECT_GE(shownLines, 4);
    if (screen.height <= 600) {
        EXPECT_LT(shownLines, lines);
    }
}
