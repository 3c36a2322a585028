// The query and copy jobs without a window, against the simulated device:
// a whole library of each database kind read and copied byte for byte; an
// unplug and a stop in the middle of each job. The hosts here are the
// smallest a job can have: they let the device's events in and say when to
// stop.
#include "jobs/copy.h"
#include "jobs/query.h"

#include "device/session.h"
#include "tests/support/mainloop.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <glib.h>
#include <gpod/itdb.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

void LetEventsIn() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

class QueryHostForTest : public QueryHost {
public:
    ~QueryHostForTest() override {
        if (library) itdb_free(library);
    }
    void Pass() override { LetEventsIn(); }
    bool StopRequested() const override { return stop; }
    void Progress(uint64_t done, uint64_t total) override {
        if (onProgress) onProgress(done, total);
    }
    void ReleasePrevious() override {}
    void TracksMade(const ItdbBuilder&, size_t) override {}
    void LibraryRead(Itdb_iTunesDB* itdb, uint32_t) override { library = itdb; }

    bool stop = false;
    std::function<void(uint64_t, uint64_t)> onProgress;
    Itdb_iTunesDB* library = nullptr;
};

class CopyHostForTest : public CopyHost {
public:
    void Pass() override { LetEventsIn(); }
    bool StopRequested() const override { return stop; }
    void TrackStarted(const CopyTask&) override {}
    void Progress(int64_t done, int64_t) override {
        if (onProgress) onProgress(done);
    }
    ReplaceAnswer AskReplace(const CopyTask&, const std::string&) override { return ReplaceAnswer{}; }
    void TrackEnded(const CopyTask& task, CopyReason why) override { ended.emplace_back(task.source, why); }

    bool stop = false;
    std::function<void(int64_t)> onProgress;
    std::vector<std::pair<std::string, CopyReason>> ended;
};

// Every track of the master playlist, as the list shows them.
std::vector<TrackRow> Rows(Itdb_iTunesDB* library) {
    std::vector<TrackRow> rows;
    for (GList* m = itdb_playlist_mpl(library)->members; m; m = m->next)
        rows.push_back(TrackRow{static_cast<Itdb_Track*>(m->data), false});
    return rows;
}

// Regular files below `root` whose names are part files.
std::vector<std::string> PartFiles(const std::string& root) {
    std::vector<std::string> found;
    const std::string tree = ListTree(root);
    size_t at = 0;
    while (at < tree.size()) {
        size_t end = tree.find('\n', at);
        if (end == std::string::npos) end = tree.size();
        const std::string path = tree.substr(at, end - at);
        if (path.find(".tunesluice-part") != std::string::npos) found.push_back(path);
        at = end + 1;
    }
    return found;
}

class Jobs : public ::testing::Test {
protected:
    void TearDown() override {
        StdoutCapture quiet;
        afc_shutdown();
    }

    // A device over `description` in `format`, on a link of `rate` MB/s
    // (0: no limit), with a session open on it.
    void Start(const std::string& format, const std::string& description, const std::string& rate = "0") {
        std::string error;
        const std::string file = work / "library.txt";
        ASSERT_TRUE(WriteFile(file, description));
        ASSERT_TRUE(MakeLibrary(media.path(), {"--format", format, "--from", file}, &error)) << error;
        std::vector<std::string> args;
        if (rate != "0") args = {"--rate", rate};
        sim = std::make_unique<SimDevice>(media.path(), args);
        sim->UseInThisProcess();
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        StdoutCapture quiet;
        ASSERT_EQ(afc_main(), 0);
        ASSERT_TRUE(RunMainLoopUntil([] { return connected; }));
        ASSERT_EQ(session.Open(), 0);
    }

    QueryOutcome Query() {
        StdoutCapture quiet;
        return RunQuery(session, query);
    }

    // Copies every listed track into `out`.
    bool Copy(CopyJobRecord** record) {
        request.tasks = PlanCopyJob(Rows(query.library), std::vector<char>(Rows(query.library).size(), 1));
        request.library = query.library;
        request.libraryUdid = SimDevice::kDefaultUdid;
        request.destination = out.path() + "/";
        request.rules = CopyRules{true, false};
        job = std::make_unique<CopyJobRecord>(request.tasks.size());
        *record = job.get();
        std::string refusal;
        StdoutCapture quiet;
        const bool ran = RunCopy(request, session, copy, *job, &refusal);
        EXPECT_EQ(refusal, "");
        return ran;
    }

    // Each copied track's file holds exactly the bytes of its file on the device.
    void ExpectCopiesWhole(const CopyJobRecord& record) {
        for (const CopyTask& task : request.tasks) {
            auto file = record.CopiedFiles().find(task.track);
            if (file == record.CopiedFiles().end()) continue;
            EXPECT_TRUE(ReadFile(file->second) == ReadFile(media.path() + task.source)) << task.source;
        }
        EXPECT_EQ(PartFiles(out.path()), std::vector<std::string>());
        EXPECT_EQ(sim->Stat("refused_modifications"), 0);
    }

    ScopedHome home;
    TempDir media, out, work;
    std::unique_ptr<SimDevice> sim;
    DeviceSession session;
    QueryHostForTest query;
    CopyHostForTest copy;
    CopyRequest request;
    std::unique_ptr<CopyJobRecord> job;
};

