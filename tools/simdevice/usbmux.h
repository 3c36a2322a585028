// usbmuxd's plist protocol on one accepted connection.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string>

class Device;
class Stream;

struct ConnLog {
    uint64_t id = 0;
    std::string what;      // e.g. "ListDevices", "Connect lockdownd"
    uint64_t requests = 0;
    std::string udid;      // after a Connect: the phone the pipe reaches
};

// Serves the connection until the peer closes it, it turns into a device
// pipe that ends, or the device shuts down.
void ServeUsbmux(Device& dev, Stream& s, ConnLog& log);

// One framed plist message (XML, as the client parses nothing else).
bool SendMuxPlist(Stream& s, uint32_t tag, plist_t msg);
// An Attached/Detached/Paired event or a device list entry.
plist_t NewAttachedMessage(const std::string& udid, uint32_t deviceId);
