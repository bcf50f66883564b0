// The grant store: a folder under /run that only root can enter.
//
// Folder kAuthStoreFolder: owned by root, mode 0700, created by privileged code
// when missing and refused when it is not exactly that (or is a link).
// Records, each written to a temporary name and renamed into place, owned by
// root, mode 0600, one link, fixed size; opened relative to the checked
// folder descriptor with O_NOFOLLOW:
// - "g-<uid>-<hex session>": a grant. Written only by the authenticator after
//   PAM accepted the real user's password (or for real user root). Holds the
//   user, the session, the level proved (user or admin) and the time
//   (CLOCK_BOOTTIME seconds) and its lifetime (the policy's timeout when it
//   was written). Counts for that user and session only while younger than
//   its lifetime and the timeout in force when it is read.
// - "r-<pid>": a privileged reference. Written by privileged code just before
//   it executes a program for AuthorizationExecuteWithPrivileges. Names the
//   process (ID and kernel start time, so a reused ID does not match), its real
//   user, the authorization's user and session, and the time. Consumed
//   (unlinked) by the first attempt to use it, valid or not.
// Every write first sweeps the whole folder, so that it stays bounded:
// expired and damaged records of any user or session go, remembered sessions
// whose session leader has ended go, and temporaries left by killed writers
// go. The sweep lists the folder through a descriptor of its own: a copy of
// the caller's would share a position that an earlier listing left at the
// end, and see nothing.
//
// Problems are said where the user sees them: a folder that cannot be used
// (not owned by root, not a folder, a symbolic link, no space to create it)
// and a record that cannot be written for lack of space (bytes or inodes)
// give one "Tessaline: ..." line on standard error naming the folder and the
// cause (standard error reaches the client, which shows it on failure).
//
// No empty or partial record can ever stand under a record's name: each is
// written whole under "t-<pid>" (O_EXCL, 0600) and only then renamed into
// place; a failed write removes the temporary. The caller's file-size limit
// cannot kill a writer half-way: SIGXFSZ is ignored around the write and the
// limit lifted for it (the writers hold effective user ID 0), both put back.
// Readers still refuse a record of any other size.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "AuthorizationInternal.h"
#include "SystemCalls.h"
#include "TrelAssert.h"

