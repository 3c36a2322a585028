// The library browser's window side: filter panes and file list. The rules
// live in library/filter and library/tracks; this moves their results into
// the controls.
#include "library/browser_ui.h"

#include "library/TrackListCtrl.h"
#include "library/columns.h"
#include "library/display.h"
#include "library/filter.h"
#include "library/summary.h"
#include "library/tracks.h"
#include "settings/uisetting.h"

#include <wx/arrstr.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/stopwatch.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#ifdef __WXGTK__
#include <dlfcn.h>
#endif

namespace {

// Makes the mirror match a box that was changed without it.
void SyncMirror(BrowserState& st, int pane, wxListBox* box) {
    if (box->GetCount() == st.shown[pane]) return;
    st.panes[pane].Clear();
    for (unsigned i = 0; i < box->GetCount(); ++i) st.panes[pane].Append(box->GetString(i).ToStdWstring());
    st.shown[pane] = box->GetCount();
}

#ifdef __WXGTK__
// A GTK list box measures every row to size its one column: some 40 us a
// row, half a second for 12,000 artists and albums after each rebuild. In
// fixed-height mode it measures one row; the column then needs a fixed
// width, that of the widest entry as drawn so that every entry can still be
// scrolled into view, and it takes any extra width of the box. The calls are
// looked up at run time: GTK is loaded with wx, and without them the box
// keeps working, only slower.
struct GtkCalls {
    typedef void* (*GetColumn)(void*, int);
    typedef void (*SetInt)(void*, int);
    GetColumn getColumn = nullptr;
    SetInt setSizing = nullptr, setFixedWidth = nullptr, setExpand = nullptr, setFixedHeightMode = nullptr;
    typedef void* (*GetModel)(void*);
    typedef void (*SetModel)(void*, void*);
    typedef void* (*Ref)(void*);
    typedef void (*Unref)(void*);
    GetModel getModel = nullptr;
    SetModel setModel = nullptr;
    Ref ref = nullptr;
    Unref unref = nullptr;
    // For the window: GTK applies sizes when its frame clock lays the
    // window out; this is that step, at once.
    typedef void (*CheckResize)(void*);
    CheckResize checkResize = nullptr;
    GtkCalls() {
        getColumn = reinterpret_cast<GetColumn>(dlsym(RTLD_DEFAULT, "gtk_tree_view_get_column"));
        setSizing = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "gtk_tree_view_column_set_sizing"));
        setFixedWidth = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "gtk_tree_view_column_set_fixed_width"));
        setExpand = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "gtk_tree_view_column_set_expand"));
        setFixedHeightMode = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "gtk_tree_view_set_fixed_height_mode"));
        getModel = reinterpret_cast<GetModel>(dlsym(RTLD_DEFAULT, "gtk_tree_view_get_model"));
        setModel = reinterpret_cast<SetModel>(dlsym(RTLD_DEFAULT, "gtk_tree_view_set_model"));
        ref = reinterpret_cast<Ref>(dlsym(RTLD_DEFAULT, "g_object_ref"));
        unref = reinterpret_cast<Unref>(dlsym(RTLD_DEFAULT, "g_object_unref"));
        checkResize = reinterpret_cast<CheckResize>(dlsym(RTLD_DEFAULT, "gtk_container_check_resize"));
    }
    bool ok() const { return getColumn && setSizing && setFixedWidth && setExpand && setFixedHeightMode; }
    bool modelOk() const { return getModel && setModel && ref && unref; }
};

const GtkCalls& Gtk() {
    static const GtkCalls calls;
    return calls;
}

// Takes a list box's model off its view while many rows go in, and puts it
// back after: with the model on, the view handles each new row as it comes
// (half of the 20 ms that 4,000 albums took to go in); put back, it takes
// them all at once.
class ModelAside {
public:
    ModelAside(wxListBox* box, size_t rows) {
        const GtkCalls& gtk = Gtk();
        if (rows < 100 || !gtk.modelOk() || !box->m_treeview) return;
        m_model = gtk.getModel(box->m_treeview);
        if (!m_model) return;
        m_view = box->m_treeview;
        gtk.ref(m_model);
        gtk.setModel(m_view, nullptr);
    }
    ~ModelAside() {
        if (!m_model) return;
        Gtk().setModel(m_view, m_model);
        Gtk().unref(m_model);
    }
    ModelAside(const ModelAside&) = delete;
    ModelAside& operator=(const ModelAside&) = delete;

private:
    void* m_view = nullptr;
    void* m_model = nullptr;
};

