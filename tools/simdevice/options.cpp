#include "options.h"

#include "tools/common/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool ValidUdid(const std::string& u) {
    if (u.empty() || u.size() > 40) return false;
    for (char c : u) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

bool ParseFault(const std::string& text, FaultRule& rule, std::string& error) {
    size_t c1 = text.find(':');
    if (c1 == std::string::npos) {
        error = "fault rule needs KIND:PATH: " + text;
        return false;
    }
    std::string kind = text.substr(0, c1);
    size_t c2 = text.find(':', c1 + 1);
    std::string rawPath = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    bool hasArg = c2 != std::string::npos;
    std::string rawArg = hasArg ? text.substr(c2 + 1) : std::string();

    std::string path, arg;
    if (!tooltext::PercentDecode(rawPath, &path) || !tooltext::PercentDecode(rawArg, &arg)) {
        error = "bad %HH escape in fault rule: " + text;
        return false;
    }
    if (path.empty() || path[0] != '/') {
        error = "fault rule path must start with '/': " + text;
        return false;
    }
    rule.path = NormalizeDevicePath(path);
    rule.arg = arg;

    struct KindInfo {
        const char* name;
        FaultKind kind;
        bool needsArg;
    };
    static const KindInfo kinds[] = {
        {"open-fail", FaultKind::OpenFail, false},   {"read-fail", FaultKind::ReadFail, true},
        {"size", FaultKind::Size, true},             {"zero-read", FaultKind::ZeroRead, false},
        {"unlistable", FaultKind::Unlistable, false}, {"extra-name", FaultKind::ExtraName, true},
    };
    const KindInfo* found = nullptr;
    for (const auto& k : kinds)
        if (kind == k.name) found = &k;
    if (!found) {
        error = "unknown fault kind '" + kind + "'";
        return false;
    }
    rule.kind = found->kind;
    if (found->needsArg != hasArg) {
        error = std::string("fault kind ") + found->name + (found->needsArg ? " needs" : " takes no") + " argument: " + text;
        return false;
    }
    if (rule.kind == FaultKind::ReadFail && !tooltext::ParseDecimal(arg, UINT64_MAX, &rule.bytes)) {
        error = "read-fail needs a byte count: " + text;
        return false;
    }
    if (rule.kind == FaultKind::ExtraName && (arg.empty() || arg.find('\0') != std::string::npos)) {
        error = "extra-name needs a non-empty name without NUL: " + text;
        return false;
    }
    return true;
}

}  // namespace

std::string NormalizeDevicePath(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string UsageText() {
    return R"(Usage: simdevice --socket PATH --root DIR [options]
       simdevice --socket PATH --control COMMAND

A simulated iPhone for libimobiledevice clients: serves usbmuxd's protocol on
the Unix socket PATH, lockdownd behind it, and AFC over the folder DIR (read
only; nothing outside DIR is reachable). Point clients at it with
USBMUXD_SOCKET_ADDRESS=UNIX:PATH. A control socket listens at PATH.ctl.

Device:
  --udid U                  UDID (default 00008030-001A2B3C4D5E6F70)
  --name N                  DeviceName (default "Simulated iPhone")
  --product-version V       ProductVersion (default 14.8)
  --product-type T          ProductType (default iPhone12,8)
  --activation-state S      ActivationState (default Activated)

States:
  --pairing MODE            paired (default): a pair record exists and is valid
                            unpaired: no record; Pair answers
                              PairingDialogResponsePending
                            trust: no record; Pair is accepted, the record is
                              saved and a Paired event sent
                            deny: no record; the user taps "Don't Trust": Pair
                              answers UserDeniedPairing until a re-plug
                            invalid: a record exists but the device does not
                              know the host (ValidatePair/StartSession fail
                              with InvalidHostID)
  --trust-delay-ms N        with trust or deny: the Trust dialog shows at the
                            first Pair of each attach and is answered N ms
                            later; until then Pair answers
                            PairingDialogResponsePending (default 0)
  --locked                  locked with a passcode until the control command
                            "unlock": Pair and StartSession answer
                            PasswordProtected
  --session-refused         StartSession fails (PasswordProtected)
  --lockdown-unreachable    Connect to lockdownd (port 62078) is refused
  --afc-refused             StartService com.apple.afc fails (ServiceProhibited)
  --detached                start unplugged

Link model (AFC replies):
  --latency-us N            delay every reply by N microseconds
  --rate MBPS               cap reply bytes at MBPS * 10^6 bytes per second

Faults (repeatable): --fault KIND:PATH[:ARG]
  PATH is a device path ("/" = DIR) up to the next ':', ARG the rest; both
  take %HH escapes (%3A for ':', %FF for a raw byte).
  open-fail:PATH            FILE_OPEN fails (permission denied)
  read-fail:PATH:N          reads fail (I/O error) once N bytes were delivered
  size:PATH:VALUE           GET_FILE_INFO reports st_size as VALUE (any text)
  zero-read:PATH            reads deliver zero bytes
  unlistable:PATH           READ_DIR fails (permission denied)
  extra-name:PATH:NAME      READ_DIR of folder PATH also lists NAME

Other:
  --verbose                 one line per connection on stderr
  --help                    this text

Control socket PATH.ctl: connect, write one line, read the reply to EOF;
"simdevice --socket PATH --control COMMAND" does that and prints the reply
(exit status 1 when the simulator is not reached or refuses the command).
  attach | detach           plug in / unplug (events, open pipes closed)
  attach UDID               another phone: unplug, take that UDID, plug in
  plug UDID | unplug UDID   a second phone beside the first: same folder,
                            paired like it, sharing its lock and stall
  stall | resume            file-service requests get no answer / answers
  lock | unlock             lock the device with its passcode / unlock it
  stats                     "name value" lines (afc_bytes_read,
                            afc_requests_<OP>, refused_modifications,
                            connections, attached, ...)
  quit                      shut down (as does SIGTERM)
)";
}