namespace {

const char kGrantMagic[8] = {'T', 's', 'G', 'r', 'a', 'n', 't', '2'};
const char kReferenceMagic[8] = {'T', 's', 'R', 'e', 'f', '0', '0', '1'};

struct GrantRecord {
    char magic[8];
    uint32_t uid;
    uint32_t level;
    uint8_t session[kAuthSessionLength];
    int64_t time;
    uint32_t lifetime;  // seconds
    uint32_t zero;
};

struct ReferenceRecord {
    char magic[8];
    uint32_t childUid;
    uint32_t authUid;
    int32_t pid;
    uint32_t zero;
    uint64_t startTime;
    uint8_t session[kAuthSessionLength];
    int64_t time;
};

// "s-<uid>-<tty>-<sid>-<leader start>": see AuthStoreHasRemembered.
const char kRememberedMagic[8] = {'T', 's', 'R', 'm', 'b', 'r', '0', '2'};

struct RememberedRecord {
    char magic[8];
    uint32_t uid;
    uint32_t level;
    uint64_t tty;
    uint32_t sid;
    uint32_t lifetime;  // seconds: the policy's timeout when it was written
    uint64_t leaderStart;
    int64_t time;
};

const uint32_t kLongestLifetime = kAuthMaxTimeoutMinutes * 60;

bool Fresh(int64_t time, int64_t lifetime) {
    int64_t now = AuthNow();
    return now >= 0 && time <= now && now - time < lifetime;
}

uint32_t Shorter(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Reads a record of exactly `size` bytes, refusing anything but a root-owned
// 0600 regular file with one link.
bool ReadRecord(int dirFd, const char *name, void *record, size_t size) {
    bool ok = false;
    struct stat info;
    int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
        (info.st_mode & 07777) == 0600 && info.st_nlink == 1 && info.st_size == (off_t)size) {
        ok = SysReadFully(fd, record, size, NULL) == noErr;
    }
    SysCloseOwned(&fd);
    return ok;
}

void TemporaryName(pid_t pid, char *out, size_t size) {
    snprintf(out, size, "t-%ld", (long)pid);
}

// One line on standard error; the writers and AuthStoreOpen hold no terminal.
// "Tessaline: <before><folder><after>.\n"
void Say(const char *before, const char *after) {
    char text[512];
    int length =
        snprintf(text, sizeof(text), "Tessaline: %s%s%s.\n", before, kAuthStoreFolder, after);
    if (length > 0) {
        size_t count = (size_t)length < sizeof(text) ? (size_t)length : sizeof(text) - 1;
        (void)SysWriteFully(2, text, count, NULL);
    }
}

bool IsNoSpace(OSStatus err) {
    return err == ENOSPC || err == EDQUOT;
}

void SayFull(const char *what) {
    char after[256];
    snprintf(after, sizeof(after),
             " is full (no space left on its file system, bytes or inodes): %s", what);
    Say("the grant store ", after);
}

bool GrantIsStale(int dirFd, const char *name) {
    GrantRecord grant;
    return !ReadRecord(dirFd, name, &grant, sizeof(grant)) ||
           memcmp(grant.magic, kGrantMagic, sizeof(kGrantMagic)) != 0 ||
           !Fresh(grant.time, Shorter(grant.lifetime, kLongestLifetime));
}

// True when no process has this ID, or the one that has it started at
// another time (startTime NULL: any process counts). False when /proc
// cannot tell.
bool ProcessEnded(int64_t pid, const uint64_t *startTime) {
    SysProcessStat stat;
    if (pid <= 0 || pid > INT32_MAX) return true;
    OSStatus err = SysReadProcessStat((pid_t)pid, &stat);
    return err == ENOENT || err == ESRCH ||
           (err == noErr && startTime != NULL && stat.startTime != *startTime);
}

// Also stale once the process it names has ended: no one can consume it then
// (a program that never asks for its reference, sudo among them, leaves one
// behind on every start).
bool ReferenceIsStale(int dirFd, const char *name) {
    ReferenceRecord reference;
    return !ReadRecord(dirFd, name, &reference, sizeof(reference)) ||
           memcmp(reference.magic, kReferenceMagic, sizeof(kReferenceMagic)) != 0 ||
           !Fresh(reference.time, kAuthReferenceSeconds) ||
           ProcessEnded(reference.pid, &reference.startTime);
}

// Also stale once its session is over: the leader's process ID is gone or
// names a later process (its start time differs). Where /proc cannot tell,
// the record waits for its time.
bool RememberedIsStale(int dirFd, const char *name) {
    RememberedRecord record;
    if (!ReadRecord(dirFd, name, &record, sizeof(record)) ||
        memcmp(record.magic, kRememberedMagic, sizeof(kRememberedMagic)) != 0 ||
        !Fresh(record.time, Shorter(record.lifetime, kLongestLifetime))) {
        return true;
    }
    return ProcessEnded(record.sid, &record.leaderStart);
}

// A temporary left by a writer ("t-<pid>") that was killed before its rename:
// its writer is gone, or it is older than any write takes.
bool TemporaryIsStale(int dirFd, const char *name) {
    struct stat info;
    struct timespec wall;
    uint64_t writer = 0;
    if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (AuthParseUnsigned(name + 2, INT32_MAX, &writer) && ProcessEnded((int64_t)writer, NULL)) {
        return true;
    }
    return clock_gettime(CLOCK_REALTIME, &wall) == 0 &&
           wall.tv_sec - info.st_mtim.tv_sec > (time_t)kAuthReferenceSeconds;
}

// Removes every stale record of every user and session (see the top).
void SweepStore(int dirFd) {
    // A listing of its own: never a copy of dirFd, whose position it would share.
    int own = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = own >= 0 ? fdopendir(own) : NULL;
    if (dir != NULL) own = -1;  // the listing owns it now
    struct dirent *entry;
    while (dir != NULL && (entry = readdir(dir)) != NULL) {
        const char *name = entry->d_name;
        bool stale = false;
        if (strncmp(name, "g-", 2) == 0) {
            stale = GrantIsStale(dirFd, name);
        } else if (strncmp(name, "r-", 2) == 0) {
            stale = ReferenceIsStale(dirFd, name);
        } else if (strncmp(name, "s-", 2) == 0) {
            stale = RememberedIsStale(dirFd, name);
        } else if (strncmp(name, "t-", 2) == 0) {
            stale = TemporaryIsStale(dirFd, name);
        }
        if (stale) (void)unlinkat(dirFd, name, 0);  // a concurrent sweep may have won
    }
    if (dir != NULL) {
        int junk = closedir(dir);
        TrelAssert(junk == 0);
    }
    SysCloseOwned(&own);
}
// What LiftSizeLimit changed, for RestoreSizeLimit.
struct SizeLimitState {
    struct sigaction xfsz;
    struct rlimit limit;
    bool xfszSaved;
    bool limitSaved;
};

// An over-limit write must fail (EFBIG) rather than kill the writer half-way,
// and a record must be writable under any limit the caller chose: SIGXFSZ is
// ignored and, when the soft limit is below the record, the limit is lifted.
// Lifting the hard limit needs privilege, which the writers hold; when it
// fails the write itself reports the limit.
OSStatus LiftSizeLimit(size_t size, SizeLimitState *state) {
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGXFSZ, &ignore, &state->xfsz) != 0) return SysErrno();
    state->xfszSaved = true;
    if (getrlimit(RLIMIT_FSIZE, &state->limit) != 0) return SysErrno();
    state->limitSaved = true;
    if (state->limit.rlim_cur < (rlim_t)size) {
        struct rlimit lifted = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &lifted) != 0) {
            lifted.rlim_cur = lifted.rlim_max = state->limit.rlim_max;
            (void)setrlimit(RLIMIT_FSIZE, &lifted);  // the write reports what is left
        }
    }
    return noErr;
}

