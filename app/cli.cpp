/*
 * Runs the program without a window: arguments become a CommandLine, and a job then lists an
 * iPhone's library or copies it into a folder and ends with an exit status. RunCommandLine catches
 * the signals, starts the Console and calls Run, which goes through WaitForDevice, RunQuery,
 * ListedRows and PlanCopyJob to PrintList or Backup. The shared jobs call back into CliQueryHost
 * and CliCopyHost, which let device events in, draw the progress and pass on a stop asked for by a
 * signal. Helpers that return a status use kExitCopied, which is 0, for "go on". The Console must
 * be started before the jobs run, since it separates their diagnostic lines from the program's own
 * output.
 */
#include "app/cli.h"

#include "common/diag.h"
#include "common/home.h"
#include "device/session.h"
#include "jobs/copy.h"
#include "jobs/query.h"
#include "library/columns.h"
#include "library/filter.h"
#include "library/tracks.h"
#include "settings/backup.h"
#include "settings/keyfile.h"
#include "settings/uisetting.h"
#include "transfer/copy.h"
#include "transfer/naming.h"

#include <fcntl.h>
#include <glib.h>
#include <gpod/itdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// The exit statuses at the end restate what the functions below return, and scripts rely on them,
// so change both together.
const char kUsageText[] =
    "Usage: tunesluice [--help | --version]\n"
    "       tunesluice --backup [DIR] [--udid UDID] [--wait SECONDS] [--one-folder | --folders] [--quiet]\n"
    "       tunesluice --list [--json] [--udid UDID] [--wait SECONDS] [--quiet]\n"
    "Copy the music and video on an iPhone or iPod touch into a backup folder,\n"
    "$HOME/iphone.backup/ unless the preferences name another; only what is new.\n"
    "Without options it waits for a device, then opens the window; see tunesluice(1).\n"
    "\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the name and version and exit\n"
    "      --backup [DIR]  copy every track with a file that is not in the backup\n"
    "                      yet into DIR (default: the preferences' backup folder)\n"
    "                      without a window\n"
    "      --list          print the library without copying: a header line, then\n"
    "                      one tab-separated line per track with the list's\n"
    "                      columns and the path on the device\n"
    "      --json          with --list: the same as a JSON array\n"
    "      --udid UDID     the device to read when several are connected\n"
    "      --wait SECONDS  wait that long for a device to be connected and to trust\n"
    "                      this computer (default: fail at once)\n"
    "      --one-folder    with --backup: every file in DIR itself\n"
    "      --folders       with --backup: in artist and album folders\n"
    "                      (default for both: as the preferences say)\n"
    "  -q, --quiet         no progress and no diagnostic lines\n"
    "\n"
    "Exit status: 0 every track in the backup; 1 some tracks not copied (listed); 2 usage,\n"
    "or several devices and none picked; 3 no device, or not trusted; 4 the library\n"
    "could not be read; 5 a fault on this computer (HOME, disk, destination);\n"
    "6 stopped by a signal.\n";

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Arguments

bool Option(const std::string& arg, const char* name, int argc, char** argv, int* i, std::string* value,
            std::string* error, bool* matched) {
    // Takes "--name VALUE" or "--name=VALUE". The result is false only when the value is missing;
    // an argument that is some other option gives true with *matched false, so the caller must
    // look at both.
    const size_t length = std::strlen(name);
    *matched = false;
    if (arg.compare(0, length, name) != 0) return true;
    if (arg.size() == length) {
        *matched = true;
        // The next argument is taken whatever it looks like: "--udid --quiet" makes "--quiet" the
        // UDID. Moving *i on keeps the caller's loop from reading the value as an option.
        if (*i + 1 >= argc) {
            *error = std::string("option '") + name + "' needs a value";
            return false;
        }
        *value = argv[++*i];
        return true;
    }
    // A longer word that merely begins with the name, such as "--waiting" for "--wait", is no
    // match and falls through to the unknown options.
    if (arg[length] != '=') return true;
    *matched = true;
    *value = arg.substr(length + 1);
    return true;
}

}  // namespace

