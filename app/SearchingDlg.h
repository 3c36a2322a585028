// The small modal dialog shown at start-up, when the preferences ask for
// it, until a device session is open. It polls `connected` on a timer and
// ends by itself when it turns true; the user may stop waiting with Cancel,
// Escape or the close box (the main window then opens without a phone).
// While the phone is asked to trust this computer, a line below the texts
// says what it needs.
#pragma once

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/timer.h>

class SearchingDlg : public wxDialog {
public:
    explicit SearchingDlg(wxWindow* parent);
    ~SearchingDlg() override;

    void OnTimer(wxTimerEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    wxTimer* m_timer;
    // What the phone needs from its user, wrapped to the dialog's width;
    // hidden while nothing is asked.
    wxStaticText* m_pairingText;

private:
    void ShowPairing();

    wxString m_pairingShown;  // the text as said, before wrapping

    wxDECLARE_EVENT_TABLE();
};
