// The copy job's decisions without a window: destination, plan, placement.
#include "common/progress.h"
#include "transfer/copy.h"

#include "tests/support/memlibrary.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(CopyDestination, NeedsAUsableHome) {
    std::string folder, why;
    TempDir home;
    ASSERT_TRUE(CopyDestination(home.path().c_str(), &folder, &why));
    EXPECT_EQ(folder, home.path() + "//iphone.backup/");
    const std::string missing = home / "gone";
    const std::string file = home / "file";
    ASSERT_TRUE(WriteFile(file, "x"));

    struct {
        const char* home;
        const char* reason;
    } refused[] = {
        {nullptr, "HOME is not set"},       {"", "HOME is not set"},              // not the file-system root
        {"/home/\xff", "not a UTF-8 path"}, {missing.c_str(), "does not exist"},  // and is not made
        {file.c_str(), "does not exist"},
    };
    for (auto& c : refused) {
        folder = "unchanged";
        EXPECT_FALSE(CopyDestination(c.home, &folder, &why)) << (c.home ? c.home : "(null)");
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(folder, "unchanged");
    }
    EXPECT_FALSE(PathExists(missing));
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

    // A track on several rows (a playlist that holds it twice) is one task,
    // at its first marked row.
    rows.push_back({full, false});
    rows.push_back({unmarked, false});
    tasks = PlanCopyJob(rows, {1, 1, 0, 1, 1, 1});
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[2].track, unmarked);
}

TEST(ChooseCopyTarget, PlacesNamesAndAsks) {
    TempDir dir;
    const std::string dest = dir.path() + "/";
    const CopyRules flatAsk{true, false}, flatAlways{true, true}, nested{false, true};
    const CopyJobRecord job(1);

    CopyTarget t = ChooseCopyTarget(dest, "Band", "Disc", "Song", "/a/F00/X.m4a", nested, job);
    EXPECT_EQ(t.result, kCopyDone);
    EXPECT_EQ(t.path, dest + "Band/Disc/Song.m4a");
    EXPECT_TRUE(PathExists(dest + "Band/Disc"));
    EXPECT_FALSE(t.askOverwrite);

    // A titled track replaces what is there: asked unless always.
    ASSERT_TRUE(WriteFile(dest + "Song.mp3", "old"));
    EXPECT_TRUE(ChooseCopyTarget(dest, "-", "-", "Song", "/X.mp3", flatAsk, job).askOverwrite);
    EXPECT_FALSE(ChooseCopyTarget(dest, "-", "-", "Song", "/X.mp3", flatAlways, job).askOverwrite);
    EXPECT_FALSE(ChooseCopyTarget(dest, "-", "-", "Other", "/X.mp3", flatAsk, job).askOverwrite);

    // An untitled track is never asked about: it takes the next free name.
    ASSERT_TRUE(WriteFile(dest + "Untitled.mp3", ""));
    ASSERT_TRUE(WriteFile(dest + "Untitled-00.mp3", ""));
    t = ChooseCopyTarget(dest, "-", "-", "", "/X.mp3", flatAsk, job);
    EXPECT_EQ(t.path, dest + "Untitled-01.mp3");
    EXPECT_FALSE(t.askOverwrite);

    // A file without an extension (a dot in a folder is none) keeps none:
    // the title alone, or the Untitled rule.
    t = ChooseCopyTarget(dest, "NoExt", "Album", "Song", "/a.b/NOEXT", nested, job);
    EXPECT_EQ(t.result, kCopyDone);
    EXPECT_EQ(t.path, dest + "NoExt/Album/Song");
    ASSERT_TRUE(WriteFile(dest + "Untitled", ""));
    t = ChooseCopyTarget(dest, "-", "-", "", "/a/NOEXT", flatAsk, job);
    EXPECT_EQ(t.path, dest + "Untitled-00");
    EXPECT_FALSE(t.askOverwrite);

    // A long title is cut so that name and extension fit one component.
    t = ChooseCopyTarget(dest, "-", "-", std::string(300, 't'), "/X.flac", flatAlways, job);
    EXPECT_EQ(t.path, dest + std::string(250, 't') + ".flac");
    EXPECT_TRUE(WriteFile(t.path, "fits"));
}

