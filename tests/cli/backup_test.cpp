// Backing the same phone up again and again into one folder, through the
// real program without a display: the backup's record keeps every track to
// its file, only what is new is read from the device, and whatever happens
// in between (a kill, a lost or damaged record, a file the user changed) no
// track replaces another and none is left out unsaid.
#include "device/snapshot.h"
#include "tests/cli/fixture.h"
#include "transfer/copy.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

class Backup : public CommandLine {
protected:
    // Runs a backup into `backup`; how many bytes it read from the device.
    Ran Run(const std::vector<std::string>& more = {}, long long* read = nullptr) {
        const long long before = sim->Stat("afc_bytes_read");
        std::vector<std::string> args = {"--backup", backup};
        args.insert(args.end(), more.begin(), more.end());
        Ran ran = RunProgram(args);
        if (read) *read = sim->Stat("afc_bytes_read") - before;
        return ran;
    }
    // Every track file of the device, by content.
    std::map<std::string, int> DeviceFiles() {
        return Contents(media.path(), Files(media.path(), "iTunes_Control/iTunes/"));
    }
    int64_t TrackBytes() {
        int64_t bytes = 0;
        for (const std::string& path : Files(media.path(), "iTunes_Control/iTunes/"))
            bytes += static_cast<int64_t>(ReadFile(media / path).size());
        return bytes;
    }
    // The record's rows: file, size.
    std::map<std::string, long long> RecordRows() {
        std::map<std::string, long long> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((backup + "/.tunesluice/record.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT file, size FROM files", -1, &st, nullptr);
            while (st && sqlite3_step(st) == SQLITE_ROW)
                rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return rows;
    }
};

// Five tracks of one title in one folder, backed up three times: the same
// five files each time, each still holding its own track, and nothing read
// again but the library.
TEST_F(Backup, TracksOfOneTitleKeepTheirFilesOverThreeBackups) {
    std::string description;
    for (const char* artist : {"Anna", "Blue", "Cleo", "Dana", "Emil"})
        description += std::string("track title=Home artist=") + artist +
                       " size=" + std::to_string(3000 + description.size()) + "\n";
    ASSERT_NO_FATAL_FAILURE(DeviceFrom(description, {"--format", "medialibrary"}));
    long long first = 0, again = 0;
    ASSERT_EQ(Run({"--one-folder"}, &first).status, 0);
    const std::vector<std::string> files = Files(backup);
    const std::vector<std::string> expected = {"Home-00.mp3", "Home-01.mp3", "Home-02.mp3", "Home-03.mp3", "Home.mp3"};
    ASSERT_EQ(files, expected);
    std::map<std::string, std::string> held;
    for (const std::string& file : files) held[file] = ReadFile(backup + "/" + file);
    EXPECT_EQ(Contents(backup, files), DeviceFiles());

    for (int run = 2; run <= 3; ++run) {
        const Ran ran = Run({"--one-folder"}, &again);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find("Copied no new tracks to " + backup + ". 5 were already there.\n"), std::string::npos)
            << ran.out;
        EXPECT_EQ(Files(backup), expected);
        for (const std::string& file : files) EXPECT_EQ(ReadFile(backup + "/" + file), held[file]) << file;
        // Only the library came over again.
        EXPECT_EQ(first - again, TrackBytes());
    }
}

