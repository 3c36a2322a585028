// Device discovery and session: the process-wide device state and the entry
// points the windows call. Everything here runs on the GUI thread: the device
// library delivers its callbacks there.
#pragma once

#include "device/mobiledevice/MobileDevice.h"

#include <cstdio>
#include <string>

// True once an attached device has an open session; a detach leaves it set.
extern bool connected;
// The device the last normal-mode notification named.
extern am_device* iPhone;
// The AFC connection every file access goes through, or null.
extern afc_connection* hAFC;
// True while a device is attached in recovery mode.
extern bool rconnected;
// The device library's private recovery-command routine.
extern int (*wsendCommandToDevice)(am_recovery_device* device, const char* command);

// Loads the device library and subscribes to both notification streams:
// 0 when both are registered, 1 on any failure.
int afc_main();
// Connects to iPhone, checks its pairing and starts a session: 1 when open.
int connect();
// Opens hAFC on the session: 0 when open, 1 otherwise.
int open_afc();
// Closes hAFC if open and clears it; always 1.
int sh_exit();

void device_notification_callback(am_device_notification_callback_info* info);
void recovery_connect_callback(am_recovery_device* device);
void recovery_disconnect_callback(am_recovery_device* device);
void dfu_connect_callback(am_recovery_device* device);
void dfu_disconnect_callback(am_recovery_device* device);
int sendCommandToDevice(am_recovery_device* device, const char* command);

// The recovery console: prompts, reads lines from `in` and sends each
// non-empty one to the device, while rconnected is set. Ends at the end of
// the input.
void recovery_console(am_recovery_device* device, FILE* in);

// Diagnostic printers.
void describe255(const void* object);
void hexdump(const void* data, int length);
void GhettoCFStringPrint(const char* text);

// Where afc_main finds the device library: $TUNESLUICE_MOBILEDEVICE when set,
// else the library's place relative to the running program (the build tree
// and the installed tree have the same layout).
std::string mobiledevice_path();

// Ends both notification streams, closes hAFC and clears the device state.
// The program never calls it (notifications last as long as the process);
// tests do, between cases.
void afc_shutdown();
