// Main-window handlers of the library browser: filter panes and file list.
#include "app/WidgetsFrame.h"

#include "library/TrackListCtrl.h"
#include "library/columns.h"
#include "settings/uisetting.h"

#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>

int WidgetsFrame::RebuildList() {
    return m_itdb ? 0 : -1;
}

int WidgetsFrame::UniqueAdd(wxListBox* box, wxString text) {
    int found = box->FindString(text, true);
    return found != wxNOT_FOUND ? found : box->Append(text);
}

void WidgetsFrame::ResetFilter() {
    const int32_t flags[4] = {g_ui.filter_playlist, g_ui.filter_artist, g_ui.filter_album, g_ui.filter_mediatype};
    for (int i = 0; i < 4; ++i) m_paneSizers[i]->ShowItems(flags[i] == 1);
    m_panel->Layout();
}

void WidgetsFrame::OnListBoxSelChange(wxCommandEvent&) {}

void WidgetsFrame::RefreshFileList() {}

void WidgetsFrame::InitFileList() {
    while (m_listCtrl->GetColumnCount() > 1) m_listCtrl->DeleteColumn(m_listCtrl->GetColumnCount() - 1);
    if (m_listCtrl->GetColumnCount() == 0)
        m_listCtrl->InsertColumn(0, g_columns[0].title, wxLIST_FORMAT_LEFT, g_columns[0].width);
    long position = 1;
    for (int key = 1; key < COLUMN_COUNT; ++key) {
        if (ColumnVisible(key))
            m_listCtrl->InsertColumn(position++, g_columns[key].title, wxLIST_FORMAT_LEFT, g_columns[key].width);
    }
}

void WidgetsFrame::OnColumnClicked(wxListEvent& event) {
    event.Skip();
}

void WidgetsFrame::OnColumnRightClicked(wxListEvent& event) {
    event.Skip();
}

void WidgetsFrame::OnContextMenu(wxContextMenuEvent&) {}

void WidgetsFrame::OnSelectAll(wxCommandEvent&) {}

void WidgetsFrame::OnUnselectAll(wxCommandEvent&) {}

void WidgetsFrame::OnInverseSelect(wxCommandEvent&) {}
