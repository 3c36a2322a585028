// The copy job through the real window, against the simulated device.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"
#include "app/ids.h"
#include "device/session.h"
#include "device/snapshot.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "tests/support/gui/boxes.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include "jobs/copy_ui.h"
#include "transfer/transfer.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>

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
        StdoutCapture quiet;
        sim = AttachDevice(media.path(), simArgs);
        ASSERT_NE(sim, nullptr);
        frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
        ASSERT_NE(Probe(frame).library, nullptr);
        ASSERT_GT(Probe(frame).list->GetItemCount(), 0);
    }

    // Runs the job, answering each box it shows with `answer`; returns what
    // it printed.
    std::string Copy() {
        StdoutCapture out;
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        wxTEST_DIALOG(frame->OnCopy(copy), Box(0).Optional(), Box(1).Optional(), Box(2).Optional(),
                      Box(3).Optional(), Box(4).Optional());
        return out.Take();
    }
    // Whether the part file of a target below the destination holds bytes:
    // its copy is under way.
    bool Writing(const std::string& rel) const { return ReadFile(PartFilePath(Dest(rel))).size() > 0; }
    std::string Opened() {
        PumpUntil([this] { return ReadFile(bin / "opened").size() > 0; }, 1000);
        return ReadFile(bin / "opened");
    }
    // The box a job shows `nth`, answered by answers[nth] when given, else by
    // `answer`.
    AnswerBox Box(size_t nth) {
        return AnswerBox(
            &boxes, nth < answers.size() ? answers[nth] : answer,
            [this] {
                gauges.push_back(frame ? Probe(frame).gauge->GetValue() : -1);
                if (onBox) onBox();
            },
            [this] { return forRest; });
    }

    std::string Dest(const std::string& rel = "") const { return home / ("iphone.backup/" + rel); }
    static std::string Source(Itdb_Track* t) {
        std::string p = t->ipod_path;
        for (char& c : p)
            if (c == ':') c = '/';
        return p;
    }
    std::string Media(Itdb_Track* t) const { return media.path() + Source(t); }
    Itdb_Track* Row(long i) const { return Probe(frame).list->TrackAt(i); }
    void Select(std::initializer_list<long> rows) {
        std::vector<char> marks(static_cast<size_t>(Probe(frame).list->GetItemCount()), 0);
        for (long r : rows) marks[static_cast<size_t>(r)] = 1;
        Probe(frame).list->ApplySelection(marks);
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
    std::vector<int> answers;
    bool forRest = false;  // the answer is for the rest of the job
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
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Copied 3 new tracks (40.2 KB) to ~/iphone.backup."));
    EXPECT_EQ(Probe(frame).gauge->GetValue(), 0);
    EXPECT_TRUE(Probe(frame).panel->FindWindow(ID_COPY)->IsEnabled());
    EXPECT_TRUE(Probe(frame).list->IsEnabled());

    // Into a new backup: in the old one the tracks are there already.
    RemoveTree(Dest());
    g_ui.copy_to_one_folder = 0;
    Copy();
    EXPECT_EQ(ReadFile(Dest("AC.DC/-hidden/One.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Band/Disc/Two.m4a")), ReadFile(Media(Row(1))));
    EXPECT_EQ(ReadFile(Dest("Unknown artist/Unknown album/Three.mp3")), ReadFile(Media(Row(2))));
    // No temporary file is left anywhere.
    EXPECT_EQ(ListCopies(Dest()).find(".tunesluice-part"), std::string::npos);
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
    ASSERT_EQ(Probe(frame).list->GetItemCount(), 3);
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

TEST_F(CopyJob, OverwriteIsAskedAndOnlyYesReplaces) {
    Open("track title=Song artist=Band album=Disc size=2000\n"
         "track title=Other artist=Band album=Disc size=2000\n");
    g_ui.always_overwrite = 0;
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("Song.mp3"), "mine");
    WriteFile(Dest("Other.mp3"), "old");
    // Keep, and Escape or the close box (wxID_CANCEL), keep the file: the
    // user's choice, not a failure.
    for (int kept : {int(wxID_NO), int(wxID_CANCEL)}) {
        boxes.clear();
        answer = kept;
        Select({0});
        Copy();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].message, wxT("File already exists! \nArtist: Band \nAlbum: Disc\nTitle: Song\n\n"
                                        "~/iphone.backup/Song.mp3\n\n"
                                        "The backup has no record of this file. Replace it with this track, or keep "
                                        "it?"));
        EXPECT_EQ(boxes[0].caption, wxT("Overwrite confirm"));
        EXPECT_EQ(boxes[0].style, wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
        EXPECT_EQ(boxes[0].checkBox, wxT("Do the same for the rest of this job"));
        EXPECT_EQ(ReadFile(Dest("Song.mp3")), "mine");
        EXPECT_EQ(Probe(frame).status->GetLabel(),
                  wxT("Copied no new tracks to ~/iphone.backup. 1 existing file was kept."));
    }
    // Keep for the rest of the job: asked once.
    boxes.clear();
    forRest = true;
    Select({0, 1});
    Copy();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(ReadFile(Dest("Other.mp3")), "old");
    EXPECT_EQ(Probe(frame).status->GetLabel(),
              wxT("Copied no new tracks to ~/iphone.backup. 2 existing files were kept."));

    // Replace for the rest of the job: asked once, both replaced.
    boxes.clear();
    answer = wxID_YES;
    Copy();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(ReadFile(Dest("Song.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Other.mp3")), ReadFile(Media(Row(1))));
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Copied 2 new tracks (4.0 KB) to ~/iphone.backup."));

    // Now the backup's own copies: nothing is asked, with either setting.
    for (int always : {0, 1}) {
        g_ui.always_overwrite = always;
        Copy();
        EXPECT_EQ(boxes.size(), 1u);
        EXPECT_EQ(Probe(frame).status->GetLabel(),
                  wxT("Copied no new tracks to ~/iphone.backup. 2 were already there."));
    }
}

