// TrelSecurity, the privileged side: identity, result codes, dispatch,
// self-repair and the helper-tool main.
#include "TrelSecurity.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>  // the FILE of AuthorizationExecuteWithPrivileges
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DiagnosticLine.h"
#include "SystemCalls.h"
#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

// ==== Helper-tool main, dispatch, identity, result codes ========================================

// From the start of the helper-tool main on, the effective user ID equals the
// real user ID except between an explicit raise and the next lowering; the
// saved set-user-ID keeps root so that it can be regained.

// Both changes are proved through getresuid by the system-call base.
OSStatus TrelSecTemporarilySetNonPrivilegedEUID(void) {
    return SysLowerEffectiveUser(getuid());
}

OSStatus TrelSecSetPrivilegedEUID(void) {
    return SysRaiseEffectiveUser();
}

// Gives up root for good: real, effective and saved user IDs all become the
// real user ID (the group IDs likewise, no supplementary groups), and the
// drop is proved, root included: it cannot be regained. Only a caller at
// effective user ID 0 can change the saved ID, so anything else is a broken
// contract.
OSStatus TrelSecPermanentlySetNonPrivilegedEUID(void) {
    TrelAssert(geteuid() == 0);
    uid_t realUID = getuid();
    OSStatus err = SysDropPrivileges(realUID, getgid());
    TrelAssert(err != noErr || SysUserIDsAre(realUID));
    return err;
}

// Called first thing in main, before any inherited state is touched: the
// reference exists only in a copy started by the privileged-execution service.
AuthorizationRef TrelSecHelperToolCopyAuthRef(void) {
    AuthorizationRef auth = NULL;

    (void)AuthorizationCopyPrivilegedReference(&auth, kAuthorizationFlagDefaults);
    return auth;
}

// Tool errors 5361..5364 are exit codes 1..4 moved by this much.
const OSStatus kToolErrFromResult = (OSStatus)kToolErrBadRequest - (OSStatus)ToolResultBadRequest;

int TrelSecErrorToHelperToolResult(OSStatus status) {
    int result;

    if (status == noErr) {
        result = ToolResultOK;
    } else if (status >= kToolErrBadRequest && status <= kToolErrFailed) {
        result = (int)(status - kToolErrFromResult);
    } else if (status == errAuthorizationDenied) {
        result = ToolResultDenied;
    } else if (status == errAuthorizationCanceled) {
        result = ToolResultCanceled;
    } else {
        result = ToolResultFailed;
    }
    return result;
}

OSStatus TrelSecHelperToolResultToError(int toolResult) {
    OSStatus err;

    if (toolResult == ToolResultOK) {
        err = noErr;
    } else if (toolResult >= ToolResultBadRequest && toolResult <= ToolResultFailed) {
        err = (OSStatus)(toolResult + kToolErrFromResult);
    } else {
        err = kToolErrFailed;
    }
    return err;
}

OSStatus TrelSecDecodeWaitStatus(int waitStatus) {
    OSStatus err;

    if ((waitStatus & 0x7f) != 0) {
        err = kToolErrFailed;  // did not exit by itself
    } else {
        err = TrelSecHelperToolResultToError((waitStatus >> 8) & 0xff);
    }
    return err;
}

// The relay (self-repair) and the client both end an exchange with a child
// copy of the tool this way: a child that went away early (EPIPE) or an
// exchange that worked report the child's own reason for exiting.
OSStatus TrelSecCombineExchangeAndWait(OSStatus exchangeStatus, OSStatus waitStatus,
                                       int waitStatusValue) {
    OSStatus err;

    err = exchangeStatus;
    if (err == noErr) {
        err = waitStatus;
    }
    if (waitStatus == noErr && (err == noErr || err == EPIPE)) {
        err = TrelSecDecodeWaitStatus(waitStatusValue);
    }
    return err;
}

void CheckWaitForDebuggerInterference(OSStatus *waitErr, pid_t childPID, int *status) {
    TrelAssert(waitErr != NULL);
    TrelAssert(status != NULL);

    if (*waitErr == ECHILD) {
        DiagnosticLineWriteText("TrelSecurity: You need to have a breakpoint set here.\n");
        *waitErr = TrelUNIXErrno(waitpid(childPID, status, 0));
    }
}

