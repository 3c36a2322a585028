// The main window. Its handlers live beside the logic they drive: start-up,
// layout and the rules that hold for the whole window here, the browser in
// library/, the copy in transfer/, preferences in settings/, About and web
// links in app/about.cpp.
#pragma once

#include <wx/frame.h>
#include <wx/listctrl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class CopyJobRecord;
class wxBoxSizer;
class wxButton;
class wxGauge;
class wxListBox;
class wxPanel;
class wxStaticText;
class TrackListCtrl;
struct BrowserState;
struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

class WidgetsFrame : public wxFrame {
public:
    explicit WidgetsFrame(const wxString& title);
    ~WidgetsFrame() override;

    void EnableControl(bool enable);
    void OnListDBClicked(wxListEvent& event);

    // Shutdown.
    void OnExit(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    // Escape stops a running copy, as its Stop button does.
    void OnCharHook(wxKeyEvent& event);

    // About box and web links.
    void OnAbout(wxCommandEvent& event);
    void OnHelp(wxCommandEvent& event);
    void OnSupport(wxCommandEvent& event);
    void OnWeb(wxCommandEvent& event);

    // Query.
    void OnRefresh(wxCommandEvent& event);
    // Frees the database and empties the list and the panes.
    void ReleaseLibrary();
    // `reader`, when it followed the copy of the snapshot, has read it
    // already, and `builder` holds the tracks it has handed over so far;
    // otherwise the snapshot is read now. `read` runs once nothing reads the
    // snapshot any more. On failure `why` receives the cause.
    int QueryDevice(char* root, class FollowingReader* reader = nullptr, class ItdbBuilder* builder = nullptr,
                    const std::function<void()>& read = nullptr, std::string* why = nullptr);

    // Filter panes and list rebuild.
    int RebuildList();
    int UniqueAdd(wxListBox* box, wxString text);
    void ResetFilter();
    void OnListBoxSelChange(wxCommandEvent& event);
    void RefreshFileList();

    // File list columns, sorting and selection.
    void InitFileList();
    void OnColumnClicked(wxListEvent& event);
    void OnColumnRightClicked(wxListEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void OnSelectAll(wxCommandEvent& event);
    void OnUnselectAll(wxCommandEvent& event);
    void OnInverseSelect(wxCommandEvent& event);

    // Copy.
    void OnCopy(wxCommandEvent& event);
    int CopyFile(wxString source, wxString destination, wxString artist, wxString album,
                 wxString title, int64_t done, int64_t total, int64_t size);

    // Preferences.
    void OnOption(wxCommandEvent& event);

    // Whether a long job (a copy or a query) runs: commands that touch the
    // tracks or the rows are refused meanwhile (during a copy, Copy reads
    // Stop and stops it), and a close request stops a copy and waits for the
    // job's end.
    bool IsBusy() const;

    Itdb_iTunesDB* m_itdb;
    wxPanel* m_panel;
    wxStaticText* m_statusText;
    wxListBox* m_lbPlaylist;
    wxListBox* m_lbArtist;
    wxListBox* m_lbAlbum;
    wxListBox* m_lbMediaType;
    TrackListCtrl* m_listCtrl;
    wxButton* m_btnHelp;
    wxGauge* m_gauge;
    wxBoxSizer* m_paneSizers[4];
    wxBoxSizer* m_topSizer;

private:
    // The one way the database changes hands: the rows that point into the
    // old one go first, then the old database, then `db` (or nothing) is
    // installed. The panes keep their texts; RebuildList refills them.
    void ReplaceDatabase(Itdb_iTunesDB* db);
    // Makes the tracks of a piece of the next library as it comes in and,
    // once the old library is gone, their texts for the panes.
    void AddPiece(class ItdbBuilder* builder, const struct LibraryRecords& records);
    // Lets the window's events run once the last pass is 20 ms ago: the
    // steps after the copy offer a few dozen places to pass, and each pass
    // costs about a millisecond of repainting what changed.
    void PassEventsWhenDue();
    // Gives the widgets the sizes the last Layout() worked out now, rather
    // than at the toolkit's next frame: a repaint asked for before that
    // frame would paint the window twice, once before and once after
    // (library/browser.cpp, beside the other GTK calls).
    void SettleLayout();

    // An attach, detach or new session was handled: the list says when it is
    // no longer of the iPhone connected.
    void OnDeviceChanged();

    // Runs before the event table: while IsBusy(), drops the commands that
    // would touch the tracks or the rows.
    void RefuseWhileBusy(wxCommandEvent& event);
    // A job calls these as it starts and when it has ended. While it runs
    // IsBusy() holds and the Copy button reads Stop. JobEnded carries out a
    // close request that came meanwhile and then returns true: the job shows
    // nothing more.
    void JobStarted(CopyJobRecord* job);
    bool JobEnded();
    // Asks the running job to stop after its current block.
    void StopJob();

    // Library browser state (library/browser.cpp): hash lookups over the
    // panes' entries and the database's texts that keep rebuilds and pane
    // selections fast. Made on first use.
    BrowserState& Browser();
    // Empties the four panes (library/browser.cpp).
    void ClearPanes();
    void ShowFileListPopup(wxPoint screen);

    CopyJobRecord* m_job = nullptr;  // the running copy job (OnCopy's), or null
    bool m_querying = false;         // set and cleared by OnRefresh
    unsigned long m_jobGeneration = 0;  // afc_generation when the running job began
    uint32_t m_cloudOnly = 0;        // items of the library without a file on the device
    std::string m_libraryUdid;       // the device the library was read from
    bool m_closePending = false;     // a close request waits for the job
    std::chrono::steady_clock::time_point m_lastPass;  // PassEventsWhenDue's last pass
    std::shared_ptr<BrowserState> m_browser;

    wxDECLARE_EVENT_TABLE();
};
