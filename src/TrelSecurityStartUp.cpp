// TrelSecurity, start-up hardening of the inherited process state.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "DiagnosticLine.h"
#include "SystemCalls.h"
#include "TrelAssert.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

// Every stage below treats the inherited state as hostile: the caller of a
// set-user-ID tool chooses all of it. The stages run in a fixed order, each
// with its fixed skip and error line; once one fails, the later ones only
// print their error lines.

// Closes the descriptors first .. limit-1. EBADF (a gap) never counts. A
// range that runs to the end of the table (limit INT_MAX) is one sweep of
// the system-call base, whose cost does not grow with the descriptor limit;
// a bounded range closes each number in it, in increasing order, and stops at
// the first close error other than EBADF.
OSStatus CloseOpenFileDescriptorsInRange(int first, int limit) {
    OSStatus err = noErr;

    TrelAssert(first >= 0);
    if (first < limit && limit == INT_MAX) {
        err = SysCloseFrom(first);
    } else {
        for (int fd = first; err == noErr && fd < limit; fd++) {
            err = SysClose(fd);
            if (err == EBADF) err = noErr;
        }
    }
    return err;
}

namespace {

// A row of kResourceLimits. The address-space row is RLIMIT_AS: it is the
// one that bounds how much memory the tool can map (RLIMIT_RSS exists on
// Linux but the kernel ignores it).
struct ResourceLimit {
    int resource;
    rlim_t softValue;
    rlim_t hardValue;
};

const ResourceLimit kResourceLimits[] = {
    {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_DATA, 6291456, RLIM_INFINITY},
    {RLIMIT_STACK, 524288, 67108864},
    {RLIMIT_CORE, 0, RLIM_INFINITY},
    {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_MEMLOCK, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_NPROC, 100, RLIM_INFINITY},
    {RLIMIT_NOFILE, 256, RLIM_INFINITY},
};

void ResetEnvironment(void) {
    // One step: an entry without "=" has no name unsetenv could match, so
    // removing entries by name would never finish.
    int junk = clearenv();
    TrelAssert(junk == 0);
}

// The kernel's own sigaction record (x86_64 and the other 64-bit ABIs).
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    uint64_t mask;
};

// The signals the kernel lists as ignored (/proc/self/status, "SigIgn", bit
// n-1 for signal n), read only from a real proc file system. False when they
// cannot be learned this way.
bool ReadIgnoredSignals(uint64_t *ignored) {
    static const char kKey[] = "\nSigIgn:\t";
    char text[4096];
    size_t length = 0;
    struct statfs fileSystem;
    bool found = false;
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);

    if (fd >= 0 && fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC) {
        OSStatus err = SysReadFully(fd, text, sizeof(text) - 1, &length);
        text[length] = 0;
        const char *digits = (err == EPIPE) ? strstr(text, kKey) : NULL;  // EPIPE: whole file
        if (digits != NULL) {
            digits += sizeof(kKey) - 1;
            char *end = NULL;
            unsigned long long value = strtoull(digits, &end, 16);
            found = (end == digits + 16) && (*end == '\n');  // exactly 64 bits' worth
            if (found) *ignored = (uint64_t)value;
        }
    }
    SysCloseOwned(&fd);
    return found;
}

// Every signal back to its default action, real-time ones included, then an
// empty mask. Handlers do not survive exec but "ignored" does, so a caller
// could otherwise leave any signal ignored in the tool. Only the ignored ones
// need resetting, and the kernel lists them: one read instead of a system
// call per signal (each costs microseconds at every start); without that
// list every signal is reset. The system call itself is used because the C
// library refuses to touch the two signals it keeps for its own threads,
// which a caller can still leave ignored.
OSStatus ResetAllSignalsToDefault(void) {
    OSStatus err = noErr;
    sigset_t emptySet;
    KernelSignalAction defaultAction;
    uint64_t toReset = ~(uint64_t)0;

    memset(&defaultAction, 0, sizeof(defaultAction));
    defaultAction.handler = SIG_DFL;
    (void)ReadIgnoredSignals(&toReset);  // keeps "every signal" when it cannot tell
    for (int signalNumber = 1; err == noErr && signalNumber <= SIGRTMAX; signalNumber++) {
        if ((toReset >> (signalNumber - 1) & 1) != 0 && signalNumber != SIGKILL &&
            signalNumber != SIGSTOP &&
            syscall(SYS_rt_sigaction, signalNumber, &defaultAction, NULL,
                    sizeof(defaultAction.mask)) != 0) {
            err = errno;
        }
    }
    if (err == noErr) {
        (void)sigemptyset(&emptySet);
        err = TrelUNIXErrno(sigprocmask(SIG_SETMASK, &emptySet, NULL));
    }
    return err;
}

