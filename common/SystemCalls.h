// The one system-call base of Tessaline: exact I/O, checked close, the
// descriptor sweep and privilege changes. Every program and layer (the
// modules, the stand-ins, the privileged programs) uses these instead of its
// own loops, so each rule below is kept in one place.
//
// Rules kept here:
// - Every operation returns a Status: 0, or the errno of the failing call.
// - EINTR never leaves an operation: the interrupted call is repeated.
// - Exact I/O moves exactly the count asked for. End of file before the count
//   is complete is EPIPE, and so is a peer that reset the connection
//   (ECONNRESET): either way the other end has gone. Nothing reads ahead.
// - A privilege change is proved afterwards through getresuid/getresgid; a
//   permanent drop also proves that root cannot be regained.
// - SysReadFully, SysWriteFully, SysClose and SysCloseFrom are
//   async-signal-safe, so a forked child may call them before exec.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "Status.h"

// Reads or writes exactly `size` bytes. The count actually moved is stored
// (when `moved` is given) on success and on failure alike.
OSStatus SysReadFully(int fd, void *buf, size_t size, size_t *moved);
OSStatus SysWriteFully(int fd, const void *buf, size_t size, size_t *moved);

// The Status of a stream call (read, write, sendmsg, recvmsg) that returned
// -1: 0 for EINTR (repeat the call), EPIPE for ECONNRESET, otherwise errno.
OSStatus SysStreamErrno(void);

// The Status of any other call that has just failed: errno, asserted
// non-zero (a failure that left errno 0 would otherwise read as success).
// The one way to turn a failed call into a Status; a layer with codes of its
// own (the File Manager's) translates this value, never errno itself.
OSStatus SysErrno(void);

// Closes fd. On Linux the descriptor is gone even when close reports EINTR,
// so that counts as success; any other error is returned.
OSStatus SysClose(int fd);

// Closes an owned descriptor whose close must not fail (asserted), and sets
// *fd to -1. Does nothing when *fd is already -1.
void SysCloseOwned(int *fd);

// Closes every descriptor from `lowest` up: close_range first, then each
// descriptor the kernel lists in /proc/self/fd, then (no close_range, no
// proc) a loop up to the descriptor-table size. Cost does not grow with the
// descriptor limit on any kernel this project supports.
OSStatus SysCloseFrom(int lowest);

// Effective user ID to 0 (`SysRaiseEffectiveUser`) or to `uid`
// (`SysLowerEffectiveUser`), proved through getresuid.
OSStatus SysRaiseEffectiveUser(void);
OSStatus SysLowerEffectiveUser(uid_t uid);

// Each identity change below is proved by reading the IDs back (getresuid,
// getresgid, getgroups); a mismatch is EPERM. Changing groups needs
// effective user ID 0.

// The supplementary groups become exactly `count` groups (0: none).
OSStatus SysSetSupplementaryGroups(const gid_t *groups, size_t count);
// Real, effective and saved group IDs all gid.
OSStatus SysSetGroupIDs(gid_t gid);
// Real, effective and saved user IDs as given.
OSStatus SysSetUserIDs(uid_t real, uid_t effective, uid_t saved);

// Real, effective and saved group and user IDs all 0; the supplementary
// groups stay. Needs effective user ID 0.
OSStatus SysBecomeRoot(void);

// Gives up root for good: no supplementary groups, then group and user IDs
// (real, effective and saved) all set to gid and uid. Proves the result
// through getresgid/getresuid and shows that neither user ID 0 nor group ID 0
// can be regained. Needs effective user ID 0 on entry for the group change;
// a caller without it gets EPERM and nothing changes.
OSStatus SysDropPrivileges(uid_t uid, gid_t gid);
// The same with `count` supplementary groups (a user's own, for a program
// started as that user).
OSStatus SysDropPrivilegesToGroups(uid_t uid, gid_t gid, const gid_t *groups, size_t count);
// The same, leaving the supplementary groups as they are: the caller's own,
// in a program the caller started set-user-ID. Works where setgroups is
// denied (a user namespace).
OSStatus SysDropPrivilegesKeepingGroups(uid_t uid, gid_t gid);

// True when real, effective and saved user IDs are all `uid`.
bool SysUserIDsAre(uid_t uid);
