/*
 * Keeps the state of one simulated device, and of others plugged in beside it, for all connection
 * threads. m_mu guards attachment, pairing, pipes, listeners and named counters, while the link
 * model and the log have locks of their own. A connection is bracketed by ThreadStarted and
 * ThreadFinished; in between, ConnectPipe ties it to a device id, and an AFC pipe needs an earlier
 * ServiceStarted. Detaching and shutdown only shut sockets down and wake waiters through m_cv,
 * leaving each thread to end and close its own descriptor. Where both are needed, m_mu is taken
 * before a listener's write lock.
 */
#include "device.h"

#include "plistutil.h"
#include "stream.h"
#include "usbmux.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

namespace {

// Indexed by operation number, so the order is fixed and an unused operation still needs its
// entry: FILE_WRITE_OFFSET is 0x28 and stands at index 40.
const char* const kOpNames[] = {
    "INVALID", "STATUS", "DATA", "READ_DIR", "READ_FILE", "WRITE_FILE", "WRITE_PART", "TRUNCATE",
    "REMOVE_PATH", "MAKE_DIR", "GET_FILE_INFO", "GET_DEVINFO", "WRITE_FILE_ATOM", "FILE_OPEN",
    "FILE_OPEN_RES", "FILE_READ", "FILE_WRITE", "FILE_SEEK", "FILE_TELL", "FILE_TELL_RES", "FILE_CLOSE",
    "FILE_SET_SIZE", "GET_CON_INFO", "SET_CON_OPTIONS", "RENAME_PATH", "SET_FS_BS", "SET_SOCKET_BS",
    "FILE_LOCK", "MAKE_LINK", "GET_FILE_HASH", "SET_FILE_MOD_TIME", "GET_FILE_HASH_RANGE",
    "FILE_SET_IMMUTABLE_HINT", "GET_SIZE_OF_PATH_CONTENTS", "REMOVE_PATH_AND_CONTENTS", "DIR_OPEN",
    "DIR_OPEN_RESULT", "DIR_READ", "DIR_CLOSE", "FILE_READ_OFFSET", "FILE_WRITE_OFFSET",
};

}  // namespace

// An empty result means the number has no name; StatsText then prints it as OP_ and the number.
std::string AfcOpName(uint64_t op) {
    if (op < sizeof(kOpNames) / sizeof(kOpNames[0])) return kOpNames[op];
    return "";
}

Device::Device(const Options& o, const RootFs& r)
    : opts(o), root(r), buid(NewUuid()), m_udid(o.udid), m_attached(false), m_locked(o.locked) {
    // The counters are zeroed explicitly so that StatsText can add up from a known start.
    for (auto& c : m_afcOps) c = 0;
    // Both cases store a pair record, but only Paired also trusts its HostID. With Invalid the
    // host can read a record that HostTrusted then rejects.
    if (opts.pairing == Pairing::Paired || opts.pairing == Pairing::Invalid) {
        std::string host = NewUuid();
        Plist record(plist_new_dict());
        SetString(record.get(), "HostID", host);
        SetString(record.get(), "SystemBUID", buid);
        m_pairRecords[opts.udid] = ToBinary(record.get());
        // "invalid": usbmuxd holds a record the device no longer knows.
        if (opts.pairing == Pairing::Paired) m_trusted.insert(host);
    }
    if (!opts.detached) {
        m_attached = true;
        // A device present from the start has id 1, and m_lastId moves along with it so that the
        // next attachment gets 2.
        m_deviceId = m_lastId = 1;
    }
}

// On false nothing has been registered, so the caller keeps the descriptor and must not call
// ThreadFinished, which would lower the count for a thread never counted.
bool Device::ThreadStarted(int fd, bool isDeviceConnection) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_threads >= kMaxConnections) return false;
    ++m_threads;
    m_fds.insert(fd);
    if (isDeviceConnection) ++m_counts["connections"];
    // This thread came too late for the loop in ShutdownAll, so its socket is shut down here. It
    // is still counted, and ShutdownAll waits for it.
    if (m_stopping) shutdown(fd, SHUT_RDWR);
    return true;
}

void Device::ThreadFinished(int fd) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_fds.erase(fd);
    m_pipes.erase(fd);
    // Closed under the lock so that no shutdown() elsewhere can hit a reused
    // descriptor number.
    close(fd);
    --m_threads;
    // m_cv serves both ShutdownAll and stalled requests, so waking just one waiter could pick the
    // wrong one.
    m_cv.notify_all();
}

// Uses shutdown instead of close: blocked reads return, while each descriptor stays valid until
// its thread closes it. The wait releases m_mu, which lets ThreadFinished in. Returns false if
// threads are still running when the time is up.
bool Device::ShutdownAll(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mu);
    m_stopping = true;
    for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
    m_cv.notify_all();  // stalled requests end too
    return m_cv.wait_for(lock, timeout, [this] { return m_threads == 0; });
}

