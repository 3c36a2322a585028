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
    EVT_BUTTON(wxID_CANCEL, SearchingDlg::OnCancel)
    EVT_CLOSE(SearchingDlg::OnClose)
wxEND_EVENT_TABLE()
// clang-format on

SearchingDlg::SearchingDlg(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxT("Searching for iPhone/iPod Touch..."), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(bannerimage)), 0, wxALL, 8);
    static const wxChar* const texts[] = {
        wxT("Connect your iPhone or iPod touch to this computer with its USB cable."),
        wxT("Unlock it. When it asks whether to trust this computer, tap Trust."),
        wxT("Searching for the iPhone\u2026"),
    };
    for (const wxChar* text : texts) sizer->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALL, 5);
    m_pairingText = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_pairingText->SetFont(m_pairingText->GetFont().Bold());
    m_pairingText->Hide();
    sizer->Add(m_pairingText, 0, wxALL, 5);
    // The button row as the toolkit orders it: on GTK a lone Cancel sits at
    // the right end. Escape is Cancel too.
    wxStdDialogButtonSizer* buttons = new wxStdDialogButtonSizer;
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    buttons->Realize();
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);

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
    const char* request = PairingRequestText(pairing);
    const wxString text = request ? wxString::FromUTF8(request) : wxString();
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
