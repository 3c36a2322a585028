// The device search dialog: its look, its timer, Cancel and the close box,
// the device arriving while it waits, and what it says while the phone is
// asked to trust this computer.
#include "app/SearchingDlg.h"

#include "app/ids.h"
#include "device/session.h"
#include "tests/support/gui/drive.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <memory>

namespace {

class SearchDialog : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("TUNESLUICE_MOBILEDEVICE"); }
    void TearDown() override {
        afc_shutdown();
        DestroyAllWindows();
    }

    // Starts the simulated device and the device notifications.
    void Listen(const std::vector<std::string>& args) {
        WriteFile(media / "a.mp3", "x");
        sim = std::make_unique<SimDevice>(media.path(), args);
        sim->UseInThisProcess();
        ASSERT_EQ(afc_main(), 0);
    }

    static void Press(SearchingDlg* dlg, int id) {
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(dlg->FindWindow(id));
        dlg->FindWindow(id)->ProcessWindowEvent(click);
    }

    TempDir media;
    std::unique_ptr<SimDevice> sim;
};

TEST_F(SearchDialog, ShowsTheBannerTheTextsAndCancel) {
    SearchingDlg dlg(nullptr);
    EXPECT_EQ(dlg.GetTitle(), wxT("Searching for iPhone/iPod Touch..."));
    EXPECT_EQ(dlg.GetWindowStyleFlag() & (wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER), wxDEFAULT_DIALOG_STYLE);
    EXPECT_EQ(dlg.GetParent(), nullptr);

    wxSizer* sizer = dlg.GetSizer();
    ASSERT_NE(sizer, nullptr);
    ASSERT_EQ(sizer->GetItemCount(), 6u);
    const int borders[] = {8, 5, 5, 5, 5, 10};
    for (size_t i = 0; i < 6; ++i) {
        wxSizerItem* item = sizer->GetItem(i);
        EXPECT_EQ(item->GetProportion(), 0) << i;
        EXPECT_EQ(item->GetFlag(), wxALL) << i;
        EXPECT_EQ(item->GetBorder(), borders[i]) << i;
    }
    auto* banner = wxDynamicCast(sizer->GetItem(size_t(0))->GetWindow(), wxStaticBitmap);
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->GetBitmap().GetWidth(), 463);
    EXPECT_EQ(banner->GetBitmap().GetHeight(), 55);
    const wxChar* texts[] = {wxT("Halvorn Tunesluice works with iTunes 7.3 or above. "),
                             wxT("Make sure your computer has the right version of iTunes installed."),
                             wxT("Seaching for iPhone/iPod Touch... . Please wait.")};
    for (size_t i = 0; i < 3; ++i) {
        auto* text = wxDynamicCast(sizer->GetItem(i + 1)->GetWindow(), wxStaticText);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->GetLabel(), texts[i]);
    }
    // The line about pairing waits hidden, taking no room.
    EXPECT_EQ(sizer->GetItem(size_t(4))->GetWindow(), dlg.m_pairingText);
    EXPECT_FALSE(dlg.m_pairingText->IsShown());
    auto* cancel = wxDynamicCast(sizer->GetItem(size_t(5))->GetWindow(), wxButton);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->GetLabel(), wxT("Cancel"));
    EXPECT_EQ(cancel->GetId(), ID_SEARCH_CANCEL);

    // Exactly the size of its contents, wide enough for the banner.
    EXPECT_EQ(dlg.GetClientSize(), sizer->GetMinSize());
    EXPECT_GE(dlg.GetClientSize().GetWidth(), 463 + 16);

    ASSERT_NE(dlg.m_timer, nullptr);
    EXPECT_EQ(dlg.m_timer->GetId(), ID_SEARCH_TIMER);
    EXPECT_TRUE(dlg.m_timer->IsRunning());
    EXPECT_EQ(dlg.m_timer->GetInterval(), 200);
    EXPECT_FALSE(dlg.m_timer->IsOneShot());
}