// nice(0) in the C library is a get, a set of the same value and another
// get; the set changes nothing and a process may always keep its own nice
// value, so one get gives the same value (and the same ambiguous -1).
OSStatus Nice(void) {
    OSStatus err = noErr;
    int result;

    errno = 0;
    result = getpriority(PRIO_PROCESS, 0);
    if (result != -1) {
        DiagnosticLine line;
        DiagnosticLineBegin(&line, 2);
        DiagnosticLineAddText(&line, "nice return value ");
        DiagnosticLineAddInteger(&line, result);
        DiagnosticLineAddText(&line, "\n");
        DiagnosticLineWrite(&line);
    } else if (errno != 0) {
        err = errno;
    }
    return err;
}

// Linux: raising a hard limit needs CAP_SYS_RESOURCE (containers, this one
// included, lack it even for root), and NOFILE's hard limit can never exceed
// fs.nr_open, so an unlimited NOFILE row is never granted. Which hard value
// the kernel will take is decided before the call: the table's hard value
// where the process may raise it (one setrlimit, the inherited value does not
// matter) or where it lowers the inherited one, otherwise the inherited hard
// value. The soft value never exceeds the hard value in force. Without
// effective user ID 0 only the soft values change.
bool CanRaiseHardLimits(void) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(data, 0, sizeof(data));
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

rlim_t SmallerLimit(rlim_t a, rlim_t b) {
    return (a < b) ? a : b;
}

// The hard value kept when the table's cannot be had: the inherited one, or
// the table's where that lowers it.
// The limit is set only when it differs from the inherited one: setting the
// same values again can never fail and changes nothing, and most rows are
// already as wanted.
OSStatus ApplyWithinInheritedLimit(const ResourceLimit *row, bool privileged) {
    struct rlimit inherited;
    OSStatus err = TrelUNIXErrno(getrlimit(row->resource, &inherited));
    if (err == noErr) {
        struct rlimit wanted = inherited;
        if (privileged && row->hardValue <= wanted.rlim_max) wanted.rlim_max = row->hardValue;
        wanted.rlim_cur = SmallerLimit(row->softValue, wanted.rlim_max);
        if (wanted.rlim_cur != inherited.rlim_cur || wanted.rlim_max != inherited.rlim_max) {
            err = TrelUNIXErrno(setrlimit(row->resource, &wanted));
        }
    }
    return err;
}

OSStatus ApplyResourceLimit(const ResourceLimit *row, bool privileged, bool canRaise) {
    OSStatus err = EPERM;
    bool neverGranted = (row->resource == RLIMIT_NOFILE && row->hardValue == RLIM_INFINITY);

    if (privileged && canRaise && !neverGranted) {
        // Granted whatever was inherited. capget answers for the process's
        // own user namespace while the kernel checks against the initial
        // one, so inside a container this can still be refused (EPERM).
        struct rlimit wanted = {SmallerLimit(row->softValue, row->hardValue), row->hardValue};
        err = TrelUNIXErrno(setrlimit(row->resource, &wanted));
    }
    if (err == EPERM) err = ApplyWithinInheritedLimit(row, privileged);
    return err;
}

OSStatus ResetAllResourceLimitsToDefault(void) {
    OSStatus err = noErr;
    bool privileged = (geteuid() == 0);
    bool canRaise = privileged && CanRaiseHardLimits();

    for (const ResourceLimit &row : kResourceLimits) {
        if (err == noErr) err = ApplyResourceLimit(&row, privileged, canRaise);
    }
    return err;
}

