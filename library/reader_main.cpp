// tunesluice-reader [--follow] ROOT: reads the database snapshot below ROOT
// and writes the library, or why there is none, to descriptor 3 (see
// handover.h). The program runs it as a child process so that a database
// that makes a reader crash or loop takes only this process down. With
// --follow it starts while the snapshot is being copied and learns on
// descriptor 4 how far the copy has come (see follow.h).
#include "library/follow.h"
#include "library/handover.h"
#include "library/load.h"

#include <gpod/itdb.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes the answer on a thread of its own, in order: the reader reads on
// while the program is too busy to take a piece.
class AnswerWriter {
public:
    explicit AnswerWriter(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
    ~AnswerWriter() { Finish(); }
    void Push(std::string bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(bytes));
        m_changed.notify_one();
    }
    // Waits until everything is written; false when a write failed.
    bool Finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
            m_changed.notify_one();
        }
        if (m_thread.joinable()) m_thread.join();
        return m_ok;
    }

private:
    void Run() {
        for (;;) {
            std::string bytes;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_closing || !m_queue.empty(); });
                if (m_queue.empty()) return;
                bytes = std::move(m_queue.front());
                m_queue.pop_front();
            }
            if (m_ok && !WriteAll(m_fd, bytes)) m_ok = false;
        }
    }

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_queue;
    bool m_closing = false;
    bool m_ok = true;  // the writing thread's until joined
    std::thread m_thread;
};

// libgpod reads the whole database into one buffer and then makes its
// tracks: a third of its time goes to the faults of memory it touches for
// the first time. While the copy runs, the reader has nothing else to do:
// it touches that memory then, on a thread of its own, and gives it back to
// the allocator, which keeps it (the libgpod reader's environment keeps
// freed memory; guarded.cpp), for the parse to take without faults. About
// as much as the buffer and the tracks take, never more than the parse
// would touch itself.
class Prefault {
public:
    explicit Prefault(size_t bytes) {
        if (bytes == 0) return;
        m_block = static_cast<char*>(std::malloc(bytes));
        if (!m_block) return;
        try {
            m_thread = std::thread([this, bytes] {
                const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
                for (size_t at = 0; at < bytes; at += static_cast<size_t>(page)) m_block[at] = 0;
            });
        } catch (const std::system_error&) {
            // read without it
        }
    }
    // Gives the memory back to the allocator, touched.
    ~Prefault() {
        if (m_thread.joinable()) m_thread.join();
        std::free(m_block);
    }
    Prefault(const Prefault&) = delete;
    Prefault& operator=(const Prefault&) = delete;

private:
    char* m_block = nullptr;
    std::thread m_thread;
};

// Waits for the whole snapshot, touching what libgpod will take meanwhile:
// the buffer and its tracks, half as much again as the database.
bool WaitTouching() {
    uint64_t database = FollowedSize("iTunesCDB");
    if (database == 0) database = FollowedSize("iTunesDB");
    // Below the size from which the allocator maps blocks of their own.
    const uint64_t touch = std::min<uint64_t>(database + database / 2, (uint64_t{1} << 30) - (uint64_t{1} << 20));
    Prefault prefault(static_cast<size_t>(touch));
    return WaitForSnapshot();
}

}  // namespace

int main(int argc, char** argv) {
    const bool following = argc == 3 && std::strcmp(argv[1], "--follow") == 0;
    if ((argc != 2 && !following) || fcntl(3, F_GETFD) < 0 || (following && fcntl(4, F_GETFD) < 0)) {
        std::fprintf(stderr, "usage: tunesluice-reader [--follow] ROOT 3>ANSWER [4<COPY]\n");
        return 2;
    }
    const char* root = argv[argc - 1];
    Itdb_iTunesDB* parsed = nullptr;
    Handover h;
    // The tracks go ahead in pieces as they are read: the program makes its
    // tracks of them while this reads on.
    size_t sentText = 0, sentTracks = 0;
    AnswerWriter answer(3);
    auto piece = [&](const LibraryRecords& r) {
        answer.Push(EncodeHandoverPiece(r, sentText, sentTracks));
        sentText = r.text.size();
        sentTracks = r.tracks.size();
    };
    if (following && !FollowSnapshot(4))
        h.why = "the snapshot was not completed";
    else
        h = LoadRecords(root, &parsed, following ? std::function<bool()>(WaitTouching) : nullptr, piece);
    if (!h.ok) {
        sentText = sentTracks = 0;
    } else if (sentTracks > 0) {
        answer.Push(EncodeHandoverIds(h.records));
    }
    answer.Push(EncodeHandover(h, sentText, sentTracks));
    const bool sent = answer.Finish();
    close(3);
    const int code = !sent ? 3 : h.ok ? 0 : 1;
#if defined(__SANITIZE_ADDRESS__)
    // Ends the ordinary way, so that the leak check runs.
    if (parsed) itdb_free(parsed);
    return code;
#else
    // The program counts the answer once this process has ended well, and
    // waits for that: the parsed database and the records are left to the
    // system, which frees them at once, where freeing their hundreds of
    // thousands of pieces one by one takes tens of milliseconds.
    std::fflush(nullptr);
    _exit(code);
#endif
}