TEST(ChooseCopyTarget, NoTrackReplacesOneOfTheSameJob) {
    TempDir dir;
    const std::string dest = dir.path() + "/";
    const CopyRules always{true, true}, ask{true, false};
    CopyJobRecord job(4);
    auto choose = [&](const CopyRules& rules) {
        CopyTarget t = ChooseCopyTarget(dest, "-", "-", "Song", "/X.mp3", rules, job);
        EXPECT_EQ(t.result, kCopyDone);
        EXPECT_FALSE(t.askOverwrite) << t.path;
        return t.path;
    };
    // A file of an earlier job is replaced as the settings say.
    ASSERT_TRUE(WriteFile(dest + "Song.mp3", "earlier"));
    EXPECT_EQ(choose(always), dest + "Song.mp3");
    ASSERT_TRUE(WriteFile(dest + "Song.mp3", "first"));
    job.NoteWritten(dest + "Song.mp3");
    // One this job wrote is not: the next track takes the next free number,
    // unasked, and a numbered name of an earlier job is skipped too.
    EXPECT_EQ(choose(ask), dest + "Song-00.mp3");
    ASSERT_TRUE(WriteFile(dest + "Song-00.mp3", "second"));
    job.NoteWritten(dest + "Song-00.mp3");
    ASSERT_TRUE(WriteFile(dest + "Song-01.mp3", "earlier"));
    EXPECT_EQ(choose(always), dest + "Song-02.mp3");
    // The job knows files, not names: a file that replaced one of its files
    // afterwards is not one of them.
    ASSERT_TRUE(WriteFile(dest + "other", "x"));
    ASSERT_EQ(rename((dest + "other").c_str(), (dest + "Song.mp3").c_str()), 0);
    EXPECT_FALSE(job.Wrote(dest + "Song.mp3"));
    EXPECT_TRUE(job.Wrote(dest + "Song-00.mp3"));
}

namespace {

CopyTask Task(const std::wstring& title) {
    return CopyTask{nullptr, "/F00/X.mp3", L"Band", L"Disc", title, 100};
}

// A job of `tracks` tasks named "1", "2", ...: each of `ends` is how one
// task ended, in order; then the job closes.
// `playlists` playlist files named "P1.m3u8", ... could not be written.
CopyJobRecord JobOf(size_t tracks, const std::vector<CopyReason>& ends, bool stop = false, size_t playlists = 0) {
    std::vector<CopyTask> tasks;
    for (size_t i = 0; i < tracks; ++i) tasks.push_back(Task(std::to_wstring(i + 1)));
    CopyJobRecord job(tracks);
    if (stop) job.RequestStop();
    size_t next = 0;
    for (; next < ends.size(); ++next) job.Record(tasks[next], ends[next]);
    job.Close(tasks, next);
    for (size_t i = 0; i < playlists; ++i) job.RecordPlaylistFailure("P" + std::to_string(i + 1) + ".m3u8");
    return job;
}

}  // namespace

