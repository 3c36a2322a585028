// lockdownd on a device pipe: 4-byte big-endian length, then a plist. No TLS:
// sessions and services are started with SSL off, which the clients accept.
#include "device.h"
#include "plistutil.h"
#include "stream.h"
#include "usbmux.h"

#include <sys/statvfs.h>

#include <cctype>

namespace {

// Limits one request body to 1 << 20 = 1,048,576 bytes. ServeLockdown compares the length prefix
// with it before sizing its buffer; the prefix alone could ask for almost 4 GiB.
constexpr uint32_t kMaxMessage = 1 << 20;

// A parseable PKCS#1 RSA key: the client builds its pairing certificates
// from it in the Trust flow.
const char kDevicePublicKey[] =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIIBCgKCAQEAsVIJX52CpUiA4xjwqsevmvz5lPJpp9arA473VBmyFnkwyYAHBG4s\n"
    "JbgFlxtfnrgGeGISc6vpqNegHagcQtZl7no1GwMu3TOweMXbwOgVlftAGCZ5mkHe\n"
    "vZz58phmHzmqxK1Jry4LreXATmy1Ra9f5bD0M+FibROA6WqX8bC44Ay9sA4qY/nL\n"
    "RiTVJFUvE6yxlvGkIEJNEeFNy7Ry11Wdl7Nd9suTmdP9AaSRI9cj/GWI+F29INBS\n"
    "0KL33kzHJLQAF9Z/eAk8NAWCk3KTk8/ShM1TOoJRucV+V5cOHMgEDZZxZJZlQ1bO\n"
    "99l+/sQr0N5L40H7Gf3+UtDqesIzm4lbEQIDAQAB\n"
    "-----END RSA PUBLIC KEY-----\n";

// Collects the leading letters of the product type: "iPhone12,8" gives "iPhone" and "iPad7,1"
// gives "iPad". An empty type, or one that starts with a digit, falls back to "iPhone".
std::string DeviceClass(const std::string& productType) {
    std::string out;
    for (char c : productType) {
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        out += c;
    }
    return out.empty() ? "iPhone" : out;
}

// Builds the answer to a GetValue without a domain; the caller owns the returned dictionary. The
// UDID is a parameter because a pipe may reach a second phone plugged in beside the first. Such
// phones differ here in UDID and serial number, while name, type and version come from the shared
// options.
plist_t RootDomain(const Device& dev, const std::string& udid) {
    const Options& o = dev.opts;
    plist_t d = plist_new_dict();
    SetString(d, "ActivationState", o.activationState);
    SetString(d, "BluetoothAddress", "a0:b1:c2:d3:e4:f6");
    SetString(d, "BuildVersion", "18H17");
    SetString(d, "CPUArchitecture", "arm64");
    SetString(d, "DeviceClass", DeviceClass(o.productType));
    SetString(d, "DeviceColor", "1");
    SetString(d, "DeviceName", o.name);
    SetData(d, "DevicePublicKey", kDevicePublicKey);
    SetString(d, "HardwareModel", "D79AP");
    SetBool(d, "HostAttached", true);
    SetString(d, "ModelNumber", "MX9N2");
    SetBool(d, "PasswordProtected", false);
    SetString(d, "ProductName", "iPhone OS");
    SetString(d, "ProductType", o.productType);
    SetString(d, "ProductVersion", o.productVersion);
    SetString(d, "ProtocolVersion", "2");
    SetString(d, "RegionInfo", "LL/A");
    // The serial number is the last 12 characters of the UDID in upper case, so one ending in
    // "1a2b3c4d5e6f" gives "1A2B3C4D5E6F". A UDID of 12 characters or fewer is used whole; without
    // the size test the subtraction would wrap around and substr would throw.
    std::string serial = udid.size() > 12 ? udid.substr(udid.size() - 12) : udid;
    for (auto& c : serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SetString(d, "SerialNumber", serial);
    SetString(d, "TimeZone", "Europe/Oslo");
    SetUint(d, "UniqueChipID", 0x1A2B3C4D5E6F70ULL);
    SetString(d, "UniqueDeviceID", udid);
    SetString(d, "WiFiAddress", "a0:b1:c2:d3:e4:f5");
    return d;
}

// Data figures describe the file system that holds the served folder, so they change as the host's
// disk fills. The system partition is made up and added on top.
plist_t DiskUsageDomain(const Device& dev) {
    struct statvfs vfs{};
    // These decimal sizes, 64 GB in total and 20 GB free, stand when fstatvfs fails.
    uint64_t total = 64ULL * 1000 * 1000 * 1000, avail = 20ULL * 1000 * 1000 * 1000;
    if (fstatvfs(dev.root.fd(), &vfs) == 0) {
        // statvfs counts blocks in units of f_frsize. The cast widens the count first, so the
        // product is computed in 64 bits. f_bavail leaves out blocks reserved for privileged
        // users.
        total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    // With the fallback sizes, TotalDiskCapacity becomes 64 + 8 = 72 GB and TotalSystemAvailable 2
    // GB.
    uint64_t system = 8ULL * 1000 * 1000 * 1000;
    plist_t d = plist_new_dict();
    SetUint(d, "AmountDataAvailable", avail);
    SetUint(d, "AmountDataReserved", 200ULL * 1000 * 1000);
    SetUint(d, "TotalDataAvailable", avail);
    SetUint(d, "TotalDataCapacity", total);
    SetUint(d, "TotalDiskCapacity", total + system);
    SetUint(d, "TotalSystemAvailable", system / 4);
    SetUint(d, "TotalSystemCapacity", system);
    return d;
}

plist_t BatteryDomain() {
    plist_t d = plist_new_dict();
    SetUint(d, "BatteryCurrentCapacity", 87);
    SetBool(d, "BatteryIsCharging", true);
    SetBool(d, "ExternalChargeCapable", true);
    SetBool(d, "ExternalConnected", true);
    SetBool(d, "FullyCharged", false);
    return d;
}

// A whole domain, or null for one the device does not have.
plist_t Domain(const Device& dev, const std::string& udid, const std::string& name) {
    if (name.empty()) return RootDomain(dev, udid);
    if (name == "com.apple.disk_usage" || name == "com.apple.disk_usage.factory") return DiskUsageDomain(dev);
    if (name == "com.apple.mobile.battery") return BatteryDomain();
    return nullptr;
}

// Sends one reply with its length prefix: 300 bytes of XML are preceded by 00 00 01 2C. The
// message stays the caller's to free. False means the write failed, and ServeLockdown then ends
// the connection.
bool SendMessage(Stream& s, plist_t msg) {
    std::string xml = ToXml(msg);
    unsigned char len[4] = {static_cast<unsigned char>(xml.size() >> 24), static_cast<unsigned char>(xml.size() >> 16),
                            static_cast<unsigned char>(xml.size() >> 8), static_cast<unsigned char>(xml.size())};
    return s.Write(len, sizeof len, xml.data(), xml.size());
}

// The request name comes from the client and becomes part of a counter's name, so only 1 to 40
// letters, digits or underscores pass. "GetValue" stays as it is; "Get Value" and an empty name
// are both counted as "other".
std::string CounterName(const std::string& s) {
    if (s.empty() || s.size() > 40) return "other";
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return "other";
    return s;
}

// Empty when the record is absent, is not a dictionary or has no HostID; callers treat all three
// as a missing host. The record node still belongs to the request and must not be freed here.
std::string PairRecordHostId(plist_t req) {
    std::string host;
    plist_t record = plist_dict_get_item(req, "PairRecord");
    if (record && plist_get_node_type(record) == PLIST_DICT) DictString(record, "HostID", host);
    return host;
}

}  // namespace

// Answers one request at a time until a read or write fails, a message is malformed or the client
// says Goodbye. The session ID is local, so a session ends with its connection. Trusted hosts, the
// lock and started services live in Device and are shared by all connections.
void ServeLockdown(Device& dev, Stream& s, ConnLog& log) {
    std::string sessionId;
    std::vector<char> buf;
    for (;;) {
        unsigned char len[4];
        if (!s.Read(len, sizeof len)) return;
        // The first byte is cast because it would otherwise be promoted to a signed int, which a
        // shift by 24 overflows from 0x80 up. The other three bytes fit.
        uint32_t n = (static_cast<uint32_t>(len[0]) << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
        // After a bad length there is no telling where the next message starts, so the connection
        // ends without a reply.
        if (n == 0 || n > kMaxMessage) {
            log.what += " (malformed frame)";
            return;
        }
        buf.resize(n);
        if (!s.Read(buf.data(), n)) return;
        Plist req = ParseDict(buf.data(), n);
        std::string request;
        if (!req) {
            log.what += " (malformed message)";
            return;
        }
        DictString(req.get(), "Request", request);
        ++log.requests;
        dev.Count("lockdown_requests_" + CounterName(request));

        // Owns the reply for this round; r is a plain handle into it. Nodes put into r are freed
        // with it.
        Plist reply(plist_new_dict());
        plist_t r = reply.get();
        // Every reply echoes Request; clients reject one that does not.
        SetString(r, "Request", request);
        // Only adds the Error key. Control goes on to the common send at the end of the loop, so a
        // refused request still gets its reply and the connection stays open.
        auto error = [&](const char* e) { SetString(r, "Error", e); };
        bool close = false;

        if (request == "QueryType") {
            SetString(r, "Type", "com.apple.mobile.lockdown");
        } else if (request == "GetValue") {
            std::string domain, key;
            DictString(req.get(), "Domain", domain);
            bool hasKey = DictString(req.get(), "Key", key);
            Plist values(Domain(dev, log.udid, domain));
            if (!values) {
                error("MissingValue");
            } else if (!hasKey) {
                if (!domain.empty()) SetString(r, "Domain", domain);
                // plist_dict_set_item takes over the node, so release() must give up ownership
                // here or the tree would be freed twice.
                plist_dict_set_item(r, "Value", values.release());
            } else if (plist_t v = plist_dict_get_item(values.get(), key.c_str())) {
                if (!domain.empty()) SetString(r, "Domain", domain);
                SetString(r, "Key", key);
                // This value still belongs to its domain dictionary, which is freed at the end of
                // the branch, so the reply needs its own copy.
                plist_dict_set_item(r, "Value", plist_copy(v));
            } else {
                error("MissingValue");
            }
        } else if (request == "SetValue" || request == "RemoveValue") {
            error("SetProhibited");
        } else if (request == "ValidatePair") {
            std::string host = PairRecordHostId(req.get());
            if (host.empty())
                error("InvalidPairRecord");
            else if (!dev.HostTrusted(host))
                error("InvalidHostID");
        } else if (request == "Pair") {
            std::string host = PairRecordHostId(req.get());
            // The order of the tests matters: AnswerPair is asked only for a usable record on an
            // unlocked device, because the first call after an attach starts the dialog's delay.
            // With a delay of 2000 ms, the first Pair is answered as pending and the client has to
            // ask again after two seconds.
            Device::PairAnswer answer = Device::PairAnswer::Pending;
            if (host.empty()) {
                error("InvalidPairRecord");
            } else if (dev.locked()) {
                // The dialog shows only on an unlocked device.
                error("PasswordProtected");
            } else if ((answer = dev.AnswerPair()) == Device::PairAnswer::Pending) {
                error("PairingDialogResponsePending");
            } else if (answer == Device::PairAnswer::Denied) {
                error("UserDeniedPairing");
            } else {
                dev.TrustHost(host);
                std::string bag(32, '\0');
                // Fills the bag with a fixed pattern, 0x5A, 0x5B, 0x58 and so on to 0x45, so every
                // pairing returns the same bytes.
                for (size_t i = 0; i < bag.size(); ++i) bag[i] = static_cast<char>(0x5A ^ i);
                SetData(r, "EscrowBag", bag);
            }
        } else if (request == "Unpair") {
            std::string host = PairRecordHostId(req.get());
            // The host may be named in a PairRecord or directly in the request; the record wins
            // when both are there.
            if (host.empty()) {
                std::string direct;
                DictString(req.get(), "HostID", direct);
                host = direct;
            }
            if (host.empty() || !dev.HostTrusted(host))
                error("InvalidHostID");
            else
                dev.ForgetHost(host);
        } else if (request == "StartSession") {
            std::string host;
            if (!DictString(req.get(), "HostID", host) || host.empty()) {
                // An untrusted host is told InvalidHostID even while the device is locked, since
                // trust is tested before the lock.
                error("MissingHostID");
            } else if (!dev.HostTrusted(host)) {
                error("InvalidHostID");
            } else if (dev.opts.sessionRefused || dev.locked()) {
                error("PasswordProtected");
            } else {
                // A non-empty ID is what marks the session as open for StartService. Starting
                // another session on the same connection replaces it.
                sessionId = NewUuid();
                SetString(r, "SessionID", sessionId);
                SetBool(r, "EnableSessionSSL", false);
            }
        } else if (request == "StopSession") {
            sessionId.clear();
        } else if (request == "StartService") {
            std::string service;
            DictString(req.get(), "Service", service);
            if (sessionId.empty()) {
                error("SessionInactive");
            } else if (service != "com.apple.afc") {
                error("InvalidService");
            } else if (dev.opts.afcRefused) {
                error("ServiceProhibited");
            } else {
                // Must come before the reply goes out: the client may connect to the port as soon
                // as it reads it, and Device has to expect that connection by then.
                dev.ServiceStarted();
                SetString(r, "Service", service);
                SetUint(r, "Port", kAfcPort);
                SetBool(r, "EnableServiceSSL", false);
            }
        } else if (request == "Goodbye") {
            close = true;
        } else {
            error(request.empty() ? "MissingKey" : "InvalidRequest");
        }
        // The send is tested first, so Goodbye is still answered before the connection ends.
        if (!SendMessage(s, r) || close) return;
    }
}
