// The Authorization Services calls (see Authorization.h for the design).
//
// Guarantees:
// - No PAM and no name-service lookup in this file: it is linked into static
//   set-user-ID programs. Authentication runs in the authenticator program.
// - The effective user ID is raised only around reading the store (or removing
//   a dead child's records), only when the saved set-user-ID is 0, and is put
//   back (asserted) before returning.
// - No call prompts unless both kAuthorizationFlagExtendRights and
//   kAuthorizationFlagInteractionAllowed were given.
// - AuthorizationExecuteWithPrivileges returns only once the program runs (or
//   with a Status, nothing left running and no store record left); it never
//   waits for the program. End of file on the child's status pipe alone is no
//   proof of an exec: the child must have said it was executing, and must not
//   be exiting under its starting name.
// - A direct child (the caller has effective user ID 0) runs the very file
//   that the caller opened and checked before the fork
//   (AuthOpenCheckedProgram: the file and every folder above it owned by root
//   or the real user, writable by nobody else); the trampoline does the same
//   for a caller without privilege. A refusal is one line on standard error
//   and errAuthorizationToolExecuteFailure.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AuthConnectedCaller.h"
#include "AuthorizationInternal.h"
#include "StartUpCleanUp.h"
#include "SystemCalls.h"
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
    if (s != 0 || SysRaiseEffectiveUser() != noErr) return false;
    body();
    OSStatus junk = SysLowerEffectiveUser(e);
    TrelAssert(junk == noErr);
    return true;
}

// Looks the grant up in-process when privileged. *looked says whether it could.
// timeoutSeconds is the policy's, from the decision just made: the files are
// read once per request.
bool HasGrantInProcess(const AuthForm *form, uint32_t level, uint32_t timeoutSeconds,
                       bool *looked) {
    bool granted = false;
    *looked = WithPrivilege([&] {
        int dirFd = -1;
        if (AuthStoreOpen(false, &dirFd) == noErr) {
            granted = AuthStoreHasGrant(dirFd, form->uid, form->session, level, timeoutSeconds);
        }
        SysCloseOwned(&dirFd);
    });
    return granted;
}

// The right's name, the environment's prompt and message go to the
// authenticator for its prompt and its log line.
struct RightTexts {
    const char *right;
    const char *prompt;
    size_t promptLength;
    const char *message;
    size_t messageLength;
};

RightTexts TextsFor(const char *right, const AuthorizationEnvironment *environment) {
    RightTexts texts = {right, NULL, 0, NULL, 0};
    texts.prompt = AuthEnvironmentPrompt(environment, &texts.promptLength);
    texts.message = AuthEnvironmentMessage(environment, &texts.messageLength);
    return texts;
}

OSStatus Ask(uint32_t op, const AuthForm *form, uint32_t level, const RightTexts *texts) {
    int32_t answer = 0;
    OSStatus status = AuthRunAuthenticatorAnswer(op, form, level, texts->right, texts->prompt,
                                                 texts->promptLength, texts->message,
                                                 texts->messageLength, &answer);
    if (status != noErr) return status;
    return answer <= 0 ? answer : errAuthorizationInternal;
}

OSStatus ObtainLevel(const AuthForm *form, uint32_t level, uint32_t timeoutSeconds,
                     AuthorizationFlags flags, const RightTexts *texts) {
    bool extend = (flags & (kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize)) != 0;
    bool interact = (flags & kAuthorizationFlagInteractionAllowed) != 0;
    bool looked = false;
    const char *right = texts->right;
    if (HasGrantInProcess(form, level, timeoutSeconds, &looked)) {
        AuthAuditRealUser(right, "granted (session)", NULL);
        return noErr;
    }
    // The authenticator logs what it decides when it may ask; a check it
    // only answers, so that decision is logged here.
    if (extend && interact) return Ask(kAuthOpAuthenticate, form, level, texts);
    if (!looked) {
        // Only the set-user-ID authenticator may read the store for us.
        OSStatus status = AuthRunAuthenticator(kAuthOpCheck, form, level, right, NULL, 0);
        if (status == noErr) AuthAuditRealUser(right, "granted (session)", NULL);
        if (status != errAuthorizationDenied) return status;
    }
    AuthAuditRealUser(right, extend ? "denied (interaction not allowed)" : "denied (no grant)",
                      NULL);
    return extend ? errAuthorizationInteractionNotAllowed : errAuthorizationDenied;
}

