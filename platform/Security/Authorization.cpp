// The Authorization Services calls (see Authorization.h for the design).
//
// Guarantees:
// - No PAM and no name-service lookup in this file: it is linked into static
//   set-user-ID programs. Authentication runs in the authenticator program.
// - The effective user ID is raised only around reading the store, only when
//   the saved set-user-ID is 0, and is put back (asserted) before returning.
// - No call prompts unless both kAuthorizationFlagExtendRights and
//   kAuthorizationFlagInteractionAllowed were given.
// - AuthorizationExecuteWithPrivileges returns only once the program runs (or
//   with a Status and nothing left running); it never waits for the program.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AuthorizationInternal.h"
#include "TrelAssert.h"

extern char **environ;

namespace {

const AuthorizationFlags kKnownFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
    kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights |
    kAuthorizationFlagPreAuthorize;

const UInt32 kMaxRights = 1024;

// Runs `body` with effective user ID 0 when this process may (effective or
// saved set-user-ID 0). Returns false, without calling it, when it may not.
template <typename Body>
bool WithPrivilege(Body body) {
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0) return false;
    if (e == 0) {
        body();
        return true;
    }
    if (s != 0) return false;
    if (seteuid(0) != 0) return false;
    body();
    int junk = seteuid(e);
    TrelAssert(junk == 0);
    return true;
}

// Looks the grant up in-process when privileged. *looked says whether it could.
bool HasGrantInProcess(const AuthForm *form, uint32_t level, bool *looked) {
    bool granted = false;
    *looked = WithPrivilege([&] {
        int dirFd = -1;
        if (AuthStoreOpen(false, &dirFd) == noErr) {
            granted = AuthStoreHasGrant(dirFd, form->uid, form->session, level);
            close(dirFd);
        }
    });
    return granted;
}

OSStatus ObtainLevel(const AuthForm *form, const char *right, uint32_t level,
                     AuthorizationFlags flags) {
    bool extend = (flags & (kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize)) != 0;
    bool interact = (flags & kAuthorizationFlagInteractionAllowed) != 0;
    bool looked = false;
    if (HasGrantInProcess(form, level, &looked)) return noErr;
    if (extend && interact) return AuthRunAuthenticator("auth", form, level, right);
    if (!looked) {
        // Only the set-user-ID authenticator may read the store for us.
        OSStatus status = AuthRunAuthenticator("check", form, level, NULL);
        if (status != errAuthorizationDenied) return status;
    }
    return extend ? errAuthorizationInteractionNotAllowed : errAuthorizationDenied;
}

OSStatus EvaluateRight(const AuthForm *form, const char *right, AuthorizationFlags flags) {
    if (getuid() == 0) return noErr;  // real root holds every right
    switch (AuthPolicyRuleForRight(right)) {
        case kAuthRuleAllow:
            return noErr;
        case kAuthRuleDeny:
            return errAuthorizationDenied;
        case kAuthRuleUser:
            return ObtainLevel(form, right, kAuthLevelUser, flags);
        case kAuthRuleAdmin:
            return ObtainLevel(form, right, kAuthLevelAdmin, flags);
    }
    return errAuthorizationDenied;
}

OSStatus CopyGrantedRights(const AuthorizationRights *rights, const bool *granted,
                           AuthorizationRights **out) {
    UInt32 count = 0;
    for (UInt32 i = 0; i < rights->count; i++) count += granted[i] ? 1 : 0;
    AuthorizationRights *set = (AuthorizationRights *)calloc(1, sizeof(AuthorizationRights));
    if (set == NULL) return errAuthorizationInternal;
    set->items = (AuthorizationItem *)calloc(count == 0 ? 1 : count, sizeof(AuthorizationItem));
    if (set->items == NULL) {
        free(set);
        return errAuthorizationInternal;
    }
    for (UInt32 i = 0; i < rights->count; i++) {
        if (!granted[i]) continue;
        char *name = strdup(rights->items[i].name);
        if (name == NULL) {
            (void)AuthorizationFreeItemSet(set);
            return errAuthorizationInternal;
        }
        set->items[set->count].name = name;
        set->count++;
    }
    *out = set;
    return noErr;
}

