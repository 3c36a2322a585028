// Main-window handlers of the query: snapshot, parse, rebuild.
#include "app/WidgetsFrame.h"

#include "app/ids.h"
#include "common/diag.h"
#include "device/session.h"
#include "device/snapshot.h"
#include "library/TrackListCtrl.h"
#include "library/browser.h"
#include "library/guarded.h"
#include "transfer/copy.h"

#include <gpod/itdb.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace {

// A reason as the end of a sentence: with one full stop.
std::string Sentence(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text + ".";
}

// The status line after a query that found the library.
wxString ReadyText(uint32_t cloudOnly) {
    wxString text = wxT("Ready to copy.");
    if (cloudOnly == 1)
        text += wxT(" 1 item is stored only in the cloud and cannot be copied.");
    else if (cloudOnly > 1)
        text += wxString::Format(wxT(" %u items are stored only in the cloud and cannot be copied."), cloudOnly);
    return text;
}

// The status line after a query that reached the device but could not read
// its library: the cause, not the text for a missing device.
wxString UnreadableText(const std::string& why) {
    return wxString::FromUTF8("The music library on the iPhone could not be read: " + Sentence(why));
}

}  // namespace

void WidgetsFrame::OnRefresh(wxCommandEvent&) {
    const wxString notFound =
        wxT("iPhone/iPod Device: Cannot find iPhone/iPod device. Click Help button for reference");
    wxString outcome = notFound;
    // What the last diagnostic line says of a failed query.
    std::string failure = "no iPhone is connected";
    bool ok = false;
    SnapshotFolder folder;
    if (!connected) {
        // nothing to read: the device text
    } else if (!TakeSnapshotFolder(&folder)) {
        // A fault on this computer, not the device's: say which.
        outcome = wxString::FromUTF8(folder.message);
        failure = folder.message;
    } else {
        m_querying = true;
        m_jobGeneration = afc_generation;
        const std::string udid = afc_udid();
        m_statusText->SetLabel(wxT("Reading the music library from the device\u2026"));
        m_btnHelp->Hide();
        m_topSizer->Layout();
        m_panel->Layout();
        // The window stays alive: the snapshot lets the event loop run after
        // every device request, the reader process while it reads. The busy
        // rule refuses what would touch the tracks meanwhile.
        auto progress = [this](uint64_t done, uint64_t total) {
            if (total > 0) {
                const int percent = GaugePercent(static_cast<int64_t>(done), static_cast<int64_t>(total));
                if (percent != m_gauge->GetValue()) m_gauge->SetValue(percent);
            }
            wxTheApp->Yield(true);
            // Unplugged, or plugged in again: the snapshot would be torn.
            return afc_generation == m_jobGeneration;
        };
        sh_dump(progress);
        // From here the query replaces the library, whatever its outcome.
        // The old one goes once the first block of the largest file is in,
        // while the next ones come (the copy reads a few blocks ahead), not
        // before or after the copy.
        bool released = false;
        size_t largest = 0;
        // The reader reads the database as it comes in, not after.
        // Its tracks are made as they come, during the copy too.
        FollowingReader reader;
        ItdbBuilder builder;
        std::thread removal;
        SnapshotWatch watch;
        watch.files = [&reader, &largest](const auto& files) {
            for (size_t i = 0; i < files.size(); ++i)
                if (files[i].second > files[largest].second) largest = i;
            reader.Start(copy_root, files);
        };
        watch.have = [this, &reader, &builder, &released, &largest](size_t index, uint64_t bytes) {
            reader.Have(index, bytes);
            if (!released && index == largest) {
                released = true;
                ReleaseLibrary();
            }
            reader.Drain([this, &builder](const LibraryRecords& records) { AddPiece(&builder, records); });
        };
        watch.end = [&reader](size_t index, bool whole) { reader.End(index, whole); };
        const int copied = afc_generation == m_jobGeneration ? sh_copy_iTunes_Control(progress, &watch) : 1;
        m_gauge->SetValue(0);
        if (!released) ReleaseLibrary();
        if (copied == -1) {
            failure = "Cannot write to " + copy_root.substr(0, copy_root.rfind('/')) + ": " + g_snapshotError + ".";
            outcome = wxString::FromUTF8(failure);
        } else if (copied == -2) {
            failure = g_snapshotError;
            outcome = UnreadableText(failure);
        } else if (copied == 1) {
            failure = "the iPhone was disconnected during the query";
        } else {
            // The snapshot's copies go while the window makes its list of
            // them: unlinking tens of MB takes tens of milliseconds. Nothing
            // else touches the snapshot meanwhile (the busy rule).
            const auto read = [&removal] {
                try {
                    removal = std::thread([] { sh_remove_dump(); });
                } catch (const std::system_error&) {
                    // removed below
                }
            };
            if (QueryDevice(&copy_root[0], &reader, &builder, read, &failure) == 0) {
                if (wxWindow* query = m_panel->FindWindow(ID_QUERY)) query->Disable();
                outcome = ReadyText(m_cloudOnly);
                m_libraryUdid = udid;
                ok = true;
            } else {
                outcome = UnreadableText(failure);
            }
        }
        // Texts worked out for tracks that never made it are forgotten.
        if (!ok) ReplaceDatabase(nullptr);
        reader.Stop();  // before its files go
        if (removal.joinable())
            removal.join();
        else
            sh_remove_dump();
        ReleaseSnapshotFolder(&folder);
        m_querying = false;
    }
    // Scripts and tests read how the query ended from its last line.
    if (ok)
        diag::Say("Query ended: %u tracks listed, %u only in the cloud.", m_itdb ? g_list_length(m_itdb->tracks) : 0u,
                  m_cloudOnly);
    else
        diag::Say("Query failed: %s", Sentence(failure).c_str());
    m_statusText->SetLabel(outcome);
    // The Help button leads to the tutorial on finding the device.
    m_btnHelp->Show(!ok && outcome == notFound);
    m_topSizer->Layout();
    m_panel->Layout();
    m_listCtrl->SetFocus();
    SettleLayout();
    JobEnded();
}

