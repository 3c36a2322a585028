/* Preloaded into the program by a command-line test: notes in the file
 * $TUNESLUICE_GETENV_LOG every lookup of the variables that name a display,
 * which the command line must never make. Not for the sanitizer build, whose
 * runtime must be the first library loaded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static char* (*real_getenv)(const char*);

static void note(const char* name) {
    const char* log = real_getenv("TUNESLUICE_GETENV_LOG");
    if (!log) return;
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, name, strlen(name)) < 0 || write(fd, "\n", 1) < 0) {
        /* nothing more to do */
    }
    close(fd);
}

static char* lookup(const char* name) {
    if (!real_getenv) real_getenv = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
    if (name && (strcmp(name, "DISPLAY") == 0 || strcmp(name, "WAYLAND_DISPLAY") == 0)) note(name);
    return real_getenv(name);
}

char* getenv(const char* name) {
    return lookup(name);
}

char* secure_getenv(const char* name) {
    return lookup(name);
}