TEST_F(SearchDialog, EndsWithOkAtTheFirstTickOnceConnected) {
    connected = true;
    SearchingDlg dlg(nullptr);
    EXPECT_EQ(dlg.ShowModal(), wxID_OK);
    EXPECT_FALSE(dlg.m_timer->IsRunning());
    connected = false;
}

TEST_F(SearchDialog, CancelAndTheCloseBoxEndItWithCancel) {
    for (bool closeBox : {false, true}) {
        SearchingDlg dlg(nullptr);
        WhenModal([&] {
            if (closeBox)
                dlg.Close();
            else
                Press(&dlg, ID_SEARCH_CANCEL);
        });
        EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL) << closeBox;
        EXPECT_FALSE(dlg.m_timer->IsRunning()) << closeBox;
        // A session now changes nothing: no tick reaches the dialog.
        connected = true;
        Pump(500);
        EXPECT_FALSE(dlg.IsModal());
        connected = false;
    }
}

TEST_F(SearchDialog, PairedDeviceEndsItWithOk) {
    Listen({});
    StdoutCapture out;
    SearchingDlg dlg(nullptr);
    EXPECT_EQ(dlg.ShowModal(), wxID_OK);
    EXPECT_TRUE(connected);
    EXPECT_EQ(out.Take(), "established.\n");
}

TEST_F(SearchDialog, DevicePluggedInWhileItWaits) {
    Listen({"--detached"});
    SearchingDlg dlg(nullptr);
    WhenModal([&] {
        EXPECT_FALSE(connected);
        sim->Attach();
    });
    EXPECT_EQ(dlg.ShowModal(), wxID_OK);
    EXPECT_TRUE(connected);
}

// The line shown below the texts, read as one line.
bool Says(SearchingDlg& dlg, const wxString& text) {
    wxString label = dlg.m_pairingText->GetLabel();
    label.Replace(wxT("\n"), wxT(" "));
    return dlg.m_pairingText->IsShown() && label == text;
}

struct Asking {
    const char* name;
    std::vector<std::string> args;
    const wxChar* text;
};

void PrintTo(const Asking& c, std::ostream* os) {
    *os << c.name;
}

class SearchDialogAsking : public SearchDialog, public ::testing::WithParamInterface<Asking> {};

TEST_P(SearchDialogAsking, SaysWhatThePhoneNeedsAndKeepsWaiting) {
    Listen(GetParam().args);
    StdoutCapture quiet;
    SearchingDlg dlg(nullptr);
    WhenModal([&] {
        EXPECT_TRUE(PumpUntil([&] { return Says(dlg, GetParam().text); }, 10000));
        // Wrapped within the dialog's width, never cut.
        EXPECT_GE(dlg.GetClientSize().GetWidth(), dlg.m_pairingText->GetBestSize().GetWidth());
        EXPECT_GE(dlg.GetClientSize().GetHeight(), dlg.GetSizer()->GetMinSize().GetHeight());
        EXPECT_TRUE(dlg.IsModal());
        Press(&dlg, ID_SEARCH_CANCEL);
    });
    EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
    EXPECT_FALSE(connected);
}

INSTANTIATE_TEST_SUITE_P(
    Phones, SearchDialogAsking,
    ::testing::Values(Asking{"unpaired", {"--pairing", "unpaired"}, wxT("Unlock your iPhone and tap Trust.")},
                      Asking{"refusing",
                             {"--pairing", "deny"},
                             wxT("This computer was not trusted. Unplug and re-plug the iPhone to be asked again.")},
                      Asking{"locked", {"--locked"}, wxT("Unlock your iPhone.")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchDialog, PhoneThatTrustsEndsItWithOk) {
    Listen({"--pairing", "trust", "--trust-delay-ms", "2000"});
    StdoutCapture quiet;
    SearchingDlg dlg(nullptr);
    bool asked = false;
    WhenModal([&] { asked = PumpUntil([&] { return Says(dlg, wxT("Unlock your iPhone and tap Trust.")); }); });
    EXPECT_EQ(dlg.ShowModal(), wxID_OK);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(connected);
}

}  // namespace