TEST_F(CopyJob, FailuresLeaveNoPartialFile) {
    Open(
        "track title=Unopenable path=:iTunes_Control:Music:F00:AAAA.mp3 size=5000\n"
        "track title=Broken path=:iTunes_Control:Music:F00:BBBB.mp3 size=50000\n"
        "track title=Fine size=3000\n",
        {"--fault", "open-fail:/iTunes_Control/Music/F00/AAAA.mp3", "--fault",
         "read-fail:/iTunes_Control/Music/F00/BBBB.mp3:20480"});
    g_ui.always_overwrite = 0;
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("Broken.mp3"), "an older copy");
    std::string out = Copy();
    EXPECT_FALSE(PathExists(Dest("Unopenable.mp3")));
    EXPECT_NE(out.find("Cannot copy src file \n/iTunes_Control/Music/F00/AAAA.mp3\n"), std::string::npos);
    // The read error keeps the older copy as it was and says so.
    EXPECT_EQ(ReadFile(Dest("Broken.mp3")), "an older copy");
    EXPECT_NE(out.find("Cannot read src file /iTunes_Control/Music/F00/BBBB.mp3"), std::string::npos);
    EXPECT_EQ(ReadFile(Dest("Fine.mp3")), ReadFile(Media(Row(2))));
    // Only the existing Broken.mp3 was asked about.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].message.Find(wxT("Title: Broken")), wxNOT_FOUND);
    EXPECT_EQ(ListCopies(Dest()), "Broken.mp3\nFine.mp3\n");
    // Then the job tells what it could not copy, and why.
    const wxString status = wxT("Copied 1 new track (3.0 KB) to ~/iphone.backup. 2 could not be copied: reading them "
                                "from the device failed.");
    EXPECT_EQ(Probe(frame).status->GetLabel(), status);
    EXPECT_EQ(boxes[1].caption, wxT("Copy"));
    EXPECT_EQ(boxes[1].message, status + wxT("\n\nNot copied:\n"
                                             "Unknown artist/Unknown album/Unopenable \u2014 read error on the device\n"
                                             "Unknown artist/Unknown album/Broken \u2014 read error on the device"));
    EXPECT_EQ(Opened(), home.path() + "//iphone.backup/\n");
}

