// Main-window handlers of the copy job: the decisions are in transfer/copy;
// these ask the user, show the progress and let the event loop run.
#include "transfer/copy_ui.h"

#include "app/WidgetsFrame.h"
#include "common/diag.h"
#include "common/home.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "transfer/copy.h"
#include "transfer/naming.h"
#include "transfer/playlists.h"
#include "transfer/transfer.h"

#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <sys/stat.h>

#include <chrono>

#include <cstdlib>

const char* g_folderOpener = "xdg-open";
const char kOtherDeviceText[] = "This list is of another iPhone. Query to read the iPhone connected now.";

namespace {

std::string Utf8(const wxString& text) {
    return ToUtf8(text.ToStdWstring());
}

// The status line grows with its text: like the query, lay out the top row
// and then the panel, which gives the row the width its text needs.
void ShowStatus(WidgetsFrame* frame, const wxString& text) {
    frame->m_statusText->SetLabel(text);
    frame->m_topSizer->Layout();
    frame->m_panel->Layout();
}

using Clock = std::chrono::steady_clock;

// What the window shows of a running job: the track being copied and the
// gauge. Each change costs a layout or a repaint (a few milliseconds under X:
// more than a small track takes to copy, a tenth of a 1 MB block), so each
// changes at most four times a second; a track that takes longer still shows
// its own name after that time.
class TrackStatus {
public:
    explicit TrackStatus(WidgetsFrame* frame) : m_frame(frame) {}
    void Set(const wxString& name) {
        m_pending = name;
        m_waiting = true;
        Show();
    }
    void SetPercent(int percent) {
        if (percent >= 0) m_percent = percent;
        Show();
    }
    void Show(bool now = false) {
        const auto time = Clock::now();
        if (m_waiting && (now || time - m_shown >= kEvery)) {
            ShowStatus(m_frame, m_pending);
            m_shown = time;
            m_waiting = false;
        }
        if (m_percent != m_frame->m_gauge->GetValue() && (now || time - m_gaugeShown >= kEvery)) {
            m_frame->m_gauge->SetValue(m_percent);
            m_gaugeShown = time;
        }
    }

private:
    static constexpr std::chrono::milliseconds kEvery{250};
    WidgetsFrame* m_frame;
    wxString m_pending;
    bool m_waiting = false;
    int m_percent = 0;
    Clock::time_point m_shown, m_gaugeShown;
};

TrackStatus* g_trackStatus = nullptr;  // the running job's, for CopyFile
Clock::time_point g_lastPass;          // the copy's last event-loop pass

}  // namespace

void WidgetsFrame::OnCopy(wxCommandEvent&) {
    // While a job runs, Copy reads Stop.
    if (IsBusy()) {
        StopJob();
        return;
    }
    std::string folder, why;
    auto refuse = [this](const std::string& text) {
        wxMessageDialog box(this, wxString::FromUTF8(text), wxT("Copy"), wxOK | wxICON_ERROR);
        box.ShowModal();
    };
    if (!CopyDestination(std::getenv("HOME"), &folder, &why)) return refuse("Cannot copy: " + why);
    // The list's tracks are files of the device it was read from: a copy
    // reads that device or none, never another one that shares its paths.
    if (m_itdb) {
        const std::string now = afc_udid();
        if (now.empty()) return refuse("Cannot copy: the iPhone was disconnected. Connect it again to copy.");
        if (now != m_libraryUdid) {
            ShowStatus(this, wxString::FromUTF8(kOtherDeviceText));
            return refuse("Cannot copy: this list is of another iPhone. Query the iPhone connected now, then copy.");
        }
    }
    // One program per home reads or copies at a time: two copies into one
    // folder would take each other's names and part files.
    ProgramLock lock;
    std::string cache;
    if (!lock.Take("copy", &cache, &why)) return refuse(why);
    mkdir(folder.c_str(), 0777);
    const wxString destination = wxString::FromUTF8(folder);

    const std::vector<CopyTask> tasks = PlanCopyJob(m_listCtrl->Rows(), m_listCtrl->SelectionMarks());
    const int64_t total = CopyJobTotal(tasks);
    int64_t done = 0;

    CopyJobRecord job(tasks.size());
    TrackStatus status(this);
    g_trackStatus = &status;
    EnableControl(false);
    JobStarted(&job);
    m_jobGeneration = afc_generation;
    size_t next = 0;
    for (; next < tasks.size() && !job.Finished(); ++next) {
        const CopyTask& task = tasks[next];
        if (task.source.empty()) {
            job.Record(task, CopyReason::kNoFile);
        } else {
            status.Set(wxString::FromUTF8(CopyTaskName(task)));
            CopyFile(wxString::FromUTF8(task.source), destination, task.artist, task.album, task.title, done, total,
                     task.size);
            job.Record(task, job.lastReason);
        }
        done += task.size;
        const int percent = GaugePercent(done, total);
        status.SetPercent(percent);
    }
    job.Close(tasks, next);
    g_trackStatus = nullptr;
    // The device's playlists follow the files this job wrote.
    if (job.Copied() > 0) {
        const PlaylistFiles lists = WritePlaylists(m_itdb, folder, job);
        for (const std::string& path : lists.written) diag::Say("Playlist written: %s", path.c_str());
        for (const std::string& name : lists.failed) job.RecordPlaylistFailure(name);
    }
    SweepPartFiles(job, folder);
    m_gauge->SetValue(0);
    EnableControl(true);
    ShowStatus(this, wxString::FromUTF8(CopyOutcomeStatus(job)));
    m_statusText->Update();
    // A close request that stopped the job wants the window gone, not a
    // report and a file manager.
    if (JobEnded()) return;

    const std::string report = CopyOutcomeReport(job);
    if (!report.empty()) {
        wxMessageDialog box(this, wxString::FromUTF8(report), wxT("Copy"), wxOK | wxICON_WARNING);
        box.ShowModal();
    }
    if (CopyOutcomeShowsFolder(job)) {
        const char* argv[] = {g_folderOpener, folder.c_str(), nullptr};
        wxExecute(argv, wxEXEC_ASYNC);
    }
}

