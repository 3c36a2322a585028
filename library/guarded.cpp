#include "library/guarded.h"

#include "common/diag.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef TUNESLUICE_READER_RELPATH
#error "TUNESLUICE_READER_RELPATH comes from the build"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor the reader writes its answer to, and the one a reader
// that follows a copy learns its progress on.
constexpr int kAnswerFd = 3;
constexpr int kChannelFd = 4;

uint64_t g_treeBytes = 0;

int AddSize(const char*, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_F) g_treeBytes += static_cast<uint64_t>(st->st_size);
    return 0;
}

uint64_t TreeBytes(const std::string& root) {
    g_treeBytes = 0;
    nftw(root.c_str(), AddSize, 16, FTW_PHYS);
    return g_treeBytes;
}

Handover Failed(const std::string& why) {
    diag::Say("Cannot read the library: %s", why.c_str());
    Handover h;
    h.why = why;
    return h;
}

}  // namespace

// A libgpod reader's allocator is told to grow its heap in large steps, keep
// it, and back it with huge pages where the system allows. libgpod reads the
// whole database (tens of MB) into one buffer and makes a dozen small
// allocations per track: with the defaults a third of its time goes to page
// faults. (The SQLite reader, which reads page by page while the copy runs,
// came out slower with huge pages, so it keeps the defaults.) Settings
// already in the environment come after these, so that they win.
std::vector<std::string> LibgpodReaderEnvironment() {
    static const char kName[] = "GLIBC_TUNABLES=";
    static const char kOurs[] =
        "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=268435456:glibc.malloc.mmap_threshold=1073741824";
    std::vector<std::string> env;
    bool merged = false;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        if (entry.compare(0, sizeof kName - 1, kName) == 0) {
            entry = std::string(kName) + kOurs + ":" + entry.substr(sizeof kName - 1);
            merged = true;
        }
        env.push_back(std::move(entry));
    }
    if (!merged) env.push_back(std::string(kName) + kOurs);
    return env;
}

namespace {

// Starts the reader with the write end of `answer` as its descriptor 3 and,
// when following a copy, `channel` as its descriptor 4; `libgpod` when it
// will parse with libgpod.
pid_t Spawn(const std::string& program, const std::string& root, int answer, int channel, bool libgpod,
            std::string* why) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        *why = "cannot start the reader";
        return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, answer, kAnswerFd);
    if (channel >= 0) posix_spawn_file_actions_adddup2(&actions, channel, kChannelFd);
    const char* plain[] = {program.c_str(), root.c_str(), nullptr};
    const char* following[] = {program.c_str(), "--follow", root.c_str(), nullptr};
    const char** argv = channel >= 0 ? following : plain;
    const std::vector<std::string> env = libgpod ? LibgpodReaderEnvironment() : std::vector<std::string>();
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv),
                         libgpod ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        *why = "cannot start the reader " + program + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

}  // namespace

std::string reader_path() {
    if (const char* override = std::getenv("TUNESLUICE_READER"); override && *override) return override;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = ".";
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        std::string::size_type slash = exe.rfind('/');
        if (slash != std::string::npos) dir = exe.substr(0, slash);
    }
    return dir + "/" TUNESLUICE_READER_RELPATH;
}

int ReaderTimeLimit(uint64_t snapshotBytes) {
    return 10 + static_cast<int>(snapshotBytes / 10000000);
}

namespace {

// Starts a reader on `root` and hands back the read end of its answer; with
// `channel`, the reader follows a copy. -1 with the reason on failure.
pid_t StartReader(const std::string& root, int channel, bool libgpod, int* answerFd, std::string* why) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *why = std::string("cannot start the reader: ") + std::strerror(errno);
        return -1;
    }
    // A roomier pipe lets the reader write its answer in a few large pieces
    // (the default holds 64 KB); where the system refuses, the default does.
    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    const pid_t pid = Spawn(reader_path(), root, fds[1], channel, libgpod, why);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    *answerFd = fds[0];
    return pid;
}

// Feeds `n` bytes of the answer to `stream`, and shows `gathered` the
// records when a piece of them came in; true when one did.
bool Feed(HandoverStream& stream, const char* data, size_t n, const Gathered& gathered) {
    const size_t before = stream.records().tracks.size();
    if (!stream.Feed(data, n) || stream.records().tracks.size() == before) return false;
    if (gathered) gathered(stream.records());
    return true;
}

