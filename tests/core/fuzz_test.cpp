// The guarded reader against damaged databases: a fixed, seeded set of
// mutations of a libgpod-written iTunesDB and of a MediaLibrary.sqlitedb
// with its -wal (bytes flipped, files cut short, length fields and page
// headers rewritten), each read through ReadLibraryGuarded as a query reads
// its snapshot. Every case ends in tracks or a failure within the reader's
// time limit; none takes the test process down or hangs it.
#include "library/guarded.h"

#include "tests/support/damage.h"
#include "tests/support/mklibrary.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

const char kITunes[] = "iTunes_Control/iTunes/";

// Draws from a fixed seed the same way on every library: no distribution
// objects, whose results differ between standard libraries.
class Draw {
public:
    explicit Draw(uint32_t seed) : m_gen(seed) {}
    uint32_t Below(size_t n) { return n ? static_cast<uint32_t>(m_gen() % n) : 0; }
    uint32_t Any() { return static_cast<uint32_t>(m_gen()); }
    template <typename T, size_t N>
    T Pick(const T (&values)[N]) {
        return values[Below(N)];
    }

private:
    std::mt19937 m_gen;
};

std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Flips 1 to 8 bytes of `bytes` inside [from, to).
std::string Flip(Draw& d, std::string* bytes, size_t from, size_t to) {
    if (to > bytes->size()) to = bytes->size();
    if (from >= to) return "nothing to flip";
    std::string what = "flipped";
    for (uint32_t n = 1 + d.Below(8); n > 0; --n) {
        const size_t at = from + d.Below(to - from);
        const uint8_t mask = static_cast<uint8_t>(1 + d.Below(255));
        (*bytes)[at] = static_cast<char>((*bytes)[at] ^ mask);
        what += " " + Hex(at) + "^" + Hex(mask);
    }
    return what;
}

std::string Cut(Draw& d, std::string* bytes) {
    bytes->resize(d.Below(bytes->size()));
    return "cut to " + std::to_string(bytes->size());
}

