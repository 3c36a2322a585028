#include "library/guarded.h"

#include "common/diag.h"
#include "common/ownfile.h"
#include "library/confine.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
// it (what it frees too: the reader touches the memory the parse will take
// while the copy runs, and frees it for the parse), and back it with huge
// pages where the system allows. libgpod reads the whole database (tens of
// MB) into one buffer and makes a dozen small allocations per track: with
// the defaults a third of its time goes to page faults. (The SQLite reader, which reads page by page while the copy runs,
// came out slower with huge pages, so it keeps the defaults.) Settings
// already in the environment come after these, so that they win.
std::vector<std::string> LibgpodReaderEnvironment() {
    static const char kName[] = "GLIBC_TUNABLES=";
    static const char kOurs[] =
        "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=268435456:glibc.malloc.mmap_threshold=1073741824:"
        "glibc.malloc.trim_threshold=4294967296";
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

// The first this many bytes the reader writes to its standard error reach
// the program's: enough for the reason it gives; a damaged database can
// make GLib warn without end.
constexpr size_t kErrorsKept = 8192;

// `fd`, or a duplicate of it numbered 5 or above (closing `fd`), so that
// putting the reader's descriptors in place cannot overwrite one of them.
int AboveReaderFds(int fd) {
    if (fd < 0 || fd > kChannelFd) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kChannelFd + 1);
    close(fd);
    return moved;
}