void RestoreSizeLimit(const SizeLimitState *state) {
    // Lowering a limit, and putting a disposition back, cannot fail.
    if (state->limitSaved) {
        int junk = setrlimit(RLIMIT_FSIZE, &state->limit);
        TrelAssert(junk == 0);
    }
    if (state->xfszSaved) {
        int junk = sigaction(SIGXFSZ, &state->xfsz, NULL);
        TrelAssert(junk == 0);
    }
}

// Writes a record whole under a temporary name and renames it into place, so
// that `name` never holds an empty or partial record.
OSStatus WriteRecord(int dirFd, const char *name, const void *record, size_t size) {
    OSStatus err = noErr;
    SizeLimitState limits;
    char temp[32];
    bool created = false;
    int fd = -1;

    memset(&limits, 0, sizeof(limits));
    TemporaryName(getpid(), temp, sizeof(temp));
    (void)unlinkat(dirFd, temp, 0);  // left by a process that died with our ID
    err = LiftSizeLimit(size, &limits);
    if (err != noErr) goto out;
    fd = openat(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = SysErrno();
        goto out;
    }
    created = true;
    if (fchmod(fd, 0600) != 0) {  // whatever the umask
        err = SysErrno();
        goto out;
    }
    err = SysWriteFully(fd, record, size, NULL);
    if (err != noErr) goto out;
    err = SysClose(fd);
    fd = -1;
    if (err != noErr) goto out;
    if (renameat(dirFd, temp, dirFd, name) != 0) err = SysErrno();

out:
    SysCloseOwned(&fd);
    if (err != noErr && created) {
        int junk = unlinkat(dirFd, temp, 0);
        TrelAssert(junk == 0);
    }
    RestoreSizeLimit(&limits);
    if (IsNoSpace(err)) return ENOSPC;
    return err == noErr ? noErr : errAuthorizationInternal;
}

