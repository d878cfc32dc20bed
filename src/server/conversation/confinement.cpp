#include "server/conversation/confinement.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// gcc and clang each say in their own way that AddressSanitizer, and its leak checker, is built in.
#if defined(__SANITIZE_ADDRESS__)
#define WITH_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WITH_LEAK_CHECKER 1
#endif
#endif
#ifdef WITH_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

// Landlock's rights and scopes after the first ABIs, as the kernel defines them, for C library
// headers older than the running kernel.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace {

// The ruleset's attributes as the kernel reads them; it takes as much of the structure as its ABI
// knows (8 bytes up to ABI 3, 16 up to ABI 5, 24 from ABI 6).
struct RulesetAttributes {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

// The first Landlock ABI with TCP rights, and the first with scopes.
constexpr long LANDLOCK_NET_ABI = 4;
constexpr long LANDLOCK_SCOPE_ABI = 6;

// The namespace flags of clone(2); CLONE_NEWTIME is left out, as clone(2) reads its bit as part
// of the exit signal.
constexpr uint32_t CLONE_NAMESPACES = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                      CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// What a confined session does on the descriptors it holds, allowed whatever their arguments.
constexpr const char* ALLOWED_CALLS[] = {
    // Its connection, channel, pipe and upload files.
    "read", "write", "readv", "writev", "pwrite64", "pwritev", "recvmsg", "sendmsg", "recvfrom",
    "sendto", "poll", "ppoll", "select", "pselect6", "close", "shutdown", "fsync", "fdatasync",
    "fstat", "lseek", "dup", "pipe2", "getsockname", "getpeername",
    // Memory, threads and their locks.
    "mmap", "munmap", "mprotect", "mremap", "madvise", "brk", "futex", "set_robust_list", "rseq",
    "sched_yield", "sched_getaffinity",
    // Signals, time, its identity, its end.
    // restart_syscall resumes a wait with a time-out that a stop (SIGSTOP, a tracer) broke off.
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "restart_syscall", "sigaltstack",
    "clock_gettime", "clock_nanosleep", "nanosleep", "gettimeofday", "getrandom", "gettid",
    "getpid", "getppid", "getrlimit", "exit", "exit_group"};

// Calls that never belong in a session: the process is killed on the spot. A new process is also
// refused this way, through clone(2) without CLONE_THREAD (see add_thread_rules).
constexpr const char* KILLING_CALLS[] = {
    // Another program, or another process's memory.
    "execve", "execveat", "ptrace", "process_vm_readv", "process_vm_writev",
    // A new process or namespace.
    "fork", "vfork", "unshare", "setns"};

// The fcntl(2) commands a session uses on its own descriptors; F_SETOWN and the leases, which
// would send signals to others, are not among them.
constexpr int ALLOWED_FCNTL_COMMANDS[] = {F_GETFD, F_SETFD, F_GETFL,
                                          F_SETFL, F_DUPFD, F_DUPFD_CLOEXEC};

// Returns the reason for a failed step in Spanish, with the system's error text for error_number.
std::string failure(const char* step, int error_number) {
    return std::string("no se puede confinar la sesion: ") + step + ": " + strerror(error_number);
}

// Sets both the soft and the hard limit of resource to value, or to the hard limit when that is
// lower (it cannot be raised unprivileged). Returns 0, or -1 with errno set.
int lower_limit(int resource, rlim_t value) {
    rlimit current{};
    if (getrlimit(resource, &current) != 0)
        return -1;
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max < value)
        value = current.rlim_max;
    rlimit wanted{value, value};
    return setrlimit(resource, &wanted);
}

// Lowers the process's resource limits for the session. Returns 0, or -1 with *error set.
int set_resource_limits(const SessionConfinement& limits, std::string* error) {
    if (limits.file_max < 0 || limits.open_files < 0) {
        *error = failure("limites", EINVAL);
        return -1;
    }
    struct Setting {
        int resource;
        rlim_t value;
        const char* name;
    };
    const Setting settings[] = {
        {RLIMIT_CORE, 0, "RLIMIT_CORE"},
        {RLIMIT_FSIZE, static_cast<rlim_t>(limits.file_max), "RLIMIT_FSIZE"},
        {RLIMIT_NOFILE, static_cast<rlim_t>(limits.open_files), "RLIMIT_NOFILE"},
        {RLIMIT_MEMLOCK, 0, "RLIMIT_MEMLOCK"},
        {RLIMIT_MSGQUEUE, 0, "RLIMIT_MSGQUEUE"},
    };
    for (const Setting& setting : settings) {
        if (lower_limit(setting.resource, setting.value) != 0) {
            *error = failure(setting.name, errno);
            return -1;
        }
    }
    // A write beyond the file limit then fails with EFBIG instead of ending the process.
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        *error = failure("SIGXFSZ", errno);
        return -1;
    }
    return 0;
}

// Sets no new privileges and makes the process not dumpable. Returns 0, or -1 with *error set.
int drop_privileges(std::string* error) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *error = failure("PR_SET_NO_NEW_PRIVS", errno);
        return -1;
    }
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        *error = failure("PR_SET_DUMPABLE", errno);
        return -1;
    }
    return 0;
}

// Returns the file-system rights that Landlock ABI abi knows.
uint64_t landlock_file_rights(long abi) {
    uint64_t rights =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
        LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
        LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
        LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5)
        rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

