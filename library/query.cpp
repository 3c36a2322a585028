// Main-window handlers of the query: snapshot, parse, rebuild.
#include "app/WidgetsFrame.h"

#include "app/ids.h"
#include "common/diag.h"
#include "device/session.h"
#include "device/snapshot.h"
#include "library/TrackListCtrl.h"

#include <gpod/itdb.h>

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <cstdlib>

void WidgetsFrame::OnRefresh(wxCommandEvent&) {
    const wxString failure =
        wxT("iPhone/iPod Device: Cannot find iPhone/iPod device. Click Help button for reference");
    bool ok = false;
    // Without HOME there is no place for the snapshot: the query fails
    // rather than write below the current folder or the file-system root.
    const char* home = std::getenv("HOME");
    if (connected && home && *home) {
        copy_root = std::string(home) + "/iphone.backup" + "/temp";
        sh_dump();
        sh_copy_iTunes_Control();
        if (QueryDevice(&copy_root[0]) == 0) {
            if (wxWindow* query = m_panel->FindWindow(ID_QUERY)) query->Disable();
            ok = true;
        }
        sh_remove_dump();
    }
    if (ok) {
        m_statusText->SetLabel(wxT("Ready to copy."));
        m_btnHelp->Hide();
    } else {
        m_statusText->SetLabel(failure);
        m_btnHelp->Show();
    }
    m_topSizer->Layout();
    m_panel->Layout();
    m_listCtrl->SetFocus();
}

int WidgetsFrame::QueryDevice(char* root) {
    ReplaceDatabase(nullptr);
    GError* error = nullptr;
    Itdb_iTunesDB* itdb = itdb_parse(root, &error);
    if (error) {
        if (error->message) diag::Say("%s", error->message);
        g_error_free(error);
    }
    if (!itdb) {
        diag::Say("For some unknown reason, the itdb is NULL.");
        return -1;
    }
    ReplaceDatabase(itdb);
    RebuildList();
    return 0;
}
