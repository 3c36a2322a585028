// Pairing states, refusals and plugging, as a client sees them.
#include "tests/device/simdevice_probe.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <usbmuxd.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct Media {
    TempDir dir;
    std::string root = dir / "media";
    Media() {
        mkdir(root.c_str(), 0755);
        WriteFile(root + "/a.mp3", PatternBytes(300000));
    }
};

bool HasPairRecord() {
    char* data = nullptr;
    uint32_t size = 0;
    bool found = usbmuxd_read_pair_record(SimDevice::kDefaultUdid, &data, &size) == 0 && data && size > 0;
    std::free(data);
    return found;
}

// Records libimobiledevice's device events.
class Events {
public:
    Events() {
        // The simulator's socket is not /var/run/usbmuxd: poll instead of
        // waiting for inotify, or a lost Listen connection never comes back.
        libusbmuxd_set_use_inotify(0);
        idevice_event_subscribe(&Events::Callback, this);
    }
    ~Events() { idevice_event_unsubscribe(); }

    // Waits until `count` events of `type` were seen.
    bool WaitFor(idevice_event_type type, int count, int ms = 5000) {
        std::unique_lock<std::mutex> lock(m_mu);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return Count(type) >= count; });
    }
    int Seen(idevice_event_type type) {
        std::lock_guard<std::mutex> lock(m_mu);
        return Count(type);
    }

private:
    static void Callback(const idevice_event_t* e, void* self) {
        auto* me = static_cast<Events*>(self);
        std::lock_guard<std::mutex> lock(me->m_mu);
        if (e->udid && std::strcmp(e->udid, SimDevice::kDefaultUdid) == 0) me->m_events.push_back(e->event);
        me->m_cv.notify_all();
    }
    int Count(idevice_event_type type) const {
        int n = 0;
        for (auto t : m_events) n += t == type;
        return n;
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<idevice_event_type> m_events;
};

