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
//   (CLOCK_BOOTTIME seconds). Counts for that user and session only while
//   younger than kAuthGrantSeconds.
// - "r-<pid>": a privileged reference. Written by privileged code just before
//   it executes a program for AuthorizationExecuteWithPrivileges. Names the
//   process (ID and kernel start time, so a reused ID does not match), its real
//   user, the authorization's user and session, and the time. Consumed
//   (unlinked) by the first attempt to use it, valid or not.
// Stale records are swept whenever a record is written.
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

const char kGrantMagic[8] = {'T', 's', 'G', 'r', 'a', 'n', 't', '1'};
const char kReferenceMagic[8] = {'T', 's', 'R', 'e', 'f', '0', '0', '1'};

struct GrantRecord {
    char magic[8];
    uint32_t uid;
    uint32_t level;
    uint8_t session[kAuthSessionLength];
    int64_t time;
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

bool Fresh(int64_t time, int64_t lifetime) {
    int64_t now = AuthNow();
    return now >= 0 && time <= now && now - time < lifetime;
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

void SweepStale(int dirFd) {
    DIR *dir = NULL;
    struct dirent *entry;
    int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) dir = fdopendir(copy);
    if (dir != NULL) copy = -1;  // the listing owns it now
    while (dir != NULL && (entry = readdir(dir)) != NULL) {
        const char *name = entry->d_name;
        bool stale = false;
        if (strncmp(name, "g-", 2) == 0) {
            GrantRecord grant;
            stale = !ReadRecord(dirFd, name, &grant, sizeof(grant)) ||
                    !Fresh(grant.time, kAuthGrantSeconds);
        } else if (strncmp(name, "r-", 2) == 0) {
            ReferenceRecord reference;
            stale = !ReadRecord(dirFd, name, &reference, sizeof(reference)) ||
                    !Fresh(reference.time, kAuthReferenceSeconds);
        } else if (strncmp(name, "t-", 2) == 0) {
            // A temporary left by a writer that was killed before its rename.
            struct stat info;
            struct timespec wall;
            stale = fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    clock_gettime(CLOCK_REALTIME, &wall) == 0 &&
                    wall.tv_sec - info.st_mtim.tv_sec > (time_t)kAuthReferenceSeconds;
        }
        if (stale) (void)unlinkat(dirFd, name, 0);  // a concurrent sweep may have won
    }
    if (dir != NULL) {
        int junk = closedir(dir);
        TrelAssert(junk == 0);
    }
    SysCloseOwned(&copy);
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
    if (sigaction(SIGXFSZ, &ignore, &state->xfsz) != 0) return errno;
    state->xfszSaved = true;
    if (getrlimit(RLIMIT_FSIZE, &state->limit) != 0) return errno;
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
    if (err == noErr) {
        fd = openat(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) err = errno;
        created = fd >= 0;
    }
    if (err == noErr && fchmod(fd, 0600) != 0) err = errno;  // whatever the umask
    if (err == noErr) err = SysWriteFully(fd, record, size, NULL);
    if (err == noErr) {
        err = SysClose(fd);
        fd = -1;
    }
    if (err == noErr && renameat(dirFd, temp, dirFd, name) != 0) err = errno;

    SysCloseOwned(&fd);
    if (err != noErr && created) {
        int junk = unlinkat(dirFd, temp, 0);
        TrelAssert(junk == 0);
    }
    RestoreSizeLimit(&limits);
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

OSStatus AuthStoreOpen(bool create, int *dirFd) {
    OSStatus err = noErr;
    struct stat info;
    int fd = -1;

    if (create && mkdir(kAuthStoreFolder, 0700) != 0 && errno != EEXIST) err = errno;
    if (err == noErr) {
        fd = open(kAuthStoreFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) err = errno;
    }
    if (err == noErr && fstat(fd, &info) != 0) err = errno;
    if (err == noErr && info.st_uid != 0) err = EPERM;
    // A root-owned folder with a wider mode was made by root (an install
    // script's mkdir): privileged code narrows it, everyone else refuses it.
    if (err == noErr && (info.st_mode & 077) != 0 && (!create || fchmod(fd, 0700) != 0)) {
        err = EPERM;
    }

    if (err == noErr) {
        *dirFd = fd;
        fd = -1;
    }
    SysCloseOwned(&fd);
    return err == noErr ? noErr : errAuthorizationInternal;
}

bool AuthStoreHasGrant(int dirFd, uint32_t uid, const uint8_t *session, uint32_t level) {
    char name[96];
    GrantRecord grant;
    AuthStoreGrantName(uid, session, name, sizeof(name));
    if (!ReadRecord(dirFd, name, &grant, sizeof(grant))) return false;
    return memcmp(grant.magic, kGrantMagic, sizeof(kGrantMagic)) == 0 && grant.uid == uid &&
           memcmp(grant.session, session, kAuthSessionLength) == 0 && grant.level >= level &&
           grant.level <= kAuthLevelAdmin && Fresh(grant.time, kAuthGrantSeconds);
}

OSStatus AuthStoreWriteGrant(int dirFd, uint32_t uid, const uint8_t *session, uint32_t level) {
    char name[96];
    GrantRecord grant;
    memset(&grant, 0, sizeof(grant));
    memcpy(grant.magic, kGrantMagic, sizeof(kGrantMagic));
    grant.uid = uid;
    grant.level = level;
    memcpy(grant.session, session, kAuthSessionLength);
    grant.time = AuthNow();
    if (grant.time < 0) return errAuthorizationInternal;
    SweepStale(dirFd);
    AuthStoreGrantName(uid, session, name, sizeof(name));
    return WriteRecord(dirFd, name, &grant, sizeof(grant));
}

void AuthStoreForgetGrant(int dirFd, uint32_t uid, const uint8_t *session) {
    char name[96];
    AuthStoreGrantName(uid, session, name, sizeof(name));
    (void)unlinkat(dirFd, name, 0);
}

bool AuthProcessStartTime(uint64_t *startTime) {
    AuthProcStat self;
    if (AuthReadProcStat(0, &self) != noErr) return false;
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
    SweepStale(dirFd);
    ReferenceName(getpid(), name, sizeof(name));
    return WriteRecord(dirFd, name, &reference, sizeof(reference));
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
// password on that terminal session. Holds the key, the level proved and the
// time (CLOCK_BOOTTIME seconds). Counts only for exactly that key while
// younger than the policy's timeout; swept (with the timeout in force) when
// one is written.

namespace {

const char kRememberedMagic[8] = {'T', 's', 'R', 'm', 'b', 'r', '0', '1'};

struct RememberedRecord {
    char magic[8];
    uint32_t uid;
    uint32_t level;
    uint64_t tty;
    uint32_t sid;
    uint32_t zero;
    uint64_t leaderStart;
    int64_t time;
};

void SweepRemembered(int dirFd, uint32_t timeoutSeconds) {
    int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    DIR *dir = fdopendir(copy);
    if (dir == NULL) {
        SysCloseOwned(&copy);
        return;
    }
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strncmp(entry->d_name, "s-", 2) != 0) continue;
        RememberedRecord record;
        if (!ReadRecord(dirFd, entry->d_name, &record, sizeof(record)) ||
            !Fresh(record.time, timeoutSeconds)) {
            (void)unlinkat(dirFd, entry->d_name, 0);
        }
    }
    (void)closedir(dir);  // closes the copy
}

}  // namespace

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
           record.level <= kAuthLevelAdmin && Fresh(record.time, timeoutSeconds);
}

uint32_t AuthStoreRememberedSecondsLeft(int dirFd, const AuthTerminalSession *key,
                                        uint32_t timeoutSeconds) {
    int64_t now = AuthNow();
    if (!AuthStoreHasRemembered(dirFd, key, kAuthLevelUser, timeoutSeconds) || now < 0) return 0;
    char name[128];
    RememberedRecord record;
    AuthStoreRememberedName(key, name, sizeof(name));
    if (!ReadRecord(dirFd, name, &record, sizeof(record)) || record.time > now) return 0;
    int64_t left = (int64_t)timeoutSeconds - (now - record.time);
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
    record.time = AuthNow();
    if (record.time < 0) return errAuthorizationInternal;
    SweepRemembered(dirFd, timeoutSeconds);
    AuthStoreRememberedName(key, name, sizeof(name));
    return WriteRecord(dirFd, name, &record, sizeof(record));
}

void AuthStoreForgetRemembered(int dirFd, const AuthTerminalSession *key) {
    char name[128];
    AuthStoreRememberedName(key, name, sizeof(name));
    (void)unlinkat(dirFd, name, 0);
}
