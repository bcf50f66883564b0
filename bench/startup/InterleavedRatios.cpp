// Ratios that a loaded machine cannot fake: each pair of programs (or of
// inherited states) is run alternately, A B A B ..., in one process, and the
// medians of the wall times are compared. Whatever else the machine is doing
// then weighs on both sides alike.
//
//   round trip: one request through the test tool against the static C floor
//               (both spawned, fed the form and one echo request, read to the
//               end, waited for), at descriptor limits 256 and 20,000;
//   descriptors: the tool's start-up (end of input at its first read) with 500
//               inherited descriptors against the same with only 0, 1 and 2,
//               at descriptor limits 256 and 20,000.
//
// Usage: interleaved_ratios [rounds]   (default 400 rounds per pair)
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Authorization.h"
#include "CoreFoundation.h"

namespace {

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

struct Run {
    std::string path;
    std::string input;   // empty: start-up only (end of input at the first read)
    int inheritedExtra;  // descriptors from 3 up left open across exec
    rlim_t nofile;
};

double NowMicros() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

struct Timing {
    double wall;      // spawn to reaped, microseconds
    double childCPU;  // the child's own user + system time, microseconds
};

// One spawn, exchange and wait; false when the program did not end as it
// should.
bool TimeOnce(const Run &run, Timing *timing) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<int> extra;
    for (int i = 0; i < run.inheritedExtra; i++) extra.push_back(open("/dev/null", O_RDONLY));
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = std::min(run.nofile, limit.rlim_max);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    posix_spawn_file_actions_adddup2(&actions, devNull, 2);
    char *argv[] = {const_cast<char *>(run.path.c_str()), NULL};
    char *envp[] = {NULL};
    pid_t pid = -1;

    double start = NowMicros();
    setrlimit(RLIMIT_NOFILE, &limit);
    int spawned = posix_spawn(&pid, run.path.c_str(), &actions, NULL, argv, envp);
    setrlimit(RLIMIT_NOFILE, &saved);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    close(devNull);
    if (spawned != 0) {
        close(pair[0]);
        for (int fd : extra) close(fd);
        return false;
    }
    if (!run.input.empty()) (void)send(pair[0], run.input.data(), run.input.size(), MSG_NOSIGNAL);
    shutdown(pair[0], SHUT_WR);
    char buffer[65536];
    size_t total = 0;
    for (ssize_t count; (count = read(pair[0], buffer, sizeof(buffer))) != 0;) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        total += (size_t)count;
    }
    close(pair[0]);
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof(usage));
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    timing->wall = NowMicros() - start;
    timing->childCPU = usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec +
                       usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
    for (int fd : extra) close(fd);  // outside the timed part, like their opening
    return run.input.empty() ? WIFEXITED(status)
                             : (WIFEXITED(status) && WEXITSTATUS(status) == 0 && total > 0);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs a and b alternately; prints the medians of both and b / a, for the
// wall time and for the children's own CPU time (which other load on the
// machine inflates less).
bool ComparePair(const char *name, const Run &a, const Run &b, int rounds) {
    std::vector<double> wallA, wallB, cpuA, cpuB;
    for (int round = -10; round < rounds; round++) {  // ten rounds to warm up
        Timing ta, tb;
        if (!TimeOnce(a, &ta) || !TimeOnce(b, &tb)) {
            fprintf(stderr, "%s: a run failed\n", name);
            return false;
        }
        if (round < 0) continue;
        wallA.push_back(ta.wall);
        wallB.push_back(tb.wall);
        cpuA.push_back(ta.childCPU);
        cpuB.push_back(tb.childCPU);
    }
    printf("%-40s wall %8.1f %8.1f us ratio %.3f   child CPU %7.1f %7.1f us ratio %.3f\n", name,
           Median(wallA), Median(wallB), Median(wallB) / Median(wallA), Median(cpuA), Median(cpuB),
           Median(cpuB) / Median(cpuA));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 400;
    std::string floorPath = Beside("startup_floor");
    std::string toolPath = Beside("../../tests/spine/SpineTestTool");
    std::string exchange = ExchangeBytes();
    bool ok = true;

    printf("pairs (a then b), medians of a and b and the ratio b / a\n");
    for (rlim_t nofile : {(rlim_t)256, (rlim_t)20000}) {
        std::string suffix = " nofile " + std::to_string((unsigned long)nofile);
        ok &= ComparePair(("round trip: floor, tool" + suffix).c_str(),
                          Run{floorPath, exchange, 0, nofile}, Run{toolPath, exchange, 0, nofile},
                          rounds);
        ok &= ComparePair(("tool start-up: 3, 500 descriptors" + suffix).c_str(),
                          Run{toolPath, "", 0, nofile}, Run{toolPath, "", 497, nofile}, rounds);
    }
    return ok ? 0 : 1;
}
