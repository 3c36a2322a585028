// The main window's job handlers: thin callers of the query and copy jobs
// (jobs/), which map what a job tells to the gauge, the status line, the
// boxes and the window's events.
#include "app/WidgetsFrame.h"

#include "app/ids.h"
#include "common/progress.h"
#include "jobs/copy_ui.h"
#include "jobs/query.h"
#include "library/TrackListCtrl.h"
#include "library/browser_ui.h"
#include "library/records.h"
#include "settings/backup.h"
#include "settings/uisetting.h"
#include "transfer/naming.h"
#include "transfer/record.h"

#include <gpod/itdb.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <chrono>
#include <cstdlib>
#include <unordered_set>

// The query as the main window runs it.
class FrameQueryHost : public QueryHost {
public:
    explicit FrameQueryHost(WidgetsFrame& frame) : m_frame(frame) {}
    void Pass() override { m_frame.PassEventsWhenDue(); }
    bool StopRequested() const override { return m_frame.m_stopRequested; }
    void Progress(uint64_t done, uint64_t total) override {
        const int percent = total > 0 ? GaugePercent(static_cast<int64_t>(done), static_cast<int64_t>(total)) : 0;
        if (percent != m_frame.m_gauge->GetValue()) m_frame.m_gauge->SetValue(percent);
    }
    void ReleasePrevious() override {
        released = true;
        m_frame.ReleaseLibrary();
    }
    void TracksMade(const ItdbBuilder& builder, size_t first) override {
        // Their texts for the panes are worked out once the old library is
        // gone, while the reader reads on.
        if (m_frame.m_itdb) return;
        m_frame.Browser().index.Prepare(builder.Database(), builder.Tracks().data() + first,
                                        builder.Tracks().size() - first);
    }
    void LibraryRead(Itdb_iTunesDB* itdb, uint32_t cloudOnly) override {
        m_frame.ShowLibrary(itdb, cloudOnly, m_frame.m_session.Udid());
    }

    bool released = false;  // the library shown before is gone

private:
    WidgetsFrame& m_frame;
};

void WidgetsFrame::OnRefresh(wxCommandEvent&) {
    JobStarted(Job::kQuery);
    if (m_session.Afc()) {
        ShowStatus(wxT("Reading the music library from the device\u2026"));
        m_btnHelp->Hide();
    }
    FrameQueryHost host(*this);
    const QueryOutcome outcome = RunQuery(m_session, host);
    wxString status = wxString::FromUTF8(QueryOutcomeText(outcome));
    if (outcome.end == QueryOutcome::End::kRead) {
        status += wxString::FromUTF8(BackupStateText(MarkTracksInBackup()));
        m_libraryStatus = status;
    } else if (host.released) {
        // Texts worked out for tracks that never made it are forgotten.
        ReplaceDatabase(nullptr);
    }
    if (outcome.end == QueryOutcome::End::kNoDevice) {
        // Where the phone stands says it, unless it is still there (the
        // query was stopped, or its connection ended).
        status = DeviceReady() ? wxString::FromUTF8(outcome.why + ".") : DeviceStateText();
        if (!status.empty()) status[0] = wxToupper(status[0]);
    }
    ShowStatus(status);
    m_listCtrl->SetFocus();
    SettleLayout();
    JobEnded();
}

void WidgetsFrame::ReleaseLibrary() {
    ReplaceDatabase(nullptr);
    PassEventsWhenDue();  // freeing a large database takes a while
    // Emptying the panes of thousands of entries takes a while too.
    ClearPanes();
    m_cloudOnly = 0;
}

void WidgetsFrame::ShowLibrary(Itdb_iTunesDB* db, uint32_t cloudOnly, const std::string& udid) {
    if (m_itdb) ReleaseLibrary();
    // Nothing of the window runs from here to the end of the rebuild: the
    // rows and the panes change together.
    ReplaceDatabase(db);
    m_cloudOnly = cloudOnly;
    m_libraryUdid = udid;
    RebuildList();
}

void WidgetsFrame::PassEventsWhenDue() {
    // Well under the 100 ms the window may wait, with a step of the rebuild
    // and the final repaint on top.
    constexpr auto kPass = std::chrono::milliseconds(20);
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastPass < kPass) return;
    wxTheApp->Yield(true);
    m_lastPass = std::chrono::steady_clock::now();
}

namespace {

CopyRules CurrentRules() {
    return CopyRules{CurrentLayout() == FolderLayout::kOneFolder, g_ui.always_overwrite != 0,
                     CurrentFolderLayout() == FolderLayout::kArtistAlbumNumbered};
}

}  // namespace

