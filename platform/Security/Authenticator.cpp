// tessaline-authenticator: proves who the real user is, and keeps the store.
//
// Installed owned by root with the set-user-ID bit in the libexec folder;
// started by the library (never by hand, though running it by hand gains
// nothing: it only ever authenticates the real user, getuid()).
//
//   tessaline-authenticator check|auth|forget <uid> <hex session> <level> [<right>]
//
// answers with one 4-byte Status on descriptor 1 and exits 0.
//
// Rules it keeps:
// - It runs with effective user ID 0 and a real user ID that differs, so the
//   kernel made it non-dumpable (no ptrace, no core, no /proc/<pid>/mem for
//   the user); it also says so itself with PR_SET_DUMPABLE 0. The loader ran
//   in secure mode (AT_SECURE): no LD_* variables were honoured.
// - Everything inherited is distrusted: the environment is emptied, every
//   descriptor above 2 closed, signals reset, umask 077.
// - <uid> must equal the real user ID: a form of another user gets -60002.
// - check: 0 when a fresh grant of at least <level> exists, else -60005.
// - auth: as check, else for level admin a user outside the groups sudo,
//   admin and wheel gets -60005 without a prompt; then the backend: polkit
//   when the calling application has no terminal in the foreground
//   (AuthPolkit.h), else the terminal: no terminal gives -60007;
//   up to three password prompts on /dev/tty (never descriptors 0-2),
//   echo and signal characters off, read one byte at a time with every
//   signal blocked except inside ppoll: end of input, an empty line, Ctrl-C
//   (or Ctrl-\, Ctrl-Z) or a terminating signal give -60006; three wrong
//   passwords -60005. PAM (service "tessaline") checks the password and the
//   account; RLIMIT_DATA's soft limit is raised to its hard limit around it
//   (yescrypt needs about 16 MB) and restored. Success writes the grant.
// - The password lives in one buffer, wiped after use.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "AuthCaller.h"
#include "AuthPolkit.h"
#include "AuthorizationInternal.h"

namespace {

enum { kMaxPassword = 512, kAttempts = 3, kMaxGroups = 65536 };

volatile sig_atomic_t gSignalled = 0;

void NoteSignal(int) {
    gSignalled = 1;
}

// Signals that end a prompt; they are blocked except inside ppoll.
const int kPromptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2};
// Job-control signals stay blocked: a background prompt then fails on EIO
// instead of stopping the process with the terminal half set up.
const int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void Sanitize(void) {
    AuthResetSignals();
    AuthCloseDescriptorsFrom(3);
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0) (void)open("/dev/null", O_RDWR);  // takes the lowest
    }
    (void)clearenv();
    (void)setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    (void)umask(077);
    if (chdir("/") != 0) _exit(1);
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool IsAdmin(const struct passwd *pw) {
    int count = 64;
    gid_t *groups = NULL;
    bool admin = false;
    for (;;) {
        gid_t *grown = (gid_t *)realloc(groups, (size_t)count * sizeof(gid_t));
        if (grown == NULL) goto out;
        groups = grown;
        int wanted = count;
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups, &wanted) >= 0) {
            count = wanted;
            break;
        }
        if (wanted <= count || wanted > kMaxGroups) goto out;
        count = wanted;
    }
    for (int i = 0; i < count && !admin; i++) {
        struct group *gr = getgrgid(groups[i]);
        admin = gr != NULL && AuthIsAdminGroupName(gr->gr_name);
    }
out:
    free(groups);
    return admin;
}

struct Terminal {
    int fd;
    struct termios saved;
};

void WriteTerminal(int fd, const char *text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t done = write(fd, text, length);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        text += done;
        length -= (size_t)done;
    }
}

