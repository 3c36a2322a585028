// AFC over an opened service: folders, file information and reading files.
// Nothing here can write to a device.
#include "device/mobiledevice/internal.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// libimobiledevice makes an AFC client over a service client it is given
// with this call, which its public header leaves out; the service client
// holds the connection (and so the socket) as its one member. Both are
// facts of the library's ABI from 1.1 on.
extern "C" afc_error_t afc_client_new_with_service_client(service_client_t service_client, afc_client_t* client);
struct service_client_private {
    idevice_connection_t connection;
};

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

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 0 when the connection can carry requests, with `lock` holding it for the
// call; else why not. A connection whose device has gone fails here, before
// anything reaches a socket.
int Acquire(afc_connection* c, std::unique_lock<std::mutex>& lock) {
    if (!c || c->kind == md::kClosedConnection) return kAMDNotOpenError;
    if (c->kind != md::kConnection) return kAMDInvalidArgumentError;
    if (int status = c->releasing) return status;
    if (int status = c->broken) return status;
    lock = std::unique_lock<std::mutex>(c->mutex);
    // Released (closed, or its device gone) while this thread waited.
    if (c->detached) return kAMDDeviceDetachedError;
    if (int status = c->broken) return status;
    return c->afc ? 0 : kAMDNotOpenError;
}

// A call on the wire: the watch sees how long it has taken, and a call that
// a stall or an invalidation ended fails with that reason, not with what the
// cut socket made of it.
class OnTheWire {
public:
    explicit OnTheWire(afc_connection* c) : m_c(c) { m_c->call_started = NowMs(); }
    ~OnTheWire() { m_c->call_started = 0; }
    int Status(int rc) const {
        if (rc == AFC_E_SUCCESS) return 0;
        const int broken = m_c->broken;
        return broken ? broken : rc;
    }

private:
    afc_connection* m_c;
};

// The connections with an io_timeout, looked at ten times a second by a
// thread that runs while there are any. Never freed: the thread may still
// look once while the process ends.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<afc_connection*> connections;
    bool running = false;
};

Watch& TheWatch() {
    static Watch* watch = new Watch;
    return *watch;
}

void WatchLoop() {
    Watch& w = TheWatch();
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        w.changed.wait_for(lock, std::chrono::milliseconds(100));
        if (w.connections.empty()) {
            w.running = false;
            return;
        }
        const int64_t now = NowMs();
        for (afc_connection* c : w.connections) {
            const int64_t started = c->call_started;
            if (started != 0 && now - started > int64_t{c->io_timeout} * 1000) md::BreakConnection(c, kAMDTimeoutError);
        }
    }
}

}  // namespace

namespace md {

void BreakConnection(afc_connection* c, int status) {
    int none = 0;
    c->broken.compare_exchange_strong(none, status);
    // The call in flight waits in the socket: shutting it down ends that
    // wait now, where closing it would let the number be reused under it.
    std::lock_guard<std::mutex> lock(c->fd_mutex);
    if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
}

void WatchConnection(afc_connection* c) {
    Watch& w = TheWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.connections.push_back(c);
    if (w.running) return;
    try {
        std::thread(WatchLoop).detach();
        w.running = true;
    } catch (const std::system_error&) {
        // No thread to be had: the connection goes unwatched, as one
        // without io_timeout.
    }
}

void UnwatchConnection(afc_connection* c) {
    Watch& w = TheWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.connections.erase(std::remove(w.connections.begin(), w.connections.end(), c), w.connections.end());
}

}  // namespace md

extern "C" {

int AFCConnectionOpen(afc_connection* handle, unsigned int io_timeout, afc_connection** connection) {
    if (!handle || handle->kind != md::kConnection || !connection) return kAMDInvalidArgumentError;
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (handle->detached) return kAMDDeviceDetachedError;
    if (!handle->afc) {
        // The service's connection is made here, so that its socket is
        // known: a call stuck on it can be ended (BreakConnection).
        service_client_t client = nullptr;
        int rc = service_client_new(handle->device->idevice, handle->service, &client);
        if (rc != SERVICE_E_SUCCESS) return md::FromDevice(IDEVICE_E_UNKNOWN_ERROR);
        afc_client_t afc = nullptr;
        rc = afc_client_new_with_service_client(client, &afc);
        if (rc != AFC_E_SUCCESS) {
            service_client_free(client);
            return rc;
        }
        int fd = -1;
        if (client->connection && idevice_connection_get_fd(client->connection, &fd) != IDEVICE_E_SUCCESS) fd = -1;
        handle->client = client;
        handle->afc = afc;
        {
            std::lock_guard<std::mutex> guard(handle->fd_mutex);
            handle->fd = fd;
        }
        handle->io_timeout = io_timeout;
        if (io_timeout > 0) md::WatchConnection(handle);
    }
    *connection = handle;
    return 0;
}

int AFCConnectionGetError(afc_connection* connection) {
    // Without the lock: a call in flight on another thread holds it.
    if (!connection || connection->kind == md::kClosedConnection) return kAMDNotOpenError;
    if (connection->kind != md::kConnection) return kAMDInvalidArgumentError;
    if (int status = connection->releasing) return status;
    return connection->broken;
}

int AFCConnectionInvalidate(afc_connection* connection) {
    if (!connection || (connection->kind != md::kConnection && connection->kind != md::kClosedConnection))
        return kAMDInvalidArgumentError;
    md::BreakConnection(connection, kAMDCancelledError);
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
    OnTheWire wire(connection);
    int rc = wire.Status(afc_read_directory(connection->afc, path, &names));
    if (rc != 0) {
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
    OnTheWire wire(connection);
    int rc = wire.Status(afc_get_file_info(connection->afc, path, &pairs));
    if (rc != 0) {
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
    OnTheWire wire(connection);
    int rc = wire.Status(afc_file_open(connection->afc, path, AFC_FOPEN_RDONLY, &handle));
    if (rc != 0) return rc;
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
    OnTheWire wire(connection);
    int rc = wire.Status(afc_file_read(connection->afc, file, static_cast<char*>(buffer), *length, &got));
    *length = rc == 0 ? got : 0;
    return rc;
}

int AFCFileRefSeek(afc_connection* connection, afc_file_ref file, int64_t offset, uint64_t whence) {
    if (whence > 2) return kAMDInvalidArgumentError;
    std::unique_lock<std::mutex> lock;
    if (int status = Acquire(connection, lock)) return status;
    OnTheWire wire(connection);
    return wire.Status(afc_file_seek(connection->afc, file, offset, static_cast<int>(whence)));
}

int AFCFileRefTell(afc_connection* connection, afc_file_ref file, uint64_t* offset) {
    if (!offset) return kAMDInvalidArgumentError;
    std::unique_lock<std::mutex> lock;
    if (int status = Acquire(connection, lock)) return status;
    OnTheWire wire(connection);
    return wire.Status(afc_file_tell(connection->afc, file, offset));
}

int AFCFileRefClose(afc_connection* connection, afc_file_ref file) {
    std::unique_lock<std::mutex> lock;
    if (int status = Acquire(connection, lock)) return status;
    OnTheWire wire(connection);
    return wire.Status(afc_file_close(connection->afc, file));
}

}  // extern "C"