void WidgetsFrame::OnCopy(wxCommandEvent&) {
    // While a job runs, Copy reads Stop.
    if (IsBusy()) {
        StopJob();
        return;
    }
    auto refuse = [this](const std::string& text) {
        wxMessageDialog box(this, wxString::FromUTF8(text), wxT("Copy"), wxOK | wxICON_ERROR);
        box.ShowModal();
    };
    std::string folder, why;
    if (!CurrentDestination(&folder, &why)) return refuse("Cannot copy: " + why);
    CopyRequest request;
    request.tasks = PlanCopyJob(m_listCtrl->Rows(), m_listCtrl->SelectionMarks(), m_itdb);
    request.library = m_itdb;
    request.libraryUdid = m_libraryUdid;
    request.destination = folder;
    request.rules = CurrentRules();

    CopyJobRecord job(request.tasks.size());
    const auto began = std::chrono::steady_clock::now();
    WindowCopyHost host(
        this, m_gauge, [this](const std::string& text) { ShowStatus(wxString::FromUTF8(text)); },
        [this] { PassEventsWhenDue(); }, [this] { return m_stopRequested; });
    EnableControl(false);
    JobStarted(Job::kCopy);
    std::string refusal;
    const bool ran = RunCopy(request, m_session, host, job, &refusal);
    m_gauge->SetValue(0);
    EnableControl(true);
    if (!ran) {
        if (refusal == kCopyOtherDeviceText) ShowStatus(wxString::FromUTF8(kOtherDeviceText));
        if (refusal == kCopyDisconnectedText) ShowStatus(DeviceStateText());
        if (!JobEnded()) refuse(refusal);
        return;
    }
    // What the job found or put in the backup; the rest stays as the query
    // found it (looking at every file again costs a second at 40,000).
    m_listCtrl->AddInBackup(job.InBackup());
    wxString status = wxString::FromUTF8(CopyOutcomeStatus(job, folder));
    // A phone gone by the end that the outcome does not tell of.
    if (!DeviceReady() && job.EndedBy() != CopyReason::kDeviceGone) status += wxT(" ") + DeviceStateText();
    ShowStatus(status);
    m_statusText->Update();
    // A close request that stopped the job wants the window gone, not a
    // report and a file manager.
    if (JobEnded()) return;
    NoticeCopyEnd(began, job, status);
    ShowCopyOutcome(this, job, folder);
}

WidgetsFrame::BackupState WidgetsFrame::MarkTracksInBackup() {
    BackupState state;
    std::unordered_set<const Itdb_Track*> in;
    std::string folder, why;
    BackupRecord record;
    // Without a record of this destination nothing is known to be in it.
    if (m_itdb && CurrentDestination(&folder, &why) && record.Read(folder)) {
        std::vector<TrackRow> rows;
        for (GList* l = m_itdb->tracks; l; l = l->next)
            if (auto* track = static_cast<Itdb_Track*>(l->data); track && track->ipod_path)
                rows.push_back(TrackRow{track, false});
        const std::vector<CopyTask> tasks = PlanCopyJob(rows, std::vector<char>(rows.size(), 1), m_itdb);
        const std::vector<char> marks = TracksInBackup(tasks, folder, m_libraryUdid, record);
        for (size_t i = 0; i < tasks.size(); ++i)
            if (marks[i]) in.insert(tasks[i].track);
        state.tracks = tasks.size();
    }
    state.inBackup = in.size();
    m_listCtrl->MarkInBackup(std::move(in));
    return state;
}

std::string BackupStateText(const WidgetsFrame::BackupState& state) {
    if (state.inBackup == 0) return std::string();
    const size_t fresh = state.tracks - state.inBackup;
    return " " + CountText(state.inBackup) + (state.inBackup == 1 ? " track is" : " tracks are") +
           " in the backup already (in grey); " + (fresh == 0 ? std::string("none is new.")
                                                               : CountText(fresh) + (fresh == 1 ? " is new." : " are new."));
}

void WidgetsFrame::OnSelectNew(wxCommandEvent&) {
    const std::vector<TrackRow>& rows = m_listCtrl->Rows();
    std::vector<char> marks(rows.size(), 0);
    for (size_t i = 0; i < rows.size(); ++i)
        marks[i] = rows[i].track && rows[i].track->ipod_path && !m_listCtrl->InBackup(rows[i].track);
    m_listCtrl->ApplySelection(marks);
}

int WidgetsFrame::CopyFile(wxString source, wxString destination, wxString artist, wxString album, wxString title,
                           int64_t done, int64_t total, int64_t size) {
    // A file on its own is a job of one.
    CopyRequest request;
    request.destination = ToUtf8(destination.ToStdWstring());
    request.rules = CurrentRules();
    CopyTask task{nullptr, ToUtf8(source.ToStdWstring()), artist.ToStdWstring(), album.ToStdWstring(),
                  title.ToStdWstring(), size, artist.ToStdWstring(), 0, 0, 0, std::string()};
    CopyJobRecord job(1);
    WindowCopyHost host(
        this, m_gauge, [this](const std::string& text) { ShowStatus(wxString::FromUTF8(text)); },
        [this] { PassEventsWhenDue(); }, [this] { return m_stopRequested; });
    JobPass pass(host, m_session);
    return CopyTrackFile(task, done, total, request, m_session, m_session.Generation(), host, pass, job);
}