// The policy is read here; what this process cannot decide (who= lines need
// the caller's names, which only the authenticator looks up) the
// authenticator decides. A policy that cannot be read refuses (-60008), one
// with a mistake denies: never the built-in rule in their place.
OSStatus EvaluateRight(const AuthForm *form, const char *right, AuthorizationFlags flags,
                       const AuthorizationEnvironment *environment) {
    bool extend = (flags & (kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize)) != 0;
    bool ask = (flags & kAuthorizationFlagExtendRights) != 0 &&
               (flags & kAuthorizationFlagInteractionAllowed) != 0;
    RightTexts texts = TextsFor(right, environment);
    AuthDecision decision;
    // Problems go to the log here (a policy that cannot be read is refused
    // here, so only this log says why); the authenticator also shows them on
    // the terminal when it may ask.
    AuthPolicySink log = {-1, true, true};
    if (getuid() == 0) {  // real root holds every right
        AuthAuditRealUser(right, "granted (root)", NULL);
        return noErr;
    }
    switch (AuthPolicyDecide(right, NULL, &log, &decision)) {
        case kAuthPolicyUnreadable:
            AuthAuditRealUser(right, "refused (the policy could not be read)", NULL);
            return errAuthorizationInternal;
        case kAuthPolicyBroken:
            if (ask) return Ask(kAuthOpReportDenied, form, kAuthLevelNone, &texts);
            AuthAuditRealUser(right, "denied (the policy file has a mistake)", NULL);
            return errAuthorizationDenied;
        case kAuthPolicyUndecided: {
            if (ask) return Ask(kAuthOpAuthenticate, form, kAuthLevelNone, &texts);
            OSStatus status = Ask(kAuthOpDecide, form, kAuthLevelNone, &texts);
            if (status == errAuthorizationInteractionNotAllowed && !extend) {
                status = errAuthorizationDenied;  // not asked for: no grant
            }
            return status;
        }
        case kAuthPolicyDecided:
            break;
    }
    switch (decision.policy.rule) {
        case kAuthRuleAllow:
            AuthAuditRealUser(right, "granted (policy allows)", NULL);
            return noErr;
        case kAuthRuleDeny:
            // Where the user could have been asked, the authenticator says
            // (and logs) that the policy refused; its verdict stays -60005.
            if (!ask) {
                AuthAuditRealUser(right, "denied (policy)", NULL);
                return errAuthorizationDenied;
            }
            (void)Ask(kAuthOpReportDenied, form, kAuthLevelNone, &texts);
            return errAuthorizationDenied;
        case kAuthRuleUser:
            return ObtainLevel(form, kAuthLevelUser, decision.settings.timeoutMinutes * 60, flags,
                               &texts);
        case kAuthRuleAdmin:
            return ObtainLevel(form, kAuthLevelAdmin, decision.settings.timeoutMinutes * 60, flags,
                               &texts);
    }
    return errAuthorizationDenied;
}

// The granted rights as a new set (names copied), owned by the caller.
OSStatus CopyGrantedRights(const AuthorizationRights *rights, const bool *granted,
                           AuthorizationRights **out) {
    OSStatus err = noErr;
    UInt32 count = 0;
    AuthorizationRights *set = NULL;
    for (UInt32 i = 0; i < rights->count; i++) count += granted[i] ? 1 : 0;
    set = (AuthorizationRights *)calloc(1, sizeof(AuthorizationRights));
    if (set == NULL) return errAuthorizationInternal;
    set->items = (AuthorizationItem *)calloc(count == 0 ? 1 : count, sizeof(AuthorizationItem));
    if (set->items == NULL) {
        err = errAuthorizationInternal;
        goto out;
    }
    for (UInt32 i = 0; i < rights->count; i++) {
        if (!granted[i]) continue;
        char *name = strdup(rights->items[i].name);
        if (name == NULL) {
            err = errAuthorizationInternal;
            goto out;
        }
        set->items[set->count++].name = name;
    }
    *out = set;  // the caller's now
    set = NULL;

out:
    if (set != NULL) {
        OSStatus junk = AuthorizationFreeItemSet(set);  // frees what was copied so far
        TrelAssert(junk == noErr);
    }
    return err;
}

// In a child about to execute one of our helper programs: the caller's data
// limit (the tool's is 6 MiB) is too small for a dynamically linked helper's
// loader; the helpers set their own limits once running.
OSStatus RaiseDataForHelper(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_DATA, &limit) != 0) return SysErrno();
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_DATA, &limit) == 0 ? noErr : SysErrno();
}

// What the child of AuthorizationExecuteWithPrivileges runs, all prepared
// before the fork.
struct ExecPlan {
    bool direct;          // the caller has effective user ID 0: no trampoline
    const char *program;  // what the child executes: the program or the trampoline
    char **argv;
    char **envp;
    AuthorizationExternalForm extForm;
    char variable[sizeof(kAuthReferenceVariable) + 2 * kAuthorizationExternalFormLength + 2];
};

