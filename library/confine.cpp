#include "library/confine.h"

#include "common/diag.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef SYS_close_range
#define SYS_close_range 436  // the same on every architecture
#endif

namespace {

// Landlock's interface, by its values: Debian 12's kernel headers know only
// its first versions, and the running kernel may be newer.
namespace landlock {
constexpr long kCreateRuleset = 444, kAddRule = 445, kRestrictSelf = 446;  // the same on every architecture
constexpr uint32_t kVersion = 1u << 0;
constexpr int kPathBeneath = 1;
enum : uint64_t {
    kWriteFile = 1ull << 1,
    kRemoveDir = 1ull << 4,
    kRemoveFile = 1ull << 5,
    kMakeChar = 1ull << 6,
    kMakeDir = 1ull << 7,
    kMakeReg = 1ull << 8,
    kMakeSock = 1ull << 9,
    kMakeFifo = 1ull << 10,
    kMakeBlock = 1ull << 11,
    kMakeSym = 1ull << 12,
    kRefer = 1ull << 13,     // ABI 2
    kTruncate = 1ull << 14,  // ABI 3
    kIoctlDev = 1ull << 15,  // ABI 5
};
enum : uint64_t { kBindTcp = 1ull << 0, kConnectTcp = 1ull << 1 };         // ABI 4
enum : uint64_t { kAbstractUnixSocket = 1ull << 0, kSignal = 1ull << 1 };  // ABI 6
struct RulesetAttr {
    uint64_t handled_access_fs = 0;
    uint64_t handled_access_net = 0;
    uint64_t scoped = 0;
};
struct __attribute__((packed)) PathBeneath {
    uint64_t allowed_access;
    int32_t parent_fd;
};
}  // namespace landlock

#if defined(__x86_64__) && defined(__ILP32__)
#define TUNESLUICE_AUDIT_ARCH 0  // x32: not confined by seccomp
#elif defined(__x86_64__)
#define TUNESLUICE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define TUNESLUICE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define TUNESLUICE_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__arm__) && defined(__ARMEL__)
#define TUNESLUICE_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define TUNESLUICE_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__riscv) && __riscv_xlen == 64
#define TUNESLUICE_AUDIT_ARCH AUDIT_ARCH_RISCV64
#elif defined(__s390x__)
#define TUNESLUICE_AUDIT_ARCH AUDIT_ARCH_S390X
#else
#define TUNESLUICE_AUDIT_ARCH 0
#endif

// What the reader never needs: sockets of any kind (the usbmuxd daemon, and
// through it the device, is reached by one), other processes' memory and
// descriptors, and the kernel interfaces that reach around seccomp's view
// of the system calls or out of its namespaces.
const long kRefused[] = {
#ifdef __NR_socket
    __NR_socket,
#endif
#ifdef __NR_socketpair
    __NR_socketpair,
#endif
#ifdef __NR_socketcall
    __NR_socketcall,
#endif
#ifdef __NR_connect
    __NR_connect,
#endif
#ifdef __NR_bind
    __NR_bind,
#endif
#ifdef __NR_listen
    __NR_listen,
#endif
#ifdef __NR_accept
    __NR_accept,
#endif
#ifdef __NR_accept4
    __NR_accept4,
#endif
#ifdef __NR_sendto
    __NR_sendto,
#endif
#ifdef __NR_sendmsg
    __NR_sendmsg,
#endif
#ifdef __NR_sendmmsg
    __NR_sendmmsg,
#endif
#if defined(__NR_ptrace) && !defined(__SANITIZE_ADDRESS__)
    // (LeakSanitizer stops the reader's threads with ptrace to look for
    // leaks; a sanitizer build keeps it.)
    __NR_ptrace,
#endif
#ifdef __NR_process_vm_readv
    __NR_process_vm_readv,
#endif
#ifdef __NR_process_vm_writev
    __NR_process_vm_writev,
#endif
#ifdef __NR_pidfd_open
    __NR_pidfd_open,
#endif
#ifdef __NR_pidfd_getfd
    __NR_pidfd_getfd,
#endif
#ifdef __NR_pidfd_send_signal
    __NR_pidfd_send_signal,
#endif
#ifdef __NR_tkill
    __NR_tkill,
#endif
#ifdef __NR_rt_sigqueueinfo
    __NR_rt_sigqueueinfo,
#endif
#ifdef __NR_rt_tgsigqueueinfo
    __NR_rt_tgsigqueueinfo,
#endif
#ifdef __NR_io_uring_setup
    __NR_io_uring_setup,
#endif
#ifdef __NR_io_uring_enter
    __NR_io_uring_enter,
#endif
#ifdef __NR_io_uring_register
    __NR_io_uring_register,
#endif
#ifdef __NR_bpf
    __NR_bpf,
#endif
#ifdef __NR_perf_event_open
    __NR_perf_event_open,
#endif
#ifdef __NR_userfaultfd
    __NR_userfaultfd,
#endif
#ifdef __NR_unshare
    __NR_unshare,
#endif
#ifdef __NR_setns
    __NR_setns,
#endif
#ifdef __NR_mount
    __NR_mount,
#endif
#ifdef __NR_umount2
    __NR_umount2,
#endif
#ifdef __NR_pivot_root
    __NR_pivot_root,
#endif
#ifdef __NR_chroot
    __NR_chroot,
#endif
#ifdef __NR_keyctl
    __NR_keyctl,
#endif
#ifdef __NR_add_key
    __NR_add_key,
#endif
#ifdef __NR_request_key
    __NR_request_key,
#endif
};

// Signals that name a process by its first argument: allowed to the
// reader's own process only (abort() raises with tgkill).
const long kSignalling[] = {
#ifdef __NR_kill
    __NR_kill,
#endif
#ifdef __NR_tgkill
    __NR_tgkill,
#endif
};

// ioctl requests refused on any descriptor: faking input on the terminal
// that standard input or output may be, which the shell would read.
const unsigned long kRefusedIoctls[] = {TIOCSTI, TIOCLINUX};

constexpr size_t kMaxFilter = 256;

sock_filter Statement(uint16_t code, uint32_t k) {
    return sock_filter{code, 0, 0, k};
}

sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    return sock_filter{code, jt, jf, k};
}

