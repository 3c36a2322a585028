// The file list: a virtual report list over a row model, so that 40,000 rows
// are added, sorted and selected without one native item per row. Each row
// carries its track pointer; odd rows (by index at insertion) are shaded.
#pragma once

#include <wx/listctrl.h>

#include <vector>

struct _Itdb_Track;
typedef struct _Itdb_Track Itdb_Track;

class TrackListCtrl : public wxListCtrl {
public:
    TrackListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);

    struct Row {
        Itdb_Track* track;
        bool shaded;  // odd index at insertion; keeps its colour when sorted
    };

    // Appends a row at the end and returns its index.
    long AppendRow(Itdb_Track* track);
    // Removes every row.
    void ClearRows();
    Itdb_Track* TrackAt(long row) const;
    const std::vector<Row>& Rows() const { return m_rows; }
    std::vector<Row>& MutableRows() { return m_rows; }

    // Tells the control the row count changed; call after a batch of appends.
    void SyncRowCount();

protected:
    wxString OnGetItemText(long item, long column) const override;
    wxItemAttr* OnGetItemAttr(long item) const override;

private:
    std::vector<Row> m_rows;
    mutable wxItemAttr m_shadedAttr;
};
