// One file's transfer from the simulated device to the disk, without a window.
#include "transfer/transfer.h"

#include "device/session.h"
#include "tests/support/mainloop.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 10240) & 0xff);
    return s;
}

struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> faults;
    int result;
    bool kept;  // the target holds the device file afterwards
};

// Points the device layer at the simulator and opens hAFC on it.
void OpenSession(SimDevice& sim) {
    sim.UseInThisProcess();
    unsetenv("TUNESLUICE_MOBILEDEVICE");
    StdoutCapture quiet;
    ASSERT_EQ(afc_main(), 0);
    ASSERT_TRUE(RunMainLoopUntil([] { return connected; }));
    ASSERT_EQ(open_afc(), 0);
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Transfer : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override { afc_shutdown(); }
    TempDir media, out;
    std::unique_ptr<SimDevice> sim;
};

TEST_P(Transfer, KeepsTheWholeFileOrNothing) {
    const Case& c = GetParam();
    const std::string content = Bytes(c.size);
    ASSERT_TRUE(WriteFile(media / "song.mp3", content));
    std::vector<std::string> args;
    for (const std::string& f : c.faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    sim = std::make_unique<SimDevice>(media.path(), args);
    ASSERT_NO_FATAL_FAILURE(OpenSession(*sim));
    // An older copy stands at the target: a failure must leave it as it was.
    const std::string target = out / "song.mp3";
    ASSERT_TRUE(WriteFile(target, "older"));
    size_t blocks = 0, bytes = 0;
    StdoutCapture printed;
    int result = TransferDeviceFile(hAFC, "/song.mp3", target, [&](uint32_t n) {
        ++blocks;
        bytes += n;
    });
    std::string said = printed.Take();
    EXPECT_EQ(result, c.result) << said;
    EXPECT_EQ(ReadFile(target), c.kept ? content : std::string("older"));
    EXPECT_EQ(ListTree(out.path()), "song.mp3\n");  // no temporary file left
    if (c.kept) {
        EXPECT_EQ(bytes, c.size);
        EXPECT_EQ(blocks, (c.size + kCopyBlock - 1) / kCopyBlock);
        EXPECT_EQ(said, "");
    } else {
        EXPECT_NE(said, "");
    }
    EXPECT_EQ(sim->Stat("refused_modifications"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Transfer,
    ::testing::Values(Case{"three_blocks", 25000, {}, kCopyDone, true},
                      Case{"empty", 0, {}, kCopyDone, true},
                      // st_size is only a recorded size: the device's end of file counts.
                      Case{"told_shorter", 25000, {"size:/song.mp3:100"}, kCopyDone, true},
                      Case{"told_zero", 25000, {"size:/song.mp3:0"}, kCopyDone, true},
                      Case{"unopenable", 25000, {"open-fail:/song.mp3"}, kCopySourceFailed, false},
                      Case{"read_fails", 50000, {"read-fail:/song.mp3:20480"}, kCopySourceFailed, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferTarget, AFolderThatCannotTakeTheFileKeepsNothing) {
    TempDir media, out;
    ASSERT_TRUE(WriteFile(media / "song.mp3", Bytes(5000)));
    SimDevice sim(media.path());
    ASSERT_NO_FATAL_FAILURE(OpenSession(sim));
    // A folder in the target's place: the finished file cannot replace it.
    ASSERT_EQ(mkdir((out / "song.mp3").c_str(), 0700), 0);
    StdoutCapture printed;
    EXPECT_EQ(TransferDeviceFile(hAFC, "/song.mp3", out / "song.mp3", [](uint32_t) {}), kCopyTargetFailed);
    EXPECT_NE(printed.Take().find("Cannot write dst file"), std::string::npos);
    EXPECT_EQ(ListTree(out.path()), "song.mp3/\n");
    // No folder at all for the target.
    StdoutCapture printed2;
    EXPECT_EQ(TransferDeviceFile(hAFC, "/song.mp3", out / "missing/song.mp3", [](uint32_t) {}), kCopyTargetFailed);
    EXPECT_EQ(printed2.Take(), "Cannot create dst file\n" + (out / "missing/song.mp3") + "\n");
    afc_shutdown();
}

}  // namespace
