// Authorization Services for Tessaline on Linux: the calls the system makes,
// written for this project. No daemon: a library (no PAM, no name-service
// calls, so it links into static set-user-ID programs), a set-user-ID-root
// authenticator program and a set-user-ID-root trampoline program, both in
// the compiled-in libexec folder.
//
// Authorization. A user ID and a 128-bit session from getrandom. Creating one
// (AuthorizationCreate) takes the caller's real user ID.
//
// External form, 32 bytes: 0-3 "TsA1", 4-7 user ID (little-endian), 8-23
// session, 24-27 zero, 28-31 FNV-1a of bytes 0-27 (catches accidents only).
// The user ID is a hint: AuthorizationCreateFromExternalForm binds the
// authorization to the receiver's real user ID and refuses (-60002) a form
// made for another user. Nothing in the 32 bytes grants anything by itself.
//
// Policy. The root-owned file <sysconfdir>/authorization.conf, one
// "<right> <rule> [who=LIST]" per line ('#' comments), rules allow, deny,
// authenticate-user, authenticate-admin (admin = member of a group of the
// file's admin-groups, by default sudo, admin or wheel); see AuthPolicy.cpp
// and tessaline-policy(5). A right without a line: authenticate-admin;
// "system.privilege.admin" and the tool's right have no line by default. A
// file that cannot be read refuses the request (-60008); one with a mistake
// (not owned by root, writable by group or others, a link or not a regular
// file, too large or malformed) refuses every right to everyone but root.
// who= needs the caller's names, which only the authenticator looks up: such
// rights are decided there. Real user ID 0 holds every right without a
// prompt.
//
// Grants. A successful authentication is remembered for the policy's timeout
// (5 minutes by default; 0: not at all, every request asks; CLOCK_BOOTTIME)
// for that user and session, shared by every right of the same authorization
// (an admin's grant also satisfies authenticate-user). A grant counts while
// younger than the timeout it was written with and the timeout in force.
// Grants live only in the store <rundir> (root, 0700; records root 0600, one
// link, opened with O_NOFOLLOW), written only by the authenticator after PAM
// accepted the password; a grant that cannot be written (a full store) is
// said on standard error and only costs a prompt next time. Every write
// sweeps expired and damaged records, so the store stays bounded. The
// library reads the store itself only when it can
// be root (effective or saved set-user-ID 0, e.g. the tool), raising the
// effective user ID around the read; otherwise the authenticator reads it.
//
// AuthorizationCopyRights. For each right: root, allow, deny, or a grant of
// the level the rule needs; without one, no kAuthorizationFlagExtendRights
// gives -60005, no kAuthorizationFlagInteractionAllowed gives -60007, and
// otherwise the authenticator asks. It authenticates the REAL user (getuid(),
// which the caller cannot forge) through PAM service "tessaline" (pam_unix):
// a non-admin for authenticate-admin gets -60005 without a prompt; no
// terminal -60007; up to three prompts on /dev/tty (echo and signal keys
// off, never the caller's descriptors 0-2): end of input, an empty line,
// Ctrl-C or a signal -60006, three wrong passwords -60005. It runs with
// effective user ID 0, so the kernel makes it non-dumpable: the user cannot
// ptrace it or read its memory, and its loader ignores LD_* variables.
// RLIMIT_DATA and RLIMIT_NPROC soft limits are raised to the hard limits
// around PAM and the fork, and restored.
//
// AuthorizationExecuteWithPrivileges. The program (absolute path) becomes a
// child of the caller with effective user ID 0, exactly the given arguments
// (argv[0] = the path), only descriptors 0-2: 0 and 1 a new AF_UNIX stream
// socket whose other end is returned as the FILE* (or /dev/null without a
// pipe), 2 inherited. It starts clean: no supplementary groups, every signal
// up to the last real-time one at its default and unblocked. The call returns
// 0 only once the program runs, never waiting for it: the child says on a
// close-on-exec pipe that it is executing, the exec closes the pipe, and a
// child that instead died (under its starting name, kernel-visible in /proc)
// is a failure. A failed exec, or a child that died before it, gives -60031
// with nothing left running and its store records removed. A caller with
// effective user ID 0 execs directly (the program keeps the caller's
// environment, minus inherited copies of the reference variable). Others go
// through the trampoline, which gets the caller's external form on a pipe
// (never in argv), treats all it inherits as hostile, authenticates the real
// user for "system.privilege.admin" on the caller's authorization, and
// executes nothing unless that succeeded; its verdict travels back on the
// same pipe (so -60005 / -60006 reach the caller and nothing starts). The
// program then has the caller's real IDs, effective and saved user ID 0, and
// a fixed environment (PATH and the reference variable).
//
// AuthorizationCopyPrivilegedReference. The starter of the program (the
// trampoline, or the direct child before its exec) sets the variable
// TESSALINE_AUTHORIZATION_REFERENCE to the hex external form and writes a
// store record "r-<pid>" naming the process (ID and kernel start time), its
// real user and the authorization. The call, made first in main while the
// effective user ID is 0, accepts the variable only if that record exists for
// this very process and user, matches, and is under 60 seconds old; the
// record is consumed and the variable removed either way. A user running a
// set-user-ID program directly with a forged variable finds no record (only
// root writes the store, and a record names a process that the starter
// itself became), so gets -60002 and nothing. The reference carries the
// session, hence its grants: the program's own rights check does not prompt
// again (within the policy's timeout). When the store is full, a caller with
// effective user ID 0 still starts its program, without the variable (so that
// stopping a daemon never needs space), and says so on standard error; the
// trampoline refuses (-60008), saying why.
//
// What a local user can forge, and what it is worth: any 32 bytes (worth
// only their own grants: the form binds to their real user ID); their own
// session ID (same); the reference variable (worthless without the root-only
// record); the terminal input (they must still know the password). They
// cannot write the store or the policy, trace the authenticator or the
// trampoline, or make the authenticator authenticate another user.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "CoreFoundation.h"
#include "Status.h"

