#include "QuarnHelperTool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>

#include "AuthAudit.h"
#include "DiagnosticLine.h"
#include "SystemCalls.h"
#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecHelperTool.h"
#include "TrelSecurity.h"
#include "TrelUNIX.h"

// ==== The daemon command ========================================================================

// Rules CommandProc keeps:
// - The request is checked in full before anything else happens: a command
//   other than exactly "load" or "unload", or a daemon name that is empty or
//   holds "/" or U+0000, is paramErr with no prompt, nothing printed and
//   nothing run. With ".plist" appended such a name always names a file
//   directly inside /Library/LaunchDaemons.
// - The right is asked for with a message saying what the request is for
//   (kAuthorizationEnvironmentMessage, built from the checked request).
// - Root is taken only after the right was obtained, and given back before
//   returning on every path that took it: group first (root is needed to
//   change it), then user. The restored IDs are read back and asserted, so a
//   drop that silently failed can never leave root behind.
// - A Status of 0 means the work was done: the command waits for the
//   privileged program it started (sudo, running launchctl) and succeeds only
//   when that ended with exit code 0. So whatever launchctl printed on
//   standard error has been written before the answer leaves, and a caller
//   never reports success for a load that failed.
// - Its response is empty unless the privileged program failed; then it holds
//   that program's exit code under kDaemonCommandExitCodeKey.

namespace {

const char *const kRightName = "com.corvane.hsq.Tessaline.TrelSecurity.TestTool";
const AuthorizationFlags kAuthFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;
const char *const kPrivilegedProgram = "/usr/bin/sudo";
const char *const kLaunchctl = "/bin/launchctl";

// A daemon name: a non-empty string without "/" or U+0000.
bool IsValidDaemonName(CFStringRef name) {
    CFIndex length = CFStringGetLength(name);
    if (length == 0) return false;
    for (CFIndex i = 0; i < length; i++) {
        UniChar ch = CFStringGetCharacterAtIndex(name, i);
        if (ch == '/' || ch == 0) return false;
    }
    return true;
}

// The operation word and the daemon name of a request; paramErr for anything
// else. The name stays the request's.
OSStatus GetDaemonRequest(CFDictionaryRef request, const char **word, CFStringRef *daemonName) {
    CFTypeRef command = CFDictionaryGetValue(request, CFSTR("CommandName"));
    CFTypeRef name = CFDictionaryGetValue(request, CFSTR("DaemonPList"));

    if (command == NULL || CFGetTypeID(command) != CFStringGetTypeID()) return paramErr;
    if (name == NULL || CFGetTypeID(name) != CFStringGetTypeID() ||
        !IsValidDaemonName((CFStringRef)name)) {
        return paramErr;
    }
    if (CFEqual(command, CFSTR("load"))) {
        *word = "load";
    } else if (CFEqual(command, CFSTR("unload"))) {
        *word = "unload";
    } else {
        return paramErr;
    }
    *daemonName = (CFStringRef)name;
    return noErr;
}

// What the request is for, for the password prompt and the desktop dialog
// ("load the system daemon “demo”"), built only from what was checked: the
// command word and the daemon's name, its control characters and '$' shown
// as '?'. A name too long to show gives the sentence without it.
void DescribeRequest(const char *word, CFStringRef daemonName, char *out, size_t size) {
    char name[128];
    if (!CFStringGetCString(daemonName, name, sizeof(name), kCFStringEncodingUTF8)) {
        snprintf(out, size, "%s a system daemon", word);
        return;
    }
    for (char *p = name; *p != '\0'; p++) {
        unsigned char byte = (unsigned char)*p;
        if (byte < 0x20 || byte == 0x7f || byte == '$') *p = '?';
    }
    snprintf(out, size, "%s the system daemon \u201c%s\u201d", word, name);
}

// The description's path as a C string the caller frees.
OSStatus CopyDaemonPath(CFStringRef daemonName, char **path) {
    OSStatus err;
    CFStringRef pathString = NULL;
    CFIndex pathLength = 0;
    CFIndex byteCount = 0;
    char *bytes = NULL;

    TrelAssert(*path == NULL);
    pathString = CFStringCreateWithFormat(kCFAllocatorDefault, NULL,
                                          CFSTR("/Library/LaunchDaemons/%@.plist"), daemonName);
    err = CFQError(pathString);
    if (err == noErr) {
        pathLength = CFStringGetLength(pathString);
        // A string that does not convert whole (a lone UTF-16 surrogate) would
        // give a shortened path, without ".plist": refuse it.
        if (CFStringGetBytes(pathString, CFRangeMake(0, pathLength), kCFStringEncodingUTF8, 0,
                             false, NULL, 0, &byteCount) != pathLength) {
            err = kCFQErrBadData;
        }
    }
    if (err == noErr) {
        bytes = (char *)malloc((size_t)byteCount + 1);
        err = bytes == NULL ? memFullErr : 0;
    }
    if (err == noErr) {
        bytes[byteCount] = 0;
        (void)CFStringGetBytes(pathString, CFRangeMake(0, pathLength), kCFStringEncodingUTF8, 0,
                               false, (UInt8 *)bytes, byteCount, NULL);
        *path = bytes;  // the caller frees it
    }
    CFQRelease(pathString);
    return err;
}

// "<words><number>" into result, cut to fit (the longest form is a few words
// and one int, well inside the caller's buffer).
void DescribeOutcome(const char *words, int number, char *result, size_t size) {
    size_t used = 0;
    while (words[used] != 0 && used + 1 < size) {
        result[used] = words[used];
        used++;
    }
    std::to_chars_result written = std::to_chars(result + used, result + size - 1, number);
    used = written.ec == std::errc() ? (size_t)(written.ptr - result) : used;
    result[used] = 0;
}

// Runs sudo with launchctl, the word and the path, and waits for it. On 0,
// *waitStatus is how it ended.
OSStatus RunPrivilegedCommand(AuthorizationRef auth, const char *word, const char *path,
                              int *waitStatus) {
    OSStatus err;
    pid_t child = -1;
    const char *arguments[] = {kLaunchctl, word, path, NULL};

    err = AuthorizationExecuteWithPrivilegesReturningPID(auth, kPrivilegedProgram,
                                                         kAuthorizationFlagDefaults,
                                                         (char *const *)arguments, NULL, &child);
    if (err == noErr) {
        TrelAssert(child > 0);
        // Signals are at their defaults (start-up reset them), so SIGCHLD is
        // not ignored and the child stays ours to reap.
        do {
            err = TrelUNIXErrno(waitpid(child, waitStatus, 0));
        } while (err == EINTR);
    }
    // The library logged the start; the outcome is known only here.
    if (err == noErr) {
        char result[32];
        if (WIFSIGNALED(*waitStatus)) {
            DescribeOutcome("killed by signal ", WTERMSIG(*waitStatus), result, sizeof(result));
        } else {
            DescribeOutcome("exited ", WIFEXITED(*waitStatus) ? WEXITSTATUS(*waitStatus) : 255,
                            result, sizeof(result));
        }
        AuthAuditCommand(kPrivilegedProgram, (char *const *)arguments, result);
    }
    return err;
}

// 0 for exit code 0; otherwise the failure and the code a shell would show
// (128 + the signal for a killed program).
OSStatus StatusOfPrivilegedCommand(int waitStatus, int *exitCode) {
    if (WIFSIGNALED(waitStatus)) {
        *exitCode = 128 + WTERMSIG(waitStatus);
        return kDaemonErrCommandKilled;
    }
    *exitCode = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 255;
    return *exitCode == 0 ? noErr : kDaemonErrCommandFailed;
}

// The response of a failed privileged command: its exit code alone (the
// dispatcher adds the Status). Left NULL when it cannot be made: the Status
// still tells the failure.
void CreateExitCodeResponse(int exitCode, CFDictionaryRef *result) {
    SInt32 code = exitCode;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &code);
    const void *key = kDaemonCommandExitCodeKey;
    const void *value = number;