// A file the device has is copied, with an extension or without; one it has
// not is told as such, whatever size the database records.
TEST_F(CopyJob, FilesWithoutExtensionArriveAndMissingOnesAreToldSo) {
    Open(
        "track title=NoExt path=:iTunes_Control:Music:F00:NOEXT size=3000\n"
        "track title=Dotted path=:iTunes_Control:Music:F0.1:NOEXT size=2000\n"
        "track title=Gone size=0 file=none\n"
        "track title=Missing size=5000 file=none\n"
        "track title=Fine size=1000\n");
    std::string out = Copy();
    EXPECT_EQ(ReadFile(Dest("NoExt")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("NoExt")).size(), 3000u);
    EXPECT_EQ(ReadFile(Dest("Dotted")), ReadFile(Media(Row(1))));
    EXPECT_EQ(ReadFile(Dest("Fine.mp3")), ReadFile(Media(Row(4))));
    EXPECT_EQ(ListCopies(Dest()), "Dotted\nFine.mp3\nNoExt\n");
    const wxString status =
        wxT("Copied 3 new tracks (6.0 KB) to ~/iphone.backup. 2 could not be copied: the device has no files for them.");
    EXPECT_EQ(Probe(frame).status->GetLabel(), status);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, status + wxT("\n\nNot copied:\n"
                                             "Unknown artist/Unknown album/Gone \u2014 no file on the device\n"
                                             "Unknown artist/Unknown album/Missing \u2014 no file on the device"));
    EXPECT_NE(out.find("Cannot copy src file \n" + Source(Row(3)) + "\n"), std::string::npos) << out;
}

