// Main-window handlers of the query: snapshot, parse, rebuild.
#include "app/WidgetsFrame.h"

void WidgetsFrame::OnRefresh(wxCommandEvent&) {}

int WidgetsFrame::QueryDevice(char*) {
    return -1;
}
