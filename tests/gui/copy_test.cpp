// The copy job through the real window, against the simulated device.
#include "app/WidgetsFrame.h"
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

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <memory>
#include <thread>

namespace {

class CopyJob : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        // A stand-in file manager that records its arguments, one per line.
        WriteFile(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                                        (bin / "opened") + "\"\n");
        chmod((bin / "xdg-open").c_str(), 0755);
        oldPath = getenv("PATH");
        setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
    }

    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        setenv("PATH", oldPath.c_str(), 1);
        if (sim) {
            EXPECT_EQ(sim->Stat("refused_modifications"), 0);
        }
    }

    // Builds the device from a library description, attaches it and opens the
    // window, which queries the device.
    void Open(const std::string& description, const std::vector<std::string>& simArgs = {}) {
        std::string error;
        ASSERT_TRUE(MakeLibraryFrom(media.path(), description, &error)) << error;
        sim = std::make_unique<SimDevice>(media.path(), simArgs);
        sim->UseInThisProcess();
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        StdoutCapture quiet;
        ASSERT_EQ(afc_main(), 0);
        ASSERT_TRUE(PumpUntil([] { return connected; }));
        frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
        ASSERT_NE(frame->m_itdb, nullptr);
        ASSERT_GT(frame->m_listCtrl->GetItemCount(), 0);
    }

    // Runs the job, answering each box it shows with `answer`; returns what
    // it printed.
    std::string Copy() {
        StdoutCapture out;
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        wxTEST_DIALOG(frame->OnCopy(copy), Box().Optional(), Box().Optional(), Box().Optional(), Box().Optional());
        return out.Take();
    }
    AnswerBox Box() {
        return AnswerBox(&boxes, answer, [this] {
            gauges.push_back(frame ? frame->m_gauge->GetValue() : -1);
            if (onBox) onBox();
        });
    }

    std::string Dest(const std::string& rel = "") const { return home / ("iphone.backup/" + rel); }
    std::string Media(Itdb_Track* t) const {
        std::string p = t->ipod_path;
        for (char& c : p)
            if (c == ':') c = '/';
        return media.path() + p;
    }
    Itdb_Track* Row(long i) const { return frame->m_listCtrl->TrackAt(i); }
    void Select(std::initializer_list<long> rows) {
        std::vector<char> marks(static_cast<size_t>(frame->m_listCtrl->GetItemCount()), 0);
        for (long r : rows) marks[static_cast<size_t>(r)] = 1;
        frame->m_listCtrl->ApplySelection(marks);
    }

    ScopedHome home;
    TempDir media, bin;
    std::string oldPath;
    std::unique_ptr<SimDevice> sim;
    WidgetsFrame* frame = nullptr;
    std::vector<ShownBox> boxes;
    std::vector<int> gauges;  // the gauge when each box came up
    std::function<void()> onBox;
    int answer = wxID_YES;
};

}  // namespace

TEST_F(CopyJob, FlatAndArtistAlbumLayoutsCopyEveryByte) {
    Open("track title=One artist=AC/DC album=.hidden size=30000\n"
         "track title=Two artist=Band album=Disc size=10240 ext=m4a\n"
         "track title=Three size=5\n");
    std::string out = Copy();
    EXPECT_EQ(ReadFile(Dest("One.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Two.m4a")), ReadFile(Media(Row(1))));
    EXPECT_EQ(ReadFile(Dest("Three.mp3")), ReadFile(Media(Row(2))));
    EXPECT_EQ(ReadFile(Dest("One.mp3")).size(), 30000u);
    EXPECT_EQ(frame->m_statusText->GetLabel(), wxT("Ready to copy."));
    EXPECT_EQ(frame->m_gauge->GetValue(), 0);
    EXPECT_TRUE(frame->m_panel->FindWindow(ID_COPY)->IsEnabled());
    EXPECT_TRUE(frame->m_listCtrl->IsEnabled());

    g_ui.copy_to_one_folder = 0;
    Copy();
    EXPECT_EQ(ReadFile(Dest("AC.DC/-hidden/One.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Band/Disc/Two.m4a")), ReadFile(Media(Row(1))));
    EXPECT_EQ(ReadFile(Dest("Unknown artist/Unknown album/Three.mp3")), ReadFile(Media(Row(2))));
    // No temporary file is left anywhere.
    EXPECT_EQ(ListTree(Dest()).find(".tunesluice-part"), std::string::npos);
}

TEST_F(CopyJob, BlockedFoldersMoveTheFileUpAndAPlainFileBlocksIt) {
    // Names too long for the file system stand for folders that cannot be made
    // (permissions would not stop root).
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "%C3%A4";
    Open("track title=AlbumBlocked artist=Band album=" + longName + "\n" +
         "track title=ArtistBlocked artist=" + longName + " album=Disc\n" +
         "track title=PlainFile artist=Plain album=Disc\n");
    g_ui.copy_to_one_folder = 0;
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("Plain"), "not a folder");
    std::string out = Copy();
    EXPECT_EQ(ReadFile(Dest("Band/AlbumBlocked.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Disc/ArtistBlocked.mp3")), ReadFile(Media(Row(1))));
    EXPECT_EQ(ReadFile(Dest("Plain")), "not a folder");
    EXPECT_NE(out.find("Cannot create album directory.\n"), std::string::npos);
    EXPECT_NE(out.find("Cannot create artist directory.\n"), std::string::npos);
    EXPECT_NE(out.find("Cannot create dst file\n" + home.path() + "//iphone.backup/Plain/PlainFile.mp3\n"), std::string::npos);
}

