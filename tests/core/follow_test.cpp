// A reader that starts while the snapshot is being copied: it waits for the
// bytes it needs, and its answer is the one a plain read of the finished
// snapshot gives, for every kind of database, confined as the reader is.
#include "library/follow.h"
#include "library/guarded.h"

#include "tests/support/mklibrary.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(FollowChannel, MessagesSurviveAnySplitAndNonsenseBreaksIt) {
    const std::vector<follow::Message> sent = {
        {follow::Kind::kFile, 0, 123456789012ULL, "/tmp/a\nb/MediaLibrary.sqlitedb-wal"},
        {follow::Kind::kGo, 0, 0, ""},
        {follow::Kind::kHave, 1, 1024000, ""},
        {follow::Kind::kEnd, 1, 0, ""},
        {follow::Kind::kDone, 0, 0, ""},
    };
    std::string bytes;
    for (const follow::Message& m : sent) bytes += follow::Encode(m);

    // One byte at a time: a message shows only once it is whole.
    follow::Decoder decoder;
    std::vector<follow::Message> got;
    for (char c : bytes) {
        decoder.Feed(&c, 1);
        for (follow::Message m; decoder.Next(&m);) got.push_back(m);
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].kind, sent[i].kind) << i;
        EXPECT_EQ(got[i].index, sent[i].index) << i;
        EXPECT_EQ(got[i].value, sent[i].value) << i;
        EXPECT_EQ(got[i].path, sent[i].path) << i;
    }
    EXPECT_FALSE(decoder.Broken());

    for (const std::string& nonsense : {std::string(21, '\x09'), std::string(1, '\x01') + std::string(16, '\0') +
                                                                     std::string("\xff\xff\xff\x7f", 4)}) {
        follow::Decoder bad;
        bad.Feed(nonsense.data(), nonsense.size());
        follow::Message m;
        EXPECT_FALSE(bad.Next(&m));
        EXPECT_TRUE(bad.Broken());
    }
}

// The database files of a device folder, -shm and -wal first as the copy
// takes them, by path below the folder.
std::vector<std::string> DatabaseFiles(const std::string& device) {
    std::vector<std::string> files;
    for (const char* name :
         {"MediaLibrary.sqlitedb-shm", "MediaLibrary.sqlitedb-wal", "MediaLibrary.sqlitedb", "iTunesDB", "iTunesCDB"}) {
        const std::string path = std::string("iTunes_Control/iTunes/") + name;
        struct stat st;
        if (stat((device + "/" + path).c_str(), &st) == 0 && st.st_size > 0) files.push_back(path);
    }
    return files;
}

// Copies `files` from `from` to `to` in small pieces, telling `reader` of
// each, with pauses that leave the reader waiting for bytes.
void CopyFollowed(const std::string& from, const std::string& to, const std::vector<std::string>& files,
                  FollowingReader& reader) {
    std::vector<std::pair<std::string, uint64_t>> told;
    std::vector<std::string> bytes;
    for (const std::string& file : files) {
        bytes.push_back(ReadFile(from + "/" + file));
        told.emplace_back(to + "/" + file, bytes.back().size());
        ASSERT_TRUE(WriteFile(told.back().first, ""));
    }
    reader.Start(to, told);
    ASSERT_TRUE(reader.Usable());
    constexpr size_t kPiece = 64 * 1024;
    for (size_t i = 0; i < files.size(); ++i) {
        FILE* out = std::fopen(told[i].first.c_str(), "r+b");
        ASSERT_NE(out, nullptr);
        for (size_t done = 0; done < bytes[i].size();) {
            const size_t n = std::min(kPiece, bytes[i].size() - done);
            ASSERT_EQ(std::fwrite(bytes[i].data() + done, 1, n, out), n);
            ASSERT_EQ(std::fflush(out), 0);
            done += n;
            reader.Have(i, done);
            std::this_thread::sleep_for(std::chrono::milliseconds(done == n ? 100 : 2));
        }
        std::fclose(out);
        reader.End(i, true);
    }
}

struct FollowCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const FollowCase& c, std::ostream* os) {
    *os << c.name;
}

class FollowedRead : public ::testing::TestWithParam<FollowCase> {};

