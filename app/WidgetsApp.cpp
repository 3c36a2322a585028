#include "app/WidgetsApp.h"

#include "app/WidgetsFrame.h"
#include "settings/uisetting.h"

#include <wx/log.h>

#include <sys/stat.h>

#include <cstdlib>

WidgetsApp::~WidgetsApp() = default;

bool WidgetsApp::OnInit() {
    if (!wxAppConsole::OnInit()) return false;
    {
        // The result is ignored: a locale the system lacks changes nothing
        // further, and must not pop up a log window on the way.
        wxLogNull quiet;
        m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT);
    }

    _load_uisetting();
    if (const char* home = std::getenv("HOME")) mkdir(home, 0777);

    new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
    return true;
}
