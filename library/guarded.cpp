#include "library/guarded.h"

#include "common/diag.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// The descriptor the reader writes its answer to.
constexpr int kAnswerFd = 3;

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

// Starts the reader with the write end of `answer` as its descriptor 3.
pid_t Spawn(const std::string& program, const std::string& root, int answer, std::string* why) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        *why = "cannot start the reader";
        return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, answer, kAnswerFd);
    const char* argv[] = {program.c_str(), root.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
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

Handover ReadLibraryGuarded(const std::string& root, const std::function<void()>& idle) {
    const int limit = ReaderTimeLimit(TreeBytes(root));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Failed(std::string("cannot start the reader: ") + std::strerror(errno));
    // A roomier pipe lets the reader write its answer in a few large pieces
    // (the default holds 64 KB); where the system refuses, the default does.
    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    std::string why;
    const pid_t pid = Spawn(reader_path(), root, fds[1], &why);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return Failed(why);
    }

    // Collect the answer until the reader closes its end, ends, or runs out
    // of time; the window's events run in between.
    const auto deadline = Clock::now() + std::chrono::seconds(limit);
    std::string answer;
    Handover h;
    bool tried = false, decoded = false, open = true, exited = false, late = false;
    int status = 0;
    // Large reads, and the window's events every 15 ms rather than after
    // every read: a 40,000-track answer is about 9 MB.
    std::vector<char> buffer(1 << 20);
    auto lastIdle = Clock::now();
    while (!exited) {
        if (open) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                ssize_t n = read(fds[0], buffer.data(), buffer.size());
                if (n > 0)
                    answer.append(buffer.data(), static_cast<size_t>(n));
                else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                    open = false;
            }
        } else if (!tried) {
            // The whole answer is in: decode it while the reader frees what
            // it read and ends; it counts only once the reader ended well.
            tried = true;
            decoded = DecodeHandover(answer, &h, &why);
        } else {
            usleep(1000);
        }
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid && !open) exited = true;
        if (done == pid && open) {
            // Gone, but what it wrote may still wait in the pipe.
            exited = true;
            for (ssize_t n; (n = read(fds[0], buffer.data(), buffer.size())) > 0;)
                answer.append(buffer.data(), static_cast<size_t>(n));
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
    close(fds[0]);

    if (late) return Failed("the database is damaged: the reader did not finish in " + std::to_string(limit) + " s");
    if (WIFSIGNALED(status))
        return Failed("the database is damaged: the reader stopped with signal " + std::to_string(WTERMSIG(status)));
    if (!tried) decoded = DecodeHandover(answer, &h, &why);
    if (!decoded) return Failed(why);
    // The reader has said why it found nothing on its own standard output.
    if (!h.ok && h.why.empty()) h.why = "the reader found no library";
    return h;
}