void ReferenceName(pid_t pid, char *out, size_t size) {
    snprintf(out, size, "r-%ld", (long)pid);
}

}  // namespace

int64_t AuthNow(void) {
    struct timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
    return (int64_t)now.tv_sec;
}

void AuthStoreGrantName(uint32_t uid, const uint8_t *session, char *out, size_t size) {
    char hex[2 * kAuthSessionLength + 1];
    AuthHexEncode(session, kAuthSessionLength, hex);
    snprintf(out, size, "g-%u-%s", (unsigned)uid, hex);
}

namespace {

// Why the folder cannot be used, for the line the user sees.
void SayUnusable(OSStatus err, const struct stat *info) {
    char detail[160];
    struct stat link;
    if (err == ENOSPC || err == EDQUOT) {
        snprintf(detail, sizeof(detail),
                 "it cannot be created: no space left on its file system (bytes or inodes)");
    } else if (info != NULL && info->st_uid != 0) {
        snprintf(detail, sizeof(detail), "it is owned by user %u, not by root",
                 (unsigned)info->st_uid);
    } else if (info != NULL) {
        snprintf(detail, sizeof(detail), "its mode is %04o, not 0700",
                 (unsigned)(info->st_mode & 07777));
    } else if (lstat(kAuthStoreFolder, &link) == 0 && S_ISLNK(link.st_mode)) {
        snprintf(detail, sizeof(detail), "it is a symbolic link, not a folder");
    } else if (lstat(kAuthStoreFolder, &link) == 0 && !S_ISDIR(link.st_mode)) {
        snprintf(detail, sizeof(detail), "it is not a folder");
    } else {
        snprintf(detail, sizeof(detail), "%s", strerror(err));
    }
    char after[200];
    snprintf(after, sizeof(after), ": %s", detail);
    Say("cannot use the grant store ", after);
}

}  // namespace

OSStatus AuthStoreOpen(bool create, int *dirFd) {
    OSStatus err = noErr;
    struct stat info;
    bool haveInfo = false;
    int fd = -1;

    if (create && mkdir(kAuthStoreFolder, 0700) != 0 && errno != EEXIST) {
        err = SysErrno();
        goto out;
    }
    fd = open(kAuthStoreFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = SysErrno();
        goto out;
    }
    if (fstat(fd, &info) != 0) {
        err = SysErrno();
        goto out;
    }
    haveInfo = true;
    if (info.st_uid != 0) {
        err = EPERM;
        goto out;
    }
    // A root-owned folder with a wider mode was made by root (an install
    // script's mkdir): privileged code narrows it, everyone else refuses it.
    if ((info.st_mode & 077) != 0 && (!create || fchmod(fd, 0700) != 0)) {
        err = EPERM;
        goto out;
    }
    *dirFd = fd;
    fd = -1;
out:
    SysCloseOwned(&fd);
    // The writers (create) say why; a reader finds no grants, and a missing
    // folder is only a store not made yet.
    if (err != noErr && create) SayUnusable(err, haveInfo ? &info : NULL);
    if (IsNoSpace(err)) return ENOSPC;
    return err == noErr ? noErr : errAuthorizationInternal;
}