// A track only gets a row with a title, so an empty title reaches CopyFile
// straight from the caller here.
TEST_F(CopyJob, UntitledTracksTakeTheNextFreeNumberedName) {
    Open("track title=A size=100\n"
         "track title=B size=100\n"
         "track title=C size=100\n");
    ASSERT_EQ(frame->m_listCtrl->GetItemCount(), 3);
    mkdir(Dest().c_str(), 0777);
    // Names up to -9998 taken already: the three tracks get the next three,
    // across the change from four to six digits.
    WriteFile(Dest("Untitled.mp3"), "");
    char name[64];
    for (int i = 0; i <= 9998; ++i) {
        snprintf(name, sizeof name, i <= 99 ? "Untitled-%02d.mp3" : "Untitled-%04d.mp3", i);
        WriteFile(Dest(name), "");
    }
    g_ui.always_overwrite = 0;  // untitled tracks are never asked about
    for (long i = 0; i < 3; ++i) {
        wxString source = wxString::FromUTF8(Row(i)->ipod_path);
        source.Replace(wxT(":"), wxT("/"));
        StdoutCapture quiet;
        EXPECT_EQ(frame->CopyFile(source, wxString::FromUTF8(Dest().c_str()), wxT("-"), wxT("-"), wxString(), 0, 300,
                                  100),
                  0);
    }
    EXPECT_EQ(ReadFile(Dest("Untitled-9999.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Untitled-010000.mp3")), ReadFile(Media(Row(1))));
    EXPECT_EQ(ReadFile(Dest("Untitled-010001.mp3")), ReadFile(Media(Row(2))));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(CopyJob, OverwriteIsAskedAndNoKeepsTheFile) {
    Open("track title=Song artist=Band album=Disc size=2000\n"
         "track title=Other artist=Band album=Disc size=2000\n");
    g_ui.always_overwrite = 0;
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("Song.mp3"), "mine");
    WriteFile(Dest("Other.mp3"), "old");
    answer = wxID_NO;
    Select({0});
    Copy();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, wxT("File already exists! \nArtist: Band \nAlbum: Disc\nTitle: Song"));
    EXPECT_EQ(boxes[0].caption, wxT("Overwrite confirm"));
    EXPECT_EQ(boxes[0].style, wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION);
    EXPECT_EQ(ReadFile(Dest("Song.mp3")), "mine");

    answer = wxID_YES;
    Select({0, 1});
    Copy();
    EXPECT_EQ(boxes.size(), 3u);
    EXPECT_EQ(ReadFile(Dest("Song.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Other.mp3")), ReadFile(Media(Row(1))));

    // With always_overwrite on, nothing is asked.
    g_ui.always_overwrite = 1;
    Copy();
    EXPECT_EQ(boxes.size(), 3u);
}

TEST_F(CopyJob, FailuresLeaveNoPartialFile) {
    Open("track title=NoExt path=:iTunes_Control:Music:F00:NOEXT\n"
         "track title=Unopenable path=:iTunes_Control:Music:F00:AAAA.mp3 size=5000\n"
         "track title=Broken path=:iTunes_Control:Music:F00:BBBB.mp3 size=50000\n"
         "track title=Fine size=3000\n",
         {"--fault", "open-fail:/iTunes_Control/Music/F00/AAAA.mp3", "--fault",
          "read-fail:/iTunes_Control/Music/F00/BBBB.mp3:20480"});
    g_ui.always_overwrite = 0;
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("Broken.mp3"), "an older copy");
    std::string out = Copy();
    EXPECT_FALSE(PathExists(Dest("NoExt")));
    EXPECT_FALSE(PathExists(Dest("Unopenable.mp3")));
    EXPECT_NE(out.find("Cannot copy src file \n/iTunes_Control/Music/F00/AAAA.mp3\n"), std::string::npos);
    // The read error keeps the older copy as it was and says so.
    EXPECT_EQ(ReadFile(Dest("Broken.mp3")), "an older copy");
    EXPECT_NE(out.find("Cannot read src file /iTunes_Control/Music/F00/BBBB.mp3"), std::string::npos);
    EXPECT_EQ(ReadFile(Dest("Fine.mp3")), ReadFile(Media(Row(3))));
    // Only the existing Broken.mp3 was asked about; no extension asks nothing.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].message.Find(wxT("Title: Broken")), wxNOT_FOUND);
    EXPECT_EQ(ListTree(Dest()), "Broken.mp3\nFine.mp3\n");
}