// In a child about to execute one of our helper programs: the caller's data
// limit (the tool's is 6 MiB) is too small for a dynamically linked helper's
// loader; the helpers set their own limits once running.
void RaiseDataForHelper(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_DATA, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_DATA, &limit);
    }
}

// In the child of AuthorizationExecuteWithPrivileges: sets up descriptors
// 0-3, resets signals, executes. Never returns.
[[noreturn]] void ExecChild(bool direct, const AuthForm *form, int ioFd, int statusFd,
                            const char *program, char *const *argv, char *const *envp,
                            const struct rlimit *savedNproc) {
    OSStatus failure = errAuthorizationToolExecuteFailure;
    bool wroteReference = false;
    (void)setrlimit(RLIMIT_NPROC, savedNproc);
    if (!direct) RaiseDataForHelper();
    AuthResetSignals();
    // Lift both above 3 first, so that no dup2 below overwrites the other.
    int io = fcntl(ioFd, F_DUPFD_CLOEXEC, 10);
    int st = fcntl(statusFd, F_DUPFD_CLOEXEC, 10);
    if (io < 0 || st < 0) _exit(127);
    if (fcntl(2, F_GETFD) < 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || (null != 2 && dup2(null, 2) != 2)) _exit(127);
    }
    if (dup2(io, 0) != 0 || dup2(io, 1) != 1 || dup2(st, 3) != 3) _exit(127);
    // The trampoline reports on descriptor 3 across its exec; a direct child
    // only until its exec succeeds.
    if (direct && fcntl(3, F_SETFD, FD_CLOEXEC) != 0) _exit(127);
    AuthCloseDescriptorsFrom(4);
    if (direct) {
        int dirFd = -1;
        if (AuthStoreOpen(true, &dirFd) == noErr) {
            wroteReference = AuthStoreWriteReference(dirFd, form, getuid()) == noErr;
            close(dirFd);
        }
    }
    execve(program, argv, envp);
    if (wroteReference) {
        int dirFd = -1;
        if (AuthStoreOpen(false, &dirFd) == noErr) {
            (void)AuthStoreConsumeReference(dirFd, form, getuid());
            close(dirFd);
        }
    }
    (void)AuthWriteMessage(3, failure);
    _exit(127);
}

}  // namespace

OSStatus AuthRunAuthenticator(const char *op, const AuthForm *form, uint32_t level,
                              const char *right) {
    OSStatus status = errAuthorizationInternal;
    int fds[2] = {-1, -1};
    char session[2 * kAuthSessionLength + 1];
    char uidText[16], levelText[16];
    struct rlimit savedNproc;
    bool raised;
    pid_t pid;
    int32_t message = 0;
    int waitStatus = 0;

    AuthHexEncode(form->session, kAuthSessionLength, session);
    snprintf(uidText, sizeof(uidText), "%u", (unsigned)form->uid);
    snprintf(levelText, sizeof(levelText), "%u", (unsigned)level);
    // The right (for polkit's action) goes last, and only to "auth".
    char *argv[] = {(char *)"tessaline-authenticator",
                    (char *)op,
                    uidText,
                    session,
                    levelText,
                    (char *)right,
                    NULL};
    char *envp[] = {NULL};

    if (pipe2(fds, O_CLOEXEC) != 0) return errAuthorizationInternal;
    // RLIMIT_NPROC counts every task of the real user: a user with a desktop
    // session exceeds the tool's soft limit of 100.
    raised = AuthRaiseSoftLimit(RLIMIT_NPROC, &savedNproc);
    pid = fork();
    if (pid == 0) {
        if (raised) (void)setrlimit(RLIMIT_NPROC, &savedNproc);
        RaiseDataForHelper();
        if (fds[1] != 1) {
            if (dup2(fds[1], 1) != 1) _exit(127);
        } else if (fcntl(1, F_SETFD, 0) != 0) {
            _exit(127);
        }
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || (null != 0 && dup2(null, 0) != 0)) _exit(127);
        if (null == 0 && fcntl(0, F_SETFD, 0) != 0) _exit(127);
        // Start it with effective user ID 0 when we can, so that the kernel
        // marks it non-dumpable even before its own set-user-ID bit counts.
        uid_t r, e, s;
        if (getresuid(&r, &e, &s) == 0 && e != 0 && s == 0 && seteuid(0) != 0) _exit(127);
        execve(kAuthAuthenticatorPath, argv, envp);
        _exit(127);
    }
    if (raised) AuthRestoreLimit(RLIMIT_NPROC, &savedNproc);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return errAuthorizationInternal;
    }
    int got = AuthReadMessage(fds[0], &message);
    close(fds[0]);
    // The verdict is the message; the wait only reaps (it fails when the
    // caller ignores SIGCHLD, which must not turn a verdict into an error).
    (void)AuthWaitChild(pid, &waitStatus);
    if (got == 1 && message <= 0) status = message;
    return status;
}

