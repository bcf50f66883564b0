// tessaline-trampoline: runs one program as root for an unprivileged caller of
// AuthorizationExecuteWithPrivileges, after the real user authenticated.
//
// Installed owned by root with the set-user-ID bit in the libexec folder
// (a compiled-in path); linked static, so no loader search path applies.
//
//   tessaline-trampoline <hex external form> <absolute program path> [args...]
//
// Descriptor 3, when open, carries its messages to the caller: the marker
// kAuthTrampolineAuthorized once the user is authorized, then a Status if
// anything fails; on success descriptor 3 is closed by the program's exec.
//
// Rules it keeps:
// - Everything inherited is hostile: signals reset and unblocked, interval
//   timers disarmed, soft limits raised to the hard limits (core 0),
//   descriptors above 3 closed, 0-2 kept (opened on /dev/null when closed),
//   working directory "/", umask 022, and the program gets a fixed
//   environment (PATH and the privileged-reference variable only).
// - The form must name the real user (-60002 otherwise); only the real user
//   is authenticated, for "system.privilege.admin", through the library.
// - Nothing is executed before the authorization succeeded, and nothing when
//   it failed or was cancelled. Only an absolute path is executed.
// - Before the exec it writes the one-shot privileged-reference record for
//   its own process ID (which the program keeps); a failed exec removes it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "AuthorizationInternal.h"

namespace {

int gReportFd = -1;

void Report(int32_t message) {
    if (gReportFd >= 0) (void)AuthWriteMessage(gReportFd, message);
}

void Sanitize(void) {
    AuthResetSignals();
    struct itimerval off;
    memset(&off, 0, sizeof(off));
    (void)setitimer(ITIMER_REAL, &off, NULL);
    (void)setitimer(ITIMER_VIRTUAL, &off, NULL);
    (void)setitimer(ITIMER_PROF, &off, NULL);
    for (int resource = 0; resource < RLIMIT_NLIMITS; resource++) {
        struct rlimit limit;
        if (getrlimit(resource, &limit) != 0) continue;
        limit.rlim_cur = resource == RLIMIT_CORE ? 0 : limit.rlim_max;
        (void)setrlimit(resource, &limit);
    }
    AuthCloseDescriptorsFrom(4);
    // Only a pipe is trusted to carry the report.
    struct stat info;
    if (fstat(3, &info) == 0 && S_ISFIFO(info.st_mode)) {
        gReportFd = 3;
        (void)fcntl(3, F_SETFD, 0);
    } else {
        (void)close(3);
    }
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                (void)dup2(null, fd);
                (void)close(null);
            }
        }
    }
    (void)umask(022);
    if (chdir("/") != 0) _exit(1);
}

OSStatus Run(int argc, char **argv) {
    AuthorizationExternalForm extForm;
    AuthForm form;
    AuthorizationRef authorization = NULL;
    AuthorizationItem item = {kAuthorizationRightExecute, 0, NULL, 0};
    AuthorizationRights rights = {1, &item};
    int dirFd = -1;
    char variable[sizeof(kAuthReferenceVariable) + 2 * kAuthorizationExternalFormLength + 2];
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {path, variable, NULL};

    if (argc < 3 || geteuid() != 0) return errAuthorizationInternal;
    if (!AuthHexDecode(argv[1], (uint8_t *)extForm.bytes, kAuthorizationExternalFormLength) ||
        !AuthFormDecode(&extForm, &form)) {
        return errAuthorizationInvalidRef;
    }
    if (argv[2][0] != '/') return errAuthorizationToolExecuteFailure;
    OSStatus status = AuthorizationCreateFromExternalForm(&extForm, &authorization);
    if (status != noErr) return status;
    status = AuthorizationCopyRights(
        authorization, &rights, NULL,
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, NULL);
    (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    if (status != noErr) return status;
    Report(kAuthTrampolineAuthorized);

    status = AuthStoreOpen(true, &dirFd);
    if (status != noErr) return status;
    status = AuthStoreWriteReference(dirFd, &form, (uint32_t)getuid());
    if (status != noErr) {
        close(dirFd);
        return status;
    }
    snprintf(variable, sizeof(variable), "%s=%s", kAuthReferenceVariable, argv[1]);
    if (gReportFd >= 0) (void)fcntl(gReportFd, F_SETFD, FD_CLOEXEC);
    (void)fcntl(dirFd, F_SETFD, FD_CLOEXEC);
    execve(argv[2], argv + 2, envp);
    (void)AuthStoreConsumeReference(dirFd, &form, (uint32_t)getuid());
    close(dirFd);
    return errAuthorizationToolExecuteFailure;
}

}  // namespace

int main(int argc, char **argv) {
    Sanitize();
    OSStatus status = Run(argc, argv);
    Report(status);
    return status == errAuthorizationDenied ? 2 : status == errAuthorizationCanceled ? 3 : 4;
}
