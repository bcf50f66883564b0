// The calling application: the process on whose behalf the authenticator
// asks for a right, found from the kernel's records in /proc.
//
// Chains it accepts (the authenticator is always the last link):
//   application -> authenticator                  (the library called in the
//                                                  application itself)
//   application -> set-user-ID program -> authenticator
//                                                 (the helper tool, or the
//                                                  trampoline)
// The application must be an ordinary process of the authenticating user:
// real, effective and saved user IDs all equal to the authenticator's real
// user ID. A set-user-ID parent is skipped only when its own real user ID is
// that user too; a chain of any other shape is refused.
//
// Why the result cannot name another user's process, nor a process that
// reused a dead one's pid:
// - The parent is the kernel's getppid(). It is read again after /proc was
//   read: a parent that died in between has reparented us, so an unchanged
//   parent ID proves the record belonged to our living parent.
// - The grandparent is the parent's recorded parent. It is read, then the
//   parent's record is read again: when the grandparent dies the kernel
//   reparents its children before its pid can be reaped and reused, so an
//   unchanged parent link (and parent start time) proves the record belonged
//   to the living grandparent.
// - Each record is checked for the user's real user ID, so only the user's own
//   processes qualify; the start time goes to polkit with the pid, and polkitd
//   refuses the subject when the process with that pid has another one.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "Status.h"

struct AuthProcess {
    pid_t pid;
    pid_t parent;
    pid_t group;         // process group
    int terminal;        // device of the controlling terminal, 0 for none
    pid_t foreground;    // the terminal's foreground process group, -1 for none
    uint64_t startTime;  // clock ticks after boot, as /proc/PID/stat gives it
    uid_t realUid;
    uid_t effectiveUid;
    uid_t savedUid;
};

// Reads /proc/PID/stat and /proc/PID/status. False when the process is gone
// or a record does not parse.
bool AuthReadProcess(pid_t pid, AuthProcess *process);

// The application for `user` (see above). errAuthorizationDenied when the
// chain has another shape or changed while it was read.
OSStatus AuthFindCaller(uid_t user, AuthProcess *caller);

// True when the caller has a controlling terminal whose foreground process
// group is the caller's own: a person is at that terminal, waiting for it.
bool AuthCallerHasForegroundTerminal(const AuthProcess *caller);
