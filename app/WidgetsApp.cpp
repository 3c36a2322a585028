#include "app/WidgetsApp.h"

#include "app/SearchingDlg.h"
#include "app/WidgetsFrame.h"
#include "device/session.h"
#include "settings/backup.h"
#include "settings/keyfile.h"
#include "settings/uisetting.h"

#include <wx/log.h>

#include <cstdlib>

bool WidgetsApp::s_unsetGdkGl = false;

WidgetsApp::~WidgetsApp() = default;

bool WidgetsApp::OnInit() {
    // GTK has read GDK_GL while it started, before this.
    if (s_unsetGdkGl) unsetenv("GDK_GL");
    if (!wxAppConsole::OnInit()) return false;
    {
        // The result is ignored: a locale the system lacks changes nothing
        // further, and must not pop up a log window on the way.
        wxLogNull quiet;
        m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT);
    }

    // Without the device library no device ever arrives; the dialog then
    // waits until the user cancels.
    afc_main();

    SearchingDlg* searching = new SearchingDlg(nullptr);
    searching->ShowModal();
    if (!connected) {
        // A cancelled search ends the program silently and successfully:
        // wx 3.2 turns a false OnInit into exit status 255, so leave through
        // an empty main loop instead, which ends with status 0.
        searching->Destroy();
        CallAfter([this] { ExitMainLoop(); });
        return true;
    }

    // HOME is not made when it is missing: a query or a copy then says so,
    // rather than fill a home folder nobody has.
    _load_uisetting();
    g_keys.Load();
    AdoptDefaultLayout();

    new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
    searching->Destroy();
    return true;
}
