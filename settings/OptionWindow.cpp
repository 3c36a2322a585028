// The preferences dialog and its apply step on the main window.
#include "app/WidgetsFrame.h"

void WidgetsFrame::OnOption(wxCommandEvent&) {}