OSStatus AuthorizationCreate(const AuthorizationRights *rights,
                             const AuthorizationEnvironment *environment, AuthorizationFlags flags,
                             AuthorizationRef *authorization) {
    OSStatus status;
    AuthForm form;
    AuthorizationRef ref = NULL;
    if ((flags & ~kKnownFlags) != 0) return errAuthorizationInvalidFlags;
    form.uid = (uint32_t)getuid();
    status = AuthNewSession(form.session);
    if (status != noErr) return status;
    ref = AuthRefCreate(&form);
    if (ref == NULL) return errAuthorizationInternal;
    if (rights != NULL && rights->count > 0 &&
        (flags & (kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize)) != 0) {
        status = AuthorizationCopyRights(ref, rights, environment, flags, NULL);
    }
    if (status == noErr && authorization != NULL) {
        *authorization = ref;
    } else {
        int junk = AuthorizationFree(ref, kAuthorizationFlagDefaults);
        TrelAssert(junk == noErr);
    }
    return status;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
    if (!AuthRefValid(authorization)) return errAuthorizationInvalidRef;
    AuthorizationOpaqueRef *ref = (AuthorizationOpaqueRef *)authorization;
    if ((flags & kAuthorizationFlagDestroyRights) != 0) {
        bool done = WithPrivilege([&] {
            int dirFd = -1;
            if (AuthStoreOpen(false, &dirFd) == noErr) {
                AuthStoreForgetGrant(dirFd, ref->form.uid, ref->form.session);
                close(dirFd);
            }
        });
        if (!done) (void)AuthRunAuthenticator("forget", &ref->form, kAuthLevelNone, NULL);
    }
    ref->magic = 0;
    free(ref);
    return noErr;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights *rights,
                                 const AuthorizationEnvironment *environment,
                                 AuthorizationFlags flags, AuthorizationRights **authorizedRights) {
    (void)environment;  // no environment items are used (no password passing)
    OSStatus status = noErr, first = noErr;
    bool *granted = NULL;
    if (!AuthRefValid(authorization)) return errAuthorizationInvalidRef;
    if (rights == NULL || rights->count > kMaxRights ||
        (rights->count > 0 && rights->items == NULL)) {
        return errAuthorizationInvalidSet;
    }
    for (UInt32 i = 0; i < rights->count; i++) {
        if (rights->items[i].name == NULL) return errAuthorizationInvalidSet;
    }
    if ((flags & ~kKnownFlags) != 0) return errAuthorizationInvalidFlags;
    // The authorization counts only for the real user it was bound to.
    if (getuid() != 0 && authorization->form.uid != (uint32_t)getuid()) {
        return errAuthorizationInvalidRef;
    }
    granted = (bool *)calloc(rights->count == 0 ? 1 : rights->count, sizeof(bool));
    if (granted == NULL) return errAuthorizationInternal;
    for (UInt32 i = 0; i < rights->count; i++) {
        status = EvaluateRight(&authorization->form, rights->items[i].name, flags);
        granted[i] = status == noErr;
        if (status != noErr && first == noErr) first = status;
        if (status == errAuthorizationCanceled) break;  // the user said stop
        if (status != noErr && (flags & kAuthorizationFlagPartialRights) == 0) break;
    }
    status = first;
    if (status != noErr && status != errAuthorizationCanceled &&
        (flags & kAuthorizationFlagPartialRights) != 0) {
        status = noErr;
    }
    if (status == noErr && authorizedRights != NULL) {
        status = CopyGrantedRights(rights, granted, authorizedRights);
    }
    free(granted);
    return status;
}

