#include "tests/support/gui/drive.h"
#include "tests/support/gui/probe.h"

#include "app/WidgetsFrame.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "tests/support/simdevice.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/listbox.h>
#include <wx/stopwatch.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include <cstdio>
#include <cstdlib>

namespace {

class DriverApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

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

bool StartWx(int& argc, char** argv) {
    wxApp::SetInstance(new DriverApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "cannot start wx (no display? run under tests/support/with-xvfb)\n");
        return false;
    }
    return true;
}

void StopWx() {
    DestroyAllWindows();
    wxEntryCleanup();
}

std::unique_ptr<SimDevice> AttachDevice(const std::string& media, const std::vector<std::string>& args) {
    auto sim = std::make_unique<SimDevice>(media, args);
    sim->UseInThisProcess();
    unsetenv("TUNESLUICE_MOBILEDEVICE");  // the build tree's device library
    if (afc_main() != 0 || !PumpUntil([] { return connected; }, 10000)) return nullptr;
    return sim;
}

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

void WaitIdle(wxWindow* w) {
    for (int i = 0; i < 2; ++i) {
        wxTheApp->Yield(true);
        w->Update();
        wxTheApp->ProcessPendingEvents();
    }
}

void WhenModal(std::function<void()> action) {
    auto* t = new OneShot(std::move(action));
    t->m_outer = wxEventLoopBase::GetActive();
    t->Start(20);
}

void DestroyAllWindows() {
    for (wxWindowList::iterator it = wxTopLevelWindows.begin(); it != wxTopLevelWindows.end(); ++it) (*it)->Destroy();
    PumpUntil([] { return wxTopLevelWindows.empty(); }, 2000);
}

bool IsShownOnScreen(wxWindow* w) {
    return w && w->IsShownOnScreen();
}

void Choose(wxListBox* box, int entry) {
    box->SetSelection(entry);
    wxCommandEvent ev(wxEVT_LISTBOX, box->GetId());
    ev.SetEventObject(box);
    ev.SetInt(entry);
    box->HandleWindowEvent(ev);
}

void Command(wxWindow* w, int id) {
    wxCommandEvent ev(wxEVT_MENU, id);
    ev.SetEventObject(w);
    w->HandleWindowEvent(ev);
}

void ClickHeader(WidgetsFrame* f, int col) {
    wxListEvent ev(wxEVT_LIST_COL_CLICK, Probe(f).list->GetId());
    ev.SetEventObject(Probe(f).list);
    ev.m_col = col;
    Probe(f).list->HandleWindowEvent(ev);
}

void ClickRow(WidgetsFrame* f, long row, bool shift) {
    Probe(f).list->EnsureVisible(row);
    WaitIdle(f);
    wxRect r;
    Probe(f).list->GetItemRect(row, r);
    wxUIActionSimulator sim;
    sim.MouseMove(Probe(f).list->GetScreenPosition() + r.GetPosition() + wxPoint(20, r.height / 2));
    if (shift) sim.KeyDown(WXK_SHIFT);
    sim.MouseClick();
    if (shift) sim.KeyUp(WXK_SHIFT);
    for (int i = 0; i < 20; ++i) {
        WaitIdle(f);
        wxMilliSleep(5);
    }
}
