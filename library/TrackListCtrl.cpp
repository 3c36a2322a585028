#include "library/TrackListCtrl.h"

#include "app/WidgetsFrame.h"

TrackListCtrl::TrackListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : wxListCtrl(parent, id, pos, size, wxLC_REPORT | wxLC_VIRTUAL) {
    m_shadedAttr.SetBackgroundColour(clrDisable);
}

long TrackListCtrl::AppendRow(Itdb_Track* track) {
    long index = static_cast<long>(m_rows.size());
    m_rows.push_back(Row{track, (index % 2) == 1});
    return index;
}

void TrackListCtrl::ClearRows() {
    m_rows.clear();
    SyncRowCount();
}

Itdb_Track* TrackListCtrl::TrackAt(long row) const {
    if (row < 0 || row >= static_cast<long>(m_rows.size())) return nullptr;
    return m_rows[static_cast<size_t>(row)].track;
}

void TrackListCtrl::SyncRowCount() {
    SetItemCount(static_cast<long>(m_rows.size()));
    Refresh();
}

wxString TrackListCtrl::OnGetItemText(long, long) const {
    return wxString();
}

wxItemAttr* TrackListCtrl::OnGetItemAttr(long item) const {
    if (item < 0 || item >= static_cast<long>(m_rows.size())) return nullptr;
    return m_rows[static_cast<size_t>(item)].shaded ? &m_shadedAttr : nullptr;
}