// The descriptors between the caller and its child.
struct ExecChannels {
    FILE *file;       // the caller's end of the communications pipe, or NULL
    int childIo;      // the child's descriptors 0 and 1: its socket end, or /dev/null
    int statusRead;   // the child's messages; end of file once it executed or died
    int statusWrite;  // close-on-exec in the program
    int formRead;     // through the trampoline: a pipe already holding the form
    int programFd;    // direct: the checked program, run by its descriptor
};

OSStatus CheckExecuteArguments(AuthorizationRef authorization, const char *pathToTool,
                               AuthorizationFlags options, char *const *arguments,
                               size_t *argCount) {
    size_t count = 0;
    if (!AuthRefValid(authorization)) return errAuthorizationInvalidRef;
    if (options != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
    if (pathToTool == NULL || pathToTool[0] != '/') return errAuthorizationToolExecuteFailure;
    while (arguments != NULL && arguments[count] != NULL) {
        if (++count > kAuthMaxArguments) return errAuthorizationToolExecuteFailure;
    }
    *argCount = count;
    return noErr;
}

// A direct child keeps the caller's environment, minus any inherited copy of
// the reference variable, plus the variable for this authorization.
OSStatus PlanDirectEnvironment(ExecPlan *plan) {
    size_t envCount = 0, kept = 0;
    size_t nameLength = strlen(kAuthReferenceVariable);
    char hex[2 * kAuthorizationExternalFormLength + 1];
    while (environ != NULL && environ[envCount] != NULL) envCount++;
    plan->envp = (char **)calloc(envCount + 2, sizeof(char *));
    if (plan->envp == NULL) return errAuthorizationInternal;
    for (size_t i = 0; i < envCount; i++) {
        if (strncmp(environ[i], kAuthReferenceVariable, nameLength) == 0 &&
            environ[i][nameLength] == '=') {
            continue;  // an inherited copy never reaches the child
        }
        plan->envp[kept++] = environ[i];
    }
    AuthHexEncode((const uint8_t *)plan->extForm.bytes, kAuthorizationExternalFormLength, hex);
    snprintf(plan->variable, sizeof(plan->variable), "%s=%s", kAuthReferenceVariable, hex);
    plan->envp[kept] = plan->variable;
    return noErr;
}

// Direct: argv[0] is the program's path. Through the trampoline: its name, the
// program's path, then the arguments; the form goes on a pipe, never in argv,
// and the trampoline builds the program's environment itself.
OSStatus PlanExec(AuthorizationRef authorization, const char *pathToTool, char *const *arguments,
                  size_t argCount, ExecPlan *plan) {
    OSStatus err = noErr;
    size_t slot = 0;
    plan->direct = geteuid() == 0;
    plan->program = plan->direct ? pathToTool : kAuthTrampolinePath;
    AuthFormEncode(&authorization->form, &plan->extForm);
    plan->argv = (char **)calloc(argCount + 3, sizeof(char *));
    if (plan->argv == NULL) err = errAuthorizationInternal;
    if (err == noErr) {
        if (!plan->direct) plan->argv[slot++] = (char *)"tessaline-trampoline";
        plan->argv[slot++] = (char *)pathToTool;
        for (size_t i = 0; i < argCount; i++) plan->argv[slot++] = arguments[i];
    }
    if (err == noErr && plan->direct) err = PlanDirectEnvironment(plan);
    if (err == noErr && !plan->direct) {
        plan->envp = (char **)calloc(1, sizeof(char *));
        if (plan->envp == NULL) err = errAuthorizationInternal;
    }
    return err;
}

// A caller with effective user ID 0 runs the program itself: it opens and
// checks it here, before the fork, and says why when it refuses.
OSStatus OpenDirectProgram(const char *pathToTool, int *programFd) {
    char why[1024];
    char line[1100];
    OSStatus err = AuthOpenCheckedProgram(pathToTool, getuid(), programFd, why, sizeof(why));
    if (err != noErr) {
        int length = snprintf(line, sizeof(line), "AuthorizationExecuteWithPrivileges: %s.\n", why);
        if (length > 0 && (size_t)length < sizeof(line)) {
            (void)SysWriteFully(STDERR_FILENO, line, (size_t)length, NULL);  // nobody may read it
        }
    }
    return err;
}

void FreePlan(ExecPlan *plan) {
    free(plan->argv);
    free(plan->envp);
    plan->argv = NULL;
    plan->envp = NULL;
}

OSStatus OpenChannels(bool direct, bool wantPipe, const AuthorizationExternalForm *extForm,
                      ExecChannels *channels) {
    OSStatus err = noErr;
    int pair[2] = {-1, -1};  // each end has one owner: the channels, or this until out
    if (wantPipe) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            err = SysErrno();
            goto out;
        }
        channels->childIo = pair[1];
        pair[1] = -1;
        channels->file = fdopen(pair[0], "r+");
        if (channels->file == NULL) {
            err = SysErrno();
            goto out;
        }
        pair[0] = -1;  // owned by the stream now
    } else {
        channels->childIo = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (channels->childIo < 0) {
            err = SysErrno();
            goto out;
        }
    }
    if (pipe2(pair, O_CLOEXEC) != 0) {
        err = SysErrno();
        goto out;
    }
    channels->statusRead = pair[0];
    channels->statusWrite = pair[1];
    pair[0] = pair[1] = -1;
    if (!direct) {
        // 32 bytes fit in any pipe: the write never waits for the reader.
        if (pipe2(pair, O_CLOEXEC) != 0) {
            err = SysErrno();
            goto out;
        }
        channels->formRead = pair[0];
        pair[0] = -1;
        err = SysWriteFully(pair[1], extForm->bytes, sizeof(extForm->bytes), NULL);
    }
