// Inside the Authorization Services stand-in: what the library, the
// authenticator program and the trampoline program share.
//
// Guarantees kept by everything declared here:
// - No PAM and no name-service lookup (getpwnam, getgrnam, getgrouplist):
//   this code is linked into static set-user-ID programs.
// - Every store operation takes a descriptor of the store folder that
//   AuthStoreOpen checked (owned by root, mode 0700, not a link) and opens
//   records relative to it without following links; records are accepted only
//   when owned by root, mode 0600, one link, of the exact record size.
// - Nothing here trusts the external form: a form only names a user and a
//   session; what it is worth is decided against the kernel's real user ID
//   and the root-only store.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "AuthAudit.h"
#include "Authorization.h"
#include "ProcessStat.h"

// Compiled-in paths (from the CMake cache); nothing at run time changes them.
#ifndef TESSALINE_AUTH_LIBEXECDIR
#error "TESSALINE_AUTH_LIBEXECDIR must be defined by the build"
#endif
#ifndef TESSALINE_AUTH_SYSCONFDIR
#error "TESSALINE_AUTH_SYSCONFDIR must be defined by the build"
#endif
#ifndef TESSALINE_AUTH_RUNDIR
#error "TESSALINE_AUTH_RUNDIR must be defined by the build"
#endif
#ifndef TESSALINE_AUTH_RIGHTSDIR
#error "TESSALINE_AUTH_RIGHTSDIR must be defined by the build"
#endif

#define kAuthAuthenticatorPath TESSALINE_AUTH_LIBEXECDIR "/tessaline-authenticator"
#define kAuthTrampolinePath TESSALINE_AUTH_LIBEXECDIR "/tessaline-trampoline"
#define kAuthPolicyFolder TESSALINE_AUTH_SYSCONFDIR
#define kAuthPolicyFileName "authorization.conf"
// Declared rights: "*.conf" files installed by tools, same line grammar.
#define kAuthRightsFolder TESSALINE_AUTH_RIGHTSDIR
#define kAuthStoreFolder TESSALINE_AUTH_RUNDIR
#define kAuthPAMService "tessaline"
// The variable through which a process started by
// AuthorizationExecuteWithPrivileges learns its authorization (hex of the
// external form). Worth nothing without the matching one-shot store record.
#define kAuthReferenceVariable "TESSALINE_AUTHORIZATION_REFERENCE"
// The name a privileged child takes until its exec renames it (to its
// program's base name, which never holds '/'): the starter tells a child that
// died before its exec from one that is running its program.
#define kAuthStartingName "tessaline/start"
// The kernel's switch for TIOCSTI (typing into a terminal that is not one's
// own controlling terminal's reader: any process on the terminal may inject
// input). "0": refused; "1", or no such file on kernels before 6.2: allowed.
#define kAuthLegacyTiocstiPath "/proc/sys/dev/tty/legacy_tiocsti"

enum : uint32_t {
    kAuthSessionLength = 16,
    kAuthReferenceSeconds = 60,  // a privileged-reference record lives this long
    kAuthMaxPolicyBytes = 65536,
    kAuthMaxArguments = 4096,
    kAuthMaxRightBytes = 1023,       // longest right name the authenticator is told
    kAuthMaxPromptBytes = 200,       // longest extra prompt text or description
    kAuthDefaultTimeoutMinutes = 5,  // how long a terminal session is remembered
    kAuthMaxTimeoutMinutes = 1440,
    kAuthMaxRightsFiles = 256,
    kAuthMaxNameBytes = 256,   // a user or group name in the policy
    kAuthMaxListBytes = 1023,  // the admin-groups list
};

// Rules of the policy file.
enum AuthRule { kAuthRuleAllow, kAuthRuleDeny, kAuthRuleUser, kAuthRuleAdmin };

// Who asks the user. auto: the terminal when the caller's terminal has the
// caller's process group in the foreground; polkit otherwise, when a system
// bus with polkit is present; else -60007.
enum AuthBackend { kAuthBackendAuto, kAuthBackendTerminal, kAuthBackendPolkit };