bool AuthStoreHasGrant(int dirFd, uint32_t uid, const uint8_t *session, uint32_t level,
                       uint32_t timeoutSeconds) {
    char name[96];
    GrantRecord grant;
    AuthStoreGrantName(uid, session, name, sizeof(name));
    if (!ReadRecord(dirFd, name, &grant, sizeof(grant))) return false;
    return memcmp(grant.magic, kGrantMagic, sizeof(kGrantMagic)) == 0 && grant.uid == uid &&
           memcmp(grant.session, session, kAuthSessionLength) == 0 && grant.level >= level &&
           grant.level <= kAuthLevelAdmin &&
           Fresh(grant.time, Shorter(Shorter(grant.lifetime, timeoutSeconds), kLongestLifetime));
}

OSStatus AuthStoreWriteGrant(int dirFd, uint32_t uid, const uint8_t *session, uint32_t level,
                             uint32_t lifetimeSeconds) {
    char name[96];
    GrantRecord grant;
    SweepStore(dirFd);
    if (lifetimeSeconds == 0) return noErr;  // nothing is remembered
    memset(&grant, 0, sizeof(grant));
    memcpy(grant.magic, kGrantMagic, sizeof(kGrantMagic));
    grant.uid = uid;
    grant.level = level;
    memcpy(grant.session, session, kAuthSessionLength);
    grant.time = AuthNow();
    grant.lifetime = Shorter(lifetimeSeconds, kLongestLifetime);
    if (grant.time < 0) return errAuthorizationInternal;
    AuthStoreGrantName(uid, session, name, sizeof(name));
    OSStatus err = WriteRecord(dirFd, name, &grant, sizeof(grant));
    if (err == ENOSPC) SayFull("this authentication is not remembered");
    return err;
}

void AuthStoreForgetGrant(int dirFd, uint32_t uid, const uint8_t *session) {
    char name[96];
    AuthStoreGrantName(uid, session, name, sizeof(name));
    (void)unlinkat(dirFd, name, 0);
}

bool AuthProcessStartTime(uint64_t *startTime) {
    SysProcessStat self;
    if (SysReadProcessStat(0, &self) != noErr) return false;
    *startTime = self.startTime;
    return true;
}

void AuthStoreForgetProcess(int dirFd, pid_t pid) {
    char name[32];
    ReferenceName(pid, name, sizeof(name));
    (void)unlinkat(dirFd, name, 0);  // ENOENT: it never got that far
    TemporaryName(pid, name, sizeof(name));
    (void)unlinkat(dirFd, name, 0);
}

void AuthStoreSweep(int dirFd) {
    SweepStore(dirFd);
}

OSStatus AuthStoreWriteReference(int dirFd, const AuthForm *form, uint32_t childUid) {
    char name[64];
    ReferenceRecord reference;
    memset(&reference, 0, sizeof(reference));
    memcpy(reference.magic, kReferenceMagic, sizeof(kReferenceMagic));
    reference.childUid = childUid;
    reference.authUid = form->uid;
    reference.pid = (int32_t)getpid();
    if (!AuthProcessStartTime(&reference.startTime)) return errAuthorizationInternal;
    memcpy(reference.session, form->session, kAuthSessionLength);
    reference.time = AuthNow();
    if (reference.time < 0) return errAuthorizationInternal;
    ReferenceName(getpid(), name, sizeof(name));
    OSStatus err = WriteRecord(dirFd, name, &reference, sizeof(reference));
    if (err == ENOSPC) SayFull("the program's authorization reference cannot be kept");
    return err;
}

OSStatus AuthStoreConsumeReference(int dirFd, const AuthForm *form, uint32_t childUid) {
    char name[64];
    ReferenceRecord reference;
    uint64_t startTime = 0;
    ReferenceName(getpid(), name, sizeof(name));
    bool read = ReadRecord(dirFd, name, &reference, sizeof(reference));
    (void)unlinkat(dirFd, name, 0);  // one shot, whatever it held
    if (!read || !AuthProcessStartTime(&startTime)) return errAuthorizationInvalidRef;
    bool valid = memcmp(reference.magic, kReferenceMagic, sizeof(kReferenceMagic)) == 0 &&
                 reference.pid == (int32_t)getpid() && reference.startTime == startTime &&
                 reference.childUid == childUid && reference.authUid == form->uid &&
                 memcmp(reference.session, form->session, kAuthSessionLength) == 0 &&
                 Fresh(reference.time, kAuthReferenceSeconds);
    return valid ? noErr : errAuthorizationInvalidRef;
}

