// The simulated device's shared state: plugged in or not, pair records,
// trusted hosts, subscribers, open pipes, counters and the link model. All
// connection threads share one instance.
#pragma once

#include "options.h"
#include "rootfs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class Stream;

constexpr uint16_t kLockdownPort = 62078;
constexpr uint16_t kAfcPort = 49153;

// A usbmuxd Listen connection; events are written to it from other threads.
struct Listener {
    explicit Listener(Stream& s) : stream(s) {}
    Stream& stream;
    std::mutex write;
};

enum class ConnectResult { Ok, BadDevice, Refused };

class Device {
public:
    Device(const Options& opts, const RootFs& root);

    const Options& opts;
    const RootFs& root;
    const std::string buid;

    // Connection bookkeeping: every accepted socket is registered so that
    // shutdown can wake the thread serving it. False when too many are open.
    bool ThreadStarted(int fd, bool isDeviceConnection = true);
    void ThreadFinished(int fd);  // closes fd
    // Wakes every connection and waits up to `timeout` for their threads.
    bool ShutdownAll(std::chrono::milliseconds timeout);
    bool stopping() const { return m_stopping; }

    // Plugging.
    void Attach();
    void Detach();
    bool attached();
    // The UDID it announces: --udid, or the one of the last AttachAs.
    std::string Udid() const;
    // Another phone is plugged in: unplugs, becomes the phone `udid`, which
    // trusts what this one trusts, and plugs in.
    void AttachAs(const std::string& udid);
    // A second phone plugged in beside this one: it serves the same folder,
    // is paired like this one and shares its states (lock, stall, link);
    // its own attach and detach are these. False when `udid` is this
    // phone's own (Plug) or not plugged in beside it (Unplug).
    bool Plug(const std::string& udid);
    bool Unplug(const std::string& udid);
    // A device that stops answering: while stalled, file-service requests
    // get no answer (they are answered once it resumes).
    void SetStalled(bool stalled);
    // Waits while stalled; returns at once otherwise, and once unplugged or
    // stopping.
    void WaitWhileStalled();

    // usbmuxd side.
    void AddListener(const std::shared_ptr<Listener>& l);  // sends Result 0 and the current device
    void RemoveListener(const std::shared_ptr<Listener>& l);
    // `udid` receives the UDID of the phone the pipe reaches.
    ConnectResult ConnectPipe(uint32_t deviceId, uint16_t port, int fd, bool& isAfc, std::string& udid);
    void ClosePipe(int fd);
    bool ReadPairRecord(const std::string& id, std::string& data);
    void SavePairRecord(const std::string& id, const std::string& data, bool hasDeviceId, uint64_t deviceId);
    bool DeletePairRecord(const std::string& id);
    // ListDevices: the id and UDID of each phone plugged in, this one first.
    std::vector<std::pair<uint32_t, std::string>> PresentDevices();

    // lockdownd side.
    bool HostTrusted(const std::string& hostId);
    void TrustHost(const std::string& hostId);
    // What the user answers to a Pair request now: the "Trust This
    // Computer?" dialog shows at the first request of each attach and is
    // answered after --trust-delay-ms.
    enum class PairAnswer { Trust, Pending, Denied };
    PairAnswer AnswerPair();
    // The passcode lock (--locked, control commands lock and unlock).
    void SetLocked(bool locked);
    bool locked();
    void ForgetHost(const std::string& hostId);
    void ServiceStarted();  // one AFC Connect may follow

    // Counters.
    void Count(const std::string& name, long long delta = 1);
    void CountAfcOp(uint64_t op);
    void AddAfcBytes(uint64_t n) { m_afcBytes += n; }
    void OpenFiles(long long delta) { m_openFiles += delta; }
    std::string StatsText();

    // Link model: sleeps until a reply of `bytes`, asked for at `asked`,
    // would have crossed the link: the latency after its request plus its
    // bytes at the rate, on one link shared by all connections (replies
    // take turns; together they never get more than the rate). Loopback
    // adds costs a real link's figures already contain, so two are taken
    // off: `turnaround`, the client's time since the previous reply on this
    // connection went out (wake-ups; counted up to kWakeAllowance), and
    // `lastCopy`, how long sending the previous reply took after it was due
    // (copying it once more; counted up to this reply's transfer time).
    // Returns when the reply was due.
    std::chrono::steady_clock::time_point LinkDelay(std::chrono::steady_clock::time_point asked,
                                                    std::chrono::steady_clock::duration turnaround,
                                                    std::chrono::steady_clock::duration lastCopy, size_t bytes);
    static constexpr std::chrono::microseconds kWakeAllowance{100};
    bool linkModel() const { return opts.latencyUs > 0 || opts.rateMBps > 0; }

    // Fault rules that apply to a path (lexical or resolved device path).
    const FaultRule* Fault(FaultKind kind, const std::string& lexical, const std::string& resolved) const;
    std::vector<std::string> ExtraNames(const std::string& lexical, const std::string& resolved) const;

    uint64_t NextConnectionId() { return ++m_connIds; }
    void Log(const std::string& line);

private:
    void SendEvent(const std::string& type, bool withProperties, const std::string& udid, uint32_t deviceId);
    void ClosePipesOf(uint32_t deviceId);

    static constexpr int kMaxConnections = 1000;
    mutable std::mutex m_mu;
    std::string m_udid;
    bool m_stalled = false;
    std::condition_variable m_cv;
    bool m_stopping = false;
    int m_threads = 0;
    std::set<int> m_fds;
    std::map<int, uint32_t> m_pipes;  // open device pipes: the id of the phone each reaches
    std::vector<std::shared_ptr<Listener>> m_listeners;
    bool m_attached;
    uint32_t m_deviceId = 0;
    uint32_t m_lastId = 0;  // the last id given to any phone: each attach gets the next
    std::map<std::string, uint32_t> m_others;  // phones plugged in beside this one: UDID, id
    int m_afcPending = 0;
    std::map<std::string, std::string> m_pairRecords;
    std::set<std::string> m_trusted;
    bool m_locked;
    bool m_dialogShown = false;  // since the last attach
    std::chrono::steady_clock::time_point m_dialogSince;
    std::map<std::string, long long> m_counts;

    static constexpr int kOps = 0x30;
    std::atomic<long long> m_afcOps[kOps];
    std::atomic<long long> m_afcOther{0};
    std::atomic<uint64_t> m_afcBytes{0};
    std::atomic<long long> m_openFiles{0};
    std::atomic<uint64_t> m_connIds{0};

    std::mutex m_linkMu;
    std::chrono::steady_clock::time_point m_linkFree{};
    std::mutex m_logMu;
};

// AFC operation names, e.g. "FILE_READ"; empty for numbers without a name.
std::string AfcOpName(uint64_t op);
