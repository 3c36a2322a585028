// The backup record: what it keeps, when it keeps it, what it does with a
// record it cannot read, and the decisions a job makes with it.
#include "transfer/record.h"

#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"
#include "transfer/copy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

RecordedFile Row(const std::string& track, const std::string& file, int64_t size = 3) {
    return RecordedFile{"udid", track, "/F00/" + track + ".mp3", size, file, size, 1000};
}

TEST(BackupRecord, KeepsWhatWasFlushedAndOneTrackPerFile) {
    TempDir dest;
    std::string notice;
    {
        BackupRecord record;
        ASSERT_TRUE(record.Open(dest.path() + "/", &notice)) << notice;
        EXPECT_EQ(notice, "");
        record.Note(Row("key:1", "A/x.mp3"));
        record.Note(Row("key:2", "A/y.mp3"));
        std::string why;
        ASSERT_TRUE(record.Flush(&why)) << why;
        // A file given to another track is that track's alone from then on.
        record.Note(Row("key:2", "A/x.mp3"));
        EXPECT_EQ(record.OwnerOf("A/x.mp3")->track, "key:2");
        EXPECT_EQ(record.Find("udid", "key:1"), nullptr);
        EXPECT_EQ(record.OwnerOf("A/y.mp3"), nullptr);
        ASSERT_TRUE(record.Flush(&why)) << why;
        // Noted and never flushed (the process is killed before the next
        // flush): not kept.
        record.Note(Row("key:3", "A/z.mp3"));
        BackupRecord other;  // what the next job finds, while this one is still open
        ASSERT_TRUE(other.Open(dest.path() + "/", &notice)) << notice;
        EXPECT_EQ(other.Size(), 1u);
        ASSERT_NE(other.Find("udid", "key:2"), nullptr);
        EXPECT_EQ(other.Find("udid", "key:2")->file, "A/x.mp3");
        EXPECT_EQ(other.Find("udid", "key:3"), nullptr);
        EXPECT_EQ(other.Find("other-udid", "key:2"), nullptr);
    }
    EXPECT_EQ(BackupRecord::PathOf(dest.path() + "/"), dest / ".tunesluice/record.sqlite");
}

// A record that cannot be read is never deleted or overwritten: it is set
// aside under a dated name, the job says so, and a new one is begun.
TEST(BackupRecord, OneThatCannotBeReadIsSetAside) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    } cases[] = {
        {"not SQLite", [](const std::string& path) { ASSERT_TRUE(WriteFile(path, std::string(5000, '\x07'))); }},
        {"a folder", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dest;
        ASSERT_EQ(mkdir((dest / ".tunesluice").c_str(), 0700), 0);
        const std::string path = dest / ".tunesluice/record.sqlite";
        c.make(path);
        BackupRecord record;
        std::string notice;
        StdoutCapture quiet;
        ASSERT_TRUE(record.Open(dest.path() + "/", &notice));
        EXPECT_NE(notice.find("The backup record could not be read ("), std::string::npos) << notice;
        EXPECT_NE(notice.find("it was set aside as record.sqlite.unreadable-"), std::string::npos) << notice;
        const std::string tree = ListTree(dest / ".tunesluice");
        EXPECT_NE(tree.find("record.sqlite.unreadable-"), std::string::npos) << tree;
        record.Note(Row("key:1", "x.mp3"));
        std::string why;
        EXPECT_TRUE(record.Flush(&why)) << why;
    }
}

TEST(BackupRecord, OneThatAnotherProgramHoldsIsSetAside) {
    TempDir dest;
    std::string notice;
    {
        BackupRecord record;
        ASSERT_TRUE(record.Open(dest.path() + "/", &notice));
        record.Note(Row("key:1", "x.mp3"));
        std::string why;
        ASSERT_TRUE(record.Flush(&why));
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dest / ".tunesluice/record.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    BackupRecord record;
    StdoutCapture quiet;
    EXPECT_TRUE(record.Open(dest.path() + "/", &notice));
    EXPECT_NE(notice.find("set aside as record.sqlite.unreadable-"), std::string::npos) << notice;
    EXPECT_EQ(record.Size(), 0u);
    sqlite3_close(other);
}

// The decisions with a record: what is there as written is left alone, a
// file that went is copied again where it was, one the user changed is
// theirs, and a name the record gives another track is never taken.
TEST(DecideBackupTarget, FollowsTheRecord) {
    TempDir dir;
    const std::string dest = dir.path() + "/";
    BackupRecord record;
    std::string notice;
    ASSERT_TRUE(record.Open(dest, &notice));
    const CopyRules ask{true, false}, always{true, true};
    CopyJobRecord job(3);
    CopyTask song{nullptr, "/F00/A.mp3", L"Band", L"Disc", L"Song", 5, L"Band", 0, 0, 0, "key:1"};
    CopyTask other{nullptr, "/F00/B.mp3", L"Band", L"Disc", L"Song", 6, L"Band", 0, 0, 0, "key:2"};
    using Step = BackupTarget::Step;
    auto decide = [&](const CopyTask& task, const CopyRules& rules) {
        return DecideBackupTarget(dest, task, "udid", &record, rules, job);
    };

    ASSERT_TRUE(WriteFile(dest + "Song.mp3", "12345"));
    RecordedFile row{"udid", "key:1", "/F00/A.mp3", 5, "Song.mp3", 0, 0};
    ASSERT_TRUE(FileStamp(dest + "Song.mp3", &row.size, &row.mtimeNs));
    record.Note(row);

    EXPECT_EQ(decide(song, ask).step, Step::kAlreadyThere);
    // Another track of the same title never takes the recorded file, even
    // when replacing is the rule: it takes the next name.
    BackupTarget t = decide(other, always);
    EXPECT_EQ(t.step, Step::kCopy);
    EXPECT_EQ(t.relative, "Song-00.mp3");
    // The track changed on the device: its own unchanged copy is replaced.
    CopyTask grown = song;
    grown.size = 9;
    EXPECT_EQ(decide(grown, ask).step, Step::kCopy);
    EXPECT_EQ(decide(grown, ask).relative, "Song.mp3");
    // The user changed the copy: theirs, replaced only when the rules say so.
    ASSERT_TRUE(WriteFile(dest + "Song.mp3", "edited by hand"));
    EXPECT_EQ(decide(song, ask).step, Step::kAsk);
    EXPECT_EQ(decide(song, always).step, Step::kCopy);
    // Gone: copied again, where the record has it.
    ASSERT_EQ(unlink((dest + "Song.mp3").c_str()), 0);
    t = decide(song, ask);
    EXPECT_EQ(t.step, Step::kCopy);
    EXPECT_EQ(t.path, dest + "Song.mp3");
    // A row that would lead out of the destination is not followed.
    record.Note(RecordedFile{"udid", "key:3", "/F00/C.mp3", 5, "../outside.mp3", 5, 0});
    CopyTask third{nullptr, "/F00/C.mp3", L"Band", L"Disc", L"Third", 5, L"Band", 0, 0, 0, "key:3"};
    t = decide(third, ask);
    EXPECT_EQ(t.step, Step::kCopy);
    EXPECT_EQ(t.relative, "Third.mp3");
}

}  // namespace
