// The window follows the phone: it opens without one, says where things
// stand on the status line, reads a phone plugged in while no library is
// shown, shows an unplug at once (Copy off, the list kept), and keeps a
// list to the phone it was read from.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"

#include "app/ids.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "settings/OptionWindow.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const wxString kNoPhone = wxT("No iPhone connected. Connect it with its USB cable and unlock it.");
const wxString kUnplugged = wxT("The iPhone was disconnected. Connect it again to copy.");
const wxString kSilent = wxT("The iPhone does not answer. Unplug it and connect it again.");
const wxString kOther = wxT("This list is of another iPhone. Query to read the iPhone connected now.");

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class DeviceState : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        unsetenv("TUNESLUICE_MOBILEDEVICE");
    }
    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        if (sim) {
            EXPECT_EQ(sim->Stat("refused_modifications"), 0);
        }
    }

    // The simulated device over a library of `tracks` (started with `args`)
    // and the device layer listening; no session is waited for.
    void Listen(const std::vector<std::string>& args, int tracks = 5) {
        std::string error;
        ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", std::to_string(tracks), "--no-media"}, &error)) << error;
        sim = std::make_unique<SimDevice>(media.path(), args);
        sim->UseInThisProcess();
        ASSERT_EQ(afc_main(), 0);
    }

    WidgetsFrame* Open() {
        f = new WidgetsFrame(wxT("Halvorn Tunesluice"));
        Pump();
        return f;
    }

    wxString Status() const { return Probe(f).status->GetLabel(); }
    bool StatusBecomes(const wxString& text, int ms = 10000) {
        return PumpUntil([&] { return Status() == text; }, ms);
    }
    // Whether the command's button and menu item are enabled; they agree.
    bool Enabled(int id) const {
        const bool button = Probe(f).panel->FindWindow(id)->IsEnabled();
        EXPECT_EQ(f->GetMenuBar()->IsEnabled(id), button) << id;
        return button;
    }

    ScopedHome home;
    TempDir media;
    std::unique_ptr<SimDevice> sim;
    WidgetsFrame* f = nullptr;
};

TEST_F(DeviceState, OpensWithoutAPhoneAndReadsOnePluggedInLater) {
    StdoutCapture out;
    Listen({"--detached"});
    Open();
    Pump(300);
    EXPECT_EQ(Status(), kNoPhone);
    EXPECT_TRUE(IsShownOnScreen(Probe(f).help));  // the tutorial on connecting it
    EXPECT_FALSE(Enabled(ID_QUERY));
    EXPECT_FALSE(Enabled(ID_COPY));
    EXPECT_TRUE(Enabled(ID_OPTION));
    EXPECT_EQ(Probe(f).library, nullptr);

    sim->Attach();
    ASSERT_TRUE(PumpUntil([&] { return Probe(f).library != nullptr && !f->IsBusy(); }, 10000));
    EXPECT_EQ(Probe(f).list->GetItemCount(), 5);
    EXPECT_EQ(Status(), wxT("Ready to copy."));
    EXPECT_FALSE(Probe(f).help->IsShown());
    EXPECT_TRUE(Enabled(ID_QUERY));
    EXPECT_TRUE(Enabled(ID_COPY));
    // Read once: the window does not go on reading by itself.
    Pump(1000);
    EXPECT_EQ(Count(out.Take(), "Query ended: 5 tracks listed"), 1u);
}

TEST_F(DeviceState, UnplugIsShownAtOnceAndTheListKeptForItsPhone) {
    StdoutCapture quiet;
    Listen({});
    ASSERT_TRUE(PumpUntil([] { return connected; }, 10000));
    Open();
    Itdb_iTunesDB* library = Probe(f).library;
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(Enabled(ID_QUERY));  // no longer grey after the first query
    const long long walks = sim->Stat("afc_requests_READ_DIR");

    sim->Detach();
    ASSERT_TRUE(StatusBecomes(kUnplugged)) << Status();
    EXPECT_FALSE(Enabled(ID_COPY));
    EXPECT_FALSE(Enabled(ID_QUERY));
    EXPECT_TRUE(IsShownOnScreen(Probe(f).help));
    // The list stays to look at.
    EXPECT_EQ(Probe(f).library, library);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 5);
    EXPECT_TRUE(Probe(f).list->IsEnabled());

    // Its phone again: the list is its own, and ready to copy.
    sim->Attach();
    ASSERT_TRUE(StatusBecomes(wxT("Ready to copy."))) << Status();
    EXPECT_TRUE(Enabled(ID_COPY));
    EXPECT_TRUE(Enabled(ID_QUERY));
    EXPECT_FALSE(Probe(f).help->IsShown());

    // Another phone in its place: the list is marked as the old phone's and
    // kept; Query reads the new one when asked to.
    sim->Control("attach 00008030-0000000000000B0B");
    ASSERT_TRUE(StatusBecomes(kOther)) << Status();
    EXPECT_TRUE(Enabled(ID_QUERY));
    Pump(500);
    EXPECT_EQ(Probe(f).library, library);
    EXPECT_EQ(sim->Stat("afc_requests_READ_DIR"), walks);
}

