// What a user can see of the main window, captured to show that a command
// left it as it was; and the settings file's words.
#pragma once

#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"
#include "app/ids.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/temp.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

// The vectors run in parallel: columns with widths, and the three pane vectors in the order
// playlists, artists, albums, media types. rows borrows the library's track pointers, so compare
// states only while that library is loaded.
struct WindowState {
    wxString title, status;
    bool helpShown = false;
    int gauge = 0;
    std::vector<wxString> columns;
    std::vector<int> widths;  // re-creating the columns resets them
    std::vector<Itdb_Track*> rows;
    std::vector<long> selected;
    std::vector<bool> panesShown;
    std::vector<int> paneCounts, paneSelections;
    std::vector<bool> enabled;  // Query, Option, Copy
    size_t topLevelWindows = 0;

    // A field added above must be added here too, or a change in it goes unnoticed. Rows compare
    // by pointer, so equal tracks of a reloaded library would differ.
    bool operator==(const WindowState& o) const {
        return title == o.title && status == o.status && helpShown == o.helpShown && gauge == o.gauge &&
               columns == o.columns && widths == o.widths && rows == o.rows && selected == o.selected && panesShown == o.panesShown &&
               paneCounts == o.paneCounts && paneSelections == o.paneSelections && enabled == o.enabled &&
               topLevelWindows == o.topLevelWindows;
    }
};

// Lets GoogleTest show both states when a comparison fails. Rows and selection appear as counts;
// title and enabled are left out.
inline std::ostream& operator<<(std::ostream& os, const WindowState& s) {
    os << "status '" << s.status << "' help " << s.helpShown << " gauge " << s.gauge << " columns";
    for (size_t i = 0; i < s.columns.size(); ++i) os << " " << s.columns[i] << ":" << s.widths[i];
    os << " rows " << s.rows.size() << " selected " << s.selected.size() << " panes";
    for (size_t i = 0; i < s.panesShown.size(); ++i)
        os << " " << s.panesShown[i] << "/" << s.paneCounts[i] << "/" << s.paneSelections[i];
    return os << " windows " << s.topLevelWindows;
}

inline std::vector<wxString> ColumnTitles(wxListCtrl* list) {
    std::vector<wxString> titles;
    wxListItem col;
    // GetColumn fills in only what the mask asks for.
    col.SetMask(wxLIST_MASK_TEXT);
    for (int i = 0; i < list->GetColumnCount(); ++i) {
        list->GetColumn(i, col);
        titles.push_back(col.GetText());
    }
    return titles;
}

inline WindowState CaptureWindow(WidgetsFrame* f) {
    WindowState s;
    s.title = f->GetTitle();
    s.status = Probe(f).status->GetLabel();
    s.helpShown = Probe(f).help->IsShown();
    s.gauge = Probe(f).gauge->GetValue();
    s.columns = ColumnTitles(Probe(f).list);
    for (int i = 0; i < Probe(f).list->GetColumnCount(); ++i) s.widths.push_back(Probe(f).list->GetColumnWidth(i));
    for (const TrackListCtrl::Row& r : Probe(f).list->Rows()) s.rows.push_back(r.track);
    // Starts before the first row and ends on -1: with row 1 alone selected it gives 1, then -1,
    // so selected is {1}.
    for (long i = Probe(f).list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
         i = Probe(f).list->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        s.selected.push_back(i);
    for (wxListBox* b : {Probe(f).playlists, Probe(f).artists, Probe(f).albums, Probe(f).mediaTypes}) {
        s.panesShown.push_back(IsShownOnScreen(b));
        s.paneCounts.push_back(static_cast<int>(b->GetCount()));
        s.paneSelections.push_back(b->GetSelection());
    }
    for (int id : {ID_QUERY, ID_OPTION, ID_COPY}) s.enabled.push_back(Probe(f).panel->FindWindow(id)->IsEnabled());
    // Counts every top-level window, so a dialog left behind shows as a difference.
    s.topLevelWindows = wxTopLevelWindows.GetCount();
    return s;
}

// The 21 words of a settings file as the program wrote it (little-endian).
inline bool ReadSettingsFile(const std::string& path, UI_SETTING* out) {
    std::string bytes = ReadFile(path);
    // 21 words of 4 bytes make 84, which keeps the last index below, 4 * 20 + 3 = 83, in range.
    // Any other length leaves *out unchanged.
    if (bytes.size() != sizeof(UI_SETTING)) return false;
    for (int i = 0; i < UI_SETTING_WORDS; ++i) {
        uint32_t v = 0;
        // Takes the highest byte first: 07 00 00 00 gives 0, 0, 0, then 7. The unsigned cast stops
        // a byte of 0x80 or more from being sign-extended over the others.
        for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(bytes[4 * i + b]);
        ui_word(*out, i) = static_cast<int32_t>(v);
    }
    return true;
}

// Compares the whole record, so words without a box, such as reserved, count as well.
inline bool SameWords(const UI_SETTING& a, const UI_SETTING& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
