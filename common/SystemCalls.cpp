/*
 * Wraps the raw calls for I/O, closing and identity so that a failure comes back as a status. The
 * read and write loops take their errors from SysStreamErrno, whose noErr for an interrupted call
 * sends them round again. The privilege drops nest: SysDropPrivileges passes an empty list to
 * SysDropPrivilegesToGroups, which sets the groups and hands on to SysDropPrivilegesKeepingGroups,
 * where the IDs change and the way back is tried. The state they share is errno, which has to be
 * read before another call can overwrite it.
 */
#include "SystemCalls.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "TrelAssert.h"

namespace {

// Parses a /proc/self/fd entry name; false for "." and "..".
bool ParseDescriptorName(const char *name, int *fd) {
    long value = 0;
    if (name[0] == 0) return false;
    for (const char *cursor = name; *cursor != 0; cursor++) {
        // Checked before multiplying: a value of at most 214748363 becomes at most 2147483639,
        // which still fits an int.
        if (*cursor < '0' || *cursor > '9' || value > (INT_MAX - 9) / 10) return false;
        value = value * 10 + (*cursor - '0');
    }
    *fd = (int)value;
    return true;
}

// Closes each descriptor >= lowest that the kernel lists (getdents64 on a
// stack buffer: no allocation, so a forked child may use it).
OSStatus CloseListed(int lowest) {
    OSStatus err = noErr;
    char buffer[4096];
    int dirFd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return errno;
    for (;;) {
        long byteCount = (long)syscall(SYS_getdents64, dirFd, buffer, sizeof(buffer));
        // Zero marks the end of the listing; a negative count is a failure, whose errno is kept
        // for the caller.
        if (byteCount <= 0) {
            if (byteCount < 0) err = errno;
            break;
        }
        for (long offset = 0; offset < byteCount;) {
            const struct dirent64 *entry = (const struct dirent64 *)(buffer + offset);
            int fd = -1;
            // Records vary in length, so the step to the next one comes from the record itself.
            offset += entry->d_reclen;
            // Closing dirFd here would cut off the listing that the outer loop is still reading.
            if (ParseDescriptorName(entry->d_name, &fd) && fd >= lowest && fd != dirFd) {
                OSStatus closeErr = SysClose(fd);
                // A number that is already closed is no failure. The first real error is kept
                // while the sweep goes on, so one bad descriptor does not leave the others open.
                if (closeErr != noErr && closeErr != EBADF && err == noErr) err = closeErr;
            }
        }
    }
    (void)SysClose(dirFd);  // our own listing descriptor: nothing to report
    return err;
}

OSStatus ProveUserIDs(uid_t real, uid_t effective, uid_t saved) {
    uid_t r = 0, e = 0, s = 0;
    if (getresuid(&r, &e, &s) != 0) return errno;
    return (r == real && e == effective && s == saved) ? noErr : EPERM;
}

}  // namespace

// ECONNRESET is Linux's word for a peer that closed with our bytes unread,
// which this base always reports as EPIPE.
OSStatus SysStreamErrno(void) {
    // Copied first, because the assertion and later calls may touch errno.
    OSStatus err = errno;
    TrelAssert(err != 0);
    if (err == EINTR) {
        err = noErr;
    } else if (err == ECONNRESET) {
        err = EPIPE;
    }
    return err;
}

OSStatus SysErrno(void) {
    OSStatus err = errno;
    TrelAssert(err != noErr);
    return err;
}

OSStatus SysReadFully(int fd, void *buf, size_t size, size_t *moved) {
    OSStatus err = noErr;
    char *cursor = (char *)buf;
    size_t left = size;

    TrelAssert(fd >= 0);
    TrelAssert(buf != NULL || size == 0);

    // A short read just moves the cursor on. With size 10, a read of 4 followed by end of file
    // stores 4 in *moved and returns EPIPE; with size 0 read is not called.
    while (err == noErr && left != 0) {
        ssize_t count = read(fd, cursor, left);
        if (count > 0) {
            cursor += count;
            left -= (size_t)count;
        } else if (count == 0) {
            err = EPIPE;
        } else {
            err = SysStreamErrno();
        }
    }
    if (moved != NULL) *moved = size - left;
    return err;
}

OSStatus SysWriteFully(int fd, const void *buf, size_t size, size_t *moved) {
    OSStatus err = noErr;
    const char *cursor = (const char *)buf;
    size_t left = size;

    TrelAssert(fd >= 0);
    TrelAssert(buf != NULL || size == 0);

    while (err == noErr && left != 0) {
        // A pipe or socket may take only part of the bytes, so the next pass offers the remainder
        // from the cursor.
        ssize_t count = write(fd, cursor, left);
        if (count > 0) {
            cursor += count;
            left -= (size_t)count;
        } else if (count == 0) {
            err = EIO;  // a regular file that cannot grow (never a departed peer)
        } else {
            err = SysStreamErrno();
        }
    }
    if (moved != NULL) *moved = size - left;
    return err;
}

