// The database snapshot against the simulated device: walk, copy, read, removal.
#include "device/snapshot.h"

#include "device/session.h"
#include "library/load.h"
#include "tests/support/mainloop.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bytes that differ from block to block, so a misplaced block shows.
std::string Pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 10240) & 0xff);
    return out;
}

// Writes a file on the simulated device, creating its folders.
void Put(const TempDir& media, const std::string& devicePath, const std::string& bytes) {
    std::string local = media.path() + devicePath;
    mkdir_with_parent(local.substr(0, local.rfind('/') + 1).c_str(), 0755);
    ASSERT_TRUE(WriteFile(local, bytes)) << local;
}

class Snapshot : public ::testing::Test {
protected:
    void TearDown() override {
        afc_shutdown();
        snapshot.root.clear();
        snapshot.files.clear();
    }

    // Starts the simulator over `media` and opens the session on it.
    void Open(const std::vector<std::string>& args = {}) {
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        sim = std::make_unique<SimDevice>(media.path(), args);
        sim->UseInThisProcess();
        StdoutCapture quiet;
        ASSERT_EQ(afc_main(), 0);
        ASSERT_TRUE(RunMainLoopUntil([] { return connected; }));
        ASSERT_EQ(session.Open(), 0);
        snapshot.root = home / "iphone.backup/temp";
    }

    std::vector<std::string> SortedList() const {
        std::vector<std::string> list = snapshot.files;
        std::sort(list.begin(), list.end());
        return list;
    }

    // The whole round trip but the parse; returns what the copy printed.
    std::string DumpAndCopy(int* result = nullptr) {
        StdoutCapture out;
        snapshot.Dump();
        const int copied = snapshot.Copy();
        if (result) *result = copied;
        return out.Take();
    }

    // sh_remove_dump; returns what it printed.
    std::string Remove() {
        StdoutCapture out;
        snapshot.Remove();
        return out.Take();
    }

    ScopedHome home;
    TempDir media;
    std::unique_ptr<SimDevice> sim;
    DeviceSession session;
    ::Snapshot snapshot{session};
};

TEST_F(Snapshot, CopiesTheDatabaseFilesWithTheirFoldersAndRemovesThemAgain) {
    std::string itunesdb = Pattern(30000), artworkdb = Pattern(5000);
    Put(media, "/iTunes_Control/iTunes/iTunesDB", itunesdb);
    Put(media, "/iTunes_Control/Artwork/ArtworkDB", artworkdb);
    Put(media, "/iTunes_Control/Music/F00/ABCD.mp3", Pattern(40000));
    Put(media, "/DCIM/100APPLE/IMG_0001.JPG", Pattern(100));
    mkdir((media / "Empty").c_str(), 0755);
    Open();

    std::string printed = DumpAndCopy();
    // Music and photos are not even listed.
    EXPECT_EQ(SortedList(),
              (std::vector<std::string>{"/iTunes_Control/Artwork/ArtworkDB", "/iTunes_Control/iTunes/iTunesDB"}));
    std::string tree = ListTree(home / "iphone.backup/temp");
    EXPECT_EQ(ReadFile(home / "iphone.backup/temp/iTunes_Control/iTunes/iTunesDB"), itunesdb);
    EXPECT_EQ(ReadFile(home / "iphone.backup/temp/iTunes_Control/Artwork/ArtworkDB"), artworkdb);
    std::vector<std::string> expected = {"iTunes_Control/", "iTunes_Control/Artwork/",
                                         "iTunes_Control/Artwork/ArtworkDB", "iTunes_Control/iTunes/",
                                         "iTunes_Control/iTunes/iTunesDB"};
    std::string want;
    for (auto& e : expected) want += e + "\n";
    EXPECT_EQ(tree, want);
    // Only the database files were read: 30,000 + 5,000 bytes.
    EXPECT_EQ(sim->Stat("afc_bytes_read"), 35000);

    std::string removed = Remove();
    EXPECT_TRUE(PathExists(home / "iphone.backup"));
    EXPECT_EQ(ListTree(home / "iphone.backup"), "");
    EXPECT_NE(removed.find("REMOVING dir " + snapshot.root + "\n"), std::string::npos) << removed;
    EXPECT_EQ(removed.find("REMOVING dir " + home.path() + "/iphone.backup\n"), std::string::npos) << removed;
    EXPECT_EQ(sim->Stat("refused_modifications"), 0);
}