// A track whose file ends in ".m3u8", titled like a playlist: the playlist
// file takes the next numbered name, in this job and the next, and replaces
// only a playlist file of an earlier job.
TEST_F(CopyJob, APlaylistFileNeverReplacesACopiedTrack) {
    Open(
        "track title=Mix size=1000 ext=m3u8\n"
        "track title=Mix size=2000 ext=m3u8\n"
        "track title=Song size=1000\n"
        "playlist name=Mix members=3,1\n");
    // The paths a playlist file lists, one a line.
    auto entries = [](const std::string& text) {
        std::istringstream in(text);
        std::string paths;
        for (std::string line; std::getline(in, line);)
            if (line[0] != '#') paths += line + "\n";
        return paths;
    };
    Copy();
    EXPECT_EQ(ReadFile(Dest("Mix.m3u8")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Mix-00.m3u8")), ReadFile(Media(Row(1))));
    EXPECT_EQ(entries(ReadFile(Dest("Mix-01.m3u8"))), "Song.mp3\nMix.m3u8\n");
    EXPECT_EQ(ListCopies(Dest()), "Mix-00.m3u8\nMix-01.m3u8\nMix.m3u8\nSong.mp3\n");
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Copied 3 new tracks (4.0 KB) to ~/iphone.backup."));

    // Again: the tracks are in the backup, and the playlist file of the
    // first job is written anew in its place.
    Copy();
    EXPECT_EQ(ReadFile(Dest("Mix.m3u8")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Mix-00.m3u8")), ReadFile(Media(Row(1))));
    EXPECT_EQ(entries(ReadFile(Dest("Mix-01.m3u8"))), "Song.mp3\nMix.m3u8\n");
    EXPECT_EQ(ListCopies(Dest()), "Mix-00.m3u8\nMix-01.m3u8\nMix.m3u8\nSong.mp3\n");
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Copied no new tracks to ~/iphone.backup. 3 were already there."));
    EXPECT_TRUE(boxes.empty());
}

// Part files that killed copies left behind go with the next job that writes
// into their folder; files of the user's named alike stay.
TEST_F(CopyJob, PartFilesLeftBehindGoWithTheNextJobInTheirFolder) {
    Open(
        "track title=One artist=Band album=Disc size=1000\n"
        "track title=Two artist=Other album=Disc size=1000\n");
    g_ui.copy_to_one_folder = 0;
    mkdir(Dest().c_str(), 0777);
    for (const char* folder : {"Band", "Band/Disc", "Band/Older", "Other", "Other/Disc"})
        ASSERT_EQ(mkdir(Dest(folder).c_str(), 0777), 0);
    // Of another track, of a playlist file, and of a track in a folder the
    // job does not write.
    const std::string left[] = {PartFilePath(Dest("Band/Disc/Three.mp3")), PartFilePath(Dest("Road Trip.m3u8")),
                                PartFilePath(Dest("Band/Older/Four.mp3"))};
    for (const std::string& part : left) ASSERT_TRUE(WriteFile(part, "half"));
    const std::string mine[] = {Dest("Other/Disc/.x.tunesluice-part.txt"), Dest("Other/Disc/x.tunesluice-part"),
                                home / "elsewhere"};
    for (const std::string& file : mine) ASSERT_TRUE(WriteFile(file, "mine"));
    const std::string link = PartFilePath(Dest("Other/Disc/y.mp3"));
    ASSERT_EQ(symlink((home / "elsewhere").c_str(), link.c_str()), 0);

    std::string out = Copy();
    EXPECT_EQ(ReadFile(Dest("Band/Disc/One.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Other/Disc/Two.mp3")), ReadFile(Media(Row(1))));
    EXPECT_FALSE(PathExists(left[0]));
    EXPECT_FALSE(PathExists(left[1]));
    EXPECT_TRUE(PathExists(left[2]));
    for (const std::string& file : mine) EXPECT_EQ(ReadFile(file), "mine") << file;
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_NE(out.find("Removed a part file left by a copy that did not end: " + home.path() +
                       "//iphone.backup/Band/Disc/.Three.mp3.tunesluice-part\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Copied 2 new tracks (2.0 KB) to ~/iphone.backup."));
}

TEST_F(CopyJob, AFileTheDeviceCutsShortFails) {
    Open(
        "track title=Empty path=:iTunes_Control:Music:F00:ZERO.mp3 size=5000\n"
        "track title=Fine size=3000\n",
        {"--fault", "zero-read:/iTunes_Control/Music/F00/ZERO.mp3"});
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("Empty.mp3"), "an older copy");
    std::string out = Copy();
    EXPECT_EQ(ReadFile(Dest("Empty.mp3")), "an older copy");
    EXPECT_NE(out.find("Cannot copy src file /iTunes_Control/Music/F00/ZERO.mp3: the device sent 0 of its 5000 bytes"),
              std::string::npos)
        << out;
    EXPECT_EQ(Probe(frame).status->GetLabel(),
              wxT("Copied 1 new track (3.0 KB) to ~/iphone.backup. 1 could not be copied: reading it from the "
                  "device failed."));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].message.Find(wxT("/Empty \u2014 read error on the device")), wxNOT_FOUND);
    EXPECT_EQ(ListCopies(Dest()), "Empty.mp3\nFine.mp3\n");
}

TEST_F(CopyJob, TracksOfOneTitleAllArriveWithDefaultSettings) {
    Open(
        "track title=Same size=1000\n"
        "track title=Same size=2000\n"
        "track title=Same size=3000\n");
    // The defaults: one folder, always overwrite.
    ASSERT_TRUE(g_ui.copy_to_one_folder && g_ui.always_overwrite);
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("Same.mp3"), "from an earlier job");
    Copy();
    EXPECT_EQ(ReadFile(Dest("Same.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Same-00.mp3")), ReadFile(Media(Row(1))));
    EXPECT_EQ(ReadFile(Dest("Same-01.mp3")), ReadFile(Media(Row(2))));
    EXPECT_EQ(ListCopies(Dest()), "Same-00.mp3\nSame-01.mp3\nSame.mp3\n");
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Copied 3 new tracks (6.0 KB) to ~/iphone.backup."));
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

TEST_F(CopyJob, UnplugStopsTheJobAndSaysSo) {
    Open(
        "track title=First size=1000\n"
        "track title=Big size=3000000\n"
        "track title=After size=1000\n",
        {"--rate", "2"});
    Once unplug([this] { return Writing("Big.mp3"); }, [this] { sim->Detach(); });
    std::string out = Copy();
    ASSERT_TRUE(unplug.Done());
    EXPECT_EQ(ReadFile(Dest("First.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ListCopies(Dest()), "First.mp3\n");  // nothing of Big, no part file
    EXPECT_NE(out.find("Cannot read src file /iTunes_Control"), std::string::npos);
    // The job stopped at once: After was never tried.
    EXPECT_EQ(out.find(Source(Row(2))), std::string::npos) << out;
    const wxString status =
        wxT("Copied 1 new track (1.0 KB) to ~/iphone.backup. 2 could not be copied: the device was disconnected.");
    EXPECT_EQ(Probe(frame).status->GetLabel(), status);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, status + wxT("\n\nNot copied:\n"
                                             "Unknown artist/Unknown album/Big \u2014 device disconnected\n"
                                             "Unknown artist/Unknown album/After \u2014 device disconnected"));
    EXPECT_EQ(boxes[0].style & wxICON_WARNING, wxICON_WARNING);
    EXPECT_EQ(Opened(), home.path() + "//iphone.backup/\n");  // First is there to see
    sim->Attach();
}

// Unplugged and plugged in again while a long track is read on the copy's
// own thread: the track is not copied and nothing of it is left; the window
// reopens the device and the next job copies from it.
TEST_F(CopyJob, ReplugDuringALongTrackEndsTheJobAndTheNextOneCopies) {
    Open(
        "track title=First size=1000\n"
        "track title=Big size=3000000\n"
        "track title=After size=1000\n",
        {"--rate", "2"});
    afc_connection* old = frame->Session().Afc();
    Once replug([this] { return Writing("Big.mp3"); },
                [this] {
                    sim->Detach();
                    sim->Attach();
                });
    std::string out = Copy();
    ASSERT_TRUE(replug.Done());
    EXPECT_EQ(ListCopies(Dest()), "First.mp3\n");
    // The cut connection or the unplug's news, whichever the job hears
    // first, ends the track: both say nothing of it was kept.
    EXPECT_NE(out.find("; nothing kept at " + home.path() + "//iphone.backup/Big.mp3\n"), std::string::npos) << out;
    EXPECT_EQ(Probe(frame).status->GetLabel(),
              wxT("Copied 1 new track (1.0 KB) to ~/iphone.backup. 2 could not be copied: the device was "
                  "disconnected."));
    ASSERT_TRUE(PumpUntil([&] { return frame->Session().Afc() && frame->Session().Afc() != old; }));
    boxes.clear();
    Copy();
    for (long row : {0, 1, 2})
        EXPECT_EQ(ReadFile(Dest(Row(row)->title + std::string(".mp3"))), ReadFile(Media(Row(row))));
    EXPECT_EQ(ListCopies(Dest()), "After.mp3\nBig.mp3\nFirst.mp3\n");
    EXPECT_EQ(Probe(frame).status->GetLabel(),
              wxT("Copied 2 new tracks (3.0 MB) to ~/iphone.backup. 1 was already there."));
}

TEST_F(CopyJob, NothingSelectedStillOpensTheFolderAsOneArgument) {
    Open("track title=One\n");
    Select({});
    Copy();
    EXPECT_EQ(ListCopies(Dest()), "");
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Copied no new tracks to ~/iphone.backup."));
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
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(gauges[0], 75);  // 3000 of 4000 done before the second track
    EXPECT_EQ(ListCopies(Dest()), "Asked.mp3\n");
    // Not copied, and said so.
    EXPECT_NE(boxes[1].message.Find(wxT("/NoPath \u2014 no file on the device")), wxNOT_FOUND);
}

TEST_F(CopyJob, HostileNamesStayInsideTheDestination) {
    std::string longTitle(300, 't');
    Open("track title=../../escape artist=../.. album=..%5C.. size=100\n"
         "track title=/etc/passwd artist=/ album=. size=100\n"
         "track title=" + longTitle + " size=100\n");
    g_ui.copy_to_one_folder = 0;
    Copy();
    // Beside the program's own cache folder, only the destination has files.
    std::istringstream tree(ListTree(home.path()));
    for (std::string line; std::getline(tree, line);)
        if (line.rfind(".cache/", 0) != 0) {
            EXPECT_EQ(line.rfind("iphone.backup/", 0), 0u) << line;
        }
    EXPECT_TRUE(PathExists(Dest("-..../-..../-.....escape.mp3"))) << ListCopies(Dest());
    EXPECT_TRUE(PathExists(Dest("-/-/-etc.passwd.mp3"))) << ListCopies(Dest());
    // 255 characters of title, cut so that the name with its extension fits.
    EXPECT_TRUE(PathExists(Dest("Unknown artist/Unknown album/" + std::string(251, 't') + ".mp3"))) << ListCopies(Dest());
}

TEST_F(CopyJob, CommandsWaitForTheCopy) {
    Open("track title=First size=400000\n"
         "track title=Second size=400000\n",
         {"--rate", "4"});
    g_ui.always_overwrite = 0;
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("First.mp3"), "x");
    Itdb_iTunesDB* db = Probe(frame).library;
    // While the box of the first track is up, queue what a user might click.
    onBox = [this] {
        for (int id : {int(ID_QUERY), int(ID_OPTION), int(ID_UNSELECT_ALL), int(ID_INVERSE_SELECT)}) {
            frame->GetEventHandler()->QueueEvent(new wxCommandEvent(wxEVT_MENU, id));
        }
        frame->GetEventHandler()->QueueEvent(new wxCommandEvent(wxEVT_BUTTON, ID_QUERY));
    };
    Copy();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(Probe(frame).library, db);
    EXPECT_EQ(Probe(frame).list->SelectionMarks(), std::vector<char>({1, 1}));
    EXPECT_EQ(ReadFile(Dest("First.mp3")), ReadFile(Media(Row(0))));
    EXPECT_EQ(ReadFile(Dest("Second.mp3")), ReadFile(Media(Row(1))));
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Copied 2 new tracks (800.0 KB) to ~/iphone.backup."));
}

// Copy reads Stop while the job runs; the Stop button, the Copy menu item and
// Escape all end it after the current block.
TEST_F(CopyJob, StopEndsTheJobAfterTheBlock) {
    Open(
        "track title=First size=1000\n"
        "track title=Second size=3000000\n"
        "track title=Third size=1000\n",
        {"--rate", "2"});
    wxWindow* button = Probe(frame).panel->FindWindow(ID_COPY);
    const std::function<void()> stops[] = {
        [&] {
            wxCommandEvent click(wxEVT_BUTTON, ID_COPY);
            click.SetEventObject(button);
            button->GetEventHandler()->ProcessEvent(click);
        },
        [&] { Command(frame, ID_COPY); },
        [&] {
            wxKeyEvent escape(wxEVT_CHAR_HOOK);
            escape.m_keyCode = WXK_ESCAPE;
            escape.SetEventObject(Probe(frame).list);
            frame->GetEventHandler()->ProcessEvent(escape);
        },
    };
    for (const auto& stop : stops) {
        std::string label;
        bool enabled = false;
        Once during([this] { return Writing("Second.mp3"); },
                    [&] {
                        label = button->GetLabel().ToStdString();
                        enabled = button->IsEnabled();
                        stop();
                    });
        Copy();
        ASSERT_TRUE(during.Done());
        EXPECT_EQ(label, "&Stop");
        EXPECT_TRUE(enabled);
        EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Stopped: copied 1 new track (1.0 KB) to ~/iphone.backup."));
        EXPECT_EQ(ListCopies(Dest()), "First.mp3\n");  // nothing of Second, Third not begun
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(button->GetLabel(), wxT("&Copy"));
        EXPECT_TRUE(button->IsEnabled());
        EXPECT_TRUE(Probe(frame).list->IsEnabled());
        EXPECT_EQ(Opened(), home.path() + "//iphone.backup/\n");
        unlink(Dest("First.mp3").c_str());
        unlink((bin / "opened").c_str());
    }
    // Escape with no job running does nothing of the sort.
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    frame->GetEventHandler()->ProcessEvent(escape);
    EXPECT_EQ(ListCopies(Dest()), "");
}

// Quit and the close box stop a running copy and then close the window.
class CopyJobClose : public CopyJob, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyJobClose, StopsTheCopyThenCloses) {
    const bool quit = GetParam();
    Open(
        "track title=First size=1000\n"
        "track title=Second size=3000000\n",
        {"--rate", "2"});
    Once during([this] { return Writing("Second.mp3"); },
                [this, quit] {
                    if (quit)
                        Command(frame, ID_QUIT);
                    else
                        frame->Close();  // what the close box sends
                });
    Copy();
    ASSERT_TRUE(during.Done());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(ListCopies(Dest()), "First.mp3\n");  // Second stopped mid-file, nothing of it kept
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }));
    frame = nullptr;
    EXPECT_EQ(ReadFile(home / "iphone.backup.ini").size(), 84u);
    // The file service went with the window: the device has no file open.
    EXPECT_TRUE(PumpUntil([this] { return sim->Stat("afc_open_files") == 0; }));
    Pump(300);
    EXPECT_FALSE(PathExists(bin / "opened"));  // no file manager on the way out
}

