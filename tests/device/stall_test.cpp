// A device that stops answering, through the device library and the real
// libimobiledevice stack: the file service's own limit ends a request that
// gets no answer, the connection is done with from then on, and the program
// can end a request at once.
#include "device/session.h"

#include "tests/support/mainloop.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class Stall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WriteFile(media / "song.mp3", std::string(5000, 's')));
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        sim = std::make_unique<SimDevice>(media.path());
        sim->UseInThisProcess();
        StdoutCapture quiet;
        ASSERT_EQ(afc_main(), 0);
        ASSERT_TRUE(RunMainLoopUntil([] { return connected; }));
        ASSERT_EQ(session.Open(), 0);
    }
    void TearDown() override {
        sim->Control("resume");
        StdoutCapture quiet;
        afc_shutdown();
    }
    static int Info(afc_connection* connection) {
        afc_dictionary* info = nullptr;
        const int status = AFCFileInfoOpen(connection, "/song.mp3", &info);
        if (status == 0) AFCKeyValueClose(info);
        return status;
    }
    static double Since(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    TempDir media;
    std::unique_ptr<SimDevice> sim;
    DeviceSession session;
};

TEST_F(Stall, ARequestWithoutAnswerFailsAtTheLimitAndTheConnectionIsDoneWith) {
    ASSERT_EQ(Info(session.Afc()), 0);
    sim->Control("stall");
    const auto start = Clock::now();
    EXPECT_EQ(Info(session.Afc()), kAMDTimeoutError);
    const double waited = Since(start);
    EXPECT_GE(waited, kStallSeconds - 0.5);
    EXPECT_LT(waited, kStallSeconds + 5);
    // The device answers again, late: a request on this connection could
    // get the answer of the one before, so none goes out on it.
    sim->Control("resume");
    const long long asked = sim->Stat("afc_requests_GET_FILE_INFO");
    EXPECT_EQ(Info(session.Afc()), kAMDTimeoutError);
    EXPECT_EQ(sim->Stat("afc_requests_GET_FILE_INFO"), asked);
    // A new connection on the same attach works.
    StdoutCapture quiet;
    session.Close();
    ASSERT_EQ(session.Open(), 0);
    EXPECT_EQ(Info(session.Afc()), 0);
}

TEST_F(Stall, InvalidateEndsARequestInFlightAtOnce) {
    sim->Control("stall");
    int status = -1;
    std::thread request([&] { status = Info(session.Afc()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    EXPECT_EQ(AFCConnectionInvalidate(session.Afc()), 0);
    request.join();
    EXPECT_LT(Since(start), 1.0);
    EXPECT_EQ(status, kAMDCancelledError);
    EXPECT_EQ(Info(session.Afc()), kAMDCancelledError);
}

}  // namespace
