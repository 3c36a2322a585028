// The reader against the simulated device: the snapshot copied from the
// device as a query copies it, read meanwhile by the confined reader
// process that follows the copy, as the window's query reads it.
#include "device/session.h"
#include "device/snapshot.h"
#include "library/guarded.h"
#include "tests/support/mainloop.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace {

class DeviceRead : public ::testing::Test {
protected:
    void TearDown() override {
        afc_shutdown();
        if (sim) {
            EXPECT_EQ(sim->Stat("refused_modifications"), 0);
        }
    }

    // Builds the device from `description` with `format`, copies its
    // database as the query does and reads it while it comes in.
    Handover Query(const std::string& description, const std::vector<std::string>& format) {
        std::string error;
        std::vector<std::string> args = format;
        args.push_back("--no-media");
        const std::string file = dir / "library.txt";
        EXPECT_TRUE(WriteFile(file, description));
        args.insert(args.end(), {"--from", file});
        EXPECT_TRUE(MakeLibrary(dir / "device", args, &error)) << error;
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        sim = std::make_unique<SimDevice>(dir / "device");
        sim->UseInThisProcess();
        StdoutCapture quiet;
        EXPECT_EQ(afc_main(), 0);
        EXPECT_TRUE(RunMainLoopUntil([] { return connected; }));
        EXPECT_EQ(session.Open(), 0);
        Snapshot snapshot(session);
        snapshot.root = home / "snapshot";
        FollowingReader reader;
        SnapshotWatch watch;
        watch.files = [&](const auto& files) { reader.Start(snapshot.root, files); };
        watch.have = [&reader](size_t index, uint64_t bytes) { reader.Have(index, bytes); };
        watch.end = [&reader](size_t index, bool whole) { reader.End(index, whole); };
        snapshot.Dump();
        EXPECT_EQ(snapshot.Copy(nullptr, &watch), 0);
        EXPECT_TRUE(reader.Usable());
        Handover h = reader.Finish();
        snapshot.Remove();
        return h;
    }

    ScopedHome home;
    TempDir dir;
    std::unique_ptr<SimDevice> sim;
    DeviceSession session;
};

// The kind of file by title.
std::map<std::string, std::string> Kinds(const Handover& h) {
    std::map<std::string, std::string> kinds;
    const LibraryRecords& r = h.records;
    for (const TrackRecord& t : r.tracks)
        kinds[r.Text(t.title) ? r.Text(t.title) : "?"] = r.Text(t.filetype) ? r.Text(t.filetype) : "(none)";
    return kinds;
}

const char kPurchase[] = R"(
track title=Synced filetype="MPEG audio file"
track title=Bought path=:Purchases:-1059446341231973608.m4a filetype="Purchased AAC audio file"
)";

struct Layout {
    const char* schema;
    std::map<std::string, std::string> kinds;
};

void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.schema;
}

class KindsOfFile : public DeviceRead, public ::testing::WithParamInterface<Layout> {};

// iOS 5 to 7 keep an item's kind of file in `item`, with a table of kinds;
// iOS 8 on in `item_extra`, later without the table, when the file's
// extension has to tell.
TEST_P(KindsOfFile, ComeFromWhereTheLayoutKeepsThem) {
    const Handover h = Query(kPurchase, {"--format", "medialibrary", "--schema", GetParam().schema});
    ASSERT_TRUE(h.ok) << h.why;
    EXPECT_EQ(Kinds(h), GetParam().kinds);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KindsOfFile,
    ::testing::Values(Layout{"old", {{"Bought", "Purchased AAC audio file"}, {"Synced", "MPEG audio file"}}},
                      Layout{"new", {{"Bought", "AAC audio file"}, {"Synced", "MPEG audio file"}}}),
    [](const auto& info) { return std::string(info.param.schema); });

}  // namespace