void Device::SendEvent(const std::string& type, bool withProperties, const std::string& udid, uint32_t deviceId) {
    // Caller holds m_mu.
    Plist msg(withProperties ? NewAttachedMessage(udid, deviceId) : plist_new_dict());
    if (!withProperties) {
        SetString(msg.get(), "MessageType", type);
        SetUint(msg.get(), "DeviceID", deviceId);
    }
    // Holding m_mu while sending keeps the events in the order of the state changes. A listener
    // that cannot be written to is only shut down here; erasing it is left to RemoveListener, so
    // the loop's iterators stay valid.
    for (auto& l : m_listeners) {
        std::lock_guard<std::mutex> w(l->write);
        if (!SendMuxPlist(l->stream, 0, msg.get())) shutdown(l->stream.fd(), SHUT_RDWR);
    }
}

void Device::Attach() {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_attached) return;
    m_attached = true;
    m_deviceId = ++m_lastId;  // a replugged device gets a new id, as with usbmuxd
    m_dialogShown = false;  // a re-plug asks the user again
    SendEvent("Attached", true, m_udid, m_deviceId);
}

void Device::ClosePipesOf(uint32_t deviceId) {
    // Caller holds m_mu. Dead from now on; their threads close them as
    // they notice.
    for (auto it = m_pipes.begin(); it != m_pipes.end();) {
        if (it->second == deviceId) {
            shutdown(it->first, SHUT_RDWR);
            // erase returns the next element; advancing the erased iterator would be undefined.
            it = m_pipes.erase(it);
        } else {
            ++it;
        }
    }
}

void Device::Detach() {
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_attached) return;
    m_attached = false;
    // Services started but not yet connected are lost with the device, so the host has to start
    // them again after the next attach.
    m_afcPending = 0;
    // Listeners hear of the removal before the pipes go dead. m_attached is already false by then,
    // so the waiters woken below find their condition met.
    SendEvent("Detached", false, m_udid, m_deviceId);
    ClosePipesOf(m_deviceId);
    m_cv.notify_all();  // a stalled request ends with its pipe
}

// Returns false only for the main device's own udid, even while that device is detached. A udid
// already plugged in gives true without a second event. The main device's pair record is copied,
// so a host paired with it has a record for the new one too.
bool Device::Plug(const std::string& udid) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (udid == m_udid) return false;
    if (m_others.count(udid)) return true;
    auto record = m_pairRecords.find(m_udid);
    if (record != m_pairRecords.end()) m_pairRecords[udid] = record->second;
    // Takes its number from the same counter as the main device, so an id identifies one device in
    // ConnectPipe and ClosePipesOf.
    const uint32_t id = ++m_lastId;
    m_others[udid] = id;
    SendEvent("Attached", true, udid, id);
    return true;
}

bool Device::Unplug(const std::string& udid) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto other = m_others.find(udid);
    if (other == m_others.end()) return false;
    // Copied first, because erasing the entry invalidates the iterator.
    const uint32_t id = other->second;
    m_others.erase(other);
    SendEvent("Detached", false, udid, id);
    ClosePipesOf(id);
    m_cv.notify_all();
    return true;
}

std::string Device::Udid() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_udid;
}

// Detach and Attach lock m_mu themselves, and a std::mutex cannot be locked twice by one thread,
// so the lock is held only for the block between them. Detaching first makes the event go out
// before the name changes.
void Device::AttachAs(const std::string& udid) {
    Detach();
    {
        std::lock_guard<std::mutex> lock(m_mu);
        auto record = m_pairRecords.find(m_udid);
        if (record != m_pairRecords.end()) m_pairRecords[udid] = record->second;
        m_udid = udid;
    }
    Attach();
}

void Device::SetStalled(bool stalled) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stalled = stalled;
    m_cv.notify_all();
}

// Returns at once unless requests are stalled. Besides the end of the stall, shutdown and
// detaching release the waiter too; the request then goes on, but its socket has been shut down.
void Device::WaitWhileStalled() {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait(lock, [this] { return !m_stalled || m_stopping || !m_attached; });
}

bool Device::attached() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_attached;
}

std::vector<std::pair<uint32_t, std::string>> Device::PresentDevices() {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<std::pair<uint32_t, std::string>> present;
    if (m_attached) present.emplace_back(m_deviceId, m_udid);
    for (const auto& other : m_others) present.emplace_back(other.second, other.first);
    return present;
}

