#include "jobs/report_ui.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/modalhook.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>

#include <algorithm>

namespace {

// Room the window manager's title bar and borders take around the box, and
// a little screen left beside it.
constexpr int kScreenMarginX = 32, kScreenMarginY = 48;
// A comfortable line length, and the fewest lines the text keeps.
constexpr int kWidth = 600, kFewestLines = 4;
constexpr int kGap = 12;

wxArtID SignOf(long style) {
    if (style & wxICON_ERROR) return wxART_ERROR;
    if (style & wxICON_INFORMATION) return wxART_INFORMATION;
    if (style & wxICON_QUESTION) return wxART_QUESTION;
    if (style & wxICON_WARNING) return wxART_WARNING;
    return wxArtID();
}

// How many lines `text` takes in a field `width` pixels wide, its long
// lines wrapped.
int WrappedLines(wxWindow* field, const wxString& text, int width) {
    int lines = 0;
    wxStringTokenizer each(text, wxT("\n"), wxTOKEN_RET_EMPTY_ALL);
    while (each.HasMoreTokens()) {
        const int drawn = field->GetTextExtent(each.GetNextToken()).GetWidth();
        lines += std::max(1, (drawn + width - 1) / std::max(1, width));
    }
    return lines;
}

}  // namespace

ReportBox::ReportBox(wxWindow* parent, const wxString& message, const wxString& caption, long style)
    : wxMessageDialog(parent, message, caption, style), m_owner(parent) {}

int ReportBox::ShowModal() {
    // What a message box would answer to a hook (a test's answer) it
    // answers too, without showing anything.
    WX_HOOK_MODAL_DIALOG();
    ReportWindow window(m_owner, GetMessage(), GetTitle(), GetMessageDialogStyle());
    return window.ShowModal();
}

ReportWindow::ReportWindow(wxWindow* parent, const wxString& message, const wxString& caption, long style)
    : wxDialog(parent, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    // The first paragraph says what happened; the rest lists it.
    const int split = message.Find(wxT("\n\n"));
    const wxString summary = split == wxNOT_FOUND ? message : message.Left(static_cast<size_t>(split));
    const wxString details = split == wxNOT_FOUND ? wxString() : message.Mid(static_cast<size_t>(split) + 2);

    const wxRect area = (parent ? wxDisplay(parent) : wxDisplay()).GetClientArea();
    const int maxWidth = std::max(240, area.width - 2 * kScreenMarginX);
    const int maxHeight = std::max(200, area.height - 2 * kScreenMarginY);
    const int width = std::min(kWidth, maxWidth);

    wxBoxSizer* root = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* top = new wxBoxSizer(wxHORIZONTAL);
    int textWidth = width - 2 * kGap;
    const wxArtID sign = SignOf(style);
    if (!sign.empty()) {
        const wxBitmap bitmap = wxArtProvider::GetBitmap(sign, wxART_MESSAGE_BOX);
        if (bitmap.IsOk()) {
            top->Add(new wxStaticBitmap(this, wxID_ANY, bitmap), 0, wxLEFT | wxTOP, kGap);
            textWidth -= bitmap.GetWidth() + kGap;
        }
    }
    wxStaticText* said = new wxStaticText(this, wxID_ANY, summary);
    said->Wrap(textWidth);
    top->Add(said, 1, wxALL, kGap);
    root->Add(top, 0, wxEXPAND);

    if (!details.empty()) {
        m_details =
            new wxTextCtrl(this, wxID_ANY, details, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE | wxTE_READONLY);
        root->Add(m_details, 1, wxEXPAND | wxLEFT | wxRIGHT, kGap);
    }
    if (wxSizer* buttons = CreateSeparatedButtonSizer(style & (wxOK | wxCANCEL | wxYES_NO)))
        root->Add(buttons, 0, wxEXPAND | wxALL, kGap);
    SetSizer(root);

    if (m_details) {
        // As tall as its lines, as far as the screen allows; what does not
        // fit scrolls.
        const int line = m_details->GetCharHeight() + 2;
        const int fieldWidth = width - 2 * kGap;
        const int lines = WrappedLines(m_details, details, fieldWidth - 32);
        const int fewest = kFewestLines * line + 12;
        m_details->SetMinSize(wxSize(fieldWidth, std::max(fewest, lines * line + 12)));
        Fit();
        const int over = GetSize().GetHeight() - maxHeight;
        if (over > 0) {
            m_details->SetMinSize(wxSize(fieldWidth, std::max(fewest, m_details->GetMinSize().GetHeight() - over)));
            Fit();
        }
        // The user may make it smaller, down to a few lines.
        const wxSize fitted = GetSize();
        m_details->SetMinSize(wxSize(fieldWidth / 2, fewest));
        SetMinSize(root->ComputeFittingWindowSize(this));
        SetSize(fitted);
    } else {
        Fit();
    }
    CentreOnParent();
    if (wxWindow* ok = FindWindow(wxID_OK)) ok->SetFocus();
}
