// tessaline-authenticator: proves who the real user is, and keeps the store.
//
// Installed owned by root with the set-user-ID bit in the libexec folder;
// started by the library (never by hand, though running it by hand gains
// nothing: it only ever authenticates the real user, getuid()).
//
//   tessaline-authenticator        (no arguments)
//   tessaline-authenticator --connected-caller
//                                  (socket mode: descriptor 3 pins the caller
//                                  who connected, 4 is their terminal if any;
//                                  see AuthConnectedCaller.h)
//
// reads one AuthRequest record (operation, user ID, session, level, right,
// extra prompt text) from descriptor 0, answers with one 4-byte Status on
// descriptor 1 and exits 0. Nothing identifying is in its argv, which every
// user can read in /proc.
//
// Rules it keeps:
// - It runs with effective user ID 0 and a real user ID that differs, so the
//   kernel made it non-dumpable (no ptrace, no core, no /proc/<pid>/mem for
//   the user); it also says so itself with PR_SET_DUMPABLE 0. The loader ran
//   in secure mode (AT_SECURE): no LD_* variables were honoured.
// - Everything inherited is distrusted: the environment is emptied, every
//   descriptor above 2 closed, signals reset, umask 077; each step is checked
//   and the first failure ends the run with -60008.
// - The request's user ID must equal the real user ID: a form of another
//   user gets -60002. Its texts are only shown (non-printable bytes as '?')
//   and logged; its level is a floor: the policy, read here, may raise it.
// - check: 0 when a fresh grant of at least <level> exists, else -60005.
// - decide: the policy's verdict for this user without a prompt (for the
//   library, which cannot look names up): 0, -60005, or -60007 when only a
//   prompt could grant it.
// - remembered-left: answers the seconds left of this terminal session's
//   remembered authentication of at least <level> (0: none).
// - A request's message (what the request is for) is shown only when the
//   request's socket was made with effective user ID 0 (see TakeMessage).
// - auth: the policy's rule for this user (deny: -60005 with a sentence; a
//   policy that cannot be read -60008, one with a mistake -60005, each with
//   its sentence); a fresh grant of the session; else a user outside the
//   policy's admin-groups (group membership from the group database) gets
//   -60005 without a prompt when admin is needed; else the same user's
//   remembered terminal session (same terminal, session and session leader,
//   younger than the policy's timeout; never where the kernel allows TIOCSTI,
//   see kAuthLegacyTiocstiPath, which the prompt then says); else up to three
//   password prompts on /dev/tty (never descriptors 0-2), echo and signal
//   characters off, read one byte at a time with every signal blocked except
//   inside ppoll: end of input, an empty line, Ctrl-C (or Ctrl-\, Ctrl-Z) or
//   a terminating signal give -60006; three wrong passwords -60005; no
//   terminal -60007. PAM (service "tessaline", loaded only when a password
//   is to be checked; -60008 when it cannot be) checks the password and the
//   account; RLIMIT_DATA's soft limit is raised to its hard limit around it
//   (yescrypt needs about 16 MB) and restored. Success writes the session's grant and remembers the
//   terminal session, for the policy's timeout (0: neither); a store too full
//   to keep them does not undo the success.
// - The prompt names only the process that asked: the request's requester
//   (pid and start time), still our parent, or the trampoline's caller when
//   the trampoline asked. When it is gone, nothing is asked (-60005).
// - A terminal whose foreground process group is not ours is neither read
//   nor changed. Backend auto: the terminal is used only by the foreground
//   job; otherwise polkit would ask, and without it the answer is -60007.
//   Backend terminal: the job is stopped (SIGTTOU to our process group, as a
//   terminal read would) until its shell brings it to the foreground; a job
//   that nothing can continue (an orphaned process group) gets -60007.
// - Every decision of auth is logged (authpriv) with the real user, the
//   terminal, the right and the outcome; every ignored policy file is
//   reported on the terminal and in the log.
// - The password lives in one buffer, wiped after use.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "AuthCaller.h"
#include "AuthConnectedCaller.h"
#include "AuthNames.h"
#include "AuthPolkit.h"
#include "AuthorizationInternal.h"
#include "StartUpCleanUp.h"
#include "SystemCalls.h"