out:
    SysCloseOwned(&pair[0]);
    SysCloseOwned(&pair[1]);
    return err == noErr ? noErr : errAuthorizationInternal;
}

void CloseChannels(ExecChannels *channels) {
    if (channels->file != NULL) {
        int junk = fclose(channels->file);
        TrelAssert(junk == 0);
        channels->file = NULL;
    }
    SysCloseOwned(&channels->childIo);
    SysCloseOwned(&channels->statusRead);
    SysCloseOwned(&channels->statusWrite);
    SysCloseOwned(&channels->formRead);
    SysCloseOwned(&channels->programFd);
}

// In the child: 0 and 1 the channel, 2 inherited, 3 the status pipe, 4 the
// form through the trampoline or (direct) the checked program, close-on-exec;
// nothing else. All three are lifted above 4 first, so that no dup2 below
// overwrites another.
OSStatus PlaceChildDescriptors(bool direct, const ExecChannels *channels) {
    OSStatus err = noErr;
    int io = fcntl(channels->childIo, F_DUPFD_CLOEXEC, 10);
    int status = fcntl(channels->statusWrite, F_DUPFD_CLOEXEC, 10);
    int form = fcntl(direct ? channels->programFd : channels->formRead, F_DUPFD_CLOEXEC, 10);
    if (io < 0 || status < 0 || form < 0) err = SysErrno();
    // A caller without descriptor 2 may have got one of the channels there
    // (close-on-exec): the program's 2 is then /dev/null, never a file it
    // opens later.
    int stderrFlags = fcntl(2, F_GETFD);
    if (err == noErr && (stderrFlags < 0 || (stderrFlags & FD_CLOEXEC) != 0)) {
        int null = open("/dev/null", O_WRONLY);  // below 5 it is replaced, above swept
        if (null < 0 || (null != 2 && dup2(null, 2) != 2)) err = EBADF;
    }
    if (err == noErr && (dup2(io, 0) != 0 || dup2(io, 1) != 1)) err = SysErrno();
    if (err == noErr && dup2(status, kAuthTrampolineReportFd) != kAuthTrampolineReportFd) {
        err = SysErrno();
    }
    if (err == noErr && dup2(form, kAuthTrampolineFormFd) != kAuthTrampolineFormFd)
        err = SysErrno();
    if (err == noErr && direct && fcntl(kAuthTrampolineFormFd, F_SETFD, FD_CLOEXEC) != 0) {
        err = SysErrno();
    }
    // The trampoline reports on descriptor 3 across its exec; a direct child
    // only until its exec succeeds.
    if (err == noErr && direct && fcntl(kAuthTrampolineReportFd, F_SETFD, FD_CLOEXEC) != 0) {
        err = SysErrno();
    }
    if (err == noErr) err = SysCloseFrom(kAuthTrampolineFormFd + 1);
    return err;
}

OSStatus WriteChildReference(const AuthForm *form) {
    int dirFd = -1;
    OSStatus err = AuthStoreOpen(true, &dirFd);
    if (err != noErr) goto out;
    err = AuthStoreWriteReference(dirFd, form, getuid());

out:
    SysCloseOwned(&dirFd);
    return err;
}