OSStatus ResetAllTimers(void) {
    OSStatus err;
    struct itimerval disarmed;

    memset(&disarmed, 0, sizeof(disarmed));
    err = TrelUNIXErrno(setitimer(ITIMER_REAL, &disarmed, NULL));
    if (err == noErr) {
        err = TrelUNIXErrno(setitimer(ITIMER_VIRTUAL, &disarmed, NULL));
    }
    if (err == noErr) {
        err = TrelUNIXErrno(setitimer(ITIMER_PROF, &disarmed, NULL));
    }
    return err;
}

OSStatus ReplaceArgumentZero(char **argv) {
    OSStatus err;
    char *pathToSelf = NULL;

    err = GetPathToSelf(&pathToSelf);
    if (err == noErr) {
        argv[0] = pathToSelf;  // lives until the process ends
    } else {
        free(pathToSelf);
    }
    return err;
}

// Stages 1 to 9, in table order: the skip line (bit set, nothing failed yet)
// and the error line (an earlier stage failed).
enum StartUpStage {
    kStageResetEnvironment = 1,
    kStageCloseStandardDescriptors,
    kStageCloseOtherDescriptors,
    kStageResetSignals,
    kStageUmask,
    kStageNice,
    kStageResetLimits,
    kStageChdir,
    kStageResetTimers,
};

const char *const kStageSkipLines[] = {
    NULL,
    "skipping ResetEnvironment\n",
    "skipping CloseOpenFileDescriptorsInRange(0, 3)\n",
    "skipping CloseOpenFileDescriptorsInRange(3,getdtablesize())\n",
    "skipping ResetAllSignalsToDefault\n",
    "skipping umask\n",
    "skipping nice\n",
    "skipping ResetAllResourceLimitsToDefault\n",
    "skipping chdir\n",
    "skipping ResetAllTimers\n",
};

// Printed as "<prefix> error <Status> \n".
const char *const kStageErrorPrefixes[] = {
    NULL,
    "before ResetEnvironment(0, 3)",
    "before CloseOpenFileDescriptorsInRange(0, 3)",
    "before CloseOpenFileDescriptorsInRange(3,getdtablesize())",
    "before ResetAllSignalsToDefault",
    "before umask",
    "before nice",
    "before ResetAllResourceLimitsToDefault",
    "before chdir",
    "before ResetAllTimers",
};

OSStatus RunStartUpStage(int stage) {
    OSStatus err = noErr;

    switch ((StartUpStage)stage) {
        case kStageResetEnvironment:
            ResetEnvironment();
            break;
        case kStageCloseStandardDescriptors:
            err = CloseOpenFileDescriptorsInRange(0, 3);
            break;
        case kStageCloseOtherDescriptors:
            // Every descriptor from 3 up, whatever the limit: a caller can
            // lower the soft NOFILE limit below a descriptor it leaves open.
            err = CloseOpenFileDescriptorsInRange(3, INT_MAX);
            break;
        case kStageResetSignals:
            err = ResetAllSignalsToDefault();
            break;
        case kStageUmask:
            (void)umask(077);
            break;
        case kStageNice:
            err = Nice();
            break;
        case kStageResetLimits:
            err = ResetAllResourceLimitsToDefault();
            break;
        case kStageChdir:
            err = TrelUNIXErrno(chdir("/"));
            break;
        case kStageResetTimers:
            err = ResetAllTimers();
            break;
    }
    return err;
}

}  // namespace

OSStatus TrelSecDestroyInheritedEnvironment(int keepMask, char **argv) {
    OSStatus err = noErr;
    int stage;

    TrelAssert((argv != NULL) || (keepMask & kTrelSecKeepArg0Mask));

    if (!(keepMask & kTrelSecKeepArg0Mask)) {
        err = ReplaceArgumentZero(argv);
    }
    for (stage = kStageResetEnvironment; stage <= kStageResetTimers; stage++) {
        if (err != noErr) {
            DiagnosticLineWriteError(kStageErrorPrefixes[stage], err);
        } else if (keepMask & (1 << stage)) {
            DiagnosticLineWriteText(kStageSkipLines[stage]);
        } else {
            err = RunStartUpStage(stage);
        }
    }
    if (err != noErr) {
        DiagnosticLineWriteError("ResetAllTimers", err);
    }
    return err;
}