TEST(CopyOutcome, StatusSaysWhatHappened) {
    using R = CopyReason;
    const R ok = R::kNone;
    struct {
        CopyJobRecord job;
        const char* status;
        bool folder, box;
    } cases[] = {
        {JobOf(3, {ok, ok, ok}), "Ready to copy.", true, false},
        {JobOf(0, {}), "Ready to copy.", true, false},
        {JobOf(5, {ok, R::kDeviceGone}), "Copied 1 of 5 tracks. 4 could not be copied: the device was disconnected.",
         true, true},
        // Whatever failed before, a lost device is the story.
        {JobOf(4, {R::kReadError, R::kDeviceGone}),
         "Copied 0 of 4 tracks. 4 could not be copied: the device was disconnected.", false, true},
        {JobOf(1, {R::kDeclined}), "Copied 0 of 1 track. 1 could not be copied: the existing file was kept.", false,
         true},
        {JobOf(3, {R::kDeclined, ok, R::kDeclined}),
         "Copied 1 of 3 tracks. 2 could not be copied: the existing files were kept.", true, true},
        {JobOf(2, {R::kReadError, ok}),
         "Copied 1 of 2 tracks. 1 could not be copied: reading it from the device failed.", true, true},
        {JobOf(2, {R::kWriteError, R::kWriteError}),
         "Copied 0 of 2 tracks. 2 could not be copied: writing them on this computer failed.", false, true},
        {JobOf(1, {R::kNoFile}), "Copied 0 of 1 track. 1 could not be copied: the device has no file for it.", false,
         true},
        {JobOf(3, {R::kReadError, ok, R::kWriteError}), "Copied 1 of 3 tracks. 2 could not be copied.", true, true},
        // A stop: during a file, or between files.
        {JobOf(4, {ok, R::kStopped}, true), "Stopped: copied 1 of 4 tracks.", true, false},
        {JobOf(4, {ok, ok}, true), "Stopped: copied 2 of 4 tracks.", true, false},
        {JobOf(2, {R::kStopped}, true), "Stopped: copied 0 of 2 tracks.", false, false},
        {JobOf(4, {R::kDeclined, ok, R::kStopped}, true),
         "Stopped: copied 1 of 4 tracks. 1 could not be copied: the existing file was kept.", true, true},
        // Playlist files that could not be written.
        {JobOf(3, {ok, ok, ok}, false, 1), "Copied 3 of 3 tracks. 1 playlist could not be written.", true, true},
        {JobOf(2, {R::kDeclined, ok}, false, 2),
         "Copied 1 of 2 tracks. 1 could not be copied: the existing file was kept. 2 playlists could not be written.",
         true, true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(CopyOutcomeStatus(c.job), c.status);
        EXPECT_EQ(CopyOutcomeShowsFolder(c.job), c.folder) << c.status;
        EXPECT_EQ(CopyOutcomeReport(c.job).empty(), !c.box) << c.status;
        EXPECT_EQ(c.job.Copied() + c.job.Missed().size() == c.job.Tracks(), !c.job.Stopped()) << c.status;
    }
}

TEST(CopyOutcome, ReportListsTwentyThenCounts) {
    std::vector<CopyReason> ends(2381, CopyReason::kNone);
    ends.push_back(CopyReason::kDeviceGone);
    CopyJobRecord job = JobOf(3000, ends);
    EXPECT_EQ(CopyOutcomeStatus(job),
              "Copied 2,381 of 3,000 tracks. 619 could not be copied: the device was disconnected.");
    std::string expected = CopyOutcomeStatus(job) + "\n\nNot copied:";
    for (int i = 2382; i <= 2401; ++i) expected += "\nBand/Disc/" + std::to_string(i) + " \u2014 device disconnected";
    expected += "\nand 599 more.";
    EXPECT_EQ(CopyOutcomeReport(job), expected);

    CopyJobRecord mixed = JobOf(5, {CopyReason::kReadError, CopyReason::kWriteError, CopyReason::kDeclined,
                                    CopyReason::kNoFile, CopyReason::kNone});
    EXPECT_EQ(CopyOutcomeReport(mixed),
              "Copied 1 of 5 tracks. 4 could not be copied.\n\nNot copied:\n"
              "Band/Disc/1 \u2014 read error on the device\n"
              "Band/Disc/2 \u2014 could not write the file\n"
              "Band/Disc/3 \u2014 declined, the existing file was kept\n"
              "Band/Disc/4 \u2014 no file on the device");

    // Playlist files come after the tracks, within the same count.
    CopyJobRecord lists = JobOf(2, {CopyReason::kReadError, CopyReason::kNone}, false, 2);
    EXPECT_EQ(CopyOutcomeReport(lists, 2),
              "Copied 1 of 2 tracks. 1 could not be copied: reading it from the device failed. "
              "2 playlists could not be written.\n\nNot copied:\n"
              "Band/Disc/1 \u2014 read error on the device\n"
              "P1.m3u8 \u2014 could not write the playlist file\n"
              "and 1 more.");
}

TEST(CopyJobRecord, KnowsWhereEachCopiedTrackWent) {
    MemLibrary lib;
    Itdb_Track* tracks[] = {lib.Track("1"), lib.Track("2"), lib.Track("3"), lib.Track("4")};
    auto task = [&](int i) { return CopyTask{tracks[i], "/F00/X.mp3", L"-", L"-", L"t", 1}; };
    TempDir dir;
    CopyJobRecord job(4);
    ASSERT_TRUE(WriteFile(dir / "one.mp3", ""));
    job.NoteWritten(dir / "one.mp3");
    job.Record(task(0), CopyReason::kNone);
    job.Record(task(1), CopyReason::kWriteError);
    job.Record(task(2), CopyReason::kNone);  // copied with no file noted: no path to give
    ASSERT_TRUE(WriteFile(dir / "four.mp3", ""));
    job.NoteWritten(dir / "four.mp3");
    job.Record(task(3), CopyReason::kNone);
    const auto& files = job.CopiedFiles();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at(tracks[0]), dir / "one.mp3");
    EXPECT_EQ(files.at(tracks[3]), dir / "four.mp3");
}