// A backup killed in the middle of a file leaves no row for a file that is
// not whole; the next one completes it, reading again only what it lacks,
// with one file per track and no part file.
TEST_F(Backup, AKillInTheMiddleIsCompletedByTheNextBackup) {
    std::string description;
    for (int i = 1; i <= 6; ++i) description += "track title=T" + std::to_string(i) + " size=600000\n";
    ASSERT_NO_FATAL_FAILURE(DeviceFrom(description, {"--format", "itunesdb"}, {"--rate", "2"}));
    {
        Program program({"--backup", backup});
        ASSERT_NE(program.ReadUntil("3/6 ").find("3/6 "), std::string::npos) << program.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the fourth file
        kill(program.Pid(), SIGKILL);
        EXPECT_EQ(program.Wait(), 128 + SIGKILL);
    }
    // Every row is of a whole file, as written.
    const std::map<std::string, long long> rows = RecordRows();
    for (const auto& [file, size] : rows) {
        struct stat st;
        ASSERT_EQ(stat((backup + "/" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_size, size) << file;
        EXPECT_EQ(st.st_size, 600000) << file;
    }
    EXPECT_LE(Files(backup).size(), 4u);

    long long read = 0;
    const Ran ran = Run({}, &read);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(Contents(backup, Files(backup)), DeviceFiles());
    EXPECT_EQ(Files(backup).size(), 6u);
    EXPECT_EQ(PartFiles(work.path()), std::vector<std::string>());
    EXPECT_EQ(RecordRows().size(), 6u);
    // At least the three files that were whole before the kill came over
    // only once.
    EXPECT_LE(read, TrackBytes() - 3 * 600000 + 200000) << ran.out;
    EXPECT_NE(ran.out.find(" were already there."), std::string::npos) << ran.out;
}

// A backup made without the record (by hand, by an earlier version, or a
// record lost) is taken over file by file where sizes match: no transfer,
// no question, and the record knows them from then on.
TEST_F(Backup, ABackupWithoutARecordIsTakenOverWithoutATransfer) {
    ASSERT_NO_FATAL_FAILURE(Device({"--format", "medialibrary", "--tracks", "12"}));
    long long first = 0, takeOver = 0;
    ASSERT_EQ(Run({"--one-folder"}, &first).status, 0);
    const std::vector<std::string> files = Files(backup);
    const size_t tracks = RecordRows().size();
    ASSERT_EQ(tracks, 12u);
    RemoveTree(backup + "/.tunesluice");
    // Were anything asked, nobody could answer: every file would be kept.
    ASSERT_TRUE(WriteFile(home / "iphone.backup.ini", SettingsBytes({{16, 0}})));
    const Ran ran = Run({"--one-folder"}, &takeOver);
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(first - takeOver, TrackBytes());
    EXPECT_EQ(Files(backup), files);
    EXPECT_EQ(RecordRows().size(), tracks);
    EXPECT_NE(ran.out.find("Copied no new tracks to " + backup + ". 12 were already there."), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.err.find("Taken as the copy of"), std::string::npos) << ran.err;
}

// A copy the user changed is theirs: kept without the overwrite setting
// (and the track named as not in the backup), replaced with it.
TEST_F(Backup, ACopyTheUserChangedIsReplacedOnlyWhenTheSettingsSaySo) {
    ASSERT_NO_FATAL_FAILURE(
        DeviceFrom("track title=One size=3000\ntrack title=Two size=3000\n", {"--format", "itunesdb"}));
    ASSERT_EQ(Run({"--one-folder"}).status, 0);
    ASSERT_TRUE(WriteFile(backup + "/One.mp3", "my own edit"));
    ASSERT_TRUE(WriteFile(home / "iphone.backup.ini", SettingsBytes({{16, 0}})));
    Ran ran = Run({"--one-folder"});
    EXPECT_EQ(ran.status, 1) << ran.out;
    EXPECT_EQ(ReadFile(backup + "/One.mp3"), "my own edit");
    EXPECT_NE(ran.out.find("1 existing file was kept."), std::string::npos) << ran.out;

    ASSERT_EQ(unlink((home / "iphone.backup.ini").c_str()), 0);  // always overwrite, as by default
    ran = Run({"--one-folder"});
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(Contents(backup, Files(backup)), DeviceFiles());
}

// A record that cannot be read is set aside, never deleted; the backup goes
// on, takes its files over by their sizes and says what became of it.
TEST_F(Backup, ADamagedRecordIsSetAsideAndTheBackupGoesOn) {
    ASSERT_NO_FATAL_FAILURE(Device({"--format", "itunesdb", "--tracks", "4"}));
    ASSERT_EQ(Run().status, 0);
    const std::string damaged = std::string(3000, 'x');
    ASSERT_TRUE(WriteFile(backup + "/.tunesluice/record.sqlite", damaged));
    const Ran ran = Run();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("4 were already there. The backup record could not be read ("), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("it was set aside as record.sqlite.unreadable-"), std::string::npos) << ran.out;
    std::string aside;
    for (const std::string& name : Lines(ListTree(backup + "/.tunesluice")))
        if (name.rfind("record.sqlite.unreadable-", 0) == 0 && name.find("-wal") == std::string::npos &&
            name.find("-shm") == std::string::npos)
            aside = name;
    ASSERT_FALSE(aside.empty()) << ListTree(backup + "/.tunesluice");
    EXPECT_EQ(ReadFile(backup + "/.tunesluice/" + aside), damaged);
    EXPECT_EQ(RecordRows().size(), 4u);
}

// Folders as music players file albums: the album's artist, compilations
// together, and for a new user the track number (with the disc on an album
// of several) before the title. A user who had the settings file before
// keeps the names their backup has.
TEST_F(Backup, FoldersFollowAlbumArtistsCompilationsAndTrackNumbers) {
    ASSERT_NO_FATAL_FAILURE(
        DeviceFrom("track title=Intro artist=Guest albumartist=Band album=Live track_nr=1 size=1000\n"
                   "track title=Song artist=Someone album=Hits compilation=1 track_nr=3 size=1000\n"
                   "track title=Disc artist=Zed album=Box cds=2 cd_nr=2 track_nr=5 size=1000\n"
                   "track title=Loose artist=Zed album=Box size=1000\n",
                   {"--format", "itunesdb"}));
    ASSERT_EQ(Run().status, 0);
    EXPECT_EQ(Files(backup), (std::vector<std::string>{"Band/Live/01 Intro.mp3", "Compilations/Hits/03 Song.mp3",
                                                       "Zed/Box/2-05 Disc.mp3", "Zed/Box/Loose.mp3"}));
    // The record's copy flag says folders, and no layout was chosen since.
    RemoveTree(backup);
    ASSERT_TRUE(WriteFile(home / "iphone.backup.ini", SettingsBytes({{19, 0}})));
    ASSERT_EQ(Run().status, 0);
    EXPECT_EQ(Files(backup), (std::vector<std::string>{"Band/Live/Intro.mp3", "Compilations/Hits/Song.mp3",
                                                       "Zed/Box/Disc.mp3", "Zed/Box/Loose.mp3"}));
}

// The room the new tracks need is asked of the destination first: a backup
// that cannot fit is refused, saying so, before anything is written.
TEST_F(Backup, OneThatCannotFitIsRefusedBeforeAnythingIsWritten) {
    struct statvfs fs;
    ASSERT_EQ(statvfs(work.path().c_str(), &fs), 0);
    const unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    // Recorded as 4 GB each, a few bytes on the device: more than the disk has.
    const unsigned long long tracks = free / 4000000000ull + 2;
    std::string description;
    for (unsigned long long i = 0; i < tracks; ++i)
        description += "track title=Big" + std::to_string(i) + " size=4000000000 file=1000\n";
    ASSERT_NO_FATAL_FAILURE(DeviceFrom(description, {"--format", "medialibrary"}));
    long long read = 0;
    const Ran ran = Run({}, &read);
    EXPECT_EQ(ran.status, 5) << ran.out << ran.err;
    EXPECT_NE(ran.err.find("Cannot copy: the " + std::to_string(tracks) + " tracks not in the backup need "),
              std::string::npos)
        << ran.err;
    EXPECT_NE(ran.err.find(", and " + backup + " has "), std::string::npos) << ran.err;
    EXPECT_EQ(ListTree(backup), "");
    // Only the library was read, as a listing reads it.
    const long long mark = sim->Stat("afc_bytes_read");
    ASSERT_EQ(RunProgram({"--list"}).status, 0);
    EXPECT_EQ(read, sim->Stat("afc_bytes_read") - mark);
}

}  // namespace
