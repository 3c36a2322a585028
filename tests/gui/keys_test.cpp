// The keys of a GNOME program pressed on the (virtual) keyboard of the real
// window: F5 and Ctrl+R query, Ctrl+A selects every row in the list and only
// there, Ctrl+Q quits, during a copy by stopping it first.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"

#include "app/ids.h"
#include "device/session.h"
#include "jobs/copy_ui.h"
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
#include <wx/listbox.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

class Keys : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        unsetenv("TUNESLUICE_MOBILEDEVICE");
    }
    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        g_folderOpener = "xdg-open";
        if (sim) {
            EXPECT_EQ(sim->Stat("refused_modifications"), 0);
        }
    }

    // The device with `description`'s library and the window that read it,
    // active, the pointer over its list.
    void Open(const std::string& description, const std::vector<std::string>& args = {}) {
        std::string error;
        ASSERT_TRUE(MakeLibraryFrom(media.path(), description, &error)) << error;
        StdoutCapture quiet;
        sim = AttachDevice(media.path(), args);
        ASSERT_NE(sim, nullptr);
        f = new WidgetsFrame(wxT("Halvorn Tunesluice"));
        Pump();
        ASSERT_NE(Probe(f).library, nullptr);
        ASSERT_TRUE(PumpUntil([this] { return f->IsActive(); }));
        wxUIActionSimulator().MouseMove(Probe(f).list->GetScreenRect().GetPosition() + wxPoint(40, 40));
        Pump(50);
    }

    int Selected() const {
        const std::vector<char> marks = Probe(f).list->SelectionMarks();
        return static_cast<int>(std::count(marks.begin(), marks.end(), 1));
    }

    ScopedHome home;
    TempDir media;
    std::unique_ptr<SimDevice> sim;
    WidgetsFrame* f = nullptr;
};

const char kThree[] =
    "track title=First size=1000\n"
    "track title=Second size=1000\n"
    "track title=Third size=1000\n";

TEST_F(Keys, CtrlASelectsEveryRowInTheListOnly) {
    Open(kThree);
    wxUIActionSimulator sim;
    // In a pane the key is the pane's.
    Command(f, ID_UNSELECT_ALL);
    Probe(f).artists->SetFocus();
    Pump(50);
    sim.Char('a', wxMOD_CONTROL);
    Pump(300);
    EXPECT_EQ(Selected(), 0);
    // In the list it selects every row.
    Probe(f).list->SetFocus();
    Pump(50);
    sim.Char('a', wxMOD_CONTROL);
    EXPECT_TRUE(PumpUntil([this] { return Selected() == 3; }, 3000)) << Selected();
}

TEST_F(Keys, F5AndCtrlRQueryThePhoneAgain) {
    Open(kThree);
    StdoutCapture quiet;
    for (int modifier : {int(wxMOD_NONE), int(wxMOD_CONTROL)}) {
        const long long walks = sim->Stat("afc_requests_READ_DIR");
        wxUIActionSimulator().Char(modifier == wxMOD_NONE ? int(WXK_F5) : int('r'), modifier);
        EXPECT_TRUE(PumpUntil([&] { return sim->Stat("afc_requests_READ_DIR") > walks && !f->IsBusy(); }, 10000))
            << modifier;
    }
    EXPECT_EQ(Probe(f).list->GetItemCount(), 3);
}

// As the close box does: the copy stops after its block, leaves no part
// file, and the window closes once the job has ended, with no report.
TEST_F(Keys, CtrlQDuringACopyStopsItAndClosesTheWindowAfter) {
    Open(
        "track title=First size=1000\n"
        "track title=Big size=3000000\n"
        "track title=After size=1000\n",
        {"--rate", "2"});
    g_folderOpener = "true";
    const std::string dest = home / "iphone.backup/";
    bool pressed = false;
    wxTimer press;
    press.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (pressed || ReadFile(PartFilePath(dest + "Big.mp3")).empty()) return;
        pressed = true;
        wxUIActionSimulator().Char('q', wxMOD_CONTROL);
    });
    press.Start(5);
    std::vector<ShownBox> boxes;
    {
        StdoutCapture quiet;
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        wxTEST_DIALOG(f->OnCopy(copy), AnswerBox(&boxes, wxID_OK).Optional());
    }
    press.Stop();
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }, 5000));
    f = nullptr;
    EXPECT_EQ(ListCopies(dest), "First.mp3\n");
}

}  // namespace