INSTANTIATE_TEST_SUITE_P(QuitOrCloseBox, CopyJobClose, ::testing::Bool());

TEST_F(CopyJob, StatusLineShowsTheWholeNameWhileCopying) {
    const std::string artist = "The Quiet Orchestra";
    const std::string album = "Nocturnes for a Long Winter, Volume Two";
    const std::string title = "Seventh Movement (Extended)";
    auto enc = [](std::string s) {
        std::string out;
        for (char c : s) out += c == ' ' ? std::string("%20") : c == ',' ? std::string("%2C") : std::string(1, c);
        return out;
    };
    Open("track title=" + enc(title) + " artist=" + enc(artist) + " album=" + enc(album) + " size=1000\n");
    g_ui.always_overwrite = 0;
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest(title + ".mp3"), "x");
    // The box comes up with the track on the status line.
    wxString shown;
    int width = 0, needed = 0, room = 0;
    onBox = [&] {
        shown = Probe(frame).status->GetLabel();
        width = Probe(frame).status->GetSize().x;
        needed = Probe(frame).status->GetTextExtent(shown).x;
        room = Probe(frame).panel->GetClientSize().x;
    };
    Copy();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(shown, wxString::FromUTF8(artist + "/" + album + "/" + title));
    ASSERT_LT(needed, room - 30);  // the window is wide enough for it
    EXPECT_GE(width, needed);
}