namespace {

enum { kMaxPassword = 512, kAttempts = 3 };

volatile sig_atomic_t gSignalled = 0;

// Socket mode: the caller is the process that connected to the tool, pinned
// by a pidfd, not the chain of our parents; its terminal is the one it
// passed, never ours (we have none).
struct ConnectedCaller {
    bool active;
    int pidfd;
    bool known;  // an ordinary process of the real user, still alive
    AuthProcess process;
};
ConnectedCaller gConnected = {false, -1, false, {}};

// The connected caller's /proc/PID/stat, read while the pidfd shows it alive.
bool ConnectedCallerStat(SysProcessStat *stat) {
    pid_t pid = 0;
    return gConnected.known && AuthReadPinnedProcStat(gConnected.pidfd, &pid, stat) == noErr &&
           pid == gConnected.process.pid;
}

// Accepts the caller only from a privileged parent (the tool, at effective
// or saved user ID 0), and only as an ordinary process of the real user.
void OpenConnectedCaller(void) {
    AuthProcess parent, caller;
    pid_t parentPid = getppid();
    pid_t pid = 0;
    gConnected.pidfd = kAuthConnectedPidfd;
    if (!AuthReadProcess(parentPid, &parent) || getppid() != parentPid ||
        (parent.effectiveUid != 0 && parent.savedUid != 0)) {
        return;
    }
    if (!AuthPidfdProcessID(gConnected.pidfd, &pid) || !AuthReadProcess(pid, &caller) ||
        !AuthPidfdAlive(gConnected.pidfd)) {
        return;
    }
    if (caller.realUid != getuid() || caller.effectiveUid != getuid() ||
        caller.savedUid != getuid()) {
        return;
    }
    gConnected.process = caller;
    gConnected.known = true;
}

// Whether the connected caller's process group is its terminal's foreground.
bool ConnectedCallerInForeground(void) {
    SysProcessStat stat;
    return ConnectedCallerStat(&stat) && stat.terminal > 0 && stat.foregroundGroup > 0 &&
           stat.foregroundGroup == stat.processGroup;
}
volatile sig_atomic_t gContinued = 0;

void NoteSignal(int) {
    gSignalled = 1;
}

void NoteContinued(int) {
    gContinued = 1;
}

// Signals that end a prompt; they are blocked except inside ppoll.
const int kPromptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2};
// Job-control signals stay blocked: a prompt that loses the foreground fails
// on EIO instead of stopping the process with the terminal half set up.
// SIGTTOU is unblocked only where stopping is wanted (see WaitForeground).
const int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Descriptors from 3 up, or (connected) from above the caller's pidfd and
// terminal, which stay ours to check but not to leak into PAM's programs.
OSStatus CloseInheritedDescriptors(void) {
    if (!gConnected.active) return SysCloseFrom(3);
    OSStatus status = SysCloseFrom(kAuthConnectedTerminal + 1);
    if (status == noErr && fcntl(kAuthConnectedPidfd, F_SETFD, FD_CLOEXEC) != 0) status = EBADF;
    if (status == noErr) (void)fcntl(kAuthConnectedTerminal, F_SETFD, FD_CLOEXEC);  // may be absent
    return status;
}

OSStatus UseSystemSearchPath(void) {
    return setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1) == 0 ? noErr : SysErrno();
}

OSStatus NeverDumpable(void) {
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? noErr : SysErrno();
}

// Each step must hold before anything of the request is looked at.
OSStatus Sanitize(void) {
    const SysStartUpStep kSteps[] = {
        {"signals", SysResetSignals},
        {"descriptors", CloseInheritedDescriptors},
        {"standard descriptors", SysOpenStandardDescriptors},
        {"environment", SysClearEnvironment},
        {"search path", UseSystemSearchPath},
        {"mask", SysUseOwnerOnlyMask},
        {"folder", SysChangeToRootFolder},
        {"dumpable", NeverDumpable},
    };
    return SysRunStartUpSteps(kSteps, sizeof(kSteps) / sizeof(kSteps[0]), NULL);
}

// The terminal session of this process (its controlling terminal, session
// and the session leader's start time), as the kernel reports it.
bool CurrentTerminalSession(uid_t uid, AuthTerminalSession *key) {
    SysProcessStat self, leader;
    // Socket mode: the connected caller's session, as a set-user-ID start
    // from that process would have inherited it.
    bool read =
        gConnected.active ? ConnectedCallerStat(&self) : SysReadProcessStat(0, &self) == noErr;
    if (!read || self.terminal <= 0 || self.session <= 0) {
        return false;
    }
    if (SysReadProcessStat(self.session, &leader) != noErr || leader.session != self.session) {
        return false;
    }
    key->uid = (uint32_t)uid;
    key->tty = (uint64_t)self.terminal;
    key->sid = (uint32_t)self.session;
    key->leaderStart = leader.startTime;
    return true;
}

// The terminal's name for the log ("pts/3", "tty1"), or "unknown".
void TerminalName(char *out, size_t size) {
    SysProcessStat self;
    bool read =
        gConnected.active ? ConnectedCallerStat(&self) : SysReadProcessStat(0, &self) == noErr;
    AuthTerminalName(read ? self.terminal : 0, out, size);
}

// The executable of `pid` while it is still `startTime`'s process of `user`:
// /proc/PID/exe is read between two readings of its record, and `stillLinked`
// (run last) proves that the process read was alive throughout (see
// AuthCaller.h: a process that dies reparents its children before its pid can
// be reused).
// A NULL startTime accepts the process that has the pid now (stillLinked
// then proves which one it is).
template <typename Check>
bool ExecutableOf(pid_t pid, const uint64_t *startTime, uid_t user, Check stillLinked, char *out,
                  size_t size, AuthProcess *process) {
    char path[64];
    AuthProcess before;
    if (!AuthReadProcess(pid, &before) || (startTime != NULL && before.startTime != *startTime) ||
        before.realUid != user) {
        return false;
    }
    snprintf(path, sizeof(path), "/proc/%ld/exe", (long)pid);
    ssize_t length = readlink(path, out, size - 1);
    if (length <= 0) return false;
    out[length] = '\0';
    *process = before;
    return stillLinked();
}