// Also the tracks made from the pieces as they came, as the window makes
// them: the database is the one made at once from the whole answer.
TEST_P(FollowedRead, GivesWhatAPlainReadOfTheWholeSnapshotGives) {
    TempDir dir;
    std::string error;
    std::vector<std::string> args = GetParam().args;
    // Enough tracks for a reader to hand some over early.
    args.insert(args.end(), {"--tracks", "9000", "--no-media", "--playlists", "3"});
    ASSERT_TRUE(MakeLibrary(dir / "device", args, &error)) << error;
    const std::vector<std::string> files = DatabaseFiles(dir / "device");
    ASSERT_FALSE(files.empty());
    if (std::string(GetParam().name).rfind("MediaLibrary", 0) == 0) {
        ASSERT_GE(files.size(), 2u);
        ASSERT_EQ(files[1], "iTunes_Control/iTunes/MediaLibrary.sqlitedb-wal");  // the newest changes sit there
    }

    Handover plain, followed;
    ItdbBuilder builder;
    std::vector<size_t> pieces;
    const Gathered gathered = [&](const LibraryRecords& r) {
        pieces.push_back(r.tracks.size());
        builder.AddTracks(r);
    };
    {
        StdoutCapture quiet;
        plain = ReadLibraryGuarded(dir / "device");
        ASSERT_EQ(mkdir((dir / "snapshot").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "snapshot/iTunes_Control").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "snapshot/iTunes_Control/iTunes").c_str(), 0755), 0);
        FollowingReader reader;
        CopyFollowed(dir / "device", dir / "snapshot", files, reader);
        ASSERT_TRUE(reader.Usable());
        reader.Drain(gathered);
        followed = reader.Finish(nullptr, gathered);
    }
    ASSERT_TRUE(plain.ok) << plain.why;
    ASSERT_TRUE(followed.ok) << followed.why;
    EXPECT_GT(followed.records.tracks.size(), 8000u);
    EXPECT_EQ(EncodeHandover(followed), EncodeHandover(plain));
    EXPECT_EQ(pieces, (std::vector<size_t>{4096, 8192}));

    Itdb_iTunesDB* atOnce = BuildItdb(plain.records);
    Itdb_iTunesDB* inSteps = builder.Finish(followed.records);
    ASSERT_NE(atOnce, nullptr);
    ASSERT_NE(inSteps, nullptr);
    Handover a, b;
    a.records = RecordsFromItdb(atOnce);
    b.records = RecordsFromItdb(inSteps);
    itdb_free(atOnce);
    itdb_free(inSteps);
    EXPECT_EQ(EncodeHandover(a), EncodeHandover(b));
}

INSTANTIATE_TEST_SUITE_P(Formats, FollowedRead,
                         ::testing::Values(FollowCase{"MediaLibrary", {"--format", "medialibrary"}},
                                           FollowCase{"MediaLibraryOld",
                                                      {"--format", "medialibrary", "--schema", "old"}},
                                           FollowCase{"iTunesDB", {"--format", "itunesdb"}},
                                           FollowCase{"iTunesCDB", {"--format", "itunescdb"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy that ends short, or is given up, leaves the reader unused and
// gone: nothing waits on it.
TEST(FollowedCopy, CutShortIsNotUsedAndGivenUpStopsItsReader) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(MakeLibrary(dir / "device", {"--format", "medialibrary", "--tracks", "50", "--no-media"}, &error))
        << error;
    const std::string db = "iTunes_Control/iTunes/MediaLibrary.sqlitedb";
    ASSERT_EQ(mkdir((dir / "snapshot").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "snapshot/iTunes_Control").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "snapshot/iTunes_Control/iTunes").c_str(), 0755), 0);
    const std::string bytes = ReadFile(dir / ("device/" + db));
    ASSERT_TRUE(WriteFile(dir / ("snapshot/" + db), bytes.substr(0, 4096)));

    FollowingReader reader;
    reader.Start(dir / "snapshot", {{dir / ("snapshot/" + db), bytes.size() + 8192}});
    reader.Have(0, 4096);
    reader.End(0, false);
    EXPECT_FALSE(reader.Usable());
    const auto start = std::chrono::steady_clock::now();
    const Handover h = reader.Finish();
    EXPECT_FALSE(h.ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // Given up mid-copy: the reader is waiting for bytes, and stops at once.
    FollowingReader waiting;
    waiting.Start(dir / "snapshot", {{dir / ("snapshot/" + db), bytes.size()}});
    waiting.Have(0, 4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto stop = std::chrono::steady_clock::now();
    waiting.Stop();
    EXPECT_FALSE(waiting.Usable());
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2));
}

}  // namespace
