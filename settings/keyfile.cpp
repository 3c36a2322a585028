#include "settings/keyfile.h"

#include "common/diag.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

KeyFile g_keys;

KeyFile::KeyFile() : m_file(g_key_file_new()) {}

KeyFile::~KeyFile() {
    g_key_file_free(m_file);
}

std::string KeyFile::Path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/tunesluice/tunesluice.conf";
    const char* home = std::getenv("HOME");
    struct stat st;
    if (!home || home[0] != '/' || stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return std::string(home) + "/.config/tunesluice/tunesluice.conf";
}

bool KeyFile::Load() {
    const std::string path = Path();
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
        diag::Say("Not reading %s: %s", path.c_str(), error ? error->message : "it is no key file");
        if (error) g_error_free(error);
        g_key_file_free(file);
        return false;
    }
    g_key_file_free(m_file);
    m_file = file;
    return true;
}

bool KeyFile::Save() {
    std::string path = Path();
    if (path.empty()) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A link to a regular file is written through, as the record is;
        // anything else is not the program's to replace.
        if (!S_ISLNK(st.st_mode) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        char* target = realpath(path.c_str(), nullptr);
        if (!target) return false;
        path = target;
        std::free(target);
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string parent = folder.substr(0, folder.rfind('/'));
    mkdir(parent.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    gsize length = 0;
    gchar* data = g_key_file_to_data(m_file, &length, nullptr);
    GError* error = nullptr;
    // g_file_set_contents writes a new file and moves it into place.
    const bool saved = g_file_set_contents(path.c_str(), data, static_cast<gssize>(length), &error);
    if (!saved) diag::Say("Cannot save %s: %s", path.c_str(), error ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_free(data);
    return saved;
}

void KeyFile::Clear() {
    g_key_file_free(m_file);
    m_file = g_key_file_new();
}

bool KeyFile::Has(const char* group, const char* key) const {
    return g_key_file_has_key(m_file, group, key, nullptr);
}

std::string KeyFile::String(const char* group, const char* key, const std::string& fallback) const {
    gchar* value = g_key_file_get_string(m_file, group, key, nullptr);
    if (!value) return fallback;
    std::string text(value);
    g_free(value);
    return text;
}

int KeyFile::Int(const char* group, const char* key, int fallback) const {
    GError* error = nullptr;
    const int value = g_key_file_get_integer(m_file, group, key, &error);
    if (!error) return value;
    g_error_free(error);
    return fallback;
}

bool KeyFile::Bool(const char* group, const char* key, bool fallback) const {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(m_file, group, key, &error);
    if (!error) return value != FALSE;
    g_error_free(error);
    return fallback;
}

void KeyFile::SetString(const char* group, const char* key, const std::string& value) {
    g_key_file_set_string(m_file, group, key, value.c_str());
}

void KeyFile::SetInt(const char* group, const char* key, int value) {
    g_key_file_set_integer(m_file, group, key, value);
}

void KeyFile::SetBool(const char* group, const char* key, bool value) {
    g_key_file_set_boolean(m_file, group, key, value ? TRUE : FALSE);
}
