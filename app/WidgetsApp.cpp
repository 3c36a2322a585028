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

    // HOME is not made when it is missing: a query or a copy then says so,
    // rather than fill a home folder nobody has.
    _load_uisetting();
    g_keys.Load();
    AdoptDefaultLayout();

    // Without the device library no device ever arrives; the window then
    // says that no iPhone is connected.
    afc_main();

    // The search dialog waits for a phone first when the preferences ask
    // for it. Found or not (Cancel), the main window opens, and follows the
    // phone from then on.
    SearchingDlg* searching = nullptr;
    if (g_ui.search_at_startup != 0) {
        searching = new SearchingDlg(nullptr);
        searching->ShowModal();
    }
    new WidgetsFrame(wxT("Halvorn Tunesluice"));
    if (searching) searching->Destroy();
    return true;
}
