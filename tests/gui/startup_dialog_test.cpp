// The device search dialog: its look, its timer, Cancel, Escape and the
// close box, the device arriving while it waits, and what it says while the
// phone is asked to trust this computer.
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

// Fixture for tests that each build a SearchingDlg on the stack and judge it by what ShowModal
// returns. The dialog ends with OK once the global `connected` is true, which a test either sets
// by hand or leaves to a simulated device started with Listen.
class SearchDialog : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("TUNESLUICE_MOBILEDEVICE"); }
    // Runs before the fixture's members are destroyed, so the session is shut down while the
    // simulated device still exists.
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

    // Delivers the click synchronously to the button itself, from where it propagates to the
    // dialog, so the handlers have run when this returns. `id` must belong to a child of `dlg`, as
    // the result of FindWindow is used unchecked.
    static void Press(SearchingDlg* dlg, int id) {
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(dlg->FindWindow(id));
        dlg->FindWindow(id)->ProcessWindowEvent(click);
    }

    // Declared before `sim`, so it is destroyed after it: the directory outlives the device that
    // serves it.
    TempDir media;
    std::unique_ptr<SimDevice> sim;
};

TEST_F(SearchDialog, ShowsTheBannerTheTextsAndCancel) {
    SearchingDlg dlg(nullptr);
    EXPECT_EQ(dlg.GetTitle(), wxT("Searching for iPhone/iPod Touch..."));
    // Masking with both styles makes one comparison check two things: every default style bit is
    // set and the resize border is not. Other bits are ignored.
    EXPECT_EQ(dlg.GetWindowStyleFlag() & (wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER), wxDEFAULT_DIALOG_STYLE);
    EXPECT_EQ(dlg.GetParent(), nullptr);

    wxSizer* sizer = dlg.GetSizer();
    ASSERT_NE(sizer, nullptr);
    // The order is fixed by index below: 0 the banner, 1 to 3 the texts, 4 the pairing line, 5 the
    // button row.
    ASSERT_EQ(sizer->GetItemCount(), 6u);
    auto* banner = wxDynamicCast(sizer->GetItem(size_t(0))->GetWindow(), wxStaticBitmap);
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->GetBitmap().GetWidth(), 463);
    EXPECT_EQ(banner->GetBitmap().GetHeight(), 55);
    // What a Linux user needs: the cable, unlocking, Trust; nothing to install.
    const wxChar* texts[] = {wxT("Connect your iPhone or iPod touch to this computer with its USB cable."),
                             wxT("Unlock it. When it asks whether to trust this computer, tap Trust."),
                             wxT("Searching for the iPhone\u2026")};
    for (size_t i = 0; i < 3; ++i) {
        auto* text = wxDynamicCast(sizer->GetItem(i + 1)->GetWindow(), wxStaticText);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->GetLabel(), texts[i]);
        EXPECT_FALSE(text->GetLabel().Contains(wxT("iTunes")));
    }
    // The line about pairing waits hidden, taking no room.
    EXPECT_EQ(sizer->GetItem(size_t(4))->GetWindow(), dlg.m_pairingText);
    EXPECT_FALSE(dlg.m_pairingText->IsShown());

    // Cancel alone in the toolkit's button row, where GTK puts it: at the
    // right end.
    auto* row = wxDynamicCast(sizer->GetItem(size_t(5))->GetSizer(), wxStdDialogButtonSizer);
    ASSERT_NE(row, nullptr);
    wxButton* cancel = row->GetCancelButton();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->GetId(), wxID_CANCEL);
    EXPECT_EQ(wxStripMenuCodes(cancel->GetLabel()), wxT("Cancel"));
    EXPECT_EQ(row->GetAffirmativeButton(), nullptr);
    // The dialog is never shown here, so the positions are computed explicitly before they are
    // measured.
    dlg.Layout();
    const int width = dlg.GetClientSize().GetWidth();
    EXPECT_GT(cancel->GetRect().GetLeft(), width / 2);
    // With a client width of 479, for example, Cancel must start right of 239 and reach at least
    // 449.
    EXPECT_GE(cancel->GetRect().GetRight(), width - 30);

    // Exactly the size of its contents, wide enough for the banner.
    EXPECT_EQ(dlg.GetClientSize(), sizer->GetMinSize());
    EXPECT_GE(dlg.GetClientSize().GetWidth(), 463 + 16);

    ASSERT_NE(dlg.m_timer, nullptr);
    EXPECT_EQ(dlg.m_timer->GetId(), ID_SEARCH_TIMER);
    // Already running although ShowModal was never called: the constructor starts it.
    EXPECT_TRUE(dlg.m_timer->IsRunning());
    EXPECT_EQ(dlg.m_timer->GetInterval(), 200);
    EXPECT_FALSE(dlg.m_timer->IsOneShot());
}

