// One file's transfer from the simulated device to the disk, without a window.
#include "transfer/transfer.h"

#include "device/session.h"
#include "tests/support/mainloop.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    size_t size;       // of the file on the device
    int64_t recorded;  // what the database says
    std::vector<std::string> faults;
    int result;
    CopyReason why;
    long long asked;  // file-information requests the copy made
};

// Points the device layer at the simulator and opens `session` on it.
void OpenSession(SimDevice& sim, DeviceSession& session) {
    sim.UseInThisProcess();
    unsetenv("TUNESLUICE_MOBILEDEVICE");
    StdoutCapture quiet;
    ASSERT_EQ(afc_main(), 0);
    ASSERT_TRUE(RunMainLoopUntil([] { return connected; }));
    ASSERT_EQ(session.Open(), 0);
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Transfer : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override { afc_shutdown(); }
    TempDir media, out;
    std::unique_ptr<SimDevice> sim;
    DeviceSession session;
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
    ASSERT_NO_FATAL_FAILURE(OpenSession(*sim, session));
    // An older copy stands at the target: a failure must leave it as it was.
    const std::string target = out / "song.mp3";
    ASSERT_TRUE(WriteFile(target, "older"));
    size_t blocks = 0, bytes = 0;
    CopyReason why = CopyReason::kStopped;
    StdoutCapture printed;
    int result = TransferDeviceFile(
        session.Afc(), "/song.mp3", target, c.recorded,
        [&](uint32_t n) {
            ++blocks;
            bytes += n;
            return true;
        },
        &why);
    std::string said = printed.Take();
    const bool kept = c.result == kCopyDone;
    EXPECT_EQ(result, c.result) << said;
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(ReadFile(target), kept ? content : std::string("older"));
    EXPECT_EQ(ListTree(out.path()), "song.mp3\n");  // no part file left
    // A file as long as recorded costs no extra request.
    EXPECT_EQ(sim->Stat("afc_requests_GET_FILE_INFO"), c.asked);
    if (kept) {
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
    ::testing::Values(
        Case{"three_blocks", 25000, 25000, {}, kCopyDone, CopyReason::kNone, 0},
        Case{"empty", 0, 0, {}, kCopyDone, CopyReason::kNone, 0},
        // Recorded sizes are often off: the device's own size decides.
        Case{"recorded_longer", 25000, 30000, {}, kCopyDone, CopyReason::kNone, 1},
        Case{"recorded_zero", 25000, 0, {}, kCopyDone, CopyReason::kNone, 1},
        Case{"device_tells_less", 25000, 30000, {"size:/song.mp3:100"}, kCopyDone, CopyReason::kNone, 1},
        // Fewer bytes than the device says the file has: cut short.
        Case{"zero_delivered", 5000, 5000, {"zero-read:/song.mp3"}, kCopySourceFailed, CopyReason::kReadError, 1},
        Case{"device_tells_more", 25000, 0, {"size:/song.mp3:40000"}, kCopySourceFailed, CopyReason::kReadError, 1},
        Case{"size_not_told", 25000, 0, {"size:/song.mp3:many"}, kCopySourceFailed, CopyReason::kReadError, 1},
        Case{"unopenable", 25000, 25000, {"open-fail:/song.mp3"}, kCopySourceFailed, CopyReason::kReadError, 0},
        Case{"read_fails", 50000, 50000, {"read-fail:/song.mp3:20480"}, kCopySourceFailed, CopyReason::kReadError, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferStop, EndsAfterTheBlockAndKeepsNothing) {
    TempDir media, out;
    ASSERT_TRUE(WriteFile(media / "song.mp3", Bytes(3 * kCopyBlock)));
    SimDevice sim(media.path());
    DeviceSession session;
    ASSERT_NO_FATAL_FAILURE(OpenSession(sim, session));
    ASSERT_TRUE(WriteFile(out / "song.mp3", "older"));
    int blocks = 0;
    CopyReason why = CopyReason::kNone;
    StdoutCapture printed;
    EXPECT_EQ(TransferDeviceFile(
                  session.Afc(), "/song.mp3", out / "song.mp3", 3 * kCopyBlock, [&](uint32_t) { return ++blocks < 2; }, &why),
              kCopyStopped);
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(why, CopyReason::kStopped);
    EXPECT_EQ(sim.Stat("afc_bytes_read"), 2 * kCopyBlock);
    EXPECT_EQ(ListTree(out.path()), "song.mp3\n");
    EXPECT_EQ(ReadFile(out / "song.mp3"), "older");
    afc_shutdown();
}

// A track read whole in one request whose length is the recorded size needs
// no second read to learn the end; any other length reads to the end.
TEST(TransferEnd, OneReadWhenTheRecordedSizeIsReached) {
    TempDir media, out;
    ASSERT_TRUE(WriteFile(media / "song.mp3", Bytes(3000)));
    SimDevice sim(media.path());
    DeviceSession session;
    ASSERT_NO_FATAL_FAILURE(OpenSession(sim, session));
    StdoutCapture quiet;
    struct {
        int64_t recorded;
        long long reads;
    } cases[] = {{3000, 1}, {2000, 2}, {4000, 2}};
    for (auto& c : cases) {
        const long long before = sim.Stat("afc_requests_FILE_READ");
        EXPECT_EQ(TransferDeviceFile(session.Afc(), "/song.mp3", out / "song.mp3", c.recorded, [](uint32_t) { return true; }),
                  kCopyDone)
            << c.recorded;
        EXPECT_EQ(sim.Stat("afc_requests_FILE_READ") - before, c.reads) << c.recorded;
        EXPECT_EQ(ReadFile(out / "song.mp3"), Bytes(3000));
    }
    afc_shutdown();
}

TEST(TransferUnplug, TellsTheDeviceIsGone) {
    TempDir media, out;
    ASSERT_TRUE(WriteFile(media / "song.mp3", Bytes(kCopyBlock + 50000)));
    ASSERT_TRUE(WriteFile(media / "next.mp3", Bytes(500)));
    SimDevice sim(media.path());
    DeviceSession session;
    ASSERT_NO_FATAL_FAILURE(OpenSession(sim, session));
    const unsigned long generation = session.Generation();
    CopyReason why = CopyReason::kNone;
    StdoutCapture printed;
    // Unplugged after the first block: the next read and every later request fail.
    EXPECT_EQ(TransferDeviceFile(
                  session.Afc(), "/song.mp3", out / "song.mp3", kCopyBlock + 50000,
                  [&](uint32_t) {
                      sim.Detach();
                      return true;
                  },
                  &why),
              kCopySourceFailed);
    EXPECT_EQ(why, CopyReason::kDeviceGone) << printed.Take();
    EXPECT_EQ(TransferDeviceFile(
                  session.Afc(), "/next.mp3", out / "next.mp3", 500, [](uint32_t) { return true; }, &why),
              kCopySourceFailed);
    EXPECT_EQ(why, CopyReason::kDeviceGone);
    int64_t size = 0;
    EXPECT_TRUE(ConnectionLost(DeviceFileSize(session.Afc(), "/next.mp3", &size)));
    EXPECT_EQ(ListTree(out.path()), "");
    // Left unplugged, and the unplug heard before the subscription ends: an
    // event arriving while it is torn down leaks its buffer inside libusbmuxd.
    ASSERT_TRUE(RunMainLoopUntil([&] { return session.Generation() != generation; }));
    afc_shutdown();
}

// On its own thread, with each block written while the next is read: the
// file arrives whole, and a stop keeps nothing.
TEST(TransferInBackground, CopiesWholeOrStopsWithNothingKept) {
    TempDir media, out;
    const size_t size = 3 * kCopyBlock + 5000;
    ASSERT_TRUE(WriteFile(media / "song.mp3", Bytes(size)));
    SimDevice sim(media.path(), {"--rate", "20"});
    DeviceSession session;
    ASSERT_NO_FATAL_FAILURE(OpenSession(sim, session));
    CopyReason why = CopyReason::kStopped;
    {
        BackgroundTransfer transfer(session.Requests(), session.Afc(), "/song.mp3", out / "song.mp3", size);
        while (!transfer.Wait(std::chrono::milliseconds(10))) {
        }
        EXPECT_EQ(transfer.Result(&why), kCopyDone);
        EXPECT_EQ(transfer.Delivered(), static_cast<int64_t>(size));
    }
    EXPECT_EQ(why, CopyReason::kNone);
    EXPECT_TRUE(ReadFile(out / "song.mp3") == Bytes(size));  // every byte in its place
    {
        BackgroundTransfer transfer(session.Requests(), session.Afc(), "/song.mp3", out / "again.mp3", size);
        while (transfer.Delivered() == 0) usleep(1000);
        transfer.Stop();
        while (!transfer.Wait(std::chrono::milliseconds(10))) {
        }
        EXPECT_EQ(transfer.Result(&why), kCopyStopped);
        EXPECT_LE(transfer.Delivered(), static_cast<int64_t>(2 * kCopyBlock));
    }
    EXPECT_EQ(why, CopyReason::kStopped);
    EXPECT_EQ(ListTree(out.path()), "song.mp3\n");
    afc_shutdown();
}

// Queued behind another transfer: it begins only once that one read its
// file whole, and one queued behind a file that could not be read never
// asks the device anything nor leaves anything on the disk.
TEST(TransferInBackground, AQueuedFileBeginsOnlyAfterAWholeOne) {
    TempDir media, out;
    const size_t size = 2 * kCopyBlock + 700;
    ASSERT_TRUE(WriteFile(media / "a.mp3", Bytes(size)));
    ASSERT_TRUE(WriteFile(media / "b.mp3", Bytes(size / 2)));
    SimDevice sim(media.path(), {"--rate", "200"});
    DeviceSession session;
    ASSERT_NO_FATAL_FAILURE(OpenSession(sim, session));
    const auto ended = [](BackgroundTransfer& t) {
        while (!t.Wait(std::chrono::milliseconds(10))) {
        }
    };
    StdoutCapture quiet;
    {
        BackgroundTransfer first(session.Requests(), session.Afc(), "/a.mp3", out / "a.mp3", size);
        BackgroundTransfer second(session.Requests(), session.Afc(), "/b.mp3", out / "b.mp3", size / 2, &first);
        ended(second);
        ended(first);
        EXPECT_TRUE(first.Started() && second.Started());
        EXPECT_EQ(first.Result(nullptr), kCopyDone);
        EXPECT_EQ(second.Result(nullptr), kCopyDone);
    }
    EXPECT_TRUE(ReadFile(out / "a.mp3") == Bytes(size));
    EXPECT_TRUE(ReadFile(out / "b.mp3") == Bytes(size / 2));
    const long long opened = sim.Stat("afc_requests_FILE_OPEN");
    {
        BackgroundTransfer missing(session.Requests(), session.Afc(), "/gone.mp3", out / "gone.mp3", size);
        BackgroundTransfer behind(session.Requests(), session.Afc(), "/b.mp3", out / "c.mp3", size / 2, &missing);
        ended(behind);
        ended(missing);
        EXPECT_TRUE(missing.Started());
        EXPECT_EQ(missing.Result(nullptr), kCopySourceFailed);
        EXPECT_FALSE(behind.Started());
    }
    EXPECT_EQ(sim.Stat("afc_requests_FILE_OPEN"), opened + 1);  // the missing file's alone
    EXPECT_EQ(ListTree(out.path()), "a.mp3\nb.mp3\n");
    afc_shutdown();
}

TEST(TransferTarget, WhatIsAtTheTargetDecides) {
    TempDir media, out, elsewhere;
    const std::string content = Bytes(5000);
    ASSERT_TRUE(WriteFile(media / "song.mp3", content));
    SimDevice sim(media.path());
    DeviceSession session;
    ASSERT_NO_FATAL_FAILURE(OpenSession(sim, session));
    auto copy = [&](const std::string& target) {
        StdoutCapture quiet;
        return TransferDeviceFile(session.Afc(), "/song.mp3", target, 5000, [](uint32_t) { return true; });
    };
    // A link at the target is replaced; the file it points to stays.
    ASSERT_TRUE(WriteFile(elsewhere / "theirs", "theirs"));
    ASSERT_EQ(symlink((elsewhere / "theirs").c_str(), (out / "linked.mp3").c_str()), 0);
    EXPECT_EQ(copy(out / "linked.mp3"), kCopyDone);
    struct stat st;
    ASSERT_EQ(lstat((out / "linked.mp3").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(out / "linked.mp3"), content);
    EXPECT_EQ(ReadFile(elsewhere / "theirs"), "theirs");
    // A part file a killed copy left behind goes with the next copy of its target.
    ASSERT_TRUE(WriteFile(PartFilePath(out / "left.mp3"), "half"));
    EXPECT_EQ(copy(out / "left.mp3"), kCopyDone);
    EXPECT_EQ(ReadFile(out / "left.mp3"), content);
    EXPECT_EQ(ListTree(out.path()), "left.mp3\nlinked.mp3\n");
    afc_shutdown();
}

TEST(TransferTarget, AFolderThatCannotTakeTheFileKeepsNothing) {
    TempDir media, out;
    ASSERT_TRUE(WriteFile(media / "song.mp3", Bytes(5000)));
    SimDevice sim(media.path());
    DeviceSession session;
    ASSERT_NO_FATAL_FAILURE(OpenSession(sim, session));
    // A folder in the target's place: the finished file cannot replace it.
    ASSERT_EQ(mkdir((out / "song.mp3").c_str(), 0700), 0);
    StdoutCapture printed;
    EXPECT_EQ(TransferDeviceFile(session.Afc(), "/song.mp3", out / "song.mp3", 5000, [](uint32_t) { return true; }),
              kCopyTargetFailed);
    EXPECT_NE(printed.Take().find("Cannot write dst file"), std::string::npos);
    EXPECT_EQ(ListTree(out.path()), "song.mp3/\n");
    // No folder at all for the target.
    StdoutCapture printed2;
    EXPECT_EQ(TransferDeviceFile(session.Afc(), "/song.mp3", out / "missing/song.mp3", 5000, [](uint32_t) { return true; }),
              kCopyTargetFailed);
    EXPECT_EQ(printed2.Take(), "Cannot create dst file\n" + (out / "missing/song.mp3") + "\n");
    afc_shutdown();
}

}  // namespace
