#include "tests/gui/preferences_support.h"
#include "tests/support/gui/probe.h"
#include "tests/support/gui/boxes.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>
#include <wx/collpane.h>
#include <wx/generic/aboutdlgg.h>
#include <wx/hyperlink.h>
#include <wx/log.h>
#include <wx/statbmp.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

class AboutAndWeb : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
    }
    void TearDown() override { DestroyAllWindows(); }

    void Send(wxEventType type, int id) {
        wxCommandEvent event(type, id);
        if (type == wxEVT_BUTTON) {
            // A click reaches the window through the button, as the user's does.
            wxWindow* button = Probe(frame).panel->FindWindow(id);
            event.SetEventObject(button);
            button->GetEventHandler()->ProcessEvent(event);
        } else {
            frame->GetEventHandler()->ProcessEvent(event);
        }
    }

    ScopedHome home;
    WidgetsFrame* frame = nullptr;
};

// What the About box shows, gathered from its windows.
struct AboutContent {
    wxString title;
    std::vector<wxString> texts;  // every static text, the collapsed licence included
    wxString linkLabel, linkUrl;
    wxSize icon;
    bool operator==(const AboutContent& o) const {
        return title == o.title && texts == o.texts && linkLabel == o.linkLabel && linkUrl == o.linkUrl &&
               icon == o.icon;
    }
};

void Gather(wxWindow* w, AboutContent& c) {
    if (auto* t = wxDynamicCast(w, wxStaticText)) c.texts.push_back(t->GetLabel());
    if (auto* l = wxDynamicCast(w, wxHyperlinkCtrl)) {
        c.linkLabel = l->GetLabel();
        c.linkUrl = l->GetURL();
    }
    if (auto* b = wxDynamicCast(w, wxStaticBitmap)) c.icon = b->GetBitmap().GetSize();
    for (wxWindow* child : w->GetChildren()) Gather(child, c);
}

std::vector<wxGenericAboutDialog*> AboutBoxes() {
    std::vector<wxGenericAboutDialog*> out;
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = wxDynamicCast(w, wxGenericAboutDialog)) out.push_back(d);
    return out;
}

// Whether a text contains `part`; the box wraps long texts at its own width.
bool Contains(const std::vector<wxString>& texts, wxString part) {
    part.Replace(wxT("\n"), wxT(" "));
    for (wxString t : texts) {
        t.Replace(wxT("\n"), wxT(" "));
        if (t.Contains(part)) return true;
    }
    return false;
}

}  // namespace

TEST_F(AboutAndWeb, AboutShowsTheSameBoxEachTimeAndLeavesTheWindowAlone) {
    const WindowState before = CaptureWindow(frame);
    AboutContent shown[2];
    for (AboutContent& content : shown) {
        size_t boxes = 0;
        bool modal = false;
        WhenModal([&] {
            std::vector<wxGenericAboutDialog*> found = AboutBoxes();
            boxes = found.size();
            if (found.empty()) return;
            modal = found[0]->IsModal();
            content.title = found[0]->GetTitle();
            Gather(found[0], content);
            found[0]->EndModal(wxID_OK);
        });
        Send(wxEVT_MENU, wxID_ABOUT);
        EXPECT_EQ(boxes, 1u);
        EXPECT_TRUE(modal);
        Pump();
        EXPECT_TRUE(AboutBoxes().empty());
    }
    EXPECT_EQ(shown[0], shown[1]);

    const AboutContent& c = shown[0];
    EXPECT_TRUE(c.title.Contains(wxT("Halvorn Tunesluice")));
    EXPECT_TRUE(Contains(c.texts, wxT("Halvorn Tunesluice")));
    // A program of this desktop: not "for Mac" anywhere.
    EXPECT_FALSE(c.title.Contains(wxT("Mac")));
    EXPECT_FALSE(Contains(c.texts, wxT("for Mac")));
    EXPECT_TRUE(Contains(c.texts, wxT("2.1.3")));
    EXPECT_TRUE(Contains(c.texts, wxString::FromUTF8(ABOUT_DEVELOPER)));
    // The copyright's "(C)" is shown as the sign; compare what follows it.
    EXPECT_TRUE(Contains(c.texts, wxString::FromUTF8(ABOUT_COPYRIGHT).AfterFirst(')')));
    EXPECT_TRUE(Contains(c.texts, wxString::FromUTF8(ABOUT_LICENCE)));
    EXPECT_TRUE(wxString::FromUTF8(ABOUT_LICENCE).Contains(wxT("\n\n")));  // paragraphs, not "\\n"
    EXPECT_EQ(c.linkUrl, wxString::FromUTF8(VENDOR_SITE_URL));
    EXPECT_EQ(c.linkLabel, wxString::FromUTF8(VENDOR_SITE_URL));
    EXPECT_EQ(c.icon, wxSize(32, 32));

    EXPECT_EQ(CaptureWindow(frame), before);
}