// The program that asked, for display only: the process named in the
// request, which must still be our parent with the start time it gave, or,
// when that is the trampoline, the trampoline's caller (a process of the
// same real user, still the trampoline's parent). False when it is gone:
// nothing else is ever named (not a new parent such as pid 1).
bool RequestingProgram(const AuthRequest *request, char *out, size_t size) {
    char target[512];
    AuthProcess asker, caller, trampolineAgain;
    pid_t pid = (pid_t)request->requester;
    uid_t user = getuid();
    if (gConnected.active) {
        // Socket mode: the program that connected, while it still is that one.
        char path[64];
        SysProcessStat stat;
        snprintf(path, sizeof(path), "/proc/%ld/exe", (long)gConnected.process.pid);
        ssize_t length = gConnected.known ? readlink(path, target, sizeof(target) - 1) : -1;
        if (length <= 0 || !ConnectedCallerStat(&stat)) return false;
        AuthShowText(target, (size_t)length, out, size);
        return true;
    }
    if (pid <= 0 || getppid() != pid) return false;
    if (!ExecutableOf(
            pid, &request->requesterStart, user, [&] { return getppid() == pid; }, target,
            sizeof(target), &asker)) {
        return false;
    }
    if (strcmp(target, kAuthTrampolinePath) == 0) {
        pid_t callerPid = asker.parent;
        if (!ExecutableOf(
                callerPid, NULL, user,
                [&] {
                    return AuthReadProcess(pid, &trampolineAgain) &&
                           trampolineAgain.parent == callerPid &&
                           trampolineAgain.startTime == asker.startTime && getppid() == pid;
                },
                target, sizeof(target), &caller)) {
            return false;
        }
    }
    AuthShowText(target, strlen(target), out, size);
    return true;
}

struct Terminal {
    int fd;
    bool changed;
    struct termios saved;
};

// What the authenticator tells the user goes to its terminal while that is
// in the foreground, else to standard error.
struct Context {
    const AuthRequest *request;
    const AuthIdentity *identity;
    const char *user;
    char tty[32];
    Terminal terminal;
    // The prompt says that a remembered session is not used because the
    // kernel lets processes type into terminals.
    bool injectionNote;
    // The request's message, when a privileged program sent it; else NULL.
    const char *message;
};

int SayFd(const Context *c) {
    int fd = c->terminal.fd;
    if (fd >= 0 && gConnected.active) return ConnectedCallerInForeground() ? fd : 2;
    if (fd >= 0 && tcgetpgrp(fd) == getpgrp()) return fd;
    return 2;
}

void Say(const Context *c, const char *text) {
    (void)SysWriteFully(SayFd(c), text, strlen(text), NULL);
}

void Audit(const Context *c, const char *result) {
    AuthAuditLog(c->user, c->tty, c->request->right, result, NULL);
}

// Blocks the prompt signals for the rest of the process (a signal can cancel
// the prompt but never kill the authenticator between PAM and its verdict)
// and opens the controlling terminal without changing it.
OSStatus OpenTerminal(Terminal *t) {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : kPromptSignals) sigaddset(&block, sig);
    for (int sig : kStopSignals) sigaddset(&block, sig);
    (void)sigprocmask(SIG_BLOCK, &block, NULL);
    for (int sig : kPromptSignals) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = NoteSignal;
        sigemptyset(&action.sa_mask);
        (void)sigaction(sig, &action, NULL);
    }
    struct sigaction continued;
    memset(&continued, 0, sizeof(continued));
    continued.sa_handler = NoteContinued;
    sigemptyset(&continued.sa_mask);
    (void)sigaction(SIGCONT, &continued, NULL);
    if (gConnected.active) {
        // The terminal the caller passed, when it is really theirs.
        bool usable = gConnected.known && AuthCheckCallerTerminal(gConnected.pidfd, getuid(),
                                                                  kAuthConnectedTerminal) == noErr;
        t->fd = usable ? kAuthConnectedTerminal : -1;
        return usable ? noErr : errAuthorizationInteractionNotAllowed;
    }
    t->fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    return t->fd >= 0 ? noErr : errAuthorizationInteractionNotAllowed;
}

// Runs `call` with SIGTTOU at its default action and unblocked, so that the
// kernel stops the whole job when the call needs the foreground and we are
// not in it.
template <typename Call>
int WithStopOnBackground(Call call) {
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    (void)signal(SIGTTOU, SIG_DFL);
    (void)sigprocmask(SIG_UNBLOCK, &ttou, NULL);
    int result = call();
    (void)sigprocmask(SIG_BLOCK, &ttou, NULL);
    return result;
}

// Returns once our process group is the terminal's foreground group. In the
// background the job is stopped, like a program that reads its terminal, so
// that its shell reports it; `fg` continues it here. A stop signal to an
// orphaned process group is discarded by the kernel: nothing could ever
// continue such a job, so it gets -60007.
OSStatus WaitForeground(int fd) {
    // Socket mode: the caller's job cannot be stopped from here; a job not in
    // the foreground is not asked.
    if (gConnected.active) {
        return ConnectedCallerInForeground() ? noErr : errAuthorizationInteractionNotAllowed;
    }
    for (;;) {
        pid_t foreground = tcgetpgrp(fd);
        if (foreground < 0) return errAuthorizationInteractionNotAllowed;
        if (foreground == getpgrp()) return noErr;
        gContinued = 0;
        (void)WithStopOnBackground([] { return kill(0, SIGTTOU); });
        if (!gContinued) return errAuthorizationInteractionNotAllowed;
    }
}

