#include "tests/support/temp.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);  // tests make folders unwritable on purpose
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") RemoveTree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void Collect(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out.push_back(r + "/");
            Collect(root, r, out);
        } else {
            out.push_back(r);
        }
    }
    closedir(d);
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tunesluice-test.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

TempDir::~TempDir() {
    RemoveTree(m_path);
}

namespace {

// What makes up the home as the program sees it: HOME, and the XDG folders,
// which default to folders in HOME when unset.
const char* const kHomeVariables[] = {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};

}  // namespace

ScopedHome::ScopedHome(bool set) {
    for (const char* name : kHomeVariables) {
        if (const char* old = std::getenv(name)) m_old.emplace_back(name, old);
        unsetenv(name);
    }
    if (set) setenv("HOME", m_dir.path().c_str(), 1);
}

ScopedHome::~ScopedHome() {
    for (const char* name : kHomeVariables) unsetenv(name);
    for (const auto& [name, value] : m_old) setenv(name.c_str(), value.c_str(), 1);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool PathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string ListTree(const std::string& root) {
    std::vector<std::string> all;
    Collect(root, "", all);
    std::sort(all.begin(), all.end());
    std::string out;
    for (auto& p : all) out += p + "\n";
    return out;
}

std::string ListCopies(const std::string& root) {
    std::istringstream lines(ListTree(root));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        const size_t own = line.find(".tunesluice/");
        if (own != std::string::npos && (own == 0 || line[own - 1] == '/')) continue;
        out += line + "\n";
    }
    return out;
}
