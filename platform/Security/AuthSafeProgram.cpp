// The program that a privileged execution runs: opened once, checked through
// that descriptor, and run from it (see AuthorizationInternal.h).
//
// Rules kept here (OpenSSH's safe-path rule, applied while walking):
// - The path is absolute and is walked from "/" one name at a time, each name
//   opened with O_PATH | O_NOFOLLOW relative to the folder before it (the
//   file, once found regular, is opened to be read in the same folder and
//   must be the same inode). What is checked is what is run: the caller gets
//   the file's descriptor and runs it with execveat, never the path again.
// - Every folder walked through ("/" included) and the file itself are owned
//   by root or by `user`, and neither group nor others may write them. A
//   sticky world-writable folder such as /tmp counts as writable by others:
//   its sticky bit keeps names from being removed, not from being made.
// - A symbolic link is followed only when it is owned by root or `user` (the
//   folder holding it has passed already); its target is walked by the same
//   rules, at most kMaxLinks links in all.
// - The file is a regular file. When it is a script ("#!"), the
//   interpreter it names, which the kernel opens by its path, must pass the
//   same rules (and its own interpreter, up to the kernel's nesting).
// - A refusal is one sentence in `why`: which item, and who else could
//   change it.
// - Only system calls and snprintf on the caller's buffers: no allocation, so
//   a forked child or a program under a tiny data limit may call these.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AuthorizationInternal.h"
#include "SystemCalls.h"
#include "TrelAssert.h"

namespace {

enum { kMaxLinks = 40, kMaxInterpreters = 4 };

struct SafeWalk {
    const char *program;  // as asked, for the sentence
    uid_t user;
    char *why;
    size_t whySize;
    char rest[2 * PATH_MAX];  // the names still to walk
    char walked[PATH_MAX];    // the folder reached so far, as a path
    int links;
};

OSStatus Refuse(SafeWalk *walk, const char *item, const char *reason) {
    snprintf(walk->why, walk->whySize, "refusing to run %s as root: %s %s", walk->program, item,
             reason);
    return errAuthorizationToolExecuteFailure;
}

// The owner and the write bits of one item on the way.
OSStatus CheckOwnerAndMode(SafeWalk *walk, const char *item, const struct stat *info) {
    char reason[128];
    if (info->st_uid != 0 && info->st_uid != walk->user) {
        snprintf(reason, sizeof(reason), "is owned by user %u (only root or user %u may own it)",
                 (unsigned)info->st_uid, (unsigned)walk->user);
        return Refuse(walk, item, reason);
    }
    if (S_ISLNK(info->st_mode)) return noErr;  // a link's own mode means nothing
    if ((info->st_mode & S_IWOTH) != 0) {
        return Refuse(walk, item,
                      (info->st_mode & S_ISVTX) != 0
                          ? "can be written by every user (sticky or not, anyone may add names)"
                          : "can be written by every user");
    }
    if ((info->st_mode & S_IWGRP) != 0) {
        snprintf(reason, sizeof(reason), "can be written by its group (group %u)",
                 (unsigned)info->st_gid);
        return Refuse(walk, item, reason);
    }
    return noErr;
}

// walked + "/" + name into out; false when it does not fit.
bool JoinName(const char *walked, const char *name, char *out, size_t size) {
    int length =
        snprintf(out, size, "%s%s%s", walked, walked[strlen(walked) - 1] == '/' ? "" : "/", name);
    return length >= 0 && (size_t)length < size;
}

// Starts the walk over at "/" (the path, or an absolute link target).
OSStatus OpenRoot(SafeWalk *walk, int *dirFd) {
    struct stat info;
    SysCloseOwned(dirFd);
    strcpy(walk->walked, "/");
    *dirFd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dirFd < 0 || fstat(*dirFd, &info) != 0) return Refuse(walk, "/", strerror(errno));
    return CheckOwnerAndMode(walk, "the folder /", &info);
}