// In the direct child, when no reference record could be kept.
OSStatus DropReferenceVariable(const ExecPlan *plan) {
    char text[600], shown[512];
    for (size_t i = 0; plan->envp[i] != NULL; i++) {
        if (plan->envp[i] != plan->variable) continue;
        for (size_t j = i; plan->envp[j] != NULL; j++) plan->envp[j] = plan->envp[j + 1];
        break;
    }
    AuthShowText(plan->program, strlen(plan->program), shown, sizeof(shown));
    int length = snprintf(text, sizeof(text),
                          "Tessaline: %s starts without its authorization reference.\n", shown);
    if (length > 0) {
        size_t count = (size_t)length < sizeof(text) ? (size_t)length : sizeof(text) - 1;
        (void)SysWriteFully(2, text, count, NULL);
    }
    return noErr;
}

void ConsumeChildReference(const AuthForm *form) {
    int dirFd = -1;
    if (AuthStoreOpen(false, &dirFd) != noErr) goto out;
    (void)AuthStoreConsumeReference(dirFd, form, getuid());  // removed whatever it held

out:
    SysCloseOwned(&dirFd);
}

// A vfork child changes its own credentials by the raw system calls. In a
// threaded caller the C library's wrappers take a lock and signal every
// thread; a lock that another thread held at the vfork would never be
// released for the child, and the caller waits for the child.
OSStatus DropSupplementaryGroupsInChild(void) {
    if (syscall(SYS_setgroups, 0, NULL) != 0) return SysErrno();
    long now = syscall(SYS_getgroups, 0, NULL);
    if (now < 0) return SysErrno();
    return now == 0 ? noErr : EPERM;
}

OSStatus RaiseEffectiveUserInChild(void) {
    uid_t r = 0, e = 0, s = 0;
    if (syscall(SYS_setresuid, (uid_t)-1, (uid_t)0, (uid_t)-1) != 0) return SysErrno();
    if (syscall(SYS_getresuid, &r, &e, &s) != 0) return SysErrno();
    return e == 0 ? noErr : EPERM;
}

// In the child of AuthorizationExecuteWithPrivileges. Every step must work,
// else its Status goes to the caller on the status pipe and nothing runs. A
// direct child drops the caller's supplementary groups, writes its one-shot
// reference record and says it is executing; the trampoline does the same
// for a caller without privilege. Runs in a vfork child: system calls only,
// no allocation. Never returns.
[[noreturn]] void RunChild(const ExecPlan *plan, const ExecChannels *channels, const AuthForm *form,
                           const struct rlimit *savedNproc) {
    int reportFd = channels->statusWrite;
    bool wroteReference = false;
    OSStatus err = SysResetSignals();
    if (err == noErr && savedNproc != NULL && setrlimit(RLIMIT_NPROC, savedNproc) != 0) {
        err = SysErrno();
    }
    if (err == noErr && !plan->direct) err = RaiseDataForHelper();
    if (err == noErr && plan->direct) err = DropSupplementaryGroupsInChild();
    if (err == noErr) err = PlaceChildDescriptors(plan->direct, channels);
    if (err == noErr) reportFd = kAuthTrampolineReportFd;
    if (err == noErr && prctl(PR_SET_NAME, kAuthStartingName, 0, 0, 0) != 0) err = SysErrno();
    if (err == noErr && plan->direct) {
        err = WriteChildReference(form);
        wroteReference = err == noErr;
        // A full store must not stop a privileged command (stopping a daemon
        // among them): the program starts without the variable, so it finds
        // no reference, as any program not started here. The store said why.
        if (err == ENOSPC) err = DropReferenceVariable(plan);
    }
    if (err == noErr && plan->direct && !AuthWriteMessage(reportFd, kAuthChildExecuting)) {
        err = EPIPE;
    }
    if (err == noErr && plan->direct) {
        (void)AuthExecuteCheckedProgram(kAuthTrampolineFormFd, plan->argv, plan->envp);
        err = errAuthorizationToolExecuteFailure;
    } else if (err == noErr) {
        execve(plan->program, plan->argv, plan->envp);
        err = errAuthorizationToolExecuteFailure;
    }
    if (wroteReference) ConsumeChildReference(form);
    // Only Status values below 0 are verdicts on the pipe.
    (void)AuthWriteMessage(reportFd, err < 0 ? err : errAuthorizationToolExecuteFailure);
    _exit(127);
}

// vfork, not fork: a fork copies the whole address space only for the child
// to replace it at once. The child shares our memory until its exec, so it
// makes system calls only (the store's sweep, which allocates, ran before).
// In a frame of its own, so that the caller's locals stay out of its reach.
// It starts with every signal blocked, so that no handler of an application
// using this library runs in it on our memory, until its first step
// (SysResetSignals) puts every signal back to its default.
__attribute__((noinline)) pid_t VforkChild(const ExecPlan *plan, const ExecChannels *channels,
                                           const AuthForm *form, const struct rlimit *savedNproc) {
    sigset_t all, saved;
    (void)sigfillset(&all);
    (void)sigprocmask(SIG_SETMASK, &all, &saved);
    pid_t child = vfork();
    if (child == 0) RunChild(plan, channels, form, savedNproc);
    (void)sigprocmask(SIG_SETMASK, &saved, NULL);
    return child;
}