// The low 32 bits of argument `n`.
constexpr uint32_t ArgLow(size_t n) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + n * sizeof(uint64_t) +
                                 (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : sizeof(uint32_t)));
}

bool g_saidLandlock = false, g_saidSeccomp = false;

}  // namespace

int ReaderConfinement::LandlockAbi() {
    const long abi = syscall(landlock::kCreateRuleset, nullptr, 0, landlock::kVersion);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

ReaderConfinement::~ReaderConfinement() {
    if (m_ruleset >= 0) close(m_ruleset);
}

bool ReaderConfinement::Prepare(const std::string& writable, std::string* why) {
    // Landlock: writing, creating and removing are handled, so refused but
    // for what the rule below the snapshot allows; reading is left alone
    // (the reader reads its libraries, locale data and the snapshot).
    if (const int abi = LandlockAbi(); abi >= 1) {
        landlock::RulesetAttr attr;
        attr.handled_access_fs = landlock::kWriteFile | landlock::kRemoveDir | landlock::kRemoveFile |
                                 landlock::kMakeChar | landlock::kMakeDir | landlock::kMakeReg | landlock::kMakeSock |
                                 landlock::kMakeFifo | landlock::kMakeBlock | landlock::kMakeSym;
        if (abi >= 2) attr.handled_access_fs |= landlock::kRefer;
        if (abi >= 3) attr.handled_access_fs |= landlock::kTruncate;
        if (abi >= 5) attr.handled_access_fs |= landlock::kIoctlDev;
        if (abi >= 4) attr.handled_access_net = landlock::kBindTcp | landlock::kConnectTcp;
        if (abi >= 6) attr.scoped = landlock::kAbstractUnixSocket | landlock::kSignal;
        const size_t size = abi >= 6 ? 24 : abi >= 4 ? 16 : 8;
        const long ruleset = syscall(landlock::kCreateRuleset, &attr, size, 0);
        if (ruleset < 0) {
            *why = std::string("cannot confine the reader: ") + std::strerror(errno);
            return false;
        }
        m_ruleset = static_cast<int>(ruleset);
        // SQLite, following a copy, opens the -shm and -wal beside the
        // database for writing, creates them when missing and removes
        // those it created: files, below the snapshot, nothing else.
        const int dir = open(writable.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            *why = "cannot confine the reader to " + writable + ": " + std::strerror(errno);
            return false;
        }
        landlock::PathBeneath beneath{landlock::kWriteFile | landlock::kRemoveFile | landlock::kMakeReg |
                                          (abi >= 3 ? uint64_t{landlock::kTruncate} : 0),
                                      dir};
        const long added = syscall(landlock::kAddRule, m_ruleset, landlock::kPathBeneath, &beneath, 0);
        const int error = errno;
        close(dir);
        if (added != 0) {
            *why = std::string("cannot confine the reader: ") + std::strerror(error);
            return false;
        }
    } else if (!g_saidLandlock) {
        g_saidLandlock = true;
        diag::Say(
            "This kernel offers no Landlock: the reader may write outside the snapshot; seccomp alone "
            "confines it");
    }

    // seccomp: refused calls fail with EPERM; a call of another
    // architecture's numbering (x86's 32-bit calls on x86-64) ends the reader.
    m_seccomp = TUNESLUICE_AUDIT_ARCH != 0 && prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
    if (!m_seccomp) {
        if (!g_saidSeccomp) {
            g_saidSeccomp = true;
            diag::Say("This system offers no seccomp filter: the reader may open sockets");
        }
        return true;
    }
    const uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    m_filter.clear();
    m_pidSlots.clear();
    m_filter.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    m_filter.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, TUNESLUICE_AUDIT_ARCH, 1, 0));
    m_filter.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    m_filter.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    m_filter.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));  // x32's numbering
    m_filter.push_back(Statement(BPF_RET | BPF_K, refuse));
