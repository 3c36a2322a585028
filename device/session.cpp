#include "device/session.h"

bool connected = false;
afc_connection* hAFC = nullptr;

// No device layer yet: nothing is ever found.
int afc_main() {
    connected = false;
    return 1;
}

int open_afc() {
    return 1;
}

int sh_exit() {
    hAFC = nullptr;
    return 1;
}
