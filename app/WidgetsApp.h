// The application object: start-up waits for a device (when the preferences
// ask for it), then opens the main window.
#pragma once

#include <wx/app.h>
#include <wx/intl.h>

class WidgetsApp : public wxApp {
public:
    ~WidgetsApp() override;
    bool OnInit() override;

    // Whether main() set GDK_GL for GTK's start-up only (the user had not set
    // it): OnInit, with GTK started, removes it again, so that the programs
    // the window starts (browser, file manager) get the environment as it was.
    static bool s_unsetGdkGl;

private:
    wxLocale m_locale;
};

wxDECLARE_APP(WidgetsApp);
