// The copy job's window side.
#pragma once

// What shows the destination folder when the job ends; the folder is passed
// as one argument, never through a shell.
extern const char* g_folderOpener;  // "xdg-open"

// The status line while the list is of another iPhone than the one connected.
extern const char kOtherDeviceText[];
