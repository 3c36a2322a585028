// Tracks without a title, from a database of each kind through the real
// window and the simulated device: listed under their file's name, and
// copied under "Untitled" names that never replace one another.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"
#include "app/ids.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "tests/support/gui/boxes.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"
#include "jobs/copy_ui.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <wx/stattext.h>

#include <memory>

namespace {

// One titled track and three without a title, two of them of one kind.
const char kLibrary[] =
    "track title=Song artist=Band album=Disc size=3000\n"
    "track artist=Band album=Disc size=2000\n"
    "track artist=Band album=Disc size=1500 ext=m4a\n"
    "track artist=Band album=Disc size=1000\n";

class Untitled : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        g_folderOpener = "true";
    }
    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        g_folderOpener = "xdg-open";
        if (sim) {
            EXPECT_EQ(sim->Stat("refused_modifications"), 0);
        }
    }
    // The device's file of a track, by its ipod_path.
    std::string DeviceFile(const Itdb_Track* t) const {
        std::string path = t->ipod_path;
        for (char& c : path)
            if (c == ':') c = '/';
        return ReadFile(media / "device" + path);
    }

    ScopedHome home;
    TempDir media;
    std::unique_ptr<SimDevice> sim;
};

}  // namespace

TEST_P(Untitled, AreListedUnderTheirFileNameAndCopiedAsUntitled) {
    ASSERT_TRUE(WriteFile(media / "library.txt", kLibrary));
    std::string error;
    ASSERT_TRUE(MakeLibrary(media / "device", {"--format", GetParam(), "--from", media / "library.txt"}, &error))
        << error;
    WidgetsFrame* f;
    {
        StdoutCapture quiet;
        sim = AttachDevice(media / "device");
        ASSERT_NE(sim, nullptr);
        f = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
    }
    ASSERT_NE(Probe(f).library, nullptr);
    ASSERT_EQ(Probe(f).list->GetItemCount(), 4);
    for (long row = 0; row < 4; ++row) {
        const Itdb_Track* t = Probe(f).list->TrackAt(row);
        const std::string path = t->ipod_path;
        const std::string shown = Probe(f).list->GetItemText(row, 0).ToStdString(wxConvUTF8);
        if (row == 0) {
            EXPECT_EQ(shown, "Song");
        } else {
            EXPECT_TRUE(t->title == nullptr || *t->title == '\0') << t->title;
            EXPECT_EQ(shown, path.substr(path.rfind(':') + 1));
        }
    }

    // Every row is selected after the query; the flat layout is the default.
    std::vector<ShownBox> boxes;
    {
        StdoutCapture quiet;
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        wxTEST_DIALOG(f->OnCopy(copy), AnswerBox(&boxes, wxID_OK).Optional());
    }
    EXPECT_TRUE(boxes.empty()) << boxes[0].message;
    EXPECT_EQ(ListCopies(home / "iphone.backup"), "Song.mp3\nUntitled-00.mp3\nUntitled.m4a\nUntitled.mp3\n");
    const char* const names[] = {"Song.mp3", "Untitled.mp3", "Untitled.m4a", "Untitled-00.mp3"};
    for (long row = 0; row < 4; ++row) {
        const std::string original = DeviceFile(Probe(f).list->TrackAt(row));
        EXPECT_GT(original.size(), 0u) << row;
        EXPECT_EQ(ReadFile(home / (std::string("iphone.backup/") + names[row])), original) << names[row];
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Untitled, ::testing::Values("itunesdb", "medialibrary"));
