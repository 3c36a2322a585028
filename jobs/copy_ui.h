// The copy job's window side: the track being copied and the gauge, the
// question before a file is replaced, and the outcome's box and folder.
#pragma once

#include "jobs/copy.h"

#include <chrono>
#include <functional>
#include <string>

class wxGauge;
class wxStaticText;
class wxWindow;

// What shows the destination folder when the job ends; the folder is passed
// as one argument, never through a shell.
extern const char* g_folderOpener;  // "xdg-open"

// The status line while the list is of another iPhone than the one connected.
extern const char kOtherDeviceText[];

// A copy job run by a window. What it shows changes at most four times a
// second: each change costs a layout or a repaint (a few milliseconds under
// X, more than a small track takes to copy); a track that takes longer
// still shows its own name after that time.
class WindowCopyHost : public CopyHost {
public:
    // `show` puts a text on the status line and lays it out; `pass` lets the
    // window's events run when a pass is due; `stop` tells whether the user
    // asked to stop.
    WindowCopyHost(wxWindow* parent, wxGauge* gauge, std::function<void(const std::string&)> show,
                   std::function<void()> pass, std::function<bool()> stop);

    void Pass() override;
    bool StopRequested() const override { return m_stop(); }
    void TrackStarted(const CopyTask& task) override;
    void Progress(int64_t done, int64_t total) override;
    ReplaceAnswer AskReplace(const CopyTask& task, const std::string& path) override;

private:
    using Clock = std::chrono::steady_clock;
    void Show(bool now);

    static constexpr std::chrono::milliseconds kEvery{250};
    wxWindow* m_parent;
    wxGauge* m_gauge;
    std::function<void(const std::string&)> m_show;
    std::function<void()> m_pass;
    std::function<bool()> m_stop;
    std::string m_pending;
    bool m_waiting = false;
    int m_percent = 0;
    Clock::time_point m_shown, m_gaugeShown;
};

// After a job: the box that lists what was not copied (when anything was
// not), then the destination folder in the file manager (when the outcome
// shows it).
void ShowCopyOutcome(wxWindow* parent, const CopyJobRecord& job, const std::string& folder);
