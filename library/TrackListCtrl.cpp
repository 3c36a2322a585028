#include "library/TrackListCtrl.h"

#include "library/columns.h"
#include "library/display.h"

#include <wx/settings.h>

#include <algorithm>

const wxColour clrDisable(240, 240, 240);

TrackListCtrl::TrackListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : wxListCtrl(parent, id, pos, size, wxLC_REPORT | wxLC_VIRTUAL), m_userWidths(COLUMN_COUNT, 0) {
    static const wxEventType userInput[] = {wxEVT_LEFT_DOWN,  wxEVT_LEFT_UP,    wxEVT_LEFT_DCLICK, wxEVT_RIGHT_DOWN,
                                            wxEVT_RIGHT_UP,   wxEVT_MIDDLE_DOWN, wxEVT_KEY_DOWN,    wxEVT_CHAR,
                                            wxEVT_SET_FOCUS};
    for (wxWindow* child : GetChildren())
        for (wxEventType type : userInput) child->Bind(type, &TrackListCtrl::ForgetSelection, this);
    Bind(wxEVT_LIST_ITEM_SELECTED, &TrackListCtrl::ForgetSelection, this);
    Bind(wxEVT_LIST_ITEM_DESELECTED, &TrackListCtrl::ForgetSelection, this);
    Bind(wxEVT_SIZE, &TrackListCtrl::OnSize, this);
    Bind(wxEVT_LIST_COL_END_DRAG, &TrackListCtrl::OnColumnDragged, this);
}

void TrackListCtrl::SetColumnKeys(const std::vector<int>& keys) {
    m_columnKeys = keys;
    if (m_sortKey > 0) m_sortKey = -1;
    FitColumns();
    ShowSortArrow();
}

void TrackListCtrl::SetUserWidths(const std::vector<int>& widths) {
    m_userWidths = widths;
    m_userWidths.resize(COLUMN_COUNT, 0);
    FitColumns();
}

int TrackListCtrl::OwnWidth(int key) const {
    if (key < 0 || key >= COLUMN_COUNT) return 0;
    if (m_userWidths[static_cast<size_t>(key)] > 0) return m_userWidths[static_cast<size_t>(key)];
    // Room beside the title for the margins and the sort arrow, and beside
    // a cell's text for its margins.
    const int titleRoom = 36, cellRoom = 16;
    int width = std::max(g_columns[key].width, GetTextExtent(g_columns[key].title).GetWidth() + titleRoom);
    if (g_columns[key].flag == &UI_SETTING::col_rating)
        width = std::max(width, GetTextExtent(wxString(RatingStars(100))).GetWidth() + cellRoom);
    return width;
}

void TrackListCtrl::FitColumns() {
    const int count = GetColumnCount();
    if (count <= 0) return;
    std::vector<int> widths;
    std::vector<char> stretch;
    for (int column = 0; column < count; ++column) {
        const int key = ColumnKey(column);
        widths.push_back(key >= 0 ? OwnWidth(key) : GetColumnWidth(column));
        stretch.push_back(key >= 0 && g_columns[key].stretches && m_userWidths[static_cast<size_t>(key)] == 0);
    }
    // Room is left for the vertical scroll bar whether or not it shows, so
    // that rows coming and going do not make the columns jump.
    const int available = GetClientSize().GetWidth() - wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    const std::vector<int> fitted = FitColumnWidths(widths, stretch, available);
    for (int column = 0; column < count; ++column)
        if (GetColumnWidth(column) != fitted[static_cast<size_t>(column)])
            SetColumnWidth(column, fitted[static_cast<size_t>(column)]);
}

void TrackListCtrl::OnSize(wxSizeEvent& event) {
    event.Skip();
    FitColumns();
}

void TrackListCtrl::OnColumnDragged(wxListEvent& event) {
    event.Skip();
    // The width is read once the header has finished with the drag.
    const int column = event.GetColumn();
    CallAfter([this, column] {
        const int key = ColumnKey(column);
        if (key < 0 || column >= GetColumnCount()) return;
        m_userWidths[static_cast<size_t>(key)] = std::max(1, GetColumnWidth(column));
        FitColumns();
    });
}

