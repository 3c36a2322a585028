// Every device generation through the real window on the simulated device:
// iTunesDB (iPhone OS 1-2), iTunesCDB (3-4) and MediaLibrary.sqlitedb in
// both layouts (iOS 5 and later). The query lists every track with a file,
// including one that lives only in the -wal, counts the cloud items in the
// status line, and a copy of every row writes each file byte for byte; a
// MediaLibrary that is damaged or no database fails the query.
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
#include "transfer/naming.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/stattext.h>

#include <unistd.h>

#include <memory>
#include <ostream>
#include <set>

namespace {

const wxString kUnreadable = wxT("The music library on the iPhone could not be read: ");
const char kMediaLibrary[] = "iTunes_Control/iTunes/MediaLibrary.sqlitedb";

// Tracks every generation holds alike: synced music, a purchase, a podcast
// episode, a video. The last track line is the newest change, which a
// MediaLibrary keeps only in its -wal.
const char kTracks[] = R"(
track title=Alpha artist=Ann album=First size=3000
track title=Beta artist=Bob album=Second size=5000 ext=m4a
track title=Bought artist=Ann album=Store size=2500 path=:Purchases:-1059446341231973608.m4a
track title=Episode artist=Radio album=Show size=1500 mediatype=4 path=:Podcasts:77.mp3
track title=Clip artist=Bob album=Videos size=4500 mediatype=2 ext=m4v
)";
const char kCloud[] = R"(
track title="Streamed one" artist=Ann path=none
track title="Streamed two" artist=Cy path=none
)";
const char kNewest[] = R"(
track title=Newest artist=Cy album=Late size=3500
master name="Test Phone"
playlist name=Mix members=2,1
)";

struct Generation {
    const char* name;
    std::vector<std::string> format;
    bool medialibrary;
};

void PrintTo(const Generation& g, std::ostream* os) {
    *os << g.name;
}

const Generation kGenerations[] = {
    {"itunesdb", {"--format", "itunesdb"}, false},
    {"itunescdb", {"--format", "itunescdb"}, false},
    {"medialibrary_old", {"--format", "medialibrary", "--schema", "old"}, true},
    {"medialibrary_new", {"--format", "medialibrary", "--schema", "new"}, true},
};

// A device folder of one generation, the simulated device over it, and the
// window.
class Device : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        g_folderOpener = "true";
    }
    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        g_folderOpener = "xdg-open";
        if (sim) {
            // Nothing of the query or the copy tried to change the device.
            EXPECT_EQ(sim->Stat("refused_modifications"), 0);
        }
    }

    void Build(const Generation& g) {
        // Cloud items exist only where the device keeps them: in a MediaLibrary.
        const std::string description = std::string(kTracks) + (g.medialibrary ? kCloud : "") + kNewest;
        ASSERT_TRUE(WriteFile(media / "library.txt", description));
        std::vector<std::string> args = g.format;
        args.insert(args.end(), {"--from", media / "library.txt"});
        std::string error;
        ASSERT_TRUE(MakeLibrary(media / "device", args, &error)) << error;
    }
    // Attaches the device and opens the window, which queries it.
    WidgetsFrame* Open(std::string* printed = nullptr, const std::vector<std::string>& faults = {}) {
        StdoutCapture out;
        sim = AttachDevice(media / "device", faults);
        EXPECT_NE(sim, nullptr);
        auto* f = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
        if (printed) *printed = out.Take();
        return f;
    }
    std::string DeviceFile(const Itdb_Track* t) const {
        std::string path = t->ipod_path;
        for (char& c : path)
            if (c == ':') c = '/';
        return media / "device" + path;
    }

    ScopedHome home;
    TempDir media;
    std::unique_ptr<SimDevice> sim;
};

class Generations : public Device, public ::testing::WithParamInterface<Generation> {};

TEST_P(Generations, ListsEveryTrackWithAFileAndCopiesEachByteForByte) {
    Build(GetParam());
    const bool ml = GetParam().medialibrary;
    if (ml) {
        ASSERT_GT(ReadFile(media / ("device/" + std::string(kMediaLibrary) + "-wal")).size(), 0u);
    }
    WidgetsFrame* f = Open();
    ASSERT_NE(Probe(f).library, nullptr);
    EXPECT_EQ(
        Probe(f).status->GetLabel(),
        ml ? wxT("Ready to copy. 2 items are stored only in the cloud and cannot be copied.") : wxT("Ready to copy."));
    std::set<std::string> titles;
    for (long row = 0; row < Probe(f).list->GetItemCount(); ++row) titles.insert(Probe(f).list->TrackAt(row)->title);
    // Newest is the change that only the -wal holds in a MediaLibrary.
    EXPECT_EQ(titles, (std::set<std::string>{"Alpha", "Beta", "Bought", "Episode", "Clip", "Newest"}));

    Command(f, ID_SELECT_ALL);
    std::vector<ShownBox> boxes;
    {
        StdoutCapture quiet;
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        wxTEST_DIALOG(f->OnCopy(copy), AnswerBox(&boxes, wxID_OK).Optional());
    }
    EXPECT_TRUE(boxes.empty()) << boxes[0].message;
    EXPECT_TRUE(Probe(f).status->GetLabel().StartsWith(wxT("Copied 6 new tracks ("))) << Probe(f).status->GetLabel();
    for (long row = 0; row < Probe(f).list->GetItemCount(); ++row) {
        const Itdb_Track* t = Probe(f).list->TrackAt(row);
        const std::string copied = home / ("iphone.backup/" + std::string(t->title) + SourceExtension(t->ipod_path));
        const std::string original = ReadFile(DeviceFile(t));
        EXPECT_GT(original.size(), 0u) << t->title;
        EXPECT_EQ(ReadFile(copied), original) << t->title;
    }
    EXPECT_EQ(ListTree(home / ".cache/tunesluice"), "");
}

