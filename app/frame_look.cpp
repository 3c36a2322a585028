/*
 * Puts the window's size, place, maximised state, column widths and sort order back from the
 * settings, and writes them out again. In between, size and move events keep the last ordinary
 * rectangle, so a window closed while maximised is still saved with the size it returns to.
 * Columns are matched by title in the settings and by key in the code.
 */
#include "app/frame_look.h"

#include "library/TrackListCtrl.h"
#include "library/browser_ui.h"
#include "library/columns.h"
#include "library/tracks.h"
#include "settings/keyfile.h"
#include "settings/windowlook.h"

#include <wx/display.h>
#include <wx/toplevel.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> ColumnTitles() {
    std::vector<std::string> titles;
    for (const ColumnDef& column : g_columns) titles.push_back(wxString(column.title).ToStdString());
    return titles;
}

// Gives -1 for a title no column has; callers must check for it before using the result as an
// index.
int KeyOf(const std::string& title) {
    for (const ColumnDef& column : g_columns)
        if (wxString(column.title).ToStdString() == title) return column.key;
    return -1;
}

}  // namespace

FrameLook::FrameLook(wxTopLevelWindow* frame, TrackListCtrl* list, LibraryBrowser* browser)
    : m_frame(frame), m_list(list), m_browser(browser) {
    m_frame->Bind(wxEVT_SIZE, &FrameLook::Follow, this);
    m_frame->Bind(wxEVT_MOVE, &FrameLook::Follow, this);
    m_frame->Bind(wxEVT_MAXIMIZE, &FrameLook::Maximised, this);
}

// The handlers point at this object, so they must go before it does; the frame must still exist
// here.
FrameLook::~FrameLook() {
    m_frame->Unbind(wxEVT_SIZE, &FrameLook::Follow, this);
    m_frame->Unbind(wxEVT_MOVE, &FrameLook::Follow, this);
    m_frame->Unbind(wxEVT_MAXIMIZE, &FrameLook::Maximised, this);
}

void FrameLook::Restore() {
    const WindowLook look = ReadWindowLook(g_keys, ColumnTitles());

    // The screen the window was on, when it is still there; else the main
    // one (a monitor unplugged since, a place kept without a size).
    int display = wxNOT_FOUND;
    // The middle decides the screen: x 100 and width 800 look up x 500, so a window partly over an
    // edge still finds its screen.
    if (look.placed) {
        const wxPoint middle(look.x + look.width / 2, look.y + look.height / 2);
        display = wxDisplay::GetFromPoint(middle);
    }
    const wxRect area =
        (display == wxNOT_FOUND ? wxDisplay() : wxDisplay(static_cast<unsigned>(display))).GetClientArea();
    const wxSize minimum = m_frame->GetMinSize();
    const ScreenBox box = PlaceWindow(look, ScreenBox{area.x, area.y, area.width, area.height}, kFirstWidth,
                                      kFirstHeight, minimum.x, minimum.y);
    m_frame->SetSize(box.x, box.y, box.width, box.height);
    // Set after SetSize, whose events may have moved these, and before Maximize, which needs both
    // to hold the ordinary rectangle.
    m_normal = m_before = wxRect(box.x, box.y, box.width, box.height);
    if (look.maximised) m_frame->Maximize(true);

    std::vector<int> widths(COLUMN_COUNT, 0);
    for (const auto& kept : look.columnWidths) {
        const int key = KeyOf(kept.first);
        if (key >= 0) widths[static_cast<size_t>(key)] = kept.second;
    }
    m_list->SetUserWidths(widths);
    // A sort by a column the settings hide now is not put back: the rows
    // would follow a column nobody sees.
    const int sorted = KeyOf(look.sortColumn);
    if (sorted >= 0 && ColumnVisible(sorted)) m_browser->SortBy(sorted, look.sortAscending);
}

void FrameLook::Keep() {
    WindowLook look;
    look.width = m_normal.width;
    look.height = m_normal.height;
    look.placed = true;
    look.x = m_normal.x;
    look.y = m_normal.y;
    look.maximised = m_frame->IsMaximized();
    const std::vector<int>& widths = m_list->UserWidths();
    // Widths of 0 are not written; Restore starts every column at 0, so they come back the same.
    for (int key = 0; key < COLUMN_COUNT && key < static_cast<int>(widths.size()); ++key)
        if (widths[static_cast<size_t>(key)] > 0)
            look.columnWidths.emplace_back(wxString(g_columns[key].title).ToStdString(),
                                           widths[static_cast<size_t>(key)]);
    const int sorted = m_list->SortKey();
    // The flag's sign is the direction: above 0 ascending, below 0 descending, 0 no sort to keep.
    if (sorted >= 0 && g_ColSortFlags[sorted] != 0) {
        look.sortColumn = wxString(g_columns[sorted].title).ToStdString();
        look.sortAscending = g_ColSortFlags[sorted] > 0;
    }
    WriteWindowLook(g_keys, look);
    g_keys.Save();
}

void FrameLook::Follow(wxEvent& event) {
    event.Skip();
    if (m_frame->IsMaximized() || m_frame->IsIconized() || m_frame->IsFullScreen()) return;
    const wxRect now = m_frame->GetRect();
    if (now == m_normal) return;
    // One step back is kept for Maximised: if 900x600 turns 1920x1080 before the window reports
    // itself maximised, m_before still holds 900x600.
    m_before = m_normal;
    m_normal = now;
}

void FrameLook::Maximised(wxEvent& event) {
    event.Skip();
    // Sized to the screen before it was said to be maximised: that size is
    // not the one to go back to.
    if (m_frame->IsMaximized() && m_normal == m_frame->GetRect()) m_normal = m_before;
}
