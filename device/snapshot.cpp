#include "device/snapshot.h"

#include "common/diag.h"
#include "device/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

std::string copy_root;
std::vector<std::string> g_fileList;

namespace {

using diag::Put;
using diag::Say;

constexpr size_t kTransferBuffer = 1024000;
constexpr uint32_t kBlock = 10240;
// Local paths are limited to what a 1024-byte buffer holds.
constexpr size_t kPathLimit = 1023;

// A database file of any device generation: iTunesDB (iPhone OS 1-2),
// iTunesCDB (3-4), MediaLibrary.sqlitedb (iOS 5 and later; the name also
// covers its -wal, which may hold the newest changes, and its -shm), and the
// artwork. A case-sensitive test on the whole path, folders included.
bool IsDatabaseFile(const std::string& path) {
    static const char* const kNames[] = {"ArtworkDB", "iTunesDB", "iTunesCDB", "MediaLibrary.sqlitedb"};
    for (const char* name : kNames)
        if (path.find(name) != std::string::npos) return true;
    return false;
}

// A name from the device becomes one component of a local path: names that
// would step out of their folder, or into several, are not followed.
bool IsPlainName(const char* name) {
    return *name && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && !std::strchr(name, '/');
}

// A decimal size; anything else, or a size beyond int, cannot be told.
int ParseSize(const char* text) {
    if (!*text) return 0;
    unsigned long long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > INT_MAX) return 0;
    }
    return static_cast<int>(value);
}

// Local path of a database file, or empty when it must be skipped.
std::string LocalPath(const std::string& devicePath) {
    if (copy_root.empty()) return std::string();
    std::string local = copy_root + devicePath;
    return local.size() > kPathLimit ? std::string() : local;
}

void CopyBlocks(afc_file_ref file, FILE* out, int size, std::vector<char>& buffer) {
    uint32_t remaining = static_cast<uint32_t>(size);
    uint32_t length = kBlock;
    if (AFCFileRefRead(hAFC, file, buffer.data(), &length) != 0) return;
    for (;;) {
        // An empty read is the end of the file, whatever size was told.
        if (length == 0) return;
        Put(".");
        // A file longer than told is cut at the told size.
        uint32_t take = length < remaining ? length : remaining;
        std::fwrite(buffer.data(), 1, take, out);
        remaining -= take;
        if (remaining == 0) return;
        length = kBlock;
        if (AFCFileRefRead(hAFC, file, buffer.data(), &length) != 0) return;
    }
}

}  // namespace

int sh_dump() {
    g_fileList.clear();
    Say("Entering sh_dump");
    std::deque<std::string> work{std::string()};
    while (!work.empty()) {
        const std::string& entry = work.front();
        afc_directory* folder = nullptr;
        if (AFCDirectoryOpen(hAFC, entry.empty() ? "/" : entry.c_str(), &folder) != 0) {
            g_fileList.push_back(entry);
        } else {
            for (;;) {
                const char* name = nullptr;
                // A failed read ends the listing like its end does.
                if (AFCDirectoryRead(hAFC, folder, &name) != 0 || !name) break;
                if (IsPlainName(name)) work.push_back(entry + "/" + name);
            }
            AFCDirectoryClose(hAFC, folder);
        }
        work.pop_front();
    }
    return 1;
}

int get_file_size(afc_connection* connection, const char* devicePath) {
    afc_dictionary* info = nullptr;
    if (AFCFileInfoOpen(connection, devicePath, &info) != 0) return 0;
    int size = 0;
    for (;;) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (AFCKeyValueRead(info, &key, &value) != 0 || !key || !value) break;
        if (std::strcmp(key, "st_size") == 0) {
            size = ParseSize(value);
            break;
        }
    }
    AFCKeyValueClose(info);
    return size;
}

int sh_copy_iTunes_Control() {
    std::vector<char> buffer(kTransferBuffer);
    for (const std::string& devicePath : g_fileList) {
        if (!IsDatabaseFile(devicePath)) continue;
        std::string local = LocalPath(devicePath);
        if (local.empty()) continue;
        int size = get_file_size(hAFC, devicePath.c_str());
        if (size <= 0) continue;
        afc_file_ref file = 0;
        int ret = AFCFileRefOpen(hAFC, devicePath.c_str(), 2, &file);
        if (ret != 0) {
            Say("Error opening %s , ret code is %d", devicePath.c_str(), ret);
            continue;
        }
        mkdir_with_parent(local.substr(0, local.rfind('/') + 1).c_str(), 0777);
        if (FILE* out = std::fopen(local.c_str(), "wb")) {
            CopyBlocks(file, out, size, buffer);
            Put("\n");
            std::fclose(out);
        }
        AFCFileRefClose(hAFC, file);
    }
    return 0;
}

int sh_remove_dump() {
    for (const std::string& devicePath : g_fileList) {
        if (!IsDatabaseFile(devicePath)) continue;
        std::string local = LocalPath(devicePath);
        if (!local.empty()) unlink(local.c_str());
    }
    for (const std::string& devicePath : g_fileList) {
        if (!IsDatabaseFile(devicePath)) continue;
        std::string path = LocalPath(devicePath);
        if (path.empty()) continue;
        while (path.find('/') != std::string::npos && path.size() > copy_root.size()) {
            path.resize(path.rfind('/'));
            Say("REMOVING dir %s", path.c_str());
            rmdir(path.c_str());
        }
    }
    return 0;
}

int mkdir_with_parent(const char* path, int mode) {
    if (!path || !*path) return -1;
    std::string copy(path);
    size_t start = 0;
    if (copy[0] == '/' || copy[0] == '\\')
        start = 1;
    else if (copy.size() >= 3 && std::isalpha(static_cast<unsigned char>(copy[0])) && copy[1] == ':' && copy[2] == '\\')
        start = 3;
    for (size_t i = start; i < copy.size(); ++i) {
        // A run of separators counts as one.
        if (copy[i] == '/' && i > start && copy[i - 1] != '/') mkdir(copy.substr(0, i).c_str(), static_cast<mode_t>(mode));
    }
    mkdir(copy.c_str(), static_cast<mode_t>(mode));
    return 0;
}
