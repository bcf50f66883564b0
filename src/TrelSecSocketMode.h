// TrelSecurity, socket mode: a tool that the service manager started as root
// for one connection (Accept=yes, StandardInput=socket) serves the peer of
// that connection as if the peer had started it set-user-ID.
#pragma once

#include "Status.h"

// Decides the mode of this run from how the tool was started, and in socket
// mode takes the caller's identity from the connection on descriptor fd:
//
// - Set-user-ID mode (anything but the case below): nothing is looked at or
//   changed; *socketMode false.
// - Socket mode: started as root without the set-user-ID bit (real and
//   effective user ID 0, the loader not in secure mode) and fd and fd + 1 are
//   one connected AF_UNIX stream socket. The peer's user, group and process
//   come from SO_PEERCRED and are pinned by a pidfd (SO_PEERPIDFD, or
//   pidfd_open where the kernel lacks it); a terminal the client passed with
//   the first byte of the request is kept when it is the caller's own
//   controlling terminal. Then the process takes the identity a set-user-ID
//   start by that user gives: real user and group IDs the caller's,
//   effective and saved user ID 0, no supplementary groups. *socketMode true.
//
// Any failure in socket mode prints one line and returns its Status; the
// caller then serves nothing.
OSStatus TrelSecAdoptConnectedCaller(int fd, bool *socketMode);