const char kSmallLibrary[] =
    "track title=One artist=A album=X size=5000\n"
    "track title=Two artist=A album=X size=70000\n"
    "track title=Three artist=B album=Y size=1500000\n"
    "track title= artist=B album=Y size=300\n"
    "playlist name=Mix members=3,1\n";

class JobsOfEachKind : public Jobs, public ::testing::WithParamInterface<const char*> {};

TEST_P(JobsOfEachKind, ReadTheLibraryAndCopyEveryTrackWhole) {
    ASSERT_NO_FATAL_FAILURE(Start(GetParam(), kSmallLibrary));
    const QueryOutcome outcome = Query();
    ASSERT_EQ(outcome.end, QueryOutcome::End::kRead) << outcome.why;
    EXPECT_EQ(outcome.tracks, 4u);
    EXPECT_EQ(outcome.udid, SimDevice::kDefaultUdid);
    EXPECT_EQ(ListTree(home / ".cache/tunesluice"), "");  // the snapshot is gone

    CopyJobRecord* record = nullptr;
    ASSERT_TRUE(Copy(&record));
    EXPECT_EQ(record->Copied(), 4u);
    EXPECT_TRUE(record->Missed().empty());
    EXPECT_EQ(copy.ended.size(), 4u);
    ExpectCopiesWhole(*record);
    EXPECT_EQ(ListCopies(out.path()), "Mix.m3u8\nOne.mp3\nThree.mp3\nTwo.mp3\nUntitled.mp3\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, JobsOfEachKind, ::testing::Values("itunesdb", "itunescdb", "medialibrary"));

const char kLargeFiles[] =
    "track title=T1 size=2000000\n"
    "track title=T2 size=2000000\n"
    "track title=T3 size=2000000\n"
    "track title=T4 size=2000000\n"
    "track title=T5 size=2000000\n";

TEST_F(Jobs, AnUnplugDuringTheCopyEndsItWithTheRestNotCopied) {
    ASSERT_NO_FATAL_FAILURE(Start("medialibrary", kLargeFiles, "20"));
    ASSERT_EQ(Query().end, QueryOutcome::End::kRead);
    // Unplugged while the third file comes in.
    copy.onProgress = [this](int64_t done) {
        if (done > 4500000 && sim->Stat("attached") == 1) sim->Detach();
    };
    CopyJobRecord* record = nullptr;
    ASSERT_TRUE(Copy(&record));
    EXPECT_EQ(record->EndedBy(), CopyReason::kDeviceGone);
    EXPECT_EQ(record->Copied(), 2u);
    ASSERT_EQ(record->Missed().size(), 3u);
    for (const CopyMiss& miss : record->Missed()) EXPECT_EQ(miss.reason, CopyReason::kDeviceGone) << miss.name;
    ExpectCopiesWhole(*record);
    EXPECT_EQ(ListCopies(out.path()), "T1.mp3\nT2.mp3\n");
}

TEST_F(Jobs, AStopDuringTheCopyEndsItAfterTheBlockUnderWay) {
    ASSERT_NO_FATAL_FAILURE(Start("itunesdb", kLargeFiles, "20"));
    ASSERT_EQ(Query().end, QueryOutcome::End::kRead);
    const long long opened = sim->Stat("afc_requests_FILE_OPEN");
    // Stopped while the second file comes in.
    copy.onProgress = [this](int64_t done) {
        if (done > 2500000) copy.stop = true;
    };
    CopyJobRecord* record = nullptr;
    ASSERT_TRUE(Copy(&record));
    EXPECT_TRUE(record->Stopped());
    EXPECT_EQ(record->Copied(), 1u);
    EXPECT_TRUE(record->Missed().empty());  // a stop is no miss
    ExpectCopiesWhole(*record);
    EXPECT_EQ(ListCopies(out.path()), "T1.mp3\n");
    // No file after the stopped one was asked for.
    EXPECT_EQ(sim->Stat("afc_requests_FILE_OPEN") - opened, 2);
}

// A query ended midway says why, and leaves nothing in the program's cache
// folder.
struct Interruption {
    const char* name;
    bool unplug;  // else a stop
    const char* why;
};

void PrintTo(const Interruption& c, std::ostream* os) {
    *os << c.name;
}

class QueryInterrupted : public Jobs, public ::testing::WithParamInterface<Interruption> {};

TEST_P(QueryInterrupted, EndsItAndLeavesNoSnapshot) {
    std::string description;
    for (int i = 0; i < 3000; ++i) description += "track title=Song" + std::to_string(i) + " path=none\n";
    // About 2 MB of database: half a second on this link.
    ASSERT_NO_FATAL_FAILURE(Start("itunesdb", description, "4"));
    bool done = false;
    query.onProgress = [&](uint64_t copied, uint64_t total) {
        if (done || copied == 0 || copied >= total) return;
        done = true;
        if (GetParam().unplug)
            sim->Detach();
        else
            query.stop = true;
    };
    const QueryOutcome outcome = Query();
    EXPECT_TRUE(done);
    EXPECT_EQ(outcome.end, QueryOutcome::End::kNoDevice);
    EXPECT_EQ(outcome.why, GetParam().why);
    EXPECT_EQ(query.library, nullptr);
    EXPECT_EQ(ListTree(home / ".cache/tunesluice"), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, QueryInterrupted,
                         ::testing::Values(Interruption{"unplug", true, "the iPhone was disconnected during the query"},
                                           Interruption{"stop", false, "the query was stopped"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
