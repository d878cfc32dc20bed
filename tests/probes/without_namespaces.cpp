// Runs a program as a machine that makes no namespaces would: a container whose system-call
// filter refuses them. Every process it starts inherits the filter.
//
//   without_namespaces PROGRAM [ARGUMENT...]
#include <cerrno>
#include <cstdio>
#include <sched.h>
#include <seccomp.h>
#include <unistd.h>

// Returns 0 after refusing new namespaces to this process and its children, or -1.
static int refuse_namespaces() {
    scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
    if (context == nullptr)
        return -1;
    int added = seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 0);
    // clone3(2)'s flags are out of the filter's sight: the C library falls back on clone(2).
    if (added == 0)
        added = seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    if (added == 0)
        added = seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                 SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER));
    if (added == 0)
        added = seccomp_load(context);
    seccomp_release(context);
    return added == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
    if (argc < 2 || refuse_namespaces() < 0) {
        fprintf(stderr, "without_namespaces: no se puede preparar\n");
        return 127;
    }
    execv(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}