// The link's target takes the link's place in the names still to walk.
OSStatus FollowLink(SafeWalk *walk, int linkFd, const char *itemName, const char *remaining,
                    int *dirFd) {
    char target[PATH_MAX];
    char rest[sizeof(walk->rest)];
    if (++walk->links > kMaxLinks) return Refuse(walk, itemName, "ends a chain of too many links");
    ssize_t length = readlinkat(linkFd, "", target, sizeof(target));
    if (length <= 0 || (size_t)length >= sizeof(target)) {
        return Refuse(walk, itemName, "is a symbolic link that cannot be read");
    }
    target[length] = 0;
    int joined = snprintf(rest, sizeof(rest), "%s/%s", target, remaining);
    if (joined < 0 || (size_t)joined >= sizeof(rest)) {
        return Refuse(walk, itemName, "leads to a path that is too long");
    }
    strcpy(walk->rest, rest);
    return target[0] == '/' ? OpenRoot(walk, dirFd) : noErr;
}

OSStatus OpenChecked(const char *program, uid_t user, int depth, int *programFd, char *why,
                     size_t whySize);

// The file found to be a regular file, opened again to be read (O_PATH
// cannot be): -1 unless it is the same file (device and inode), opened in
// the same checked folder without following a link. *info: its state now,
// which the caller checks again.
int ReopenForReading(int dirFd, const char *name, const struct stat *found, struct stat *info) {
    int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 &&
        (fstat(fd, info) != 0 || info->st_dev != found->st_dev || info->st_ino != found->st_ino)) {
        SysCloseOwned(&fd);
    }
    return fd;
}

// A script's interpreter ("#!" and a path, as the kernel reads it) must
// pass the same rules: the kernel opens it by its path as root.
OSStatus CheckInterpreter(SafeWalk *walk, int fd, int depth, const char *item) {
    char line[256];
    ssize_t got = pread(fd, line, sizeof(line) - 1, 0);
    if (got < 2 || line[0] != '#' || line[1] != '!') return noErr;  // not a script
    line[got] = 0;
    char *path = line + 2;
    while (*path == ' ' || *path == '\t') path++;
    size_t length = strcspn(path, " \t\n");
    if (path[length] == 0 && (size_t)got == sizeof(line) - 1) {
        return Refuse(walk, item, "names an interpreter too long to check");
    }
    path[length] = 0;
    if (depth >= kMaxInterpreters) return Refuse(walk, item, "nests interpreters too deeply");
    char inner[768];
    int interpreterFd = -1;
    OSStatus err = OpenChecked(path, walk->user, depth + 1, &interpreterFd, inner, sizeof(inner));
    SysCloseOwned(&interpreterFd);
    if (err != noErr) {
        snprintf(walk->why, walk->whySize, "%s (the interpreter that %s names)", inner,
                 walk->program);
    }
    return err;
}

