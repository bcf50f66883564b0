// The connected caller: the process on whose behalf a tool runs when the
// service manager started the tool for one connection (socket mode), rather
// than the caller starting it set-user-ID.
//
// In socket mode the tool's parent is the service manager, so the chain of
// parents that identifies the caller in set-user-ID mode (AuthCaller.h) leads
// nowhere. The kernel names the caller instead: the peer of the connection,
// pinned by a pidfd (SO_PEERPIDFD, or pidfd_open of SO_PEERCRED's process ID
// where the kernel has no SO_PEERPIDFD). The client may pass its controlling
// terminal with the request, so that the person at it can be asked there.
//
// The tool hands both descriptors to this layer (AuthorizationSetConnectedCaller);
// the authenticator gets them as its descriptors 3 (the pidfd) and 4 (the
// terminal, when there is one) with the argument kAuthConnectedArgument.
//
// Rules kept here:
// - A terminal counts only when it is a terminal device owned by the caller's
//   user and is the controlling terminal of the pinned process (its device
//   number is the process's tty_nr), checked while the pidfd shows that
//   process still alive, so a recycled process ID can never stand in for it.
//   Another user's terminal is never used, so no other user can see, answer
//   or steer the prompt.
// - Whatever started the authenticator, these descriptors are worth nothing
//   by themselves: every check binds to the authenticator's real user ID.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "ProcessStat.h"
#include "Status.h"

struct AuthProcStat;  // AuthorizationInternal.h

// The authenticator's argument for connected-caller mode.
#define kAuthConnectedArgument "--connected-caller"
enum { kAuthConnectedPidfd = 3, kAuthConnectedTerminal = 4 };

// Tool side: from now on the authenticator is told about this caller.
// Ownership of both descriptors passes in (terminalFd may be -1).
void AuthorizationSetConnectedCaller(int pidfd, int terminalFd);
// The descriptors set above (-1 when not in socket mode).
int AuthConnectedCallerPidfd(void);
int AuthConnectedCallerTerminal(void);

// The process ID a pidfd refers to (from /proc/self/fdinfo); false when the
// process has exited or the descriptor is no pidfd.
bool AuthPidfdProcessID(int pidfd, pid_t *pid);
// True while the process behind the pidfd has not exited (its process ID
// therefore still names it).
bool AuthPidfdAlive(int pidfd);
// A pidfd for the process, or -1 (pidfd_open).
int AuthPidfdOpen(pid_t pid);

// Reads the pinned process's /proc/PID/stat; EINVAL when the process is gone
// or its ID no longer names it by the time the read is done.
OSStatus AuthReadPinnedProcStat(int pidfd, pid_t *pid, SysProcessStat *stat);

// Checks `terminal` as the rules above say: 0, or errAuthorizationInteractionNotAllowed.
OSStatus AuthCheckCallerTerminal(int pidfd, uid_t uid, int terminal);