// Collects into a local copy and hands it over only at the end, so after an error *line is as the
// caller left it. Help and version are the exception: they set the mode and return at once,
// without looking at the arguments that follow, though an error before them still wins.
bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* error) {
    CommandLine parsed;
    bool deviceOptions = false;  // --udid, --wait, --quiet: they need a job
    bool layout = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        bool matched = false;
        if (arg == "--help" || arg == "-h") {
            line->mode = CommandLine::Mode::kHelp;
            return true;
        }
        if (arg == "--version") {
            line->mode = CommandLine::Mode::kVersion;
            return true;
        }
        if (arg == "--backup" || arg.rfind("--backup=", 0) == 0 || arg == "--list") {
            const auto mode = arg == "--list" ? CommandLine::Mode::kList : CommandLine::Mode::kBackup;
            // kWindow stands for "no job chosen yet". Any second job is refused, also the same one
            // given twice.
            if (parsed.mode != CommandLine::Mode::kWindow) {
                *error = "only one of '--backup' and '--list' may be given: '" + arg + "'";
                return false;
            }
            parsed.mode = mode;
            if (arg.rfind("--backup=", 0) == 0) {
                // 9 is the length of "--backup=".
                parsed.folder = arg.substr(9);
                if (parsed.folder.empty()) {
                    *error = "empty folder in '" + arg + "'";
                    return false;
                }
            } else if (mode == CommandLine::Mode::kBackup && i + 1 < argc && argv[i + 1][0] != '-') {
                // A following word is the folder unless it begins with '-'; a folder whose name
                // does begin so needs the "--backup=DIR" form. An empty argument gets this far
                // too, because its first character is the terminating zero, and is refused next.
                parsed.folder = argv[++i];
                if (parsed.folder.empty()) {
                    *error = "empty folder after '--backup'";
                    return false;
                }
            }
            continue;
        }
        // Option may move i past the value. False here always means that the error text is already
        // filled in.
        if (!Option(arg, "--udid", argc, argv, &i, &value, error, &matched)) return false;
        if (matched) {
            if (value.empty()) {
                *error = "empty UDID in '" + arg + "'";
                return false;
            }
            parsed.udid = value;
            deviceOptions = true;
            continue;
        }
        if (!Option(arg, "--wait", argc, argv, &i, &value, error, &matched)) return false;
        if (matched) {
            char* end = nullptr;
            errno = 0;
            // The whole text must be a number: "5s" leaves *end at 's' and "1e999" sets errno. The
            // check for a leading digit also refuses what strtod would let through, such as " 5",
            // "+5", "inf" and ".5"; "0.5" is accepted. With an empty value strtod is not called
            // and end stays null, so the empty test has to come before *end.
            const double seconds = value.empty() ? -1 : std::strtod(value.c_str(), &end);
            // Up to a year: longer is a mistake, and would overflow the clock.
            if (value.empty() || *end != '\0' || errno != 0 || !(seconds >= 0) || seconds > 366 * 86400.0 ||
                !std::isdigit(static_cast<unsigned char>(value[0]))) {
                *error = "not a number of seconds: '" + value + "'";
                return false;
            }
            parsed.wait = seconds;
            deviceOptions = true;
            continue;
        }
        if (arg == "--json") {
            parsed.json = true;
        } else if (arg == "--quiet" || arg == "-q") {
            parsed.quiet = true;
            deviceOptions = true;
        } else if (arg == "--one-folder" || arg == "--folders") {
            const int one = arg == "--one-folder" ? 1 : 0;
            // oneFolder has three states: below 0 not given, 0 folders, 1 one folder. Repeating
            // the same option is allowed; only the opposite one is an error.
            if (parsed.oneFolder >= 0 && parsed.oneFolder != one) {
                *error = "only one of '--one-folder' and '--folders' may be given";
                return false;
            }
            parsed.oneFolder = one;
            layout = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option '" + arg + "'";
            return false;
        } else {
            *error = "unexpected argument '" + arg + "'";
            return false;
        }
    }
    // Which options go together is checked after the loop, so their order does not matter: "--json
    // --list" is as good as "--list --json".
    if (parsed.json && parsed.mode != CommandLine::Mode::kList) {
        *error = "option '--json' goes with '--list'";
        return false;
    }
    if (layout && parsed.mode != CommandLine::Mode::kBackup) {
        *error = "options '--one-folder' and '--folders' go with '--backup'";
        return false;
    }
    if (deviceOptions && parsed.mode == CommandLine::Mode::kWindow) {
        *error = "options '--udid', '--wait' and '--quiet' go with '--backup' or '--list'";
        return false;
    }
    *line = parsed;
    return true;
}