bool ParseOptions(int argc, char** argv, Options& opts, std::string& error) {
    static const char* valued[] = {
        "--socket",  "--root",       "--udid", "--name",  "--product-version", "--product-type", "--activation-state",
        "--pairing", "--latency-us", "--rate", "--fault", "--trust-delay-ms",  "--control"};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        bool needsValue = false;
        for (const char* v : valued)
            if (arg == v) needsValue = true;
        if (needsValue && !hasValue) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
            hasValue = true;
        } else if (!needsValue && hasValue) {
            error = arg + " takes no value";
            return false;
        }

        if (arg == "--socket") {
            opts.socket = value;
        } else if (arg == "--root") {
            opts.root = value;
        } else if (arg == "--udid") {
            if (!ValidUdid(value)) {
                error = "--udid: 1 to 40 letters, digits or '-'";
                return false;
            }
            // Clients show a 24-character serial with a dash after the 8th
            // character and ask for pair records under that form.
            if (value.size() == 24 && value.find('-') == std::string::npos) value.insert(8, "-");
            opts.udid = value;
        } else if (arg == "--name") {
            opts.name = value;
        } else if (arg == "--product-version") {
            opts.productVersion = value;
        } else if (arg == "--product-type") {
            opts.productType = value;
        } else if (arg == "--activation-state") {
            opts.activationState = value;
        } else if (arg == "--pairing") {
            if (value == "paired") opts.pairing = Pairing::Paired;
            else if (value == "unpaired") opts.pairing = Pairing::Unpaired;
            else if (value == "trust") opts.pairing = Pairing::Trust;
            else if (value == "deny") opts.pairing = Pairing::Deny;
            else if (value == "invalid") opts.pairing = Pairing::Invalid;
            else {
                error = "--pairing: paired, unpaired, trust, deny or invalid";
                return false;
            }
        } else if (arg == "--trust-delay-ms") {
            if (!tooltext::ParseDecimal(value, 3600000, &opts.trustDelayMs)) {
                error = "--trust-delay-ms: whole milliseconds, at most 3600000";
                return false;
            }
        } else if (arg == "--locked") {
            opts.locked = true;
        } else if (arg == "--session-refused") {
            opts.sessionRefused = true;
        } else if (arg == "--lockdown-unreachable") {
            opts.lockdownUnreachable = true;
        } else if (arg == "--afc-refused") {
            opts.afcRefused = true;
        } else if (arg == "--detached") {
            opts.detached = true;
        } else if (arg == "--latency-us") {
            if (!tooltext::ParseDecimal(value, 10000000, &opts.latencyUs)) {
                error = "--latency-us: whole microseconds, at most 10000000";
                return false;
            }
        } else if (arg == "--rate") {
            char* end = nullptr;
            errno = 0;
            double r = std::strtod(value.c_str(), &end);
            if (value.empty() || errno != 0 || *end != '\0' || !(r > 0) || r > 1e6) {
                error = "--rate: megabytes per second, a positive number";
                return false;
            }
            opts.rateMBps = r;
        } else if (arg == "--fault") {
            FaultRule rule;
            if (!ParseFault(value, rule, error)) return false;
            opts.faults.push_back(rule);
        } else if (arg == "--control") {
            if (value.empty() || value.find_first_of("\r\n") != std::string::npos) {
                error = "--control: one command, such as stats";
                return false;
            }
            opts.control = value;
            opts.hasControl = true;
        } else if (arg == "--verbose") {
            opts.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            opts.help = true;
            return true;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (opts.hasControl) {
        if (opts.socket.empty()) {
            error = "--control needs --socket";
            return false;
        }
        return true;
    }
    if (opts.socket.empty() || opts.root.empty()) {
        error = "--socket and --root are required";
        return false;
    }
    return true;
}