void PutBe(std::string* bytes, size_t at, uint32_t value, int width) {
    for (int i = 0; i < width && at + static_cast<size_t>(i) < bytes->size(); ++i)
        (*bytes)[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
}

// A new value for a length field that was `old`: none, tiny, around the old
// one, pointing back into its own header, far beyond the file, negative.
uint32_t NewLength(Draw& d, uint32_t old, size_t fileSize) {
    switch (d.Below(10)) {
    case 0: return 0;
    case 1: return d.Below(256);
    case 2: return old + 1;
    case 3: return old - 1;
    case 4: return old * 2;
    case 5: return d.Below(old + 1);
    case 6: return static_cast<uint32_t>(fileSize) + d.Below(65536);
    case 7: return 0xffffffffu - d.Below(256);
    case 8: return 0x80000000u + d.Below(256);
    default: return d.Any();
    }
}

std::string MutateITunesDb(Draw& d, const std::vector<LengthField>& fields, std::string* db) {
    switch (d.Below(5)) {
    case 0: return Flip(d, db, 0, db->size());
    case 1: return Cut(d, db);
    case 2: {
        // A string record read as another kind (a flipped type), its total
        // length rewritten too: the kinds libgpod reads differently.
        size_t at = 0;
        while (at == 0) {
            const LengthField& f = fields[d.Below(fields.size())];
            if (f.kind == LengthField::String) at = f.offset - 0x1c;
        }
        const uint32_t type = d.Pick({15u, 16u, 17u, 50u, 51u, 52u, 100u, d.Below(256)});
        const uint32_t length = NewLength(d, GetLe32(*db, at + 8), db->size());
        PutLe32(db, at + 12, type);
        PutLe32(db, at + 8, length);
        return "string record at " + Hex(at) + " made type " + std::to_string(type) + ", total length " + Hex(length);
    }
    default: {
        const LengthField& f = fields[d.Below(fields.size())];
        const uint32_t old = GetLe32(*db, f.offset);
        const uint32_t value = NewLength(d, old, db->size());
        PutLe32(db, f.offset, value);
        static const char* const kKinds[] = {"header length", "total length", "string length"};
        return std::string(kKinds[f.kind]) + " at " + Hex(f.offset) + ": " + Hex(old) + " -> " + Hex(value);
    }
    }
}

// SQLite's file: a 100-byte header on the first page, then on every b-tree
// page an 8- or 12-byte page header (type, first freeblock, cell count,
// cell content start, fragments, right child).
std::string MutateSqlite(Draw& d, std::string* db, std::string* wal) {
    const size_t pageSize = 4096;
    const size_t pages = db->size() / pageSize;
    switch (d.Below(6)) {
    case 0: return "header " + Flip(d, db, 0, 100);
    case 1: {
        static const struct {
            size_t at;
            int width;
        } kFields[] = {{16, 2}, {18, 1}, {19, 1}, {20, 1}, {28, 4}, {32, 4}, {36, 4}, {40, 4}, {44, 4}, {56, 4}};
        const auto f = d.Pick(kFields);
        const uint32_t value = d.Pick({0u, 1u, 2u, 3u, 255u, 512u, 65535u, 0x7fffffffu, 0xffffffffu, d.Any()});
        PutBe(db, f.at, value, f.width);
        return "header field at " + std::to_string(f.at) + " = " + Hex(value);
    }
    case 2: {
        const size_t page = d.Below(pages);
        return "page " + std::to_string(page) + " " + Flip(d, db, page * pageSize, (page + 1) * pageSize);
    }
    case 3: {
        const size_t page = d.Below(pages);
        const size_t start = page * pageSize + (page == 0 ? 100 : 0);
        static const struct {
            size_t at;
            int width;
        } kFields[] = {{0, 1}, {1, 2}, {3, 2}, {5, 2}, {7, 1}, {8, 4}, {12, 2}};
        const auto f = d.Pick(kFields);
        const uint32_t value = d.Pick({0u, 1u, 2u, 5u, 10u, 13u, 255u, 4095u, 65535u, 0xffffffffu, d.Any()});
        PutBe(db, start + f.at, value, f.width);
        return "page " + std::to_string(page) + " header at " + std::to_string(f.at) + " = " + Hex(value);
    }
    case 4: return Cut(d, db);
    default: return "-wal " + (d.Below(2) ? Flip(d, wal, 0, wal->size()) : Cut(d, wal));
    }
}

// What became of the cases of one database.
struct Tally {
    int cases = 0, tracks = 0, failed = 0, signalled = 0, late = 0;
    std::map<std::string, int> signals;
    double seconds = 0;

    void Print(const char* name) const {
        std::string kinds;
        for (const auto& [why, n] : signals) kinds += " " + std::to_string(n) + "x[" + why + "]";
        std::printf("%s: %d cases in %.1f s: %d with tracks, %d failed cleanly, %d reader crashes, %d out of time%s\n",
                    name, cases, seconds, tracks, failed, signalled, late, kinds.c_str());
    }
};

// Reads the snapshot below `root` through the guarded path and checks the
// outcome; `crashAllowed` when a crash of the reader is a failure the
// program survives rather than a fault of ours.
void ReadCase(const std::string& root, const std::string& what, bool crashAllowed, Tally* tally) {
    const int limit = ReaderTimeLimit(0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    const Handover h = ReadLibraryGuarded(root);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string said = "case " + std::to_string(tally->cases) + ", " + what + ": " + h.why + "\n" + out +
                             err.substr(err.size() > 3000 ? err.size() - 3000 : 0);

    ++tally->cases;
    tally->seconds += seconds;
    // A looping reader uses up its limit of processor time; on a busy
    // machine it is given up at three times the limit at the latest.
    EXPECT_LT(seconds, 3 * limit + 3) << said;
    if (h.ok) {
        ++tally->tracks;
        EXPECT_EQ(h.why, "") << said;
        return;
    }
    EXPECT_NE(h.why, "") << said;
    if (h.why.find("the reader stopped with signal") != std::string::npos) {
        ++tally->signalled;
        ++tally->signals[h.why.substr(h.why.rfind(' ') + 1)];
        EXPECT_TRUE(crashAllowed) << said;
    } else if (h.why.find("made no progress") != std::string::npos) {
        ++tally->late;
        EXPECT_TRUE(crashAllowed) << said;
    } else {
        ++tally->failed;
    }
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Sets an environment variable for the readers started meanwhile.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name), m_had(std::getenv(name) != nullptr) {
        m_old = Env(name);
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    std::string m_old;
};

class Fuzz : public ::testing::Test {
protected:
    void MakeSnapshot(const std::string& root) {
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/iTunes_Control").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/iTunes_Control/iTunes").c_str(), 0755), 0);
    }
    void Build(const std::vector<std::string>& format) {
        std::vector<std::string> args = {"--tracks", "8", "--playlists", "3", "--no-media"};
        args.insert(args.end(), format.begin(), format.end());
        std::string error;
        ASSERT_TRUE(MakeLibrary(dir / "device", args, &error)) << error;
    }

    TempDir dir;
};