    if (number != NULL) {
        *result =
            CFDictionaryCreate(kCFAllocatorDefault, &key, &value, 1, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks);
    }
    CFQRelease(number);
}

// Sets the real, effective and saved IDs back to the ones saved before the
// command took root, for good: the system-call base proves the IDs read back
// and that root cannot be regained. The supplementary groups, the caller's,
// stay (setgroups is denied in a user namespace). A tool left holding root
// must not go on.
void RestoreIdentity(uid_t savedUID, gid_t savedGID) {
    OSStatus dropped = SysDropPrivilegesKeepingGroups(savedUID, savedGID);
    TrelAssert(dropped == noErr);
}

}  // namespace

OSStatus CommandProc(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *result) {
    OSStatus err;
    const char *word = NULL;
    CFStringRef daemonName = NULL;
    AuthorizationItem right = {kRightName, 0, NULL, 0};
    AuthorizationRights rights = {1, &right};
    char purpose[200];
    AuthorizationItem message = {kAuthorizationEnvironmentMessage, 0, purpose, 0};
    AuthorizationEnvironment environment = {1, &message};
    uid_t savedUID;
    gid_t savedGID;
    char *path = NULL;
    int waitStatus = 0;
    int exitCode = 0;

    TrelAssert(auth != NULL);
    TrelAssert(request != NULL);
    TrelAssert(result != NULL);
    TrelAssert(*result == NULL);
    TrelAssert(geteuid() == getuid());

    // Nothing from the request is used before it all checks out.
    err = GetDaemonRequest(request, &word, &daemonName);
    if (err != noErr) return err;
    DescribeRequest(word, daemonName, purpose, sizeof(purpose));
    message.valueLength = strlen(purpose);
    err = AuthorizationCopyRights(auth, &rights, &environment, kAuthFlags, NULL);
    if (err != noErr) return err;
    err = TrelSecSetPrivilegedEUID();
    if (err != noErr) return err;

    savedUID = getuid();
    savedGID = getgid();
    // Real, effective and saved user and group IDs all 0, so that sudo sees a
    // real root caller and asks for no password.
    err = SysBecomeRoot();
    if (err == noErr) err = CopyDaemonPath(daemonName, &path);
    if (err == noErr) {
        DiagnosticLine line;
        DiagnosticLineBegin(&line, 2);
        DiagnosticLineAddText(&line, "launchd plist path: ");
        DiagnosticLineAddText(&line, path);
        DiagnosticLineAddText(&line, "\n");
        DiagnosticLineWrite(&line);
        err = RunPrivilegedCommand(auth, word, path, &waitStatus);
    }
    if (err == noErr) {
        err = StatusOfPrivilegedCommand(waitStatus, &exitCode);
        if (err != noErr) CreateExitCodeResponse(exitCode, result);
    }
    free(path);
    RestoreIdentity(savedUID, savedGID);
    return err;
}

// ==== Tool entry ================================================================================

// The tool's whole life (start-up hardening, one request, the exit status)
// is the framework's, shared with every other tool built on it.
int main(int argc, char **argv) {
    return TrelSecRunHelperTool(argc, argv, CommandProc);
}