TEST(CopyOutcome, CountsHaveThousandsSeparators) {
    EXPECT_EQ(CountText(0), "0");
    EXPECT_EQ(CountText(999), "999");
    EXPECT_EQ(CountText(1000), "1,000");
    EXPECT_EQ(CountText(40000), "40,000");
    EXPECT_EQ(CountText(1234567), "1,234,567");
}

TEST(TargetReplaceable, OnlyWhatTheUserCouldHaveWritten) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir / "theirs", "x"));
    ASSERT_EQ(chmod((dir / "theirs").c_str(), 0644), 0);
    ASSERT_TRUE(WriteFile(dir / "readonly", "x"));
    ASSERT_EQ(chmod((dir / "readonly").c_str(), 0444), 0);
    ASSERT_EQ(symlink((dir / "readonly").c_str(), (dir / "link").c_str()), 0);
    EXPECT_TRUE(TargetReplaceable(dir / "absent"));
    EXPECT_TRUE(TargetReplaceable(dir / "link"));  // the link goes, its file stays
    EXPECT_FALSE(TargetReplaceable(dir / "theirs/below"));

    if (geteuid() != 0) {
        EXPECT_FALSE(TargetReplaceable(dir / "readonly"));
        return;
    }
    // Root may write every file, so the check runs as a user without rights:
    // "theirs" is root's, "mine" the user's own.
    const uid_t nobody = 65534;
    ASSERT_TRUE(WriteFile(dir / "mine", "x"));
    ASSERT_EQ(chown((dir / "mine").c_str(), nobody, nobody), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(100);
        int wrong = 0;
        if (TargetReplaceable(dir / "theirs")) wrong |= 1;
        if (TargetReplaceable(dir / "readonly")) wrong |= 2;
        if (!TargetReplaceable(dir / "mine")) wrong |= 4;
        if (!TargetReplaceable(dir / "link")) wrong |= 8;
        if (!TargetReplaceable(dir / "absent")) wrong |= 16;
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PartFilePath, OneHiddenNamePerTargetThatFits) {
    EXPECT_EQ(PartFilePath("/home/a/iphone.backup/Song.mp3"), "/home/a/iphone.backup/.Song.mp3.tunesluice-part");
    const std::string name(255, 'x');
    const std::string part = PartFilePath("/d/" + name);
    EXPECT_EQ(part.rfind("/d/.xxx", 0), 0u);
    EXPECT_EQ(part.size() - 3, 255u);
    EXPECT_NE(PartFilePath("/d/a.mp3"), PartFilePath("/d/b.mp3"));
}