// Echo, canonical input and signal characters off. tcsetattr runs with
// SIGTTOU at its default, so the kernel itself refuses (stops the job) if
// the foreground was lost since WaitForeground: the check and the change
// cannot be split.
OSStatus QuietTerminal(Terminal *t) {
    if (tcgetattr(t->fd, &t->saved) != 0) return errAuthorizationInteractionNotAllowed;
    struct termios quiet = t->saved;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    quiet.c_iflag |= ICRNL;
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    // TCSAFLUSH drops anything typed before echo went off.
    int result = WithStopOnBackground([&] { return tcsetattr(t->fd, TCSAFLUSH, &quiet); });
    if (result != 0) return errAuthorizationInteractionNotAllowed;
    t->changed = true;
    return noErr;
}

void CloseTerminal(Terminal *t) {
    // What we changed is put back even from the background (SIGTTOU blocked).
    if (t->changed) (void)tcsetattr(t->fd, TCSANOW, &t->saved);
    t->changed = false;
    if (t->fd >= 0) SysCloseOwned(&t->fd);
}

// Reads one line without echo. 0 with a non-empty password, -60006 when the
// user ends input, sends an empty line, presses a signal key, or a signal
// arrives.
OSStatus ReadPassword(Terminal *t, char *password, size_t size) {
    size_t length = 0;
    const struct termios &cc = t->saved;
    sigset_t waitMask;
    sigemptyset(&waitMask);
    for (int sig : kStopSignals) sigaddset(&waitMask, sig);
    for (;;) {
        // Socket mode: the caller's pidfd too, which becomes readable when
        // the caller has gone (nobody is left to answer for).
        struct pollfd pfd[2] = {{t->fd, POLLIN, 0}, {gConnected.pidfd, POLLIN, 0}};
        // The prompt signals are unblocked only inside ppoll: one that
        // arrives at any other moment waits there, so none is missed.
        int ready = ppoll(pfd, gConnected.active ? 2 : 1, NULL, &waitMask);
        if (gSignalled) return errAuthorizationCanceled;
        if (gConnected.active && ready > 0 && pfd[1].revents != 0) return errAuthorizationCanceled;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errAuthorizationCanceled;
        }
        unsigned char c;
        ssize_t got = read(t->fd, &c, 1);  // one byte: never read past the line
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return errAuthorizationCanceled;  // end of input, hang-up
        if (c == '\n' || c == '\r') break;
        if (c == cc.c_cc[VINTR] || c == cc.c_cc[VQUIT] || c == cc.c_cc[VSUSP]) {
            return errAuthorizationCanceled;
        }
        if (c == cc.c_cc[VEOF]) {
            if (length == 0) return errAuthorizationCanceled;
            continue;
        }
        if (c == cc.c_cc[VERASE] || c == '\b') {
            if (length > 0) length--;
            continue;
        }
        if (c == cc.c_cc[VKILL]) {
            length = 0;
            continue;
        }
        if (length + 1 < size) password[length++] = (char)c;  // the rest is dropped
    }
    password[length] = '\0';
    return length == 0 ? errAuthorizationCanceled : noErr;
}

struct ConversationData {
    const char *password;
    int tty;
};

int Converse(int count, const struct pam_message **messages, struct pam_response **responses,
             void *appdata) {
    ConversationData *data = (ConversationData *)appdata;
    struct pam_response *replies = NULL;
    int result = PAM_CONV_ERR;
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    replies = (struct pam_response *)calloc((size_t)count, sizeof(struct pam_response));
    if (replies == NULL) return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                replies[i].resp = strdup(data->password);
                if (replies[i].resp == NULL) goto out;
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                (void)SysWriteFully(data->tty, messages[i]->msg, strlen(messages[i]->msg), NULL);
                (void)SysWriteFully(data->tty, "\n", 1, NULL);
                break;
            default:  // nothing is read with echo on
                goto out;
        }
    }
    *responses = replies;  // PAM's now
    replies = NULL;
    result = PAM_SUCCESS;

out:
    if (replies != NULL) {
        for (int i = 0; i < count; i++) {
            if (replies[i].resp != NULL) {
                explicit_bzero(replies[i].resp, strlen(replies[i].resp));
                free(replies[i].resp);
            }
        }
        free(replies);
    }
    return result;
}

// PAM is loaded (libpam.so.0 by its soname, from the system's library
// folders: the loader ignores the environment in a set-user-ID program, as
// it does for PAM's own modules) only when a password is to be checked, so
// that a remembered or session grant does not pay for mapping it and the
// libraries it needs.
struct PamCalls {
    decltype(&::pam_start) start;
    decltype(&::pam_set_item) setItem;
    decltype(&::pam_authenticate) authenticate;
    decltype(&::pam_acct_mgmt) accountManagement;
    decltype(&::pam_end) end;
};