// Opens the controlling terminal, blocks the prompt signals and turns echo,
// canonical input and signal characters off. -60007 without a terminal.
OSStatus OpenTerminal(Terminal *t) {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : kPromptSignals) sigaddset(&block, sig);
    for (int sig : kStopSignals) sigaddset(&block, sig);
    // Blocked from here to the end of the process: a signal can cancel the
    // prompt but never kill the authenticator between PAM and its verdict.
    (void)sigprocmask(SIG_BLOCK, &block, NULL);
    for (int sig : kPromptSignals) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = NoteSignal;
        sigemptyset(&action.sa_mask);
        (void)sigaction(sig, &action, NULL);
    }
    t->fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t->fd < 0) return errAuthorizationInteractionNotAllowed;
    if (tcgetattr(t->fd, &t->saved) != 0) {
        close(t->fd);
        t->fd = -1;
        return errAuthorizationInteractionNotAllowed;
    }
    struct termios quiet = t->saved;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    quiet.c_iflag |= ICRNL;
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    // TCSAFLUSH drops anything typed before echo went off.
    if (tcsetattr(t->fd, TCSAFLUSH, &quiet) != 0) {
        close(t->fd);
        t->fd = -1;
        return errAuthorizationInteractionNotAllowed;
    }
    return noErr;
}

void CloseTerminal(Terminal *t) {
    if (t->fd >= 0) {
        (void)tcsetattr(t->fd, TCSANOW, &t->saved);
        close(t->fd);
        t->fd = -1;
    }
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
        struct pollfd pfd = {t->fd, POLLIN, 0};
        // The prompt signals are unblocked only inside ppoll: one that
        // arrives at any other moment waits there, so none is missed.
        int ready = ppoll(&pfd, 1, NULL, &waitMask);
        if (gSignalled) return errAuthorizationCanceled;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errAuthorizationCanceled;
        }
        unsigned char c;
        ssize_t got = read(t->fd, &c, 1);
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
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    struct pam_response *replies =
        (struct pam_response *)calloc((size_t)count, sizeof(struct pam_response));
    if (replies == NULL) return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                replies[i].resp = strdup(data->password);
                if (replies[i].resp == NULL) goto fail;
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                WriteTerminal(data->tty, messages[i]->msg);
                WriteTerminal(data->tty, "\n");
                break;
            default:  // nothing is read with echo on
                goto fail;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
fail:
    for (int i = 0; i < count; i++) {
        if (replies[i].resp != NULL) {
            explicit_bzero(replies[i].resp, strlen(replies[i].resp));
            free(replies[i].resp);
        }
    }
    free(replies);
    return PAM_CONV_ERR;
}

bool PasswordAccepted(const char *user, const char *password, int tty) {
    ConversationData data = {password, tty};
    struct pam_conv conversation = {Converse, &data};
    pam_handle_t *handle = NULL;
    struct rlimit savedData;
    // The tool's 6 MiB data limit is too small for yescrypt.
    bool raised = AuthRaiseSoftLimit(RLIMIT_DATA, &savedData);
    int result = pam_start(kAuthPAMService, user, &conversation, &handle);
    if (result == PAM_SUCCESS) result = pam_set_item(handle, PAM_TTY, "/dev/tty");
    if (result == PAM_SUCCESS) result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (handle != NULL) (void)pam_end(handle, result);
    if (raised) AuthRestoreLimit(RLIMIT_DATA, &savedData);
    return result == PAM_SUCCESS;
}

OSStatus Authenticate(const struct passwd *pw) {
    OSStatus status;
    Terminal t;
    char *password = NULL;
    char prompt[300];
    t.fd = -1;
    status = OpenTerminal(&t);
    if (status != noErr) goto out;
    password = (char *)malloc(kMaxPassword);
    if (password == NULL) {
        status = errAuthorizationInternal;
        goto out;
    }
    snprintf(prompt, sizeof(prompt), "Tessaline: password for %s: ", pw->pw_name);
    status = errAuthorizationDenied;
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        WriteTerminal(t.fd, prompt);
        OSStatus read = ReadPassword(&t, password, kMaxPassword);
        WriteTerminal(t.fd, "\n");
        if (read != noErr) {
            status = read;
            break;
        }
        bool accepted = PasswordAccepted(pw->pw_name, password, t.fd);
        explicit_bzero(password, kMaxPassword);
        if (gSignalled) {
            status = errAuthorizationCanceled;  // asked to stop while PAM ran
            break;
        }
        if (accepted) {
            status = noErr;
            break;
        }
        WriteTerminal(t.fd, "Sorry, try again.\n");
    }
