// The copy job's decisions without a window: destination, plan, placement.
#include "transfer/copy.h"

#include "tests/support/memlibrary.h"
#include "tests/support/temp.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(CopyDestination, NeedsAUsableHome) {
    std::string folder, why;
    ASSERT_TRUE(CopyDestination("/home/ann", &folder, &why));
    EXPECT_EQ(folder, "/home/ann//iphone.backup/");

    struct {
        const char* home;
        const char* reason;
    } refused[] = {
        {nullptr, "HOME is not set"},
        {"", "HOME is not set"},  // not the file-system root
        {"/home/\xff", "not a UTF-8 path"},
    };
    for (auto& c : refused) {
        folder = "unchanged";
        EXPECT_FALSE(CopyDestination(c.home, &folder, &why)) << (c.home ? c.home : "(null)");
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(folder, "unchanged");
    }
}

TEST(PlanCopyJob, TakesTheMarkedRowsWithTheirNames) {
    MemLibrary lib;
    Itdb_Track* full = lib.Track("Song/One", "AC/DC", ".hidden");
    full->ipod_path = g_strdup(":iTunes_Control:Music:F01:ABCD.mp3");
    full->size = 0xFFFFFFFFu;  // a 4 GiB video: unsigned, never negative
    Itdb_Track* bare = lib.Track(nullptr);
    bare->size = 10;
    Itdb_Track* unmarked = lib.Track("Skipped");
    std::vector<TrackRow> rows = {{full, false}, {nullptr, true}, {unmarked, false}, {bare, true}};

    std::vector<CopyTask> tasks = PlanCopyJob(rows, {1, 1, 0, 1});
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].track, full);
    EXPECT_EQ(tasks[0].source, "/iTunes_Control/Music/F01/ABCD.mp3");
    EXPECT_EQ(tasks[0].artist, L"AC.DC");
    EXPECT_EQ(tasks[0].album, L"-hidden");
    EXPECT_EQ(tasks[0].title, L"Song.One");
    EXPECT_EQ(tasks[0].size, 4294967295LL);
    EXPECT_EQ(tasks[1].track, bare);
    EXPECT_EQ(tasks[1].source, "");  // no ipod_path: nothing to copy, but it counts
    EXPECT_EQ(tasks[1].artist, L"Unknown artist");
    EXPECT_EQ(tasks[1].album, L"Unknown album");
    EXPECT_EQ(tasks[1].title, L"");
    EXPECT_EQ(CopyJobTotal(tasks), 4294967305LL);

    // Marks shorter than the rows leave the rest out.
    EXPECT_EQ(PlanCopyJob(rows, {1}).size(), 1u);
}

TEST(ChooseCopyTarget, PlacesNamesAndAsks) {
    TempDir dir;
    const std::string dest = dir.path() + "/";
    const CopyRules flatAsk{true, false}, flatAlways{true, true}, nested{false, true};

    CopyTarget t = ChooseCopyTarget(dest, "Band", "Disc", "Song", "/a/F00/X.m4a", nested);
    EXPECT_EQ(t.result, kCopyDone);
    EXPECT_EQ(t.path, dest + "Band/Disc/Song.m4a");
    EXPECT_TRUE(PathExists(dest + "Band/Disc"));
    EXPECT_FALSE(t.askOverwrite);

    // A titled track replaces what is there: asked unless always.
    ASSERT_TRUE(WriteFile(dest + "Song.mp3", "old"));
    EXPECT_TRUE(ChooseCopyTarget(dest, "-", "-", "Song", "/X.mp3", flatAsk).askOverwrite);
    EXPECT_FALSE(ChooseCopyTarget(dest, "-", "-", "Song", "/X.mp3", flatAlways).askOverwrite);
    EXPECT_FALSE(ChooseCopyTarget(dest, "-", "-", "Other", "/X.mp3", flatAsk).askOverwrite);

    // An untitled track is never asked about: it takes the next free name.
    ASSERT_TRUE(WriteFile(dest + "Untitled.mp3", ""));
    ASSERT_TRUE(WriteFile(dest + "Untitled-00.mp3", ""));
    t = ChooseCopyTarget(dest, "-", "-", "", "/X.mp3", flatAsk);
    EXPECT_EQ(t.path, dest + "Untitled-01.mp3");
    EXPECT_FALSE(t.askOverwrite);

    // Without an extension nothing is chosen, but the folders are made.
    t = ChooseCopyTarget(dest, "NoExt", "Album", "Song", "/a/NOEXT", nested);
    EXPECT_EQ(t.result, kCopySourceFailed);
    EXPECT_TRUE(PathExists(dest + "NoExt/Album"));

    // A long title is cut so that name and extension fit one component.
    t = ChooseCopyTarget(dest, "-", "-", std::string(300, 't'), "/X.flac", flatAlways);
    EXPECT_EQ(t.path, dest + std::string(250, 't') + ".flac");
    EXPECT_TRUE(WriteFile(t.path, "fits"));
}

TEST(GaugePercent, DivisionFirstTruncatedAndKeptInRange) {
    EXPECT_EQ(GaugePercent(0, 0), -1);
    EXPECT_EQ(GaugePercent(1, 3), 33);
    EXPECT_EQ(GaugePercent(2, 3), 66);
    EXPECT_EQ(GaugePercent(5000000000LL, 10000000000LL), 50);
    EXPECT_EQ(GaugePercent(7, 5), 100);
    EXPECT_EQ(GaugePercent(-1, 5), 0);
}