// Every function, or NULL: a library without one of them counts as none.
const PamCalls *LoadPam(void) {
    static PamCalls calls;
    static bool tried = false, loaded = false;
    if (tried) return loaded ? &calls : NULL;
    tried = true;
    void *library = dlopen("libpam.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return NULL;
    calls.start = reinterpret_cast<decltype(&::pam_start)>(dlsym(library, "pam_start"));
    calls.setItem = reinterpret_cast<decltype(&::pam_set_item)>(dlsym(library, "pam_set_item"));
    calls.authenticate =
        reinterpret_cast<decltype(&::pam_authenticate)>(dlsym(library, "pam_authenticate"));
    calls.accountManagement =
        reinterpret_cast<decltype(&::pam_acct_mgmt)>(dlsym(library, "pam_acct_mgmt"));
    calls.end = reinterpret_cast<decltype(&::pam_end)>(dlsym(library, "pam_end"));
    loaded = calls.start != NULL && calls.setItem != NULL && calls.authenticate != NULL &&
             calls.accountManagement != NULL && calls.end != NULL;
    if (!loaded) (void)dlclose(library);
    return loaded ? &calls : NULL;
}

// noErr when PAM accepts the password and the account, -60005 when it does
// not, -60008 when PAM cannot be loaded (nothing can be checked).
OSStatus CheckPassword(const char *user, const char *password, int tty) {
    ConversationData data = {password, tty};
    struct pam_conv conversation = {Converse, &data};
    pam_handle_t *handle = NULL;
    struct rlimit savedData;
    // The tool's 6 MiB data limit is too small for yescrypt.
    bool raised = AuthRaiseSoftLimit(RLIMIT_DATA, &savedData);
    const PamCalls *pam = LoadPam();
    int result =
        pam == NULL ? PAM_SYSTEM_ERR : pam->start(kAuthPAMService, user, &conversation, &handle);
    if (result == PAM_SUCCESS) result = pam->setItem(handle, PAM_TTY, "/dev/tty");
    if (result == PAM_SUCCESS) result = pam->authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS) result = pam->accountManagement(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (handle != NULL) (void)pam->end(handle, result);
    if (raised) AuthRestoreLimit(RLIMIT_DATA, &savedData);
    if (pam == NULL) return errAuthorizationInternal;
    return result == PAM_SUCCESS ? noErr : errAuthorizationDenied;
}

// The calling application's name for the prompt and the dialog: the base
// name of its executable, the application being the process AuthFindCaller
// checked (never the set-user-ID tool between it and us). Read, then the
// process read again: the same start time proves the name was its own.
// Without such a caller, out keeps the requesting program's name.
void ApplicationName(char *out, size_t size) {
    AuthProcess caller, again;
    char path[64], target[512];
    if (gConnected.active) {
        // Socket mode: out already names the process that connected.
        const char *base = strrchr(out, '/');
        if (base != NULL) memmove(out, base + 1, strlen(base + 1) + 1);
        return;
    }
    if (AuthFindCaller(getuid(), &caller) == noErr) {
        snprintf(path, sizeof(path), "/proc/%ld/exe", (long)caller.pid);
        ssize_t length = readlink(path, target, sizeof(target) - 1);
        if (length > 0 && AuthReadProcess(caller.pid, &again) &&
            again.startTime == caller.startTime) {
            target[length] = '\0';
            const char *base = strrchr(target, '/');
            base = base != NULL ? base + 1 : target;
            AuthShowText(base, strlen(base), out, size);
            return;
        }
    }
}

// What the request is for, worded to follow "wants to" and "Authentication
// is required to": the privileged program's message, else the right's
// description; "" when there is neither.
const char *Purpose(const Context *c, const AuthRightPolicy *policy) {
    if (c->message != NULL) return c->message;
    return policy->description;
}

// The first lines of a prompt: what asks, for what, and the caller's text.
// False, having said so, when the program that asked is gone.
bool SayPurpose(Context *c, const AuthRightPolicy *policy) {
    char program[512], right[96], text[1024], extra[kAuthMaxPromptBytes + 1];
    if (!RequestingProgram(c->request, program, sizeof(program))) {
        Say(c, "Tessaline: the program that asked for this right has ended; nothing is asked.\n");
        Audit(c, "denied (the requesting program ended)");
        return false;
    }
    const char *purpose = Purpose(c, policy);
    ApplicationName(program, sizeof(program));
    AuthShowText(c->request->right, c->request->rightLength, right, sizeof(right));
    if (purpose[0] != '\0') {
        snprintf(text, sizeof(text), "Tessaline: %s wants to %s (right %s).\n", program, purpose,
                 right);
    } else {
        snprintf(text, sizeof(text), "Tessaline: %s wants to use the right %s.\n", program, right);
    }
    Say(c, text);
    if (c->request->promptLength > 0) {
        AuthShowText(c->request->prompt, c->request->promptLength, extra, sizeof(extra));
        snprintf(text, sizeof(text), "%s\n", extra);
        Say(c, text);
    }
    if (c->injectionNote) {
        Say(c,
            "Tessaline: this kernel lets programs type into terminals (dev.tty.legacy_tiocsti = "
            "1), so a remembered authentication is not used; see tessaline-policy(5).\n");
    }
    return true;
}

// Where the terminal cannot be used: the polkit backend would ask instead.
// This authenticator has no polkit agent, so the user is told why nothing
// could ask, and the answer is -60007.
OSStatus NoOneCanAsk(Context *c, AuthBackend backend) {
    if (backend == kAuthBackendPolkit) {
        Say(c,
            "Tessaline: the policy asks polkit for this right, and no polkit agent is "
            "available.\n");
        Audit(c, "no agent");
    } else if (c->terminal.fd < 0 && backend == kAuthBackendAuto) {
        Say(c,
            "Tessaline: nobody can ask for the password: no terminal is open, and no desktop "
            "password dialog (polkit agent) is running.\n");
        Audit(c, "no terminal");
    } else if (c->terminal.fd < 0) {
        Say(c, "Tessaline: a terminal is needed to ask for the password; none is open.\n");
        Audit(c, "no terminal");
    } else {
        Say(c,
            "Tessaline: cannot ask for the password: this job is not in the foreground of its "
            "terminal; bring it to the foreground (fg) and try again.\n");
        Audit(c, "not in the foreground");
    }
    return errAuthorizationInteractionNotAllowed;
}

// Asks polkitd, whose agent asks the person, for the calling application.
// The dialog's sentence is ours (polkit.message): what the request is for
// and which application asks, never the right's name (the dialog's details
// show the action). Without a usable polkit, the user is told why nobody
// could ask.
OSStatus AskPolkit(Context *c, const AuthRightPolicy *policy, const AuthProcess *caller) {
    char program[512], message[1024];
    if (caller == NULL || c->request->rightLength == 0 || !AuthPolkitUsable()) {
        return NoOneCanAsk(c, policy->backend);
    }
    if (!RequestingProgram(c->request, program, sizeof(program))) {
        Audit(c, "denied (the requesting program ended)");
        return errAuthorizationDenied;
    }
    const char *purpose = Purpose(c, policy);
    ApplicationName(program, sizeof(program));
    if (purpose[0] != '\0') {
        snprintf(message, sizeof(message), "Authentication is required to %s for %s", purpose,
                 program);
    } else {
        snprintf(message, sizeof(message),
                 "Authentication is required for %s to use one of its privileged operations",
                 program);
    }
    // polkit replaces "$(key)" with the request's details: no text of ours
    // may hold one.
    for (char *p = message; *p != '\0'; p++) {
        if (*p == '$') *p = '?';
    }
    OSStatus status =
        AuthPolkitCheck(c->request->right, message, caller->pid, caller->startTime, getuid(), true);
    if (status == errAuthorizationCanceled) Audit(c, "cancelled (polkit)");
    if (status == errAuthorizationDenied) Audit(c, "denied (polkit)");
    if (status == errAuthorizationInteractionNotAllowed) Audit(c, "no agent (polkit)");
    return status;
}

// Asks for the password on the terminal, after the purpose lines; a job in
// the background waits until it is brought to the foreground.
OSStatus AskPassword(Context *c, const AuthRightPolicy *policy) {
    OSStatus status = errAuthorizationDenied;
    Terminal *t = &c->terminal;
    char *password = NULL;
    char prompt[300];
    if (t->fd < 0) return NoOneCanAsk(c, kAuthBackendTerminal);
    status = WaitForeground(t->fd);
    if (status == noErr) status = QuietTerminal(t);
    if (status != noErr) {
        status = NoOneCanAsk(c, kAuthBackendTerminal);
        goto out;
    }
    password = (char *)malloc(kMaxPassword);
    if (password == NULL) {
        status = errAuthorizationInternal;
        goto out;
    }
    if (!SayPurpose(c, policy)) {
        status = errAuthorizationDenied;
        goto out;
    }
    snprintf(prompt, sizeof(prompt), "Password for %s: ", c->user);
    status = errAuthorizationDenied;
    for (int attempt = 1; attempt <= kAttempts; attempt++) {
        Say(c, prompt);
        OSStatus read = ReadPassword(t, password, kMaxPassword);
        Say(c, "\n");
        if (read != noErr) {
            status = read;
            break;
        }
        OSStatus checked = CheckPassword(c->user, password, t->fd);
        explicit_bzero(password, kMaxPassword);
        if (gSignalled) {
            status = errAuthorizationCanceled;  // asked to stop while PAM ran
            break;
        }
        if (checked != errAuthorizationDenied) {
            status = checked;
            break;
        }
        Say(c, attempt < kAttempts ? "Sorry, try again.\n"
                                   : "Tessaline: 3 incorrect password attempts.\n");
    }
    if (status == errAuthorizationCanceled) {
        Say(c, "Tessaline: authentication was cancelled.\n");
        Audit(c, "cancelled");
    } else if (status == errAuthorizationDenied) {
        Audit(c, "denied (3 incorrect password attempts)");
    } else if (status == errAuthorizationInternal) {
        Say(c, "Tessaline: the password cannot be checked (PAM cannot be loaded).\n");
        Audit(c, "refused (PAM cannot be loaded)");
    }
out:
    if (password != NULL) {
        explicit_bzero(password, kMaxPassword);
        free(password);
    }
    CloseTerminal(t);
    return status;
}

// What the policy decides for this caller; on kAuthPolicyDecided *decision
// holds it. Otherwise says why the request is refused and gives its Status.
OSStatus DecidePolicy(Context *c, bool report, AuthDecision *decision) {
    AuthPolicySink sink = {SayFd(c), true, true};
    switch (AuthPolicyDecide(c->request->right, c->identity, report ? &sink : NULL, decision)) {
        case kAuthPolicyDecided:
            return noErr;
        case kAuthPolicyBroken:
            // The sink said where and what it means.
            Audit(c, "denied (the policy file has a mistake)");
            return errAuthorizationDenied;
        case kAuthPolicyUndecided:
        case kAuthPolicyUnreadable:
            break;
    }
    if (report) Say(c, "Tessaline: the policy cannot be read now, so the request is refused.\n");
    Audit(c, "refused (the policy could not be read)");
    return errAuthorizationInternal;
}

uint32_t LevelFor(const AuthDecision *decision, uint32_t floor) {
    uint32_t needed = decision->policy.rule == kAuthRuleUser ? kAuthLevelUser : kAuthLevelAdmin;
    return floor > needed ? floor : needed;
}

// The decide operation: the policy's verdict without a prompt. 0 when the
// policy allows or a fresh grant holds; -60005 when the policy denies or
// admin is needed and the caller is none; -60007 when only a prompt could
// grant it.
OSStatus Decide(Context *c, int dirFd) {
    AuthDecision decision;
    OSStatus status = DecidePolicy(c, false, &decision);
    if (status != noErr) return status;
    if (decision.policy.rule == kAuthRuleAllow) {
        Audit(c, "granted (policy allows)");
        return noErr;
    }
    if (decision.policy.rule == kAuthRuleDeny) {
        Audit(c, "denied (policy)");
        return errAuthorizationDenied;
    }
    uint32_t needed = LevelFor(&decision, c->request->level);
    if (AuthStoreHasGrant(dirFd, c->request->uid, c->request->session, needed,
                          decision.settings.timeoutMinutes * 60)) {
        Audit(c, "granted (session)");
        return noErr;
    }
    if (needed == kAuthLevelAdmin && !AuthIdentityIsAdmin(c->identity, &decision.settings)) {
        Audit(c, "denied (not an administrator)");
        return errAuthorizationDenied;
    }
    Audit(c, "denied (interaction not allowed)");
    return errAuthorizationInteractionNotAllowed;
}

// The auth operation: see the rules at the top.
OSStatus Authenticate(Context *c, int dirFd) {
    const AuthRequest *request = c->request;
    AuthDecision decision;
    AuthTerminalSession key;
    bool haveKey = CurrentTerminalSession(getuid(), &key);
    char text[3600], right[96];
    OSStatus status = DecidePolicy(c, true, &decision);
    if (status != noErr) return status;
    const AuthRightPolicy &policy = decision.policy;
    uint32_t timeoutSeconds = decision.settings.timeoutMinutes * 60;
    AuthShowText(request->right, request->rightLength, right, sizeof(right));

    uint32_t needed = LevelFor(&decision, request->level);
    if (policy.rule == kAuthRuleDeny || request->op == kAuthOpReportDenied) {
        snprintf(text, sizeof(text), "Tessaline: the policy of this machine denies the right %s.\n",
                 right);
        Say(c, text);
        Audit(c, "denied (policy)");
        return errAuthorizationDenied;
    }
    if (policy.rule == kAuthRuleAllow) {
        Audit(c, "granted (policy allows)");
        return noErr;
    }
    if (AuthStoreHasGrant(dirFd, request->uid, request->session, needed, timeoutSeconds)) {
        Audit(c, "granted (session)");
        return noErr;
    }
    bool admin = AuthIdentityIsAdmin(c->identity, &decision.settings);
    if (needed == kAuthLevelAdmin && !admin) {
        // No prompt: no password can help.
        char groups[2 * sizeof(decision.settings.adminGroups)];
        size_t used = 0;
        for (const char *p = decision.settings.adminGroups; *p != '\0' && used + 3 < sizeof(groups);
             p++) {
            if (*p == ',') {
                groups[used++] = ',';
                groups[used++] = ' ';
            } else {
                groups[used++] = *p;
            }
        }
        groups[used] = '\0';
        snprintf(text, sizeof(text),
                 "Tessaline: %s is not an administrator on this machine; ask one to add you to "
                 "%s %s.\n",
                 c->user, strchr(groups, ',') != NULL ? "one of the groups" : "group", groups);
        Say(c, text);
        Audit(c, "denied (not an administrator)");
        return errAuthorizationDenied;
    }
    uint32_t proved = admin ? kAuthLevelAdmin : kAuthLevelUser;
    // Where any process on the terminal can type into it, the person at the
    // terminal is asked every time (see kAuthLegacyTiocstiPath).
    bool remember = haveKey && timeoutSeconds > 0 && !AuthTerminalInjectionAllowed();
    c->injectionNote = haveKey && timeoutSeconds > 0 && !remember;
    if (remember && AuthStoreHasRemembered(dirFd, &key, needed, timeoutSeconds)) {
        Audit(c, "granted (remembered)");
        // A grant that cannot be kept (a full store) only means the next
        // request asks again; the store said why.
        (void)AuthStoreWriteGrant(dirFd, request->uid, request->session, proved, timeoutSeconds);
        return noErr;
    }
    // auto: the terminal when the calling application's terminal has it in
    // the foreground (an application that cannot be identified, see
    // AuthCaller.h, gets the terminal, which needs no subject); polkit
    // otherwise. A polkit yes is polkit's to remember, not a terminal's.
    AuthProcess caller;
    bool haveCaller = false;
    if (gConnected.active) {
        SysProcessStat stat;
        haveCaller = gConnected.known && ConnectedCallerStat(&stat);
        if (haveCaller) {
            caller = gConnected.process;
            caller.terminal = (int)stat.terminal;
            caller.foreground = stat.foregroundGroup;
            caller.group = stat.processGroup;
        }
    } else {
        haveCaller = AuthFindCaller(getuid(), &caller) == noErr;
    }
    bool viaPolkit =
        policy.backend == kAuthBackendPolkit || (policy.backend == kAuthBackendAuto && haveCaller &&
                                                 !AuthCallerHasForegroundTerminal(&caller));
    status =
        viaPolkit ? AskPolkit(c, &policy, haveCaller ? &caller : NULL) : AskPassword(c, &policy);
    if (status != noErr) return status;
    // The user proved who they are: a grant or session that cannot be kept
    // (a full store, which says why) costs only a prompt next time.
    OSStatus kept =
        AuthStoreWriteGrant(dirFd, request->uid, request->session, proved, timeoutSeconds);
    if (kept == noErr && !viaPolkit && remember) {
        (void)AuthStoreWriteRemembered(dirFd, &key, proved, timeoutSeconds);
    }
    Audit(c, viaPolkit ? "granted (polkit)" : "granted");
    return noErr;
}

// The remembered-left operation: seconds left of this terminal session's
// remembered authentication of at least the request's level, as the answer.
int32_t RememberedLeft(Context *c, int dirFd) {
    AuthTerminalSession key;
    if (!CurrentTerminalSession(getuid(), &key)) return 0;
    uint32_t timeoutSeconds = AuthPolicyTimeoutSeconds();
    (void)c;
    if (!AuthStoreHasRemembered(dirFd, &key, c->request->level, timeoutSeconds)) return 0;
    uint32_t left = AuthStoreRememberedSecondsLeft(dirFd, &key, timeoutSeconds);
    return left > (uint32_t)INT32_MAX ? INT32_MAX : (int32_t)left;
}

// The request's message is honoured only when its socket pair was made by
// our parent with effective user ID 0 (SO_PEERCRED keeps the maker's
// credentials from that moment): a set-user-ID root program, which built it
// from what it checked. Every other caller's message is dropped. Shown
// bytes: control characters and '$' become '?'.
void TakeMessage(AuthRequest *request, Context *c) {
    struct ucred peer;
    socklen_t length = sizeof(peer);
    if (request->messageLength == 0 ||
        getsockopt(0, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer) ||
        peer.uid != 0 || peer.pid != getppid()) {
        return;
    }
    for (uint32_t i = 0; i < request->messageLength; i++) {
        unsigned char byte = (unsigned char)request->message[i];
        if (byte < 0x20 || byte == 0x7f || byte == '$') request->message[i] = '?';
    }
    c->message = request->message;
}

OSStatus Serve(int32_t *answer) {
    OSStatus status;
    AuthRequest request;
    AuthNamedIdentity named;
    Context c;
    int dirFd = -1;
    uid_t realUid = getuid();
    memset(&c, 0, sizeof(c));
    memset(&named, 0, sizeof(named));
    c.request = &request;
    c.terminal.fd = -1;
    if (geteuid() != 0) return errAuthorizationInternal;  // not installed set-user-ID root
    if (SysReadFully(0, &request, sizeof(request), NULL) != noErr || !AuthRequestValid(&request)) {
        return errAuthorizationInternal;
    }
    if (request.uid != (uint32_t)realUid) return errAuthorizationInvalidRef;
    TakeMessage(&request, &c);

    // A store that cannot be made for lack of space holds no grants: the
    // request goes on without it (asking if need be, keeping nothing). Any
    // other problem with the folder refuses; AuthStoreOpen said why.
    status = AuthStoreOpen(true, &dirFd);
    if (status == ENOSPC) status = noErr;
    if (status != noErr) return status;
    if (request.op == kAuthOpForget) {
        AuthStoreForgetGrant(dirFd, request.uid, request.session);
    } else if (request.op == kAuthOpForgetRemembered) {
        AuthTerminalSession key;
        if (CurrentTerminalSession(realUid, &key)) AuthStoreForgetRemembered(dirFd, &key);
    } else if (request.op == kAuthOpCheck) {
        bool granted = realUid == 0 || AuthStoreHasGrant(dirFd, request.uid, request.session,
                                                         request.level, AuthPolicyTimeoutSeconds());
        status = granted ? noErr : errAuthorizationDenied;
    } else if (realUid == 0 && request.op != kAuthOpRememberedLeft) {
        status = noErr;  // real root holds every right
    } else {
        // Group membership from the group database, looked up here.
        status = AuthLoadIdentity(realUid, &named);
        if (status == ENOENT) status = errAuthorizationDenied;
        if (status != noErr && status != errAuthorizationDenied) status = errAuthorizationInternal;
        TerminalName(c.tty, sizeof(c.tty));
        if (status == noErr) {
            c.identity = &named.identity;
            c.user = named.identity.name;
            if (request.op == kAuthOpRememberedLeft) {
                *answer = RememberedLeft(&c, dirFd);
            } else if (request.op == kAuthOpDecide) {
                status = Decide(&c, dirFd);
            } else {
                (void)OpenTerminal(&c.terminal);  // none: messages go to standard error
                status = Authenticate(&c, dirFd);
                CloseTerminal(&c.terminal);
            }
        }
        AuthReleaseIdentity(&named);
    }
    SysCloseOwned(&dirFd);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    int32_t answer = 0;
    gConnected.active = argc == 2 && strcmp(argv[1], kAuthConnectedArgument) == 0;
    OSStatus status = Sanitize();
    if (status == noErr && gConnected.active) OpenConnectedCaller();
    // A failed clean-up step ends the run before the request is read.
    status = status == noErr ? Serve(&answer) : errAuthorizationInternal;
    // A value-answering operation answers its value once it succeeded.
    return AuthWriteMessage(1, status == noErr ? answer : status) ? 0 : 1;
}