// What a reader that follows the copy is told: every file up front, in
// place and empty, the -shm and -wal before their database; each block once
// it is on disk; and whether each file came whole.
TEST_F(Snapshot, WatchIsToldEachFileInPlaceAndWhetherItCameWhole) {
    const std::string dir = "/iTunes_Control/iTunes/";
    Put(media, dir + "MediaLibrary.sqlitedb", Pattern(2100000));
    Put(media, dir + "MediaLibrary.sqlitedb-wal", Pattern(25000));
    Put(media, dir + "MediaLibrary.sqlitedb-shm", Pattern(3000));
    Put(media, "/iTunes_Control/Artwork/ArtworkDB", Pattern(5000));
    // The device tells the -shm longer than it is, and will not open the
    // artwork: neither is read for the library, and both are left out.
    Open({"--fault", "size:" + dir + "MediaLibrary.sqlitedb-shm:60000", "--fault",
          "open-fail:/iTunes_Control/Artwork/ArtworkDB"});

    std::vector<std::pair<std::string, uint64_t>> told;
    std::vector<std::string> problems;
    std::vector<uint64_t> have;
    std::vector<int> whole;
    SnapshotWatch watch;
    watch.files = [&](const std::vector<std::pair<std::string, uint64_t>>& files) {
        told = files;
        have.assign(files.size(), 0);
        whole.assign(files.size(), -1);
        for (const auto& [path, size] : files)
            if (!PathExists(path) || !ReadFile(path).empty()) problems.push_back("not in place, empty: " + path);
    };
    watch.have = [&](size_t index, uint64_t bytes) {
        if (index >= told.size() || bytes <= have[index] || ReadFile(told[index].first).size() != bytes)
            problems.push_back("have " + std::to_string(index) + " " + std::to_string(bytes));
        else
            have[index] = bytes;
    };
    watch.end = [&](size_t index, bool w) {
        if (index >= told.size() || whole[index] != -1)
            problems.push_back("end " + std::to_string(index));
        else
            whole[index] = w;
    };
    {
        StdoutCapture quiet;
        snapshot.Dump();
        EXPECT_EQ(snapshot.Copy(nullptr, &watch), 0);
    }
    EXPECT_EQ(problems, std::vector<std::string>());
    std::vector<std::string> names;
    for (const auto& [path, size] : told) names.push_back(path.substr(snapshot.root.size()) + " " + std::to_string(size));
    ASSERT_EQ(names.size(), 4u);
    // The walk's order decides among the sidecars and among the rest.
    std::sort(names.begin(), names.begin() + 2);
    std::sort(names.begin() + 2, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         dir + "MediaLibrary.sqlitedb-shm 60000", dir + "MediaLibrary.sqlitedb-wal 25000",
                         "/iTunes_Control/Artwork/ArtworkDB 5000", dir + "MediaLibrary.sqlitedb 2100000"}));
    for (size_t i = 0; i < told.size(); ++i) {
        const std::string& path = told[i].first;
        SCOPED_TRACE(path);
        if (path.find("ArtworkDB") != std::string::npos || path.find("-shm") != std::string::npos) {
            EXPECT_EQ(whole[i], 0);
            EXPECT_FALSE(PathExists(path));  // not left behind, empty or short
        } else {
            EXPECT_EQ(whole[i], 1);
            EXPECT_EQ(have[i], told[i].second);
        }
    }
    Remove();
}