// The store is swept here, before the child writes its reference record.
void SweepStoreForChild(void) {
    (void)WithPrivilege([] {
        int dirFd = -1;
        if (AuthStoreOpen(false, &dirFd) == noErr) AuthStoreSweep(dirFd);
        SysCloseOwned(&dirFd);
    });
}

OSStatus StartChild(const ExecPlan *plan, ExecChannels *channels, const AuthForm *form,
                    pid_t *pid) {
    struct rlimit savedNproc;
    if (plan->direct) SweepStoreForChild();
    // RLIMIT_NPROC counts every task of the real user: a user with a desktop
    // session exceeds the tool's soft limit of 100.
    bool raised = AuthRaiseSoftLimit(RLIMIT_NPROC, &savedNproc);
    pid_t child = VforkChild(plan, channels, form, raised ? &savedNproc : NULL);
    if (raised) AuthRestoreLimit(RLIMIT_NPROC, &savedNproc);
    // The child's ends belong to the child alone.
    SysCloseOwned(&channels->childIo);
    SysCloseOwned(&channels->statusWrite);
    SysCloseOwned(&channels->formRead);
    OSStatus err = child < 0 ? errAuthorizationToolExecuteFailure : noErr;
    if (err == noErr) *pid = child;
    return err;
}

// End of file on the status pipe alone proves nothing: the exec closes it, but
// so does the death of a child before its exec. The program runs only when the
// child (or the trampoline, after the authorization) said it was executing and
// is not exiting under its starting name.
OSStatus AwaitExec(bool direct, int statusRead, pid_t pid) {
    bool authorized = direct, executing = false;
    OSStatus err = noErr;
    int32_t message = 0;
    int got = 0;
    while (err == noErr && (got = AuthReadMessage(statusRead, &message)) == 1) {
        if (message == kAuthTrampolineAuthorized && !authorized) {
            authorized = true;
        } else if (message == kAuthChildExecuting && authorized && !executing) {
            executing = true;
        } else {
            err = message < 0 ? message : errAuthorizationInternal;
        }
    }
    if (err == noErr && got < 0) err = errAuthorizationInternal;
    if (err == noErr && !authorized) err = errAuthorizationInternal;  // died before deciding
    if (err == noErr && (!executing || AuthDiedBeforeExec(pid))) {
        err = errAuthorizationToolExecuteFailure;
    }
    return err;
}

// A child that did not start its program: killed, its records removed while
// it is held unreaped (so its process ID cannot yet name another's record),
// then reaped. Removing needs privilege; without it the store's sweep will.
void DiscardChild(pid_t pid) {
    siginfo_t info;
    int held, waitStatus;
    (void)kill(pid, SIGKILL);  // it may be exiting already: still our child
    do {
        held = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT);
    } while (held != 0 && errno == EINTR);
    if (held == 0) {
        (void)WithPrivilege([&] {
            int dirFd = -1;
            if (AuthStoreOpen(false, &dirFd) == noErr) AuthStoreForgetProcess(dirFd, pid);
            SysCloseOwned(&dirFd);
        });
    }
    (void)AuthWaitChild(pid, &waitStatus);
}

// In the child of vfork, sharing our memory until its exec: system calls
// only (no allocation, no lock), and it leaves only through execve or _exit.
[[noreturn]] void RunAuthenticatorInChild(int requestEnd, int verdictEnd, int callerPidfd,
                                          int callerTerminal, char *const *argv, char *const *envp,
                                          const struct rlimit *savedNproc) {
    if (savedNproc != NULL) (void)setrlimit(RLIMIT_NPROC, savedNproc);
    (void)RaiseDataForHelper();
    // Lifted above 2 first, so that neither dup2 overwrites the other.
    int in = fcntl(requestEnd, F_DUPFD_CLOEXEC, 5);
    int out = fcntl(verdictEnd, F_DUPFD_CLOEXEC, 5);
    if (in < 0 || out < 0 || dup2(in, 0) != 0 || dup2(out, 1) != 1) _exit(127);
    if (callerPidfd >= 0) {
        int pidfd = fcntl(callerPidfd, F_DUPFD_CLOEXEC, 5);
        int terminal = callerTerminal >= 0 ? fcntl(callerTerminal, F_DUPFD_CLOEXEC, 5) : -1;
        if (pidfd < 0 || dup2(pidfd, kAuthConnectedPidfd) != kAuthConnectedPidfd) _exit(127);
        if (callerTerminal >= 0 &&
            (terminal < 0 || dup2(terminal, kAuthConnectedTerminal) != kAuthConnectedTerminal)) {
            _exit(127);
        }
    }
    // Start it with effective user ID 0 when we can, so that the kernel
    // marks it non-dumpable even before its own set-user-ID bit counts.
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) == 0 && e != 0 && s == 0 && RaiseEffectiveUserInChild() != noErr) {
        _exit(127);
    }
    execve(kAuthAuthenticatorPath, argv, envp);
    _exit(127);
}

