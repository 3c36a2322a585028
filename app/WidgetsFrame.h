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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class wxBoxSizer;
class wxButton;
class wxGauge;
class wxListBox;
class wxPanel;
class wxNotificationMessage;
class wxSearchCtrl;
class wxStaticText;
class CopyJobRecord;
class FrameLook;
class LibraryBrowser;
class TrackListCtrl;
struct BrowserState;
struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;

class WidgetsFrame : public wxFrame {
public:
    explicit WidgetsFrame(const wxString& title);
    ~WidgetsFrame() override;

    // The controls a copy must not change meanwhile: Preferences, the panes,
    // the list, and Copy (which needs a list and a phone to read as well).
    void EnableControl(bool enable);
    void OnListDBClicked(wxListEvent& event);

    // Shutdown: Quit (Ctrl+Q) and the close box.
    void OnExit(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    // Escape stops a running job, as the copy's Stop button does; Ctrl+A in
    // the list selects every row.
    void OnCharHook(wxKeyEvent& event);

    // About box and web links.
    void OnAbout(wxCommandEvent& event);
    void OnHelp(wxCommandEvent& event);
    void OnSupport(wxCommandEvent& event);
    void OnWeb(wxCommandEvent& event);

    // Query (F5, Ctrl+R): runs the query job and shows its outcome.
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
    // Selects the rows of the tracks that are not in the backup yet.
    void OnSelectNew(wxCommandEvent& event);

    // How many of the library's tracks with a file are in the backup of
    // the destination already.
    struct BackupState {
        size_t tracks = 0, inBackup = 0;
    };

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
    // A library ReplaceDatabase frees on a thread of its own during a
    // query; m_freed once it is gone.
    std::thread m_freeing;
    std::atomic<bool> m_freed{true};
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
    // Frees a library nothing reaches any more.
    static void FreeLibrary(Itdb_iTunesDB* old);
    // Waits for a library being freed on its thread (m_freeing), the
    // window's events running meanwhile during a query.
    void FinishFreeing();
    // The one rule of when the window's events run during a job: once the
    // last pass is 20 ms ago. A job offers a place to pass every 10 ms at
    // most, and each pass costs about a millisecond of repainting what
    // changed.
    void PassEventsWhenDue();
    // Gives the widgets the sizes the last Layout() worked out now, rather
    // than at the toolkit's next frame (LayOutNow, library/browser_ui).
    void SettleLayout();

    // The device layer handled an attach, a detach or a new session; the
    // window follows it once the event that told it is over.
    void OnDeviceChanged();
    // Where the phone stands, applied to the window: its file service
    // opened once it has a session, Query enabled while it can be read and
    // Copy while a list is shown too, the Help button while none is attached, the status line when
    // what it has to say changed (a job's outcome stays until then), and
    // the query started by itself when a phone can be read and no library
    // is shown (`mayQuery`).
    void FollowPhone(bool mayQuery);
    void OnIdle(wxIdleEvent& event);
    // Whether the phone followed can be read now: attached, with a session
    // and the file service open.
    bool DeviceReady() const;
    // What the status line says of where the phone stands: none attached,
    // what it asks of its user, whose list is shown.
    wxString DeviceStateText() const;
    // Enables a command's button and menu item.
    void EnableCommand(int id, bool enable);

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
    // A copy that ran this long ends with a desktop notification when the
    // window is not active (its user turned to something else meanwhile).
    static constexpr std::chrono::seconds kNoticeAfter{10};
    bool NoticeWanted(std::chrono::steady_clock::duration ran);
    // Sends `title` and `text` as a desktop notification if NoticeWanted:
    // once the session bus says the service is there, never waiting for it.
    void NoticeJobEnd(std::chrono::steady_clock::duration ran, const wxString& title, const wxString& text);
    // The copy's: its outcome `status`.
    void NoticeCopyEnd(std::chrono::steady_clock::time_point began, const CopyJobRecord& job, const wxString& status);
    // The status line's text, laid out.
    void ShowStatus(const wxString& text);
    // Marks the list's tracks whose files are in the backup of the
    // destination already (after a query, a copy, a new destination).
    BackupState MarkTracksInBackup();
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
    wxString m_libraryStatus;        // the status of that library, its phone connected
    wxString m_stateShown;           // the state text the status line last followed
    bool m_deviceChangedInJob = false;                // the device layer told a change while a job ran
    bool m_queryDue = false;                          // FollowPhone decided on a query; OnIdle starts it
    wxString m_noticeSent;                            // the text of the last notification decided on
    std::unique_ptr<wxNotificationMessage> m_notice;  // the last one shown
    bool m_closePending = false;     // a close request waits for the job
    std::chrono::steady_clock::time_point m_lastPass;  // PassEventsWhenDue's last pass
    std::unique_ptr<LibraryBrowser> m_browser;
    std::unique_ptr<FrameLook> m_look;  // size, place, columns and sort between runs

    wxDECLARE_EVENT_TABLE();
};

// What the status line adds after a query about the backup: "39 tracks are
// in the backup already (in grey); 1 is new.", or nothing when none is.
std::string BackupStateText(const WidgetsFrame::BackupState& state);
