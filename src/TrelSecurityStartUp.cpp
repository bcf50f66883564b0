// TrelSecurity, start-up hardening of the inherited process state.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "DiagnosticLine.h"
#include "StartUpCleanUp.h"
#include "SystemCalls.h"
#include "TrelAssert.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"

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

// The address-space row is RLIMIT_AS: it is the one that bounds how much
// memory the tool can map (RLIMIT_RSS exists on Linux but the kernel ignores
// it).
const SysResourceLimit kResourceLimits[] = {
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
        err = SysErrno();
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

OSStatus CloseStandardDescriptors(void) {
    return CloseOpenFileDescriptorsInRange(0, 3);
}

// Every descriptor from 3 up, whatever the limit: a caller can lower the soft
// NOFILE limit below a descriptor it leaves open.
OSStatus CloseOtherDescriptors(void) {
    return CloseOpenFileDescriptorsInRange(3, INT_MAX);
}

OSStatus ResetAllResourceLimitsToDefault(void) {
    return SysApplyResourceLimits(kResourceLimits,
                                  sizeof(kResourceLimits) / sizeof(kResourceLimits[0]));
}

// A stage: its skip line (its keep bit set, nothing failed yet), the prefix
// of its error line (an earlier stage failed: "<prefix> error <Status> \n")
// and its step.
struct StartUpStage {
    const char *skipLine;
    const char *errorPrefix;
    OSStatus (*run)(void);
};

// Stages 1 to 9 (keep bits 1 to 9), in order.
const StartUpStage kStartUpStages[] = {
    {"skipping ResetEnvironment\n", "before ResetEnvironment(0, 3)", SysClearEnvironment},
    {"skipping CloseOpenFileDescriptorsInRange(0, 3)\n",
     "before CloseOpenFileDescriptorsInRange(0, 3)", CloseStandardDescriptors},
    {"skipping CloseOpenFileDescriptorsInRange(3,getdtablesize())\n",
     "before CloseOpenFileDescriptorsInRange(3,getdtablesize())", CloseOtherDescriptors},
    {"skipping ResetAllSignalsToDefault\n", "before ResetAllSignalsToDefault", SysResetSignals},
    {"skipping umask\n", "before umask", SysUseOwnerOnlyMask},
    {"skipping nice\n", "before nice", Nice},
    {"skipping ResetAllResourceLimitsToDefault\n", "before ResetAllResourceLimitsToDefault",
     ResetAllResourceLimitsToDefault},
    {"skipping chdir\n", "before chdir", SysChangeToRootFolder},
    {"skipping ResetAllTimers\n", "before ResetAllTimers", SysDisarmTimers},
};

}  // namespace

OSStatus TrelSecDestroyInheritedEnvironment(int keepMask, char **argv) {
    OSStatus err = noErr;

    TrelAssert((argv != NULL) || (keepMask & kTrelSecKeepArg0Mask));

    if (!(keepMask & kTrelSecKeepArg0Mask)) {
        err = ReplaceArgumentZero(argv);
    }
    int keepBit = 1 << 1;  // stage 1's; bit 0 is argv[0]'s
    for (const StartUpStage &stage : kStartUpStages) {
        if (err != noErr) {
            DiagnosticLineWriteError(stage.errorPrefix, err);
        } else if (keepMask & keepBit) {
            DiagnosticLineWriteText(stage.skipLine);
        } else {
            err = stage.run();
        }
        keepBit <<= 1;
    }
    if (err != noErr) {
        DiagnosticLineWriteError("ResetAllTimers", err);
    }
    return err;
}
