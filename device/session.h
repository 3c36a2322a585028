// Device discovery and session: the process-wide device state and the entry
// points the windows call. Everything here runs on the GUI thread.
#pragma once

struct afc_connection;

extern bool connected;
extern afc_connection* hAFC;

int afc_main();
int open_afc();
int sh_exit();