void WidgetsFrame::ReleaseLibrary() {
    ReplaceDatabase(nullptr);
    wxTheApp->Yield(true);  // freeing a large database takes a while
    // Emptying the panes of thousands of entries takes a while too.
    ClearPanes();
    m_cloudOnly = 0;
}

void WidgetsFrame::AddPiece(ItdbBuilder* builder, const LibraryRecords& records) {
    const size_t before = builder->Tracks().size();
    if (!builder->AddTracks(records) || m_itdb) return;
    Browser().index.Prepare(builder->Database(), builder->Tracks().data() + before, builder->Tracks().size() - before);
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

int WidgetsFrame::QueryDevice(char* root, FollowingReader* reader, ItdbBuilder* builder,
                              const std::function<void()>& read, std::string* why) {
    if (m_itdb) ReleaseLibrary();
    const auto idle = [this] { PassEventsWhenDue(); };
    // The tracks are made as they come in, while the reader reads on.
    ItdbBuilder plain;
    if (!reader || !reader->Usable() || !builder) builder = &plain;
    const auto gathered = [this, builder](const LibraryRecords& records) { AddPiece(builder, records); };
    Handover answer;
    if (builder != &plain) {
        answer = reader->Finish(idle, gathered);
    } else {
        // A file that came shorter than told, or no reader that followed:
        // the snapshot is whole now, and is read as it is.
        if (reader) reader->Stop();
        answer = ReadLibraryGuarded(root, idle, gathered);
    }
    if (read) read();
    if (!answer.ok) {
        if (why) *why = answer.why;
        return -1;
    }
    Itdb_iTunesDB* itdb = builder->Finish(answer.records, idle);
    const uint32_t cloudOnly = answer.records.cloud_only;
    answer.records = LibraryRecords();  // the database holds all of it now
    if (!itdb) {
        diag::Say("For some unknown reason, the itdb is NULL.");
        if (why) *why = "the tracks read could not be made into a library";
        return -1;
    }
    PassEventsWhenDue();  // between the decode and the rebuild
    // Nothing of the window runs from here to the end of the rebuild: the
    // rows and the panes change together.
    ReplaceDatabase(itdb);
    m_cloudOnly = cloudOnly;
    RebuildList();
    return 0;
}