// Two tracks of one title, and a backup made before the record: each
// question names the track whose file it is about, and a file kept for one
// track is never given to another.
TEST_F(CopyJob, AFileKeptForOneTrackIsNeverReplacedByAnother) {
    Open("track title=Home artist=Anna%20Berg album=North size=3000\n"
         "track title=Home artist=Blue%20Lanes album=South size=4000\n");
    g_ui.always_overwrite = 0;
    mkdir(Dest().c_str(), 0777);
    WriteFile(Dest("Home.mp3"), "Anna Berg's, from an older backup");
    WriteFile(Dest("Home-00.mp3"), "Blue Lanes', from an older backup");
    answers = {wxID_NO, wxID_YES};
    Copy();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].message.Find(wxT("Artist: Anna Berg")), wxNOT_FOUND) << boxes[0].message;
    EXPECT_NE(boxes[0].message.Find(wxT("~/iphone.backup/Home.mp3")), wxNOT_FOUND) << boxes[0].message;
    EXPECT_NE(boxes[1].message.Find(wxT("Artist: Blue Lanes")), wxNOT_FOUND) << boxes[1].message;
    EXPECT_NE(boxes[1].message.Find(wxT("~/iphone.backup/Home-00.mp3")), wxNOT_FOUND) << boxes[1].message;
    EXPECT_EQ(ReadFile(Dest("Home.mp3")), "Anna Berg's, from an older backup");
    EXPECT_EQ(ReadFile(Dest("Home-00.mp3")), ReadFile(Media(Row(1))));
    EXPECT_EQ(Probe(frame).status->GetLabel(),
              wxT("Copied 1 new track (4.0 KB) to ~/iphone.backup. 1 existing file was kept."));

    // Again: Blue Lanes' copy is in the backup; only Anna Berg's file is
    // asked about, and still kept.
    boxes.clear();
    answers = {wxID_NO};
    Copy();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].message.Find(wxT("Artist: Anna Berg")), wxNOT_FOUND) << boxes[0].message;
    EXPECT_EQ(ReadFile(Dest("Home.mp3")), "Anna Berg's, from an older backup");
    EXPECT_EQ(ReadFile(Dest("Home-00.mp3")), ReadFile(Media(Row(1))));
    EXPECT_EQ(ListCopies(Dest()), "Home-00.mp3\nHome.mp3\n");
}