// The reply, the devices already present and the entry in the list are handled under one hold of
// m_mu. A device attached earlier is therefore announced here and a later one by SendEvent, with
// none missed or sent twice.
void Device::AddListener(const std::shared_ptr<Listener>& l) {
    std::lock_guard<std::mutex> lock(m_mu);
    {
        std::lock_guard<std::mutex> w(l->write);
        Plist result(plist_new_dict());
        SetString(result.get(), "MessageType", "Result");
        SetUint(result.get(), "Number", 0);
        bool ok = SendMuxPlist(l->stream, 0, result.get());
        if (ok && m_attached) {
            Plist attached(NewAttachedMessage(m_udid, m_deviceId));
            ok = SendMuxPlist(l->stream, 0, attached.get());
        }
        for (auto other = m_others.begin(); ok && other != m_others.end(); ++other) {
            Plist attached(NewAttachedMessage(other->first, other->second));
            ok = SendMuxPlist(l->stream, 0, attached.get());
        }
        if (!ok) shutdown(l->stream.fd(), SHUT_RDWR);
    }
    m_listeners.push_back(l);
}

void Device::RemoveListener(const std::shared_ptr<Listener>& l) {
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it)
        if (*it == l) {
            m_listeners.erase(it);
            break;
        }
}

ConnectResult Device::ConnectPipe(uint32_t id, uint16_t port, int fd, bool& isAfc, std::string& udid) {
    std::lock_guard<std::mutex> lock(m_mu);
    // m_deviceId keeps its old value after Detach, so m_attached has to be tested as well.
    if (m_attached && id == m_deviceId) {
        udid = m_udid;
    } else {
        auto other = m_others.begin();
        while (other != m_others.end() && other->second != id) ++other;
        if (other == m_others.end()) return ConnectResult::BadDevice;
        udid = other->first;
    }
    if (port == kLockdownPort) {
        if (opts.lockdownUnreachable) return ConnectResult::Refused;
        isAfc = false;
    } else if (port == kAfcPort && m_afcPending > 0) {
        // Each started service pays for one connection: after two starts, two connects succeed and
        // a third is refused.
        --m_afcPending;
        isAfc = true;
    } else {
        return ConnectResult::Refused;
    }
    // From here on, unplugging device id also shuts down this descriptor.
    m_pipes[fd] = id;
    return ConnectResult::Ok;
}

// Only forgets the pipe; the descriptor itself stays open until ThreadFinished.
void Device::ClosePipe(int fd) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_pipes.erase(fd);
}

bool Device::ReadPairRecord(const std::string& id, std::string& data) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_pairRecords.find(id);
    if (it == m_pairRecords.end()) return false;
    data = it->second;
    return true;
}

void Device::SavePairRecord(const std::string& id, const std::string& data, bool hasDeviceId, uint64_t id2) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_pairRecords[id] = data;
    // The event goes out only if the caller named the device as attached now. With an id from
    // before a replug, the record is stored silently.
    if (hasDeviceId && m_attached && id2 == m_deviceId && id == m_udid) SendEvent("Paired", false, m_udid, m_deviceId);
}

// Removes only the stored record; the host's entry in m_trusted stays until ForgetHost.
bool Device::DeletePairRecord(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_pairRecords.erase(id) > 0;
}

bool Device::HostTrusted(const std::string& hostId) {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_trusted.count(hostId) > 0;
}

void Device::TrustHost(const std::string& hostId) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_trusted.insert(hostId);
}

void Device::ForgetHost(const std::string& hostId) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_trusted.erase(hostId);
}

// The delay runs from the first request after an attach, not from each one. With trustDelayMs at
// 3000, asking at 0 s and 1 s gives Pending, and asking at 3 s gives the final answer. Trust is
// only the answer: adding the host is a separate call to TrustHost.
Device::PairAnswer Device::AnswerPair() {
    std::lock_guard<std::mutex> lock(m_mu);
    switch (opts.pairing) {
    case Pairing::Paired:
        return PairAnswer::Trust;
    case Pairing::Unpaired:
    case Pairing::Invalid:
        return PairAnswer::Pending;  // nobody ever answers
    case Pairing::Trust:
    case Pairing::Deny:
        break;
    }
    auto now = std::chrono::steady_clock::now();
    if (!m_dialogShown) {
        m_dialogShown = true;
        m_dialogSince = now;
    }
    if (now - m_dialogSince < std::chrono::milliseconds(opts.trustDelayMs)) return PairAnswer::Pending;
    return opts.pairing == Pairing::Trust ? PairAnswer::Trust : PairAnswer::Denied;
}

void Device::SetLocked(bool locked) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_locked = locked;
}

bool Device::locked() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_locked;
}

void Device::ServiceStarted() {
    std::lock_guard<std::mutex> lock(m_mu);
    ++m_afcPending;
}

void Device::Count(const std::string& name, long long delta) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_counts[name] += delta;
}