// What the policy says about one right (see AuthPolicy.cpp for the lookup).
struct AuthRightPolicy {
    AuthRule rule;
    AuthBackend backend;
    char description[kAuthMaxPromptBytes + 1];  // "" when none was given
};

// The authenticator's operations.
enum AuthOperation : uint32_t {
    kAuthOpCheck = 1,             // a fresh grant of the session, never a prompt
    kAuthOpAuthenticate = 2,      // as check, else the remembered session, else ask
    kAuthOpForget = 3,            // drop the grant of the session
    kAuthOpForgetRemembered = 4,  // drop the caller's remembered terminal session
    kAuthOpReportDenied = 5,      // tell the user (and the log) that the policy refused
    kAuthOpDecide = 6,            // the policy's verdict for the caller, never a prompt
    kAuthOpRememberedLeft = 7,    // seconds left of this terminal session's remembered one
};

// What a successful authentication proved. Ordered: admin satisfies user.
enum : uint32_t { kAuthLevelNone = 0, kAuthLevelUser = 1, kAuthLevelAdmin = 2 };

// The trampoline's messages on descriptor 3, beside Status values.
enum : int32_t { kAuthTrampolineAuthorized = 1 };
// Sent by the privileged child (the trampoline, or a direct child) just
// before its exec; the exec then closes the pipe.
enum : int32_t { kAuthChildExecuting = 2 };
// The trampoline's descriptors beside 0-2: its report pipe, and the pipe that
// holds the caller's 32-byte external form (never in argv, which every user
// can read in /proc).
enum : int { kAuthTrampolineReportFd = 3, kAuthTrampolineFormFd = 4 };

// What an external form names.
struct AuthForm {
    uint32_t uid;
    uint8_t session[kAuthSessionLength];
};

struct AuthorizationOpaqueRef {
    uint32_t magic;
    AuthForm form;
};

// --- external form and hex (AuthCommon.cpp)
void AuthFormEncode(const AuthForm *form, AuthorizationExternalForm *extForm);
bool AuthFormDecode(const AuthorizationExternalForm *extForm, AuthForm *form);
void AuthHexEncode(const uint8_t *bytes, size_t count, char *out);   // out: 2*count+1
bool AuthHexDecode(const char *text, uint8_t *bytes, size_t count);  // exactly 2*count digits
bool AuthParseUnsigned(const char *text, uint64_t maximum, uint64_t *value);
OSStatus AuthNewSession(uint8_t session[kAuthSessionLength]);
AuthorizationRef AuthRefCreate(const AuthForm *form);  // NULL when memory is short
bool AuthRefValid(AuthorizationRef authorization);

// The request the library sends to the authenticator on its standard input:
// one fixed-size record, so nothing secret or identifying is in its argv
// (which every user can read in /proc). Lengths are checked before use.
struct AuthRequest {
    char magic[8];
    uint32_t op;
    uint32_t uid;
    uint8_t session[kAuthSessionLength];
    uint32_t level;
    uint32_t rightLength;
    uint32_t promptLength;
    // The process that asks (the library's caller, the authenticator's
    // parent) and its start time: the only process a prompt may name.
    int32_t requester;
    uint32_t zero;
    uint64_t requesterStart;
    uint32_t messageLength;
    char right[kAuthMaxRightBytes + 1];
    char prompt[kAuthMaxPromptBytes + 1];
    // What the request is for, built by a privileged program from what it
    // checked ("load the system daemon “demo”"); honoured only when the
    // request's socket was made by a process with effective user ID 0.
    char message[kAuthMaxPromptBytes + 1];
};

// --- request record (AuthRequest.cpp)
// Fills a request; false when the right or the prompt is too long or holds a
// NUL byte (the prompt's bytes are copied as given, shown sanitized).
bool AuthRequestEncode(uint32_t op, const AuthForm *form, uint32_t level, const char *right,
                       const char *prompt, size_t promptLength, AuthRequest *request);
