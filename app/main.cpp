#include "app/WidgetsApp.h"
#include "common/diag.h"
#include "common/slices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef TUNESLUICE_VERSION
#error "the version comes from the build"
#endif

wxIMPLEMENT_APP_NO_MAIN(WidgetsApp);

namespace {

const char kUsage[] =
    "Usage: tunesluice [--help | --version]\n"
    "Copy the music and video on an iPhone or iPod touch to $HOME/iphone.backup/.\n"
    "Waits for a device, then opens the window; see tunesluice(1).\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the name and version and exit\n";

// Standard output may be a closed pipe or a full disk: an answer that was not
// written is a failure, not a success.
int Answer(const char* text) {
    diag::Put(text);
    return std::ferror(stdout) ? EXIT_FAILURE : EXIT_SUCCESS;
}

int Refuse(const char* what, const char* arg) {
    std::fprintf(stderr, "tunesluice: %s '%s'\n%s", what, arg, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own options are answered here, before the toolkit opens
    // a display, so they work on a console and over ssh. Everything else is
    // refused: the desktop entry passes no arguments, and the toolkit's own
    // options (--display and the like) are better given by the environment
    // (DISPLAY, WAYLAND_DISPLAY) than by a second parser that reports its
    // errors in a window.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return Answer(kUsage);
        if (std::strcmp(arg, "--version") == 0)
            return Answer("tunesluice (Halvorn Tunesluice) " TUNESLUICE_VERSION "\n");
        if (arg[0] == '-' && arg[1] != '\0') return Refuse("unknown option", arg);
        return Refuse("unexpected argument", arg);
    }

    AllocateGLibListsWithMalloc(argv);

    // The windows draw nothing with OpenGL; without this, GTK probes it at
    // start and keeps the driver (over 40 MB with a software renderer) loaded.
    // A value the user set wins. It is for this program alone: GTK reads it
    // as it starts, and the application removes it again then.
    if (std::getenv("GDK_GL") == nullptr) {
        setenv("GDK_GL", "disable", 1);
        WidgetsApp::s_unsetGdkGl = true;
    }
    return wxEntry(argc, argv);
}