TEST_F(CopyJob, FilesOfAnotherSizeThanRecordedAreCopiedWhole) {
    Open("track title=Longer size=10000 file=+7000\n"
         "track title=Shorter size=30000 file=-12345\n"
         "track title=Zero size=0 file=25000\n"
         "track title=Last size=100\n");
    std::string out = Copy();
    for (long i = 0; i < 4; ++i) {
        std::string name = std::string(Row(i)->title) + ".mp3";
        EXPECT_EQ(ReadFile(Dest(name)), ReadFile(Media(Row(i)))) << name;
    }
    EXPECT_EQ(ReadFile(Dest("Longer.mp3")).size(), 17000u);
    EXPECT_EQ(ReadFile(Dest("Zero.mp3")).size(), 25000u);
    EXPECT_NE(out.find("Cannot copy src file, file size is zero \n"), std::string::npos);
}

TEST_F(CopyJob, UnplugMidFileKeepsNothingOfIt) {
    Open("track title=Big size=3000000\n"
         "track title=After size=1000\n",
         {"--rate", "2"});
    std::thread unplug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        sim->Detach();
    });
    std::string out = Copy();
    unplug.join();
    EXPECT_FALSE(PathExists(Dest("Big.mp3")));
    EXPECT_FALSE(PathExists(Dest("After.mp3")));
    EXPECT_NE(out.find("Cannot read src file /iTunes_Control"), std::string::npos);
    EXPECT_EQ(ListTree(Dest()), "");
    EXPECT_EQ(frame->m_statusText->GetLabel(), wxT("Ready to copy."));
}

TEST_F(CopyJob, NothingSelectedStillOpensTheFolderAsOneArgument) {
    Open("track title=One\n");
    Select({});
    Copy();
    EXPECT_EQ(ListTree(Dest()), "");
    EXPECT_EQ(frame->m_statusText->GetLabel(), wxT("Ready to copy."));
    EXPECT_TRUE(PumpUntil([this] { return PathExists(bin / "opened"); }));
    PumpUntil([this] { return ReadFile(bin / "opened").size() > 0; });
    EXPECT_EQ(ReadFile(bin / "opened"), home.path() + "//iphone.backup/\n");
}

TEST_F(CopyJob, ATrackWithoutPathStillMovesTheGauge) {
    Open("track title=NoPath path=none size=3000\n"
         "track title=Asked size=1000\n");
    g_ui.always_overwrite = 0;
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("Asked.mp3"), "x");
    Copy();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(gauges[0], 75);  // 3000 of 4000 done before the second track
    EXPECT_EQ(ListTree(Dest()), "Asked.mp3\n");
}

TEST_F(CopyJob, HostileNamesStayInsideTheDestination) {
    std::string longTitle(300, 't');
    Open("track title=../../escape artist=../.. album=..%5C.. size=100\n"
         "track title=/etc/passwd artist=/ album=. size=100\n"
         "track title=" + longTitle + " size=100\n");
    g_ui.copy_to_one_folder = 0;
    Copy();
    std::istringstream tree(ListTree(home.path()));
    for (std::string line; std::getline(tree, line);) EXPECT_EQ(line.rfind("iphone.backup/", 0), 0u) << line;
    EXPECT_TRUE(PathExists(Dest("-..../-..../-.....escape.mp3"))) << ListTree(Dest());
    EXPECT_TRUE(PathExists(Dest("-/-/-etc.passwd.mp3"))) << ListTree(Dest());
    // 255 characters of title, cut so that the name with its extension fits.
    EXPECT_TRUE(PathExists(Dest("Unknown artist/Unknown album/" + std::string(251, 't') + ".mp3"))) << ListTree(Dest());
}

TEST_F(CopyJob, CommandsWaitAndQuitClosesAfterTheCopy) {
    Open("track title=First size=400000\n"
         "track title=Second size=400000\n",
         {"--rate", "4"});
    g_ui.always_overwrite = 0;
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("First.mp3"), "x");
    Itdb_iTunesDB* db = frame->m_itdb;
    // While the box of the first track is up, queue what a user might click.
    onBox = [this] {
        for (int id : {int(ID_QUERY), int(ID_OPTION), int(ID_COPY), int(ID_UNSELECT_ALL), int(ID_INVERSE_SELECT), int(wxID_EXIT)}) {
            frame->GetEventHandler()->QueueEvent(new wxCommandEvent(wxEVT_MENU, id));
        }
        frame->GetEventHandler()->QueueEvent(new wxCommandEvent(wxEVT_BUTTON, ID_QUERY));
    };
    Copy();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(frame->m_itdb, db);
    EXPECT_EQ(frame->m_listCtrl->SelectionMarks(), std::vector<char>({1, 1}));
    EXPECT_EQ(ReadFile(Dest("First.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Second.mp3")), ReadFile(Media(Row(1))));
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }));
    frame = nullptr;
    EXPECT_EQ(ReadFile(home / "iphone.backup.ini").size(), 84u);
    EXPECT_EQ(hAFC, nullptr);
}

TEST_F(CopyJob, UnsetHomeRefusesWithAMessage) {
    Open("track title=One\n");
    {
        ScopedHome noHome(false);
        Copy();
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(ListTree(home.path()), "iphone.backup/\n");
    EXPECT_EQ(frame->m_statusText->GetLabel(), wxT("Ready to copy."));
}
