#include "server/check/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The size of the check's /tmp: room for a build, not for filling the machine's memory.
constexpr int64_t CHECK_TMP_SIZE = 64LL << 20;
// The most files each of the check's processes has open at once.
constexpr int CHECK_OPEN_FILES = 256;
// What sets the check's limits on itself and then becomes it.
constexpr const char* LIMITS_PROGRAM = "/usr/bin/prlimit";
// How far above the group's limits of a check in a control group its processes' own limits lie:
// they only back the group, which names its limit, up, so the group's is the one met.
constexpr int64_t BACKSTOP_FACTOR = 2;

// The system's folders at the top that the check sees read-only, as links where the system has
// links (a merged /usr).
constexpr const char* SYSTEM_FOLDERS[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
// What the check sees of /etc: what programs need to load and to name users, and nothing that
// is any user's secret.
constexpr const char* SYSTEM_SETTINGS[] = {
    "/etc/alternatives", "/etc/ld.so.cache", "/etc/ld.so.conf",    "/etc/ld.so.conf.d",
    "/etc/passwd",       "/etc/group",       "/etc/nsswitch.conf", "/etc/localtime"};

// The system calls that no check needs: the kernel's administration, other processes' memory,
// new namespaces, the kernel's keyrings and its tracing. Each fails with EPERM.
constexpr int DENIED_CALLS[] = {
    SCMP_SYS(ptrace),
    SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
    SCMP_SYS(mount),
    SCMP_SYS(umount2),
    SCMP_SYS(pivot_root),
    SCMP_SYS(chroot),
    SCMP_SYS(setns),
    SCMP_SYS(unshare),
    SCMP_SYS(kexec_load),
    SCMP_SYS(kexec_file_load),
    SCMP_SYS(reboot),
    SCMP_SYS(swapon),
    SCMP_SYS(swapoff),
    SCMP_SYS(init_module),
    SCMP_SYS(finit_module),
    SCMP_SYS(delete_module),
    SCMP_SYS(bpf),
    SCMP_SYS(perf_event_open),
    SCMP_SYS(userfaultfd),
    SCMP_SYS(keyctl),
    SCMP_SYS(add_key),
    SCMP_SYS(request_key),
    SCMP_SYS(acct),
    SCMP_SYS(quotactl),
    SCMP_SYS(syslog),
    SCMP_SYS(open_by_handle_at),
    SCMP_SYS(name_to_handle_at),
    SCMP_SYS(fsopen),
    SCMP_SYS(fsmount),
    SCMP_SYS(move_mount),
    SCMP_SYS(open_tree),
    SCMP_SYS(iopl),
    SCMP_SYS(ioperm),
    SCMP_SYS(settimeofday),
    SCMP_SYS(clock_settime),
    SCMP_SYS(adjtimex),
    SCMP_SYS(sethostname),
    SCMP_SYS(setdomainname),
};
// The flags of clone(2) that make new namespaces.
constexpr unsigned long NAMESPACE_FLAGS[] = {CLONE_NEWNS,    CLONE_NEWUSER, CLONE_NEWPID,
                                             CLONE_NEWNET,   CLONE_NEWIPC,  CLONE_NEWUTS,
                                             CLONE_NEWCGROUP};

// Appends the arguments that show path read-only at the same place: a link as the same link,
// a folder or file as itself; nothing when it does not exist.
static void add_system_path(const char* path, std::vector<std::string>* arguments) {
    struct stat status;
    if (lstat(path, &status) != 0)
        return;
    if (S_ISLNK(status.st_mode)) {
        char target[256];
        ssize_t length = readlink(path, target, sizeof target - 1);
        if (length <= 0)
            return;
        arguments->insert(arguments->end(),
                          {"--symlink", std::string(target, static_cast<size_t>(length)), path});
        return;
    }
    arguments->insert(arguments->end(), {"--ro-bind", path, path});
}

// Returns whole seconds, at least one, that cover duration.
static long whole_seconds(std::chrono::milliseconds duration) {
    return std::max(1L, static_cast<long>((duration.count() + 999) / 1000));
}

// Returns limit times factor, or the largest such multiple that a number holds.
static int64_t backstop(int64_t limit, int64_t factor) {
    return std::min(limit, std::numeric_limits<int64_t>::max() / factor) * factor;
}

// Returns the arguments of the limits' program that set limits and then run check, each
// process's memory and processes above the group's when grouped.
static std::vector<std::string> limited(const std::vector<std::string>& check,
                                        const CheckLimits& limits, bool grouped) {
    long cpu = whole_seconds(limits.cpu);
    int64_t factor = grouped ? BACKSTOP_FACTOR : 1;
    // The soft limit sends SIGXCPU, which ends a process that does not catch it; the hard one,
    // a second later, SIGKILL.
    std::vector<std::string> arguments = {
        LIMITS_PROGRAM,
        "--cpu=" + std::to_string(cpu) + ":" + std::to_string(cpu + 1),
        "--as=" + std::to_string(backstop(limits.memory, factor)),
        "--nproc=" + std::to_string(backstop(limits.processes, factor)),
        "--nofile=" + std::to_string(CHECK_OPEN_FILES),
        "--fsize=" + std::to_string(CHECK_TMP_SIZE),
        "--core=0",
        "--"};
    arguments.insert(arguments.end(), check.begin(), check.end());
    return arguments;
}

std::vector<std::string> sandbox_arguments(const std::vector<std::string>& check,
                                           const CheckLimits& limits, const CheckSubject& subject,
                                           bool grouped) {
    std::string user = std::to_string(CHECK_USER);
    std::vector<std::string> arguments = {SANDBOX_PROGRAM,
                                          "--unshare-user",
                                          "--unshare-ipc",
                                          "--unshare-pid",
                                          "--unshare-net",
                                          "--unshare-uts",
                                          "--unshare-cgroup-try",
                                          "--disable-userns",
                                          "--die-with-parent",
                                          "--new-session",
                                          "--uid",
                                          user,
                                          "--gid",
                                          user,
                                          "--hostname",
                                          "comprobacion",
                                          "--cap-drop",
                                          "ALL",
                                          "--ro-bind",
                                          "/usr",
                                          "/usr"};
    for (const char* folder : SYSTEM_FOLDERS)
        add_system_path(folder, &arguments);
    for (const char* setting : SYSTEM_SETTINGS)
        add_system_path(setting, &arguments);
    arguments.insert(arguments.end(), {"--proc",
                                       "/proc",
                                       "--dev",
                                       "/dev",
                                       "--size",
                                       std::to_string(CHECK_TMP_SIZE),
                                       "--tmpfs",
                                       "/tmp",
                                       "--ro-bind-fd",
                                       std::to_string(CHECK_PROGRAM_DESCRIPTOR),
                                       check[0],
                                       "--ro-bind-fd",
                                       std::to_string(CHECK_STAGED_DESCRIPTOR),
                                       CHECK_FOLDER,
                                       "--chdir",
                                       CHECK_FOLDER,
                                       "--remount-ro",
                                       "/",
                                       "--clearenv",
                                       "--setenv",
                                       "PATH",
                                       "/usr/local/bin:/usr/bin:/bin",
                                       "--setenv",
                                       "HOME",
                                       "/tmp",
                                       "--setenv",
                                       "TMPDIR",
                                       "/tmp",
                                       "--setenv",
                                       "LANG",
                                       "C.UTF-8",
                                       "--setenv",
                                       "ONDREVIA_IDENTIFICADOR",
                                       subject.identifier,
                                       "--setenv",
                                       "ONDREVIA_TAREA",
                                       subject.assignment,
                                       "--seccomp",
                                       std::to_string(CHECK_FILTER_DESCRIPTOR),
                                       "--"});
    std::vector<std::string> command = limited(check, limits, grouped);
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

// Adds the filter's rules to context. Returns 0, or a negative errno from libseccomp.
static int add_rules(scmp_filter_ctx context) {
    int added = 0;
    for (int call : DENIED_CALLS)
        if (added == 0)
            added = seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), call, 0);
    // clone3(2) passes its flags in memory, where a filter cannot read them: the C library then
    // falls back on clone(2), whose flags it can.
    if (added == 0)
        added = seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    for (unsigned long flag : NAMESPACE_FLAGS)
        if (added == 0)
            added = seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                     SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
    return added;
}

int check_filter() {
    scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
    if (context == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int memory = memfd_create("comprobacion-filtro", MFD_CLOEXEC);
    int failure = memory < 0 ? errno : -add_rules(context);
    if (failure == 0)
        failure = -seccomp_export_bpf(context, memory);
    seccomp_release(context);
    // Above the descriptors the sandbox's process moves it and the staged folder to.
    int filter = failure == 0 ? fcntl(memory, F_DUPFD_CLOEXEC, CHECK_FREE_DESCRIPTOR) : -1;
    if (failure == 0 && (filter < 0 || lseek(filter, 0, SEEK_SET) != 0))
        failure = errno;
    if (memory >= 0)
        close(memory);
    if (failure != 0) {
        if (filter >= 0)
            close(filter);
        errno = failure;
        return -1;
    }
    return filter;
}