// vfork, not fork: a fork copies the whole address space only for the child
// to replace it at once, and costs the tool more than the authenticator's
// own start. In a frame of its own, so that the caller's locals stay out of
// the child's reach. Every signal stays blocked in the child up to its exec
// (the authenticator resets its mask itself), so that no handler of an
// application using this library runs in the child on our memory.
__attribute__((noinline)) pid_t StartAuthenticator(int requestEnd, int verdictEnd, int callerPidfd,
                                                   int callerTerminal, char *const *argv,
                                                   char *const *envp,
                                                   const struct rlimit *savedNproc) {
    sigset_t all, saved;
    (void)sigfillset(&all);
    (void)sigprocmask(SIG_SETMASK, &all, &saved);
    pid_t pid = vfork();
    if (pid == 0) {
        RunAuthenticatorInChild(requestEnd, verdictEnd, callerPidfd, callerTerminal, argv, envp,
                                savedNproc);
    }
    (void)sigprocmask(SIG_SETMASK, &saved, NULL);
    return pid;
}

}  // namespace

// The request goes through a socket pair as the authenticator's standard
// input, written whole before the fork (it is far smaller than a socket's
// buffer), so nothing but the program's name is in its argv; the verdict
// comes back on a pipe as its standard output. The pair is made with
// effective user ID 0 when this process may (a set-user-ID root program):
// the authenticator reads the maker's effective user ID from it
// (SO_PEERCRED, fixed when the pair was made) and honours the request's
// message only then.
OSStatus AuthRunAuthenticatorAnswer(uint32_t op, const AuthForm *form, uint32_t level,
                                    const char *right, const char *prompt, size_t promptLength,
                                    const char *message, size_t messageLength, int32_t *answer) {
    OSStatus status = errAuthorizationInternal;
    AuthRequest request;
    int requestPair[2] = {-1, -1}, verdictPipe[2] = {-1, -1};
    struct rlimit savedNproc;
    bool raised = false, paired = false;
    pid_t pid = -1;
    int32_t reply = 0;
    int waitStatus = 0;
    int got;
    char *argv[] = {(char *)"tessaline-authenticator", NULL, NULL};
    char *envp[] = {NULL};
    // Socket mode: the caller who connected, and their terminal, go along as
    // descriptors 3 and 4 (see AuthConnectedCaller.h).
    int callerPidfd = AuthConnectedCallerPidfd();
    int callerTerminal = AuthConnectedCallerTerminal();
    if (callerPidfd >= 0) argv[1] = (char *)kAuthConnectedArgument;

    if (!AuthRequestEncode(op, form, level, right, prompt, promptLength, &request)) {
        return errAuthorizationInvalidSet;  // a right name too long to be one
    }
    AuthRequestSetMessage(&request, message, messageLength);
    auto makePair = [&] {
        paired = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, requestPair) == 0;
    };
    if (!WithPrivilege(makePair)) makePair();
    if (!paired || pipe2(verdictPipe, O_CLOEXEC) != 0) goto out;
    if (SysWriteFully(requestPair[1], &request, sizeof(request), NULL) != noErr) goto out;
    // The authenticator's end stays open in it alone; ours only writes.
    if (shutdown(requestPair[1], SHUT_WR) != 0) goto out;
    // RLIMIT_NPROC counts every task of the real user: a user with a desktop
    // session exceeds the tool's soft limit of 100.
    raised = AuthRaiseSoftLimit(RLIMIT_NPROC, &savedNproc);
    pid = StartAuthenticator(requestPair[0], verdictPipe[1], callerPidfd, callerTerminal, argv,
                             envp, raised ? &savedNproc : NULL);
    if (raised) AuthRestoreLimit(RLIMIT_NPROC, &savedNproc);
    SysCloseOwned(&verdictPipe[1]);
    if (pid < 0) goto out;
    got = AuthReadMessage(verdictPipe[0], &reply);
    // The verdict is the message; the wait only reaps (it fails when the
    // caller ignores SIGCHLD, which must not turn a verdict into an error).
    (void)AuthWaitChild(pid, &waitStatus);
    if (got == 1) {
        *answer = reply;
        status = noErr;
    }