// Collects the answer of the reader `pid` from `answerFd` (and closes it)
// into `stream` until the reader closes its end, ends, or runs out of
// `limit` seconds; the window's events run in between.
Handover Collect(pid_t pid, int answerFd, int limit, HandoverStream& stream, const std::function<void()>& idle,
                 const Gathered& gathered) {
    const auto deadline = Clock::now() + std::chrono::seconds(limit);
    std::string why;
    Handover h;
    bool tried = false, decoded = false, open = true, exited = false, late = false;
    int status = 0;
    // Large reads, and the window's events every 15 ms rather than after
    // every read: a 40,000-track answer is about 9 MB.
    std::vector<char> buffer(1 << 20);
    auto lastIdle = Clock::now();
    while (!exited) {
        if (open) {
            pollfd p{answerFd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                ssize_t n = read(answerFd, buffer.data(), buffer.size());
                if (n > 0)
                    Feed(stream, buffer.data(), static_cast<size_t>(n), gathered);
                else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                    open = false;
            }
        } else if (!tried) {
            // The whole answer is in: decode it while the reader frees what
            // it read and ends; it counts only once the reader ended well.
            tried = true;
            decoded = stream.Finish(&h, &why);
        } else {
            usleep(1000);
        }
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid && !open) exited = true;
        if (done == pid && open) {
            // Gone, but what it wrote may still wait in the pipe.
            exited = true;
            for (ssize_t n; (n = read(answerFd, buffer.data(), buffer.size())) > 0;)
                Feed(stream, buffer.data(), static_cast<size_t>(n), gathered);
        }
        if (!exited && Clock::now() > deadline) {
            late = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            exited = true;
        }
        if (!exited && idle && Clock::now() - lastIdle >= std::chrono::milliseconds(15)) {
            idle();
            lastIdle = Clock::now();
        }
    }
    close(answerFd);

    if (late) return Failed("the database is damaged: the reader did not finish in " + std::to_string(limit) + " s");
    if (WIFSIGNALED(status))
        return Failed("the database is damaged: the reader stopped with signal " + std::to_string(WTERMSIG(status)));
    if (!tried) decoded = stream.Finish(&h, &why);
    if (!decoded) return Failed(why);
    // The reader has said why it found nothing on its own standard output.
    if (!h.ok && h.why.empty()) h.why = "the reader found no library";
    return h;
}

}  // namespace

Handover ReadLibraryGuarded(const std::string& root, const std::function<void()>& idle, const Gathered& gathered) {
    const int limit = ReaderTimeLimit(TreeBytes(root));
    std::string why;
    int answer = -1;
    const pid_t pid = StartReader(root, -1, false, &answer, &why);
    if (pid < 0) return Failed(why);
    HandoverStream stream;
    return Collect(pid, answer, limit, stream, idle, gathered);
}

FollowingReader::~FollowingReader() {
    Stop();
}

void FollowingReader::Start(const std::string& root, const std::vector<std::pair<std::string, uint64_t>>& files) {
    Stop();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    std::string why;
    // Without a MediaLibrary.sqlitedb the reader parses with libgpod.
    bool libgpod = true;
    for (const auto& file : files)
        if (file.first.find("MediaLibrary.sqlitedb") != std::string::npos) libgpod = false;
    m_pid = StartReader(root, pair[1], libgpod, &m_answer, &why);
    close(pair[1]);
    if (m_pid < 0) {
        close(pair[0]);
        diag::Say("Not reading during the copy: %s", why.c_str());
        return;
    }
    m_channel = pair[0];
    // Taken during the copy without waiting (Drain).
    fcntl(m_answer, F_SETFL, fcntl(m_answer, F_GETFL) | O_NONBLOCK);
    m_stream = HandoverStream();
    // The window's thread never waits on the reader: a reader too busy to
    // take a message makes the copy's read unusable instead.
    fcntl(m_channel, F_SETFL, fcntl(m_channel, F_GETFL) | O_NONBLOCK);
    m_whole = true;
    m_finished = false;
    m_bytes = 0;
    for (const auto& [path, size] : files) {
        Send({follow::Kind::kFile, 0, size, path});
        m_bytes += size;
    }
    Send({follow::Kind::kGo, 0, 0, {}});
}

void FollowingReader::Have(size_t index, uint64_t bytes) {
    Send({follow::Kind::kHave, index, bytes, {}});
}

void FollowingReader::End(size_t index, bool whole) {
    if (!whole) m_whole = false;
    Send({follow::Kind::kEnd, index, 0, {}});
}

bool FollowingReader::Usable() const {
    return m_pid > 0 && (m_channel >= 0 || m_finished) && m_whole;
}

void FollowingReader::Drain(const Gathered& gathered) {
    if (m_answer < 0) return;
    // Pieces for some 15 ms at most: the copy's next block, and the
    // window's events, come before the rest.
    const auto start = Clock::now();
    char buffer[1 << 16];
    for (ssize_t n; (n = read(m_answer, buffer, sizeof buffer)) > 0;)
        if (Feed(m_stream, buffer, static_cast<size_t>(n), gathered) &&
            Clock::now() - start >= std::chrono::milliseconds(15))
            break;
}

Handover FollowingReader::Finish(const std::function<void()>& idle, const Gathered& gathered) {
    if (!Usable()) {
        Stop();
        return Failed("the reader did not follow the copy");
    }
    Send({follow::Kind::kDone, 0, 0, {}});
    if (m_channel >= 0) close(m_channel);
    m_channel = -1;
    const pid_t pid = m_pid;
    const int answer = m_answer;
    m_pid = -1;
    m_answer = -1;
    return Collect(pid, answer, ReaderTimeLimit(m_bytes), m_stream, idle, gathered);
}

void FollowingReader::Stop() {
    if (m_channel >= 0) close(m_channel);
    if (m_answer >= 0) close(m_answer);
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_channel = m_answer = -1;
    m_pid = -1;
}

void FollowingReader::Send(const follow::Message& message) {
    if (m_channel < 0) return;
    const std::string bytes = follow::Encode(message);
    const ssize_t n = send(m_channel, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes.size())) return;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
        // The reader has finished with what it needed (or died, which its
        // answer tells): what it read was in place, and stays so.
        m_finished = true;
    } else {
        // A message lost or cut: the reader cannot be trusted to have
        // followed; it learns so from the end of the channel.
        diag::Say("The reader stopped following the copy");
    }
    close(m_channel);
    m_channel = -1;
}
