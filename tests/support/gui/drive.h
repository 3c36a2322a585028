// Driving the real windows for tests and benchmarks: starting wx on the
// display the launcher gives (tests/support/with-xvfb), running its event
// loop, and the user's commands sent the way the controls send them.
#pragma once

#include <wx/timer.h>
#include <wx/window.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class SimDevice;
class wxListBox;
class WidgetsFrame;

// Starts wx with an application object that opens no window, on the current
// display. Returns false (with a line on stderr) when there is none.
bool StartWx(int& argc, char** argv);
// Destroys every top-level window, then ends wx.
void StopWx();

// The simulated device over the folder `media` (with the simulator's `args`),
// used by this process's device layer, which is started and given up to 10 s
// to open a session, as start-up leaves it; null when no session came. The
// device layer says what it does on standard output.
std::unique_ptr<SimDevice> AttachDevice(const std::string& media, const std::vector<std::string>& args = {});

// Runs the event loop for about `ms` milliseconds (at least one pass).
void Pump(int ms = 50);
// Runs the event loop until `done` holds or `ms` elapse; returns done().
bool PumpUntil(const std::function<bool()>& done, int ms = 5000);
// Lets every pending event, repaints of `w` included, run.
void WaitIdle(wxWindow* w);
// Runs `action` from the event loop as soon as a modal dialog or menu is up,
// e.g. to press its buttons; call before the code that shows it.
void WhenModal(std::function<void()> action);
// Runs `act` once from the event loop as soon as `when` holds, e.g. while a
// job lets the events run between its blocks.
class Once : public wxTimer {
public:
    Once(std::function<bool()> when, std::function<void()> act) : m_when(std::move(when)), m_act(std::move(act)) {
        Start(5);
    }
    void Notify() override {
        if (m_done || !m_when()) return;
        m_done = true;
        Stop();
        m_act();
    }
    bool Done() const { return m_done; }

private:
    std::function<bool()> m_when;
    std::function<void()> m_act;
    bool m_done = false;
};
// Destroys every top-level window and lets pending deletions happen.
void DestroyAllWindows();
// The shown/hidden state a user sees.
bool IsShownOnScreen(wxWindow* w);

// The selection event a click on entry `entry` of a list box sends.
void Choose(wxListBox* box, int entry);
// A menu command, as the menu or its accelerator sends it to the window.
void Command(wxWindow* w, int id);
// A click on the file list's header at column position `col`.
void ClickHeader(WidgetsFrame* f, int col);
// A real click on a row through the display, scrolled into view first, with
// Shift held or not.
void ClickRow(WidgetsFrame* f, long row, bool shift);

// Test failures show a window's texts as text.
inline void PrintTo(const wxString& text, std::ostream* os) {
    *os << '"' << text.ToStdString(wxConvUTF8) << '"';
}
