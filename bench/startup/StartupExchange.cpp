#include "StartupExchange.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Authorization.h"
#include "CoreFoundation.h"

std::string Beside(const char *name) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    self[length > 0 ? length : 0] = 0;
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

std::string ExchangeBytes() {
    AuthorizationRef auth = NULL;
    AuthorizationExternalForm form;
    memset(&form, 0, sizeof(form));
    if (AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth) == 0) {
        (void)AuthorizationMakeExternalForm(auth, &form);
        AuthorizationFree(auth, kAuthorizationFlagDefaults);
    }
    CFStringRef value = CFStringCreateWithCString(NULL, "ping", kCFStringEncodingUTF8);
    const void *key = CFSTR("Echo");
    const void *values = value;
    CFDictionaryRef request = CFDictionaryCreate(
        NULL, &key, &values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDataRef xml = CFPropertyListCreateXMLData(NULL, request);
    int32_t length = (int32_t)CFDataGetLength(xml);
    std::string bytes(form.bytes, sizeof(form.bytes));
    bytes.append((const char *)&length, 4);
    bytes.append((const char *)CFDataGetBytePtr(xml), (size_t)length);
    CFRelease(xml);
    CFRelease(request);
    CFRelease(value);
    return bytes;
}

// One run, spawned on a fresh socket pair with descriptor limit nofile (every
// descriptor the caller left without close-on-exec is inherited too): returns
// false when the program did not exit with 0 (echo) or exited at all
// abnormally.
// childMicros receives the child's own CPU time (user + system), which a
// loaded machine does not inflate the way it inflates wall time; childFaults
// its minor page faults, which load does not change at all (each costs
// microseconds on a virtual machine, so they explain much of the difference).
bool RunExchange(const std::string &path, rlim_t nofile, const std::string &input, bool readAll,
                 double *childMicros, long *childFaults) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // posix_spawn (vfork-like) so that the cost measured is the program's,
    // not the copying of this process; the descriptor limit is set here
    // around the spawn and inherited. The file actions are recorded first:
    // recording refuses (EBADF) a descriptor above the limit in force, and
    // with many inherited descriptors the pair's can be.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    bool recorded = posix_spawn_file_actions_adddup2(&actions, pair[1], 0) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, pair[1], 1) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, devNull, 2) == 0;
    struct rlimit saved;
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &saved);
    limit = saved;
    limit.rlim_cur = nofile < limit.rlim_max ? nofile : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    char *argv[] = {const_cast<char *>(path.c_str()), NULL};
    char *envp[] = {NULL};
    pid_t pid = -1;
    int spawned = recorded ? posix_spawn(&pid, path.c_str(), &actions, NULL, argv, envp) : EBADF;
    posix_spawn_file_actions_destroy(&actions);
    setrlimit(RLIMIT_NOFILE, &saved);
    if (spawned != 0) {
        close(pair[0]);
        close(pair[1]);
        close(devNull);
        return false;
    }
    close(pair[1]);
    close(devNull);
    if (!input.empty()) (void)send(pair[0], input.data(), input.size(), MSG_NOSIGNAL);
    shutdown(pair[0], SHUT_WR);
    char buffer[65536];
    ssize_t count;
    size_t total = 0;
    while (readAll && (count = read(pair[0], buffer, sizeof(buffer))) != 0) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        total += (size_t)count;
    }
    close(pair[0]);
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof(usage));
    wait4(pid, &status, 0, &usage);
    *childMicros = usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec +
                   usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
    if (childFaults != nullptr) *childFaults = usage.ru_minflt;
    return !readAll || (WIFEXITED(status) && WEXITSTATUS(status) == 0 && total > 0);
}