// Gives a list box's column the width `widest` (its widest entry as drawn,
// -1 for none) or the box's, whichever is larger.
void FixRowHeight(wxListBox* box, int widest) {
    const GtkCalls& gtk = Gtk();
    void* view = box->m_treeview;
    void* column = gtk.ok() && view ? gtk.getColumn(view, 0) : nullptr;
    if (column == nullptr) return;
    int width = box->GetClientSize().GetWidth();
    if (widest >= 0) width = std::max(width, widest + 24);
    const int GTK_TREE_VIEW_COLUMN_FIXED = 2;
    gtk.setSizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk.setFixedWidth(column, width);
    gtk.setExpand(column, 1);
    gtk.setFixedHeightMode(view, 1);
}

#else
void FixRowHeight(wxListBox*, int) {}
struct ModelAside {
    ModelAside(wxListBox*, size_t) {}
};
#endif

// Measuring a text takes tens of microseconds: the widest entry is found
// from the widths of its characters, kept while the panes' font stays.
void UseFontOf(wxListBox* box, BrowserState& st) {
    const wxString font = box->GetFont().GetNativeFontInfoDesc();
    if (font == st.advancesFont) return;
    st.advances.clear();
    st.advancesFont = font;
    for (int pane = 0; pane < PANE_COUNT; ++pane) {
        st.estimates[pane].clear();
        st.measured[pane].clear();
    }
}

std::function<int(const std::wstring&)> Drawn(wxListBox* box) {
    return [box](const std::wstring& text) { return box->GetTextExtent(wxString(text)).GetWidth(); };
}

// Puts the mirror's waiting entries into the box in one call.
void FlushPane(BrowserState& st, int pane, wxListBox* box) {
    const PaneEntries& entries = st.panes[pane];
    if (entries.size() <= st.shown[pane]) return;
    wxArrayString items;
    items.reserve(entries.size() - st.shown[pane]);
    for (size_t i = st.shown[pane]; i < entries.size(); ++i) items.push_back(wxString(entries[i]));
    ModelAside aside(box, items.size());
    box->Append(items);
    st.shown[pane] = entries.size();
}

PaneSelection SelectionOf(wxListBox* box) {
    int index = box->GetSelection();
    if (index == wxNOT_FOUND) return PaneSelection{-1, std::wstring()};
    return PaneSelection{index, box->GetString(static_cast<unsigned>(index)).ToStdWstring()};
}

// Forwards a rebuild's or a filter's results into the controls.
class ControlSink : public BrowserSink {
public:
    ControlSink(LibraryBrowser& b, TrackListCtrl* list, wxGauge* gauge, const std::function<void(const wxString&)>& master)
        : m_b(b), m_st(b.State()), m_list(list), m_gauge(gauge), m_master(master) {}
    void MasterName(const std::wstring& name) override { m_master(wxString(name)); }
    void UniqueAdd(Pane pane, const std::wstring& text) override {
        // A rebuild starts from empty panes and fills their mirrors, which
        // go into the boxes in one call each at its end: thousands of texts
        // need not pass through the box's own add.
        if (m_st.batch && m_b.Pane(pane)->GetCount() == m_st.shown[pane])
            m_st.panes[pane].UniqueAdd(text);
        else
            m_b.UniqueAdd(m_b.Pane(pane), text);
    }
    void AppendPlaylist(const std::wstring& name) override {
        m_st.panes[PANE_PLAYLIST].Append(name);
        if (!m_st.batch) FlushPane(m_st, PANE_PLAYLIST, m_b.Pane(PANE_PLAYLIST));
    }
    void AddRow(Itdb_Track* track) override { rows.push_back(track); }
    // The gauge is repainted at once when its value changes, so that it
    // moves while the walk holds the event loop; but not more often than a
    // screen shows frames: each repaint waits for the display, and 100 of
    // them would cost more than the walk itself.
    void Gauge(int value) override {
        if (m_gauge->GetValue() == value) return;
        m_gauge->SetValue(value);
        if (m_repainted && m_sinceRepaint.Time() < kFrameMs) return;
        m_gauge->Update();
        m_repainted = true;
        m_sinceRepaint.Start();
    }

