// Moving one file's bytes from the device to the disk. No window.
#pragma once

#include "device/mobiledevice/MobileDevice.h"

#include <cstdint>
#include <functional>
#include <string>

// Result codes of copying one track.
enum {
    kCopyDone = 0,
    kCopyTargetFailed = 3,  // the target could not be created or written
    kCopySourceFailed = 4,  // no extension, or the device file could not be opened or read
    kCopyDeclined = 5,      // the user kept the existing file
};

// Bytes asked of the device per read.
constexpr uint32_t kCopyBlock = 10240;

// Copies the device file `source` to `target` through `afc`, reading blocks of
// kCopyBlock bytes until the device reports the end of the file; `onBlock`
// runs after each block is written, with its length.
//
// The bytes go to a hidden temporary file beside the target, which takes the
// target's place only once the whole file arrived and was written. On
// any failure the temporary file is removed and an existing target stays as
// it was, so no partial file ever looks copied. Prints one line per failure.
int TransferDeviceFile(afc_connection* afc, const std::string& source, const std::string& target,
                       const std::function<void(uint32_t)>& onBlock);