// Starts `program` on `root`, confined (confine.h), with `answer` as its
// descriptor 3, `channel` (when following a copy) as its 4 and `errors` as
// its standard error; `libgpod` when it will parse with libgpod.
pid_t Spawn(const std::string& program, const std::string& root, int answer, int channel, int errors, bool libgpod,
            std::string* why) {
    ReaderConfinement confinement;
    if (!confinement.Prepare(root, why)) return -1;
    // Everything the child uses is made here: between fork and exec only
    // system calls are safe in a program with threads.
    const char* plain[] = {program.c_str(), root.c_str(), nullptr};
    const char* following[] = {program.c_str(), "--follow", root.c_str(), nullptr};
    char* const* argv = const_cast<char* const*>(channel >= 0 ? following : plain);
    const std::vector<std::string> env = libgpod ? LibgpodReaderEnvironment() : std::vector<std::string>();
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* const* volatile environment = libgpod ? envp.data() : environ;  // read in the vfork child
    // The child tells why it could not run the reader through this pipe,
    // which the exec closes.
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        *why = std::string("cannot start the reader: ") + std::strerror(errno);
        return -1;
    }
    status[1] = AboveReaderFds(status[1]);
    if (status[1] < 0) {
        *why = std::string("cannot start the reader: ") + std::strerror(errno);
        close(status[0]);
        return -1;
    }
    // vfork: a fork would copy the page tables of a program that holds a
    // library of hundreds of MB (tens of milliseconds the window waits);
    // this child borrows them until its exec, and the program's thread
    // waits that long. The program's signal handlers must not run in the
    // child meanwhile: every signal is held until the child has put its
    // handlers back to the defaults.
    sigset_t all, held;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &held);
    const pid_t pid = vfork();
    if (pid == 0) {
        int error = 0;
        // The child has its own table of handlers: those of the program
        // would run on its memory, so they go before the mask does (the
        // exec would reset them anyway).
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction action;
            if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN ||
                action.sa_handler == SIG_DFL)
                continue;
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            sigaction(sig, &action, nullptr);
        }
        sigprocmask(SIG_SETMASK, &held, nullptr);
        if (dup2(answer, kAnswerFd) < 0 || (channel >= 0 && dup2(channel, kChannelFd) < 0) ||
            dup2(errors, STDERR_FILENO) < 0)
            error = errno;
        if (error == 0) error = confinement.Apply(status[1]);
        if (error == 0) {
            execve(program.c_str(), argv, environment);
            error = errno;
        }
        while (write(status[1], &error, sizeof error) < 0 && errno == EINTR) {
        }
        _exit(127);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &held, nullptr);
    close(status[1]);
    if (pid < 0) {
        close(status[0]);
        *why = std::string("cannot start the reader: ") + std::strerror(forkError);
        return -1;
    }
    int error = 0;
    ssize_t n;
    while ((n = read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(status[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        *why = "cannot start the reader " + program + ": " + std::strerror(error);
        return -1;
    }
    return pid;
}

}  // namespace

std::string reader_path() {
    return OwnFile("TUNESLUICE_READER", TUNESLUICE_READER_RELPATH);
}

int ReaderTimeLimit(uint64_t snapshotBytes) {
    return 10 + static_cast<int>(snapshotBytes / 10000000);
}

namespace {

// Starts a reader on `root`; with `channel`, one that follows a copy.
// False with the reason.
bool StartReader(const std::string& root, int channel, bool libgpod, ReaderProcess* reader, std::string* why) {
    int answer[2], errors[2];
    if (pipe2(answer, O_CLOEXEC) != 0) {
        *why = std::string("cannot start the reader: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(errors, O_CLOEXEC) != 0) {
        *why = std::string("cannot start the reader: ") + std::strerror(errno);
        close(answer[0]);
        close(answer[1]);
        return false;
    }
    // A roomier pipe lets the reader write its answer in a few large pieces
    // (the default holds 64 KB); where the system refuses, the default does.
    fcntl(answer[0], F_SETPIPE_SZ, 1 << 20);
    answer[1] = AboveReaderFds(answer[1]);
    errors[1] = AboveReaderFds(errors[1]);
    const pid_t pid =
        answer[1] < 0 || errors[1] < 0 ? -1 : Spawn(reader_path(), root, answer[1], channel, errors[1], libgpod, why);
    if (answer[1] < 0 || errors[1] < 0) *why = std::string("cannot start the reader: ") + std::strerror(errno);
    close(answer[1]);
    close(errors[1]);
    if (pid < 0) {
        close(answer[0]);
        close(errors[0]);
        return false;
    }
    *reader = ReaderProcess();
    reader->pid = pid;
    reader->answer = answer[0];
    reader->errors = errors[0];
    // Taken whenever the answer is looked at, never waited for.
    fcntl(reader->errors, F_SETFL, fcntl(reader->errors, F_GETFL) | O_NONBLOCK);
    return true;
}

void WriteErrors(const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = write(STDERR_FILENO, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// Passes on what the reader wrote to its standard error, up to kErrorsKept
// bytes in all; counts the rest. With `end`, the reader is gone: what is
// left is taken, the count said, and the descriptor closed.
void RelayErrors(ReaderProcess& reader, bool end) {
    char buffer[1 << 16];
    while (reader.errors >= 0) {
        const ssize_t n = read(reader.errors, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            close(reader.errors);
            reader.errors = -1;
        }
        if (n <= 0) break;
        const size_t keep = std::min(static_cast<size_t>(n), kErrorsKept - reader.errorsKept);
        WriteErrors(buffer, keep);
        reader.errorsKept += keep;
        reader.errorsDropped += static_cast<size_t>(n) - keep;
    }
    if (!end) return;
    if (reader.errors >= 0) close(reader.errors);
    reader.errors = -1;
    if (reader.errorsDropped > 0) {
        const std::string note =
            "\n[tunesluice-reader: " + std::to_string(reader.errorsDropped) + " more bytes of its messages left out]\n";
        WriteErrors(note.data(), note.size());
        reader.errorsDropped = 0;
    }
}

// Ends a reader that is still running, and forgets it.
void StopReader(ReaderProcess& reader) {
    if (reader.answer >= 0) close(reader.answer);
    if (reader.pid > 0) {
        kill(reader.pid, SIGKILL);
        while (waitpid(reader.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    RelayErrors(reader, true);
    reader = ReaderProcess();
}

// Feeds `n` bytes of the answer to `stream`, and shows `gathered` the
// records when a piece of them came in; true when one did.
bool Feed(HandoverStream& stream, const char* data, size_t n, const Gathered& gathered) {
    const size_t before = stream.records().tracks.size();
    if (!stream.Feed(data, n) || stream.records().tracks.size() == before) return false;
    if (gathered) gathered(stream.records());
    return true;
}

// Whether a reader still gets on: it may go `limit` seconds of its own
// processor time, or of sleep while the program waits for it, without
// handing anything over. A reader that waits to write because the program
// is busy is not stalled, nor one that the machine's load keeps from
// running, up to three times the limit that the program waits for it.
class StallWatch {
public:
    StallWatch(pid_t pid, int limit) : m_pid(pid), m_limit(limit) {
        m_sample = Clock::now();
        Sample(&m_cpuAtOutput, nullptr);
    }
    // The reader handed something over.
    void Output() { m_output = true; }
    // The program waited `seconds` for the reader's answer, which had
    // nothing in it.
    void Waited(double seconds) { m_waited += seconds; }
    // Looks at the reader every 100 ms; true once it has stalled.
    bool Stalled() {
        const auto now = Clock::now();
        if (now - m_sample < std::chrono::milliseconds(100)) return false;
        const double elapsed = std::chrono::duration<double>(now - m_sample).count();
        m_sample = now;
        // Without /proc (or once the reader is gone, which its end tells)
        // only the time the program waited counts.
        double cpu = 0;
        char state = 'R';
        const bool known = Sample(&cpu, &state);
        if (m_output) {
            m_output = false;
            if (known) m_cpuAtOutput = cpu;
            m_slept = m_waited = 0;
            return false;
        }
        if (known && (state == 'S' || state == 'T' || state == 't')) m_slept += elapsed;
        return (known && cpu - m_cpuAtOutput > m_limit) || m_slept > m_limit || m_waited > 3.0 * m_limit;
    }

private:
    // The reader's processor time in seconds (all its threads) and its
    // main thread's state, from /proc.
    bool Sample(double* cpu, char* state) const {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(m_pid));
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char text[1024];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) return false;
        text[n] = '\0';
        // After the command's name, which may hold anything: the state,
        // then ten fields, then user and system time in clock ticks.
        const char* p = std::strrchr(text, ')');
        char s = 0;
        unsigned long long user = 0, system = 0;
        if (!p || std::sscanf(p + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &s, &user, &system) != 3)
            return false;
        static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        *cpu = static_cast<double>(user + system) / ticks;
        if (state) *state = s;
        return true;
    }

    pid_t m_pid;
    int m_limit;
    Clock::time_point m_sample;
    double m_cpuAtOutput = 0;
    double m_slept = 0;
    double m_waited = 0;
    bool m_output = false;
};

// Collects the answer of `reader` into `stream` until the reader closes
// its end, ends, or stalls (StallWatch with `limit`); the window's events
// run in between. The reader is gone afterwards.
Handover Collect(ReaderProcess& reader, int limit, HandoverStream& stream, const std::function<void()>& idle,
                 const Gathered& gathered) {
    const pid_t pid = reader.pid;
    const int answerFd = reader.answer;
    std::string why;
    Handover h;
    bool tried = false, decoded = false, open = true, exited = false, stalled = false;
    int status = 0;
    StallWatch watch(pid, limit);
    // Large reads, and the window's events every 15 ms rather than after
    // every read: a 40,000-track answer is about 9 MB.
    std::vector<char> buffer(1 << 20);
    auto lastIdle = Clock::now();
    while (!exited) {
        if (open) {
            pollfd p[2] = {{answerFd, POLLIN, 0}, {reader.errors, POLLIN, 0}};
            const auto before = Clock::now();
            const int ready = poll(p, reader.errors >= 0 ? 2 : 1, 10);
            if (!(p[0].revents & POLLIN)) watch.Waited(std::chrono::duration<double>(Clock::now() - before).count());
            if (ready > 0) {
                if (p[1].revents) RelayErrors(reader, false);
                if (p[0].revents) {
                    ssize_t n = read(answerFd, buffer.data(), buffer.size());
                    if (n > 0) {
                        watch.Output();
                        Feed(stream, buffer.data(), static_cast<size_t>(n), gathered);
                    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                        open = false;
                    }
                }
            }
        } else if (!tried) {
            // The whole answer is in: decode it while the reader frees what
            // it read and ends; it counts only once the reader ended well.
            tried = true;
            decoded = stream.Finish(&h, &why);
        } else {
            RelayErrors(reader, false);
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
        if (!exited && watch.Stalled()) {
            stalled = true;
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
    reader.answer = -1;
    reader.pid = -1;
    RelayErrors(reader, true);

    if (stalled)
        return Failed("the database is damaged: the reader made no progress for " + std::to_string(limit) + " s");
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
    ReaderProcess reader;
    if (!StartReader(root, -1, false, &reader, &why)) return Failed(why);
    HandoverStream stream;
    return Collect(reader, limit, stream, idle, gathered);
}

FollowingReader::~FollowingReader() {
    Stop();
}

void FollowingReader::Start(const std::string& root, const std::vector<std::pair<std::string, uint64_t>>& files) {
    Stop();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    pair[1] = AboveReaderFds(pair[1]);
    std::string why;
    // Without a MediaLibrary.sqlitedb the reader parses with libgpod.
    bool libgpod = true;
    for (const auto& file : files)
        if (file.first.find("MediaLibrary.sqlitedb") != std::string::npos) libgpod = false;
    const bool started = pair[1] >= 0 && StartReader(root, pair[1], libgpod, &m_reader, &why);
    if (pair[1] < 0) why = std::string("cannot start the reader: ") + std::strerror(errno);
    close(pair[1]);
    if (!started) {
        close(pair[0]);
        diag::Say("Not reading during the copy: %s", why.c_str());
        return;
    }
    m_channel = pair[0];
    // Taken during the copy without waiting (Drain).
    fcntl(m_reader.answer, F_SETFL, fcntl(m_reader.answer, F_GETFL) | O_NONBLOCK);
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
    return m_reader.pid > 0 && (m_channel >= 0 || m_finished) && m_whole;
}

void FollowingReader::Drain(const Gathered& gathered) {
    if (m_reader.answer < 0) return;
    RelayErrors(m_reader, false);
    // Pieces for some 15 ms at most: the copy's next block, and the
    // window's events, come before the rest.
    const auto start = Clock::now();
    char buffer[1 << 16];
    for (ssize_t n; (n = read(m_reader.answer, buffer, sizeof buffer)) > 0;)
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
    ReaderProcess reader = m_reader;
    m_reader = ReaderProcess();
    return Collect(reader, ReaderTimeLimit(m_bytes), m_stream, idle, gathered);
}

void FollowingReader::Stop() {
    if (m_channel >= 0) close(m_channel);
    m_channel = -1;
    StopReader(m_reader);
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
