// A device that stops answering (the simulator's "stall"), through the real
// window: the window's events keep running, the job ends at the stall limit
// with "The iPhone stopped answering.", Stop and Quit end a stalled job
// within a second or so, and once the device answers again the next job
// works on the same attach, without a re-plug.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"

#include "app/ids.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "tests/support/gui/boxes.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// A 10 ms timer: counts the passes of the event loop while a job runs, and
// runs `act` once as soon as `when` holds.
class Watcher : public wxTimer {
public:
    Watcher(WidgetsFrame*& frame, std::function<bool()> when, std::function<void()> act)
        : m_frame(frame), m_when(std::move(when)), m_act(std::move(act)) {
        Start(10);
    }
    void Notify() override {
        if (m_frame && m_frame->IsBusy()) ++ticks;
        if (acted || !m_when()) return;
        acted = true;
        actedAt = Clock::now();
        m_act();
    }
    int ticks = 0;
    bool acted = false;
    Clock::time_point actedAt;

private:
    WidgetsFrame*& m_frame;
    std::function<bool()> m_when;
    std::function<void()> m_act;
};

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class Stalled : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        unsetenv("TUNESLUICE_MOBILEDEVICE");
    }
    void TearDown() override {
        if (sim) sim->Control("resume");
        DestroyAllWindows();
        afc_shutdown();
    }
    void Open(const std::string& description, const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(MakeLibraryFrom(media.path(), description));
        StdoutCapture quiet;
        sim = AttachDevice(media.path(), args);
        ASSERT_NE(sim, nullptr);
        frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
        ASSERT_NE(Probe(frame).library, nullptr);
    }
    std::string Copy() {
        StdoutCapture out;
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        wxTEST_DIALOG(frame->OnCopy(copy), AnswerBox(&boxes, wxID_OK).Optional());
        return out.Take();
    }
    std::string Query() {
        StdoutCapture out;
        Command(frame, ID_QUERY);
        return out.Take();
    }
    bool Writing(const std::string& name) const {
        return ReadFile(PartFilePath(home / ("iphone.backup/" + name))).size() > 0;
    }

    ScopedHome home;
    TempDir media;
    std::unique_ptr<SimDevice> sim;
    WidgetsFrame* frame = nullptr;
    std::vector<ShownBox> boxes;
};

const char kLibrary[] =
    "track title=First size=1000\n"
    "track title=Big size=3000000\n"
    "track title=After size=1000\n";

TEST_F(Stalled, QueryEndsAtTheLimitAndTheNextOneReadsTheSameAttach) {
    Open(kLibrary);
    sim->Control("stall");
    Watcher watch(frame, [] { return false; }, [] {});
    const auto start = Clock::now();
    const std::string printed = Query();
    const double took = Since(start);
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("The iPhone stopped answering."));
    EXPECT_NE(printed.find("Query failed: the iPhone stopped answering.\n"), std::string::npos) << printed;
    EXPECT_GE(took, kStallSeconds - 1.0);
    EXPECT_LT(took, kStallSeconds + 5.0);
    // The window ran its events all along: some hundreds of ticks.
    EXPECT_GT(watch.ticks, 100);

    sim->Control("resume");
    Query();
    ASSERT_NE(Probe(frame).library, nullptr);
    EXPECT_EQ(Probe(frame).list->GetItemCount(), 3);
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Ready to copy."));
}

TEST_F(Stalled, CopyEndsAtTheLimitKeepsNothingOfTheTrackAndTheNextCopyWorks) {
    Open(kLibrary, {"--rate", "2"});
    Command(frame, ID_SELECT_ALL);
    Watcher stall(frame, [this] { return Writing("Big.mp3"); }, [this] { sim->Control("stall"); });
    Copy();
    ASSERT_TRUE(stall.acted);
    const double took = Since(stall.actedAt);
    EXPECT_GE(took, kStallSeconds - 1.0);
    EXPECT_LT(took, kStallSeconds + 5.0);
    EXPECT_EQ(Probe(frame).status->GetLabel(),
              wxT("Copied 1 new track (1.0 KB) to ~/iphone.backup. 2 could not be copied: the iPhone stopped "
                  "answering."));
    EXPECT_EQ(ListCopies(home / "iphone.backup"), "First.mp3\n");
    EXPECT_GT(stall.ticks, 100);

    sim->Control("resume");
    boxes.clear();
    Copy();
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(Probe(frame).status->GetLabel().EndsWith(wxT(" to ~/iphone.backup. 1 was already there.")))
        << Probe(frame).status->GetLabel();
    EXPECT_EQ(ListCopies(home / "iphone.backup"), "After.mp3\nBig.mp3\nFirst.mp3\n");
}

// Stop during a stalled track, and Quit during a stalled query, take effect
// within about a second, not at the stall limit.
TEST_F(Stalled, StopAndQuitDoNotWaitForTheDevice) {
    Open(kLibrary, {"--rate", "2"});
    Command(frame, ID_SELECT_ALL);
    Clock::time_point stopped;
    Watcher stop(frame, [this] { return Writing("Big.mp3"); },
                 [&] {
                     sim->Control("stall");
                     stopped = Clock::now();
                     Command(frame, ID_COPY);  // the button reads Stop
                 });
    Copy();
    ASSERT_TRUE(stop.acted);
    EXPECT_LT(Since(stopped), 3.0);
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Stopped: copied 1 new track (1.0 KB) to ~/iphone.backup."));
    EXPECT_EQ(ListCopies(home / "iphone.backup"), "First.mp3\n");

    // Still stalled: a query, and Quit while it waits.
    Clock::time_point quit;
    Watcher leave(frame, [this] { return frame && frame->IsBusy(); },
                  [&] {
                      quit = Clock::now();
                      Command(frame, ID_QUIT);
                  });
    Query();
    // The window goes: no watcher may look at it any more.
    stop.Stop();
    leave.Stop();
    ASSERT_TRUE(leave.acted);
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }, 5000));
    EXPECT_LT(Since(quit), 3.0);
    frame = nullptr;
}

}  // namespace