// The list shows which tracks are in the backup already, and one command
// selects the others.
TEST_F(CopyJob, TheListShowsWhatIsInTheBackupAndSelectsWhatIsNot) {
    Open("track title=One size=1000\n"
         "track title=Two size=1000\n"
         "track title=Three size=1000\n");
    for (long row : {0, 1, 2}) EXPECT_FALSE(Probe(frame).list->InBackup(Row(row)));
    Select({0, 2});
    Copy();
    EXPECT_TRUE(Probe(frame).list->InBackup(Row(0)));
    EXPECT_FALSE(Probe(frame).list->InBackup(Row(1)));
    EXPECT_TRUE(Probe(frame).list->InBackup(Row(2)));
    Command(frame, ID_SELECT_NEW);
    EXPECT_EQ(Probe(frame).list->SelectionMarks(), std::vector<char>({0, 1, 0}));

    // A query tells it too; a copy that went missing is new again.
    ASSERT_EQ(unlink(Dest("Three.mp3").c_str()), 0);
    {
        StdoutCapture quiet;
        Command(frame, ID_QUERY);
    }
    EXPECT_EQ(Probe(frame).status->GetLabel(),
              wxT("Ready to copy. 1 track is in the backup already (in grey); 2 are new."));
    Command(frame, ID_SELECT_NEW);
    const std::vector<char> marks = Probe(frame).list->SelectionMarks();
    for (long row : {0, 1, 2})
        EXPECT_EQ(marks[static_cast<size_t>(row)], std::string(Row(row)->title) == "One" ? 0 : 1) << row;
}

