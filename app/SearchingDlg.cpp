#include "app/SearchingDlg.h"

#include "app/ids.h"
#include "app/images.h"
#include "device/session.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

// clang-format off
wxBEGIN_EVENT_TABLE(SearchingDlg, wxDialog)
    EVT_TIMER(ID_SEARCH_TIMER, SearchingDlg::OnTimer)
    EVT_BUTTON(ID_SEARCH_CANCEL, SearchingDlg::OnCancel)
    EVT_CLOSE(SearchingDlg::OnClose)
wxEND_EVENT_TABLE()
// clang-format on

SearchingDlg::SearchingDlg(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxT("Searching for iPhone/iPod Touch..."), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(bannerimage)), 0, wxALL, 8);
    sizer->Add(new wxStaticText(this, wxID_ANY, wxT("Halvorn Tunesluice works with iTunes 7.3 or above. ")), 0,
               wxALL, 5);
    sizer->Add(new wxStaticText(this, wxID_ANY,
                                wxT("Make sure your computer has the right version of iTunes installed.")),
               0, wxALL, 5);
    sizer->Add(new wxStaticText(this, wxID_ANY, wxT("Seaching for iPhone/iPod Touch... . Please wait.")), 0, wxALL,
               5);
    m_pairingText = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_pairingText->SetFont(m_pairingText->GetFont().Bold());
    m_pairingText->Hide();
    sizer->Add(m_pairingText, 0, wxALL, 5);
    sizer->Add(new wxButton(this, ID_SEARCH_CANCEL, wxT("Cancel")), 0, wxALL, 10);
    // Escape is Cancel (there is no button with the standard cancel id).
    SetEscapeId(ID_SEARCH_CANCEL);

    SetSizer(sizer);
    sizer->SetSizeHints(this);
    sizer->Fit(this);
    CentreOnScreen(wxBOTH);
    Raise();

    m_timer = new wxTimer(this, ID_SEARCH_TIMER);
    m_timer->Start(200, wxTIMER_CONTINUOUS);
}

SearchingDlg::~SearchingDlg() {
    m_timer->Stop();
    delete m_timer;
}

void SearchingDlg::OnTimer(wxTimerEvent&) {
    if (!connected) {
        ShowPairing();
        return;
    }
    m_timer->Stop();
    if (IsModal()) EndModal(wxID_OK);
}

void SearchingDlg::ShowPairing() {
    wxString text;
    switch (pairing) {
    case Pairing::None:
        break;
    case Pairing::WaitingForTrust:
        text = wxT("Unlock your iPhone and tap Trust.");
        break;
    case Pairing::Locked:
        text = wxT("Unlock your iPhone.");
        break;
    case Pairing::Refused:
        text = wxT("This computer was not trusted. Unplug and re-plug the iPhone to be asked again.");
        break;
    }
    if (text == m_pairingShown) return;
    m_pairingShown = text;
    bool show = !text.empty();
    m_pairingText->SetLabel(text);
    // Within the banner's width, so the dialog keeps its width.
    m_pairingText->Wrap(463);
    m_pairingText->Show(show);
    // The dialog takes the size its contents need, the line or not.
    GetSizer()->SetSizeHints(this);
    Fit();
    Layout();
}

void SearchingDlg::OnCancel(wxCommandEvent&) {
    m_timer->Stop();
    EndModal(wxID_CANCEL);
}

void SearchingDlg::OnClose(wxCloseEvent& event) {
    // The close box ends the dialog like Cancel; the default handling ends
    // the modal run with wxID_CANCEL.
    m_timer->Stop();
    event.Skip();
}
