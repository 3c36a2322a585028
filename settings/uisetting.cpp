#include "settings/uisetting.h"

#include "common/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

UI_SETTING g_ui;

namespace {
bool g_fileRead = false;
}  // namespace

bool uisetting_file_read() {
    return g_fileRead;
}

namespace {

// The file holds little-endian words whatever the host; convert in place.
void to_file_order(UI_SETTING& s) {
    for (int i = 0; i < UI_SETTING_WORDS; ++i) {
        uint32_t v = static_cast<uint32_t>(ui_word(s, i));
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        std::memcpy(&ui_word(s, i), b, 4);
    }
}

void from_file_order(UI_SETTING& s, int words) {
    for (int i = 0; i < words; ++i) {
        unsigned char b[4];
        std::memcpy(b, &ui_word(s, i), 4);
        ui_word(s, i) =
            static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    }
}

}  // namespace

std::string uisetting_path() {
    // Without a usable HOME there is no settings file: a relative or empty
    // one would put it wherever the program was started, "/" included.
    const char* home = std::getenv("HOME");
    const char* why = nullptr;
    struct stat st;
    if (home == nullptr)
        why = "is not set";
    else if (*home == '\0')
        why = "is empty";
    else if (*home != '/')
        why = "is not an absolute path";
    else if (stat(home, &st) != 0 || !S_ISDIR(st.st_mode))
        why = "is not a folder";
    if (why == nullptr) return std::string(home) + "/iphone.backup.ini";
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        if (home && *home)
            diag::Say("HOME (%s) %s: the settings are neither read nor saved.", home, why);
        else
            diag::Say("HOME %s: the settings are neither read nor saved.", why);
    }
    return std::string();
}

int _init_uisetting(UI_SETTING* setting) {
    for (int i = 0; i < UI_SETTING_WORDS; ++i) ui_word(*setting, i) = 1;
    setting->reserved = 0;
    return 1;
}

namespace {

// Opens the settings file only if it is a regular file: without blocking, so
// that a FIFO or a device in its place cannot hold the program up, and checked
// after opening, so that nothing else is read or written in its place.
int OpenRegular(const std::string& path, int flags) {
    if (path.empty()) return -1;
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int _load_uisetting() {
    _init_uisetting(&g_ui);
    g_fileRead = false;
    const int fd = OpenRegular(uisetting_path(), O_RDONLY);
    if (fd < 0) return 0;
    g_fileRead = true;
    UI_SETTING temp;
    _init_uisetting(&temp);
    size_t n = 0;
    while (n < sizeof temp) {
        ssize_t got = read(fd, reinterpret_cast<char*>(&temp) + n, sizeof temp - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    if (n % 4 == 0) {
        from_file_order(temp, static_cast<int>(n / 4));
        std::memcpy(&g_ui, &temp, n);
    }
    close(fd);
    return 1;
}

int _save_uisetting() {
    const int fd = OpenRegular(uisetting_path(), O_WRONLY | O_CREAT);
    if (fd < 0) return 0;
    UI_SETTING out = g_ui;
    to_file_order(out);
    if (ftruncate(fd, 0) == 0) {
        size_t n = 0;
        while (n < sizeof out) {
            ssize_t put = write(fd, reinterpret_cast<const char*>(&out) + n, sizeof out - n);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            n += static_cast<size_t>(put);
        }
    }
    close(fd);
    return 0;
}
