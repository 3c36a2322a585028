// A message box for a job's report, however long: its first paragraph
// beside the box's sign, the rest in a read-only text that scrolls, and the
// whole box no larger than the screen it is on, so that its OK button is
// always in reach (a plain message box grows with its text, past the
// bottom of a small screen).
#pragma once

#include <wx/dialog.h>
#include <wx/msgdlg.h>

class wxTextCtrl;

// To whoever looks for message boxes (wx's modal dialog hooks, the tests'
// answers) it is one, with the same message, caption and style; what it
// shows is a ReportWindow.
class ReportBox : public wxMessageDialog {
public:
    ReportBox(wxWindow* parent, const wxString& message, const wxString& caption, long style = wxOK | wxICON_WARNING);
    int ShowModal() override;

private:
    wxWindow* m_owner;
};

class ReportWindow : public wxDialog {
public:
    // `style`'s icon flag picks the sign.
    ReportWindow(wxWindow* parent, const wxString& message, const wxString& caption, long style);

    // The text that scrolls, or null when the report is one paragraph.
    wxTextCtrl* Details() const { return m_details; }

private:
    wxTextCtrl* m_details = nullptr;
};
