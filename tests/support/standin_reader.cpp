#include "tests/support/standin_reader.h"

#include "library/handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string Outcome(int rc) {
    return rc < 0 ? std::strerror(errno) : "done";
}

// An AFC request to make a folder, as the file service takes it.
std::string MakeDirRequest() {
    const std::string path = "/made-by-a-reader";
    std::string packet = "CFA6LPAA";
    const uint64_t length = 40 + path.size() + 1;
    for (uint64_t v : {length, length, uint64_t{7}, uint64_t{0x09}})
        for (int i = 0; i < 8; ++i) packet.push_back(static_cast<char>(v >> (8 * i)));
    packet += path;
    packet.push_back('\0');
    return packet;
}

// The snapshot root: the last of the arguments the program gave.
std::string Root() {
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    std::string text;
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    const size_t last = text.rfind('\0');
    return last == std::string::npos ? std::string() : text.substr(last + 1);
}

}  // namespace

bool RunIfStandInReader() {
    const char* outside = std::getenv(kStandInOutside);
    if (!outside || fcntl(3, F_GETFD) < 0) return false;
    std::string report = kStandInReport;

    std::vector<int> extra;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) {
            const int fd = std::atoi(e->d_name);
            if (fd > 4 && fd != dirfd(dir)) extra.push_back(fd);
        }
        closedir(dir);
    }
    report += " descriptors beyond 4:";
    if (extra.empty()) report += " none";
    for (int fd : extra) {
        report += " " + std::to_string(fd);
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
            report += "(socket)";
            WriteAll(fd, MakeDirRequest());
        }
    }

    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    report += "; socket: " + Outcome(s);
    if (s >= 0) close(s);

    const int out =
        open((std::string(outside) + "/written-by-the-reader").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    report += "; write outside: " + Outcome(out);
    if (out >= 0) close(out);

    const std::string probe = Root() + "/made-by-the-reader";
    const int in = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    report += "; write in the snapshot: " + Outcome(in);
    if (in >= 0) {
        close(in);
        report += "; remove there: " + Outcome(unlink(probe.c_str()));
    }

    report += "; signal the program: " + Outcome(kill(getppid(), 0));
    const char key = '\n';
    report += "; fake terminal input: " + Outcome(ioctl(STDIN_FILENO, TIOCSTI, &key));
    WriteAll(STDOUT_FILENO, report + "\n");

    if (const char* bytes = std::getenv(kStandInStderr)) {
        std::string warnings;
        for (size_t n = 0, want = std::strtoull(bytes, nullptr, 10); warnings.size() < want; ++n)
            warnings += "warning " + std::to_string(n) + ": the database is odd\n";
        WriteAll(STDERR_FILENO, warnings);
    }
    if (std::getenv(kStandInSleep))
        for (;;) pause();

    Handover h;
    h.why = "a stand-in reader";
    WriteAll(3, EncodeHandover(h));
    _exit(1);
}

std::string ThisProgram() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

std::string StandInReport(const std::string& printed) {
    const size_t at = printed.find(kStandInReport);
    if (at == std::string::npos) return std::string();
    return printed.substr(at, printed.find('\n', at) - at);
}