void TrackListCtrl::ShowSortArrow() {
    long position = -1;
    if (m_sortKey >= 0 && g_ColSortFlags[m_sortKey] != 0)
        for (long column = 0; column < GetColumnCount() && position < 0; ++column)
            if (ColumnKey(column) == m_sortKey) position = column;
    if (position < 0) {
        if (GetSortIndicator() >= 0) RemoveSortIndicator();
        return;
    }
    ShowSortIndicator(static_cast<int>(position), g_ColSortFlags[m_sortKey] > 0);
}

void TrackListCtrl::ShowSort(int key) {
    m_sortKey = key;
    ShowSortArrow();
}

void TrackListCtrl::ForgetSelection(wxEvent& event) {
    m_selectionKnown = false;
    SelectionMayChange();
    event.Skip();
}

void TrackListCtrl::SelectionMayChange() {
    if (!m_selectionListener || m_selectionCallPending) return;
    m_selectionCallPending = true;
    CallAfter([this] {
        m_selectionCallPending = false;
        if (m_selectionListener) m_selectionListener();
    });
}

void TrackListCtrl::SetKnownSelection(std::vector<char> marks) {
    m_selected = std::move(marks);
    m_selectedCount = static_cast<size_t>(std::count(m_selected.begin(), m_selected.end(), 1));
    m_selectionKnown = true;
}

long TrackListCtrl::AppendRow(Itdb_Track* track, bool selected) {
    long index = static_cast<long>(m_rows.size());
    m_rows.push_back(Row{track, (index % 2) == 1});
    m_appendedSelected.push_back(selected);
    return index;
}

void TrackListCtrl::SetRows(std::vector<Row> rows, const std::vector<char>& marks) {
    m_rows = std::move(rows);
    m_appendedSelected.clear();
    m_synced = m_rows.size();
    SetItemCount(static_cast<long>(m_rows.size()));
    ApplySelection(marks);
}

void TrackListCtrl::ClearRows() {
    m_rows.clear();
    m_appendedSelected.clear();
    SyncRowCount();
}

void TrackListCtrl::ReleaseRows() {
    decltype(m_rows)().swap(m_rows);
    decltype(m_appendedSelected)().swap(m_appendedSelected);
    SyncRowCount();
}

Itdb_Track* TrackListCtrl::TrackAt(long row) const {
    if (row < 0 || row >= static_cast<long>(m_rows.size())) return nullptr;
    return m_rows[static_cast<size_t>(row)].track;
}

void TrackListCtrl::SyncRowCount() {
    size_t first = std::min(m_synced, m_rows.size());
    if (m_rows.empty()) SelectAllRows(false);
    std::vector<char> marks(SelectionMarks());
    marks.resize(first);
    SetItemCount(static_cast<long>(m_rows.size()));
    if (first < m_rows.size() && m_appendedSelected.size() == m_rows.size() - first) {
        bool allSame = std::all_of(m_appendedSelected.begin(), m_appendedSelected.end(),
                                   [&](char s) { return s == m_appendedSelected.front(); });
        if (first == 0 && allSame) {
            SelectAllRows(m_appendedSelected.front() != 0);
        } else {
            for (size_t i = 0; i < m_appendedSelected.size(); ++i)
                SetRowSelected(static_cast<long>(first + i), m_appendedSelected[i] != 0);
        }
    }
    marks.insert(marks.end(), m_appendedSelected.begin(), m_appendedSelected.end());
    marks.resize(m_rows.size(), 0);
    SetKnownSelection(std::move(marks));
    m_appendedSelected.clear();
    m_synced = m_rows.size();
    SelectionMayChange();
    Refresh();
}

int TrackListCtrl::ColumnKey(long column) const {
    if (column >= 0 && column < static_cast<long>(m_columnKeys.size()))
        return m_columnKeys[static_cast<size_t>(column)];
    return ColumnKeyAt(static_cast<int>(column));
}

