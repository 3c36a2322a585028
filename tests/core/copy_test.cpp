// The copy job's decisions without a window: destination, plan, placement.
#include "common/progress.h"
#include "settings/backup.h"
#include "transfer/copy.h"
#include "transfer/record.h"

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

namespace {

CopyTask Track(const std::wstring& title, const std::string& source = "/a/F00/X.mp3", int64_t size = 100) {
    CopyTask task{nullptr, source, L"Band", L"Disc", title, size, L"Band", 0, 0, 0, "path:" + source};
    return task;
}

}  // namespace

TEST(DecideBackupTarget, PlacesNamesByTheLayout) {
    TempDir dir;
    const std::string dest = dir.path() + "/";
    const CopyRules flat{true, true}, nested{false, true}, numbered{false, true, true};
    const CopyJobRecord job(1);
    auto decide = [&](const CopyTask& task, const CopyRules& rules) {
        return DecideBackupTarget(dest, task, "udid", nullptr, rules, job);
    };

    BackupTarget t = decide(Track(L"Song", "/a/F00/X.m4a"), nested);
    EXPECT_EQ(t.step, BackupTarget::Step::kCopy);
    EXPECT_EQ(t.path, dest + "Band/Disc/Song.m4a");
    EXPECT_EQ(t.relative, "Band/Disc/Song.m4a");
    EXPECT_TRUE(PathExists(dest + "Band/Disc"));
    EXPECT_EQ(decide(Track(L"Song"), flat).path, dest + "Song.mp3");

    // Track numbers, with the disc on an album of several; none without a
    // number, and never in one folder.
    CopyTask second = Track(L"Song");
    second.trackNr = 3;
    EXPECT_EQ(decide(second, numbered).relative, "Band/Disc/03 Song.mp3");
    EXPECT_EQ(decide(second, flat).relative, "Song.mp3");
    second.discNr = 2;
    second.discs = 2;
    EXPECT_EQ(decide(second, numbered).relative, "Band/Disc/2-03 Song.mp3");
    EXPECT_EQ(decide(Track(L"Song"), numbered).relative, "Band/Disc/Song.mp3");

    // The artist folder is the plan's: the album's artist, or Compilations.
    CopyTask compiled = Track(L"Song");
    compiled.folder = L"Compilations";
    EXPECT_EQ(decide(compiled, nested).relative, "Compilations/Disc/Song.mp3");

    // A file without an extension (a dot in a folder is none) keeps none;
    // a long title is cut so that name and extension fit one component.
    EXPECT_EQ(decide(Track(L"Song", "/a.b/NOEXT"), nested).relative, "Band/Disc/Song");
    t = decide(Track(std::wstring(300, L't'), "/X.flac"), flat);
    EXPECT_EQ(t.path, dest + std::string(250, 't') + ".flac");
    EXPECT_TRUE(WriteFile(t.path, "fits"));
}