namespace {

// ---------------------------------------------------------------------------
// Signals: Ctrl+C, SIGTERM and SIGHUP ask the job to stop, as the window's
// Stop does; the job looks at the flag between its blocks.

std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// Only zero or not zero matters to Stopped. Nothing here sets the flag back, so once a stop is
// asked for, each later check sees it too.
void OnStopSignal(int number) {
    g_stopSignal = number;
}

bool Stopped() {
    return g_stopSignal.load() != 0;
}

void CatchSignals() {
    // Calls of other threads that a signal interrupts are restarted: the
    // flag is all the handler does.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART does not cover poll, which still returns with EINTR; the poll loops below count
    // on that or allow for it.
    action.sa_flags = SA_RESTART;
    for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaction(stop, &action, nullptr);
    // A reader of the output that went away is an output that failed, not
    // the end of the copy under way.
    action.sa_handler = SIG_IGN;
    // With the signal ignored, write fails with EPIPE instead; WriteAll then returns false and Out
    // records the failure, which PrintList and Backup turn into an exit status.
    sigaction(SIGPIPE, &action, nullptr);
}

// The device layer's callbacks run when GLib's default main context is
// iterated: never blocking, and never for long.
void LetDeviceEventsIn() {
    // FALSE keeps the call from blocking, and it returns false when nothing was ready, which ends
    // the loop early. The limit of 64 gives control back to the caller even if events keep
    // arriving.
    for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

// ---------------------------------------------------------------------------
// Output

bool WriteAll(int fd, const char* data, size_t size) {
    // A pipe or terminal may take only part of the data, so the rest is offered again from where
    // it stopped. A write of 0 bytes counts as a failure, or the loop might never end.
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The program's own output on standard output, the progress line on a
// terminal, and the diagnostic lines that the jobs and the device layer
// write to standard output: those go to standard error (on a terminal past
// the progress line, which they would otherwise break), or nowhere when
// quiet. Everything is written whole, one piece at a time.
class Console {
public:
    Console() = default;
    ~Console() { Stop(); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Keeps the real standard output in m_out and then points descriptor 1 elsewhere: to /dev/null
    // when quiet, to the relay's pipe on a terminal, otherwise to standard error. Out and Progress
    // write to m_out, while printf-like output of other code lands in the new place. Where the
    // null device or the relay cannot be had, standard error is the fallback.
    void Start(bool quiet) {
        // What stdio still holds belongs to the old standard output and must leave before the
        // descriptor changes.
        std::fflush(stdout);
        // The lowest number allowed is 3, so the copy cannot land on a standard descriptor that
        // happened to be closed.
        m_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        // Quiet makes this false even on a terminal, so no progress is drawn and a question goes
        // to standard error.
        m_terminal = m_out >= 0 && isatty(m_out) && !quiet;
        int target = -1;
        if (quiet) {
            target = open("/dev/null", O_WRONLY | O_CLOEXEC);
        } else if (m_terminal && StartRelay()) {
            // The pipe's write end passes to descriptor 1 and is forgotten here, so that Stop does
            // not have to close it.
            target = m_relay[1];
            m_relay[1] = -1;
        }
        if (target >= 0) {
            dup2(target, STDOUT_FILENO);
            close(target);
        } else {
            dup2(STDERR_FILENO, STDOUT_FILENO);
        }
    }

    // Ends the relay; what was written before comes out first.
    void Stop() {
        std::fflush(stdout);
        // Without a relay there is no more to do. This also makes a second call harmless, as when
        // the destructor follows an explicit Stop.
        if (!m_thread.joinable()) return;
        // Takes standard output off the pipe, whose read end is about to be closed; text written
        // later is dropped.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
        const char c = 'x';
        // The byte wakes the relay's poll. It is sent after the flush, so the relay finds the last
        // lines already in the pipe and passes them on before it ends.
        WriteAll(m_wake[1], &c, 1);
        m_thread.join();
        // Closed only after the join, because the relay thread uses these descriptors until then.
        for (int fd : {m_relay[0], m_wake[0], m_wake[1]})
            if (fd >= 0) close(fd);
    }

    // Whether the progress is drawn in place: standard output is a terminal.
    bool Terminal() const { return m_terminal; }
    // Whether something could not be written to standard output.
    bool Failed() const { return m_failed; }

    // Text for standard output.
    void Out(const std::string& text) {
        // The relay thread calls Error while the main thread writes, so each piece is written
        // under the mutex, and the progress line is taken away first.
        std::lock_guard<std::mutex> lock(m_mutex);
        ClearLocked();
        // The failure is remembered for good: a later write that succeeds does not clear it.
        if (m_out < 0 || !WriteAll(m_out, text.data(), text.size())) m_failed = true;
    }
    // A question: on the terminal when standard output is one, else on
    // standard error, without a line end.
    void Ask(const std::string& question) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClearLocked();
        if (!m_terminal || !WriteAll(m_out, question.data(), question.size()))
            WriteAll(STDERR_FILENO, question.data(), question.size());
    }
    // A line for standard error.
    void Error(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClearLocked();
        // Text and line end go out in one buffer, so that another process writing to the same
        // place is less likely to get in between.
        const std::string text = line + "\n";
        WriteAll(STDERR_FILENO, text.data(), text.size());
    }
    // The progress line, in place of the one before (on a terminal only).
    void Progress(std::string line) {
        if (!m_terminal) return;
        // The line is kept one column short of the width: on 80 columns, 80 characters or more are
        // cut to 79. A line that wrapped could not be replaced, since "\r" goes back only to the
        // start of the last row.
        winsize size{};
        if (ioctl(m_out, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col)
            line.resize(size.ws_col - 1u);  // ASCII: one column a byte
        std::lock_guard<std::mutex> lock(m_mutex);
        // "\r" returns to the start of the row, and "\033[K" erases what a longer line before it
        // left on the right.
        const std::string text = "\r" + line + "\033[K";
        if (!WriteAll(m_out, text.data(), text.size())) m_failed = true;
        m_shown = true;
    }
    void ClearProgress() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClearLocked();
    }

private:
    // Makes the pipe for diagnostic lines, the pipe that ends the relay, and the thread. On
    // failure whatever was opened is closed and the members go back to -1, so that Start can fall
    // back on standard error.
    bool StartRelay() {
        if (pipe2(m_relay, O_CLOEXEC) != 0) return false;
        if (pipe2(m_wake, O_CLOEXEC) == 0) {
            // The relay reads until nothing is left; without this its last read would block and it
            // would miss the wake byte. The write end stays blocking, so writers wait when the
            // pipe is full instead of losing text.
            fcntl(m_relay[0], F_SETFL, O_NONBLOCK);
            try {
                m_thread = std::thread([this] { Relay(); });
                return true;
            } catch (const std::system_error&) {
                close(m_wake[0]);
                close(m_wake[1]);
            }
        }
        close(m_relay[0]);
        close(m_relay[1]);
        m_relay[0] = m_relay[1] = m_wake[0] = m_wake[1] = -1;
        return false;
    }

    // The caller must hold m_mutex; locking it again here would deadlock, as std::mutex is not
    // recursive.
    void ClearLocked() {
        if (!m_shown) return;
        m_shown = false;
        WriteAll(m_out, "\r\033[K", 4);
    }

    // Body of the relay thread: gathers what arrives on the pipe and passes it to Error line by
    // line, so that a progress line is cleared before each one.
    void Relay() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{m_relay[0], POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
            // Noted before the pipe is drained, so everything written ahead of the wake byte is
            // still read in this last round.
            const bool ending = fds[1].revents != 0;
            for (;;) {
                const ssize_t n = read(m_relay[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                // Either the pipe is empty for now (EAGAIN) or its write end is closed (0); the
                // poll results below decide whether to go on.
                if (n <= 0) break;
                pending.append(buffer, static_cast<size_t>(n));
            }
            size_t end;
            // Only whole lines are passed on: of "ab\ncd", "ab" is shown and "cd" waits for its
            // line end.
            while ((end = pending.find('\n')) != std::string::npos) {
                Error(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            if (ending || (fds[0].revents & (POLLHUP | POLLERR))) break;
        }
        // A last line without a line end still comes out; Error adds one.
        if (!pending.empty()) Error(pending);
    }

    int m_out = -1;
    bool m_terminal = false;
    bool m_failed = false;
    bool m_shown = false;  // a progress line is on the terminal
    std::mutex m_mutex;
    int m_relay[2] = {-1, -1};
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

// Decimal units: 1500000 gives "1.5 MB". The unit is chosen before rounding, so 999999 shows as
// "1000.0 kB".
std::string Bytes(double bytes) {
    char text[32];
    if (bytes >= 1e9)
        std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    else if (bytes >= 1e6)
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else if (bytes >= 1e3)
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

// Rounded to whole seconds first, so that 59.6 becomes "1:00" and not "0:60"; 3725 gives
// "1:02:05".
std::string Duration(double seconds) {
    const long s = std::lround(seconds);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

const char kNoIPhoneText[] = "No iPhone is connected.";
const char kStoppedText[] = "Stopped.";

// ---------------------------------------------------------------------------
// The device

// How long the program, told not to wait, still waits: for usbmuxd to tell
// which devices are attached, and for the device to answer.
constexpr auto kFirstNews = std::chrono::milliseconds(1500);
// Also the limit for a device that is attached but has neither connected nor said why.
constexpr auto kFirstAnswer = std::chrono::seconds(8);
// Without --udid: how long the attached devices must stay the same before
// the only one is picked (usbmuxd tells them one after another).
constexpr auto kSettled = std::chrono::milliseconds(300);

bool Has(const std::vector<std::string>& list, const std::string& item) {
    for (const std::string& entry : list)
        if (entry == item) return true;
    return false;
}

// Waits until the device picked (by --udid, or as the only one attached)
// has its session: kExitCopied, or the exit status with what was said.
int WaitForDevice(const CommandLine& line, Console& console) {
    // Looks at the device layer's state about every 10 ms: the attached devices, the pairing and
    // whether a session is up. That state moves on as events are let in, so this comes first in
    // each round. A device is picked once the list has settled; the ways out are a session, a
    // stop, several devices, or a failure after the deadline.
    const auto start = Clock::now();
    // --wait SECONDS waits that long at least; after that, and without it,
    // the program waits only for what the device is about to say.
    const bool waiting = line.wait > 0;
    // Without --wait the deadline is the start itself, so the rules for giving up apply from the
    // first round.
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waiting ? line.wait : 0));
    std::string chosen = line.udid;
    std::vector<std::string> seen;
    auto seenSince = start;
    Pairing told = Pairing::None;
    bool toldWaiting = false;
    for (;;) {
        LetDeviceEventsIn();
        if (Stopped()) {
            console.Out(std::string(kStoppedText) + "\n");
            return kExitStopped;
        }
        if (connected) return kExitCopied;
        const auto now = Clock::now();
        const std::vector<std::string> attached = AttachedDevices();
        // Each change of the list starts the settling time anew.
        if (attached != seen) {
            seen = attached;
            seenSince = now;
        }
        // The phone picked as the only one went: the next one may be another.
        if (line.udid.empty() && !chosen.empty() && !Has(attached, chosen)) {
            // Happens only without --udid; a device asked for by name stays chosen while it is
            // away and may come back.
            chosen.clear();
            FollowDevice(chosen);
        }
        // With --udid this is skipped, as chosen is filled from the start. Several devices end the
        // wait even if time is left, since waiting would not tell which one is meant.
        if (chosen.empty() && !attached.empty() && now - seenSince >= kSettled) {
            if (attached.size() > 1) {
                std::string text = "Several iPhones are connected; pick one with --udid:";
                for (const std::string& udid : attached) text += "\n  " + udid;
                console.Error(text);
                return kExitUsage;
            }
            chosen = attached[0];
            FollowDevice(chosen);
            // Goes round again at once, so that the new choice meets fresh events before anything
            // else is judged.
            continue;
        }
        const bool present = !chosen.empty() && Has(attached, chosen);
        // A request is told once per change of the pairing state, and here only during a real
        // wait. Without --wait the same text comes from fail below, and saying it twice is
        // avoided.
        if (pairing != told) {
            told = pairing;
            if (!line.quiet && waiting && PairingRequestText(pairing)) console.Error(PairingRequestText(pairing));
        }
        // Why there is no session, said once the wait is over.
        const auto fail = [&]() {
            std::string text;
            if (present && PairingRequestText(pairing)) {
                text = PairingRequestText(pairing);
            } else if (present) {
                text = "Cannot connect to the iPhone.";
            } else if (!line.udid.empty()) {
                text = "No iPhone with UDID " + line.udid + " is connected.";
                if (!attached.empty()) {
                    text += " Connected:";
                    for (const std::string& udid : attached) text += "\n  " + udid;
                }
            } else {
                text = kNoIPhoneText;
            }
            console.Error(text);
            return kExitNoDevice;
        };
        if (now >= deadline) {
            // The device has said what keeps it: there is nothing to wait for.
            if (present && (pairing == Pairing::Refused || (PairingRequestText(pairing) && pairingAnswered)))
                return fail();
            // A device that is attached but not yet picked does not count as missing: if the first
            // one shows up at 1.4 seconds, it is picked at about 1.7, after the 1.5 of kFirstNews,
            // and failing in between would be wrong.
            if (!present && now - start >= kFirstNews && (attached.empty() || !line.udid.empty())) return fail();
            // Counted from the start, not from the deadline: with --wait 3 a device that stays
            // silent has until 8 seconds, with --wait 60 the program gives up at 60.
            if (now - start >= kFirstAnswer) return fail();
        } else if (!toldWaiting && !line.quiet && !present && now - start >= kFirstNews) {
            toldWaiting = true;
            char text[128];
            if (line.wait < 120)
                std::snprintf(text, sizeof text, "Waiting up to %g %s for an iPhone to be connected\u2026", line.wait,
                              line.wait == 1 ? "second" : "seconds");
            else
                std::snprintf(text, sizeof text, "Waiting up to %s for an iPhone to be connected\u2026",
                              Duration(line.wait).c_str());
            console.Error(text);
        }
        // In microseconds: a pause of 10 ms between rounds.
        g_usleep(10000);
    }
}

// ---------------------------------------------------------------------------
// Progress

// Bytes per second over the last few seconds, and the time left at that rate.
class Rate {
public:
    // Drops samples older than five seconds but keeps two at least, so that a rate is still known
    // after a long pause between calls.
    void Add(Clock::time_point now, int64_t done) {
        m_samples.emplace_back(now, done);
        while (m_samples.size() > 2 && now - m_samples.front().first > std::chrono::seconds(5)) m_samples.pop_front();
    }
    // Below 0 while too little is known.
    double PerSecond() const {
        // Under a second between the oldest and newest sample the figure would jump about, so it
        // counts as unknown. 10 MB at the first sample and 40 MB five seconds later give 6 MB/s.
        if (m_samples.size() < 2) return -1;
        const double span = std::chrono::duration<double>(m_samples.back().first - m_samples.front().first).count();
        if (span < 1) return -1;
        return static_cast<double>(m_samples.back().second - m_samples.front().second) / span;
    }

private:
    std::deque<std::pair<Clock::time_point, int64_t>> m_samples;
};

// At most five redraws a second, for reading and copying alike.
constexpr auto kRedraw = std::chrono::milliseconds(200);

class CliQueryHost : public QueryHost {
public:
    explicit CliQueryHost(Console& console) : m_console(console) {}
    ~CliQueryHost() override {
        // The host owns the library, and the rows and copy tasks made from it point at its tracks,
        // so the host must outlive them; in Run it is declared before both.
        if (library) itdb_free(library);
    }

    void Pass() override { LetDeviceEventsIn(); }
    bool StopRequested() const override { return Stopped(); }
    void Progress(uint64_t done, uint64_t total) override {
        const auto now = Clock::now();
        // A total of 0 means that there is nothing to measure against yet.
        if (total == 0 || now - m_drawn < kRedraw) return;
        m_drawn = now;
        m_console.Progress("Reading the music library: " + Bytes(static_cast<double>(done)) + " of " +
                           Bytes(static_cast<double>(total)));
    }
    void ReleasePrevious() override {}
    void TracksMade(const ItdbBuilder&, size_t) override {}
    // Takes the library over from the query; the destructor frees it.
    void LibraryRead(Itdb_iTunesDB* itdb, uint32_t) override { library = itdb; }

    Itdb_iTunesDB* library = nullptr;  // freed with the host

private:
    Console& m_console;
    Clock::time_point m_drawn{};
};

class CliCopyHost : public CopyHost {
public:
    // Whether questions can be answered depends on standard input, not output: with the output in
    // a file and a terminal for input, Ask writes to standard error and the answer is still read.
    CliCopyHost(Console& console, size_t tracks, bool quiet)
        : m_console(console), m_tracks(tracks), m_quiet(quiet), m_ask(isatty(STDIN_FILENO) != 0) {}

    // The drawing is done here rather than in Progress, which only stores the figures, so the
    // speed stays current even when no new bytes arrive.
    void Pass() override {
        LetDeviceEventsIn();
        Draw(false);
    }
    bool StopRequested() const override { return Stopped(); }
    void TrackStarted(const CopyTask&) override {}
    void Progress(int64_t done, int64_t total) override {
        m_done = done;
        m_total = total;
    }
    void TrackEnded(const CopyTask& task, CopyReason why) override {
        // A track cut short by a stop is not counted as ended; tracks that failed or were declined
        // are.
        if (why == CopyReason::kStopped) return;
        ++m_ended;
        if (m_quiet || m_console.Terminal()) return;
        // Not a terminal: one line per track, for a log or a script.
        std::string text = std::to_string(m_ended) + "/" + std::to_string(m_tracks) + " " + CopyTaskName(task);
        // A copied track has no note: "3/12 Name". One already there or declined gets its note
        // alone, and other reasons read "not copied, " and the note.
        if (why == CopyReason::kAlreadyThere || why == CopyReason::kDeclined)
            text += ": " + std::string(CopyReasonNote(why));
        else if (why != CopyReason::kNone)
            text += ": not copied, " + std::string(CopyReasonNote(why));
        m_console.Out(text + "\n");
    }
    // Waits for a line on standard input without holding up the device: poll returns after 100 ms
    // at the latest, then events are let in and a stop is noticed. The two values of the answer
    // are whether to replace and whether that holds for the rest. The one without values is given
    // when stopped or when nobody can answer, and keeps the file.
    ReplaceAnswer AskReplace(const CopyTask& task, const std::string& path) override {
        // Without a terminal to answer on, the file is kept (the window's Keep).
        if (!m_ask) return ReplaceAnswer{};
        m_console.Ask("File already exists: " + ShownPath(path) +
                      "\nThe backup has no record of this file. Replace it with " + CopyTaskName(task) +
                      "? [y/N; a: yes to the rest, k: no to the rest] ");
        std::string answer;
        for (;;) {
            LetDeviceEventsIn();
            if (Stopped()) return ReplaceAnswer{};
            pollfd in{STDIN_FILENO, POLLIN, 0};
            // Timed out or interrupted by a signal; going round leads to the check for a stop.
            if (poll(&in, 1, 100) <= 0) continue;
            char c;
            // One byte at a time and without stdio, so that input after the line end stays for the
            // next question.
            const ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                m_ask = false;  // the input ended: nobody answers any more
                return ReplaceAnswer{};
            }
            if (c == '\n') break;
            // Further characters are read up to the line end but dropped; the longest answer known
            // has four letters.
            if (answer.size() < 16) answer += c;
        }
        for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (answer == "a" || answer == "all") return ReplaceAnswer{true, true};
        if (answer == "k" || answer == "keep") return ReplaceAnswer{false, true};
        // Anything else, an empty line included, means no for this file only.
        return ReplaceAnswer{answer == "y" || answer == "yes", false};
    }

    void Draw(bool now) {
        if (!m_console.Terminal() || m_quiet) return;
        const auto time = Clock::now();
        if (!now && time - m_drawn < kRedraw) return;
        m_drawn = time;
        // A sample is added per redraw, not per Progress call, so the five seconds kept hold about
        // 25 of them.
        m_rate.Add(time, m_done);
        std::string line = "Copying: " + std::to_string(m_ended) + " of " + std::to_string(m_tracks) + " tracks, " +
                           Bytes(static_cast<double>(m_done)) + " of " + Bytes(static_cast<double>(m_total));
        const double rate = m_rate.PerSecond();
        // Leaves out both the unknown rate (below 0) and a standstill (0), which would otherwise
        // be divided by.
        if (rate > 0) {
            line += ", " + Bytes(rate) + "/s";
            if (m_total > m_done) line += ", " + Duration(static_cast<double>(m_total - m_done) / rate) + " left";
        }
        m_console.Progress(line);
    }

private:
    Console& m_console;
    size_t m_tracks;
    bool m_quiet;
    bool m_ask;
    size_t m_ended = 0;
    int64_t m_done = 0, m_total = 0;
    Rate m_rate;
    Clock::time_point m_drawn{};
};

// ---------------------------------------------------------------------------
// The library

// The rows the window lists after a query: the master playlist's tracks.
class RowSink : public BrowserSink {
public:
    void MasterName(const std::wstring&) override {}
    void UniqueAdd(Pane, const std::wstring&) override {}
    void AppendPlaylist(const std::wstring&) override {}
    // The flag alternates from row to row: false for the first, true for the second. The size is
    // read before the row is added.
    void AddRow(Itdb_Track* track) override { rows.push_back(TrackRow{track, rows.size() % 2 == 1}); }
    void Gauge(int) override {}

    std::vector<TrackRow> rows;
};

// Runs the window's own index over the library with a sink that keeps just the rows, so that list
// and backup cover the same tracks in the same order. The rows point into the library, which must
// stay alive while they are used.
std::vector<TrackRow> ListedRows(Itdb_iTunesDB* library) {
    LibraryIndex index;
    RowSink sink;
    index.Rebuild(library, sink);
    index.Clear();
    // The move is needed: a member of a local object is not moved on return by itself, and the
    // whole list would be copied.
    return std::move(sink.rows);
}

std::string Cell(const Itdb_Track* track, int key) {
    return ToUtf8(CellText(track, key));
}

// A field of a tab-separated line: tab, line end and backslash escaped, so
// that every track stays one line of the same columns.
std::string TsvField(const std::string& text) {
    // The backslash is escaped as well, so that a real tab, written as \t, differs from a
    // backslash and a "t" in the text, written as \\t.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The list's columns as the settings show them, then the path on the device.
int PrintList(const std::vector<TrackRow>& rows, const std::vector<CopyTask>& tasks, bool json, Console& console) {
    // Holds pointers into the tasks instead of copies of the paths, so the tasks must not change
    // while the list is printed. A track without a file is not in the map.
    std::unordered_map<const Itdb_Track*, const std::string*> paths;
    for (const CopyTask& task : tasks)
        if (!task.source.empty()) paths[task.track] = &task.source;
    std::vector<int> keys;
    for (int key = 0; key < COLUMN_COUNT; ++key)
        if (ColumnVisible(key)) keys.push_back(key);
    std::vector<std::string> titles;
    for (int key : keys) titles.push_back(ToUtf8(g_columns[key].title));

    std::string text;
    if (!json) {
        for (const std::string& title : titles) text += title + "\t";
        text += "Path\n";
    } else {
        text += "[";
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const Itdb_Track* track = rows[i].track;
        const auto path = paths.find(track);
        if (json) {
            // The comma is written ahead of each object but the first, so none is left over at the
            // end.
            text += i == 0 ? "\n  {" : ",\n  {";
            // The ", " after each cell is right for the last one too, because "Path" always
            // follows.
            for (size_t k = 0; k < keys.size(); ++k)
                text += JsonString(titles[k]) + ": " + JsonString(Cell(track, keys[k])) + ", ";
            // A track without a file has null here, and an empty last field in the tab-separated
            // form.
            text += "\"Path\": " + (path != paths.end() ? JsonString(*path->second) : std::string("null")) + "}";
        } else {
            for (int key : keys) text += TsvField(Cell(track, key)) + "\t";
            text += (path != paths.end() ? TsvField(*path->second) : std::string()) + "\n";
        }
        // Written out in pieces of about 64 KB, so that a large library is not held in memory as
        // text as well.
        if (text.size() >= 65536) {
            console.Out(text);
            text.clear();
        }
    }
    // Without rows the result is "[]" on one line.
    if (json) text += rows.empty() ? "]\n" : "\n]\n";
    console.Out(text);
    return console.Failed() ? kExitLocalFault : kExitCopied;
}

// ---------------------------------------------------------------------------
// The backup

// The folder to copy into, ending in "/", checked before the device is
// read: kExitCopied, or kExitLocalFault with what was said. A folder that
// is not there yet is made by the copy, in a folder that is.
int Destination(const CommandLine& line, Console& console, std::string* folder) {
    std::string why;
    if (line.folder.empty()) {
        if (!CurrentDestination(folder, &why)) {
            console.Error("Cannot copy: " + why);
            return kExitLocalFault;
        }
    } else {
        *folder = line.folder;
        // A relative folder is completed here: "music" in /srv/data becomes "/srv/data/music/".
        // The parser has refused empty names, so the first character exists.
        if ((*folder)[0] != '/') {
            char cwd[4096];
            if (!getcwd(cwd, sizeof cwd)) {
                console.Error("Cannot copy into " + line.folder + ": the working folder has no name.");
                return kExitLocalFault;
            }
            *folder = std::string(cwd) + "/" + *folder;
        }
        if (!g_utf8_validate(folder->c_str(), -1, nullptr)) {
            console.Error("Cannot copy into " + line.folder + ": it is not a UTF-8 path.");
            return kExitLocalFault;
        }
        if (folder->back() != '/') *folder += "/";
    }
    // Checked without the slashes at the end: "/a/b//" is looked up as "/a/b". A path of nothing
    // but slashes is the root.
    const size_t last = folder->find_last_not_of('/');
    std::string check = last == std::string::npos ? std::string("/") : folder->substr(0, last + 1);
    struct stat st;
    if (stat(check.c_str(), &st) != 0) {
        // Only a folder that does not exist may be made later; any other error, such as a folder
        // on the way that may not be entered, ends here.
        if (errno != ENOENT) {
            console.Error("Cannot write to " + check + ": " + std::strerror(errno) + ".");
            return kExitLocalFault;
        }
        // Goes up one level and drops the slashes there: "/a/b/new" gives "/a/b", and "/new" gives
        // an empty text, hence the root. Only the last folder may be missing; with two missing
        // levels the parent's stat fails and the copy is refused.
        check = check.substr(0, check.find_last_not_of('/', check.rfind('/')) + 1);
        if (check.empty()) check = "/";
        if (stat(check.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            console.Error("Cannot copy into " + *folder + ": " + check + " is not a folder.");
            return kExitLocalFault;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        console.Error("Cannot copy into " + *folder + ": it is not a folder.");
        return kExitLocalFault;
    }
    // Making files in a folder takes the right to write to it and to enter it. For a new folder it
    // is the parent that is asked.
    if (access(check.c_str(), W_OK | X_OK) != 0) {
        console.Error("Cannot write to " + check + ": " + std::strerror(errno) + ".");
        return kExitLocalFault;
    }
    return kExitCopied;
}

std::string Plural(size_t count, const char* one, const char* many) {
    return CountText(count) + " " + (count == 1 ? one : many);
}

int Backup(std::vector<CopyTask> planned, const QueryOutcome& read, const CopyRequest& base, DeviceSession& session,
           const CommandLine& line, Console& console) {
    // The tracks with a file on the device; the others are told, as the
    // items only in the cloud are.
    CopyRequest request = base;
    // Names are collected before the erase below, which removes the tasks they come from.
    std::vector<std::string> fileless;
    for (const CopyTask& task : planned)
        if (task.source.empty()) fileless.push_back(CopyTaskName(task));
    // In place: a second list of 40,000 tasks, grown step by step, would
    // cost more than the library's tracks do.
    planned.erase(std::remove_if(planned.begin(), planned.end(), [](const CopyTask& task) { return task.source.empty(); }),
                  planned.end());
    request.tasks = std::move(planned);
    // Sized after the tasks without a file are gone, so the totals shown count only what can be
    // copied.
    CopyJobRecord job(request.tasks.size());
    CliCopyHost host(console, request.tasks.size(), line.quiet);
    std::string refusal;
    const bool ran = RunCopy(request, session, host, job, &refusal);
    console.ClearProgress();
    if (!ran) {
        console.Error(refusal);
        // A stop comes before the reason of the refusal, so that the status says "stopped" even if
        // the device went away too.
        if (Stopped()) return kExitStopped;
        // No phone to copy from, or a fault here (the lock, the folder, its room).
        return refusal == kCopyDisconnectedText || refusal == kCopyOtherDeviceText ? kExitNoDevice : kExitLocalFault;
    }

    std::string text = CopyOutcomeReport(job, request.destination, static_cast<size_t>(-1));
    // With nothing special to report, the short status sentence is used, so the text is not left
    // blank.
    if (text.empty()) text = CopyOutcomeStatus(job, request.destination);
    text += "\n";
    std::string notes;
    if (read.cloudOnly > 0)
        notes += Plural(read.cloudOnly, "item is", "items are") + " stored only in the cloud and cannot be copied.\n";
    if (!fileless.empty()) {
        notes += Plural(fileless.size(), "track has", "tracks have") + " no file on the device:";
        for (const std::string& name : fileless) notes += "\n" + name;
        notes += "\n";
    }
    if (!job.KeptFiles().empty()) {
        // Not in the backup: a file of the user's stands where they would go.
        notes +=
            Plural(job.KeptFiles().size(), "track was", "tracks were") + " not copied, to keep the file in its place:";
        for (const auto& kept : job.KeptFiles()) notes += "\n" + kept.first + " \u2014 " + kept.second;
        notes += "\n";
    }
    if (!notes.empty()) text += "\n" + notes;
    // With --quiet, only what went wrong or was left.
    const bool whole =
        job.Missed().empty() && job.PlaylistMisses().empty() && job.KeptFiles().empty() && !job.Stopped();
    // Items only in the cloud and tracks without a file do not make the backup incomplete: they
    // are noted, but the status can still be 0, and with --quiet alone they are not shown.
    if (!line.quiet || !whole) console.Out(text);

    if (job.Stopped()) return kExitStopped;
    // The worst cause decides the status: a stop first, then a fault on this computer, then tracks
    // left out. One write error among other misses gives 5, the other misses alone give 1.
    bool local = !job.PlaylistMisses().empty();
    for (const CopyMiss& miss : job.Missed())
        local = local || miss.reason == CopyReason::kWriteError || miss.reason == CopyReason::kDestinationFault;
    if (local) return kExitLocalFault;
    if (!whole) return kExitNotAllCopied;
    // Everything is in the backup, but the report could not be written: that too is a fault of
    // this computer.
    return console.Failed() ? kExitLocalFault : kExitCopied;
}

// The sentence for a query that did not read the library, and its status.
int QueryFailed(const QueryOutcome& outcome, Console& console) {
    // No default case, so that a compiler can warn when a new way to end is added. kRead leaves
    // the switch and returns 0, which Run takes as "go on".
    switch (outcome.end) {
    case QueryOutcome::End::kRead: break;
    case QueryOutcome::End::kLocalFault: console.Error(QueryOutcomeText(outcome)); return kExitLocalFault;
    case QueryOutcome::End::kUnreadable:
    case QueryOutcome::End::kStalled: console.Error(QueryOutcomeText(outcome)); return kExitUnreadable;
    case QueryOutcome::End::kNoDevice: {
        std::string why = outcome.why.empty() ? std::string("no iPhone is connected") : outcome.why;
        // The reason is kept as the middle of a sentence; here it becomes a sentence of its own.
        // The fallback above makes sure that there is a first character.
        why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
        console.Error(why + ".");
        return kExitNoDevice;
    }
    }
    return kExitCopied;
}

int Run(const CommandLine& line, Console& console) {
    // The window's settings (columns, layout, overwriting), read and never
    // written: a backup changes nothing of the window's.
    _load_uisetting();
    g_keys.Load();
    AdoptDefaultLayout();
    std::string folder;
    if (line.mode == CommandLine::Mode::kBackup) {
        // The folder is checked before the device is waited for, so that a bad one is told at
        // once. The status is 0 when all is well, which is why the bare test is enough, here and
        // below.
        if (int status = Destination(line, console, &folder)) return status;
    }
    // Nothing is asked of a device before it is picked.
    FollowDevice(line.udid);
    if (afc_main() != 0) {
        console.Error("Cannot look for an iPhone: the device library could not be loaded.");
        return kExitLocalFault;
    }
    if (int status = WaitForDevice(line, console)) return status;

    // Declared before the query host, so it is destroyed after it: the library is freed while the
    // session still exists.
    DeviceSession session;
    if (session.Open() != 0) {
        console.Error("Cannot open the iPhone's file service.");
        // Opening may fail because of a stop; then the status says so.
        return Stopped() ? kExitStopped : kExitNoDevice;
    }
    diag::Say("Reading the iPhone %s", session.Udid().c_str());
    CliQueryHost query(console);
    const QueryOutcome outcome = RunQuery(session, query);
    console.ClearProgress();
    // Checked before the outcome, as a query cut short by a signal could otherwise be told as a
    // fault of the device.
    if (Stopped()) {
        console.Out(std::string(kStoppedText) + " The library was not read; nothing was copied.\n");
        return kExitStopped;
    }
    if (int status = QueryFailed(outcome, console)) return status;

    const std::vector<TrackRow> rows = ListedRows(query.library);
    // A mark of 1 per row picks every track. The tasks are planned for --list as well, which takes
    // the device paths from them.
    std::vector<CopyTask> tasks = PlanCopyJob(rows, std::vector<char>(rows.size(), 1), query.library);
    if (line.mode == CommandLine::Mode::kList) return PrintList(rows, tasks, line.json, console);

    CopyRequest request;
    request.library = query.library;
    request.libraryUdid = outcome.udid;
    request.destination = folder;
    // The option on the command line wins over the preference when it was given, that is when
    // oneFolder is 0 or 1.
    request.rules = CopyRules{line.oneFolder >= 0 ? line.oneFolder == 1 : CurrentLayout() == FolderLayout::kOneFolder,
                              g_ui.always_overwrite != 0, CurrentFolderLayout() == FolderLayout::kArtistAlbumNumbered};
    return Backup(std::move(tasks), outcome, request, session, line, console);
}

}  // namespace

int RunCommandLine(const CommandLine& line) {
    // Before everything else, so that a signal during the start or the wait already ends in an
    // orderly stop.
    CatchSignals();
    Console console;
    console.Start(line.quiet);
    const int status = Run(line, console);
    // Lets the last diagnostic lines out before the caller goes on with the status.
    console.Stop();
    return status;
}
