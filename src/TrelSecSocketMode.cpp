// TrelSecurity, socket mode: the caller's identity from the connection.
//
// Why this is as safe as a set-user-ID start, and what differs:
// - The identity is the kernel's record of the process that connected
//   (SO_PEERCRED, taken at connect time): nothing the peer sends, no
//   SCM_CREDENTIALS (never asked for: SO_PASSCRED stays off) and no process
//   that later holds the connection or that the connecting process became
//   by exec can change it. Root connecting is root.
// - The pidfd pins that very process, so a recycled process ID can never
//   stand for it when the authenticator looks at its terminal and names it
//   (except on kernels without SO_PEERPIDFD, see PinPeer).
// - The process state was made by the service manager, not by the caller:
//   limits, signals, descriptors, umask and environment are the unit's.
// - Supplementary groups: none (a set-user-ID start would keep the caller's;
//   here there is no trustworthy list to keep, and nothing in the tool needs
//   one).
// - The first byte of the request may carry descriptors (SCM_RIGHTS): first
//   the client's standard error, where the tool's diagnostics (and those of
//   the programs it starts) go, as they would in a set-user-ID start; then,
//   optionally, the client's controlling terminal, kept only when it is the
//   caller's own (AuthCheckCallerTerminal). Anything else (other control
//   data, more descriptors) is closed and ignored.
#include "TrelSecSocketMode.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AuthConnectedCaller.h"
#include "SystemCalls.h"
#include "TrelUNIX.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; the C library's headers may predate it
#endif

namespace {

enum { kMaxPassed = 2 };

// The user namespace is the initial one: user ID 0 here is the real root.
// The root of a namespace that a user made (unshare -r) is that user, whose
// own start of the tool is a set-user-ID start, however it looks from inside.
bool InInitialUserNamespace(void) {
    char text[256];
    unsigned long inside = 1, outside = 1, count = 0;
    size_t length = 0;
    int fd = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    OSStatus err = SysReadFully(fd, text, sizeof(text) - 1, &length);  // EPIPE: the whole file
    SysCloseOwned(&fd);
    if (err != EPIPE || length == 0) return false;
    text[length] = '\0';
    return sscanf(text, " %lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 &&
           outside == 0 && count == 4294967295UL && strchr(text, '\n') == text + strlen(text) - 1;
}

// Started as root by root, not through a set-user-ID bit.
bool StartedAsRootWithoutSetUID(void) {
    uid_t r = 1, e = 1, s = 1;
    return getresuid(&r, &e, &s) == 0 && r == 0 && e == 0 && s == 0 && getauxval(AT_SECURE) == 0 &&
           InInitialUserNamespace();
}

bool IsConnectedUnixStream(int fd, struct stat *sb) {
    int domain = 0, type = 0;
    socklen_t length = sizeof(domain);
    struct sockaddr_storage peer;
    socklen_t peerLength = sizeof(peer);
    if (fstat(fd, sb) != 0 || !S_ISSOCK(sb->st_mode)) return false;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
        return false;
    }
    length = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    return getpeername(fd, (struct sockaddr *)&peer, &peerLength) == 0;
}

// Input and output are one connected AF_UNIX stream socket.
bool IsConnection(int fd) {
    struct stat in, out;
    return IsConnectedUnixStream(fd, &in) && fstat(fd + 1, &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

// The peer's process, pinned: SO_PEERPIDFD names the process that connected;
// only a kernel without it (before 6.5) gets pidfd_open of SO_PEERCRED's
// process ID, which a recycled ID could mislead, but only towards a process
// whose user is then checked against the caller's everywhere it is used.
// Any other failure of SO_PEERPIDFD means the process that connected has
// gone (kernels before 6.16 give no pidfd for it): its ID may name another
// process by now, so nothing is pinned. -1 when nothing is pinned.
int PinPeer(int fd, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof(pidfd);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        int flags = fcntl(pidfd, F_GETFD);
        if (flags >= 0) (void)fcntl(pidfd, F_SETFD, flags | FD_CLOEXEC);
        return pidfd;
    }
    if (errno != ENOPROTOOPT) return -1;
    return AuthPidfdOpen(pid);
}

// The descriptors that came with the first byte (peeked: the byte stays for
// the reader of the authorization form). Accepted only as one SCM_RIGHTS
// message of one or two descriptors; anything else is closed. *count 0 when
// none came.
void PeekPassedDescriptors(int fd, int passed[kMaxPassed], int *count) {
    char byte;
    union {
        struct cmsghdr align;
        char space[CMSG_SPACE(sizeof(int) * kMaxPassed) + CMSG_SPACE(64)];
    } control;
    struct iovec iov = {&byte, 1};
    struct msghdr msg;
    ssize_t got;
    int received[kMaxPassed + 16];
    int receivedCount = 0;
    bool acceptable = true;

    *count = 0;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof(control.space);
    do {
        got = recvmsg(fd, &msg, MSG_PEEK | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return;
    if ((msg.msg_flags & MSG_CTRUNC) != 0) acceptable = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            acceptable = false;
            continue;
        }
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int d;
            memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (receivedCount < (int)(sizeof(received) / sizeof(received[0]))) {
                received[receivedCount++] = d;
            } else {
                (void)SysClose(d);
                acceptable = false;
            }
        }
    }
    if (receivedCount > kMaxPassed) acceptable = false;
    for (int i = 0; i < receivedCount; i++) {
        if (acceptable) {
            passed[(*count)++] = received[i];
        } else {
            SysCloseOwned(&received[i]);
        }
    }
}

// The identity a set-user-ID start by this user gives, proved afterwards.
OSStatus TakeIdentity(uid_t uid, gid_t gid) {
    OSStatus err = SysSetSupplementaryGroups(NULL, 0);
    if (err == noErr) err = SysSetGroupIDs(gid);
    if (err == noErr) err = SysSetUserIDs(uid, 0, 0);
    return err;
}

}  // namespace

