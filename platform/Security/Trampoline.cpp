// tessaline-trampoline: runs one program as root for an unprivileged caller of
// AuthorizationExecuteWithPrivileges, after the real user authenticated.
//
// Installed owned by root with the set-user-ID bit in the libexec folder
// (a compiled-in path); linked static, so no loader search path applies.
//
//   tessaline-trampoline <absolute program path> [args...]
//
// Descriptor 4 (kAuthTrampolineFormFd) is a pipe holding the caller's 32-byte
// external form: the form, and so the session, is never in argv, which every
// user can read in /proc. Descriptor 3 (kAuthTrampolineReportFd), when it is a
// pipe, carries the messages to the caller: kAuthTrampolineAuthorized once the
// user is authorized, kAuthChildExecuting just before the program's exec, or
// a Status when anything fails; the exec closes it.
//
// Rules it keeps:
// - Everything inherited is hostile. Each step of the clean-up returns a
//   Status and the first failure stops the program: signals up to the last
//   real-time one reset and unblocked, interval timers disarmed, soft limits
//   raised to the hard limits (core 0), descriptors above 4 closed, 0-2 kept
//   (opened on /dev/null when closed), no supplementary groups of the caller,
//   working directory "/", umask 022. The program gets a fixed environment
//   (PATH and the privileged-reference variable only).
// - The form must name the real user (-60002 otherwise); only the real user
//   is authenticated, for "system.privilege.admin", through the library.
// - Nothing is executed before the authorization succeeded, and nothing when
//   it failed or was cancelled. Only an absolute path is executed.
// - After the authorization the program is opened once and checked through
//   that descriptor (AuthOpenCheckedProgram: it and every folder above it
//   owned by root or the real user, writable by nobody else), and that very
//   file is executed (execveat): a name that someone else could swap while
//   the user reads the prompt is refused with one line on standard error.
// - Before the exec it writes the one-shot privileged-reference record for
//   its own process ID (which the program keeps); a failed exec removes it.
//   Until the exec it carries the name kAuthStartingName, so that its caller
//   can tell a trampoline that died from one that became the program.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "AuthorizationInternal.h"
#include "StartUpCleanUp.h"
#include "SystemCalls.h"