TEST_F(Fuzz, DamagedITunesDbEndsInTracksOrAFailure) {
    Build({"--format", "itunesdb"});
    const std::string good = ReadFile(dir / "device/" + std::string(kITunes) + "iTunesDB");
    const std::vector<LengthField> fields = ITunesDbLengthFields(good);
    ASSERT_GT(fields.size(), 300u);
    ASSERT_TRUE(
        std::any_of(fields.begin(), fields.end(), [](const LengthField& f) { return f.kind == LengthField::String; }));
    const std::string root = dir / "snapshot";
    MakeSnapshot(root);
    const std::string file = root + "/" + kITunes + "iTunesDB";

    // The database as written reads whole.
    ASSERT_TRUE(WriteFile(file, good));
    Tally tally;
    ReadCase(root, "as written", false, &tally);
    ASSERT_EQ(tally.tracks, 1);

    // libgpod leaks the records it has read when it gives up on a file;
    // a reader built with the sanitizers would end in a leak report for
    // that (SIGABRT) and take several times as long. Its own leaks were
    // checked on the whole file above.
    ScopedEnv noLeakCheck("ASAN_OPTIONS", Env("ASAN_OPTIONS") + ":detect_leaks=0");
    tally = Tally();
    Draw d(18);
    for (int i = 0; i < 300; ++i) {
        std::string bad = good;
        const std::string what = MutateITunesDb(d, fields, &bad);
        ASSERT_TRUE(WriteFile(file, bad));
        // libgpod's crashes end the reader, not the program.
        ReadCase(root, what, true, &tally);
    }
    tally.Print("iTunesDB");
    // The set reaches both ends: libgpod reads some, refuses others.
    EXPECT_GT(tally.tracks, 0);
    EXPECT_GT(tally.failed, 0);
}

TEST_F(Fuzz, DamagedMediaLibraryEndsInTracksOrAFailureWithoutACrash) {
    Build({"--format", "medialibrary"});
    const std::string device = dir / "device/" + std::string(kITunes) + "MediaLibrary.sqlitedb";
    const std::string good = ReadFile(device), goodWal = ReadFile(device + "-wal");
    ASSERT_EQ(good.size() % 4096, 0u);
    ASSERT_GT(goodWal.size(), 0u);
    const std::string root = dir / "snapshot";
    MakeSnapshot(root);
    const std::string file = root + "/" + kITunes + "MediaLibrary.sqlitedb";

    auto place = [&](const std::string& db, const std::string& wal) {
        ASSERT_TRUE(WriteFile(file, db));
        ASSERT_TRUE(WriteFile(file + "-wal", wal));
        unlink((file + "-shm").c_str());
    };
    place(good, goodWal);
    Tally tally;
    ReadCase(root, "as written", false, &tally);
    ASSERT_EQ(tally.tracks, 1);

    tally = Tally();
    Draw d(12);
    for (int i = 0; i < 200; ++i) {
        std::string db = good, wal = goodWal;
        const std::string what = MutateSqlite(d, &db, &wal);
        place(db, wal);
        // Our own reader on SQLite's checks: every damage is a failure
        // with a reason, never a crash or a loop.
        ReadCase(root, what, false, &tally);
    }
    tally.Print("MediaLibrary.sqlitedb");
    EXPECT_GT(tally.tracks, 0);
    EXPECT_GT(tally.failed, 0);
}