// Enters a Landlock domain that handles every right and scope the kernel knows and allows none:
// no access by path, no TCP bind or connect, no signal or abstract socket beyond the domain.
// A kernel without Landlock is left as it is. Returns 0, or -1 with *error set.
int restrict_paths(std::string* error) {
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0 && (errno == ENOSYS || errno == EOPNOTSUPP))
        return 0;
    if (abi < 0) {
        *error = failure("landlock", errno);
        return -1;
    }
    RulesetAttributes attributes{landlock_file_rights(abi), 0, 0};
    size_t size = sizeof attributes.handled_access_fs;
    if (abi >= LANDLOCK_NET_ABI) {
        attributes.handled_access_net =
            LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
        size = offsetof(RulesetAttributes, scoped);
    }
    if (abi >= LANDLOCK_SCOPE_ABI) {
        attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
        size = sizeof attributes;
    }
    int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
    if (ruleset < 0) {
        *error = failure("landlock", errno);
        return -1;
    }
    int restricted = static_cast<int>(syscall(SYS_landlock_restrict_self, ruleset, 0));
    int restrict_error = errno;
    close(ruleset);
    if (restricted != 0) {
        *error = failure("landlock", restrict_error);
        return -1;
    }
    return 0;
}

// Returns the test that argument number of a call equals value.
scmp_arg_cmp argument_is(unsigned number, scmp_datum_t value) {
    return scmp_arg_cmp{number, SCMP_CMP_EQ, value, 0};
}

// Returns the test that argument number of a call, masked with mask, equals value.
scmp_arg_cmp argument_bits_are(unsigned number, scmp_datum_t mask, scmp_datum_t value) {
    return scmp_arg_cmp{number, SCMP_CMP_MASKED_EQ, mask, value};
}

// Adds the rule for call, by name, with action and the comparisons given; a call that this
// architecture lacks is skipped. Returns 0, or a negative error number from libseccomp.
template <typename... Comparisons>
int add_rule(scmp_filter_ctx filter, uint32_t action, const char* call,
             Comparisons... comparisons) {
    int number = seccomp_syscall_resolve_name(call);
    if (number < 0)
        return 0;
    return seccomp_rule_add(filter, action, number, sizeof...(comparisons), comparisons...);
}

// Adds the rules for threads and processes: clone(2) with CLONE_THREAD and no new namespace is
// allowed, without CLONE_THREAD it kills; clone3(2), whose flags a filter cannot read, answers
// ENOSYS so that the C library falls back to clone(2). Returns 0, or a negative error number.
int add_thread_rules(scmp_filter_ctx filter) {
    int result = add_rule(filter, SCMP_ACT_ALLOW, "clone",
                          argument_bits_are(0, CLONE_THREAD | CLONE_NAMESPACES, CLONE_THREAD));
    if (result == 0)
        result =
            add_rule(filter, SCMP_ACT_KILL_PROCESS, "clone", argument_bits_are(0, CLONE_THREAD, 0));
    if (result == 0)
        result = add_rule(filter, SCMP_ACT_ERRNO(ENOSYS), "clone3");
    return result;
}

// Adds the rules whose arguments are checked: signals only to the process itself, fcntl(2) with
// the commands above, the status of an open descriptor (AT_EMPTY_PATH, as fstat(3) asks; a filter
// cannot read the name beside it, so a named file's status stays visible, never its content),
// its own limits only read. Returns 0, or a negative error number.
int add_argument_rules(scmp_filter_ctx filter) {
    const auto self = static_cast<scmp_datum_t>(getpid());
    int result = add_rule(filter, SCMP_ACT_ALLOW, "kill", argument_is(0, self));
    if (result == 0)
        result = add_rule(filter, SCMP_ACT_ALLOW, "tgkill", argument_is(0, self));
    for (int command : ALLOWED_FCNTL_COMMANDS) {
        if (result == 0)
            result = add_rule(filter, SCMP_ACT_ALLOW, "fcntl",
                              argument_is(1, static_cast<scmp_datum_t>(command)));
    }
    if (result == 0)
        result = add_rule(filter, SCMP_ACT_ALLOW, "newfstatat",
                          argument_bits_are(3, AT_EMPTY_PATH, AT_EMPTY_PATH));
    if (result == 0)
        result =
            add_rule(filter, SCMP_ACT_ALLOW, "prlimit64", argument_is(0, 0), argument_is(2, 0));
    return result;
}

// Builds the session's system-call filter and loads it into every thread of the process.
// Returns 0, or a negative error number from libseccomp.
int load_filter(scmp_filter_ctx filter) {
    // Another architecture's calls (32-bit and x32 ones on x86-64) kill.
    int result = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (result == 0)
        result = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
    for (const char* call : ALLOWED_CALLS) {
        if (result == 0)
            result = add_rule(filter, SCMP_ACT_ALLOW, call);
    }
    for (const char* call : KILLING_CALLS) {
        if (result == 0)
            result = add_rule(filter, SCMP_ACT_KILL_PROCESS, call);
    }
    if (result == 0)
        result = add_thread_rules(filter);
    if (result == 0)
        result = add_argument_rules(filter);
    if (result == 0)
        result = seccomp_load(filter);
    return result;
}

// Loads the filter: every call not allowed fails with EPERM. Returns 0, or -1 with *error set.
int filter_calls(std::string* error) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) {
        *error = failure("seccomp", ENOMEM);
        return -1;
    }
    int result = load_filter(filter);
    seccomp_release(filter);
    if (result != 0) {
        *error = failure("seccomp", -result);
        return -1;
    }
    return 0;
}

} // namespace

int confine_session(const SessionConfinement& limits, std::string* error) {
#ifdef WITH_LEAK_CHECKER
    // The leak checker stops the process's threads from a process of its own, with ptrace and
    // /proc, none of which a confined process has: it checks now, and not again at the exit.
    __lsan_do_leak_check();
#endif
    if (set_resource_limits(limits, error) != 0 || drop_privileges(error) != 0 ||
        restrict_paths(error) != 0 || filter_calls(error) != 0)
        return -1;
    return 0;
}
