// Test entry for the window tests: starts wx on the Xvfb display the launcher
// provides, turns wx assertions into test failures, and runs every test.
#include "tests/gui/gui_support.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/stopwatch.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <cstring>

namespace {

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE() << "wx assertion at " << file << ":" << line << " in " << func << ": " << cond << " " << msg;
}

class OneShot : public wxTimer {
public:
    explicit OneShot(std::function<void()> f) : m_f(std::move(f)) {}
    void Notify() override {
        // Wait until a modal loop runs (dialog or popup menu) before acting.
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        bool modal = wxTheApp && loop && loop != m_outer;
        if (!modal && ++m_ticks < 200) return;
        Stop();
        auto f = std::move(m_f);
        delete this;
        f();
    }
    wxEventLoopBase* m_outer = nullptr;

private:
    std::function<void()> m_f;
    int m_ticks = 0;
};

}  // namespace

void Pump(int ms) {
    wxStopWatch sw;
    do {
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        wxMilliSleep(5);
    } while (sw.Time() < ms);
}

bool PumpUntil(const std::function<bool()>& done, int ms) {
    wxStopWatch sw;
    while (!done()) {
        if (sw.Time() > ms) return done();
        Pump(10);
    }
    return true;
}

void WhenModal(std::function<void()> action) {
    auto* t = new OneShot(std::move(action));
    t->m_outer = wxEventLoopBase::GetActive();
    t->Start(20);
}

void DestroyAllWindows() {
    for (wxWindowList::iterator it = wxTopLevelWindows.begin(); it != wxTopLevelWindows.end(); ++it)
        (*it)->Destroy();
    PumpUntil([] { return wxTopLevelWindows.empty(); }, 2000);
}

bool IsShownOnScreen(wxWindow* w) {
    return w && w->IsShownOnScreen();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (listing) return RUN_ALL_TESTS();

    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        fprintf(stderr, "cannot start wx (no display?)\n");
        return 1;
    }
    wxSetAssertHandler(FailOnAssert);
    wxLog::SetActiveTarget(new wxLogStderr);
    // An outer loop, so that modal dialogs and wxYield nest as in the program.
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    int rc = RUN_ALL_TESTS();
    DestroyAllWindows();
    wxEntryCleanup();
    return rc;
}
