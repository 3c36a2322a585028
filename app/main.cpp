#include "app/WidgetsApp.h"

#include <cstdlib>

wxIMPLEMENT_APP_NO_MAIN(WidgetsApp);

int main(int argc, char** argv) {
    // The windows draw nothing with OpenGL; without this, GTK probes it at
    // start and keeps the driver (over 40 MB with a software renderer) loaded.
    // A value the user set wins.
    setenv("GDK_GL", "disable", 0);
    return wxEntry(argc, argv);
}
