// Playlist files beside a copy: their text, names and safe writing.
#include "transfer/playlists.h"

#include "tests/support/memlibrary.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"
#include "transfer/copy.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace {

Itdb_Track* Timed(MemLibrary& lib, const char* title, const char* artist, int32_t ms) {
    Itdb_Track* t = lib.Track(title, artist);
    t->tracklen = ms;
    return t;
}

// A job that copied each track to its file.
CopyJobRecord Copied(const std::vector<std::pair<Itdb_Track*, std::string>>& files) {
    CopyJobRecord job(files.size());
    for (const auto& f : files) {
        job.NoteWritten(f.second);
        job.Record(CopyTask{f.first, "", L"", L"", L"", 0, L"", 0, 0, 0, ""}, CopyReason::kNone);
    }
    return job;
}

}  // namespace

TEST(PlaylistText, CopiedTracksInPlaylistOrderWithRelativePaths) {
    MemLibrary lib;
    Itdb_Track* a = Timed(lib, "Song/One", "AC/DC", 215999);
    Itdb_Track* b = Timed(lib, "Café", "Sigur Rós", 0);
    Itdb_Track* skipped = Timed(lib, "Not copied", "X", 1000);
    Itdb_Track* hash = Timed(lib, "#1 Hit", nullptr, 61000);
    Itdb_Track* odd = Timed(lib, "Line\nbreak", "Bad\xff", 5000);
    Itdb_Playlist* pl = lib.Playlist("Mix");
    for (Itdb_Track* t : {b, skipped, a, hash, odd, b}) lib.Add(pl, t);

    const std::string dest = "/home/ann//iphone.backup/";
    CopiedPaths copied = {
        {a, dest + "AC.DC/Disc/Song.One.mp3"},
        {b, dest + "Café.m4a"},
        // An artist folder that could not be made leaves "//" in the path.
        {hash, dest + "/Unknown album/#1 Hit.mp3"},
        {odd, dest + "Line_break.mp3"},
    };
    EXPECT_EQ(PlaylistText(pl, dest, copied),
              "#EXTM3U\n"
              "#EXTINF:-1,Sigur Rós - Café\n"
              "Café.m4a\n"
              "#EXTINF:215,AC/DC - Song/One\n"
              "AC.DC/Disc/Song.One.mp3\n"
              "#EXTINF:61,Unknown artist - #1 Hit\n"
              "Unknown album/#1 Hit.mp3\n"
              "#EXTINF:5,Bad\uFFFD - Line break\n"
              "Line_break.mp3\n"
              "#EXTINF:-1,Sigur Rós - Café\n"
              "Café.m4a\n");

    // A path that would open with "#" is no comment.
    copied[hash] = dest + "#1 Hit.mp3";
    EXPECT_NE(PlaylistText(pl, dest, copied).find("\n./#1 Hit.mp3\n"), std::string::npos);
    EXPECT_EQ(PlaylistText(pl, dest, {}), "");
}