    std::vector<Itdb_Track*> rows;  // in the order they came

private:
    static constexpr long kFrameMs = 15;
    LibraryBrowser& m_b;
    BrowserState& m_st;
    TrackListCtrl* m_list;
    wxGauge* m_gauge;
    const std::function<void(const wxString&)>& m_master;
    bool m_repainted = false;
    wxStopWatch m_sinceRepaint;
};

}  // namespace

LibraryBrowser::LibraryBrowser(wxListBox* const (&panes)[PANE_COUNT], TrackListCtrl* list, wxGauge* gauge,
                               std::function<void(const wxString&)> master)
    : m_list(list), m_gauge(gauge), m_master(std::move(master)) {
    for (int pane = 0; pane < PANE_COUNT; ++pane) m_panes[pane] = panes[pane];
}

int LibraryBrowser::PaneOf(const wxListBox* box) const {
    for (int pane = 0; pane < PANE_COUNT; ++pane)
        if (box && m_panes[pane] == box) return pane;
    return -1;
}

void LayOutNow(wxWindow* toplevel) {
#ifdef __WXGTK__
    if (Gtk().checkResize && toplevel->GetHandle()) Gtk().checkResize(toplevel->GetHandle());
#else
    (void)toplevel;  // other toolkits have no frame to wait for
#endif
}

void LibraryBrowser::ClearPanes(const std::function<void()>& pass) {
    for (int pane = 0; pane < PANE_COUNT; ++pane) {
        m_panes[pane]->Clear();
        if (pass) pass();
        m_state.panes[pane].Clear();
        if (pass) pass();
        m_state.shown[pane] = 0;
        m_state.ids[pane].clear();
        m_state.idsKnown[pane] = false;
        m_state.estimates[pane].clear();
        m_state.measured[pane].clear();
    }
}

void LibraryBrowser::Rebuild(Itdb_iTunesDB* db, const std::function<void()>& pass) {
    ClearPanes();
    ReleaseRows();
    ControlSink sink(*this, m_list, m_gauge, m_master);
    m_state.batch = true;
    pass();
    m_state.index.Rebuild(db, sink, pass);
    m_state.batch = false;
    pass();
    for (int pane = 0; pane < PANE_COUNT; ++pane) {
        wxListBox* box = m_panes[pane];
        const PaneEntries& entries = m_state.panes[pane];
        UseFontOf(box, m_state);
        FixRowHeight(box, entries.size() > 0 ? WidestTextWidth(entries.Items(), Drawn(box), m_state.advances) : -1);
        FlushPane(m_state, pane, box);
        if (box->GetCount() > 0) box->SetSelection(0);
        pass();
    }
    m_state.rows.Reset(sink.rows, g_ui.auto_select_added != 0, m_state.index);
    ShowRows();
}

int LibraryBrowser::UniqueAdd(wxListBox* box, const wxString& text) {
    int pane = PaneOf(box);
    if (pane < 0) {
        int found = box->FindString(text, true);
        return found != wxNOT_FOUND ? found : box->Append(text);
    }
    SyncMirror(m_state, pane, box);
    m_state.idsKnown[pane] = false;
    int index = m_state.panes[pane].UniqueAdd(text.ToStdWstring());
    if (!m_state.batch) FlushPane(m_state, pane, box);
    return index;
}

void LibraryBrowser::Filter(Itdb_iTunesDB* db, int chosen) {
    if (db == nullptr) {
        ReleaseRows();
        return;
    }
    PaneSelection selection[PANE_COUNT];
    for (int pane = 0; pane < PANE_COUNT; ++pane) selection[pane] = SelectionOf(m_panes[pane]);
    Narrowed narrowed;
    m_state.index.Narrow(db, selection, chosen, g_ui, narrowed);
    for (int pane = 0; pane < PANE_COUNT; ++pane) {
        if (narrowed.refilled[pane]) Refill(pane, narrowed.entries[pane]);
        wxListBox* box = m_panes[pane];
        if (box->GetSelection() != narrowed.selected[pane])
            box->SetSelection(narrowed.selected[pane] < 0 ? wxNOT_FOUND : narrowed.selected[pane]);
    }
    m_state.rows.Reset(narrowed.rows, g_ui.auto_select_added != 0, m_state.index);
    ShowRows();
}