namespace {

// wxGTK asks the desktop (GIO) for the https handler before it falls back to
// xdg-open on PATH; where a browser is registered the stand-in is never
// reached and a real browser would open.
bool DesktopHasBrowser() {
    using Lookup = void* (*)(const char*);
    using Unref = void (*)(void*);
    auto lookup = reinterpret_cast<Lookup>(dlsym(RTLD_DEFAULT, "g_app_info_get_default_for_uri_scheme"));
    auto unref = reinterpret_cast<Unref>(dlsym(RTLD_DEFAULT, "g_object_unref"));
    if (!lookup || !unref) return false;
    bool found = false;
    for (const char* scheme : {"http", "https"}) {
        if (void* app = lookup(scheme)) {
            found = true;
            unref(app);
        }
    }
    return found;
}

struct WebCase {
    const char* name;
    wxEventType type;
    int id;
    std::string url;
    bool aboutLink = false;  // the command opens the About box, whose link is clicked
};

// Clicks the About box's web-site link, as GTK reports a click to wx, and
// closes the box.
class ClickAboutLink : public wxExpectModalBase<wxGenericAboutDialog, ClickAboutLink> {
protected:
    int OnInvoked(wxGenericAboutDialog* box) const override {
        wxHyperlinkCtrl* link = nullptr;
        for (wxWindow* w : box->GetChildren()) FindLink(w, &link);
        if (link)
            link->SendEvent();
        else
            ADD_FAILURE() << "the About box has no link";
        return wxID_OK;
    }

private:
    static void FindLink(wxWindow* w, wxHyperlinkCtrl** link) {
        if (auto* l = wxDynamicCast(w, wxHyperlinkCtrl)) *link = l;
        for (wxWindow* child : w->GetChildren()) FindLink(child, link);
    }
};

class WebCommand : public AboutAndWeb, public ::testing::WithParamInterface<WebCase> {
protected:
    void SetUp() override {
        if (DesktopHasBrowser()) GTEST_SKIP() << "a browser is registered with the desktop";
        AboutAndWeb::SetUp();
        // The stand-in browser records each address it is asked to open.
        record = bin / "opened";
        WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record + "'\n");
        chmod((bin / "xdg-open").c_str(), 0755);
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        if (!oldPath.empty()) setenv("PATH", oldPath.c_str(), 1);
        AboutAndWeb::TearDown();
    }

    // Runs the command; through the About box's link where that is the case.
    void Run() {
        if (GetParam().aboutLink) {
            wxTEST_DIALOG(Send(GetParam().type, GetParam().id), ClickAboutLink());
        } else {
            Send(GetParam().type, GetParam().id);
        }
    }

    TempDir bin;
    std::string record, oldPath;
};

}  // namespace

TEST_P(WebCommand, OpensExactlyOnePageAndChangesNothing) {
    const WindowState before = CaptureWindow(frame);
    Run();
    ASSERT_TRUE(PumpUntil([&] { return PathExists(record); }, 5000)) << "no page opened";
    Pump(500);  // a second page would show up by now
    EXPECT_EQ(ReadFile(record), GetParam().url + "\n");
    EXPECT_EQ(CaptureWindow(frame), before);
}

TEST_P(WebCommand, WithoutABrowserToStartShowsNoBoxAndSaysSoOnStandardOutput) {
    // Neither the desktop nor PATH offers a browser, so wx cannot start one.
    TempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    const WindowState before = CaptureWindow(frame);
    // wx reports through its log, which the program shows in a box (a
    // message box, or a dialog of its own for several messages).
    wxLog* tests = wxLog::SetActiveTarget(new wxLogGui);
    bool box = false;
    StdoutCapture out;
    wxTEST_DIALOG(
        {
            Send(GetParam().type, GetParam().id);
            Pump(100);
            wxLog::FlushActive();
        },
        ClickAboutLink().Optional(), NoticeDialog<wxDialog>(&box).Optional());
    std::string printed = out.Take();
    delete wxLog::SetActiveTarget(tests);
    EXPECT_FALSE(box);
    EXPECT_EQ(printed, "Cannot start a web browser for " + GetParam().url + "\n");
    EXPECT_EQ(CaptureWindow(frame), before);
}

INSTANTIATE_TEST_SUITE_P(HelpSupportWeb, WebCommand,
                         ::testing::Values(WebCase{"HelpButton", wxEVT_BUTTON, ID_HELP,
                                                   VENDOR_SITE_URL "/sluicehelp/tutorial.htm"},
                                           WebCase{"SupportMenu", wxEVT_MENU, ID_SUPPORT, SUPPORT_SITE_URL},
                                           WebCase{"WebMenu", wxEVT_MENU, ID_WEB, VENDOR_SITE_URL},
                                           WebCase{"AboutBoxLink", wxEVT_MENU, wxID_ABOUT, VENDOR_SITE_URL, true}),
                         [](const ::testing::TestParamInfo<WebCase>& info) { return std::string(info.param.name); });
