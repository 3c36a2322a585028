// The device library as the program sees it. afc_main opens the library with
// the dynamic loader and binds it here; from then on the MobileDevice
// operations declared in device/mobiledevice/MobileDevice.h reach it. Before
// that (or with a library that lacks one), each operation fails with
// kAMDNotLoadedError and hands out nothing.
#pragma once

#include "device/mobiledevice/MobileDevice.h"

// Looks every operation up in an opened library.
void framework_bind(void* handle);
