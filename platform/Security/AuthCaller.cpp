// Finding the calling application in /proc (see AuthCaller.h for the rules).
//
// Guarantees: records are read whole through one descriptor each, into fixed
// buffers (a record that does not fit is refused); the command name in
// /proc/PID/stat, which the process chooses, is skipped up to its last ')'.
#include "AuthCaller.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "AuthorizationInternal.h"
#include "SystemCalls.h"
#include "WholeFile.h"

namespace {

enum { kStatusBytes = 8192 };

// "Uid:\t<real>\t<effective>\t<saved>\t<file system>" of /proc/PID/status.
bool ParseStatusUids(const char *text, AuthProcess *process) {
    const char *line = strstr(text, "\nUid:");
    unsigned long long ids[3];
    if (line == NULL) return false;
    const char *p = line + 5;
    for (unsigned long long &id : ids) {
        while (*p == '\t' || *p == ' ') p++;
        char number[24];
        size_t length = 0;
        while (p[length] >= '0' && p[length] <= '9' && length + 1 < sizeof(number)) length++;
        if (length == 0) return false;
        memcpy(number, p, length);
        number[length] = '\0';
        uint64_t parsed = 0;
        if (!AuthParseUnsigned(number, UINT32_MAX, &parsed)) return false;
        id = parsed;
        p += length;
    }
    process->realUid = (uid_t)ids[0];
    process->effectiveUid = (uid_t)ids[1];
    process->savedUid = (uid_t)ids[2];
    return true;
}

bool IsOrdinaryProcessOf(const AuthProcess *process, uid_t user) {
    return process->realUid == user && process->effectiveUid == user && process->savedUid == user;
}

bool SameProcess(const AuthProcess *a, const AuthProcess *b) {
    return a->pid == b->pid && a->startTime == b->startTime && a->parent == b->parent;
}

}  // namespace

bool AuthReadProcess(pid_t pid, AuthProcess *process) {
    char path[64];
    char status[kStatusBytes];
    size_t length = 0;
    SysProcessStat stat;
    AuthProcess read;
    if (pid <= 0) return false;
    memset(&read, 0, sizeof(read));
    read.pid = pid;
    if (SysReadProcessStat(pid, &stat) != noErr) return false;
    read.parent = stat.parent;
    read.group = stat.processGroup;
    read.terminal = (int)stat.terminal;
    read.foreground = stat.foregroundGroup;
    read.startTime = stat.startTime;
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    // status is read after stat: the check of the start time that the callers
    // make afterwards covers both reads.
    if (SysReadWholeSmallFileAtPathInto(path, O_NOFOLLOW, status, sizeof(status), &length) !=
            noErr ||
        !ParseStatusUids(status, &read)) {
        return false;
    }
    *process = read;
    return true;
}

OSStatus AuthFindCaller(uid_t user, AuthProcess *caller) {
    AuthProcess parent, grandparent, parentAgain;
    pid_t parentPid = getppid();
    if (!AuthReadProcess(parentPid, &parent) || getppid() != parentPid) {
        return errAuthorizationDenied;
    }
    if (parent.realUid != user) return errAuthorizationDenied;
    if (IsOrdinaryProcessOf(&parent, user)) {
        *caller = parent;
        return noErr;
    }
    // A set-user-ID program of this user (the tool, the trampoline) started
    // us: the application is the one that started it.
    if (!AuthReadProcess(parent.parent, &grandparent) ||
        !AuthReadProcess(parentPid, &parentAgain) || !SameProcess(&parent, &parentAgain) ||
        getppid() != parentPid) {
        return errAuthorizationDenied;
    }
    if (!IsOrdinaryProcessOf(&grandparent, user)) return errAuthorizationDenied;
    *caller = grandparent;
    return noErr;
}

bool AuthCallerHasForegroundTerminal(const AuthProcess *caller) {
    return caller->terminal != 0 && caller->foreground > 0 && caller->foreground == caller->group;
}