// Runs for each request without m_mu. Numbers beyond the array share one counter, which keeps a
// client's arbitrary 64-bit value from indexing outside it.
void Device::CountAfcOp(uint64_t op) {
    if (op < static_cast<uint64_t>(kOps))
        ++m_afcOps[op];
    else
        ++m_afcOther;
}

std::string Device::StatsText() {
    std::map<std::string, long long> all;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        all = m_counts;
        all["attached"] = m_attached ? 1 : 0;
        all["plugged_beside"] = static_cast<long long>(m_others.size());
        all["locked"] = m_locked ? 1 : 0;
        all["listeners"] = static_cast<long long>(m_listeners.size());
        all["open_pipes"] = static_cast<long long>(m_pipes.size());
    }
    all["afc_bytes_read"] = static_cast<long long>(m_afcBytes.load());
    all["afc_open_files"] = m_openFiles.load();
    // Adding 0 creates the entry if it is missing, so these two lines are printed even before
    // anything was counted.
    all["connections"] += 0;
    all["refused_modifications"] += 0;
    for (int op = 0; op < kOps; ++op) {
        long long n = m_afcOps[op].load();
        if (n == 0) continue;
        std::string name = AfcOpName(static_cast<uint64_t>(op));
        if (name.empty()) name = "OP_" + std::to_string(op);
        all["afc_requests_" + name] = n;
    }
    if (m_afcOther.load() > 0) all["afc_requests_OTHER"] = m_afcOther.load();
    std::ostringstream out;
    // The map iterates in key order, so the lines come out sorted by name.
    for (const auto& kv : all) out << kv.first << ' ' << kv.second << '\n';
    return out.str();
}

// Works out when a reply would have crossed the link, sleeps until then and returns that time. At
// 40 MB/s a reply of 4000000 bytes takes 100 ms. A rate of 0 or less turns the transfer time off
// and leaves only the latency.
std::chrono::steady_clock::time_point Device::LinkDelay(std::chrono::steady_clock::time_point asked,
                                                       std::chrono::steady_clock::duration turnaround,
                                                       std::chrono::steady_clock::duration lastCopy, size_t bytes) {
    using namespace std::chrono;
    using Duration = steady_clock::duration;
    Duration latency = microseconds(opts.latencyUs);
    Duration transfer = opts.rateMBps > 0 ? duration_cast<Duration>(duration<double>(bytes / (opts.rateMBps * 1e6)))
                                          : Duration::zero();
    // Each credit is capped by the delay it is set against, so it can cancel that delay but not
    // move the reply to before it was asked for.
    Duration latencyCredit = std::min({turnaround, Duration(kWakeAllowance), latency});
    Duration transferCredit = std::min(lastCopy, transfer);
    steady_clock::time_point done;
    {
        // One link for the whole device: replies on different connections
        // take turns on it, each for its whole transfer time. The credits
        // are this connection's own loopback costs; they bring its reply
        // forward but give the link no time back, or two connections
        // together would get more than the rate.
        std::lock_guard<std::mutex> lock(m_linkMu);
        auto start = asked + latency - latencyCredit;
        // Two 100 ms replies that could both start at 0 are due at 100 ms and 200 ms, because the
        // second starts when the first leaves the link free.
        if (m_linkFree > start) start = m_linkFree;
        done = start + transfer - transferCredit;
        m_linkFree = start + transfer;
    }
    auto ns = duration_cast<nanoseconds>(done.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // The sleep is outside m_linkMu, so other connections can book their turn meanwhile. The
    // deadline is absolute, so restarting after a signal does not lengthen it, and one already
    // past returns at once. clock_nanosleep returns its error instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    // The due time, not the time of waking: Reply measures its next lastCopy from it, so a late
    // wake-up is credited as well.
    return done;
}

// The first matching rule wins. The pointer refers to the entry in opts.faults, and AfcSession
// keeps it for as long as a file is open.
const FaultRule* Device::Fault(FaultKind kind, const std::string& lexical, const std::string& resolved) const {
    for (const auto& f : opts.faults)
        if (f.kind == kind && (f.path == lexical || f.path == resolved)) return &f;
    return nullptr;
}

// Unlike Fault, collects every matching rule, so several names can be added to one folder.
std::vector<std::string> Device::ExtraNames(const std::string& lexical, const std::string& resolved) const {
    std::vector<std::string> out;
    for (const auto& f : opts.faults)
        if (f.kind == FaultKind::ExtraName && (f.path == lexical || f.path == resolved)) out.push_back(f.arg);
    return out;
}

void Device::Log(const std::string& line) {
    // A lock of its own keeps lines from different threads apart and allows logging while m_mu is
    // held.
    std::lock_guard<std::mutex> lock(m_logMu);
    std::fprintf(stderr, "simdevice: %s\n", line.c_str());
    std::fflush(stderr);
}