TEST(DecideBackupTarget, WhatIsThereAlreadyDecides) {
    TempDir dir;
    const std::string dest = dir.path() + "/";
    const CopyRules ask{true, false}, always{true, true};
    CopyJobRecord job(4);
    auto decide = [&](const CopyTask& task, const CopyRules& rules) {
        return DecideBackupTarget(dest, task, "udid", nullptr, rules, job);
    };
    using Step = BackupTarget::Step;

    // A file no record knows: taken into the record as the copy when it has
    // the track's size, else replaced or asked about as the rules say.
    // Without a record to take it into it is a file like any other.
    ASSERT_TRUE(WriteFile(dest + "Song.mp3", std::string(100, 'x')));
    {
        BackupRecord record;
        std::string notice;
        ASSERT_TRUE(record.Open(dest, &notice)) << notice;
        EXPECT_EQ(DecideBackupTarget(dest, Track(L"Song"), "udid", &record, ask, job).step, Step::kTakeOver);
    }
    EXPECT_EQ(decide(Track(L"Song"), ask).step, Step::kAsk);
    ASSERT_TRUE(WriteFile(dest + "Song.mp3", "old"));
    EXPECT_EQ(decide(Track(L"Song"), ask).step, Step::kAsk);
    EXPECT_EQ(decide(Track(L"Song"), always).step, Step::kCopy);
    EXPECT_EQ(decide(Track(L"Other"), ask).step, Step::kCopy);

    // An untitled track is never asked about: it takes the next free name.
    ASSERT_TRUE(WriteFile(dest + "Untitled.mp3", ""));
    ASSERT_TRUE(WriteFile(dest + "Untitled-00.mp3", ""));
    BackupTarget t = decide(Track(L""), ask);
    EXPECT_EQ(t.step, Step::kCopy);
    EXPECT_EQ(t.relative, "Untitled-01.mp3");

    // A name the job has taken is not another track's: the next is numbered,
    // unasked, and a numbered name of an earlier job is asked about in turn.
    job.NoteWritten(dest + "Song.mp3");
    t = decide(Track(L"Song"), ask);
    EXPECT_EQ(t.step, Step::kCopy);
    EXPECT_EQ(t.relative, "Song-00.mp3");
    job.Claim(dest + "Song-00.mp3");
    ASSERT_TRUE(WriteFile(dest + "Song-01.mp3", "earlier"));
    EXPECT_EQ(decide(Track(L"Song"), ask).relative, "Song-01.mp3");
    EXPECT_EQ(decide(Track(L"Song"), ask).step, Step::kAsk);
    // The job knows files, not names: a file that replaced one of its files
    // afterwards is not one of them.
    ASSERT_TRUE(WriteFile(dest + "other", "x"));
    ASSERT_EQ(rename((dest + "other").c_str(), (dest + "Untitled.mp3").c_str()), 0);
    job.NoteWritten(dest + "Untitled-00.mp3");
    EXPECT_TRUE(job.Wrote(dest + "Untitled-00.mp3"));
    EXPECT_FALSE(job.Wrote(dest + "Untitled.mp3"));
}

namespace {

CopyTask Task(const std::wstring& title) {
    return CopyTask{nullptr, "/F00/X.mp3", L"Band", L"Disc", title, 100, L"Band", 0, 0, 0, "path:/F00/X.mp3"};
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
    for (; next < ends.size(); ++next) job.Record(tasks[next], ends[next], tasks[next].size);
    job.Close(tasks, next);
    for (size_t i = 0; i < playlists; ++i) job.RecordPlaylistFailure("P" + std::to_string(i + 1) + ".m3u8");
    return job;
}

}  // namespace