void LibraryBrowser::Refill(int pane, const std::vector<int>& texts) {
    wxListBox* box = m_panes[pane];
    const ::Pane which = static_cast<::Pane>(pane);
    const std::wstring all(g_paneAllText[pane]);
    auto text = [&](size_t i) -> const std::wstring& {
        return i == 0 ? all : m_state.index.PaneText(which, texts[i - 1]);
    };
    // Most clicks leave the panes far from them as they were.
    if (m_state.idsKnown[pane]) {
        if (m_state.ids[pane] == texts) return;
    } else if (box->GetCount() == m_state.shown[pane] && m_state.panes[pane].size() == texts.size() + 1) {
        size_t i = 0;
        while (i <= texts.size() && m_state.panes[pane][i] == text(i)) ++i;
        if (i > texts.size()) {
            m_state.ids[pane] = texts;
            m_state.idsKnown[pane] = true;
            return;
        }
    }
    // With its model off the view, the box forgets its rows at once rather
    // than telling the view of each, and takes the new ones in one go.
    ModelAside aside(box, std::max<size_t>(box->GetCount(), texts.size()));
    box->Clear();
    // The widths of the texts seen before are kept: a pane often goes back
    // to thousands of entries.
    UseFontOf(box, m_state);
    const std::function<int(const std::wstring&)> drawn = Drawn(box);
    std::vector<int>& estimates = m_state.estimates[pane];
    std::vector<int>& measured = m_state.measured[pane];
    estimates.resize(m_state.index.PaneTextCount(which), -1);
    measured.resize(estimates.size(), -1);
    auto kept = [&](std::vector<int>& cache, size_t i, const std::function<int(const std::wstring&)>& work) {
        if (i == 0) return work(all);
        int& w = cache[static_cast<size_t>(texts[i - 1])];
        if (w < 0) w = work(text(i));
        return w;
    };
    const std::function<int(const std::wstring&)> estimate = [&](const std::wstring& t) {
        return EstimatedWidth(t, drawn, m_state.advances);
    };
    FixRowHeight(box, WidestByEstimate(
                          texts.size() + 1, [&](size_t i) { return kept(estimates, i, estimate); },
                          [&](size_t i) { return kept(measured, i, drawn); }));
    wxArrayString items;
    items.reserve(texts.size() + 1);
    for (size_t i = 0; i <= texts.size(); ++i) items.push_back(wxString(text(i)));
    box->Append(items);
    m_state.ids[pane] = texts;
    m_state.idsKnown[pane] = true;
    // The mirror, of use only to UniqueAdd, no longer matches: it is read
    // from the box again when needed, rather than rebuilt for each click.
    m_state.shown[pane] = SIZE_MAX;
}

void LibraryBrowser::Search(const wxString& text) {
    m_state.rows.TakeMarks(m_list->SelectionMarks());
    if (m_state.rows.Search(text.utf8_string(), m_state.index)) ShowRows();
}

void LibraryBrowser::ReleaseRows() {
    m_list->ReleaseRows();
    m_state.rows.Clear();
}

void LibraryBrowser::ShowRows() {
    m_list->SetRows(m_state.rows.Shown(), m_state.rows.ShownMarks());
}

wxString LibraryBrowser::SelectionSummary() {
    return wxString::FromUTF8(::SelectionSummary(m_list->Rows(), m_list->SelectionMarks()));
}

void LibraryBrowser::InitColumns() {
    while (m_list->GetColumnCount() > 1) m_list->DeleteColumn(m_list->GetColumnCount() - 1);
    if (m_list->GetColumnCount() == 0)
        m_list->InsertColumn(0, g_columns[0].title, wxLIST_FORMAT_LEFT, g_columns[0].width);
    std::vector<int> keys{0};
    long position = 1;
    for (int key = 1; key < COLUMN_COUNT; ++key) {
        if (!ColumnVisible(key)) continue;
        m_list->InsertColumn(position++, g_columns[key].title, wxLIST_FORMAT_LEFT, g_columns[key].width);
        keys.push_back(key);
    }
    m_list->SetColumnKeys(keys);
    ResetSortDirections();
    m_list->Refresh();
}

void LibraryBrowser::SortByColumn(int column) {
    const int key = m_list->ColumnKey(column);
    if (key < 0) return;
    ToggleSortDirection(key);
    Sort(key);
}

void LibraryBrowser::SortBy(int key, bool ascending) {
    if (key < 0 || key >= COLUMN_COUNT) return;
    g_ColSortFlags[key] = ascending ? 1 : -1;
    Sort(key);
}

void LibraryBrowser::Sort(int key) {
    m_state.rows.TakeMarks(m_list->SelectionMarks());
    m_state.rows.Sort(key, m_state.index);
    ShowRows();
    m_list->ShowSort(key);
}
