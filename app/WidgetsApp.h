// The application object: start-up waits for a device, then opens the main window.
#pragma once

#include <wx/app.h>
#include <wx/intl.h>

class WidgetsApp : public wxApp {
public:
    ~WidgetsApp() override;
    bool OnInit() override;

private:
    wxLocale m_locale;
};

wxDECLARE_APP(WidgetsApp);
