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
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "AuthorizationInternal.h"
#include "SystemCalls.h"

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
    ssize_t got;
    int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & 07777) != 0600 || info.st_nlink != 1 || info.st_size != (off_t)size) {
        goto out;
    }
    do {
        got = pread(fd, record, size, 0);
    } while (got < 0 && errno == EINTR);
    ok = got == (ssize_t)size;
out:
    close(fd);
    return ok;
}

void SweepStale(int dirFd) {
    int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    DIR *dir = fdopendir(copy);
    if (dir == NULL) {
        close(copy);
        return;
    }
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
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
            // A temporary left by a writer that died before its rename.
            struct stat info;
            struct timespec wall;
            stale = fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    clock_gettime(CLOCK_REALTIME, &wall) == 0 &&
                    wall.tv_sec - info.st_mtim.tv_sec > (time_t)kAuthReferenceSeconds;
        }
        if (stale) (void)unlinkat(dirFd, name, 0);
    }
    closedir(dir);
}

OSStatus WriteRecord(int dirFd, const char *name, const void *record, size_t size) {
    OSStatus status = errAuthorizationInternal;
    char temp[64];
    ssize_t done;
    int fd;
    snprintf(temp, sizeof(temp), "t-%ld", (long)getpid());
    (void)unlinkat(dirFd, temp, 0);  // left by a process that died with our ID
    fd = openat(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errAuthorizationInternal;
    if (fchmod(fd, 0600) != 0) goto out;
    do {
        done = pwrite(fd, record, size, 0);
    } while (done < 0 && errno == EINTR);
    if (done != (ssize_t)size) goto out;
    if (renameat(dirFd, temp, dirFd, name) != 0) goto out;
    status = noErr;
out:
    close(fd);
    if (status != noErr) (void)unlinkat(dirFd, temp, 0);
    return status;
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
    struct stat info;
    if (create && mkdir(kAuthStoreFolder, 0700) != 0 && errno != EEXIST) {
        return errAuthorizationInternal;
    }
    int fd = open(kAuthStoreFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errAuthorizationInternal;
    if (fstat(fd, &info) != 0 || info.st_uid != 0) {
        close(fd);
        return errAuthorizationInternal;
    }
    // A root-owned folder with a wider mode was made by root (an install
    // script's mkdir): privileged code narrows it, everyone else refuses it.
    if ((info.st_mode & 077) != 0 && (!create || fchmod(fd, 0700) != 0)) {
        close(fd);
        return errAuthorizationInternal;
    }
    *dirFd = fd;
    return noErr;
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
    char text[1024];
    ssize_t got;
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    do {
        got = read(fd, text, sizeof(text) - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    // The command name may hold anything, ")" included: start after the last.
    char *p = strrchr(text, ')');
    if (p == NULL) return false;
    p++;
    // Fields after the name start at field 3; the start time is field 22.
    for (int field = 3; field < 22; field++) {
        while (*p == ' ') p++;
        while (*p != ' ' && *p != '\0') p++;
    }
    while (*p == ' ') p++;
    char *end = p;
    while (*end >= '0' && *end <= '9') end++;
    if (end == p || (*end != ' ' && *end != '\0')) return false;
    *end = '\0';
    return AuthParseUnsigned(p, UINT64_MAX, startTime);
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