// A stop during a file ends its copy after the request under way (a few
// blocks are read ahead) and keeps nothing of it.
TEST_F(Snapshot, StopDuringAFileKeepsNothingOfIt) {
    Put(media, "/iTunes_Control/iTunes/iTunesDB", Pattern(12 * 1024000));
    Open();
    int calls = 0;
    int copied = 0;
    {
        StdoutCapture quiet;
        snapshot.Dump();
        copied = snapshot.Copy([&](uint64_t done, uint64_t) { return done == 0 || ++calls < 2; });
    }
    EXPECT_EQ(copied, 1);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(PathExists(snapshot.root + "/iTunes_Control/iTunes/iTunesDB"));
    // Two blocks taken, and no more read ahead than the copy holds buffers
    // for (six, the second block among them): never the whole file.
    EXPECT_LE(sim->Stat("afc_bytes_read"), 7 * 1024000);
    EXPECT_GE(sim->Stat("afc_bytes_read"), 2 * 1024000);
    Remove();
}

TEST_F(Snapshot, MatchesDatabaseNamesCaseSensitivelyAnywhereInThePath) {
    Put(media, "/iTunes_Control/iTunes/oldiTunesDBcopy", "a");
    Put(media, "/iTunes_Control/iTunes/Backups/iTunesDB_2008/notes.txt", "b");
    Put(media, "/iTunes_Control/Artwork/ArtworkDB.ithmb", "c");
    Put(media, "/iTunes_Control/iTunes/itunesdb", "d");
    Put(media, "/iTunes_Control/iTunes/ITUNESDB", "e");
    Put(media, "/iTunes_Control/Artwork/artworkdb", "f");
    Put(media, "/iTunes_Control/iTunes/iTunesDB", "g");
    Open();
    DumpAndCopy();
    EXPECT_EQ(ListTree(snapshot.root),
              "iTunes_Control/\niTunes_Control/Artwork/\niTunes_Control/Artwork/ArtworkDB.ithmb\n"
              "iTunes_Control/iTunes/\niTunes_Control/iTunes/Backups/\niTunes_Control/iTunes/Backups/iTunesDB_2008/\n"
              "iTunes_Control/iTunes/Backups/iTunesDB_2008/notes.txt\niTunes_Control/iTunes/iTunesDB\n"
              "iTunes_Control/iTunes/oldiTunesDBcopy\n");
    Remove();
    EXPECT_FALSE(PathExists(snapshot.root));
}

// Only the control folders' iTunes and Artwork folders are walked, whatever
// case their names have (as libgpod finds them): a phone full of music and
// photos costs the walk nothing more.
TEST_F(Snapshot, WalksOnlyWhereADatabaseCanBe) {
    Put(media, "/iTunes/iTunes_Control/iTunes/iTunesDB", "nested");
    Put(media, "/ipod_control/ITUNES/iTunesCDB", "other case");
    Put(media, "/iTunes_Control/iTunes/MediaLibrary.sqlitedb", "db");
    Put(media, "/iTunes_Control/Artwork/Originals/00/abc", "art");
    Put(media, "/iTunes_Control/Device/iTunesDB", "not where a reader looks");
    Put(media, "/Backups/iTunesDB", "not in a control folder");
    for (int f = 0; f < 20; ++f)
        for (int i = 0; i < 100; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "/iTunes_Control/Music/F%02d/T%03d.mp3", f, i);
            Put(media, name, "m");
            std::snprintf(name, sizeof name, "/DCIM/1%02dAPPLE/IMG_%04d.JPG", f, i);
            Put(media, name, "p");
        }
    Open();
    DumpAndCopy();
    EXPECT_EQ(SortedList(), (std::vector<std::string>{
                                "/iTunes/iTunes_Control/iTunes/iTunesDB", "/iTunes_Control/Artwork/Originals/00/abc",
                                "/iTunes_Control/iTunes/MediaLibrary.sqlitedb", "/ipod_control/ITUNES/iTunesCDB"}));
    // Folders listed: the root, iTunes, the three control folders, and the
    // iTunes and Artwork trees (6 folders); entries tried as folders: the 4
    // files. 4,000 music files and photos are never asked about.
    EXPECT_LE(sim->Stat("afc_requests_READ_DIR"), 20);
}