// --- Remembered terminal sessions ("s-<uid>-<tty>-<sid>-<leader start>").
// Written only by the authenticator after PAM accepted the real user's
// password on that terminal session. Holds the key, the level proved, the
// time (CLOCK_BOOTTIME seconds) and the timeout in force. Counts only for
// exactly that key while younger than that timeout and the one in force when
// it is read; swept when expired or when its session has ended.

void AuthStoreRememberedName(const AuthTerminalSession *key, char *out, size_t size) {
    snprintf(out, size, "s-%u-%llu-%u-%llu", (unsigned)key->uid, (unsigned long long)key->tty,
             (unsigned)key->sid, (unsigned long long)key->leaderStart);
}

bool AuthStoreHasRemembered(int dirFd, const AuthTerminalSession *key, uint32_t level,
                            uint32_t timeoutSeconds) {
    char name[128];
    RememberedRecord record;
    if (timeoutSeconds == 0) return false;
    AuthStoreRememberedName(key, name, sizeof(name));
    if (!ReadRecord(dirFd, name, &record, sizeof(record))) return false;
    return memcmp(record.magic, kRememberedMagic, sizeof(kRememberedMagic)) == 0 &&
           record.uid == key->uid && record.tty == key->tty && record.sid == key->sid &&
           record.leaderStart == key->leaderStart && record.level >= level &&
           record.level <= kAuthLevelAdmin &&
           Fresh(record.time, Shorter(Shorter(record.lifetime, timeoutSeconds), kLongestLifetime));
}

uint32_t AuthStoreRememberedSecondsLeft(int dirFd, const AuthTerminalSession *key,
                                        uint32_t timeoutSeconds) {
    int64_t now = AuthNow();
    if (!AuthStoreHasRemembered(dirFd, key, kAuthLevelUser, timeoutSeconds) || now < 0) return 0;
    char name[128];
    RememberedRecord record;
    AuthStoreRememberedName(key, name, sizeof(name));
    if (!ReadRecord(dirFd, name, &record, sizeof(record)) || record.time > now) return 0;
    int64_t lifetime = Shorter(Shorter(record.lifetime, timeoutSeconds), kLongestLifetime);
    int64_t left = lifetime - (now - record.time);
    return left > 0 ? (uint32_t)left : 0;
}

OSStatus AuthStoreWriteRemembered(int dirFd, const AuthTerminalSession *key, uint32_t level,
                                  uint32_t timeoutSeconds) {
    char name[128];
    RememberedRecord record;
    memset(&record, 0, sizeof(record));
    memcpy(record.magic, kRememberedMagic, sizeof(kRememberedMagic));
    record.uid = key->uid;
    record.level = level;
    record.tty = key->tty;
    record.sid = key->sid;
    record.leaderStart = key->leaderStart;
    record.lifetime = Shorter(timeoutSeconds, kLongestLifetime);
    record.time = AuthNow();
    if (record.time < 0) return errAuthorizationInternal;
    SweepStore(dirFd);
    if (timeoutSeconds == 0) return noErr;  // nothing is remembered
    AuthStoreRememberedName(key, name, sizeof(name));
    OSStatus err = WriteRecord(dirFd, name, &record, sizeof(record));
    if (err == ENOSPC) SayFull("this terminal session is not remembered");
    return err;
}

void AuthStoreForgetRemembered(int dirFd, const AuthTerminalSession *key) {
    char name[128];
    AuthStoreRememberedName(key, name, sizeof(name));
    (void)unlinkat(dirFd, name, 0);
}