// The kernel is asked once per process: start-up (argument 0) and the
// helper-tool main both want the path, and every caller gets its own copy.
// Self-repair never trusts this name alone: it checks the running file itself.
OSStatus GetPathToSelf(char **pathToSelfPtr) {
    static char *lookedUp = NULL;  // kept for the life of the process
    OSStatus err = noErr;
    char path[PATH_MAX];
    uint32_t pathSize = sizeof(path);

    TrelAssert(pathToSelfPtr != NULL);
    TrelAssert(*pathToSelfPtr == NULL);

    if (lookedUp == NULL) {
        // A resolved path always fits PATH_MAX, so the call either gives the
        // path or fails without learning a size, which is -1 whatever the
        // call's own Status.
        err = TrelGetExecutablePath(path, &pathSize);
        if (err != noErr) err = -1;
        if (err == noErr) {
            lookedUp = strdup(path);
            if (lookedUp == NULL) err = memFullErr;
        }
    }
    if (err == noErr) {
        *pathToSelfPtr = strdup(lookedUp);  // ownership passes to the caller
        if (*pathToSelfPtr == NULL) err = memFullErr;
    }
    TrelAssert((err == noErr) == (*pathToSelfPtr != NULL));
    return err;
}

// A command procedure's response must be a dictionary, and its descriptor
// list, when present, an array of numbers naming open descriptors of this
// process: anything else is a broken contract, not input.
namespace {

void CheckCommandResponse(CFDictionaryRef response) {
    TrelAssert(CFGetTypeID(response) == CFDictionaryGetTypeID());
    CFTypeRef descArray = CFDictionaryGetValue(response, kTrelSecFileDescriptorsKey);
    if (descArray != NULL) {
        TrelAssert(CFGetTypeID(descArray) == CFArrayGetTypeID());
        CFIndex descCount = CFArrayGetCount((CFArrayRef)descArray);
        for (CFIndex descIndex = 0; descIndex < descCount; descIndex++) {
            int fd = -1;
            TrelAssert(GetDescriptorAtIndex((CFArrayRef)descArray, descIndex, &fd));
            TrelAssert(fcntl(fd, F_GETFD, 0) >= 0);
        }
    }
}

// The response that goes to the client: the procedure's own (or a new one
// when it made none) with the command's Status under the error-number key,
// unless the procedure already put a value there. On failure *response is
// still the procedure's, for the caller to release.
OSStatus AddErrorNumber(OSStatus commandErr, CFDictionaryRef *response) {
    OSStatus err = noErr;
    CFNumberRef errorNumber = NULL;
    CFMutableDictionaryRef completed = NULL;

    if (*response != NULL && CFDictionaryContainsKey(*response, kTrelSecErrorNumberKey)) {
        return noErr;  // the procedure's own value is kept
    }
    errorNumber = CFNumberCreate(NULL, kCFNumberSInt32Type, &commandErr);
    err = CFQError(errorNumber);
    if (err == noErr && *response == NULL) {
        const void *key = kTrelSecErrorNumberKey;
        const void *value = errorNumber;
        *response = CFDictionaryCreate(NULL, &key, &value, 1, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks);
        err = CFQError(*response);
    } else if (err == noErr) {
        completed = CFDictionaryCreateMutableCopy(NULL, 0, *response);
        err = CFQError(completed);
        if (err == noErr) {
            CFDictionarySetValue(completed, kTrelSecErrorNumberKey, errorNumber);
            CFRelease(*response);
            *response = completed;
            completed = NULL;
            // A dictionary that could not grow is left unchanged.
            err = CFQErrorBoolean(CFDictionaryContainsKey(*response, kTrelSecErrorNumberKey));
        }
    }
    CFQRelease(errorNumber);
    return err;
}

}  // namespace