// An iTunesCDB cut short anywhere in its compressed part (libgpod inflates
// it in a loop that does not end) fails at once with the reason.
TEST_F(Fuzz, ACutITunesCdbFailsAtOnce) {
    Build({"--format", "itunescdb"});
    const std::string good = ReadFile(dir / "device/" + std::string(kITunes) + "iTunesCDB");
    const size_t header = GetLe32(good, 4);
    ASSERT_EQ(GetLe32(good, 8), good.size());
    ASSERT_GT(good.size(), header + 64);
    const std::string root = dir / "snapshot";
    MakeSnapshot(root);
    ASSERT_TRUE(WriteFile(root + "/" + kITunes + "iTunesDB", ""));
    const std::string file = root + "/" + kITunes + "iTunesCDB";
    for (const size_t size : {header, header + 2, header + (good.size() - header) / 2, good.size() - 1})
        for (const bool retold : {false, true}) {
            SCOPED_TRACE("cut to " + std::to_string(size) + (retold ? ", its length told" : ""));
            ASSERT_TRUE(WriteFile(file, CutITunesCdb(good, size, retold)));
            std::string printed;
            const auto start = Clock::now();
            Handover h;
            {
                StdoutCapture out;
                h = ReadLibraryGuarded(root);
                printed = out.Take();
            }
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
            EXPECT_FALSE(h.ok);
            EXPECT_EQ(h.why, "the database is damaged: its compressed part is cut short");
            EXPECT_NE(printed.find("Cannot read iTunesCDB: " + h.why + "\n"), std::string::npos) << printed;
        }
    ASSERT_TRUE(WriteFile(file, good));
    StdoutCapture quiet;
    EXPECT_TRUE(ReadLibraryGuarded(root).ok);
}

// What the guarded path says when the reader does not answer: the cause,
// for the line on standard output.
TEST_F(Fuzz, AReaderThatDiesOrSaysNothingIsAFailureWithItsCause) {
    Build({"--format", "itunesdb"});
    const std::string root = dir / "snapshot";
    MakeSnapshot(root);
    const std::string good = ReadFile(dir / "device/" + std::string(kITunes) + "iTunesDB");
    ASSERT_TRUE(WriteFile(root + "/" + kITunes + "iTunesDB", AbortingITunesDb(good)));
    std::string printed;
    Handover h;
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        h = ReadLibraryGuarded(root);
        printed = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    // GLib ends the reader with SIGTRAP; a reader built with the sanitizers
    // refuses the allocation itself and aborts (SIGABRT).
    EXPECT_FALSE(h.ok);
    const std::string cause = "the database is damaged: the reader stopped with signal ";
    EXPECT_TRUE(h.why == cause + "5" || h.why == cause + "6") << h.why;
    EXPECT_NE(printed.find("Cannot read the library: " + h.why + "\n"), std::string::npos) << printed;

    // A stand-in reader that ends without a word.
    setenv("TUNESLUICE_READER", "/bin/true", 1);
    testing::internal::CaptureStdout();
    h = ReadLibraryGuarded(root);
    printed = testing::internal::GetCapturedStdout();
    unsetenv("TUNESLUICE_READER");
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.why, "the reader gave no answer");
    EXPECT_NE(printed.find("Cannot read the library: the reader gave no answer\n"), std::string::npos) << printed;
}

}  // namespace
