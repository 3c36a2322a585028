// The main window. Its handlers are thin callers of what they drive: the
// jobs (app/frame_jobs.cpp over jobs/), the browser (library/browser_ui),
// the preferences dialog (settings/); the rules that hold for the whole
// window are here, About and web links in app/about.cpp. Its controls and
// state are its own: tests and benchmarks look at them through FrameProbe
// (tests/support/gui/probe.h).
#pragma once

#include "device/session.h"

#include <wx/frame.h>
#include <wx/listctrl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class wxBoxSizer;
class wxButton;
class wxGauge;
class wxListBox;
class wxPanel;
class wxSearchCtrl;
class wxStaticText;
class LibraryBrowser;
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

    // Query: runs the query job and shows its outcome.
    void OnRefresh(wxCommandEvent& event);
    // Frees the database and empties the list and the panes.
    void ReleaseLibrary();
    // Shows `db` (now the window's), read from the device `udid`, in the
    // panes and the list.
    void ShowLibrary(Itdb_iTunesDB* db, uint32_t cloudOnly, const std::string& udid);

    // Filter panes and list rebuild.
    int RebuildList();
    int UniqueAdd(wxListBox* box, wxString text);
    void ResetFilter();
    void OnListBoxSelChange(wxCommandEvent& event);
    void RefreshFileList();
    // The search field's text changed: the list shows what matches it.
    void OnSearchText(wxCommandEvent& event);

    // File list columns, sorting and selection.
    void InitFileList();
    void OnColumnClicked(wxListEvent& event);
    void OnColumnRightClicked(wxListEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void OnSelectAll(wxCommandEvent& event);
    void OnUnselectAll(wxCommandEvent& event);
    void OnInverseSelect(wxCommandEvent& event);

    // Copy: runs the copy job over the selected rows and shows its outcome.
    void OnCopy(wxCommandEvent& event);
    // One track's file into `destination`, as the copy job copies it: 0 when
    // copied, else the job's result code.
    int CopyFile(wxString source, wxString destination, wxString artist, wxString album,
                 wxString title, int64_t done, int64_t total, int64_t size);

    // Preferences.
    void OnOption(wxCommandEvent& event);

    // Whether a long job (a copy or a query) runs: commands other than Stop,
    // Quit and looking are refused meanwhile (during a copy, Copy reads Stop
    // and stops it), and a close request stops the job and waits for its end.
    bool IsBusy() const;
    // The file service the jobs read the device through.
    DeviceSession& Session() { return m_session; }

private:
    friend class FrameProbe;
    friend class FrameQueryHost;

    Itdb_iTunesDB* m_itdb = nullptr;
    wxPanel* m_panel;
    wxStaticText* m_statusText;
    wxListBox* m_lbPlaylist;
    wxListBox* m_lbArtist;
    wxListBox* m_lbAlbum;
    wxListBox* m_lbMediaType;
    TrackListCtrl* m_listCtrl;
    wxSearchCtrl* m_search;
    wxStaticText* m_selectionText;  // the selection, beside the status
    wxButton* m_btnHelp;
    wxGauge* m_gauge;
    wxBoxSizer* m_paneSizers[4];
    wxBoxSizer* m_topSizer;

    // The one way the database changes hands: the rows that point into the
    // old one go first, then the old database, then `db` (or nothing) is
    // installed. The panes keep their texts; RebuildList refills them.
    void ReplaceDatabase(Itdb_iTunesDB* db);
    // The one rule of when the window's events run during a job: once the
    // last pass is 20 ms ago. A job offers a place to pass every 10 ms at
    // most, and each pass costs about a millisecond of repainting what
    // changed.
    void PassEventsWhenDue();
    // Gives the widgets the sizes the last Layout() worked out now, rather
    // than at the toolkit's next frame (LayOutNow, library/browser_ui).
    void SettleLayout();

    // An attach, detach or new session was handled: the list says when it is
    // no longer of the iPhone connected.
    void OnDeviceChanged();

    // Runs before the event table: while IsBusy(), drops every command but
    // those that stop the job, quit or only look.
    void RefuseWhileBusy(wxCommandEvent& event);
    // A job calls these as it starts and when it has ended. While it runs
    // IsBusy() holds, and during a copy the Copy button reads Stop.
    // JobEnded carries out a close request that came meanwhile and then
    // returns true: the job shows nothing more.
    enum class Job { kNone, kQuery, kCopy };
    void JobStarted(Job job);
    bool JobEnded();
    // Asks the running job to stop after its current block.
    void StopJob();
    // The status line's text, laid out.
    void ShowStatus(const wxString& text);
    // The selection's count and size beside the status, while a library is
    // shown and no job runs.
    void ShowSelectionSummary();

    // Library browser state (library/browser_ui): hash lookups over the
    // panes' entries and the database's texts that keep rebuilds and pane
    // selections fast.
    BrowserState& Browser();
    // Empties the four panes.
    void ClearPanes();
    // The file list's popup menu at a screen position; returns when it has
    // closed.
    void ShowFileListPopup(wxPoint screen);

    DeviceSession m_session;
    Job m_running = Job::kNone;
    bool m_stopRequested = false;    // the user asked the running job to stop
    uint32_t m_cloudOnly = 0;        // items of the library without a file on the device
    std::string m_libraryUdid;       // the device the library was read from
    bool m_closePending = false;     // a close request waits for the job
    std::chrono::steady_clock::time_point m_lastPass;  // PassEventsWhenDue's last pass
    std::unique_ptr<LibraryBrowser> m_browser;

    wxDECLARE_EVENT_TABLE();
};