TEST(WritePlaylists, OneFilePerPlaylistWithCopiedTracks) {
    TempDir dir;
    const std::string dest = dir.path() + "//";
    MemLibrary lib;
    Itdb_Track* a = lib.Track("A");
    Itdb_Track* b = lib.Track("B");
    Itdb_Track* c = lib.Track("C");
    lib.Add(lib.Playlist("Podcasts", true), a);
    struct {
        const char* name;
        std::vector<Itdb_Track*> tracks;
    } lists[] = {
        {"Road Trip", {a, b}}, {"Only C", {c}},  // nothing of it copied
        {"Road Trip", {b}},    {"Empty", {}},   {"Løbetur ✓", {a}}, {"AC/DC Best", {b}},
        {".hidden", {a}},      {"", {b}},       {"Road Trip", {a}},
    };
    for (auto& l : lists) {
        Itdb_Playlist* pl = lib.Playlist(l.name);
        for (Itdb_Track* t : l.tracks) lib.Add(pl, t);
    }
    // A file of an earlier job is replaced, numbered names too.
    ASSERT_TRUE(WriteFile(dest + "Road Trip.m3u8", "#EXTM3U\nearlier\n"));
    ASSERT_TRUE(WriteFile(dest + "Road Trip-00.m3u8", "#EXTM3U\nearlier\n"));

    const PlaylistFiles files = WritePlaylists(lib.db(), dest, Copied({{a, dest + "A.mp3"}, {b, dest + "B.mp3"}}));
    EXPECT_TRUE(files.failed.empty());
    const std::vector<std::string> expected = {"Road Trip.m3u8",   "Road Trip-00.m3u8", "Løbetur ✓.m3u8",
                                               "AC.DC Best.m3u8",  "-hidden.m3u8",      "Untitled.m3u8",
                                               "Road Trip-01.m3u8"};
    ASSERT_EQ(files.written.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(files.written[i], dest + expected[i]);
    EXPECT_EQ(ReadFile(dest + "Road Trip.m3u8"),
              "#EXTM3U\n#EXTINF:-1,Unknown artist - A\nA.mp3\n"
              "#EXTINF:-1,Unknown artist - B\nB.mp3\n");
    EXPECT_EQ(ReadFile(dest + "Road Trip-00.m3u8"), "#EXTM3U\n#EXTINF:-1,Unknown artist - B\nB.mp3\n");
    EXPECT_EQ(ReadFile(dest + "Road Trip-01.m3u8"), "#EXTM3U\n#EXTINF:-1,Unknown artist - A\nA.mp3\n");
    // No file for a list without a copied track, nor for the master and
    // podcast lists; no part file left.
    std::vector<std::string> all = expected;
    std::sort(all.begin(), all.end());
    std::string tree;
    for (const std::string& name : all) tree += name + "\n";
    EXPECT_EQ(ListTree(dir.path()), tree);

    // Nothing copied, nothing written.
    EXPECT_TRUE(WritePlaylists(lib.db(), dest, Copied({})).written.empty());
}

TEST(WritePlaylists, LongNamesAreCutToFitWithTheirNumber) {
    TempDir dir;
    const std::string dest = dir.path() + "/";
    MemLibrary lib;
    Itdb_Track* a = lib.Track("A");
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "ä";  // 400 bytes, 200 characters
    lib.Add(lib.Playlist(longName.c_str()), a);
    lib.Add(lib.Playlist(longName.c_str()), a);
    const PlaylistFiles files = WritePlaylists(lib.db(), dest, Copied({{a, dest + "A.mp3"}}));
    ASSERT_EQ(files.written.size(), 2u);
    // 125 "ä" and ".m3u8" fit 255 bytes; with "-00" there is room for the
    // widest number, as for tracks.
    EXPECT_EQ(files.written[0], dest + longName.substr(0, 250) + ".m3u8");
    EXPECT_EQ(files.written[1], dest + longName.substr(0, 242) + "-00.m3u8");
    EXPECT_EQ(ReadFile(files.written[1]), "#EXTM3U\n#EXTINF:-1,Unknown artist - A\nA.mp3\n");
}

TEST(WritePlaylists, AFailureIsReportedAndTheOthersGoOn) {
    TempDir dir;
    const std::string dest = dir.path() + "/";
    MemLibrary lib;
    Itdb_Track* a = lib.Track("A");
    lib.Add(lib.Playlist("Blocked"), a);
    lib.Add(lib.Playlist("Fine"), a);
    // A folder where its part file should go (permissions would not stop root).
    ASSERT_EQ(mkdir(PartFilePath(dest + "Blocked.m3u8").c_str(), 0777), 0);
    StdoutCapture out;
    PlaylistFiles files = WritePlaylists(lib.db(), dest, Copied({{a, dest + "A.mp3"}}));
    const std::string printed = out.Take();
    EXPECT_EQ(files.failed, std::vector<std::string>{"Blocked.m3u8"});
    EXPECT_EQ(files.written, std::vector<std::string>{dest + "Fine.m3u8"});
    EXPECT_EQ(printed.rfind("Cannot write playlist " + dest + "Blocked.m3u8 (", 0), 0u) << printed;
    EXPECT_EQ(ListTree(dir.path()), ".Blocked.m3u8.tunesluice-part/\nFine.m3u8\n");

    // A destination that is gone fails every file, and leaves nothing.
    StdoutCapture quiet;
    files = WritePlaylists(lib.db(), dir / "gone/", Copied({{a, dest + "A.mp3"}}));
    EXPECT_EQ(files.failed.size(), 2u);
    EXPECT_TRUE(files.written.empty());
}

TEST(WritePlaylists, ReplacesOnlyPlaylistFilesOfEarlierJobs) {
    TempDir dir;
    const std::string dest = dir.path() + "/";
    MemLibrary lib;
    Itdb_Track* a = lib.Track("A");
    Itdb_Track* b = lib.Track("B");
    // Tracks of this job whose files end in ".m3u8", under the names of
    // playlists: one at the plain name, one numbered.
    ASSERT_TRUE(WriteFile(dest + "Mix.m3u8", "track a"));
    ASSERT_TRUE(WriteFile(dest + "Mix-00.m3u8", "#EXTM3U\ntrack b"));
    const CopyJobRecord job = Copied({{a, dest + "Mix.m3u8"}, {b, dest + "Mix-00.m3u8"}});
    // What an earlier job or the user left: a playlist file of ours is
    // replaced; a copied track, a file, a folder and a link are not.
    ASSERT_TRUE(WriteFile(dest + "Mix-01.m3u8", "#EXTM3U\nearlier list\n"));
    ASSERT_TRUE(WriteFile(dest + "Notes.m3u8", "an earlier track"));
    ASSERT_TRUE(WriteFile(dest + "Notes-00.m3u8", "#EXTM3"));
    ASSERT_EQ(mkdir((dest + "Folder.m3u8").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(dir / "m3u", "#EXTM3U\nthe user's list\n"));
    ASSERT_EQ(symlink((dir / "m3u").c_str(), (dest + "Link.m3u8").c_str()), 0);
    for (const char* name : {"Mix", "Notes", "Folder", "Link", "Mix"}) lib.Add(lib.Playlist(name), a);

    StdoutCapture quiet;
    const PlaylistFiles files = WritePlaylists(lib.db(), dest, job);
    EXPECT_TRUE(files.failed.empty());
    const std::vector<std::string> expected = {"Mix-01.m3u8", "Notes-01.m3u8", "Folder-00.m3u8", "Link-00.m3u8",
                                               "Mix-02.m3u8"};
    ASSERT_EQ(files.written.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(files.written[i], dest + expected[i]);
        EXPECT_EQ(ReadFile(files.written[i]), "#EXTM3U\n#EXTINF:-1,Unknown artist - A\nMix.m3u8\n");
    }
    EXPECT_EQ(ReadFile(dest + "Mix.m3u8"), "track a");
    EXPECT_EQ(ReadFile(dest + "Mix-00.m3u8"), "#EXTM3U\ntrack b");
    EXPECT_EQ(ReadFile(dest + "Notes.m3u8"), "an earlier track");
    EXPECT_EQ(ReadFile(dest + "Notes-00.m3u8"), "#EXTM3");
    EXPECT_EQ(ReadFile(dest + "Link.m3u8"), "#EXTM3U\nthe user's list\n");
}
