// Temporary folders and a private HOME for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A fresh folder below TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

private:
    std::string m_path;
};

// Points HOME at a fresh temporary folder (or unsets it) for its lifetime;
// XDG_CACHE_HOME and XDG_CONFIG_HOME are unset meanwhile, so that the
// program's own folders are those in that HOME.
class ScopedHome {
public:
    explicit ScopedHome(bool set = true);
    ~ScopedHome();
    const std::string& path() const { return m_dir.path(); }
    std::string operator/(const std::string& rel) const { return m_dir / rel; }

private:
    TempDir m_dir;
    std::vector<std::pair<std::string, std::string>> m_old;  // the variables as they were
};

// Small file helpers.
bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool PathExists(const std::string& path);
// Every path below a folder (files and folders), relative, sorted.
std::string ListTree(const std::string& root);
// ListTree without the backup's own folder (.tunesluice/, which holds the
// backup record): the copies and what else is there.
std::string ListCopies(const std::string& root);