out:
    if (password != NULL) {
        explicit_bzero(password, kMaxPassword);
        free(password);
    }
    CloseTerminal(&t);
    return status;
}

// ---- Backend choice: terminal or polkit ---------------------------------------
// The policy's backend= for the right decides; auto (the default) takes the
// terminal when the calling application has a controlling terminal in the
// foreground, polkit otherwise when polkitd is reachable, else -60007. An
// application that cannot be identified (see AuthCaller.h) gets the terminal,
// which needs no subject.
// TODO: read backend= through AuthPolicyLookup once the policy carries it.
OSStatus AuthenticateThroughBackend(const struct passwd *pw, const char *right,
                                    const char *description) {
    AuthProcess caller;
    if (AuthFindCaller(pw->pw_uid, &caller) != noErr || AuthCallerHasForegroundTerminal(&caller)) {
        return Authenticate(pw);
    }
    if (right == NULL || !AuthPolkitUsable()) return errAuthorizationInteractionNotAllowed;
    return AuthPolkitCheck(right, description, caller.pid, caller.startTime, pw->pw_uid, true);
}
// ---- end of backend choice ------------------------------------------------------

OSStatus Serve(int argc, char **argv) {
    OSStatus status;
    uint64_t uid = 0, level = 0;
    uint8_t session[kAuthSessionLength];
    int dirFd = -1;
    uid_t realUid = getuid();
    const char *right = argc == 6 ? argv[5] : NULL;  // the right asked for, when given
    if ((argc != 5 && argc != 6) || !AuthParseUnsigned(argv[2], UINT32_MAX, &uid) ||
        !AuthHexDecode(argv[3], session, kAuthSessionLength) ||
        !AuthParseUnsigned(argv[4], kAuthLevelAdmin, &level)) {
        return errAuthorizationInternal;
    }
    if (geteuid() != 0) return errAuthorizationInternal;  // not installed set-user-ID root
    if (uid != (uint64_t)realUid) return errAuthorizationInvalidRef;
    bool check = strcmp(argv[1], "check") == 0;
    bool auth = strcmp(argv[1], "auth") == 0;
    bool forget = strcmp(argv[1], "forget") == 0;
    if (!check && !auth && !forget) return errAuthorizationInternal;

    status = AuthStoreOpen(true, &dirFd);
    if (status != noErr) return status;
    if (forget) {
        AuthStoreForgetGrant(dirFd, (uint32_t)uid, session);
    } else if (realUid == 0 || AuthStoreHasGrant(dirFd, (uint32_t)uid, session, (uint32_t)level)) {
        status = noErr;
    } else if (check) {
        status = errAuthorizationDenied;
    } else {
        struct passwd *pw = getpwuid(realUid);
        if (pw == NULL) {
            status = errAuthorizationDenied;
        } else {
            bool admin = IsAdmin(pw);
            if (level == kAuthLevelAdmin && !admin) {
                status = errAuthorizationDenied;  // no prompt: no password can help
            } else {
                status = AuthenticateThroughBackend(pw, right, NULL);
                if (status == noErr) {
                    status = AuthStoreWriteGrant(dirFd, (uint32_t)uid, session,
                                                 admin ? kAuthLevelAdmin : kAuthLevelUser);
                }
            }
        }
    }
    close(dirFd);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Sanitize();
    OSStatus status = Serve(argc, argv);
    return AuthWriteMessage(1, status) ? 0 : 1;
}