OSStatus OpenChecked(const char *program, uid_t user, int depth, int *programFd, char *why,
                     size_t whySize) {
    SafeWalk walk;
    int dirFd = -1, fd = -1, readable = -1;
    OSStatus err = noErr;

    walk.program = program;
    walk.user = user;
    walk.why = why;
    walk.whySize = whySize;
    walk.links = 0;
    why[0] = 0;
    if (program[0] != '/') return Refuse(&walk, program, "is not an absolute path");
    if (strlen(program) >= PATH_MAX) return Refuse(&walk, "the path", "is too long");
    strcpy(walk.rest, program);
    err = OpenRoot(&walk, &dirFd);
    if (err != noErr) goto out;
    for (;;) {
        char *name = walk.rest;
        while (*name == '/') name++;
        char *slash = strchr(name, '/');
        const char *remaining = slash != NULL ? slash + 1 : "";
        while (*remaining == '/') remaining++;
        if (slash != NULL) *slash = 0;
        char item[PATH_MAX + 32];
        char itemName[sizeof(item) + 32];
        struct stat info;

        if (name[0] == 0) {  // the path ends at a folder
            err = Refuse(&walk, walk.walked, "is a folder, not a program");
            goto out;
        }
        if (strcmp(name, ".") == 0) {
            memmove(walk.rest, remaining, strlen(remaining) + 1);
            continue;
        }
        if (strcmp(name, "..") == 0) {
            char *last = strrchr(walk.walked, '/');
            if (last != NULL && last != walk.walked) *last = 0;
            if (last == walk.walked) walk.walked[1] = 0;
            snprintf(item, sizeof(item), "%s", walk.walked);
        } else if (!JoinName(walk.walked, name, item, sizeof(item))) {
            err = Refuse(&walk, "the path", "is too long");
            goto out;
        }
        fd = openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &info) != 0) {
            char reason[96];
            snprintf(reason, sizeof(reason), "cannot be opened (%s)", strerror(errno));
            err = Refuse(&walk, item, reason);
            goto out;
        }
        const char *kind = S_ISLNK(info.st_mode)   ? "the symbolic link "
                           : S_ISDIR(info.st_mode) ? "the folder "
                                                   : "";
        snprintf(itemName, sizeof(itemName), "%s%s", kind, item);
        err = CheckOwnerAndMode(&walk, itemName, &info);
        if (err != noErr) goto out;
        if (S_ISLNK(info.st_mode)) {
            char remainingCopy[sizeof(walk.rest)];
            strcpy(remainingCopy, remaining);
            err = FollowLink(&walk, fd, itemName, remainingCopy, &dirFd);
            SysCloseOwned(&fd);
            if (err != noErr) goto out;
            continue;
        }
        if (remaining[0] == 0) {
            if (!S_ISREG(info.st_mode)) {
                err = Refuse(&walk, item, "is not a regular file");
                goto out;
            }
            struct stat now;
            readable = ReopenForReading(dirFd, name, &info, &now);
            if (readable < 0) {
                err = Refuse(&walk, item, "cannot be read");
                goto out;
            }
            err = CheckOwnerAndMode(&walk, item, &now);
            if (err != noErr) goto out;
            err = CheckInterpreter(&walk, readable, depth, item);
            if (err != noErr) goto out;
            *programFd = readable;  // the caller's now
            readable = -1;
            goto out;
        }
        if (!S_ISDIR(info.st_mode)) {
            err = Refuse(&walk, item, "is not a folder");
            goto out;
        }
        strcpy(walk.walked, item);
        memmove(walk.rest, remaining, strlen(remaining) + 1);
        SysCloseOwned(&dirFd);
        dirFd = fd;
        fd = -1;
    }

out:
    SysCloseOwned(&readable);
    SysCloseOwned(&fd);
    SysCloseOwned(&dirFd);
    return err;
}

}  // namespace

OSStatus AuthOpenCheckedProgram(const char *program, uid_t user, int *programFd, char *why,
                                size_t whySize) {
    TrelAssert(program != NULL && programFd != NULL && *programFd == -1);
    TrelAssert(why != NULL && whySize > 0);
    OSStatus err = OpenChecked(program, user, 0, programFd, why, whySize);
    TrelAssert((err == noErr) == (*programFd >= 0));
    return err;
}

OSStatus AuthExecuteCheckedProgram(int programFd, char *const argv[], char *const envp[]) {
    execveat(programFd, "", argv, envp, AT_EMPTY_PATH);
    // A script's interpreter reads it as /dev/fd/N, which the close-on-exec
    // descriptor would no longer be by then: the kernel says ENOENT. Only a
    // script keeps the descriptor open into the program.
    if (errno == ENOENT && fcntl(programFd, F_SETFD, 0) == 0) {
        execveat(programFd, "", argv, envp, AT_EMPTY_PATH);
    }
    return SysErrno();
}
