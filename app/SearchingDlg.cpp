#include "app/SearchingDlg.h"

#include "app/ids.h"
#include "app/images.h"
#include "device/session.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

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
    sizer->Add(new wxButton(this, ID_SEARCH_CANCEL, wxT("Cancel")), 0, wxALL, 10);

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
    if (!connected) return;
    m_timer->Stop();
    if (IsModal()) EndModal(wxID_OK);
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
