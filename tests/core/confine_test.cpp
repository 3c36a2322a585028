// The reader process as the program starts it: a stand-in reader (this test
// binary, see standin_reader.h) reports what it holds and may do. It holds
// none of the program's descriptors beyond its own 0 to 4, opens no socket,
// writes only below the snapshot and signals no other process; whatever it
// writes to standard error reaches the program's only in part; and it is
// given up once it sleeps without answering, not while the program is busy.
#include "library/confine.h"
#include "library/guarded.h"

#include "tests/support/mklibrary.h"
#include "tests/support/standin_reader.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

const bool kStandIn = RunIfStandInReader();

using Clock = std::chrono::steady_clock;

// Sets an environment variable for the readers started meanwhile.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(m_name); }

private:
    const char* m_name;
};

class StandIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(kStandIn);
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    }
    TempDir dir;
    const std::string root = dir / "snapshot";
    const std::string outside = dir / "outside";
    ScopedEnv reader{"TUNESLUICE_READER", ThisProgram()};
    ScopedEnv standIn{kStandInOutside, outside};
};

// What the stand-in reports when confined: every step that reaches out is
// refused; the snapshot stays its to write.
std::string Confined() {
    const bool landlock = ReaderConfinement::LandlockAbi() > 0;
    return std::string(kStandInReport) + " descriptors beyond 4: none; socket: Operation not permitted" +
           "; write outside: " + (landlock ? "Permission denied" : "done") +
           "; write in the snapshot: done; remove there: done; signal the program: Operation not permitted" +
           "; fake terminal input: Operation not permitted";
}

TEST_F(StandIn, HoldsNoDescriptorOfTheProgramsAndCannotReachOut) {
    // What the program holds open without close-on-exec: a connection, as
    // libimobiledevice's to usbmuxd are, and a file open for writing.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int file = open((dir / "the program's").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);

    for (const bool following : {false, true}) {
        SCOPED_TRACE(following ? "following a copy" : "plain");
        std::string printed;
        Handover h;
        {
            StdoutCapture out;
            if (following) {
                ASSERT_TRUE(WriteFile(root + "/iTunesDB", "x"));
                FollowingReader reader;
                reader.Start(root, {{root + "/iTunesDB", 1}});
                reader.End(0, true);
                h = reader.Finish();
            } else {
                h = ReadLibraryGuarded(root);
            }
            printed = out.Take();
        }
        EXPECT_FALSE(h.ok);
        EXPECT_EQ(h.why, "a stand-in reader");
        EXPECT_EQ(StandInReport(printed), Confined()) << printed;
        EXPECT_FALSE(PathExists(outside + "/written-by-the-reader"));
        EXPECT_FALSE(PathExists(root + "/made-by-the-reader"));
        // Nothing came out at the program's end of the connection.
        pollfd p{pair[1], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
    }
    close(pair[0]);
    close(pair[1]);
    close(file);
}

TEST_F(StandIn, ItsStandardErrorReachesTheProgramsOnlyInPart) {
    ScopedEnv flood(kStandInStderr, std::to_string(20 << 20));
    testing::internal::CaptureStderr();
    Handover h;
    {
        StdoutCapture quiet;
        h = ReadLibraryGuarded(root);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The stand-in answers once its 20 MB are written: all were taken.
    EXPECT_EQ(h.why, "a stand-in reader");
    EXPECT_EQ(err.rfind("warning 0: the database is odd\nwarning 1: ", 0), 0u) << err.substr(0, 200);
    EXPECT_LT(err.size(), 8192u + 200u);
    EXPECT_NE(err.find(" more bytes of its messages left out]\n"), std::string::npos) << err.substr(err.size() - 200);
}

TEST_F(StandIn, ThatSleepsWithoutAnsweringIsGivenUp) {
    ScopedEnv sleep(kStandInSleep, "1");
    const auto start = Clock::now();
    Handover h;
    std::string printed;
    {
        StdoutCapture out;
        h = ReadLibraryGuarded(root);
        printed = out.Take();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(h.why, "the database is damaged: the reader made no progress for 10 s");
    EXPECT_NE(printed.find("Cannot read the library: " + h.why + "\n"), std::string::npos) << printed;
    EXPECT_GE(seconds, 10);
    EXPECT_LT(seconds, 15);
}

// The program's own work on the pieces (the window makes its tracks of
// them) is no time of the reader's: a reader that waits for it to take
// the next piece, for longer than the limit in all, is not given up.
TEST(GuardedRead, TheProgramsOwnWorkDoesNotCountAgainstTheReader) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(MakeLibrary(dir / "device", {"--format", "medialibrary", "--tracks", "9000", "--no-media"}, &error))
        << error;
    int pieces = 0;
    Handover h;
    {
        StdoutCapture quiet;
        h = ReadLibraryGuarded(dir / "device", nullptr, [&pieces](const LibraryRecords&) {
            ++pieces;
            std::this_thread::sleep_for(std::chrono::seconds(6));
        });
    }
    EXPECT_EQ(pieces, 2);
    ASSERT_TRUE(h.ok) << h.why;
    EXPECT_GT(h.records.tracks.size(), 8000u);
}

// A sort larger than SQLite's cache goes to a temporary file, by default in
// /var/tmp or /tmp, where the confined reader may not write: it sorts in
// memory. Here the lists' members have no index to come in order by.
TEST(GuardedRead, ALargeSortStaysInMemory) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(MakeLibrary(dir / "device", {"--format", "medialibrary", "--tracks", "20", "--no-media"}, &error))
        << error;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "device/iTunes_Control/iTunes/MediaLibrary.sqlitedb").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db,
                                "DROP INDEX container_item_container;"
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
                                "INSERT INTO container_item (container_pid, item_pid, position) "
                                "SELECT (SELECT container_pid FROM container LIMIT 1), i, 300000 - i FROM n;",
                                nullptr, nullptr, &message);
    const std::string why = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
    Handover h;
    {
        StdoutCapture quiet;
        h = ReadLibraryGuarded(dir / "device");
    }
    EXPECT_TRUE(h.ok) << h.why;
}

}  // namespace