out:
    if (requestPair[0] >= 0) SysCloseOwned(&requestPair[0]);
    if (requestPair[1] >= 0) SysCloseOwned(&requestPair[1]);
    if (verdictPipe[0] >= 0) SysCloseOwned(&verdictPipe[0]);
    if (verdictPipe[1] >= 0) SysCloseOwned(&verdictPipe[1]);
    return status;
}

OSStatus AuthRunAuthenticator(uint32_t op, const AuthForm *form, uint32_t level, const char *right,
                              const char *prompt, size_t promptLength) {
    int32_t answer = 0;
    OSStatus status =
        AuthRunAuthenticatorAnswer(op, form, level, right, prompt, promptLength, NULL, 0, &answer);
    if (status != noErr) return status;
    return answer <= 0 ? answer : errAuthorizationInternal;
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
        if (status != noErr) goto out;
    }
    if (authorization != NULL) {
        *authorization = ref;  // the caller's now
        ref = NULL;
    }

out:
    if (ref != NULL) {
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
            }
            SysCloseOwned(&dirFd);
        });
        if (!done) {
            (void)AuthRunAuthenticator(kAuthOpForget, &ref->form, kAuthLevelNone, NULL, NULL, 0);
        }
    }
    ref->magic = 0;
    free(ref);
    return noErr;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights *rights,
                                 const AuthorizationEnvironment *environment,
                                 AuthorizationFlags flags, AuthorizationRights **authorizedRights) {
    // Of the environment only the prompt item is used (no password passing).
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
        status = EvaluateRight(&authorization->form, rights->items[i].name, flags, environment);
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
    AuthorizationRef ref = NULL;
    int dirFd = -1;
    OSStatus err = noErr;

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
    if (AuthStoreOpen(false, &dirFd) != noErr) {
        err = errAuthorizationInvalidRef;
        goto out;
    }
    err = AuthStoreConsumeReference(dirFd, &form, (uint32_t)getuid());
    if (err != noErr) goto out;
    ref = AuthRefCreate(&form);
    if (ref == NULL) {
        err = errAuthorizationInternal;
        goto out;
    }
    *authorization = ref;

out:
    SysCloseOwned(&dirFd);
    return err;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char *pathToTool,
                                            AuthorizationFlags options, char *const *arguments,
                                            FILE **communicationsPipe) {
    return AuthorizationExecuteWithPrivilegesReturningPID(authorization, pathToTool, options,
                                                          arguments, communicationsPipe, NULL);
}

OSStatus AuthorizationExecuteWithPrivilegesReturningPID(
    AuthorizationRef authorization, const char *pathToTool, AuthorizationFlags options,
    char *const *arguments, FILE **communicationsPipe, pid_t *processID) {
    ExecPlan plan;
    ExecChannels channels = {NULL, -1, -1, -1, -1, -1};
    size_t argCount = 0;
    pid_t pid = -1;
    OSStatus err = noErr;

    memset(&plan, 0, sizeof(plan));
    err = CheckExecuteArguments(authorization, pathToTool, options, arguments, &argCount);
    if (err != noErr) goto out;
    err = PlanExec(authorization, pathToTool, arguments, argCount, &plan);
    if (err != noErr) goto out;
    if (plan.direct) {
        err = OpenDirectProgram(pathToTool, &channels.programFd);
        if (err != noErr) goto out;
    }
    err = OpenChannels(plan.direct, communicationsPipe != NULL, &plan.extForm, &channels);
    if (err != noErr) goto out;
    err = StartChild(&plan, &channels, &authorization->form, &pid);
    if (err != noErr) goto out;
    err = AwaitExec(plan.direct, channels.statusRead, pid);
    if (err != noErr) {
        DiscardChild(pid);
        goto out;
    }
    if (communicationsPipe != NULL) {
        *communicationsPipe = channels.file;  // the caller's now
        channels.file = NULL;
    }
    if (processID != NULL) *processID = pid;

out:
    // Once per command, after the child's verdict: what ran (or was refused).
    if (err != errAuthorizationInvalidRef && err != errAuthorizationInvalidFlags) {
        char result[48];
        if (err == noErr) {
            snprintf(result, sizeof(result), "started (pid %ld)", (long)pid);
        } else {
            snprintf(result, sizeof(result), "not started (%d)", (int)err);
        }
        AuthAuditCommand(pathToTool, arguments, result);
    }
    CloseChannels(&channels);
    FreePlan(&plan);
    return err;
}
