// The live query: on a slow simulated link the window's events keep running
// while the database is copied and read, the gauge and the status line say
// what happens, and a pane click meanwhile is refused, not kept for later.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"

#include "app/ids.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <functional>
#include <memory>

namespace {

// A 10 ms timer that runs `tick` each time the event loop lets it fire.
class Ticker : public wxTimer {
public:
    explicit Ticker(std::function<void()> tick) : m_tick(std::move(tick)) { Start(10); }
    void Notify() override { m_tick(); }

private:
    std::function<void()> m_tick;
};

TEST(LiveQuery, EventsRunAndAPaneClickIsRefusedNotQueued) {
    _init_uisetting(&g_ui);
    unsetenv("TUNESLUICE_MOBILEDEVICE");
    ScopedHome home;
    TempDir media;
    // About 24 MB of iTunesDB: at 16 MB/s its transfer takes 1.5 s in 1 MB
    // requests of about 60 ms each.
    std::string error;
    ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "16000", "--artists", "40", "--no-media"}, &error)) << error;
    std::unique_ptr<SimDevice> sim;
    {
        StdoutCapture quiet;
        sim = AttachDevice(media.path(), {"--rate", "16"});
    }
    ASSERT_NE(sim, nullptr);
    WidgetsFrame* f;
    {
        StdoutCapture quiet;
        f = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
    }
    const int rows = Probe(f).list->GetItemCount();
    ASSERT_EQ(rows, 16000);
    ASSERT_GT(Probe(f).artists->GetCount(), 2u);

    // During the next query: count the ticks, note what the window shows,
    // and once the transfer is under way click an artist and queue a click.
    // The old library went as the new one began to come in, so the click
    // reaches the handler without a selection.
    int ticks = 0, maxGauge = 0, rowsBeforeClick = -1, rowsAfterClick = -1;
    unsigned artistsDuring = 0;
    bool clicked = false;
    wxString status;
    Ticker ticker([&] {
        if (!f->IsBusy()) return;
        ++ticks;
        maxGauge = std::max(maxGauge, Probe(f).gauge->GetValue());
        if (!clicked && Probe(f).gauge->GetValue() > 0) {
            clicked = true;
            status = Probe(f).status->GetLabel();  // while the database comes
            rowsBeforeClick = Probe(f).list->GetItemCount();
            artistsDuring = Probe(f).artists->GetCount();
            wxCommandEvent now(wxEVT_LISTBOX, Probe(f).artists->GetId());
            now.SetEventObject(Probe(f).artists);
            now.SetInt(1);
            Probe(f).artists->HandleWindowEvent(now);
            auto* queued = new wxCommandEvent(wxEVT_LISTBOX, Probe(f).artists->GetId());
            queued->SetInt(1);
            Probe(f).artists->GetEventHandler()->QueueEvent(queued);
            rowsAfterClick = Probe(f).list->GetItemCount();
        }
    });
    {
        StdoutCapture quiet;
        wxCommandEvent menu(wxEVT_MENU, ID_QUERY);
        f->OnRefresh(menu);
    }
    ticker.Stop();
    EXPECT_GE(ticks, 20);
    EXPECT_GT(maxGauge, 0);
    EXPECT_EQ(status, wxT("Reading the music library from the device\u2026"));
    ASSERT_TRUE(clicked);
    EXPECT_EQ(rowsBeforeClick, 0);
    EXPECT_EQ(artistsDuring, 0u);
    EXPECT_EQ(rowsAfterClick, rowsBeforeClick);  // the click changed nothing

    // Nothing of the click waits to run: with an artist selected now, a
    // click kept for later would narrow the list.
    EXPECT_EQ(Probe(f).status->GetLabel(), wxT("Ready to copy."));
    Probe(f).artists->SetSelection(1);
    Pump(200);
    EXPECT_EQ(Probe(f).list->GetItemCount(), rows);
    // Now that the query is over the same click narrows the list.
    Choose(Probe(f).artists, 1);
    EXPECT_LT(Probe(f).list->GetItemCount(), rows);

    DestroyAllWindows();
    afc_shutdown();
    EXPECT_EQ(sim->Stat("refused_modifications"), 0);
}

}  // namespace
