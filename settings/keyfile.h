// Settings the 84-byte settings record has no room for, in a key file of
// the program's own: $XDG_CONFIG_HOME/tunesluice/tunesluice.conf, or
// ~/.config/tunesluice/tunesluice.conf when XDG_CONFIG_HOME is unset or not
// an absolute path. Groups and keys as GLib's key files have them. The
// record and its file stay as they are.
#pragma once

#include <string>

class KeyFile {
public:
    KeyFile();
    ~KeyFile();
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;

    // Reads the file when it is a regular file (or a link to one) that
    // holds a key file; anything else there counts as no file, and is never
    // replaced. False when there was none to read.
    bool Load();
    // Writes the file whole or not at all (a new file then moved into its
    // place), making its folder when missing; never without a usable HOME,
    // and never over anything but a regular file. False when it could not.
    bool Save();

    // Forgets every group, as a KeyFile that read no file.
    void Clear();

    bool Has(const char* group, const char* key) const;
    std::string String(const char* group, const char* key, const std::string& fallback = std::string()) const;
    int Int(const char* group, const char* key, int fallback) const;
    bool Bool(const char* group, const char* key, bool fallback) const;
    void SetString(const char* group, const char* key, const std::string& value);
    void SetInt(const char* group, const char* key, int value);
    void SetBool(const char* group, const char* key, bool value);

    // Where the file is, or empty when there is no usable place for it.
    static std::string Path();

private:
    struct _GKeyFile* m_file;
};

// The program's key file, read at start-up.
extern KeyFile g_keys;
