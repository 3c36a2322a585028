// Playlist files written by a copy job through the real window, against the
// simulated device, for a database of each kind that keeps playlists.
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
#include "transfer/transfer.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <wx/listbox.h>
#include <wx/stattext.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>

namespace {

// Two playlists that share tracks, with non-ASCII names; two tracks of one
// title, so the flat layout numbers one; a playlist whose only track the
// first jobs leave out; a podcast list.
const char kLibrary[] =
    "track title=Één artist=\"Sigur Rós\" album=Ágætis size=3000 tracklen=180900\n"
    "track title=Second artist=Band album=Disc size=2000 tracklen=61000\n"
    "track title=\"Þriðja ✓\" artist=Band album=Other size=2500 ext=m4a\n"
    "track title=Second artist=Other album=Disc size=1000\n"
    "track title=Alone artist=Solo album=Solo size=1000\n"
    "playlist name=\"Road Trip ✓\" members=3,1,2,4\n"
    "playlist name=Løbetur members=2,3,2\n"
    "playlist name=Solo members=5\n"
    "playlist name=Casts members=1 podcast\n";

class PlaylistFiles : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        WriteFile(bin / "xdg-open", "#!/bin/sh\n");
        chmod((bin / "xdg-open").c_str(), 0755);
        oldPath = getenv("PATH");
        setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);

        ASSERT_TRUE(WriteFile(bin / "library.txt", kLibrary));
        std::string error;
        ASSERT_TRUE(MakeLibrary(media.path(), {"--format", GetParam(), "--from", bin / "library.txt"}, &error))
            << error;
        StdoutCapture quiet;
        sim = AttachDevice(media.path());
        ASSERT_NE(sim, nullptr);
        frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        Pump();
        ASSERT_NE(Probe(frame).library, nullptr);
        ASSERT_EQ(Probe(frame).list->GetItemCount(), 5);
    }

    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        setenv("PATH", oldPath.c_str(), 1);
        if (sim) {
            EXPECT_EQ(sim->Stat("refused_modifications"), 0);
        }
    }

    // Selects the rows of the tracks of the description numbered in `lines`
    // (from 1), found by title and artist.
    void Select(std::initializer_list<int> lines) {
        std::vector<char> marks(static_cast<size_t>(Probe(frame).list->GetItemCount()), 0);
        for (int line : lines)
            for (long row = 0; row < Probe(frame).list->GetItemCount(); ++row)
                if (Track(line) == Probe(frame).list->TrackAt(row)) marks[static_cast<size_t>(row)] = 1;
        Probe(frame).list->ApplySelection(marks);
    }
    Itdb_Track* Track(int line) const {
        static const char* const keys[][2] = {
            {"Één", "Sigur Rós"}, {"Second", "Band"}, {"Þriðja ✓", "Band"}, {"Second", "Other"}, {"Alone", "Solo"}};
        for (GList* l = Probe(frame).library->tracks; l; l = l->next) {
            Itdb_Track* t = static_cast<Itdb_Track*>(l->data);
            if (t->title && t->artist && std::string(t->title) == keys[line - 1][0] &&
                std::string(t->artist) == keys[line - 1][1])
                return t;
        }
        ADD_FAILURE() << "no track " << line;
        return nullptr;
    }
    std::string Media(int line) const {
        std::string p = Track(line)->ipod_path;
        for (char& c : p)
            if (c == ':') c = '/';
        return ReadFile(media.path() + p);
    }

    std::string Copy() {
        StdoutCapture out;
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        wxTEST_DIALOG(frame->OnCopy(copy), AnswerBox(&boxes, wxID_OK).Optional());
        return out.Take();
    }
    std::string Dest(const std::string& rel = "") const { return home / ("iphone.backup/" + rel); }
    // The playlist files in the destination folder, one name a line, sorted.
    std::string Lists() const {
        std::string names;
        std::istringstream tree(ListCopies(Dest()));
        for (std::string line; std::getline(tree, line);)
            if (line.size() > 5 && line.compare(line.size() - 5, 5, ".m3u8") == 0) names += line + "\n";
        return names;
    }

    // The playlist file holds, in order, exactly the tracks numbered in
    // `lines`: each entry a line that resolves from the destination folder
    // to that track's copy. Returns the entries' paths.
    std::vector<std::string> ExpectList(const std::string& name, const std::vector<int>& lines) {
        const std::string text = ReadFile(Dest(name));
        std::istringstream in(text);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "#EXTM3U") << name;
        std::vector<std::string> paths;
        for (int expected : lines) {
            Itdb_Track* t = Track(expected);
            EXPECT_TRUE(std::getline(in, line)) << name;
            const long seconds = t->tracklen > 0 ? t->tracklen / 1000 : -1;
            EXPECT_EQ(line, "#EXTINF:" + std::to_string(seconds) + "," + t->artist + " - " + t->title) << name;
            EXPECT_TRUE(std::getline(in, line)) << name;
            EXPECT_NE(line[0], '/') << line;
            EXPECT_EQ(ReadFile(Dest(line)), Media(expected)) << name << ": " << line;
            paths.push_back(line);
        }
        EXPECT_FALSE(std::getline(in, line)) << name << " goes on: " << line;
        return paths;
    }

    ScopedHome home;
    TempDir media, bin;
    std::string oldPath;
    std::unique_ptr<SimDevice> sim;
    WidgetsFrame* frame = nullptr;
    std::vector<ShownBox> boxes;
};

}  // namespace