#endif
    for (long nr : kRefused) {
        m_filter.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        m_filter.push_back(Statement(BPF_RET | BPF_K, refuse));
    }
    for (long nr : kSignalling) {
        m_filter.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
        m_filter.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, ArgLow(0)));
        m_pidSlots.push_back(m_filter.size());
        m_filter.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));  // the pid, set in the child
        m_filter.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        m_filter.push_back(Statement(BPF_RET | BPF_K, refuse));
        m_filter.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    const uint8_t ioctls = static_cast<uint8_t>(sizeof kRefusedIoctls / sizeof kRefusedIoctls[0]);
    m_filter.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, ioctls + 2));
    m_filter.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, ArgLow(1)));
    for (uint8_t k = 0; k < ioctls; ++k)
        m_filter.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kRefusedIoctls[k]), ioctls - k - 1,
                                k + 1 < ioctls ? 0 : 1));
    m_filter.push_back(Statement(BPF_RET | BPF_K, refuse));
    m_filter.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    if (m_filter.size() > kMaxFilter) {
        *why = "cannot confine the reader: its filter is too long";
        return false;
    }
    return true;
}

int ReaderConfinement::Apply(int keep) const {
    // Descriptors: from 5 on, every one closes at the exec; `keep` is
    // needed until then. Kernels before 5.11 know no CLOEXEC flag, and
    // those before 5.9 no close_range: they close them one by one.
    if (syscall(SYS_close_range, 5u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit files{};
        if (syscall(SYS_getrlimit, RLIMIT_NOFILE, &files) != 0) return errno;
        const unsigned last = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > (1u << 20)
                                  ? (1u << 20)
                                  : static_cast<unsigned>(files.rlim_cur);
        for (unsigned fd = 5; fd < last; ++fd)
            if (static_cast<int>(fd) != keep && static_cast<int>(fd) != m_ruleset) close(static_cast<int>(fd));
    }
    if (syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (m_ruleset >= 0 && syscall(landlock::kRestrictSelf, m_ruleset, 0) != 0) return errno;
    if (m_ruleset >= 0) close(m_ruleset);
    if (!m_seccomp) return 0;
    sock_filter program[kMaxFilter];
    const size_t n = m_filter.size();
    std::memcpy(program, m_filter.data(), n * sizeof program[0]);
    const uint32_t self = static_cast<uint32_t>(syscall(SYS_getpid));
    for (size_t slot : m_pidSlots) program[slot].k = self;
    sock_fprog prog{static_cast<unsigned short>(n), program};
    if (syscall(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) return errno;
    return 0;
}