TEST(RemoveLeftPartFiles, OnlyPartFilesOfOurOwnThatNoCopyIsWriting) {
    TempDir dir, elsewhere;
    ASSERT_TRUE(WriteFile(PartFilePath(dir / "Song.mp3"), "half"));
    ASSERT_TRUE(WriteFile(PartFilePath(dir / "List.m3u8"), "half"));
    // Names of another form.
    const char* const others[] = {".x.tunesluice-part.txt", "x.tunesluice-part", "..x.tunesluice-part",
                                  ".tunesluice-part", ".x.tunesluice-part~"};
    for (const char* name : others) ASSERT_TRUE(WriteFile(dir / name, "theirs"));
    // Objects of the form that are no part file of ours: a link (its file
    // stays too), a folder, a second name of a file, a file of another user
    // (only root can give one away).
    ASSERT_TRUE(WriteFile(elsewhere / "target", "theirs"));
    ASSERT_EQ(symlink((elsewhere / "target").c_str(), PartFilePath(dir / "link.mp3").c_str()), 0);
    ASSERT_EQ(mkdir(PartFilePath(dir / "folder.mp3").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(PartFilePath(dir / "folder.mp3") + "/inside", "theirs"));
    ASSERT_EQ(link((elsewhere / "target").c_str(), PartFilePath(dir / "linked.mp3").c_str()), 0);
    if (geteuid() == 0) {
        ASSERT_TRUE(WriteFile(PartFilePath(dir / "foreign.mp3"), "theirs"));
        ASSERT_EQ(chown(PartFilePath(dir / "foreign.mp3").c_str(), 65534, 65534), 0);
    }
    // One a copy is writing now, changed after the time given.
    struct timespec began;
    clock_gettime(CLOCK_REALTIME, &began);
    ASSERT_TRUE(WriteFile(PartFilePath(dir / "busy.mp3"), "half"));
    const struct timespec later[2] = {{began.tv_sec + 1, 0}, {began.tv_sec + 1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, PartFilePath(dir / "busy.mp3").c_str(), later, 0), 0);
    const std::string before = ListTree(dir.path());

    StdoutCapture out;
    EXPECT_EQ(RemoveLeftPartFiles(dir.path(), began), 2u);
    const std::string said = out.Take();
    for (const char* name : {"List.m3u8", "Song.mp3"})
        EXPECT_NE(said.find("Removed a part file left by a copy that did not end: " + PartFilePath(dir / name) + "\n"),
                  std::string::npos)
            << said;
    std::string expected = before;
    for (const std::string gone : {".List.m3u8.tunesluice-part\n", ".Song.mp3.tunesluice-part\n"})
        expected.erase(expected.find(gone), gone.size());
    EXPECT_EQ(ListTree(dir.path()), expected);
    EXPECT_EQ(ReadFile(elsewhere / "target"), "theirs");
    EXPECT_EQ(RemoveLeftPartFiles(dir / "gone", began), 0u);
}

TEST(GaugePercent, DivisionFirstTruncatedAndKeptInRange) {
    EXPECT_EQ(GaugePercent(0, 0), -1);
    EXPECT_EQ(GaugePercent(1, 3), 33);
    EXPECT_EQ(GaugePercent(2, 3), 66);
    EXPECT_EQ(GaugePercent(5000000000LL, 10000000000LL), 50);
    EXPECT_EQ(GaugePercent(7, 5), 100);
    EXPECT_EQ(GaugePercent(-1, 5), 0);
}