OSStatus ReadAndDispatchCommand(int fdIn, int fdOut, AuthorizationRef auth,
                                TrelSecCommandProc commandProc) {
    OSStatus err = noErr;
    OSStatus junk;
    CFDictionaryRef request = NULL;
    CFDictionaryRef response = NULL;

    TrelAssert(fdIn >= 0);
    TrelAssert(fdOut >= 0);
    TrelAssert(auth != NULL);
    TrelAssert(commandProc != NULL);

    err = CopyDictionaryFromDescriptor(fdIn, &request);
    if (err == noErr) {
        OSStatus commandErr = commandProc(auth, request, &response);

        // Whatever the procedure left, privileges go down before anything
        // else happens.
        junk = TrelSecTemporarilySetNonPrivilegedEUID();
        TrelAssert(junk == noErr);

        if (response != NULL) CheckCommandResponse(response);
        err = AddErrorNumber(commandErr, &response);
    }
    if (err == noErr) err = WriteDictionaryAndDescriptors(response, fdOut);

    // The response owns its descriptors: closed whether or not it was sent.
    TrelSecReleaseResponseAndDescriptors(response);
    CFQRelease(request);
    return err;
}

// The protocol needs a byte stream that ends when the client is done: a
// connected stream socket, a pipe, a file or a terminal. A datagram socket
// never reports the end of its input, and a listening or unconnected socket
// carries no bytes at all (it has no peer), so any of them would leave the
// tool waiting for ever; they are refused before anything is read or
// written, with one line that says which descriptor it was.
namespace {

void ReportNotAStream(int fd, OSStatus err) {
    DiagnosticLine line;
    DiagnosticLineBegin(&line, 2);
    DiagnosticLineAddText(&line, "TrelSecurity: descriptor ");
    DiagnosticLineAddInteger(&line, fd);
    DiagnosticLineAddText(&line, " is not a connected stream socket, pipe or file (error ");
    DiagnosticLineAddInteger(&line, err);
    DiagnosticLineAddText(&line, ")\n");
    DiagnosticLineWrite(&line);
}

OSStatus CheckStreamChannel(int fd, const struct stat *sb) {
    OSStatus err = noErr;
    if (S_ISSOCK(sb->st_mode)) {
        int socketType = 0;
        socklen_t optionLength = sizeof(socketType);
        struct sockaddr_storage peer;
        socklen_t peerLength = sizeof(peer);
        bool connectedStream =
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &socketType, &optionLength) == 0 &&
            socketType == SOCK_STREAM &&
            getpeername(fd, (struct sockaddr *)&peer, &peerLength) == 0;
        if (!connectedStream) err = ENOTCONN;
    } else if (!S_ISREG(sb->st_mode) && !S_ISFIFO(sb->st_mode) && !S_ISCHR(sb->st_mode)) {
        err = ENOTCONN;
    }
    if (err != noErr) ReportNotAStream(fd, err);
    return err;
}

// Input and output are usually the two ends of one socket: checked once then.
OSStatus CheckStreamChannels(int fdIn, int fdOut) {
    struct stat inSB;
    struct stat outSB;
    OSStatus err = TrelUNIXErrno(fstat(fdIn, &inSB));
    if (err != noErr) {
        ReportNotAStream(fdIn, err);
    } else {
        err = TrelUNIXErrno(fstat(fdOut, &outSB));
        if (err != noErr) ReportNotAStream(fdOut, err);
    }
    if (err == noErr) err = CheckStreamChannel(fdIn, &inSB);
    if (err == noErr && (inSB.st_dev != outSB.st_dev || inSB.st_ino != outSB.st_ino)) {
        err = CheckStreamChannel(fdOut, &outSB);
    }
    return err;
}

}  // namespace

// ==== Self-repair: the relay and the privileged copy ============================================

// The relay runs unprivileged and trusts nothing the copy sends beyond what
// the transport checks; the copy repairs only the file it is running from,
// through the descriptor it opened on that path, and only when it really was
// started privileged with an authorization handed over by the
// privileged-execution service (never one read from its input).