const std::vector<char>& TrackListCtrl::SelectionMarks() {
    long count = GetItemCount();
    if (m_selectionKnown && m_selected.size() == static_cast<size_t>(count) &&
        static_cast<long>(m_selectedCount) == GetSelectedItemCount())
        return m_selected;
    std::vector<char> marks(static_cast<size_t>(count), 0);
    long selected = GetSelectedItemCount();
    if (selected == count) {
        std::fill(marks.begin(), marks.end(), 1);
    } else if (selected > 0) {
        // Stop at the last selected row: every row looked at costs a search.
        long found = 0;
        for (long i = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i >= 0 && i < count;
             i = found < selected ? GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED) : -1) {
            marks[static_cast<size_t>(i)] = 1;
            ++found;
        }
    }
    SetKnownSelection(std::move(marks));
    return m_selected;
}

std::vector<long> TrackListCtrl::SelectedRows() {
    const std::vector<char>& marks = SelectionMarks();
    std::vector<long> rows;
    rows.reserve(m_selectedCount);
    for (size_t i = 0; i < marks.size(); ++i)
        if (marks[i]) rows.push_back(static_cast<long>(i));
    return rows;
}

void TrackListCtrl::ApplySelection(const std::vector<char>& marks) {
    size_t n = std::min(marks.size(), static_cast<size_t>(GetItemCount()));
    size_t selected = static_cast<size_t>(std::count(marks.begin(), marks.begin() + static_cast<long>(n), 1));
    // Start from whichever state most rows end in, then change the others
    // one by one.
    bool base = selected * 2 > n;
    SelectAllRows(base);
    for (size_t i = 0; i < n; ++i)
        if ((marks[i] != 0) != base) SetRowSelected(static_cast<long>(i), !base);
    std::vector<char> known(marks.begin(), marks.begin() + static_cast<long>(n));
    known.resize(static_cast<size_t>(GetItemCount()), base);
    SetKnownSelection(std::move(known));
    // A click that selects a row alone deselects the others only where the
    // control knows of several, or of one that is its current row (wx 3.2's
    // generic list): one row selected here becomes the current row.
    if (m_selectedCount == 1) {
        const long row = static_cast<long>(std::find(m_selected.begin(), m_selected.end(), 1) - m_selected.begin());
        if (GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED) != row)
            SetItemState(row, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
    }
    SelectionMayChange();
    Refresh();
}

void TrackListCtrl::SetRowSelected(long row, bool selected) {
    m_settingStates = true;
    SetItemState(row, selected ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    m_settingStates = false;
}

void TrackListCtrl::SelectAllRows(bool selected) {
    // One call for every row: the virtual list keeps this as a single range.
    if (GetItemCount() > 0) SetItemState(-1, selected ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    SetKnownSelection(std::vector<char>(static_cast<size_t>(GetItemCount()), selected));
    SelectionMayChange();
}

wxString TrackListCtrl::OnGetItemText(long item, long column) const {
    if (m_settingStates) return wxString();
    return wxString(CellText(TrackAt(item), ColumnKey(column)));
}

wxItemAttr* TrackListCtrl::OnGetItemAttr(long item) const {
    if (m_settingStates) return nullptr;
    if (item < 0 || item >= static_cast<long>(m_rows.size())) return nullptr;
    const Row& row = m_rows[static_cast<size_t>(item)];
    const bool backedUp = !m_inBackup.empty() && m_inBackup.count(row.track) > 0;
    if (!row.shaded && !backedUp) return nullptr;
    // Worked out as the rows are drawn, so that it follows the theme and any
    // colours set on the list.
    wxItemAttr& attr = backedUp ? m_backedUpAttr : m_shadedAttr;
    const wxColour bg = GetBackgroundColour(), fg = GetForegroundColour();
    if (row.shaded) {
        Rgb shaded = ShadedRowColour(Rgb{bg.Red(), bg.Green(), bg.Blue()}, Rgb{fg.Red(), fg.Green(), fg.Blue()});
        attr.SetBackgroundColour(wxColour(shaded.r, shaded.g, shaded.b));
    } else {
        attr.SetBackgroundColour(wxNullColour);
    }
    if (backedUp) attr.SetTextColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    return &attr;
}

void TrackListCtrl::MarkInBackup(std::unordered_set<const Itdb_Track*> tracks) {
    m_inBackup = std::move(tracks);
    Refresh();
}

void TrackListCtrl::AddInBackup(const std::vector<const Itdb_Track*>& tracks) {
    m_inBackup.insert(tracks.begin(), tracks.end());
    Refresh();
}
