// AFC over an opened service: folders, file information and reading files.
// Nothing here can write to a device.
#include "device/mobiledevice/internal.h"

#include <algorithm>
#include <mutex>

struct afc_directory {
    uint32_t kind;
    char** names;  // as libimobiledevice returns them; null-terminated
    size_t next;
};

struct afc_dictionary {
    uint32_t kind;
    char** pairs;  // key, value, key, value ..., null
    size_t next;
};

namespace {

// 0 when the connection can carry requests, with `lock` holding it for the
// call; else why not. A connection whose device has gone fails here, before
// anything reaches a socket.
int Acquire(afc_connection* c, std::unique_lock<std::mutex>& lock) {
    if (!c || c->kind == md::kClosedConnection) return kAMDNotOpenError;
    if (c->kind != md::kConnection) return kAMDInvalidArgumentError;
    if (int status = c->releasing) return status;
    lock = std::unique_lock<std::mutex>(c->mutex);
    // Released (closed, or its device gone) while this thread waited.
    if (c->detached) return kAMDDeviceDetachedError;
    return c->afc ? 0 : kAMDNotOpenError;
}

}  // namespace

extern "C" {

int AFCConnectionOpen(afc_connection* handle, unsigned int, afc_connection** connection) {
    if (!handle || handle->kind != md::kConnection || !connection) return kAMDInvalidArgumentError;
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (handle->detached) return kAMDDeviceDetachedError;
    if (!handle->afc) {
        int rc = afc_client_new(handle->device->idevice, handle->service, &handle->afc);
        if (rc != AFC_E_SUCCESS) {
            handle->afc = nullptr;
            return rc;
        }
    }
    *connection = handle;
    return 0;
}

int AFCConnectionClose(afc_connection* connection) {
    if (!connection || connection->kind != md::kConnection) return kAMDInvalidArgumentError;
    md::ReleaseConnection(connection, false);  // after a call in flight
    auto& open = connection->device->connections;
    open.erase(std::remove(open.begin(), open.end(), connection), open.end());
    // The record stays: a copy of the pointer kept elsewhere gets
    // kAMDNotOpenError, never freed memory.
    connection->kind = md::kClosedConnection;
    return 0;
}

int AFCDirectoryOpen(afc_connection* connection, const char* path, afc_directory** folder) {
    if (!path || !folder) return kAMDInvalidArgumentError;
    std::unique_lock<std::mutex> lock;
    if (int status = Acquire(connection, lock)) return status;
    char** names = nullptr;
    int rc = afc_read_directory(connection->afc, path, &names);
    if (rc != AFC_E_SUCCESS) {
        if (names) afc_dictionary_free(names);
        return rc;
    }
    *folder = new afc_directory{md::kFolder, names, 0};
    return 0;
}

int AFCDirectoryRead(afc_connection*, afc_directory* folder, const char** name) {
    if (!folder || folder->kind != md::kFolder || !name) return kAMDInvalidArgumentError;
    // The whole listing came in one reply; an empty listing has no array.
    if (!folder->names || !folder->names[folder->next]) {
        *name = nullptr;
        return 0;
    }
    *name = folder->names[folder->next++];
    return 0;
}

int AFCDirectoryClose(afc_connection*, afc_directory* folder) {
    if (!folder || folder->kind != md::kFolder) return kAMDInvalidArgumentError;
    if (folder->names) afc_dictionary_free(folder->names);
    folder->kind = 0;
    delete folder;
    return 0;
}

int AFCFileInfoOpen(afc_connection* connection, const char* path, afc_dictionary** info) {
    if (!path || !info) return kAMDInvalidArgumentError;
    std::unique_lock<std::mutex> lock;
    if (int status = Acquire(connection, lock)) return status;
    char** pairs = nullptr;
    int rc = afc_get_file_info(connection->afc, path, &pairs);
    if (rc != AFC_E_SUCCESS) {
        if (pairs) afc_dictionary_free(pairs);
        return rc;
    }
    *info = new afc_dictionary{md::kInfo, pairs, 0};
    return 0;
}

int AFCKeyValueRead(afc_dictionary* info, const char** key, const char** value) {
    if (!info || info->kind != md::kInfo || !key || !value) return kAMDInvalidArgumentError;
    *key = *value = nullptr;
    if (!info->pairs || !info->pairs[info->next] || !info->pairs[info->next + 1]) return 0;
    *key = info->pairs[info->next];
    *value = info->pairs[info->next + 1];
    info->next += 2;
    return 0;
}

int AFCKeyValueClose(afc_dictionary* info) {
    if (!info || info->kind != md::kInfo) return kAMDInvalidArgumentError;
    if (info->pairs) afc_dictionary_free(info->pairs);
    info->kind = 0;
    delete info;
    return 0;
}

int AFCFileRefOpen(afc_connection* connection, const char* path, uint64_t mode, afc_file_ref* file) {
    if (!path || !file) return kAMDInvalidArgumentError;
    // The program only reads: the read modes open read-only on the wire,
    // anything that could create, truncate or write is refused here.
    if (mode != 1 && mode != 2) return kAMDReadOnlyError;
    std::unique_lock<std::mutex> lock;
    if (int status = Acquire(connection, lock)) return status;
    uint64_t handle = 0;
    int rc = afc_file_open(connection->afc, path, AFC_FOPEN_RDONLY, &handle);
    if (rc != AFC_E_SUCCESS) return rc;
    *file = handle;
    return 0;
}

int AFCFileRefRead(afc_connection* connection, afc_file_ref file, void* buffer, uint32_t* length) {
    if (!buffer || !length) return kAMDInvalidArgumentError;
    std::unique_lock<std::mutex> lock;
    if (int status = Acquire(connection, lock)) {
        *length = 0;
        return status;
    }
    uint32_t got = 0;
    int rc = afc_file_read(connection->afc, file, static_cast<char*>(buffer), *length, &got);
    *length = rc == AFC_E_SUCCESS ? got : 0;
    return rc;
}

int AFCFileRefSeek(afc_connection* connection, afc_file_ref file, int64_t offset, uint64_t whence) {
    if (whence > 2) return kAMDInvalidArgumentError;
    std::unique_lock<std::mutex> lock;
    if (int status = Acquire(connection, lock)) return status;
    return afc_file_seek(connection->afc, file, offset, static_cast<int>(whence));
}

int AFCFileRefTell(afc_connection* connection, afc_file_ref file, uint64_t* offset) {
    if (!offset) return kAMDInvalidArgumentError;
    std::unique_lock<std::mutex> lock;
    if (int status = Acquire(connection, lock)) return status;
    return afc_file_tell(connection->afc, file, offset);
}

int AFCFileRefClose(afc_connection* connection, afc_file_ref file) {
    std::unique_lock<std::mutex> lock;
    if (int status = Acquire(connection, lock)) return status;
    return afc_file_close(connection->afc, file);
}

}  // extern "C"
