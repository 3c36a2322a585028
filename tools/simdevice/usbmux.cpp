/*
 * Answers usbmuxd plist requests on one connection: it reads a 16-byte header and a payload, acts
 * on the MessageType, and replies under the request's tag. ServeUsbmux runs that loop and the
 * helpers above it build and frame the replies. Listen and a successful Connect leave the loop for
 * good, because the socket then serves a subscriber or a raw device pipe instead of requests. The
 * other commands keep the connection open, while a failed read or send, or a malformed frame, ends
 * it.
 */
#include "usbmux.h"

#include "device.h"
#include "plistutil.h"
#include "stream.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <memory>
#include <vector>

// Served after a Connect: the raw pipe to lockdownd or AFC.
void ServeLockdown(Device& dev, Stream& s, ConnLog& log);
void ServeAfc(Device& dev, Stream& s, ConnLog& log);

namespace {

constexpr uint32_t kHeaderSize = 16;
// Bounds the length a peer can claim before the payload buffer is sized. It includes the header,
// so the largest payload is 1048576 - 16 = 1048560 bytes.
constexpr uint32_t kMaxMessage = 1 << 20;
constexpr uint32_t kMessagePlist = 8;

// usbmuxd result codes.
constexpr uint64_t kResultOk = 0;
constexpr uint64_t kResultBadCommand = 1;
constexpr uint64_t kResultBadDevice = 2;
constexpr uint64_t kResultConnRefused = 3;
constexpr uint64_t kResultInvalid = 22;  // EINVAL, as usbmuxd answers a malformed save

// Works byte by byte, so the wire order stays little-endian on any host: 316 (0x13C) becomes 3C 01
// 00 00.
void PutLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLE32(const unsigned char* p) {
    // The top byte is widened to unsigned first; as a promoted int, a value of 0x80 or more
    // shifted by 24 would reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Returns false when the reply could not be written, which callers take as the end of the
// connection.
bool SendResult(Stream& s, uint32_t tag, uint64_t number) {
    Plist msg(plist_new_dict());
    SetString(msg.get(), "MessageType", "Result");
    SetUint(msg.get(), "Number", number);
    return SendMuxPlist(s, tag, msg.get());
}

// Keeps counter names tame whatever a client sends.
std::string CounterName(const std::string& s) {
    // Names that are empty, longer than 40 characters or hold other characters share one counter,
    // so "List Devices" with its space counts as "other".
    if (s.empty() || s.size() > 40) return "other";
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return "other";
    return s;
}

void ServeListen(Device& dev, Stream& s) {
    // A subscriber that stops reading must not stall events for everyone.
    timeval tv{2, 0};
    // With this timeout a blocked send on the socket gives up after two seconds instead of waiting
    // without limit.
    setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto listener = std::make_shared<Listener>(s);
    dev.AddListener(listener);
    // Nothing more is expected from a subscriber; wait for it to go away.
    char buf[256];
    // Received bytes are discarded. recv returns 0 when the peer closes and a negative value on
    // error, and either ends the wait.
    while (recv(s.fd(), buf, sizeof buf, 0) > 0) {
    }
    // Unregisters before returning, while the stream the listener was built on still exists.
    dev.RemoveListener(listener);
}

}  // namespace

bool SendMuxPlist(Stream& s, uint32_t tag, plist_t msg) {
    std::string xml = ToXml(msg);
    unsigned char header[kHeaderSize];
    // The length field counts the header too: 300 bytes of XML are announced as 316.
    PutLE32(header, static_cast<uint32_t>(kHeaderSize + xml.size()));
    PutLE32(header + 4, 1);
    PutLE32(header + 8, kMessagePlist);
    PutLE32(header + 12, tag);
    return s.Write(header, sizeof header, xml.data(), xml.size());
}

// The caller owns the returned plist. Properties becomes part of it through plist_dict_set_item,
// so freeing the message frees both.
plist_t NewAttachedMessage(const std::string& udid, uint32_t deviceId) {
    plist_t props = plist_new_dict();
    SetUint(props, "ConnectionSpeed", 480000000);
    SetString(props, "ConnectionType", "USB");
    SetUint(props, "DeviceID", deviceId);
    SetUint(props, "LocationID", 0);
    SetUint(props, "ProductID", 0x12A8);
    SetString(props, "SerialNumber", udid);
    plist_t msg = plist_new_dict();
    SetUint(msg, "DeviceID", deviceId);
    SetString(msg, "MessageType", "Attached");
    plist_dict_set_item(msg, "Properties", props);
    return msg;
}

void ServeUsbmux(Device& dev, Stream& s, ConnLog& log) {
    std::vector<char> payload;
    for (;;) {
        unsigned char header[kHeaderSize];
        if (!s.Read(header, sizeof header)) return;
        uint32_t length = GetLE32(header);
        uint32_t message = GetLE32(header + 8);
        uint32_t tag = GetLE32(header + 12);
        // The lower bound must hold before the subtraction below: a length of 10 minus 16 would
        // wrap to 4294967290. After a bad header the start of the next frame is unknown, so the
        // connection ends without a reply.
        if (length < kHeaderSize || length > kMaxMessage || message != kMessagePlist) {
            log.what += " (malformed frame)";
            return;
        }
        payload.resize(length - kHeaderSize);
        if (!s.Read(payload.data(), payload.size())) return;
        Plist req = ParseDict(payload.data(), payload.size());
        std::string type;
        if (!req || !DictString(req.get(), "MessageType", type)) {
            log.what += " (malformed message)";
            return;
        }
        ++log.requests;
        // The log text stops growing once it reaches 200 characters, so a long-lived connection
        // cannot extend it without end.
        if (log.what.size() < 200) log.what += (log.what.empty() ? "" : " ") + CounterName(type);
        dev.Count("usbmux_requests_" + CounterName(type));

        if (type == "ListDevices") {
            Plist reply(plist_new_dict());
            plist_t list = plist_new_array();
            // Each entry pairs the device id with its udid, in the opposite order to
            // NewAttachedMessage's parameters. The array takes over the new message.
            for (const auto& present : dev.PresentDevices())
                plist_array_append_item(list, NewAttachedMessage(present.second, present.first));
            plist_dict_set_item(reply.get(), "DeviceList", list);
            if (!SendMuxPlist(s, tag, reply.get())) return;
        } else if (type == "Listen") {
            ServeListen(dev, s);
            return;
        } else if (type == "Connect") {
            uint64_t id = 0, port = 0;
            if (!DictUint(req.get(), "DeviceID", id) || !DictUint(req.get(), "PortNumber", port)) {
                if (!SendResult(s, tag, kResultBadCommand)) return;
                continue;
            }
            // Clients store the port in network byte order.
            uint16_t p = static_cast<uint16_t>(((port & 0xFF) << 8) | ((port >> 8) & 0xFF));
            bool isAfc = false;
            // A larger id is refused before the cast, which would otherwise turn 4294967297 into
            // device 1.
            ConnectResult r = id > UINT32_MAX ? ConnectResult::BadDevice
                                              : dev.ConnectPipe(static_cast<uint32_t>(id), p, s.fd(), isAfc, log.udid);
            if (r != ConnectResult::Ok) {
                log.what += r == ConnectResult::BadDevice ? " (no such device)" : " (refused)";
                if (!SendResult(s, tag, r == ConnectResult::BadDevice ? kResultBadDevice : kResultConnRefused)) return;
                continue;
            }
            // The Result is the last framed message; what follows on the socket belongs to the
            // service.
            if (SendResult(s, tag, kResultOk)) {
                log.what += isAfc ? " afc" : " lockdownd";
                if (isAfc)
                    ServeAfc(dev, s, log);
                else
                    ServeLockdown(dev, s, log);
            }
            // Undoes the successful ConnectPipe, also when the Result could not be sent.
            dev.ClosePipe(s.fd());
            return;
        } else if (type == "ReadBUID") {
            Plist reply(plist_new_dict());
            SetString(reply.get(), "BUID", dev.buid);
            if (!SendMuxPlist(s, tag, reply.get())) return;
        } else if (type == "ReadPairRecord") {
            std::string id, data;
            // A request without an id and an id without a record get the same answer.
            if (DictString(req.get(), "PairRecordID", id) && dev.ReadPairRecord(id, data)) {
                Plist reply(plist_new_dict());
                SetData(reply.get(), "PairRecordData", data);
                if (!SendMuxPlist(s, tag, reply.get())) return;
            } else if (!SendResult(s, tag, kResultBadDevice)) {
                return;
            }
        } else if (type == "SavePairRecord") {
            std::string id, data;
            uint64_t deviceId = 0;
            bool hasDeviceId = DictUint(req.get(), "DeviceID", deviceId);
            uint64_t result = kResultInvalid;
            // The data must itself parse as a plist dictionary. The parsed form is only a check;
            // the received bytes are what is saved.
            if (DictString(req.get(), "PairRecordID", id) && !id.empty() && DictData(req.get(), "PairRecordData", data) &&
                ParseDict(data.data(), data.size())) {
                dev.SavePairRecord(id, data, hasDeviceId, deviceId);
                result = kResultOk;
            }
            if (!SendResult(s, tag, result)) return;
        } else if (type == "DeletePairRecord") {
            std::string id;
            bool ok = DictString(req.get(), "PairRecordID", id) && dev.DeletePairRecord(id);
            if (!SendResult(s, tag, ok ? kResultOk : kResultBadDevice)) return;
        } else if (type == "ListListeners") {
            Plist reply(plist_new_dict());
            plist_dict_set_item(reply.get(), "ListenerList", plist_new_array());
            if (!SendMuxPlist(s, tag, reply.get())) return;
        } else {
            // An unknown command gets an error result but does not cost the client its connection.
            if (!SendResult(s, tag, kResultBadCommand)) return;
        }
    }
}
