// Main-window handlers of the copy job.
#include "app/WidgetsFrame.h"

void WidgetsFrame::OnCopy(wxCommandEvent&) {}

int WidgetsFrame::CopyFile(wxString, wxString, wxString, wxString, wxString, int64_t, int64_t, int64_t) {
    return 4;
}