TEST_F(DeviceState, UnplugDuringAQueryAndAReplugReadsThePhone) {
    StdoutCapture out;
    // About 6 MB of database at 4 MB/s: the query takes over a second.
    Listen({"--detached", "--rate", "4"}, 4000);
    Open();
    Once unplug([this] { return f->IsBusy() && Probe(f).gauge->GetValue() > 0; }, [this] { sim->Detach(); });
    sim->Attach();
    ASSERT_TRUE(PumpUntil([&] { return unplug.Done() && !f->IsBusy(); }, 20000));
    // The query ended with the unplug; the status line says where things stand.
    EXPECT_EQ(Probe(f).library, nullptr);
    EXPECT_TRUE(StatusBecomes(kNoPhone)) << Status();
    EXPECT_FALSE(Enabled(ID_QUERY));

    sim->Attach();
    ASSERT_TRUE(PumpUntil([&] { return Probe(f).library != nullptr && !f->IsBusy(); }, 20000));
    EXPECT_EQ(Probe(f).list->GetItemCount(), 4000);
    EXPECT_EQ(Status(), wxT("Ready to copy."));
    const std::string printed = out.Take();
    EXPECT_EQ(Count(printed, "Query failed: the iPhone was disconnected during the query."), 1u) << printed;
    EXPECT_EQ(Count(printed, "Query ended: 4000 tracks listed"), 1u) << printed;
}

// A phone plugged in while the preferences are open is read once they close;
// meanwhile it may be queried, and there is nothing to copy.
TEST_F(DeviceState, AttachWaitsForAnOpenDialog) {
    StdoutCapture quiet;
    Listen({"--detached"});
    Open();
    bool readMeanwhile = true;
    WhenModal([&] {
        sim->Attach();
        EXPECT_TRUE(PumpUntil([] { return connected; }, 10000));
        Pump(500);
        readMeanwhile = Probe(f).library != nullptr || f->IsBusy();
        EXPECT_EQ(Status(), wxT("iPhone connected. Click Query to read its music library."));
        EXPECT_TRUE(Enabled(ID_QUERY));
        EXPECT_FALSE(Enabled(ID_COPY));
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* dialog = wxDynamicCast(w, OptionWindow)) dialog->EndModal(wxID_CANCEL);
    });
    Command(f, ID_OPTION);
    EXPECT_FALSE(readMeanwhile);
    EXPECT_TRUE(PumpUntil([&] { return Probe(f).library != nullptr && !f->IsBusy(); }, 10000));
}

struct Asking {
    const char* name;
    std::vector<std::string> args;
    const wxChar* text;
    const char* release;  // the control command that gives the session, or null
};

void PrintTo(const Asking& c, std::ostream* os) {
    *os << c.name;
}

class DeviceStateAsking : public DeviceState, public ::testing::WithParamInterface<Asking> {};

// Attached without a session, the phone's needs are said (the search
// dialog's texts) and nothing can be queried or copied; once it gives its
// session the window reads it.
TEST_P(DeviceStateAsking, SaysWhatThePhoneNeeds) {
    StdoutCapture quiet;
    Listen(GetParam().args);
    Open();
    ASSERT_TRUE(StatusBecomes(GetParam().text)) << Status();
    EXPECT_FALSE(Enabled(ID_QUERY));
    EXPECT_FALSE(Enabled(ID_COPY));
    EXPECT_FALSE(Probe(f).help->IsShown());
    Pump(300);
    EXPECT_EQ(Status(), GetParam().text);
    EXPECT_EQ(Probe(f).library, nullptr);
    if (!GetParam().release) return;
    sim->Control(GetParam().release);
    EXPECT_TRUE(PumpUntil([&] { return Probe(f).library != nullptr && !f->IsBusy(); }, 10000)) << Status();
    EXPECT_EQ(Status(), wxT("Ready to copy."));
}

INSTANTIATE_TEST_SUITE_P(
    Phones, DeviceStateAsking,
    ::testing::Values(Asking{"locked", {"--locked"}, wxT("Unlock your iPhone."), "unlock"},
                      Asking{"unpaired", {"--pairing", "unpaired"}, wxT("Unlock your iPhone and tap Trust."), nullptr},
                      Asking{"refusing",
                             {"--pairing", "deny"},
                             wxT("This computer was not trusted. Unplug and re-plug the iPhone to be asked again."),
                             nullptr},
                      Asking{"unreachable", {"--lockdown-unreachable"}, kSilent.wc_str(), nullptr},
                      Asking{"without_file_service", {"--afc-refused"}, kSilent.wc_str(), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