// Adds the privileged program's message (cut at kAuthMaxPromptBytes on a
// character boundary; NULL: none).
void AuthRequestSetMessage(AuthRequest *request, const char *message, size_t length);
// Checks a received request: magic, operation, level, lengths, terminators.
bool AuthRequestValid(const AuthRequest *request);
// The text of the kAuthorizationEnvironmentPrompt item, or NULL with *length 0.
const char *AuthEnvironmentPrompt(const AuthorizationEnvironment *environment, size_t *length);
// The same for the kAuthorizationEnvironmentMessage item.
const char *AuthEnvironmentMessage(const AuthorizationEnvironment *environment, size_t *length);

// --- policy (AuthPolicy.cpp; see there for the grammar and the lookup)
// Where problems with a file go: a descriptor (-1: none) for
// "file:line: message" lines, and the system log when `syslog` is set.
// `ignoring`: the files are being read to decide (not checked by hand), so
// each line also says what the problem means for the request.
struct AuthPolicySink {
    int fd;
    bool syslog;
    bool ignoring;
};

// The caller as who= lines and admin-groups see it: the user's name and the
// names of every group it belongs to (primary and supplementary), from the
// group database. Built only by programs that may use the name service (the
// authenticator, the client), never by the static ones.
struct AuthIdentity {
    uint32_t uid;
    const char *name;
    const char *const *groups;
    size_t groupCount;
};

// What the policy file sets besides rules.
struct AuthPolicySettings {
    uint32_t timeoutMinutes;
    unsigned timeoutLine;                     // 0: not set (the default)
    char adminGroups[kAuthMaxListBytes + 1];  // names joined by ','
    unsigned adminGroupsLine;                 // 0: not set (the default)
};

// One right line as parsed; the pointers are into the parsed text.
struct AuthPolicyLine {
    unsigned line;
    const char *right;
    size_t rightLength;
    AuthRightPolicy policy;
    const char *who;  // NULL: every user
    size_t whoLength;
};
// Sees each right line in order; returns false to see no more.
typedef bool (*AuthPolicyVisitor)(const AuthPolicyLine *line, void *context);

struct AuthPolicyDeclared {
    char *name;  // the path, for messages
    char *text;  // NULL: ignored (a mistake)
    size_t length;
};
// Every file of the policy, read and checked once.
struct AuthPolicyFiles {
    bool unreadable;      // a file could not be read now: refuse (-60008)
    bool broken;          // the policy file has a mistake: refuse everyone but root
    bool needsPrivilege;  // this process may not read a file: the authenticator decides
    char brokenAt[600];   // "FILE:LINE" (or "FILE") of the policy file's mistake
    char *policyText;     // NULL: no policy file
    size_t policyLength;
    AuthPolicySettings settings;
    bool declaredIgnored;  // a declared-rights file had a mistake: no declared rules
    AuthPolicyDeclared *declared;
    size_t declaredCount;
};

enum AuthPolicyVerdict {
    kAuthPolicyDecided,     // *out holds the rule that applies
    kAuthPolicyUndecided,   // only the authenticator can decide (who=, or unreadable here)
    kAuthPolicyBroken,      // the policy file has a mistake: deny, out->source says where
    kAuthPolicyUnreadable,  // a file could not be read: refuse with -60008
};

struct AuthDecision {
    AuthRightPolicy policy;
    AuthPolicySettings settings;
    char source[1400];  // "FILE:LINE" of the deciding line, or "built-in"
};

// Reads every file (reporting each problem to `sink`, which may be NULL).
// NULL only when memory is short (then reported).
AuthPolicyFiles *AuthPolicyLoad(const AuthPolicySink *sink);
void AuthPolicyFree(AuthPolicyFiles *files);
// The one lookup of a right for a caller (identity NULL: names unknown).
// *out is set for kAuthPolicyDecided and kAuthPolicyBroken only.
AuthPolicyVerdict AuthPolicyDecideIn(const AuthPolicyFiles *files, const char *right,
                                     const AuthIdentity *identity, AuthDecision *out);
