// LD_PRELOAD interposer for the start-up stage tests: makes one system call
// of one start-up stage fail for real. SPINE_FAIL="<call>:<errno>" names it;
// it is read before main, since the first stages empty the environment.
//   readlink, realpath  (both: stage 0, the executable's path)
//   sigprocmask         (stage 4)
//   chdir               (stage 8)
//   setitimer           (stage 9, the first call)
// With _FORTIFY_SOURCE and optimisation the compiler calls the checking
// variants (__readlink_chk, __realpath_chk) wherever it knows the buffer's
// size, so those fail the same way: the injection must not depend on the
// build type. The tool under test is linked dynamically for this (a static
// program cannot be interposed).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

static char gFailCall[32];
static int gFailErrno;

__attribute__((constructor)) static void ReadFailSpec(void) {
    const char *spec = getenv("SPINE_FAIL");
    const char *colon;
    size_t length;

    if (spec != NULL && (colon = strchr(spec, ':')) != NULL) {
        length = (size_t)(colon - spec);
        if (length < sizeof(gFailCall)) {
            memcpy(gFailCall, spec, length);
            gFailCall[length] = 0;
            gFailErrno = atoi(colon + 1);
        }
    }
}

static int ShouldFail(const char *call) {
    return gFailErrno != 0 && strcmp(gFailCall, call) == 0;
}

ssize_t readlink(const char *path, char *buf, size_t size) {
    ssize_t (*real)(const char *, char *, size_t) =
        (ssize_t(*)(const char *, char *, size_t))dlsym(RTLD_NEXT, "readlink");
    if (ShouldFail("readlink") || ShouldFail("realpath")) {
        errno = gFailErrno;
        return -1;
    }
    return real(path, buf, size);
}

char *realpath(const char *path, char *resolved) {
    char *(*real)(const char *, char *) =
        (char *(*)(const char *, char *))dlsym(RTLD_NEXT, "realpath");
    if (ShouldFail("realpath")) {
        errno = gFailErrno;
        return NULL;
    }
    return real(path, resolved);
}

ssize_t __readlink_chk(const char *path, char *buf, size_t size, size_t bufferSize) {
    ssize_t (*real)(const char *, char *, size_t, size_t) =
        (ssize_t(*)(const char *, char *, size_t, size_t))dlsym(RTLD_NEXT, "__readlink_chk");
    if (ShouldFail("readlink") || ShouldFail("realpath")) {
        errno = gFailErrno;
        return -1;
    }
    return real(path, buf, size, bufferSize);
}

char *__realpath_chk(const char *path, char *resolved, size_t resolvedSize) {
    char *(*real)(const char *, char *, size_t) =
        (char *(*)(const char *, char *, size_t))dlsym(RTLD_NEXT, "__realpath_chk");
    if (ShouldFail("realpath")) {
        errno = gFailErrno;
        return NULL;
    }
    return real(path, resolved, resolvedSize);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old) {
    int (*real)(int, const sigset_t *, sigset_t *) =
        (int (*)(int, const sigset_t *, sigset_t *))dlsym(RTLD_NEXT, "sigprocmask");
    if (ShouldFail("sigprocmask") && how == SIG_SETMASK) {
        errno = gFailErrno;
        return -1;
    }
    return real(how, set, old);
}

int chdir(const char *path) {
    int (*real)(const char *) = (int (*)(const char *))dlsym(RTLD_NEXT, "chdir");
    if (ShouldFail("chdir")) {
        errno = gFailErrno;
        return -1;
    }
    return real(path);
}

int setitimer(__itimer_which_t which, const struct itimerval *value, struct itimerval *old) {
    int (*real)(__itimer_which_t, const struct itimerval *, struct itimerval *) =
        (int (*)(__itimer_which_t, const struct itimerval *, struct itimerval *))dlsym(RTLD_NEXT,
                                                                                       "setitimer");
    if (ShouldFail("setitimer") && which == ITIMER_REAL) {
        errno = gFailErrno;
        return -1;
    }
    return real(which, value, old);
}