namespace {

char kSelfRepairArgument[] = "--self-repair";
char *const kSelfRepairArguments[] = {kSelfRepairArgument, NULL};

// The exchange with the copy, strictly in order: its process ID, the whole
// request (until the client's end of input), the half-close, the whole
// response with its descriptors, and the forwarding to the client.
OSStatus ExchangeWithCopy(FILE *pipeFile, int fdIn, int fdOut, pid_t *childPID) {
    OSStatus err;
    int pipeFD;
    pid_t childPIDRead = -1;
    CFDictionaryRef response = NULL;

    pipeFD = fileno(pipeFile);
    err = TrelUNIXErrno(pipeFD);
    if (err == noErr) {
        err = TrelUNIXRead(pipeFD, &childPIDRead, sizeof(childPIDRead), NULL);
        if (err == noErr) {
            *childPID = childPIDRead;  // only once all four bytes are here
        }
    }
    if (err == noErr) {
        err = TrelUNIXCopyDescriptorToDescriptor(fdIn, pipeFD);
    }
    if (err == noErr) {
        err = TrelUNIXErrno(shutdown(pipeFD, SHUT_WR));
    }
    if (err == noErr) {
        err = CopyDictionaryTranslatingDescriptors(pipeFD, &response);
    }
    if (err == noErr) {
        err = WriteDictionaryAndDescriptors(response, fdOut);
    }
    TrelSecReleaseResponseAndDescriptors(response);
    return err;
}

OSStatus RelayThroughPrivilegedCopy(AuthorizationRef auth, const char *pathToSelf, int fdIn,
                                    int fdOut) {
    OSStatus err;
    OSStatus waitErr;
    int junk;
    FILE *pipeFile = NULL;
    pid_t childPID = -1;
    int waitStatus = 0;

    TrelAssert(auth != NULL);
    TrelAssert(pathToSelf != NULL);

    DiagnosticLineWriteText("TrelSecurity: Calling AEWP\n");
    err = AuthorizationExecuteWithPrivileges(auth, pathToSelf, kAuthorizationFlagDefaults,
                                             kSelfRepairArguments, &pipeFile);
    DiagnosticLine line;
    DiagnosticLineBegin(&line, 2);
    DiagnosticLineAddText(&line, "TrelSecurity: AEWP returned ");
    DiagnosticLineAddInteger(&line, err);
    DiagnosticLineAddText(&line, "\n");
    DiagnosticLineWrite(&line);

    // When the call failed no copy was started and nothing is waited for.
    if (err == noErr) {
        err = ExchangeWithCopy(pipeFile, fdIn, fdOut, &childPID);

        // Closing the pipe also ends the copy's input when the half-close
        // did not run.
        junk = fclose(pipeFile);
        TrelAssert(junk == 0);

        // No copy outlives the relay. Without its process ID (-1) this waits
        // for any child: the copy is the relay's only one.
        waitErr = TrelUNIXErrno(waitpid(childPID, &waitStatus, 0));
        CheckWaitForDebuggerInterference(&waitErr, childPID, &waitStatus);

        err = TrelSecCombineExchangeAndWait(err, waitErr, waitStatus);
    }
    return err;
}

// Opens the file this process was started from, through the kernel's own
// record of it (/proc/self/exe), never through a name a user can change, and
// checks that pathToSelf still names that very file (same device and inode,
// not a symbolic link) so that the repaired file is the installed copy. The
// descriptor pins the running inode: whatever the path names later, the owner
// and mode changes reach only the tool itself.
OSStatus OpenRunningExecutable(const char *pathToSelf, int *selfFD) {
    OSStatus err = noErr;
    int runningFD = -1;
    int pathFD = -1;
    struct stat runningSB;
    struct stat pathSB;

    TrelAssert(pathToSelf != NULL);
    TrelAssert(selfFD != NULL);
    TrelAssert(*selfFD == -1);

    runningFD = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    err = TrelUNIXErrno(runningFD);
    if (err == noErr) {
        pathFD = open(pathToSelf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        err = TrelUNIXErrno(pathFD);
    }
    if (err == noErr) err = TrelUNIXErrno(fstat(runningFD, &runningSB));
    if (err == noErr) err = TrelUNIXErrno(fstat(pathFD, &pathSB));
    if (err == noErr && (!S_ISREG(runningSB.st_mode) || runningSB.st_dev != pathSB.st_dev ||
                         runningSB.st_ino != pathSB.st_ino)) {
        err = kToolErrFailed;  // the path names another file now: repair nothing
    }
    if (err == noErr) {
        *selfFD = runningFD;  // ownership passes to the caller
        runningFD = -1;
    }
    SysCloseOwned(&pathFD);
    SysCloseOwned(&runningFD);
    return err;
}

// Root as owner, set-user-ID, through the descriptor only: never by path.
OSStatus RepairRunningExecutable(int selfFD) {
    OSStatus err = TrelSecSetPrivilegedEUID();
    if (err == noErr) err = TrelUNIXErrno(fchown(selfFD, 0, (gid_t)-1));
    if (err == noErr) err = TrelUNIXErrno(fchmod(selfFD, 0104555));
    OSStatus junk = TrelSecTemporarilySetNonPrivilegedEUID();
    TrelAssert(junk == noErr);
    return err;
}

OSStatus RunSelfRepair(AuthorizationRef auth, bool startedPrivileged, const char *pathToSelf,
                       int fdIn, int fdOut, TrelSecCommandProc commandProc) {
    OSStatus err = noErr;
    pid_t selfPID = getpid();
    int selfFD = -1;

    // First, whatever follows, so that the relay knows whom to wait for.
    err = TrelUNIXWrite(fdOut, &selfPID, sizeof(selfPID), NULL);
    if (err == noErr && !startedPrivileged) err = kToolErrBadRequest;
    if (err == noErr && auth == NULL) {
        err = kToolErrBadRequest;  // not started by the privileged-execution service
    }
    // Opened with the caller's own rights.
    if (err == noErr) err = OpenRunningExecutable(pathToSelf, &selfFD);
    if (err == noErr) err = RepairRunningExecutable(selfFD);
    SysCloseOwned(&selfFD);
    if (err == noErr) err = ReadAndDispatchCommand(fdIn, fdOut, auth, commandProc);
    return err;
}

}  // namespace

// ==== The helper-tool main ======================================================================

OSStatus TrelSecHelperToolMain(int fdIn, int fdOut, AuthorizationRef auth,
                               TrelSecCommandProc commandProc, int argc, const char *argv[]) {
    OSStatus err;
    OSStatus junk;
    bool startedPrivileged;
    char *pathToSelf = NULL;
    AuthorizationExternalForm extAuth;

    TrelAssert(fdIn >= 0);
    TrelAssert(fdOut >= 0);
    TrelAssert(commandProc != NULL);
    TrelAssert((argc == 1) || (argc == 2));
    TrelAssert(argv != NULL);
    TrelAssert(argv[0] != NULL);

    startedPrivileged = (geteuid() == 0);

    err = TrelSecTemporarilySetNonPrivilegedEUID();
    if (err == noErr) err = CheckStreamChannels(fdIn, fdOut);
    if (err == noErr) {
        err = GetPathToSelf(&pathToSelf);
    }
    if (err == noErr && argc == 1) {
        // The authorization always comes from the client in this mode.
        if (auth != NULL) {
            junk = AuthorizationFree(auth, kAuthorizationFlagDefaults);
            TrelAssert(junk == noErr);
            auth = NULL;
        }
        err = TrelUNIXRead(fdIn, &extAuth, sizeof(extAuth), NULL);
        if (err == noErr) {
            err = AuthorizationCreateFromExternalForm(&extAuth, &auth);
        }
        if (err == noErr) {
            if (startedPrivileged) {
                err = ReadAndDispatchCommand(fdIn, fdOut, auth, commandProc);
            } else {
                err = RelayThroughPrivilegedCopy(auth, pathToSelf, fdIn, fdOut);
            }
        }
    } else if (err == noErr) {
        // The whole string, terminating zero included.
        if (strcmp(argv[1], "--self-repair") != 0) {
            err = kToolErrBadRequest;
        } else {
            err = RunSelfRepair(auth, startedPrivileged, pathToSelf, fdIn, fdOut, commandProc);
        }
    }

    free(pathToSelf);
    if (auth != NULL) {
        junk = AuthorizationFree(auth, kAuthorizationFlagDefaults);
        TrelAssert(junk == noErr);
    }
    return err;
}