// The policy's timeout in seconds: how long a grant or a remembered session
// counts. 0 (every request asks) when the policy cannot be read or is broken.
uint32_t AuthPolicyTimeoutSeconds(void);
// Load, decide and free in one call.
AuthPolicyVerdict AuthPolicyDecide(const char *right, const AuthIdentity *identity,
                                   const AuthPolicySink *sink, AuthDecision *out);
// Parses a text as the policy file (policyFile true) or a declared-rights
// file, giving each right line to `visit` (may be NULL). Reports the first
// mistake to `sink` as "<name>:<line>: <message>" and returns false; on
// success sets *settings (when not NULL).
bool AuthPolicyParseLines(const char *text, size_t length, const char *name, bool policyFile,
                          const AuthPolicySink *sink, AuthPolicyVisitor visit, void *context,
                          AuthPolicySettings *settings);
void AuthPolicySettingsInit(AuthPolicySettings *settings);
// The first line naming `right` whoever it names, for tests of the grammar;
// fills the right's policy when a line names it (*found true) and the
// timeout.
bool AuthPolicyParseText(const char *text, size_t length, const char *name, bool policyFile,
                         const char *right, const AuthPolicySink *sink, AuthRightPolicy *policy,
                         bool *found, uint32_t *timeoutMinutes);
// The rule in a policy text for tests: deny for a text with a mistake.
AuthRule AuthPolicyRuleInText(const char *text, size_t length, const char *right);
// True when the identity is one of a who= LIST ("alice,%ops").
bool AuthIdentityInList(const AuthIdentity *identity, const char *list, size_t length);
// True when the identity belongs to one of the settings' admin-groups.
bool AuthIdentityIsAdmin(const AuthIdentity *identity, const AuthPolicySettings *settings);

// --- audit (AuthAudit.cpp; AuthAuditLog is declared in AuthAudit.h)
// One line in the system log as "tessaline", facility authpriv.
void AuthSyslog(int priority, const char *text);
// Copies text for display: at most size-1 bytes, every byte that is not
// printable ASCII shown as '?'.
void AuthShowText(const char *text, size_t length, char *out, size_t size);

// --- store (AuthStore.cpp); callers hold effective user ID 0
int64_t AuthNow(void);  // seconds of CLOCK_BOOTTIME (counts suspend)
// Opens (create: also makes) the checked folder. With `create` (privileged
// programs about to write), a folder that cannot be used is also explained in
// one line on standard error. ENOSPC when it could not be made for lack of
// space, errAuthorizationInternal for any other failure.
OSStatus AuthStoreOpen(bool create, int *dirFd);
// A grant counts while younger than the lifetime it was written with and
// than `timeoutSeconds` (the policy's timeout now).
bool AuthStoreHasGrant(int dirFd, uint32_t uid, const uint8_t *session, uint32_t level,
                       uint32_t timeoutSeconds);
// The writers sweep the store first (see AuthStore.cpp), then write. A
// lifetime of 0 writes nothing (0). ENOSPC when the record does not fit (no
// bytes or inodes left; a line on standard error says so), otherwise
// errAuthorizationInternal on failure.
OSStatus AuthStoreWriteGrant(int dirFd, uint32_t uid, const uint8_t *session, uint32_t level,
                             uint32_t lifetimeSeconds);
void AuthStoreForgetGrant(int dirFd, uint32_t uid, const uint8_t *session);
// Removes every stale record (see AuthStore.cpp): what the grant writers do
// first, and what a reference writer's caller does before it.
void AuthStoreSweep(int dirFd);
// Writes the calling process's one-shot reference record, and sweeps
// nothing: it runs in a vfork child, where only system calls are safe
// (AuthStoreSweep allocates), so its caller sweeps first.
OSStatus AuthStoreWriteReference(int dirFd, const AuthForm *form, uint32_t childUid);
OSStatus AuthStoreConsumeReference(int dirFd, const AuthForm *form, uint32_t childUid);
// Name of a grant record ("g-<uid>-<hex session>"), for tests that age one.
void AuthStoreGrantName(uint32_t uid, const uint8_t *session, char *out, size_t size);
bool AuthProcessStartTime(uint64_t *startTime);
// Remembered terminal sessions ("s-<uid>-<tty>-<sid>-<leader start>"): a
// successful authentication of a user on a terminal session, so that the same
// user on the same terminal session is not asked again within the timeout.
struct AuthTerminalSession {
    uint32_t uid;
    uint64_t tty;          // device number of the controlling terminal
    uint32_t sid;          // session ID
    uint64_t leaderStart;  // start time of the session leader (clock ticks since boot)
};
bool AuthStoreHasRemembered(int dirFd, const AuthTerminalSession *key, uint32_t level,
                            uint32_t timeoutSeconds);