OSStatus TrelSecAdoptConnectedCaller(int fd, bool *socketMode) {
    struct ucred peer;
    socklen_t length = sizeof(peer);
    int passed[kMaxPassed] = {-1, -1};
    int passedCount = 0;
    int terminal = -1;

    *socketMode = false;
    if (!StartedAsRootWithoutSetUID() || !IsConnection(fd)) return noErr;
    *socketMode = true;

    int asked = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
    if (asked != 0 || length != sizeof(peer)) {
        OSStatus err = asked != 0 ? SysErrno() : EINVAL;
        fprintf(stderr, "TrelSecurity: cannot learn who connected (error %d)\n", (int)err);
        return err;
    }
    // Real root holds every right and is never asked: nothing needs its
    // process, so nothing of it is kept open.
    int pidfd = peer.uid != 0 ? PinPeer(fd, peer.pid) : -1;

    // The identity first: nothing of what the peer sends is looked at as
    // anyone else.
    OSStatus err = TakeIdentity(peer.uid, peer.gid);
    if (err != noErr) {
        fprintf(stderr, "TrelSecurity: cannot take the identity of user %u (error %d)\n",
                (unsigned)peer.uid, (int)err);
        if (pidfd >= 0) SysCloseOwned(&pidfd);
        return err;
    }

    PeekPassedDescriptors(fd, passed, &passedCount);
    if (passedCount >= 1) {
        // The client's standard error, as a set-user-ID start would inherit it.
        (void)dup2(passed[0], STDERR_FILENO);
        SysCloseOwned(&passed[0]);
    }
    if (passedCount == 2) {
        terminal = passed[1];
        if (pidfd < 0 || AuthCheckCallerTerminal(pidfd, peer.uid, terminal) != noErr) {
            SysCloseOwned(&terminal);
        }
    }
    if (pidfd >= 0) {
        AuthorizationSetConnectedCaller(pidfd, terminal);
    } else if (terminal >= 0) {
        SysCloseOwned(&terminal);
    }
    return noErr;
}