INSTANTIATE_TEST_SUITE_P(Every, Generations, ::testing::ValuesIn(kGenerations),
                         [](const auto& info) { return std::string(info.param.name); });

// The -wal holds the newest changes: one that does not come whole (cut by
// a read error, refused, or no bytes at all where the device tells some)
// fails the query with the cause, rather than show a library without them.
struct WalFault {
    const char* name;
    std::string (*fault)(const std::string& wal, size_t size);
    const char* cause;  // how the status line's cause begins
};

void PrintTo(const WalFault& w, std::ostream* os) {
    *os << w.name;
}

class ShortWal : public Device, public ::testing::WithParamInterface<WalFault> {};

TEST_P(ShortWal, FailsTheQueryWithTheCause) {
    Build(kGenerations[3]);
    const std::string wal = std::string(kMediaLibrary) + "-wal";
    const size_t size = ReadFile(media / ("device/" + wal)).size();
    ASSERT_GT(size, 4096u);
    std::string printed;
    WidgetsFrame* f = Open(&printed, {"--fault", GetParam().fault("/" + wal, size)});
    EXPECT_EQ(Probe(f).library, nullptr);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 0);
    const wxString status = Probe(f).status->GetLabel();
    EXPECT_TRUE(status.StartsWith(kUnreadable + wxString::FromUTF8(GetParam().cause))) << status;
    EXPECT_NE(status.Find(wxString::FromUTF8(wal)), wxNOT_FOUND) << status;
    EXPECT_NE(printed.find("\nQuery failed: " + std::string(GetParam().cause)), std::string::npos) << printed;
    EXPECT_EQ(ListTree(home / ".cache/tunesluice"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ShortWal,
    ::testing::Values(
        WalFault{"read_error",
                 [](const std::string& wal, size_t) { return "read-fail:" + wal + ":4096"; }, "reading /"},
        WalFault{"refused", [](const std::string& wal, size_t) { return "open-fail:" + wal; },
                 "the device would not open /"},
        WalFault{"no_bytes", [](const std::string& wal, size_t) { return "zero-read:" + wal; },
                 "the device sent 0 of the "},
        WalFault{"told_longer",
                 [](const std::string& wal, size_t size) { return "size:" + wal + ":" + std::to_string(size + 65536); },
                 "the device sent "}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadFile {
    const char* name;
    std::string (*bytes)(const std::string& good);
    const char* reason;
};

void PrintTo(const BadFile& b, std::ostream* os) {
    *os << b.name;
}

class BadMediaLibrary : public Device, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadMediaLibrary, FailsTheQueryAndRemovesTheSnapshot) {
    Build(kGenerations[3]);
    const std::string db = media / ("device/" + std::string(kMediaLibrary));
    ASSERT_TRUE(WriteFile(db, GetParam().bytes(ReadFile(db))));
    unlink((db + "-wal").c_str());
    unlink((db + "-shm").c_str());
    std::string printed;
    WidgetsFrame* f = Open(&printed);
    EXPECT_EQ(Probe(f).library, nullptr);
    EXPECT_EQ(Probe(f).list->GetItemCount(), 0);
    EXPECT_TRUE(Probe(f).status->GetLabel().StartsWith(kUnreadable + wxT("MediaLibrary.sqlitedb: ") +
                                                        wxString::FromUTF8(GetParam().reason)))
        << Probe(f).status->GetLabel();
    EXPECT_NE(printed.find("Cannot read MediaLibrary.sqlitedb: " + std::string(GetParam().reason)), std::string::npos)
        << printed;
    EXPECT_EQ(ListTree(home / ".cache/tunesluice"), "");
}

INSTANTIATE_TEST_SUITE_P(Files, BadMediaLibrary,
                         ::testing::Values(BadFile{"not_sqlite",
                                                   [](const std::string&) { return std::string(8192, 'x'); },
                                                   "not an SQLite database"},
                                           BadFile{"pages_overwritten",
                                                   [](const std::string& good) {
                                                       std::string b = good;
                                                       for (size_t i = 4096; i < b.size(); ++i)
                                                           b[i] = static_cast<char>(i * 7);
                                                       return b;
                                                   },
                                                   "the database is damaged"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
