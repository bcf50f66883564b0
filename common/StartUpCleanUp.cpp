// The start-up clean-up steps (see StartUpCleanUp.h for the rules).
#include "StartUpCleanUp.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "SystemCalls.h"
#include "WholeFile.h"

OSStatus SysRunStartUpSteps(const SysStartUpStep *steps, size_t count, size_t *failed) {
    for (size_t i = 0; i < count; i++) {
        OSStatus err = steps[i].run();
        if (err != noErr) {
            if (failed != NULL) *failed = i;
            return err;
        }
    }
    return noErr;
}

namespace {

// The kernel's own sigaction record (x86_64 and the other 64-bit ABIs).
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    uint64_t mask;
};

// The 64-bit hexadecimal mask after `key` in the status text (bit n-1 for
// signal n). False unless exactly 16 digits and a line end follow.
bool ParseSignalMask(const char *text, const char *key, uint64_t *mask) {
    const char *digits = strstr(text, key);
    if (digits == NULL) return false;
    digits += strlen(key);
    char *end = NULL;
    unsigned long long value = strtoull(digits, &end, 16);
    if (end != digits + 16 || *end != '\n') return false;
    *mask = (uint64_t)value;
    return true;
}

// The signals that are ignored or have a handler ("SigIgn" and "SigCgt" of
// /proc/self/status), read whole and only from a real proc file system.
// False when they cannot be learned this way.
bool ReadSignalsToReset(uint64_t *toReset) {
    char text[4096];
    size_t length = 0;
    struct statfs fileSystem;
    uint64_t ignored = 0, caught = 0;
    bool found = false;
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);

    if (fd >= 0 && fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC &&
        SysReadWholeSmallFileInto(fd, text, sizeof(text), &length) == noErr) {
        found = ParseSignalMask(text, "\nSigIgn:\t", &ignored) &&
                ParseSignalMask(text, "\nSigCgt:\t", &caught);
    }
    SysCloseOwned(&fd);
    if (found) *toReset = ignored | caught;
    return found;
}

}  // namespace

OSStatus SysResetSignals(void) {
    KernelSignalAction defaultAction;
    uint64_t toReset = ~(uint64_t)0;
    sigset_t none;

    memset(&defaultAction, 0, sizeof(defaultAction));
    defaultAction.handler = SIG_DFL;
    (void)ReadSignalsToReset(&toReset);  // keeps "every signal" when it cannot tell
    for (int signalNumber = 1; signalNumber <= SIGRTMAX; signalNumber++) {
        if ((toReset >> (signalNumber - 1) & 1) == 0 || signalNumber == SIGKILL ||
            signalNumber == SIGSTOP) {
            continue;
        }
        if (syscall(SYS_rt_sigaction, signalNumber, &defaultAction, NULL,
                    sizeof(defaultAction.mask)) != 0) {
            return SysErrno();
        }
    }
    (void)sigemptyset(&none);
    return sigprocmask(SIG_SETMASK, &none, NULL) == 0 ? noErr : SysErrno();
}

OSStatus SysDisarmTimers(void) {
    const int kTimers[] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
    struct itimerval disarmed;

    memset(&disarmed, 0, sizeof(disarmed));
    for (int timer : kTimers) {
        if (setitimer(timer, &disarmed, NULL) != 0) return SysErrno();
    }
    return noErr;
}

OSStatus SysOpenStandardDescriptors(void) {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int null = open("/dev/null", O_RDWR);  // takes the lowest free number: fd
        if (null < 0) return SysErrno();
        if (null != fd) return EBADF;
    }
    return noErr;
}

OSStatus SysClearEnvironment(void) {
    return clearenv() == 0 ? noErr : ENOMEM;
}

OSStatus SysChangeToRootFolder(void) {
    return chdir("/") == 0 ? noErr : SysErrno();
}

OSStatus SysUseOwnerOnlyMask(void) {
    (void)umask(077);
    return noErr;
}

OSStatus SysUseReadableMask(void) {
    (void)umask(022);
    return noErr;
}

namespace {

rlim_t SmallerLimit(rlim_t a, rlim_t b) {
    return (a < b) ? a : b;
}

// The soft value (capped by the hard value in force) and, when `hard` is not
// NULL, that hard value, set only when either differs from what is in force:
// setting the same values again changes nothing.
OSStatus SetLimitIfDifferent(int resource, rlim_t soft, const rlim_t *hard) {
    struct rlimit inherited;
    if (getrlimit(resource, &inherited) != 0) return SysErrno();
    struct rlimit wanted = inherited;
    if (hard != NULL) wanted.rlim_max = *hard;
    wanted.rlim_cur = SmallerLimit(soft, wanted.rlim_max);
    if (wanted.rlim_cur == inherited.rlim_cur && wanted.rlim_max == inherited.rlim_max) {
        return noErr;
    }
    return setrlimit(resource, &wanted) == 0 ? noErr : SysErrno();
}

// Linux: raising a hard limit needs CAP_SYS_RESOURCE, which containers lack
// even for root.
bool CanRaiseHardLimits(void) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(data, 0, sizeof(data));
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

// The row's hard value where it lowers the inherited one, else the inherited
// hard value; the soft value within it.
OSStatus ApplyWithinInheritedLimit(const SysResourceLimit *row, bool privileged) {
    struct rlimit inherited;
    if (getrlimit(row->resource, &inherited) != 0) return SysErrno();
    rlim_t hard = inherited.rlim_max;
    if (privileged && row->hardValue <= hard) hard = row->hardValue;
    return SetLimitIfDifferent(row->resource, row->softValue, &hard);
}

OSStatus ApplyResourceLimit(const SysResourceLimit *row, bool privileged, bool canRaise) {
    OSStatus err = EPERM;
    bool neverGranted = (row->resource == RLIMIT_NOFILE && row->hardValue == RLIM_INFINITY);

    if (privileged && canRaise && !neverGranted) {
        // Granted whatever was inherited. capget answers for the process's
        // own user namespace while the kernel checks against the initial
        // one, so inside a container this can still be refused (EPERM).
        struct rlimit wanted = {SmallerLimit(row->softValue, row->hardValue), row->hardValue};
        err = setrlimit(row->resource, &wanted) == 0 ? noErr : SysErrno();
    }
    if (err == EPERM) err = ApplyWithinInheritedLimit(row, privileged);
    return err;
}

}  // namespace

OSStatus SysSetSoftLimit(int resource, rlim_t soft) {
    return SetLimitIfDifferent(resource, soft, NULL);
}

OSStatus SysApplyResourceLimits(const SysResourceLimit *rows, size_t count) {
    bool privileged = (geteuid() == 0);
    bool canRaise = privileged && CanRaiseHardLimits();
    OSStatus err = noErr;

    for (size_t i = 0; i < count && err == noErr; i++) {
        err = ApplyResourceLimit(&rows[i], privileged, canRaise);
    }
    return err;
}
