// About box and the vendor's web pages.
#include "app/WidgetsFrame.h"

#include "app/images.h"
#include "common/diag.h"

#include <wx/aboutdlg.h>
#include <wx/generic/aboutdlgg.h>
#include <wx/hyperlink.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/utils.h>

#if !defined(TUNESLUICE_VERSION) || !defined(VENDOR_SITE_URL) || !defined(SUPPORT_SITE_URL) || \
    !defined(ABOUT_COPYRIGHT) || !defined(ABOUT_DEVELOPER) || !defined(ABOUT_LICENCE)
#error "the version, the web addresses and the About texts come from the build"
#endif

namespace {

// Opening a page hands the address to the desktop and returns. Where no
// browser can be started the window says nothing (there is nothing in it to
// do about that); wx would say it in an error box, so its log is held off and
// the failure goes to standard output.
void OpenPage(const wxString& url) {
    bool started;
    {
        wxLogNull quiet;
        started = wxLaunchDefaultBrowser(url);
    }
    if (!started) diag::Say("Cannot start a web browser for %s", static_cast<const char*>(url.utf8_str()));
}

}  // namespace

void WidgetsFrame::OnAbout(wxCommandEvent&) {
    wxAboutDialogInfo info;
    info.SetName(wxT("Halvorn Tunesluice"));
    info.SetVersion(wxString::FromUTF8(TUNESLUICE_VERSION));
    info.SetIcon(wxIcon(iconimage));
    info.SetWebSite(wxString::FromUTF8(VENDOR_SITE_URL));
    info.SetCopyright(wxString::FromUTF8(ABOUT_COPYRIGHT));
    info.AddDeveloper(wxString::FromUTF8(ABOUT_DEVELOPER));
    info.SetLicence(wxString::FromUTF8(ABOUT_LICENCE));

    // wxAboutBox on GTK hands the record to the desktop's own About window,
    // which stays open beside the main window; the toolkit's generic box is
    // the one that shows the web site as a link and runs modally.
    wxGenericAboutDialog box(info, this);
    // The link opens its page as the Help menu's commands do (wx's own
    // handling would report a failure in a box).
    box.Bind(wxEVT_HYPERLINK, [](wxHyperlinkEvent& event) { OpenPage(event.GetURL()); });
    box.ShowModal();
}

void WidgetsFrame::OnHelp(wxCommandEvent&) {
    OpenPage(wxString::FromUTF8(VENDOR_SITE_URL) + wxT("/sluicehelp/tutorial.htm"));
}

void WidgetsFrame::OnSupport(wxCommandEvent&) {
    OpenPage(wxString::FromUTF8(SUPPORT_SITE_URL));
}

void WidgetsFrame::OnWeb(wxCommandEvent&) {
    OpenPage(wxString::FromUTF8(VENDOR_SITE_URL));
}
