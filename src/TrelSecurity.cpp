#include "TrelSecurity.h"

#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// ==== Transport: framed dictionaries and descriptors ============================================



// ==== Start-up hardening of the inherited process state =========================================



// ==== Helper-tool main, dispatch, identity, result codes ==========================================



// ==== Self-repair: the relay and the privileged copy ==============================================



// ==== Application side: running a request in the tool ============================================

// Guarantees of the application side (the tool never calls these):
// - Both ends of the socket pair are closed on every path before the call
//   returns, and a started child is always reaped before it returns.
// - Between vfork and execl/_exit the child calls only dup2, close, the errno
//   conversion, the result mapping and execl: it shares our memory, so it
//   must not allocate, touch CoreFoundation or return.
// - Status 0 comes exactly with a response; any other Status leaves no
//   response and no descriptor received from the tool open.
// - A tool that exits with code 0 after going away without a response (the
//   exchange reported EPIPE) gives EPIPE: the exit code alone cannot stand for
//   an answer that never arrived.
// - ECONNRESET from the exchange counts as EPIPE (see below).

namespace {

// The child of vfork: joins the child's end to standard input and output and
// runs the tool with its path as its only argument. Never returns.
[[noreturn]] void RunToolInChild(const char *toolPath, int childEnd, int appEnd) {
    OSStatus err;
    int junk;

    err = TrelUNIXErrno(dup2(childEnd, STDIN_FILENO));
    if (err == 0) err = TrelUNIXErrno(dup2(childEnd, STDOUT_FILENO));
    if (err == 0) {
        junk = close(childEnd);
        TrelAssert(junk == 0);
        junk = close(appEnd);
        TrelAssert(junk == 0);
        err = TrelUNIXErrno(execl(toolPath, toolPath, (char *)NULL));
    }
    TrelAssert(err != 0);
    _exit(TrelSecErrorToHelperToolResult(err));
}

// vfork in a frame of its own: the child leaves it only through execl or
// _exit, and the caller's locals stay out of vfork's reach (so the compiler
// cannot keep them in registers the child might clobber).
__attribute__((noinline)) pid_t StartTool(const char *toolPath, int childEnd, int appEnd) {
    pid_t pid = vfork();
    if (pid == 0) RunToolInChild(toolPath, childEnd, appEnd);
    return pid;
}

}  // namespace

OSStatus TrelSecExecuteRequestInHelperTool(CFURLRef helperTool, AuthorizationRef auth,
                                           CFDictionaryRef request, CFDictionaryRef *response) {
    OSStatus err;
    OSStatus waitErr;
    int junk;
    char toolPath[1024];
    AuthorizationExternalForm extAuth;
    int fdPair[2] = {-1, -1};  // [0] the child's end, [1] the application's end
    pid_t childPID = -1;
    int status = 0;

    TrelAssert(helperTool != NULL);
    TrelAssert(auth != NULL);
    TrelAssert(request != NULL);
    TrelAssert(response != NULL);
    TrelAssert(*response == NULL);

    err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(helperTool, true, (UInt8 *)toolPath,
                                                           sizeof(toolPath)));
    if (err == 0) {
        err = AuthorizationMakeExternalForm(auth, &extAuth);
        if (err == 0) err = TrelUNIXErrno(socketpair(AF_UNIX, SOCK_STREAM, 0, fdPair));
        if (err == 0) {
            childPID = StartTool(toolPath, fdPair[0], fdPair[1]);
            if (childPID < 0) {
                err = TrelUNIXErrno(childPID);
                childPID = -1;
            } else {
                TrelAssert(childPID > 0);
            }
            junk = close(fdPair[0]);
            TrelAssert(junk == 0);
            fdPair[0] = -1;
        }
        if (err == 0) err = TrelUNIXWrite(fdPair[1], &extAuth, sizeof(extAuth), NULL);
        if (err == 0) err = WriteDictionaryToDescriptor(request, fdPair[1]);
        if (err == 0) err = TrelUNIXErrno(shutdown(fdPair[1], SHUT_WR));
        if (err == 0) err = CopyDictionaryTranslatingDescriptors(fdPair[1], response);
        // Linux reports a peer that closed its end with our bytes still unread
        // (a tool that exits without reading) as ECONNRESET rather than EPIPE;
        // both mean the tool has gone, and its exit code says why.
        if (err == ECONNRESET) err = EPIPE;
        if (fdPair[1] != -1) {
            junk = close(fdPair[1]);
            TrelAssert(junk == 0);
            fdPair[1] = -1;
        }
        if (childPID != -1) {
            waitErr = TrelUNIXErrno(waitpid(childPID, &status, 0));
            CheckWaitForDebuggerInterference(&waitErr, childPID, &status);
            err = TrelSecCombineExchangeAndWait(err, waitErr, status);
        }
    }
    // Only an exchange that went away (EPIPE) can be decoded to 0 without a
    // response; the exit code cannot stand in for the missing answer.
    if (err == 0 && *response == NULL) err = EPIPE;
    if (err != 0 && *response != NULL) {
        TrelSecCloseDescriptorArray(
            (CFArrayRef)CFDictionaryGetValue(*response, kTrelSecFileDescriptorsKey));
        CFQRelease(*response);
        *response = NULL;
    }
    TrelAssert((err == 0) == (*response != NULL));
    return err;
}

// A value under the error-number key that is not a number gives
// kCFQErrBadData (a value of the wrong kind), so it can never read as 0.
OSStatus TrelSecGetErrorFromResponse(CFDictionaryRef response) {
    OSStatus err;
    CFTypeRef value;
    SInt32 number = 0;

    TrelAssert(response != NULL);

    value = CFDictionaryGetValue(response, kTrelSecErrorNumberKey);
    err = CFQError(value);
    if (err == 0 && CFGetTypeID(value) != CFNumberGetTypeID()) err = kCFQErrBadData;
    if (err == 0) {
        err = CFQErrorBoolean(CFNumberGetValue((CFNumberRef)value, kCFNumberSInt32Type, &number));
    }
    if (err == 0) err = number;
    return err;
}




// ==== Application side: finding, installing and validating the tool ==============================