// The calls below, in short (each is described above):
//   AuthorizationCreate            an authorization for the caller's real user
//                                  (rights and environment may be NULL)
//   AuthorizationFree              releases it
//   AuthorizationCopyRights        obtains rights: allowed by the policy, or
//                                  after the user authenticates
//   AuthorizationFreeItemSet       releases a set that CopyRights returned
//   AuthorizationMakeExternalForm  the 32 bytes that stand for it in another
//   AuthorizationCreateFromExternalForm  process, and the way back
//   AuthorizationExecuteWithPrivileges   runs a program as root
//   AuthorizationCopyPrivilegedReference the authorization such a program was
//                                  started with (call first in main)
typedef const struct AuthorizationOpaqueRef *AuthorizationRef;
typedef const char *AuthorizationString;

typedef UInt32 AuthorizationFlags;
enum {
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = (1 << 0),
    kAuthorizationFlagExtendRights = (1 << 1),
    kAuthorizationFlagPartialRights = (1 << 2),
    kAuthorizationFlagDestroyRights = (1 << 3),
    kAuthorizationFlagPreAuthorize = (1 << 4),
};

typedef struct {
    AuthorizationString name;
    size_t valueLength;
    void *value;
    UInt32 flags;
} AuthorizationItem;

typedef struct {
    UInt32 count;
    AuthorizationItem *items;
} AuthorizationItemSet;

typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

enum { kAuthorizationExternalFormLength = 32 };

typedef struct {
    char bytes[kAuthorizationExternalFormLength];
} AuthorizationExternalForm;

#define kAuthorizationRightExecute "system.privilege.admin"
// Environment item of AuthorizationCopyRights / AuthorizationCreate: its
// value (valueLength bytes of text, at most 200 shown) is added to the
// password prompt, so an application can say why it asks.
#define kAuthorizationEnvironmentPrompt "prompt"
// Tessaline's addition, for helper tools: what the request is for, worded to
// follow "Authentication is required to" ("load the system daemon “demo”"),
// built by the tool from what it checked. The desktop dialog and the terminal
// prompt show it in place of the right's description, but only when the
// caller is a set-user-ID root program; from any other caller it is ignored,
// so an application can never choose what the dialog says it asks for.
#define kAuthorizationEnvironmentMessage "tessaline.message"

OSStatus AuthorizationCreate(const AuthorizationRights *rights,
                             const AuthorizationEnvironment *environment, AuthorizationFlags flags,
                             AuthorizationRef *authorization);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights *rights,
                                 const AuthorizationEnvironment *environment,
                                 AuthorizationFlags flags, AuthorizationRights **authorizedRights);
OSStatus AuthorizationFreeItemSet(AuthorizationItemSet *set);
OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm *extForm);
OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm *extForm,
                                             AuthorizationRef *authorization);
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char *pathToTool,
                                            AuthorizationFlags options, char *const *arguments,
                                            FILE **communicationsPipe);
// Tessaline's addition: the same call, and on success *processID (when not
// NULL) is the started program's process ID. The platform's call leaves its
// caller to reap "some child" with wait(); a caller that must learn how the
// program ended waits for exactly this one with waitpid.
OSStatus AuthorizationExecuteWithPrivilegesReturningPID(
    AuthorizationRef authorization, const char *pathToTool, AuthorizationFlags options,
    char *const *arguments, FILE **communicationsPipe, pid_t *processID);
OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef *authorization,
                                              AuthorizationFlags flags);

// --- Administration calls of this stand-in (used by the tessaline client).

// Validates a policy file as the authorizer would read it, like `visudo -c`:
// one "file:line: message" line per problem on reportFd, true when valid.
// path NULL: the installed policy file and every declared-rights file, with
// their owner and mode checks; otherwise the named file, grammar only.
bool AuthPolicyCheckFile(const char *path, int reportFd);

// Prints every right the policy file and the declared-rights files know, as
// they apply to the calling user (like `sudo -l`): name, description, rule,
// backend, the deciding FILE:LINE, and whether a remembered authentication of
// this terminal session covers it. json: one JSON array of objects (name,
// description, rule, backend, source, remembered, remembered_minutes_left).
// Problems with the files go to reportFd. Never prompts. 0 on success.
int AuthorizationPrintRights(bool json, int fd, int reportFd);

// Forgets the caller's remembered authentication for this terminal session
// (like `sudo -k`): the next request on this terminal asks again. 0 also
// when nothing was remembered.
OSStatus AuthorizationForgetRemembered(void);
