// The small modal dialog shown at start-up until a device session is open.
// It polls `connected` on a timer and ends by itself when it turns true; the
// user may give up with Cancel or the close box.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

class SearchingDlg : public wxDialog {
public:
    explicit SearchingDlg(wxWindow* parent);
    ~SearchingDlg() override;

    void OnTimer(wxTimerEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    wxTimer* m_timer;

private:
    wxDECLARE_EVENT_TABLE();
};