OSStatus AuthorizationFreeItemSet(AuthorizationItemSet *set) {
    if (set == NULL) return errAuthorizationInvalidSet;
    for (UInt32 i = 0; i < set->count; i++) free((void *)set->items[i].name);
    free(set->items);
    free(set);
    return noErr;
}

OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm *extForm) {
    if (!AuthRefValid(authorization)) return errAuthorizationInvalidRef;
    if (extForm == NULL) return errAuthorizationInvalidPointer;
    AuthFormEncode(&authorization->form, extForm);
    return noErr;
}

OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm *extForm,
                                             AuthorizationRef *authorization) {
    AuthForm form;
    if (extForm == NULL || authorization == NULL) return errAuthorizationInvalidPointer;
    if (!AuthFormDecode(extForm, &form)) return errAuthorizationInvalidRef;
    // The user ID in the form is a hint: the receiver's real user decides.
    if (form.uid != (uint32_t)getuid()) return errAuthorizationInvalidRef;
    AuthorizationRef ref = AuthRefCreate(&form);
    if (ref == NULL) return errAuthorizationInternal;
    *authorization = ref;
    return noErr;
}

OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef *authorization,
                                              AuthorizationFlags flags) {
    char text[2 * kAuthorizationExternalFormLength + 1];
    AuthorizationExternalForm extForm;
    AuthForm form;
    int dirFd = -1;
    OSStatus status = errAuthorizationInvalidRef;
    if (authorization == NULL) return errAuthorizationInvalidPointer;
    if (flags != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
    const char *value = getenv(kAuthReferenceVariable);
    bool present = value != NULL && strlen(value) < sizeof(text);
    if (present) strcpy(text, value);
    // Never handed on, whether it was good or not.
    (void)unsetenv(kAuthReferenceVariable);
    if (!present || geteuid() != 0) return errAuthorizationInvalidRef;
    if (!AuthHexDecode(text, (uint8_t *)extForm.bytes, kAuthorizationExternalFormLength) ||
        !AuthFormDecode(&extForm, &form)) {
        return errAuthorizationInvalidRef;
    }
    if (AuthStoreOpen(false, &dirFd) != noErr) return errAuthorizationInvalidRef;
    status = AuthStoreConsumeReference(dirFd, &form, (uint32_t)getuid());
    close(dirFd);
    if (status != noErr) return status;
    AuthorizationRef ref = AuthRefCreate(&form);
    if (ref == NULL) return errAuthorizationInternal;
    *authorization = ref;
    return noErr;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char *pathToTool,
                                            AuthorizationFlags options, char *const *arguments,
                                            FILE **communicationsPipe) {
    OSStatus status = errAuthorizationInternal;
    bool direct = geteuid() == 0;
    size_t argCount = 0, envCount = 0, slot = 0;
    char **argv = NULL, **envp = NULL;
    char hex[2 * kAuthorizationExternalFormLength + 1];
    char variable[sizeof(kAuthReferenceVariable) + sizeof(hex) + 1];
    AuthorizationExternalForm extForm;
    int sv[2] = {-1, -1}, statusPipe[2] = {-1, -1}, null = -1;
    FILE *file = NULL;
    struct rlimit savedNproc;
    bool raised = false;
    pid_t pid = -1;

    if (!AuthRefValid(authorization)) return errAuthorizationInvalidRef;
    if (options != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
    if (pathToTool == NULL || pathToTool[0] != '/') return errAuthorizationToolExecuteFailure;
    if (arguments != NULL) {
        while (arguments[argCount] != NULL) {
            if (++argCount > kAuthMaxArguments) return errAuthorizationToolExecuteFailure;
        }
    }
    AuthFormEncode(&authorization->form, &extForm);
    AuthHexEncode((const uint8_t *)extForm.bytes, kAuthorizationExternalFormLength, hex);

    // Everything the child needs is prepared here, before the fork.
    argv = (char **)calloc(argCount + 4, sizeof(char *));
    if (argv == NULL) goto out;
    if (direct) {
        argv[slot++] = (char *)pathToTool;
        while (environ != NULL && environ[envCount] != NULL) envCount++;
        envp = (char **)calloc(envCount + 2, sizeof(char *));
        if (envp == NULL) goto out;
        size_t kept = 0;
        size_t nameLength = strlen(kAuthReferenceVariable);
        for (size_t i = 0; i < envCount; i++) {
            if (strncmp(environ[i], kAuthReferenceVariable, nameLength) == 0 &&
                environ[i][nameLength] == '=') {
                continue;  // an inherited copy never reaches the child
            }
            envp[kept++] = environ[i];
        }
        snprintf(variable, sizeof(variable), "%s=%s", kAuthReferenceVariable, hex);
        envp[kept] = variable;
    } else {
        // The trampoline builds the program's environment itself.
        envp = (char **)calloc(1, sizeof(char *));
        if (envp == NULL) goto out;
        argv[slot++] = (char *)"tessaline-trampoline";
        argv[slot++] = hex;
        argv[slot++] = (char *)pathToTool;
    }
    for (size_t i = 0; i < argCount; i++) argv[slot++] = arguments[i];

    if (communicationsPipe != NULL) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) goto out;
        file = fdopen(sv[0], "r+");
        if (file == NULL) goto out;
        sv[0] = -1;  // owned by the stream now
    } else {
        null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) goto out;
    }
    if (pipe2(statusPipe, O_CLOEXEC) != 0) goto out;

    raised = AuthRaiseSoftLimit(RLIMIT_NPROC, &savedNproc);
    pid = fork();
    if (pid == 0) {
        ExecChild(direct, &authorization->form, communicationsPipe != NULL ? sv[1] : null,
                  statusPipe[1], direct ? pathToTool : kAuthTrampolinePath, argv, envp,
                  &savedNproc);
    }
    if (raised) AuthRestoreLimit(RLIMIT_NPROC, &savedNproc);
    close(statusPipe[1]);
    statusPipe[1] = -1;
    if (pid < 0) {
        status = errAuthorizationToolExecuteFailure;
        goto out;
    }
    if (sv[1] >= 0) {
        close(sv[1]);
        sv[1] = -1;
    }

    {
        // End of file on the status pipe means the program's exec closed it.
        // The trampoline first says it authorized; without that, an end of
        // file means it died before deciding.
        bool authorized = direct;
        int32_t message = 0;
        int got;
        status = noErr;
        while ((got = AuthReadMessage(statusPipe[0], &message)) == 1) {
            if (!direct && message == kAuthTrampolineAuthorized && !authorized) {
                authorized = true;
                continue;
            }
            status = message < 0 ? message : errAuthorizationInternal;
            break;
        }
        if (status == noErr && (got < 0 || !authorized)) status = errAuthorizationInternal;
        if (status != noErr) {
            // Nothing ran or it failed before running: reap it, leave nothing.
            if (got != 0) (void)kill(pid, SIGKILL);
            int waitStatus;
            (void)AuthWaitChild(pid, &waitStatus);
        }
    }

out:
    if (statusPipe[0] >= 0) close(statusPipe[0]);
    if (statusPipe[1] >= 0) close(statusPipe[1]);
    if (sv[0] >= 0) close(sv[0]);
    if (sv[1] >= 0) close(sv[1]);
    if (null >= 0) close(null);
    if (status == noErr && communicationsPipe != NULL) {
        *communicationsPipe = file;
    } else if (file != NULL) {
        fclose(file);
    }
    free(argv);
    free(envp);
    return status;
}
