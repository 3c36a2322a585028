// Two phones at once: the simulator serves a second one beside the first,
// and the device layer knows both, follows the one attached last (the
// window) or only the one picked (the command line).
#include "device/session.h"

#include "tests/device/simdevice_probe.h"
#include "tests/support/mainloop.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kFirst = SimDevice::kDefaultUdid;
const std::string kSecond = "00008030-0000000000000B0B";

class TwoPhones : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WriteFile(media / "a.mp3", std::string(1000, 'x')));
        unsetenv("TUNESLUICE_MOBILEDEVICE");
        sim = std::make_unique<SimDevice>(media.path());
        sim->UseInThisProcess();
    }
    void TearDown() override {
        StdoutCapture quiet;
        afc_shutdown();
    }
    // Lets the device layer's events in until `done`.
    static bool Until(const std::function<bool()>& done) {
        StdoutCapture quiet;
        return RunMainLoopUntil(done);
    }

    TempDir media;
    std::unique_ptr<SimDevice> sim;
    DeviceSession session;
};

TEST_F(TwoPhones, TheSimulatorServesASecondPhoneBesideTheFirst) {
    EXPECT_EQ(sim->Control("plug " + kSecond), "ok\n");
    EXPECT_EQ(RunCommand("idevice_id -l").out, kFirst + "\n" + kSecond + "\n");
    // Each answers with its own UDID, and serves the same folder.
    EXPECT_EQ(RunCommand("ideviceinfo -u " + kSecond + " -k UniqueDeviceID").out, kSecond + "\n");
    EXPECT_EQ(RunCommand("ideviceinfo -u " + kFirst + " -k UniqueDeviceID").out, kFirst + "\n");
    EXPECT_EQ(sim->Stat("plugged_beside"), 1);
    EXPECT_EQ(sim->Control("plug " + kFirst), "error: that is the UDID of the phone plugged in first\n");

    // Unplugged, the second goes; the first stays.
    EXPECT_EQ(sim->Control("unplug " + kSecond), "ok\n");
    EXPECT_EQ(RunCommand("idevice_id -l").out, kFirst + "\n");
    EXPECT_EQ(sim->Control("unplug " + kSecond), "error: no phone of that UDID is plugged in beside the first\n");
    EXPECT_EQ(sim->Stat("attached"), 1);
}

// The window's way: the phone attached last is followed; another phone
// going away changes nothing for it.
TEST_F(TwoPhones, TheLayerFollowsThePhoneAttachedLast) {
    ASSERT_EQ(afc_main(), 0);
    ASSERT_TRUE(Until([] { return connected; }));
    ASSERT_EQ(sim->Control("plug " + kSecond), "ok\n");
    ASSERT_TRUE(Until([] { return AttachedDevices().size() == 2 && iPhone && connected; }));
    ASSERT_TRUE(Until([this] { return session.Open() == 0 && session.Udid() == kSecond; }));
    EXPECT_EQ(AttachedDevices(), (std::vector<std::string>{kFirst, kSecond}));

    // The first phone is unplugged: the second is still the one followed,
    // and its file service opens again after a failed request.
    const unsigned long generation = session.Generation();
    sim->Detach();
    ASSERT_TRUE(Until([] { return AttachedDevices().size() == 1; }));
    EXPECT_EQ(AMDeviceCopyDeviceIdentifier(iPhone), kSecond);
    EXPECT_EQ(session.Generation(), generation);
    EXPECT_EQ(session.Udid(), kSecond);
    StdoutCapture quiet;
    EXPECT_TRUE(session.Renew());
}

// The command line's way: nothing is asked of a phone before one is
// picked; then only the one picked gets a session.
TEST_F(TwoPhones, APickedPhoneIsTheOnlyOneAsked) {
    ASSERT_EQ(sim->Control("plug " + kSecond), "ok\n");
    FollowDevice("");
    ASSERT_EQ(afc_main(), 0);
    ASSERT_TRUE(Until([] { return AttachedDevices().size() == 2; }));
    RunMainLoopFor(300);
    EXPECT_FALSE(connected);
    EXPECT_EQ(iPhone, nullptr);
    EXPECT_EQ(sim->Stat("lockdown_requests_StartSession"), 0);

    FollowDevice(kFirst);
    ASSERT_TRUE(Until([] { return connected; }));
    StdoutCapture quiet;
    ASSERT_EQ(session.Open(), 0);
    EXPECT_EQ(session.Udid(), kFirst);
    EXPECT_EQ(sim->Stat("lockdown_requests_StartSession"), 1);

    // The other phone coming and going leaves the picked one alone.
    const unsigned long generation = session.Generation();
    ASSERT_EQ(sim->Control("unplug " + kSecond), "ok\n");
    ASSERT_EQ(sim->Control("plug " + kSecond), "ok\n");
    RunMainLoopFor(300);
    EXPECT_EQ(session.Generation(), generation);
    EXPECT_EQ(session.Udid(), kFirst);
    EXPECT_EQ(sim->Stat("lockdown_requests_StartSession"), 1);
}

}  // namespace
