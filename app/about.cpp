// About box and the vendor's web pages.
#include "app/WidgetsFrame.h"

void WidgetsFrame::OnAbout(wxCommandEvent&) {}
void WidgetsFrame::OnHelp(wxCommandEvent&) {}
void WidgetsFrame::OnSupport(wxCommandEvent&) {}
void WidgetsFrame::OnWeb(wxCommandEvent&) {}