struct StateCase {
    const char* name;
    std::vector<std::string> args;
    lockdownd_error_t handshake;  // lockdownd_client_new_with_handshake
    lockdownd_error_t service;    // lockdownd_start_service for AFC, after a good handshake
    bool recordAfter;             // usbmuxd holds a pair record afterwards
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class SimDeviceStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(SimDeviceStates, ClientSeesTheState) {
    const StateCase& c = GetParam();
    Media m;
    SimDevice sim(m.root, c.args);
    sim.UseInThisProcess();
    {
        AfcProbe probe;
        ASSERT_EQ(probe.deviceError, IDEVICE_E_SUCCESS);
        EXPECT_EQ(probe.lockdownError, c.handshake);
        if (c.handshake == LOCKDOWN_E_SUCCESS) {
            EXPECT_EQ(probe.serviceError, c.service);
            if (c.service == LOCKDOWN_E_SUCCESS) {
                EXPECT_EQ(probe.Read("/a.mp3", 10240).size(), 300000u);
            }
        }
    }
    EXPECT_EQ(HasPairRecord(), c.recordAfter);
    // ideviceinfo fails exactly when the handshake does.
    CommandResult info = RunCommand("ideviceinfo -k ProductVersion");
    EXPECT_EQ(info.status == 0, c.handshake == LOCKDOWN_E_SUCCESS) << info.out;
}

INSTANTIATE_TEST_SUITE_P(
    , SimDeviceStates,
    ::testing::Values(
        StateCase{"paired", {}, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS, true},
        // Nobody taps "Trust": every Pair is answered "dialog pending", nothing is saved.
        StateCase{"unpaired", {"--pairing", "unpaired"}, LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING,
                  LOCKDOWN_E_SUCCESS, false},
        StateCase{"trust", {"--pairing", "trust"}, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS, true},
        // The user has not yet answered the dialog the first Pair showed.
        StateCase{"trust_later", {"--pairing", "trust", "--trust-delay-ms", "60000"},
                  LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, LOCKDOWN_E_SUCCESS, false},
        StateCase{"deny", {"--pairing", "deny"}, LOCKDOWN_E_USER_DENIED_PAIRING, LOCKDOWN_E_SUCCESS, false},
        // Locked: a paired device refuses the session, an unpaired one the Pair.
        StateCase{"locked", {"--locked"}, LOCKDOWN_E_PASSWORD_PROTECTED, LOCKDOWN_E_SUCCESS, true},
        StateCase{"locked_unpaired", {"--locked", "--pairing", "trust"}, LOCKDOWN_E_PASSWORD_PROTECTED,
                  LOCKDOWN_E_SUCCESS, false},
        // A record the device does not know: the session is refused.
        StateCase{"invalid", {"--pairing", "invalid"}, LOCKDOWN_E_INVALID_HOST_ID, LOCKDOWN_E_SUCCESS, true},
        // Before iOS 7 the client validates the record first, then tries to pair again.
        StateCase{"invalid_old_ios", {"--pairing", "invalid", "--product-version", "6.1.6"},
                  LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, LOCKDOWN_E_SUCCESS, true},
        StateCase{"old_ios_paired", {"--product-version", "6.1.6"}, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS, true},
        StateCase{"session_refused", {"--session-refused"}, LOCKDOWN_E_PASSWORD_PROTECTED, LOCKDOWN_E_SUCCESS,
                  true},
        StateCase{"lockdown_unreachable", {"--lockdown-unreachable"}, LOCKDOWN_E_MUX_ERROR, LOCKDOWN_E_SUCCESS,
                  true},
        StateCase{"afc_refused", {"--afc-refused"}, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SERVICE_PROHIBITED, true}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST(SimDevicePairing, TrustFlowSavesTheRecordAndAnnouncesIt) {
    Media m;
    SimDevice sim(m.root, {"--pairing", "trust"});
    sim.UseInThisProcess();
    Events events;
    ASSERT_TRUE(events.WaitFor(IDEVICE_DEVICE_ADD, 1));
    EXPECT_FALSE(HasPairRecord());
    {
        AfcProbe probe;
        ASSERT_TRUE(probe.ok());
    }
    EXPECT_TRUE(events.WaitFor(IDEVICE_DEVICE_PAIRED, 1));
    char* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(usbmuxd_read_pair_record(SimDevice::kDefaultUdid, &data, &size), 0);
    plist_t record = nullptr;
    plist_from_memory(data, size, &record);
    std::free(data);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(plist_dict_get_item(record, "HostID"), nullptr);
    EXPECT_NE(plist_dict_get_item(record, "HostCertificate"), nullptr);
    plist_free(record);
    // The next connection uses the saved record without pairing again.
    AfcProbe again;
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(sim.Stat("lockdown_requests_Pair"), 1);
}

lockdownd_error_t Handshake() {
    AfcProbe probe(false);
    return probe.lockdownError;
}

TEST(SimDevicePairing, TheUserAnswersAfterTheDelayAndIsAskedAgainAfterARePlug) {
    Media m;
    for (const char* mode : {"trust", "deny"}) {
        SCOPED_TRACE(mode);
        bool trust = std::string(mode) == "trust";
        SimDevice sim(m.root, {"--pairing", mode, "--trust-delay-ms", "1000"});
        sim.UseInThisProcess();
        EXPECT_EQ(Handshake(), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        lockdownd_error_t answer = trust ? LOCKDOWN_E_SUCCESS : LOCKDOWN_E_USER_DENIED_PAIRING;
        EXPECT_EQ(Handshake(), answer);
        EXPECT_EQ(Handshake(), answer);  // the answer holds while plugged in
        EXPECT_EQ(HasPairRecord(), trust);

        // Plugged in again: a trusted computer is not asked; a refused one is,
        // and waits for the user once more.
        sim.Detach();
        sim.Attach();
        long long pairs = sim.Stat("lockdown_requests_Pair");
        EXPECT_EQ(Handshake(), trust ? LOCKDOWN_E_SUCCESS : LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
        EXPECT_EQ(sim.Stat("lockdown_requests_Pair"), pairs + (trust ? 0 : 1));
    }
}

TEST(SimDevicePairing, LockedUntilUnlocked) {
    Media m;
    SimDevice sim(m.root, {"--locked", "--pairing", "trust"});
    sim.UseInThisProcess();
    EXPECT_EQ(sim.Stat("locked"), 1);
    EXPECT_EQ(Handshake(), LOCKDOWN_E_PASSWORD_PROTECTED);
    EXPECT_EQ(sim.Control("unlock"), "ok\n");
    EXPECT_EQ(Handshake(), LOCKDOWN_E_SUCCESS);
    EXPECT_TRUE(HasPairRecord());
    // Locked again: paired, yet no session.
    EXPECT_EQ(sim.Control("lock"), "ok\n");
    EXPECT_EQ(Handshake(), LOCKDOWN_E_PASSWORD_PROTECTED);
}

TEST(SimDevicePlugging, DetachAndAttachReachListenersAndPipes) {
    Media m;
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    Events events;
    ASSERT_TRUE(events.WaitFor(IDEVICE_DEVICE_ADD, 1));

    AfcProbe probe;
    ASSERT_TRUE(probe.ok());
    uint64_t h = 0;
    ASSERT_EQ(afc_file_open(probe.afc, "/a.mp3", AFC_FOPEN_RDONLY, &h), AFC_E_SUCCESS);
    EXPECT_EQ(sim.Stat("open_pipes"), 2);  // lockdownd and AFC

    sim.Detach();
    EXPECT_TRUE(events.WaitFor(IDEVICE_DEVICE_REMOVE, 1));
    char buf[1024];
    uint32_t got = 0;
    EXPECT_EQ(afc_file_read(probe.afc, h, buf, sizeof buf, &got), AFC_E_MUX_ERROR);  // the pipe is gone
    EXPECT_EQ(sim.Stat("attached"), 0);
    EXPECT_EQ(sim.Stat("open_pipes"), 0);
    idevice_t none = nullptr;
    EXPECT_EQ(idevice_new(&none, nullptr), IDEVICE_E_NO_DEVICE);
    EXPECT_EQ(RunCommand("idevice_id -l").out, "");

    sim.Attach();
    EXPECT_TRUE(events.WaitFor(IDEVICE_DEVICE_ADD, 2));
    EXPECT_EQ(RunCommand("idevice_id -l").out, std::string(SimDevice::kDefaultUdid) + "\n");
    // A handle from before the unplug no longer reaches the device.
    lockdownd_client_t stale = nullptr;
    EXPECT_EQ(lockdownd_client_new(probe.device, &stale, "stale"), LOCKDOWN_E_MUX_ERROR);
    AfcProbe fresh;
    EXPECT_TRUE(fresh.ok());
    EXPECT_EQ(events.Seen(IDEVICE_DEVICE_REMOVE), 1);
}

TEST(SimDevicePlugging, StartsDetachedWhenAsked) {
    Media m;
    SimDevice sim(m.root, {"--detached"});
    sim.UseInThisProcess();
    EXPECT_EQ(RunCommand("idevice_id -l").out, "");
    EXPECT_EQ(sim.Stat("attached"), 0);
    Events events;
    sim.Attach();
    EXPECT_TRUE(events.WaitFor(IDEVICE_DEVICE_ADD, 1));
    AfcProbe probe;
    EXPECT_TRUE(probe.ok());
}

}  // namespace