OSStatus SysClose(int fd) {
    if (close(fd) == 0 || errno == EINTR) return noErr;
    return errno;
}

void SysCloseOwned(int *fd) {
    if (*fd == -1) return;
    OSStatus err = SysClose(*fd);
    TrelAssert(err == noErr);
    *fd = -1;
}

OSStatus SysCloseFrom(int lowest) {
    TrelAssert(lowest >= 0);
    if (syscall(SYS_close_range, (unsigned)lowest, ~0U, 0) == 0) return noErr;
    // Only a kernel without close_range gets the slower sweeps; other errors go straight back to
    // the caller.
    if (errno != ENOSYS) return errno;
    OSStatus err = CloseListed(lowest);
    if (err == ENOENT || err == EMFILE || err == ENOTDIR) {
        // No proc file system, or no descriptor free to list it.
        err = noErr;
        for (int fd = lowest, limit = getdtablesize(); fd < limit; fd++) {
            OSStatus closeErr = SysClose(fd);
            if (closeErr != noErr && closeErr != EBADF && err == noErr) err = closeErr;
        }
    }
    return err;
}

OSStatus SysRaiseEffectiveUser(void) {
    uid_t r = 0, e = 0, s = 0;
    if (seteuid(0) != 0) return errno;
    if (getresuid(&r, &e, &s) != 0) return errno;
    // seteuid leaves the real user ID alone, so only the effective one is compared.
    return e == 0 ? noErr : EPERM;
}

OSStatus SysLowerEffectiveUser(uid_t uid) {
    uid_t r = 0, e = 0, s = 0;
    if (seteuid(uid) != 0) return errno;
    if (getresuid(&r, &e, &s) != 0) return errno;
    return e == uid ? noErr : EPERM;
}

bool SysUserIDsAre(uid_t uid) {
    return ProveUserIDs(uid, uid, uid) == noErr;
}

OSStatus SysSetSupplementaryGroups(const gid_t *groups, size_t count) {
    TrelAssert(count == 0 || groups != NULL);
    if (setgroups(count, groups) != 0) return errno;
    // With size 0 getgroups stores nothing and returns the number of groups, so the proof below
    // compares counts.
    int now = getgroups(0, NULL);
    if (now < 0) return errno;
    return (size_t)now == count ? noErr : EPERM;
}

OSStatus SysSetGroupIDs(gid_t gid) {
    gid_t r = 0, e = 0, s = 0;
    if (setresgid(gid, gid, gid) != 0) return errno;
    if (getresgid(&r, &e, &s) != 0) return errno;
    return (r == gid && e == gid && s == gid) ? noErr : EPERM;
}

OSStatus SysSetUserIDs(uid_t real, uid_t effective, uid_t saved) {
    if (setresuid(real, effective, saved) != 0) return errno;
    return ProveUserIDs(real, effective, saved);
}

OSStatus SysBecomeRoot(void) {
    if (geteuid() != 0) return EPERM;
    OSStatus err = SysSetGroupIDs(0);
    // If this fails the group IDs are already 0, so an error does not mean that nothing changed.
    if (err == noErr) err = SysSetUserIDs(0, 0, 0);
    return err;
}

OSStatus SysDropPrivileges(uid_t uid, gid_t gid) {
    return SysDropPrivilegesToGroups(uid, gid, NULL, 0);
}

OSStatus SysDropPrivilegesToGroups(uid_t uid, gid_t gid, const gid_t *groups, size_t count) {
    if (geteuid() != 0) return EPERM;
    // Groups must be set while the effective user ID is still 0: setgroups would be refused once
    // the user IDs have changed.
    OSStatus err = SysSetSupplementaryGroups(groups, count);
    if (err == noErr) err = SysDropPrivilegesKeepingGroups(uid, gid);
    return err;
}

OSStatus SysDropPrivilegesKeepingGroups(uid_t uid, gid_t gid) {
    if (geteuid() != 0) return EPERM;
    OSStatus err = SysSetGroupIDs(gid);
    // The user IDs go last because giving them up also gives up the right to set arbitrary group
    // IDs.
    if (err == noErr) err = SysSetUserIDs(uid, uid, uid);
    if (err != noErr) return err;
    // Root must be out of reach now: each attempt has to fail.
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return EPERM;
    // Skipped for uid 0, which may set any group, and for gid 0, where the call would rightly
    // succeed. After an EPERM from either probe the process may hold ID 0 again, so the caller
    // must not carry on as if it had dropped.
    if (uid != 0 && gid != 0 && setegid(0) == 0) return EPERM;
    return noErr;
}