TEST_F(SearchDialog, EndsWithOkAtTheFirstTickOnceConnected) {
    // Set before the dialog exists, so no device is needed. The flag is global and must be cleared
    // at the end, or it would leak into later tests.
    connected = true;
    SearchingDlg dlg(nullptr);
    EXPECT_EQ(dlg.ShowModal(), wxID_OK);
    EXPECT_FALSE(dlg.m_timer->IsRunning());
    connected = false;
}

TEST_F(SearchDialog, CancelEscapeAndTheCloseBoxEndItWithCancel) {
    for (const char* how : {"Cancel", "Escape", "close box"}) {
        SearchingDlg dlg(nullptr);
        // Registered first because ShowModal blocks; the action runs inside its event loop.
        WhenModal([&] {
            const std::string way = how;
            if (way == "close box") {
                dlg.Close();
            } else if (way == "Escape") {
                // Escape goes in as a char hook event, which is what wxDialog listens to for this
                // key, rather than as a plain key press.
                wxKeyEvent escape(wxEVT_CHAR_HOOK);
                escape.m_keyCode = WXK_ESCAPE;
                escape.SetEventObject(&dlg);
                dlg.GetEventHandler()->ProcessEvent(escape);
            } else {
                Press(&dlg, wxID_CANCEL);
            }
        });
        EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL) << how;
        EXPECT_FALSE(dlg.m_timer->IsRunning()) << how;
        // A session now changes nothing: no tick reaches the dialog.
        connected = true;
        // Long enough for two ticks of the 200 ms timer, had it been left running. The flag is
        // then cleared, or the next round's dialog would end with OK instead of Cancel.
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
    // The capture began after Listen returned, so the session was established later, while the
    // dialog was being made or was waiting.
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
    // Works on a copy: line breaks from wrapping become spaces there, and the dialog's own label
    // stays as it is. A matching text that is hidden does not count.
    wxString label = dlg.m_pairingText->GetLabel();
    label.Replace(wxT("\n"), wxT(" "));
    return dlg.m_pairingText->IsShown() && label == text;
}

// One phone that never gets as far as a session: the simulator's arguments and the line the dialog
// must show for it. `name` becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct Asking {
    const char* name;
    std::vector<std::string> args;
    const wxChar* text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Asking.
void PrintTo(const Asking& c, std::ostream* os) {
    *os << c.name;
}

class SearchDialogAsking : public SearchDialog, public ::testing::WithParamInterface<Asking> {};

TEST_P(SearchDialogAsking, SaysWhatThePhoneNeedsAndKeepsWaiting) {
    Listen(GetParam().args);
    StdoutCapture quiet;
    SearchingDlg dlg(nullptr);
    WhenModal([&] {
        // Pumping here keeps the timer and other events running inside the callback. A failed
        // expectation does not leave the callback, so Cancel is still pressed and ShowModal can
        // return.
        EXPECT_TRUE(PumpUntil([&] { return Says(dlg, GetParam().text); }, 10000));
        // Wrapped within the dialog's width, never cut.
        EXPECT_GE(dlg.GetClientSize().GetWidth(), dlg.m_pairingText->GetBestSize().GetWidth());
        EXPECT_GE(dlg.GetClientSize().GetHeight(), dlg.GetSizer()->GetMinSize().GetHeight());
        EXPECT_TRUE(dlg.IsModal());
        Press(&dlg, wxID_CANCEL);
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
    // The two-second delay spans about ten ticks of the dialog's timer, leaving time to see the
    // request before trust ends the wait.
    Listen({"--pairing", "trust", "--trust-delay-ms", "2000"});
    StdoutCapture quiet;
    SearchingDlg dlg(nullptr);
    bool asked = false;
    // Nothing is pressed here: only the session can end the dialog. The result is kept in `asked`
    // and checked after ShowModal returns.
    WhenModal([&] { asked = PumpUntil([&] { return Says(dlg, wxT("Unlock your iPhone and tap Trust.")); }); });
    EXPECT_EQ(dlg.ShowModal(), wxID_OK);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(connected);
}

}  // namespace
