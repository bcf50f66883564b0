#include "TrelUNIX.h"

#include "TrelAssert.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

// ==== Errno conversion, exact I/O, descriptor copy and passing =================================



// ==== SIGPIPE and the executable's path =========================================================

// SIGPIPE: a write to a peer that has gone must come back as EPIPE from the
// transport instead of ending the process. The handler alone changes; the mask
// and flags read back are installed unchanged.
OSStatus TrelUNIXIgnoreSIGPIPE(void) {
    OSStatus err;
    struct sigaction action;

    memset(&action, 0, sizeof(action));
    err = TrelUNIXErrno(sigaction(SIGPIPE, NULL, &action));
    if (err == 0) {
        action.sa_handler = SIG_IGN;
        err = TrelUNIXErrno(sigaction(SIGPIPE, &action, NULL));
    }
    return err;
}

// The executable's path. Linux has no dynamic-linker symbol for it: the
// kernel's own record (/proc/self/exe) names the file that is running, not a
// path the caller chose. Only where /proc cannot be read do we fall back to
// the path the process was started with (AT_EXECFN from the auxiliary
// vector), resolved with realpath. Contract: 0 with the path; -1 with the
// size needed in *execPathSize (execPath untouched); otherwise an errno.
static int CopyKernelExecutablePath(char *resolved, size_t resolvedSize) {
    int err;
    ssize_t length;

    length = readlink("/proc/self/exe", resolved, resolvedSize);
    if (length < 0) {
        err = errno;
    } else if ((size_t)length >= resolvedSize) {
        err = ENAMETOOLONG;  // readlink truncates silently
    } else {
        resolved[length] = 0;
        err = 0;
    }
    return err;
}

static int CopyStartedExecutablePath(char *resolved) {
    int err;
    const char *execFn;

    execFn = (const char *)getauxval(AT_EXECFN);
    if (execFn == NULL) {
        err = ENOENT;
    } else if (realpath(execFn, resolved) == NULL) {
        err = errno;
    } else {
        err = 0;
    }
    return err;
}

int TrelGetExecutablePath(char *execPath, uint32_t *execPathSize) {
    int err;
    char resolved[PATH_MAX];
    size_t sizeNeeded;

    TrelAssert(execPath != NULL);
    TrelAssert(execPathSize != NULL);

    err = CopyKernelExecutablePath(resolved, sizeof(resolved));
    if (err != 0) {
        err = CopyStartedExecutablePath(resolved);
    }
    if (err == 0) {
        sizeNeeded = strlen(resolved) + 1;
        if (sizeNeeded <= *execPathSize) {
            memcpy(execPath, resolved, sizeNeeded);
        } else {
            err = -1;
        }
        *execPathSize = (uint32_t)sizeNeeded;
    }
    return err;
}



// ==== File copy ==================================================================================

