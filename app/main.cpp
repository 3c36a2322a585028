#include "app/cli.h"
#include "common/diag.h"
#include "common/slices.h"

#ifdef TUNESLUICE_WINDOW
#include "app/WidgetsApp.h"
#endif

#include <cstdio>
#include <cstdlib>

#ifndef TUNESLUICE_VERSION
#error "the version comes from the build"
#endif

#ifdef TUNESLUICE_WINDOW
wxIMPLEMENT_APP_NO_MAIN(WidgetsApp);
#endif

namespace {

// Standard output may be a closed pipe or a full disk: an answer that was not
// written is a failure, not a success.
int Answer(const char* text) {
    diag::Put(text);
    return std::ferror(stdout) ? EXIT_FAILURE : EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own options are answered here, before the toolkit opens
    // a display, so they work on a console, over ssh and from a timer; the
    // backup and the list run without any display at all. Everything else
    // is refused: the desktop entry passes no arguments, and the toolkit's
    // own options (--display and the like) are better given by the
    // environment (DISPLAY, WAYLAND_DISPLAY) than by a second parser that
    // reports its errors in a window.
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(argc, argv, &line, &error)) {
        std::fprintf(stderr, "tunesluice: %s\n%s", error.c_str(), kUsageText);
        return kExitUsage;
    }
    switch (line.mode) {
    case CommandLine::Mode::kHelp: return Answer(kUsageText);
    case CommandLine::Mode::kVersion: return Answer("tunesluice (Halvorn Tunesluice) " TUNESLUICE_VERSION "\n");
    case CommandLine::Mode::kBackup:
    case CommandLine::Mode::kList: return RunCommandLine(line);
    case CommandLine::Mode::kWindow: break;
    }

#ifdef TUNESLUICE_WINDOW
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
#else
    // A build without the window (the sanitizer build) has the command line
    // alone.
    std::fprintf(stderr, "tunesluice: this build has no window; use --backup or --list\n%s", kUsageText);
    return kExitUsage;
#endif
}