OSStatus AuthStoreWriteRemembered(int dirFd, const AuthTerminalSession *key, uint32_t level,
                                  uint32_t timeoutSeconds);
void AuthStoreForgetRemembered(int dirFd, const AuthTerminalSession *key);
// Seconds until the remembered session of `key` ends (0: none remembered).
uint32_t AuthStoreRememberedSecondsLeft(int dirFd, const AuthTerminalSession *key,
                                        uint32_t timeoutSeconds);
void AuthStoreRememberedName(const AuthTerminalSession *key, char *out, size_t size);
// Removes the reference record of `pid` and any temporary it left: for the
// starter of a child that died before its exec.
void AuthStoreForgetProcess(int dirFd, pid_t pid);

// --- small process helpers (AuthCommon.cpp)
// Writes or reads one 32-bit message on a pipe, retrying interruptions.
bool AuthWriteMessage(int fd, int32_t message);
// 1: a message was read; 0: end of file; -1: error.
int AuthReadMessage(int fd, int32_t *message);
pid_t AuthWaitChild(pid_t pid, int *waitStatus);
// Raises the soft limit of a resource to its hard limit; returns the old one.
bool AuthRaiseSoftLimit(int resource, struct rlimit *saved);
void AuthRestoreLimit(int resource, const struct rlimit *saved);
// True unless the kernel refuses TIOCSTI (kAuthLegacyTiocstiPath reads "0"):
// then a process left on a terminal can type a command into its shell, so a
// remembered terminal session proves nothing about who typed it.
bool AuthTerminalInjectionAllowed(void);
// The name of a terminal device for the log ("pts/3", "tty1"), "unknown" for 0.
void AuthTerminalName(int64_t terminal, char *out, size_t size);
// True when the unreaped child `pid` is exiting without having executed its
// program (it still has the name kAuthStartingName). False when it executed,
// and when /proc cannot tell.
bool AuthDiedBeforeExec(pid_t pid);
// --- the program a privileged execution runs (AuthSafeProgram.cpp)
// Opens `program` once (O_PATH, never following a final link blindly) after
// walking every folder above it from "/": each folder, each symbolic link on
// the way and the file must be owned by root or `user` and writable by
// nobody else (no group or other write bit, sticky or not). On success
// *programFd (-1 on entry) is the file's close-on-exec descriptor; otherwise
// errAuthorizationToolExecuteFailure with one sentence in `why` naming the
// item and who else could change it.
OSStatus AuthOpenCheckedProgram(const char *program, uid_t user, int *programFd, char *why,
                                size_t whySize);
// Runs the very file that was checked (execveat on its descriptor; a script
// keeps the descriptor open, its interpreter reads it as /dev/fd/N). Returns
// only on failure, with errno.
OSStatus AuthExecuteCheckedProgram(int programFd, char *const argv[], char *const envp[]);
// Runs the authenticator for one request (see AuthRequest); right and prompt
// may be NULL. Nothing but the program name is in its argv.
OSStatus AuthRunAuthenticator(uint32_t op, const AuthForm *form, uint32_t level, const char *right,
                              const char *prompt, size_t promptLength);
// As AuthRunAuthenticator with the privileged program's message (may be
// NULL), and the authenticator's 4-byte answer as given in *answer (for
// operations that answer with a value); noErr when an answer came.
OSStatus AuthRunAuthenticatorAnswer(uint32_t op, const AuthForm *form, uint32_t level,
                                    const char *right, const char *prompt, size_t promptLength,
                                    const char *message, size_t messageLength, int32_t *answer);
