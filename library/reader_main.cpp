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

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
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
        h = LoadRecords(root, &parsed, following ? std::function<bool()>(WaitForSnapshot) : nullptr, piece);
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