TEST_F(CopyJob, AHomeThatNamesNoFolderIsRefusedWithAMessage) {
    Open("track title=One\n");
    const std::string before = ListTree(home.path());
    mkdir((home / "\xff").c_str(), 0777);
    struct {
        const char* home;  // null: unset
        const wchar_t* says;
    } cases[] = {
        {nullptr, L"Cannot copy: HOME is not set"},
        {"", L"Cannot copy: HOME is not set"},
        {"\xff", L"Cannot copy: HOME is not a UTF-8 path"},
    };
    const bool rootHad = PathExists("/iphone.backup");
    for (auto& c : cases) {
        boxes.clear();
        {
            ScopedHome other(c.home != nullptr);
            if (c.home) setenv("HOME", *c.home ? (home / c.home).c_str() : "", 1);
            Copy();
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].message.StartsWith(c.says)) << boxes[0].message;
        EXPECT_EQ(boxes[0].style & wxICON_ERROR, wxICON_ERROR);
    }
    // Nothing made anywhere.
    EXPECT_EQ(ListTree(home.path()), before + "\xff/\n");
    EXPECT_EQ(PathExists("/iphone.backup"), rootHad);
    EXPECT_EQ(Probe(frame).status->GetLabel(), wxT("Ready to copy."));
    EXPECT_FALSE(PathExists(bin / "opened"));
}

// A list is of the iPhone it was read from. Another phone plugged in in its
// place (synced files sit at the same paths on every phone) is never read
// by a copy of that list: the list says whose it is, Copy refuses until a
// query of the new phone, and after one it copies the new phone's files.
TEST_F(CopyJob, AListIsCopiedOnlyFromTheIPhoneItWasReadFrom) {
    Open("track title=Song size=3000\n");
    const std::string copied = Dest("Song.mp3");
    {
        StdoutCapture quiet;
        sim->Control("attach 00008030-0000000000000B0B");
        ASSERT_TRUE(PumpUntil([this] { return Probe(frame).status->GetLabel().StartsWith(wxT("This list is of")); },
                              10000));
    }
    EXPECT_EQ(Probe(frame).status->GetLabel(),
              wxT("This list is of another iPhone. Query to read the iPhone connected now."));
    const long long read = sim->Stat("afc_bytes_read");
    Copy();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message,
              wxT("Cannot copy: this list is of another iPhone. Query the iPhone connected now, then copy."));
    EXPECT_FALSE(PathExists(copied));
    EXPECT_EQ(sim->Stat("afc_bytes_read"), read);

    // Read, the new phone's list copies from it.
    {
        StdoutCapture quiet;
        Command(frame, ID_QUERY);
    }
    ASSERT_NE(Probe(frame).library, nullptr);
    boxes.clear();
    Command(frame, ID_SELECT_ALL);
    Copy();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(ReadFile(copied), ReadFile(Media(Row(0))));

    // Unplugged, there is no phone to copy from.
    {
        StdoutCapture quiet;
        sim->Detach();
        ASSERT_TRUE(PumpUntil([this] { return frame->Session().Udid().empty(); }, 10000));
    }
    ASSERT_EQ(unlink(copied.c_str()), 0);
    boxes.clear();
    Copy();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, wxT("Cannot copy: the iPhone was disconnected. Connect it again to copy."));
    EXPECT_FALSE(PathExists(copied));
}

// One program per home copies at a time: while another holds the lock
// (util-linux flock stands in for it), Copy says so and writes nothing.
TEST_F(CopyJob, AnotherProgramsJobKeepsThisOneFromCopying) {
    Open("track title=Song size=3000\n");
    const std::string cache = home / ".cache/tunesluice";
    const pid_t other = fork();
    if (other == 0) {
        execlp("flock", "flock", "--exclusive", "--no-fork", cache.c_str(), "sleep", "60",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(other, 0);
    ASSERT_TRUE(PumpUntil(
        [&] {
            char link[64] = "";
            ssize_t n = readlink(("/proc/" + std::to_string(other) + "/exe").c_str(), link, sizeof link - 1);
            return n > 0 && std::string(link, static_cast<size_t>(n)).find("sleep") != std::string::npos;
        },
        10000));
    Command(frame, ID_SELECT_ALL);
    Copy();
    kill(other, SIGTERM);
    int status = 0;
    waitpid(other, &status, 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, wxT("Another Halvorn Tunesluice is reading a device."));
    EXPECT_FALSE(PathExists(Dest("Song.mp3")));

    boxes.clear();
    Copy();
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(PathExists(Dest("Song.mp3")));
}
