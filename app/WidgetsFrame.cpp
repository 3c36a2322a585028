#include "app/WidgetsFrame.h"

#include "app/frame_look.h"
#include "app/ids.h"
#include "app/images.h"
#include "app/notices.h"
#include "device/session.h"
#include "jobs/copy_ui.h"
#include "jobs/query.h"
#include "library/TrackListCtrl.h"
#include "library/browser_ui.h"
#include "settings/OptionWindow.h"
#include "settings/preferences.h"
#include "settings/backup.h"
#include "settings/keyfile.h"
#include "settings/uisetting.h"

#include <gpod/itdb.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/icon.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <system_error>

#ifndef VENDOR_SITE_NAME
#error "VENDOR_SITE_NAME comes from the build"
#endif

namespace {

// What the status line says of the phone when no job has more to say.
const wxChar kNoPhoneText[] = wxT("No iPhone connected. Connect it with its USB cable and unlock it.");
const wxChar kUnpluggedText[] = wxT("The iPhone was disconnected. Connect it again to copy.");
const wxChar kSilentText[] = wxT("The iPhone does not answer. Unplug it and connect it again.");
const wxChar kUnreadText[] = wxT("iPhone connected. Click Query to read its music library.");

// Whether a modal dialog of the program is up.
bool DialogUp() {
    for (wxWindow* w : wxTopLevelWindows) {
        auto* dialog = wxDynamicCast(w, wxDialog);
        if (dialog && dialog->IsModal()) return true;
    }
    return false;
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(WidgetsFrame, wxFrame)
    EVT_BUTTON(ID_QUERY, WidgetsFrame::OnRefresh)
    EVT_LISTBOX(ID_LB_PLAYLIST, WidgetsFrame::OnListBoxSelChange)
    EVT_LISTBOX(ID_LB_ARTIST, WidgetsFrame::OnListBoxSelChange)
    EVT_LISTBOX(ID_LB_ALBUM, WidgetsFrame::OnListBoxSelChange)
    EVT_LISTBOX(ID_LB_MEDIATYPE, WidgetsFrame::OnListBoxSelChange)
    EVT_BUTTON(ID_OPTION, WidgetsFrame::OnOption)
    EVT_LIST_COL_CLICK(wxID_ANY, WidgetsFrame::OnColumnClicked)
    EVT_BUTTON(ID_COPY, WidgetsFrame::OnCopy)
    EVT_MENU(ID_QUIT, WidgetsFrame::OnExit)
    EVT_MENU(ID_QUERY, WidgetsFrame::OnRefresh)
    EVT_MENU(ID_OPTION, WidgetsFrame::OnOption)
    EVT_MENU(ID_COPY, WidgetsFrame::OnCopy)
    EVT_MENU(wxID_ABOUT, WidgetsFrame::OnAbout)
    EVT_LIST_COL_RIGHT_CLICK(wxID_ANY, WidgetsFrame::OnColumnRightClicked)
    EVT_CONTEXT_MENU(WidgetsFrame::OnContextMenu)
    EVT_MENU(ID_SELECT_ALL, WidgetsFrame::OnSelectAll)
    EVT_MENU(ID_UNSELECT_ALL, WidgetsFrame::OnUnselectAll)
    EVT_MENU(ID_INVERSE_SELECT, WidgetsFrame::OnInverseSelect)
    EVT_MENU(ID_SELECT_NEW, WidgetsFrame::OnSelectNew)
    EVT_BUTTON(ID_HELP, WidgetsFrame::OnHelp)
    EVT_MENU(ID_SUPPORT, WidgetsFrame::OnSupport)
    EVT_MENU(ID_WEB, WidgetsFrame::OnWeb)
    EVT_LIST_ITEM_ACTIVATED(wxID_ANY, WidgetsFrame::OnListDBClicked)
    EVT_CLOSE(WidgetsFrame::OnClose)
    EVT_CHAR_HOOK(WidgetsFrame::OnCharHook)
    EVT_TEXT(wxID_ANY, WidgetsFrame::OnSearchText)
wxEND_EVENT_TABLE()
// clang-format on

WidgetsFrame::WidgetsFrame(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE) {
    SetIcon(wxIcon(iconimage));

    // Bound handlers run before the event table: this one sees every command
    // first and keeps the busy rule in one place.
    Bind(wxEVT_MENU, &WidgetsFrame::RefuseWhileBusy, this);
    Bind(wxEVT_BUTTON, &WidgetsFrame::RefuseWhileBusy, this);
    Bind(wxEVT_LISTBOX, &WidgetsFrame::RefuseWhileBusy, this);
    Bind(wxEVT_LIST_COL_CLICK, &WidgetsFrame::RefuseWhileBusy, this);
    Bind(wxEVT_TEXT, &WidgetsFrame::RefuseWhileBusy, this);

    // The keys and words of a GNOME program. Ctrl+A selects all rows in the
    // list only (OnCharHook): a text field keeps it for its own text.
    wxMenu* fileMenu = new wxMenu;
    wxMenuItem* query = fileMenu->Append(ID_QUERY, wxT("Q&uery iPhone\tF5"));
    query->AddExtraAccel(wxAcceleratorEntry(wxACCEL_CTRL, 'R'));
    fileMenu->AppendSeparator();
    fileMenu->Append(ID_SELECT_ALL, wxT("Select &All"));
    fileMenu->Append(ID_UNSELECT_ALL, wxT("U&nselect All"));
    fileMenu->Append(ID_INVERSE_SELECT, wxT("&Inverse Selection"));
    fileMenu->Append(ID_SELECT_NEW, wxT("Select Tracks No&t in the Backup"));
    fileMenu->AppendSeparator();
    fileMenu->Append(ID_OPTION, wxT("&Preferences\u2026\tCtrl+,"));
    fileMenu->AppendSeparator();
    fileMenu->Append(ID_COPY, wxT("&Copy"));
    fileMenu->AppendSeparator();
    fileMenu->Append(ID_QUIT, wxT("&Quit\tCtrl+Q"));

    wxMenu* helpMenu = new wxMenu;
    helpMenu->Append(ID_WEB, wxT("&") + wxString::FromUTF8(VENDOR_SITE_NAME) + wxT(" Online"));
    helpMenu->Append(ID_SUPPORT, wxT("Online &Support"));
    helpMenu->AppendSeparator();
    helpMenu->Append(wxID_ABOUT, wxT("&About Halvorn Tunesluice"));

    wxMenuBar* menuBar = new wxMenuBar;
    menuBar->Append(fileMenu, wxT("&File"));
    menuBar->Append(helpMenu, wxT("&Help"));
    SetMenuBar(menuBar);

    m_panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    wxBoxSizer* root = new wxBoxSizer(wxVERTICAL);

    // Every control may shrink to what the smallest window (640 by 480)
    // gives it; the sizes they are made with are those of a larger one.
    // 1. Status line and Help button. A text too long for the window ends
    // in an ellipsis, and the Help button stays in sight.
    m_topSizer = new wxBoxSizer(wxHORIZONTAL);
    m_statusText = new wxStaticText(m_panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    wxST_ELLIPSIZE_END);
    m_statusText->SetMinSize(wxSize(80, -1));
    m_topSizer->Add(m_statusText, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_selectionText = new wxStaticText(m_panel, wxID_ANY, wxEmptyString);
    m_topSizer->Add(m_selectionText, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_btnHelp = new wxButton(m_panel, ID_HELP, wxT("Help"));
    m_topSizer->Add(m_btnHelp, 0, wxALL, 5);
    m_btnHelp->Hide();
    root->Add(m_topSizer, 0, wxEXPAND | wxALL, 5);

    // 2. Separator.
    root->Add(new wxStaticLine(m_panel, wxID_ANY, wxDefaultPosition, wxSize(3, 3), wxLI_HORIZONTAL), 0,
              wxEXPAND, 0);

    // 3. Filter panes.
    wxBoxSizer* filterRow = new wxBoxSizer(wxHORIZONTAL);
    wxGridSizer* grid = new wxGridSizer(4, 1, 0);
    static const wxChar* const labels[4] = {wxT("Playlist:    "), wxT("Artist:      "), wxT("Album:       "),
                                            wxT("Media type:  ")};
    wxListBox** boxes[4] = {&m_lbPlaylist, &m_lbArtist, &m_lbAlbum, &m_lbMediaType};
    for (int i = 0; i < 4; ++i) {
        m_paneSizers[i] = new wxBoxSizer(wxVERTICAL);
        m_paneSizers[i]->Add(new wxStaticText(m_panel, wxID_ANY, labels[i]), 0, 0, 0);
        *boxes[i] = new wxListBox(m_panel, ID_LB_PLAYLIST + i, wxDefaultPosition, wxSize(180, 120), 0, nullptr,
                                  wxLB_SINGLE);
        (*boxes[i])->SetMinSize(wxSize(60, 60));
        // Expanded only: in wx 3.2 a vertical alignment beside wxEXPAND wins,
        // and the panes would stay at their first height in a taller window.
        m_paneSizers[i]->Add(*boxes[i], 1, wxEXPAND | wxALL, 2);
        grid->Add(m_paneSizers[i], 0, wxEXPAND);
    }
    filterRow->Add(grid, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);
    root->Add(filterRow, 1, wxEXPAND | wxALL, 2);

    // 4. Search field and file list.
    m_search = new wxSearchCtrl(m_panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(300, -1));
    m_search->SetDescriptiveText(wxT("Search titles, artists, albums, genres, composers"));
    m_search->ShowCancelButton(true);
    root->Add(m_search, 0, wxLEFT | wxRIGHT | wxTOP, 7);
    wxBoxSizer* listRow = new wxBoxSizer(wxHORIZONTAL);
    m_listCtrl = new TrackListCtrl(m_panel, wxID_ANY, wxDefaultPosition, wxSize(760, 250));
    m_listCtrl->SetMinSize(wxSize(200, 120));
    listRow->Add(m_listCtrl, 2, wxEXPAND | wxALL, 5);
    root->Add(listRow, 2, wxEXPAND | wxALL, 2);

    // 5. Separator.
    root->Add(new wxStaticLine(m_panel, wxID_ANY, wxDefaultPosition, wxSize(3, 3), wxLI_HORIZONTAL), 0,
              wxEXPAND, 0);

    // 6. Gauge and command buttons.
    wxBoxSizer* bottom = new wxBoxSizer(wxHORIZONTAL);
    m_gauge = new wxGauge(m_panel, wxID_ANY, 100, wxDefaultPosition, wxSize(400, -1), wxGA_HORIZONTAL);
    m_gauge->SetMinSize(wxSize(80, -1));
    bottom->Add(m_gauge, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    bottom->Add(new wxButton(m_panel, ID_QUERY, wxT("Q&uery")), 0, wxALL, 5);
    bottom->Add(new wxButton(m_panel, ID_OPTION, wxT("&Preferences\u2026")), 0, wxALL, 5);
    bottom->Add(new wxButton(m_panel, ID_COPY, wxT("&Copy")), 0, wxALL, 5);
    root->Add(bottom, 0, wxEXPAND | wxALL, 5);

    m_panel->SetSizer(root);
    wxListBox* const panes[PANE_COUNT] = {m_lbPlaylist, m_lbArtist, m_lbAlbum, m_lbMediaType};
    m_browser = std::make_unique<LibraryBrowser>(
        panes, m_listCtrl, m_gauge, [this](const wxString& name) { m_statusText->SetLabel(wxT("iPhone Device: ") + name); });
    m_listCtrl->OnSelectionChange([this] { ShowSelectionSummary(); });
    InitFileList();
    SetMinSize(wxSize(640, 480));
    m_look = std::make_unique<FrameLook>(this, m_listCtrl, m_browser.get());
    m_look->Restore();
    ResetFilter();

    Refresh();
    Raise();
    Show(true);

    // The phone as it stands now, and from now on as it comes and goes. A
    // phone with a session is queried at once.
    Bind(wxEVT_IDLE, &WidgetsFrame::OnIdle, this);
    g_deviceChanged = [this] { OnDeviceChanged(); };
    FollowPhone(false);
    if (DeviceReady()) {
        wxCommandEvent blank;
        OnRefresh(blank);
    }
}

WidgetsFrame::~WidgetsFrame() {
    g_deviceChanged = nullptr;
    ReplaceDatabase(nullptr);
    FinishFreeing();  // a library handed to its thread goes with the window
    _save_uisetting();
    m_look->Keep();  // and with it the rest of the key file
    m_session.Close();
}

void WidgetsFrame::ReplaceDatabase(Itdb_iTunesDB* db) {
    Itdb_iTunesDB* old = m_itdb;
    // Rows and the browser's tables point at the tracks: drop them first.
    // The tables may describe `db` already (its texts are worked out while
    // it comes in); none other.
    if (old) m_browser->ReleaseRows();
    if (!Browser().index.Describes(db)) Browser().index.Clear();
    m_itdb = db;
    // One library is freed at a time, and the heap given back only once
    // it is (below).
    FinishFreeing();
    if (!old) {
        // What a query freed meanwhile (the old library, the panes' entries,
        // the reader's answer) goes back too, as below.
        malloc_trim(0);
        return;
    }
    // Nothing of the window reaches the old tracks any more. Freeing tens of
    // thousands of them takes a while (some 0.4 s for 40,000): during a
    // query a thread of its own frees them, so that neither the window nor
    // the copy's next requests wait for it. The new library takes the room
    // as it comes in; the query's end gives back what is left (the branch
    // above, when the query shows its library).
    if (m_running == Job::kQuery) {
        try {
            m_freed = false;
            m_freeing = std::thread([this, old] {
                FreeLibrary(old);
                m_freed = true;
            });
            return;
        } catch (const std::system_error&) {
            m_freed = true;  // freed here instead
        }
    }
    FreeLibrary(old);
    // A library of a million tracks leaves hundreds of MB of freed heap
    // behind, which the C library would keep: it goes back to the system.
    malloc_trim(0);
}

void WidgetsFrame::FreeLibrary(Itdb_iTunesDB* old) {
    // libgpod's lists are freed node by node from the front; the tracks go
    // one by one, then the playlists, whose member lists only point.
    GList* tracks = old->tracks;
    old->tracks = nullptr;
    for (GList* l = tracks; l; l = l->next) itdb_track_free(static_cast<Itdb_Track*>(l->data));
    g_list_free(tracks);
    itdb_free(old);
}

void WidgetsFrame::FinishFreeing() {
    if (!m_freeing.joinable()) return;
    while (!m_freed) {
        if (m_running == Job::kQuery) PassEventsWhenDue();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_freeing.join();
}

void WidgetsFrame::OnDeviceChanged() {
    // Not within the device layer's callback: the window may open the file
    // service or start a query.
    CallAfter([this] {
        // A running job sees an unplug itself; the window follows the
        // device once it has ended.
        if (IsBusy())
            m_deviceChangedInJob = true;
        else
            FollowPhone(true);
    });
}

bool WidgetsFrame::DeviceReady() const {
    return FollowedDeviceLink() == DeviceLink::kSession && !m_session.Udid().empty();
}

wxString WidgetsFrame::DeviceStateText() const {
    switch (FollowedDeviceLink()) {
    case DeviceLink::kNone: return m_itdb ? kUnpluggedText : kNoPhoneText;
    case DeviceLink::kAsking: return wxString::FromUTF8(PairingRequestText(pairing));
    case DeviceLink::kSilent: return kSilentText;
    case DeviceLink::kSession: break;
    }
    const std::string udid = m_session.Udid();
    // A session without its file service: nothing can be read.
    if (udid.empty()) return kSilentText;
    if (!m_itdb) return kUnreadText;
    if (udid != m_libraryUdid) return wxString::FromUTF8(kOtherDeviceText);
    return m_libraryStatus;
}

void WidgetsFrame::FollowPhone(bool mayQuery) {
    // A session on a phone the file service is not open on (the window
    // opened without one, or its opening failed): open it there. A re-plug
    // with the service open reopens it in the device layer.
    if (!IsBusy() && FollowedDeviceLink() == DeviceLink::kSession && m_session.Udid().empty()) m_session.Open();
    const bool ready = DeviceReady();
    EnableCommand(ID_QUERY, ready && !IsBusy());
    if (!IsBusy()) EnableCommand(ID_COPY, ready && m_itdb);
    // The Help button leads to the tutorial on finding the device.
    const bool help = FollowedDeviceLink() == DeviceLink::kNone;
    if (help != m_btnHelp->IsShown()) {
        m_btnHelp->Show(help);
        m_topSizer->Layout();
        m_panel->Layout();
    }
    const wxString text = DeviceStateText();
    if (text != m_stateShown) {
        m_stateShown = text;
        ShowStatus(text);
    }
    if (mayQuery && ready && !m_itdb && !IsBusy()) m_queryDue = true;
}

void WidgetsFrame::OnIdle(wxIdleEvent& event) {
    event.Skip();
    // The query FollowPhone decided on starts once the window's events are
    // all handled: not from within the caller, nor from within a pass of
    // the events (whose own passes would then be refused), nor while a
    // dialog is up whose answer may depend on what the window shows.
    const wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (!m_queryDue || (loop && loop->IsYielding()) || DialogUp()) return;
    m_queryDue = false;
    if (IsBusy() || m_itdb || !DeviceReady()) return;
    wxCommandEvent blank;
    OnRefresh(blank);
}

void WidgetsFrame::EnableCommand(int id, bool enable) {
    if (wxWindow* button = m_panel->FindWindow(id)) button->Enable(enable);
    if (wxMenuItem* item = GetMenuBar()->FindItem(id)) item->Enable(enable);
}

bool WidgetsFrame::IsBusy() const {
    return m_running != Job::kNone;
}

void WidgetsFrame::RefuseWhileBusy(wxCommandEvent& event) {
    // A running job reads the tracks, the rows, their selection and the
    // settings, and the menus and their keys stay live while it lets the
    // events run: what may happen meanwhile is listed here, and nothing
    // else does, so that a command added later is refused by default. The
    // refusal drops the command; it is not kept for later.
    static const int allowed[] = {ID_QUIT, wxID_ABOUT, ID_HELP, ID_WEB, ID_SUPPORT};
    if (IsBusy()) {
        const int id = event.GetId();
        const bool stop = id == ID_COPY && m_running == Job::kCopy;  // the copy's Stop
        const bool allow = stop || std::find(std::begin(allowed), std::end(allowed), id) != std::end(allowed);
        if (!allow || event.GetEventType() == wxEVT_LIST_COL_CLICK) return;
    }
    event.Skip();
}

void WidgetsFrame::JobStarted(Job job) {
    m_running = job;
    m_stopRequested = false;
    m_deviceChangedInJob = false;
    EnableCommand(ID_QUERY, false);
    ShowSelectionSummary();  // the job's texts take the line
    if (job != Job::kCopy) return;
    EnableCommand(ID_COPY, true);
    if (wxWindow* copy = m_panel->FindWindow(ID_COPY)) copy->SetLabel(wxT("&Stop"));
}

bool WidgetsFrame::JobEnded() {
    m_running = Job::kNone;
    m_stopRequested = false;
    // What was typed in the search field meanwhile was refused then.
    m_browser->Search(m_search->GetValue());
    ShowSelectionSummary();
    if (wxWindow* copy = m_panel->FindWindow(ID_COPY)) copy->SetLabel(wxT("&Copy"));
    // The job's outcome stands on the status line until where the phone
    // stands changes; a phone plugged in meanwhile is queried if no library
    // is shown.
    m_stateShown = DeviceStateText();
    FollowPhone(m_deviceChangedInJob);
    m_deviceChangedInJob = false;
    if (!m_closePending) return false;
    m_closePending = false;
    Close(false);
    return true;
}

void WidgetsFrame::StopJob() {
    if (IsBusy()) m_stopRequested = true;
}

void WidgetsFrame::ShowStatus(const wxString& text) {
    // The status line takes the width of the window, less the Help button
    // when shown: lay out the top row, then the panel. A text longer than
    // that ends in an ellipsis.
    m_statusText->SetLabel(text);
    m_topSizer->Layout();
    m_panel->Layout();
}

void WidgetsFrame::ShowSelectionSummary() {
    const wxString text = IsBusy() || m_itdb == nullptr ? wxString() : m_browser->SelectionSummary();
    if (text == m_selectionText->GetLabel()) return;
    m_selectionText->SetLabel(text);
    m_topSizer->Layout();
}

void WidgetsFrame::EnableControl(bool enable) {
    static const int ids[] = {ID_OPTION, ID_LB_PLAYLIST, ID_LB_ARTIST, ID_LB_ALBUM, ID_LB_MEDIATYPE};
    for (int id : ids) {
        // Looked up below this window's panel: the list boxes' ids 0..3 are
        // common enough that another top-level window may carry them too.
        if (wxWindow* w = m_panel->FindWindow(id)) w->Enable(enable);
    }
    if (wxWindow* copy = m_panel->FindWindow(ID_COPY)) copy->Enable(enable && DeviceReady() && m_itdb);
    m_listCtrl->Enable(enable);
    m_search->Enable(enable);
}

void WidgetsFrame::OnListDBClicked(wxListEvent&) {}

void WidgetsFrame::OnExit(wxCommandEvent&) {
    Close(false);
}

void WidgetsFrame::OnClose(wxCloseEvent& event) {
    // Never destroy the window under a running job: stop the job, remember
    // the request and carry it out when the job has ended.
    if (IsBusy() && event.CanVeto()) {
        m_closePending = true;
        StopJob();
        event.Veto();
        return;
    }
    event.Skip();
}

void WidgetsFrame::OnCharHook(wxKeyEvent& event) {
    if (IsBusy() && event.GetKeyCode() == WXK_ESCAPE) {
        StopJob();
        return;
    }
    // Ctrl+F goes to the search field and Escape empties it, wherever the
    // focus is.
    if (event.GetKeyCode() == 'F' && event.GetModifiers() == wxMOD_CONTROL) {
        m_search->SetFocus();
        m_search->SelectAll();
        return;
    }
    if (event.GetKeyCode() == WXK_ESCAPE && event.GetModifiers() == wxMOD_NONE && !m_search->IsEmpty()) {
        m_search->Clear();
        return;
    }
    // Ctrl+A in the list is Select All, under the busy rule as the menu's.
    wxWindow* focus = FindFocus();
    const bool inList = focus && (focus == m_listCtrl || focus->GetParent() == m_listCtrl);
    if (inList && event.GetKeyCode() == 'A' && event.GetModifiers() == wxMOD_CONTROL) {
        wxCommandEvent all(wxEVT_MENU, ID_SELECT_ALL);
        all.SetEventObject(this);
        ProcessWindowEvent(all);
        return;
    }
    event.Skip();
}

bool WidgetsFrame::NoticeWanted(std::chrono::steady_clock::duration ran) {
    return ran >= kNoticeAfter && !IsActive();
}

void WidgetsFrame::NoticeJobEnd(std::chrono::steady_clock::duration ran, const wxString& title, const wxString& text) {
    if (!NoticeWanted(ran)) return;
    m_noticeSent = text;
    AskForNotificationService([weak = wxWeakRef<WidgetsFrame>(this), title, text](bool there) {
        if (!there || !weak) return;
        // The service is there and answers; a failure says nothing in a box.
        wxLogNull quiet;
        weak->m_notice = std::make_unique<wxNotificationMessage>(title, text, weak.get());
        weak->m_notice->Show();
    });
}

void WidgetsFrame::NoticeCopyEnd(std::chrono::steady_clock::time_point began, const CopyJobRecord& job,
                                 const wxString& status) {
    NoticeJobEnd(std::chrono::steady_clock::now() - began, job.Stopped() ? wxT("Copy stopped") : wxT("Copy finished"),
                 status);
}

// The browser: the window's controls, moved by LibraryBrowser.

BrowserState& WidgetsFrame::Browser() {
    return m_browser->State();
}

void WidgetsFrame::ClearPanes() {
    m_browser->ClearPanes([this] {
        if (m_running == Job::kQuery) PassEventsWhenDue();
    });
}

void WidgetsFrame::SettleLayout() {
    LayOutNow(this);
}

int WidgetsFrame::RebuildList() {
    if (m_itdb == nullptr) return -1;
    // During a query the window's events run between the steps of a large
    // rebuild: the busy rule refuses every command, and what is painted
    // meanwhile is empty panes and a list of no rows until each is filled.
    m_browser->Rebuild(m_itdb, [this] {
        if (m_running == Job::kQuery) PassEventsWhenDue();
    });
    return 0;
}

int WidgetsFrame::UniqueAdd(wxListBox* box, wxString text) {
    return m_browser->UniqueAdd(box, text);
}

void WidgetsFrame::ResetFilter() {
    const int32_t flags[4] = {g_ui.filter_playlist, g_ui.filter_artist, g_ui.filter_album, g_ui.filter_mediatype};
    for (int i = 0; i < 4; ++i) m_paneSizers[i]->ShowItems(flags[i] == 1);
    m_panel->Layout();
}

void WidgetsFrame::OnListBoxSelChange(wxCommandEvent& event) {
    // Without a pane (the settings changed) all but the Playlist pane are
    // worked out again.
    const int pane = m_browser->PaneOf(wxDynamicCast(event.GetEventObject(), wxListBox));
    m_browser->Filter(m_itdb, pane < 0 ? PANE_PLAYLIST : pane);
}

void WidgetsFrame::OnSearchText(wxCommandEvent& event) {
    if (event.GetEventObject() != m_search) return;
    m_browser->Search(m_search->GetValue());
}

void WidgetsFrame::RefreshFileList() {
    // Cells are drawn from each row's track under the current columns, so
    // a repaint rewrites them all; the selection is untouched.
    m_listCtrl->Refresh();
    m_gauge->SetValue(0);
}

void WidgetsFrame::InitFileList() {
    m_browser->InitColumns();
}

void WidgetsFrame::OnColumnClicked(wxListEvent& event) {
    m_browser->SortByColumn(event.GetColumn());
    event.Skip();
}

void WidgetsFrame::OnColumnRightClicked(wxListEvent& event) {
    ShowFileListPopup(m_listCtrl->ClientToScreen(event.GetPoint()));
    event.Skip();
}

void WidgetsFrame::OnContextMenu(wxContextMenuEvent& event) {
    if (Browser().popupJustClosed) return;
    const wxPoint pos = event.GetPosition();
    if (pos == wxDefaultPosition || !m_listCtrl->GetScreenRect().Contains(pos)) return;
    ShowFileListPopup(pos);
}

void WidgetsFrame::ShowFileListPopup(wxPoint screen) {
    wxMenu menu;
    menu.Append(ID_SELECT_ALL, wxT("Select &All"));
    menu.Append(ID_UNSELECT_ALL, wxT("U&nselect All"));
    menu.Append(ID_INVERSE_SELECT, wxT("&Inverse Selection"));
    menu.Append(ID_SELECT_NEW, wxT("Select Tracks No&t in the Backup"));
    PopupMenu(&menu, ScreenToClient(screen));
    Browser().popupJustClosed = true;
    CallAfter([this] { Browser().popupJustClosed = false; });
}

void WidgetsFrame::OnSelectAll(wxCommandEvent&) {
    m_listCtrl->SelectAllRows(true);
}

void WidgetsFrame::OnUnselectAll(wxCommandEvent&) {
    m_listCtrl->SelectAllRows(false);
}

void WidgetsFrame::OnInverseSelect(wxCommandEvent&) {
    std::vector<char> marks = m_listCtrl->SelectionMarks();
    for (char& m : marks) m = !m;
    m_listCtrl->ApplySelection(marks);
}

void WidgetsFrame::OnOption(wxCommandEvent&) {
    OptionWindow dialog(this);
    if (dialog.ShowModal() != wxID_OK) return;

    const PrefChange change = ComparePreferences(dialog.m_setting, g_ui);
    std::memcpy(&g_ui, &dialog.m_setting, sizeof g_ui);
    ChooseLayout(dialog.m_layout);
    const std::string destination = ChosenDestination();
    ChooseDestination(dialog.m_destination);
    _save_uisetting();
    g_keys.Save();
    // Another folder holds other copies.
    if (ChosenDestination() != destination) MarkTracksInBackup();

    if (change.filters) {
        InitFileList();
        ResetFilter();
        wxCommandEvent none(wxEVT_NULL, 0);
        OnListBoxSelChange(none);
    } else if (change.columns) {
        InitFileList();
        RefreshFileList();
    }
}