TEST(CopyOutcome, StatusSaysWhatHappened) {
    using R = CopyReason;
    const R ok = R::kNone, there = R::kAlreadyThere, kept = R::kDeclined;
    ScopedHome home;
    const std::string dest = home.path() + "//iphone.backup/";
    struct {
        CopyJobRecord job;
        const char* status;
        bool folder, box;
    } cases[] = {
        {JobOf(3, {ok, ok, ok}), "Copied 3 new tracks (300 bytes) to ~/iphone.backup.", true, false},
        {JobOf(0, {}), "Copied no new tracks to ~/iphone.backup.", true, false},
        {JobOf(3, {there, ok, there}), "Copied 1 new track (100 bytes) to ~/iphone.backup. 2 were already there.",
         true, false},
        {JobOf(1, {there}), "Copied no new tracks to ~/iphone.backup. 1 was already there.", true, false},
        // Kept files were the user's choice: said, but no miss.
        {JobOf(3, {kept, ok, kept}),
         "Copied 1 new track (100 bytes) to ~/iphone.backup. 2 existing files were kept.", true, false},
        {JobOf(5, {ok, R::kDeviceGone}),
         "Copied 1 new track (100 bytes) to ~/iphone.backup. 4 could not be copied: the device was disconnected.",
         true, true},
        // Whatever failed before, a lost device is the story.
        {JobOf(4, {R::kReadError, R::kDeviceGone}),
         "Copied no new tracks to ~/iphone.backup. 4 could not be copied: the device was disconnected.", false, true},
        {JobOf(2, {R::kReadError, ok}),
         "Copied 1 new track (100 bytes) to ~/iphone.backup. 1 could not be copied: reading it from the device "
         "failed.",
         true, true},
        {JobOf(1, {R::kNoFile}),
         "Copied no new tracks to ~/iphone.backup. 1 could not be copied: the device has no file for it.", false,
         true},
        {JobOf(3, {R::kReadError, ok, R::kWriteError}),
         "Copied 1 new track (100 bytes) to ~/iphone.backup. 2 could not be copied.", true, true},
        // A stop: during a file, or between files.
        {JobOf(4, {ok, R::kStopped}, true), "Stopped: copied 1 new track (100 bytes) to ~/iphone.backup.", true,
         false},
        {JobOf(2, {R::kStopped}, true), "Stopped: copied no new tracks to ~/iphone.backup.", false, false},
        // Playlist files that could not be written.
        {JobOf(3, {ok, ok, there}, false, 2),
         "Copied 2 new tracks (200 bytes) to ~/iphone.backup. 1 was already there. 2 playlists could not be "
         "written.",
         true, true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(CopyOutcomeStatus(c.job, dest), c.status);
        EXPECT_EQ(CopyOutcomeShowsFolder(c.job), c.folder) << c.status;
        EXPECT_EQ(CopyOutcomeReport(c.job, dest).empty(), !c.box) << c.status;
    }
    EXPECT_EQ(SizeText(48200000), "48.2 MB");
    EXPECT_EQ(SizeText(999), "999 bytes");
    EXPECT_EQ(SizeText(999999), "1.0 MB");
    EXPECT_EQ(SizeText(2300000000LL), "2.3 GB");
    EXPECT_EQ(ShownPath("/media/disk//phone/"), "/media/disk/phone");
}

TEST(CopyOutcome, ReportListsTwentyThenCounts) {
    ScopedHome home;
    const std::string dest = home.path() + "/iphone.backup/";
    std::vector<CopyReason> ends(2381, CopyReason::kNone);
    ends.push_back(CopyReason::kDeviceGone);
    CopyJobRecord job = JobOf(3000, ends);
    EXPECT_EQ(CopyOutcomeStatus(job, dest),
              "Copied 2,381 new tracks (238.1 KB) to ~/iphone.backup. 619 could not be copied: the device was "
              "disconnected.");
    std::string expected = CopyOutcomeStatus(job, dest) + "\n\nNot copied:";
    for (int i = 2382; i <= 2401; ++i) expected += "\nBand/Disc/" + std::to_string(i) + " \u2014 device disconnected";
    expected += "\nand 599 more.";
    EXPECT_EQ(CopyOutcomeReport(job, dest), expected);

    CopyJobRecord mixed = JobOf(5, {CopyReason::kReadError, CopyReason::kWriteError, CopyReason::kDeclined,
                                    CopyReason::kNoFile, CopyReason::kNone});
    EXPECT_EQ(CopyOutcomeReport(mixed, dest),
              "Copied 1 new track (100 bytes) to ~/iphone.backup. 1 existing file was kept. 3 could not be "
              "copied.\n\nNot copied:\n"
              "Band/Disc/1 \u2014 read error on the device\n"
              "Band/Disc/2 \u2014 could not write the file\n"
              "Band/Disc/4 \u2014 no file on the device");

    // Playlist files come after the tracks, within the same count.
    CopyJobRecord lists = JobOf(2, {CopyReason::kReadError, CopyReason::kNone}, false, 2);
    EXPECT_EQ(CopyOutcomeReport(lists, dest, 2),
              "Copied 1 new track (100 bytes) to ~/iphone.backup. 1 could not be copied: reading it from the device "
              "failed. 2 playlists could not be written.\n\nNot copied:\n"
              "Band/Disc/1 \u2014 read error on the device\n"
              "P1.m3u8 \u2014 could not write the playlist file\n"
              "and 1 more.");
}

TEST(CopyJobRecord, KnowsWhereEachCopiedTrackWent) {
    MemLibrary lib;
    Itdb_Track* tracks[] = {lib.Track("1"), lib.Track("2"), lib.Track("3"), lib.Track("4")};
    auto task = [&](int i) { return CopyTask{tracks[i], "/F00/X.mp3", L"-", L"-", L"t", 1, L"-", 0, 0, 0, ""}; };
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
