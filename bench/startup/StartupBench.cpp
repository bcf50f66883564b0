// Start-up and round-trip cost of the tool, against a minimal static C
// program (the floor), at several descriptor limits.
//
//   Startup/<program>/<nofile>: spawn, the program meets end of input at its
//       first read and exits; the parent waits.
//   Echo/<program>/<nofile>: spawn, send form + one echo request, read the
//       whole response, wait.
//   LiteralCloseLoop/<limit>: what closing 3..limit-1 one by one costs (the
//       start-up loop as first written), for the limits the machine cannot
//       set (a close of a descriptor that is not open costs the same whatever
//       the limit).
// Programs: 0 the floor, 1 the test tool as linked for installation (static
// PIE in the default build), 2 its dynamically linked twin.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

std::string ProgramPath(int program) {
    switch (program) {
        case 0:
            return Beside("startup_floor");
        case 1:
            return Beside("../../tests/spine/SpineTestTool");
        default:
            return Beside("../../tests/spine/SpineTestToolDynamic");
    }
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

// One run: returns false when the program did not exit with 0 (echo) or
// exited at all abnormally.
// childMicros receives the child's own CPU time (user + system), which a
// loaded machine does not inflate the way it inflates wall time.
bool RunOnce(const std::string &path, rlim_t nofile, const std::string &input, bool readAll,
             double *childMicros) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = nofile < limit.rlim_max ? nofile : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        dup2(pair[1], 0);
        dup2(pair[1], 1);
        dup2(devNull, 2);
        char *argv[] = {const_cast<char *>(path.c_str()), NULL};
        char *envp[] = {NULL};
        execve(path.c_str(), argv, envp);
        _exit(127);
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
    *childMicros += usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec +
                    usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
    return !readAll || (WIFEXITED(status) && WEXITSTATUS(status) == 0 && total > 0);
}

void Startup(benchmark::State &state) {
    std::string path = ProgramPath((int)state.range(0));
    double childMicros = 0;
    for (auto _ : state) {
        RunOnce(path, (rlim_t)state.range(1), std::string(), false, &childMicros);
    }
    state.counters["child_cpu_us"] =
        benchmark::Counter(childMicros, benchmark::Counter::kAvgIterations);
}

void Echo(benchmark::State &state) {
    std::string path = ProgramPath((int)state.range(0));
    std::string input = ExchangeBytes();
    double childMicros = 0;
    for (auto _ : state) {
        if (!RunOnce(path, (rlim_t)state.range(1), input, true, &childMicros)) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    state.counters["child_cpu_us"] =
        benchmark::Counter(childMicros, benchmark::Counter::kAvgIterations);
}

void LiteralCloseLoop(benchmark::State &state) {
    int limit = (int)state.range(0);
    for (auto _ : state) {
        for (int fd = 1000; fd < limit + 997; fd++) benchmark::DoNotOptimize(close(fd));
    }
}

void Limits(benchmark::internal::Benchmark *bench) {
    for (int program = 0; program <= 2; program++) {
        for (long nofile : {256L, 20000L, 1048576L}) bench->Args({program, nofile});
    }
}

BENCHMARK(Startup)->Apply(Limits)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(Echo)->Apply(Limits)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(LiteralCloseLoop)
    ->Arg(256)
    ->Arg(20000)
    ->Arg(1048576)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
