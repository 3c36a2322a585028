// How the main window's boxes fit the screen: the copy report box on a
// small screen. The WindowFit tests run again on a 1024x600 screen
// (tests/CMakeLists.txt).
#include "app/WidgetsFrame.h"
#include "jobs/copy_ui.h"
#include "jobs/report_ui.h"
#include "library/tracks.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/gui/probe.h"
#include "tests/support/memlibrary.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <wx/display.h>
#include <wx/textctrl.h>

#include <string>

namespace {

wxRect Screen() {
    return wxDisplay().GetClientArea();
}

std::string Describe(const wxRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

class Look : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        for (int& d : g_ColSortFlags) d = 0;
    }
    void TearDown() override { DestroyAllWindows(); }

    WidgetsFrame* Open() {
        f = new WidgetsFrame(wxT("Halvorn Tunesluice"));
        WaitIdle(f);
        Pump();
        return f;
    }

    ScopedHome home;
    WidgetsFrame* f = nullptr;
};

}  // namespace

// The box that lists what a copy could not copy scrolls its list and fits
// the screen, its OK button within reach: on a 1024x600 screen too.
TEST_F(Look, WindowFitCopyReportFitsTheScreen) {
    Open();
    MemLibrary lib;
    CopyJobRecord job(40);
    for (int i = 0; i < 40; ++i) {
        Itdb_Track* t = lib.Track(("Track " + std::to_string(i)).c_str());
        job.Record(CopyTask{t, "/F00/T.mp3", L"A band with a long name", L"An album with a long name too",
                            L"Track " + std::to_wstring(i), 1000},
                   CopyReason::kReadError);
    }
    wxRect box, ok, screen;
    int shownLines = 0, lines = 0;
    WhenModal([&] {
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* report = dynamic_cast<ReportWindow*>(w)) {
                box = report->GetScreenRect();
                ok = report->FindWindow(wxID_OK)->GetScreenRect();
                screen = wxDisplay(report).GetClientArea();
                wxTextCtrl* details = report->Details();
                lines = details->GetNumberOfLines();
                shownLines = details->GetClientSize().y / details->GetCharHeight();
                report->EndModal(wxID_OK);
            }
    });
    ShowCopyOutcome(f, job, home / "iphone.backup");
    ASSERT_FALSE(box.IsEmpty());
    EXPECT_TRUE(screen.Contains(box)) << Describe(box) << " on " << Describe(screen);
    EXPECT_TRUE(box.Contains(ok));
    // Twenty tracks and a count: more lines than a small screen shows.
    EXPECT_GE(lines, 21);
    EXPECT_GE(shownLines, 4);
    if (screen.height <= 600) {
        EXPECT_LT(shownLines, lines);
    }
}