namespace {

// The exit codes, for whoever runs it without a report pipe.
enum {
    kExitDenied = 2,
    kExitCanceled = 3,
    kExitFailed = 4,
};

int gReportFd = -1;

void Report(int32_t message) {
    if (gReportFd >= 0) (void)AuthWriteMessage(gReportFd, message);  // the caller may be gone
}

OSStatus TakeStartingName(void) {
    return prctl(PR_SET_NAME, kAuthStartingName, 0, 0, 0) == 0 ? noErr : SysErrno();
}

// Every soft limit as high as its hard limit, but no core files: a program
// started for the user must not fail for a limit its caller lowered.
OSStatus RaiseSoftLimits(void) {
    for (int resource = 0; resource < RLIMIT_NLIMITS; resource++) {
        OSStatus err = SysSetSoftLimit(resource, resource == RLIMIT_CORE ? 0 : RLIM_INFINITY);
        if (err != noErr) return err;
    }
    return noErr;
}

bool IsPipe(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

// Descriptors 3 and 4 are used only when they are pipes; everything above 4
// is closed; 0-2 are opened on /dev/null when closed, so that no file the
// program opens can become its standard input, output or error.
OSStatus SettleDescriptors(void) {
    OSStatus err = SysCloseFrom(kAuthTrampolineFormFd + 1);
    if (err == noErr) err = SysOpenStandardDescriptors();
    if (err == noErr && IsPipe(kAuthTrampolineReportFd)) {
        if (fcntl(kAuthTrampolineReportFd, F_SETFD, FD_CLOEXEC) != 0) err = SysErrno();
        if (err == noErr) gReportFd = kAuthTrampolineReportFd;
    } else if (err == noErr && fcntl(kAuthTrampolineReportFd, F_GETFD) >= 0) {
        err = SysClose(kAuthTrampolineReportFd);  // not ours to write to
    }
    return err;
}

OSStatus DropCallerGroups(void) {
    return SysSetSupplementaryGroups(NULL, 0);
}

// Every step runs, in order, until one fails.
OSStatus Sanitize(void) {
    const SysStartUpStep kSteps[] = {
        {"name", TakeStartingName},         {"signals", SysResetSignals},
        {"timers", SysDisarmTimers},        {"limits", RaiseSoftLimits},
        {"descriptors", SettleDescriptors}, {"groups", DropCallerGroups},
        {"mask", SysUseReadableMask},       {"folder", SysChangeToRootFolder},
    };
    OSStatus err = SysRunStartUpSteps(kSteps, sizeof(kSteps) / sizeof(kSteps[0]), NULL);
    return err == noErr ? noErr : errAuthorizationToolEnvironmentError;
}

// The caller's external form, from its pipe; the pipe is closed either way.
OSStatus ReadForm(AuthorizationExternalForm *extForm, AuthForm *form) {
    OSStatus err = noErr;
    int fd = kAuthTrampolineFormFd;
    if (!IsPipe(fd)) err = errAuthorizationInvalidRef;
    if (err == noErr && SysReadFully(fd, extForm->bytes, sizeof(extForm->bytes), NULL) != noErr) {
        err = errAuthorizationInvalidRef;
    }
    if (err == noErr && !AuthFormDecode(extForm, form)) err = errAuthorizationInvalidRef;
    if (fcntl(fd, F_GETFD) >= 0) SysCloseOwned(&fd);
    return err;
}

OSStatus Authorize(const AuthorizationExternalForm *extForm) {
    AuthorizationRef authorization = NULL;
    AuthorizationItem item = {kAuthorizationRightExecute, 0, NULL, 0};
    AuthorizationRights rights = {1, &item};
    OSStatus err = AuthorizationCreateFromExternalForm(extForm, &authorization);
    if (err == noErr) {
        err = AuthorizationCopyRights(
            authorization, &rights, NULL,
            kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, NULL);
        OSStatus freed = AuthorizationFree(authorization, kAuthorizationFlagDefaults);
        if (err == noErr) err = freed;
    }
    return err;
}

// The refusal's sentence, to the caller's standard error. The trampoline is
// about to fail: a closed pipe or a file-size limit there must not end it
// before it reports, so neither signal can.
void SayRefused(const char *why) {
    char line[1200];
    int length = snprintf(line, sizeof(line), "tessaline-trampoline: %s.\n", why);
    if (length < 0) return;
    if ((size_t)length >= sizeof(line)) length = (int)sizeof(line) - 1;
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    (void)SysWriteFully(STDERR_FILENO, line, (size_t)length, NULL);  // nobody may be reading
}

OSStatus Run(int argc, char **argv) {
    AuthorizationExternalForm extForm;
    AuthForm form;
    int dirFd = -1;
    int programFd = -1;
    char why[1024];
    char hex[2 * kAuthorizationExternalFormLength + 1];
    char variable[sizeof(kAuthReferenceVariable) + sizeof(hex) + 1];
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {path, variable, NULL};
    bool wroteReference = false;
    OSStatus err = noErr;

    if (argc < 2 || geteuid() != 0) return errAuthorizationInternal;
    err = ReadForm(&extForm, &form);
    if (err != noErr) return err;
    if (argv[1][0] != '/') return errAuthorizationToolExecuteFailure;
    err = Authorize(&extForm);
    if (err != noErr) return err;
    Report(kAuthTrampolineAuthorized);
    err = AuthOpenCheckedProgram(argv[1], getuid(), &programFd, why, sizeof(why));
    if (err != noErr) {
        SayRefused(why);
        goto out;
    }
    err = AuthStoreOpen(true, &dirFd);
    if (err != noErr) goto out;
    AuthStoreSweep(dirFd);
    err = AuthStoreWriteReference(dirFd, &form, (uint32_t)getuid());
    if (err != noErr) goto out;
    wroteReference = true;
    AuthHexEncode((const uint8_t *)extForm.bytes, kAuthorizationExternalFormLength, hex);
    snprintf(variable, sizeof(variable), "%s=%s", kAuthReferenceVariable, hex);
    Report(kAuthChildExecuting);
    (void)AuthExecuteCheckedProgram(programFd, argv + 1, envp);
    err = errAuthorizationToolExecuteFailure;

out:
    if (wroteReference) (void)AuthStoreConsumeReference(dirFd, &form, (uint32_t)getuid());
    SysCloseOwned(&dirFd);
    SysCloseOwned(&programFd);
    return err;
}

}  // namespace

int main(int argc, char **argv) {
    OSStatus err = Sanitize();
    if (err == noErr) err = Run(argc, argv);
    Report(err);
    if (err == errAuthorizationDenied) return kExitDenied;
    if (err == errAuthorizationCanceled) return kExitCanceled;
    return kExitFailed;
}