int WidgetsFrame::CopyFile(wxString source, wxString destination, wxString artist, wxString album, wxString title,
                           int64_t done, int64_t total, int64_t size) {
    // Outside a job (called on its own) the file is a job of one.
    CopyJobRecord single(1);
    CopyJobRecord& job = m_job ? *m_job : single;
    // The device was unplugged or plugged in again since the job began: its
    // connection is not the one the job started on.
    if (m_job && afc_generation != m_jobGeneration) {
        diag::Say("Cannot read src file %s: the device was disconnected", Utf8(source).c_str());
        job.lastReason = CopyReason::kDeviceGone;
        return kCopySourceFailed;
    }
    const CopyTarget target =
        ChooseCopyTarget(Utf8(destination), Utf8(artist), Utf8(album), Utf8(title), Utf8(source),
                         CopyRules{g_ui.copy_to_one_folder != 0, g_ui.always_overwrite != 0}, job);
    job.lastReason = target.why;
    if (target.result != kCopyDone) return target.result;
    if (target.askOverwrite) {
        if (g_trackStatus) g_trackStatus->Show(true);  // the box is about this track
        wxMessageDialog box(
            this,
            wxT("File already exists! \nArtist: ") + artist + wxT(" \nAlbum: ") + album + wxT("\nTitle: ") + title,
            wxT("Overwrite confirm"), wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION);
        // Only Yes replaces the file; No, Escape and the close box keep it.
        if (box.ShowModal() != wxID_YES) {
            job.lastReason = CopyReason::kDeclined;
            return kCopyDeclined;
        }
    }
    if (size == 0) diag::Say("Cannot copy src file, file size is zero ");

    // Painted at the next event-loop pass, not forced: a repaint per move
    // cost more than the time the link leaves between blocks.
    auto showProgress = [&](int64_t progress) {
        const int percent = GaugePercent(progress, total);
        if (g_trackStatus) {
            g_trackStatus->SetPercent(percent);
        } else if (percent >= 0 && percent != m_gauge->GetValue()) {
            m_gauge->SetValue(percent);
        }
    };
    auto eventLoopPass = [&] {
        if (g_trackStatus) g_trackStatus->Show();
        if (wxTheApp->Pending() || wxTheApp->HasPendingEvents()) wxYield();
        g_lastPass = Clock::now();
    };
    bool replugged = false;
    int result;
    if (size > kCopyBlock) {
        // A file of several blocks is read on a thread of its own: the next
        // request goes out while this thread runs the event loop.
        BackgroundTransfer transfer(hAFC, Utf8(source), target.path, size);
        for (;;) {
            const bool ended = transfer.Wait(std::chrono::milliseconds(10));
            showProgress(done + transfer.Delivered());
            if (ended) break;
            eventLoopPass();
            replugged = m_job && afc_generation != m_jobGeneration;
            if (job.StopRequested() || replugged) transfer.Stop();
        }
        result = transfer.Result(&job.lastReason);
        // A file that arrived whole before the unplug was seen is copied.
        replugged = m_job && afc_generation != m_jobGeneration && result != kCopyDone;
    } else {
        // One request for most tracks: a thread would cost more than it saves.
        int64_t progress = done;
        result = TransferDeviceFile(
            hAFC, Utf8(source), target.path, size,
            [&](uint32_t length) {
                progress += length;
                showProgress(progress);
                // An event-loop pass every 10 ms at least keeps Stop and the
                // window alive; one per block of a small track would cost
                // more than the track.
                if (Clock::now() - g_lastPass >= std::chrono::milliseconds(10)) eventLoopPass();
                replugged = m_job && afc_generation != m_jobGeneration;
                return !job.StopRequested() && !replugged;
            },
            &job.lastReason);
    }
    if (replugged) {
        diag::Say("Cannot read src file %s: the device was disconnected; nothing kept at %s", Utf8(source).c_str(),
                  target.path.c_str());
        job.lastReason = CopyReason::kDeviceGone;
    }
    if (result == kCopyDone) job.NoteWritten(target.path);
    return result;
}
