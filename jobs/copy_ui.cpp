/*
 * Holds the latest track name and percentage a copy reports and moves each to the window at most
 * once per 250 ms. Passes and track starts offer what waits to Show, while a replace question
 * forces it out at once. When the job is over, ShowCopyOutcome gives the report first and then
 * opens the folder.
 */
#include "jobs/copy_ui.h"

#include "common/progress.h"
#include "jobs/report_ui.h"

#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/richmsgdlg.h>
#include <wx/utils.h>
#include <wx/window.h>

const char* g_folderOpener = "xdg-open";
const char kOtherDeviceText[] = "This list is of another iPhone. Query to read the iPhone connected now.";

WindowCopyHost::WindowCopyHost(wxWindow* parent, wxGauge* gauge, std::function<void(const std::string&)> show,
                               std::function<void()> pass, std::function<bool()> stop)
    : m_parent(parent), m_gauge(gauge), m_show(std::move(show)), m_pass(std::move(pass)), m_stop(std::move(stop)) {}

void WindowCopyHost::Pass() {
    // Goes before the events run, so that a name held back earlier still appears during a long
    // track.
    Show(false);
    m_pass();
}

void WindowCopyHost::TrackStarted(const CopyTask& task) {
    m_pending = CopyTaskName(task);
    m_waiting = true;
    Show(false);
}

void WindowCopyHost::Progress(int64_t done, int64_t total) {
    const int percent = GaugePercent(done, total);
    // A negative percentage leaves the gauge where it was; the next Show paints a new one.
    if (percent >= 0) m_percent = percent;
}

namespace {

// The question before a file the backup's record does not give to a track
// is replaced; Replace and Keep, with "Do the same for the rest of this job".
wxString ReplaceQuestion(const CopyTask& task, const std::string& path) {
    return wxT("File already exists! \nArtist: ") + wxString(task.artist) + wxT(" \nAlbum: ") + wxString(task.album) +
           wxT("\nTitle: ") + wxString(task.title) + wxT("\n\n") + wxString::FromUTF8(ShownPath(path)) +
           wxT("\n\nThe backup has no record of this file. Replace it with this track, or keep it?");
}

}  // namespace

ReplaceAnswer WindowCopyHost::AskReplace(const CopyTask& task, const std::string& path) {
    Show(true);  // the box is about this track
    wxRichMessageDialog box(m_parent, ReplaceQuestion(task, path), wxT("Overwrite confirm"),
                            wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    box.SetYesNoLabels(wxT("&Replace"), wxT("&Keep"));
    box.ShowCheckBox(wxT("Do the same for the rest of this job"));
    // Only Replace replaces the file; Keep, Escape and the close box keep it.
    const bool replace = box.ShowModal() == wxID_YES;
    // The tick counts with either answer: Keep with it set keeps the files for the rest of the
    // job.
    return ReplaceAnswer{replace, box.IsCheckBoxChecked()};
}

void WindowCopyHost::Show(bool now) {
    const auto time = Clock::now();
    // A newer name overwrites a waiting one: with tracks starting at 0, 100 and 200 ms after a due
    // change, the second is never shown and the third appears at the first pass from 250 ms on.
    if (m_waiting && (now || time - m_shown >= kEvery)) {
        m_show(m_pending);
        m_shown = time;
        m_waiting = false;
    }
    // Timed apart from the name, so that neither change delays the other.
    if (m_percent != m_gauge->GetValue() && (now || time - m_gaugeShown >= kEvery)) {
        m_gauge->SetValue(m_percent);
        m_gaugeShown = time;
    }
}

void ShowCopyOutcome(wxWindow* parent, const CopyJobRecord& job, const std::string& folder) {
    const std::string report = CopyOutcomeReport(job, folder);
    if (!report.empty()) {
        ReportBox box(parent, wxString::FromUTF8(report), wxT("Copy"), wxOK | wxICON_WARNING);
        box.ShowModal();
    }
    if (CopyOutcomeShowsFolder(job)) {
        const char* argv[] = {g_folderOpener, folder.c_str(), nullptr};
        // Asynchronous, so the window does not wait for the opener to exit.
        wxExecute(argv, wxEXEC_ASYNC);
    }
}
