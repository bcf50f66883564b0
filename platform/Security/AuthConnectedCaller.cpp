// The connected caller (see AuthConnectedCaller.h).
#include "AuthConnectedCaller.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "AuthorizationInternal.h"
#include "SystemCalls.h"
#include "WholeFile.h"

namespace {

// Keeps the pidfd and terminal of the process a tool works for, and checks both against /proc. The
// process ID comes from the pidfd's fdinfo record, the stat record is read under that ID, and the
// pidfd is then probed again. The terminal check builds on that pinned read. The two descriptors
// are plain globals without a lock, -1 meaning none.
int gPidfd = -1;
int gTerminal = -1;

}  // namespace

// Descriptors set earlier are closed first, so a second call must bring new ones: passing one
// already held would store a number just closed.
void AuthorizationSetConnectedCaller(int pidfd, int terminalFd) {
    if (gPidfd >= 0) SysCloseOwned(&gPidfd);
    if (gTerminal >= 0) SysCloseOwned(&gTerminal);
    gPidfd = pidfd;
    gTerminal = terminalFd;
}

// The descriptor is only lent: the next set call closes it.
int AuthConnectedCallerPidfd(void) {
    return gPidfd;
}

int AuthConnectedCallerTerminal(void) {
    return gTerminal;
}

bool AuthPidfdProcessID(int pidfd, pid_t *pid) {
    char path[64], text[1024];
    size_t textLength = 0;
    if (pidfd < 0) return false;
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", pidfd);
    if (SysReadWholeSmallFileAtPathInto(path, O_NOFOLLOW, text, sizeof(text), &textLength) !=
        noErr) {
        return false;
    }
    // The leading newline ties the match to the start of a line, and 5 is the length of "\nPid:".
    // From "\nPid:\t1234" the digits copied below are 1234.
    const char *line = strstr(text, "\nPid:");
    if (line == NULL) return false;
    line += 5;
    while (*line == '\t' || *line == ' ') line++;
    if (*line == '-') return false;  // -1: the process has exited
    char number[16];
    size_t length = 0;
    while (line[length] >= '0' && line[length] <= '9' && length + 1 < sizeof(number)) length++;
    // Without digits the copy is empty, which AuthParseUnsigned refuses.
    memcpy(number, line, length);
    number[length] = '\0';
    uint64_t value = 0;
    // 0: the process lives in a process-ID namespace this one cannot see.
    if (!AuthParseUnsigned(number, INT32_MAX, &value) || value == 0) return false;
    *pid = (pid_t)value;
    return true;
}

// Signal 0 delivers nothing; the kernel only checks that the process could be signalled.
bool AuthPidfdAlive(int pidfd) {
    return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, 0, NULL, 0) == 0;
}

int AuthPidfdOpen(pid_t pid) {
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return -1;
    int flags = fcntl((int)fd, F_GETFD);
    if (flags >= 0) (void)fcntl((int)fd, F_SETFD, flags | FD_CLOEXEC);
    return (int)fd;
}

OSStatus AuthReadPinnedProcStat(int pidfd, pid_t *pid, SysProcessStat *stat) {
    pid_t found = 0;
    SysProcessStat read;
    if (!AuthPidfdProcessID(pidfd, &found)) return EINVAL;
    OSStatus err = SysReadProcessStat(found, &read);
    // Still alive after the read: the process ID was not recycled meanwhile.
    if (err == noErr && !AuthPidfdAlive(pidfd)) err = EINVAL;
    // On failure *pid and *stat stay untouched.
    if (err == noErr) {
        *pid = found;
        *stat = read;
    }
    return err;
}

OSStatus AuthCheckCallerTerminal(int pidfd, uid_t uid, int terminal) {
    struct stat sb;
    pid_t pid = 0;
    SysProcessStat caller;
    if (terminal < 0 || fstat(terminal, &sb) != 0 || !S_ISCHR(sb.st_mode) || sb.st_uid != uid ||
        !isatty(terminal)) {
        return errAuthorizationInteractionNotAllowed;
    }
    if (AuthReadPinnedProcStat(pidfd, &pid, &caller) != noErr || caller.terminal <= 0) {
        return errAuthorizationInteractionNotAllowed;
    }
    // The device the descriptor really reaches (TIOCGDEV: /dev/tty or a
    // node's numbers could say otherwise) must be the node checked above and
    // the caller's controlling terminal.
    unsigned int reached = 0;
    // For a caller on pts/3 all three numbers must be 136:3. A descriptor opened through /dev/tty
    // reaches 136:3 too, but its node is 5:0, so it is refused.
    dev_t controlling = (dev_t)caller.terminal;
    if (ioctl(terminal, TIOCGDEV, &reached) != 0 || (dev_t)reached != controlling ||
        major(controlling) != major(sb.st_rdev) || minor(controlling) != minor(sb.st_rdev)) {
        return errAuthorizationInteractionNotAllowed;
    }
    return noErr;
}