TEST_P(PlaylistFiles, ListTheCopiedFilesInEachLayout) {
    Select({1, 2, 3, 4});
    std::string out = Copy();
    EXPECT_TRUE(Probe(frame).status->GetLabel().StartsWith(wxT("Copied 4 new tracks ("))) << Probe(frame).status->GetLabel();
    // No file for Solo (its track was not copied), the podcast list or the
    // library's own list.
    EXPECT_EQ(Lists(), "Løbetur.m3u8\nRoad Trip ✓.m3u8\n");
    std::vector<std::string> flat = ExpectList("Road Trip ✓.m3u8", {3, 1, 2, 4});
    EXPECT_EQ(flat[0], "Þriðja ✓.m4a");
    EXPECT_EQ(flat[1], "Één.mp3");
    // One of the two "Second" tracks took the numbered name.
    EXPECT_NE(flat[2], flat[3]);
    ExpectList("Løbetur.m3u8", {2, 3, 2});
    EXPECT_NE(out.find("Playlist written: " + home.path() + "//iphone.backup/Road Trip ✓.m3u8\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Playlist written: " + home.path() + "//iphone.backup/Løbetur.m3u8\n"), std::string::npos);

    // Copied again into a new backup in artist and album folders: the lists
    // follow.
    RemoveTree(Dest());
    g_ui.copy_to_one_folder = 0;
    Copy();
    EXPECT_EQ(Lists(), "Løbetur.m3u8\nRoad Trip ✓.m3u8\n");
    std::vector<std::string> nested = ExpectList("Road Trip ✓.m3u8", {3, 1, 2, 4});
    EXPECT_EQ(nested, (std::vector<std::string>{"Band/Other/Þriðja ✓.m4a", "Sigur Rós/Ágætis/Één.mp3",
                                                "Band/Disc/Second.mp3", "Other/Disc/Second.mp3"}));
    ExpectList("Løbetur.m3u8", {2, 3, 2});
    EXPECT_TRUE(boxes.empty());
}

TEST_P(PlaylistFiles, OnlyPlaylistsWithACopiedTrackGetAFile) {
    Select({5});
    Copy();
    EXPECT_EQ(Lists(), "Solo.m3u8\n");
    ExpectList("Solo.m3u8", {5});

    // A job that copies nothing writes no playlist.
    unlink(Dest("Solo.m3u8").c_str());
    Select({});
    Copy();
    EXPECT_EQ(Lists(), "");
}

TEST_P(PlaylistFiles, APlaylistThatCannotBeWrittenIsInTheOutcome) {
    // A folder in the way of its part file (permissions would not stop root).
    mkdir(Dest().c_str(), 0777);
    ASSERT_EQ(mkdir(PartFilePath(Dest("Løbetur.m3u8")).c_str(), 0777), 0);
    Select({2, 3});
    std::string out = Copy();
    EXPECT_TRUE(Probe(frame).status->GetLabel().EndsWith(wxT(" to ~/iphone.backup. 1 playlist could not be written.")))
        << Probe(frame).status->GetLabel();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].message.Find(wxString::FromUTF8("Løbetur.m3u8 \u2014 could not write the playlist file")),
              wxNOT_FOUND)
        << boxes[0].message;
    EXPECT_NE(out.find("Cannot write playlist " + home.path() + "//iphone.backup/Løbetur.m3u8 ("), std::string::npos)
        << out;
    // The job and the other playlist went on.
    ExpectList("Road Trip ✓.m3u8", {3, 2});
    EXPECT_FALSE(PathExists(Dest("Løbetur.m3u8")));
}

// Shown alone, a playlist that holds a track twice has it on two rows: the
// job copies it once, and the playlist file names that one file twice.
TEST_P(PlaylistFiles, ATrackThePlaylistHoldsTwiceIsCopiedOnce) {
    Choose(Probe(frame).playlists, Probe(frame).playlists->FindString(wxString::FromUTF8("Løbetur")));
    ASSERT_EQ(Probe(frame).list->GetItemCount(), 3);
    Select({2, 3});
    Copy();
    EXPECT_EQ(ListCopies(Dest()), "Løbetur.m3u8\nRoad Trip ✓.m3u8\nSecond.mp3\nÞriðja ✓.m4a\n");
    const std::vector<std::string> paths = ExpectList("Løbetur.m3u8", {2, 3, 2});
    EXPECT_EQ(paths[0], "Second.mp3");
    EXPECT_EQ(paths[2], "Second.mp3");
    EXPECT_TRUE(Probe(frame).status->GetLabel().StartsWith(wxT("Copied 2 new tracks ("))) << Probe(frame).status->GetLabel();
    EXPECT_TRUE(boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, PlaylistFiles, ::testing::Values("itunesdb", "medialibrary"));