// Links back to a folder already walked: at the root ("iTunes" -> "." makes
// iTunes/iTunes_Control the same folder as iTunes_Control) and inside the
// walked tree. The walk ends, and nothing is listed or copied twice.
TEST_F(Snapshot, FolderLoopsEndTheWalk) {
    Put(media, "/iTunes_Control/iTunes/iTunesDB", "db");
    Put(media, "/iTunes_Control/Artwork/ArtworkDB", "art");
    ASSERT_EQ(symlink(".", (media / "iTunes").c_str()), 0);
    ASSERT_EQ(symlink(".", (media / "loop").c_str()), 0);
    ASSERT_EQ(symlink(".", (media / "iTunes_Control/iTunes/again").c_str()), 0);
    ASSERT_EQ(symlink(".", (media / "iTunes_Control/iTunes/more").c_str()), 0);
    ASSERT_EQ(symlink("..", (media / "iTunes_Control/Artwork/up").c_str()), 0);
    Open();
    const std::string out = DumpAndCopy();
    EXPECT_EQ(SortedList(),
              (std::vector<std::string>{"/iTunes_Control/Artwork/ArtworkDB", "/iTunes_Control/iTunes/iTunesDB"}))
        << out;
    EXPECT_NE(out.find("Not walking"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(home / "iphone.backup/temp/iTunes_Control/iTunes/iTunesDB"), "db");
    const long long listings = sim->Stat("afc_requests_READ_DIR");
    std::printf("folder listings on the device with five links back: %lld\n", listings);
    EXPECT_LE(listings, 30);
}

TEST_F(Snapshot, UnlistableRootLeavesOneEmptyPath) {
    Put(media, "/iTunes_Control/iTunes/iTunesDB", "x");
    Open({"--fault", "unlistable:/"});
    std::string printed = DumpAndCopy();
    EXPECT_EQ(snapshot.files, std::vector<std::string>{""});
    EXPECT_EQ(printed, "Entering sh_dump\nNothing to copy: the device holds no music library\n");
    EXPECT_EQ(ListTree(home.path()), "");
    Remove();
    EXPECT_EQ(ListTree(home.path()), "");
}

struct CopyCase {
    const char* name;
    size_t size;                    // bytes on the device
    std::vector<std::string> args;  // simulator faults
    long long copied;               // bytes in the local copy; -1 for no file
    const char* printed;            // after "Entering sh_dump\n"
    int result = 0;                 // of sh_copy_iTunes_Control
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class SnapshotCopy : public Snapshot, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(SnapshotCopy, CopiesWhatTheDeviceDelivers) {
    const CopyCase& c = GetParam();
    const std::string path = "/iTunes_Control/iTunes/iTunesDB";
    std::string bytes = Pattern(c.size);
    Put(media, path, bytes);
    Open(c.args);
    int result = 0;
    std::string printed = DumpAndCopy(&result);
    EXPECT_EQ(printed, std::string("Entering sh_dump\n") + c.printed);
    EXPECT_EQ(result, c.result);
    std::string local = snapshot.root + path;
    if (c.copied < 0) {
        EXPECT_FALSE(PathExists(local)) << ListTree(snapshot.root);
    } else {
        EXPECT_EQ(ReadFile(local), bytes.substr(0, static_cast<size_t>(c.copied)));
    }
    Remove();
    EXPECT_FALSE(PathExists(snapshot.root));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SnapshotCopy,
    ::testing::Values(
        // 1,024,000 + 1,024,000 + 52,000: three dots, and no read after the
        // last block since the told size is reached.
        CopyCase{"three_blocks", 2100000, {}, 2100000, "...\n"}, CopyCase{"exact_block", 1024000, {}, 1024000, ".\n"},
        CopyCase{"empty_file", 0, {}, -1, "Nothing to copy: the device holds no music library\n", -2},
        CopyCase{"size_not_a_number", 25000, {"--fault", "size:/iTunes_Control/iTunes/iTunesDB:12ab"}, -1,
                 "Cannot copy the device tells no size for /iTunes_Control/iTunes/iTunesDB\n", -2},
        CopyCase{"size_beyond_int", 25000, {"--fault", "size:/iTunes_Control/iTunes/iTunesDB:4294967296"}, -1,
                 "Cannot copy the device tells no size for /iTunes_Control/iTunes/iTunesDB\n", -2},
        // Longer than told: cut at the told size.
        CopyCase{"told_shorter", 2100000, {"--fault", "size:/iTunes_Control/iTunes/iTunesDB:1500000"}, 1500000, "..\n"},
        // A database that does not come whole is not kept, and the copy
        // fails with the reason: shorter than the device tells (it still
        // tells so when asked again), no bytes at all, a failed read.
        CopyCase{"told_longer", 25000, {"--fault", "size:/iTunes_Control/iTunes/iTunesDB:60000"}, -1,
                 ".\nCannot copy /iTunes_Control/iTunes/iTunesDB: the device sent 25,000 of the 60,000 bytes of "
                 "/iTunes_Control/iTunes/iTunesDB\n",
                 -2},
        CopyCase{"empty_reads", 25000, {"--fault", "zero-read:/iTunes_Control/iTunes/iTunesDB"}, -1,
                 "\nCannot copy /iTunes_Control/iTunes/iTunesDB: the device sent 0 of the 25,000 bytes of "
                 "/iTunes_Control/iTunes/iTunesDB\n",
                 -2},
        CopyCase{"read_fails", 25000, {"--fault", "read-fail:/iTunes_Control/iTunes/iTunesDB:10240"}, -1,
                 ".\nCannot copy /iTunes_Control/iTunes/iTunesDB: reading /iTunes_Control/iTunes/iTunesDB failed "
                 "after 10,240 of its 25,000 bytes (input/output error)\n",
                 -2}),
    [](const auto& info) { return std::string(info.param.name); });

// A file the library is read from that the device will not open fails the
// copy with the reason; any other is left out.
TEST_F(Snapshot, FileThatCannotBeOpenedFailsTheCopyWhenTheLibraryIsReadFromIt) {
    Put(media, "/iTunes_Control/iTunes/iTunesDB", "abc");
    Put(media, "/iTunes_Control/Artwork/ArtworkDB", "def");
    Open({"--fault", "open-fail:/iTunes_Control/iTunes/iTunesDB"});
    int result = 0;
    std::string printed = DumpAndCopy(&result);
    EXPECT_EQ(result, -2);
    // Permission denied from the device.
    EXPECT_NE(printed.find("Error opening /iTunes_Control/iTunes/iTunesDB , ret code is 10\n"), std::string::npos)
        << printed;
    EXPECT_NE(snapshot.error.find("the device would not open /iTunes_Control/iTunes/iTunesDB ("), std::string::npos)
        << snapshot.error;
    EXPECT_FALSE(PathExists(snapshot.root + "/iTunes_Control/iTunes/iTunesDB"));
    Remove();
    afc_shutdown();
    sim.reset();

    Open({"--fault", "open-fail:/iTunes_Control/Artwork/ArtworkDB"});
    printed = DumpAndCopy(&result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(printed.find("Leaving /iTunes_Control/Artwork/ArtworkDB out: the device would not open"),
              std::string::npos)
        << printed;
    EXPECT_EQ(ListTree(snapshot.root), "iTunes_Control/\niTunes_Control/iTunes/\niTunes_Control/iTunes/iTunesDB\n");
}

// A database kept as a link on the device is copied as the file it leads
// to, not at the size of the link; a link to nothing fails the copy.
TEST_F(Snapshot, DatabaseThatIsALinkIsCopiedAsTheFileItLeadsTo) {
    const std::string db = Pattern(30000);
    Put(media, "/iTunes_Control/iTunes/library.bin", db);
    ASSERT_EQ(symlink("library.bin", (media / "iTunes_Control/iTunes/iTunesDB").c_str()), 0);
    Open();
    int result = -1;
    DumpAndCopy(&result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(snapshot.root + "/iTunes_Control/iTunes/iTunesDB"), db);
    Remove();

    ASSERT_EQ(unlink((media / "iTunes_Control/iTunes/library.bin").c_str()), 0);
    DumpAndCopy(&result);
    EXPECT_EQ(result, -2);
    EXPECT_EQ(snapshot.error, "/iTunes_Control/iTunes/iTunesDB is a link to nothing the device can read");
    EXPECT_FALSE(PathExists(snapshot.root + "/iTunes_Control/iTunes/iTunesDB"));
}

TEST_F(Snapshot, HostileNamesNeverLeaveTheSnapshotFolder) {
    Put(media, "/iTunes_Control/iTunes/iTunesDB", "db");
    Put(media, "/evil_iTunesDB", "outside");
    // Followed as given, the climbing ones would land in $HOME.
    const char* names[] = {"..",
                           ".",
                           "..%2F..%2F..%2F..%2Fevil_iTunesDB",
                           "%2Fevil_iTunesDB",
                           "a%2F..%2F..%2F..%2F..%2F..%2Fevil_iTunesDB",
                           "iTunesDB%2F"};
    std::vector<std::string> args;
    for (const char* n : names) {
        args.push_back("--fault");
        args.push_back(std::string("extra-name:/iTunes_Control/iTunes:") + n);
    }
    Open(args);
    DumpAndCopy();
    EXPECT_EQ(ListTree(home.path()),
              "iphone.backup/\niphone.backup/temp/\n"
              "iphone.backup/temp/iTunes_Control/\niphone.backup/temp/iTunes_Control/iTunes/\n"
              "iphone.backup/temp/iTunes_Control/iTunes/iTunesDB\n");
    for (const std::string& p : snapshot.files) {
        EXPECT_EQ(p.find("/./"), std::string::npos) << p;
        EXPECT_EQ(p.find("/../"), std::string::npos) << p;
        EXPECT_NE(p.substr(p.size() - 2), "/.") << p;
    }
    EXPECT_EQ(SortedList(), (std::vector<std::string>{"/iTunes_Control/iTunes/iTunesDB"}));
    Remove();
    EXPECT_EQ(ListTree(home.path()), "iphone.backup/\n");
}

TEST_F(Snapshot, LocalPathBeyondTheLimitIsSkipped) {
    std::string deep = "/iTunes_Control/iTunes";
    for (int i = 0; i < 5; ++i) deep += "/" + std::string(200, 'a' + i);
    Put(media, deep + "/iTunesDB", "db");
    Open();
    std::string printed = DumpAndCopy();
    ASSERT_EQ(snapshot.files.size(), 1u);
    EXPECT_GT(snapshot.root.size() + snapshot.files[0].size(), 1023u);
    EXPECT_EQ(printed, "Entering sh_dump\nNothing to copy: the device holds no music library\n");
    EXPECT_EQ(Remove(), "");
    EXPECT_EQ(ListTree(home.path()), "");
}

TEST_F(Snapshot, WithoutConnectionNothingIsReadOrWritten) {
    snapshot.root = home / "iphone.backup/temp";
    std::string printed = DumpAndCopy();
    EXPECT_EQ(snapshot.files, std::vector<std::string>{""});
    EXPECT_EQ(printed, "Entering sh_dump\nNothing to copy: the device holds no music library\n");
    EXPECT_EQ(get_file_size(nullptr, "/iTunes_Control/iTunes/iTunesDB"), 0);
    EXPECT_EQ(ListTree(home.path()), "");
}

TEST_F(Snapshot, CopiesTheDatabasesOfEveryGeneration) {
    const std::string cdb = Pattern(12000), sqlite = Pattern(20000), wal = Pattern(9000);
    Put(media, "/iTunes_Control/iTunes/iTunesCDB", cdb);
    Put(media, "/iTunes_Control/iTunes/iTunesDB", "");
    Put(media, "/iTunes_Control/iTunes/iTunes Library.itlp/Library.itdb", Pattern(3000));
    Put(media, "/iTunes_Control/iTunes/MediaLibrary.sqlitedb", sqlite);
    Put(media, "/iTunes_Control/iTunes/MediaLibrary.sqlitedb-wal", wal);
    Put(media, "/iTunes_Control/iTunes/MediaLibrary.sqlitedb-shm", "");
    Open();
    DumpAndCopy();
    // The empty iTunesDB and -shm are skipped; the .itlp folder is no database.
    EXPECT_EQ(ListTree(snapshot.root),
              "iTunes_Control/\niTunes_Control/iTunes/\niTunes_Control/iTunes/MediaLibrary.sqlitedb\n"
              "iTunes_Control/iTunes/MediaLibrary.sqlitedb-wal\niTunes_Control/iTunes/iTunesCDB\n");
    const std::string local = snapshot.root + "/iTunes_Control/iTunes/";
    EXPECT_EQ(ReadFile(local + "iTunesCDB"), cdb);
    EXPECT_EQ(ReadFile(local + "MediaLibrary.sqlitedb"), sqlite);
    EXPECT_EQ(ReadFile(local + "MediaLibrary.sqlitedb-wal"), wal);
    Remove();
    EXPECT_EQ(ListTree(home / "iphone.backup"), "");
    EXPECT_EQ(sim->Stat("refused_modifications"), 0);
}

struct GenerationCase {
    const char* name;
    std::vector<std::string> format;
    const char* database;
    unsigned tracks, cloud;
};

void PrintTo(const GenerationCase& c, std::ostream* os) {
    *os << c.name;
}

class SnapshotGeneration : public Snapshot, public ::testing::WithParamInterface<GenerationCase> {};

// Copy, read and removal of a whole library: what SQLite creates beside the
// copy goes with it.
TEST_P(SnapshotGeneration, ReadsTheCopyAndLeavesNothingBehind) {
    const GenerationCase& c = GetParam();
    std::vector<std::string> args = {"--tracks", "60", "--no-media"};
    args.insert(args.end(), c.format.begin(), c.format.end());
    std::string error;
    ASSERT_TRUE(MakeLibrary(media.path(), args, &error)) << error;
    Open();
    DumpAndCopy();
    LoadedLibrary loaded;
    {
        StdoutCapture quiet;
        loaded = LoadLibrary(snapshot.root);
    }
    ASSERT_NE(loaded.itdb, nullptr) << loaded.why;
    EXPECT_EQ(loaded.database, c.database);
    EXPECT_EQ(g_list_length(loaded.itdb->tracks), c.tracks);
    EXPECT_EQ(loaded.cloud_only, c.cloud);
    itdb_free(loaded.itdb);
    Remove();
    EXPECT_EQ(ListTree(home / "iphone.backup"), "");
    EXPECT_EQ(sim->Stat("refused_modifications"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SnapshotGeneration,
    ::testing::Values(
        GenerationCase{"itunesdb", {}, "iTunesDB", 60, 0},
        GenerationCase{"itunescdb", {"--format", "itunescdb"}, "iTunesCDB", 60, 0},
        GenerationCase{
            "medialibrary_old", {"--format", "medialibrary", "--schema", "old"}, "MediaLibrary.sqlitedb", 59, 1},
        GenerationCase{"medialibrary_new", {"--format", "medialibrary"}, "MediaLibrary.sqlitedb", 59, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MkdirWithParent, CreatesEveryFolderOnTheWay) {
    TempDir dir;
    EXPECT_EQ(mkdir_with_parent((dir.path() + "/a//b/c/").c_str(), 0777), 0);
    EXPECT_EQ(ListTree(dir.path()), "a/\na/b/\na/b/c/\n");
    EXPECT_EQ(mkdir_with_parent((dir.path() + "/a/b/c/d").c_str(), 0777), 0);  // existing ones are fine
    EXPECT_EQ(ListTree(dir.path()), "a/\na/b/\na/b/c/\na/b/c/d/\n");
    EXPECT_EQ(mkdir_with_parent("", 0777), -1);
    EXPECT_EQ(mkdir_with_parent(nullptr, 0777), -1);
}

}  // namespace
