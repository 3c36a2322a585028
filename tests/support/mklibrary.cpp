#include "tests/support/mklibrary.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string RunTool(const std::vector<std::string>& argv, bool* ok) {
    *ok = false;
#ifndef TUNESLUICE_MKLIBRARY
    (void)argv;
    return "mklibrary was not built";
#else
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    std::vector<char*> args;
    args.push_back(const_cast<char*>(TUNESLUICE_MKLIBRARY));
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    while (true) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        *ok = true;
    } else {
        text += WIFEXITED(status) ? "\nmklibrary exited with status " + std::to_string(WEXITSTATUS(status))
                                  : std::string("\nmklibrary was killed by a signal");
    }
    return text;
#endif
}

}  // namespace

bool MakeLibrary(const std::string& dir, const std::vector<std::string>& args, std::string* error) {
    std::vector<std::string> argv = args;
    argv.push_back(dir);
    bool ok = false;
    std::string text = RunTool(argv, &ok);
    if (!ok && error) *error = text;
    return ok;
}

bool MakeLibraryFrom(const std::string& dir, const std::string& description, std::string* error) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tunesluice-library.XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        if (error) *error = std::string("mkstemp: ") + std::strerror(errno);
        return false;
    }
    size_t off = 0;
    bool written = true;
    while (off < description.size()) {
        ssize_t n = write(fd, description.data() + off, description.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    close(fd);
    bool ok = written && MakeLibrary(dir, {"--from", name.data()}, error);
    if (!written && error) *error = "cannot write the description file";
    unlink(name.data());
    return ok;
}
