// One refused request, round trip, in the two modes of the tool against the
// static C floor, interleaved (floor, set-user-ID, socket, floor, ...) in one
// run so that whatever else loads the machine weighs on all three alike:
//
//   floor       the static C program of bench/startup, spawned on a socket
//               pair, fed the form and one request, read to the end, reaped;
//   set-user-ID TrelSecExecuteRequestInHelperTool on a set-user-ID root copy
//               of the shipped tool, by an unprivileged user (the tool starts
//               privileged, hardens itself, answers paramErr, is reaped);
//   socket      the same call and request by the same user, through the
//               tool's socket: systemd-socket-activate starts the shipped tool
//               as root for the connection (socket mode);
//   socket floor the static C floor behind the same activator: the cost of the
//               per-connection start itself, which is the activator's (the
//               service manager's, when it runs), not the tool's.
// The request names a daemon with "/" in it: refused with paramErr before any
// authorization or sudo, so what is measured is the framework in each mode.
//
// Runs as root: it makes a private mount namespace with a fresh /run (the
// socket folder and the set-user-ID copy live there only), then measures as
// the user "nobody". Usage: mode_ratios [rounds]   (default 200)
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "StartupExchange.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelUNIX.h"

namespace {

const char *const kBenchFolder = "/run/tessaline-bench";
const char *const kSocketFolder = "/run/tessaline-tools";
const char *const kSocket = "/run/tessaline-tools/QuarnHelperTool.socket";
const char *const kFloorSocket = "/run/tessaline-tools/floor.socket";
const uid_t kNobody = 65534;

double NowMicros() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The floor behind the activator: the exchange's bytes, the half-close, the
// answer read to the end.
bool FloorOverSocket(const std::string &input) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, kFloorSocket);
    bool ok = fd >= 0 && connect(fd, (struct sockaddr *)&address, sizeof(address)) == 0 &&
              TrelUNIXWrite(fd, input.data(), input.size(), NULL) == 0 &&
              shutdown(fd, SHUT_WR) == 0;
    char buffer[4096];
    ssize_t got = 0, total = 0;
    while (ok && (got = read(fd, buffer, sizeof(buffer))) > 0) total += got;
    if (fd >= 0) close(fd);
    return ok && total > 4;
}

bool Copy(const std::string &from, const std::string &to, mode_t mode) {
    std::string command = "cp '" + from + "' '" + to + "' && chown root:root '" + to + "'";
    if (system(command.c_str()) != 0) return false;
    return chmod(to.c_str(), mode) == 0;
}

// One call of the client; true when the tool refused the request as expected.
bool RefusedRequest(CFURLRef tool, AuthorizationRef auth, CFDictionaryRef request,
                    TrelSecRequestRoute expected) {
    CFDictionaryRef response = NULL;
    TrelSecRequestRoute route = kTrelSecRouteSetUID;
    OSStatus err =
        TrelSecExecuteRequestInHelperToolReportingRoute(tool, auth, request, &response, &route);
    bool refused =
        err == 0 && route == expected && TrelSecGetErrorFromResponse(response) == paramErr;
    CFQRelease(response);
    return refused;
}

int Measure(int rounds, const std::string &floor, const std::string &setuidTool,
            const std::string &socketTool) {
    AuthorizationRef auth = NULL;
    const void *keys[2] = {CFSTR("CommandName"), CFSTR("DaemonPList")};
    const void *values[2] = {CFSTR("load"), CFSTR("bench/none")};
    CFDictionaryRef request = CFDictionaryCreate(
        NULL, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFURLRef setuid = CFURLCreateFromFileSystemRepresentation(
        NULL, (const UInt8 *)setuidTool.c_str(), (CFIndex)setuidTool.size(), false);
    CFURLRef socket = CFURLCreateFromFileSystemRepresentation(
        NULL, (const UInt8 *)socketTool.c_str(), (CFIndex)socketTool.size(), false);
    std::string input = ExchangeBytes();
    std::vector<double> floorTimes, setuidTimes, socketTimes, socketFloorTimes;

    if (TrelUNIXIgnoreSIGPIPE() != 0 || AuthorizationCreate(NULL, NULL, 0, &auth) != 0) return 1;
    // The tools' start-up lines would flood the report.
    int devNull = open("/dev/null", O_WRONLY);
    int savedStderr = dup(2);
    dup2(devNull, 2);
    bool ok = true;
    for (int round = 0; round < rounds && ok; round++) {
        double childMicros = 0;
        double start = NowMicros();
        ok = RunExchange(floor, 256, input, true, &childMicros);
        floorTimes.push_back(NowMicros() - start);
        start = NowMicros();
        ok = ok && RefusedRequest(setuid, auth, request, kTrelSecRouteSetUID);
        setuidTimes.push_back(NowMicros() - start);
        start = NowMicros();
        ok = ok && RefusedRequest(socket, auth, request, kTrelSecRouteSocket);
        socketTimes.push_back(NowMicros() - start);
        start = NowMicros();
        ok = ok && FloorOverSocket(input);
        socketFloorTimes.push_back(NowMicros() - start);
    }
    dup2(savedStderr, 2);
    if (!ok) {
        fprintf(stderr, "mode_ratios: a run did not end as it should\n");
        return 1;
    }
    double floorMedian = Median(floorTimes);
    double setuidMedian = Median(setuidTimes);
    double socketMedian = Median(socketTimes);
    double socketFloorMedian = Median(socketFloorTimes);
    printf("one refused request, round trip, median of %d interleaved rounds (as user %u):\n",
           rounds, (unsigned)getuid());
    printf("  static C floor       %8.0f us\n", floorMedian);
    printf("  set-user-ID mode     %8.0f us   %5.2f x floor\n", setuidMedian,
           setuidMedian / floorMedian);
    printf("  socket mode          %8.0f us   %5.2f x floor   %5.2f x set-user-ID mode\n",
           socketMedian, socketMedian / floorMedian, socketMedian / setuidMedian);
    printf("  socket floor         %8.0f us   (the activator's own start per connection)\n",
           socketFloorMedian);
    printf("  socket mode less the activator's start against the floor: %5.2f x\n",
           (socketMedian - (socketFloorMedian - floorMedian)) / floorMedian);
    fflush(stdout);  // the measuring process ends with _exit
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 200;
    if (rounds <= 0 || getuid() != 0) {
        fprintf(stderr, "usage (as root): mode_ratios [rounds]\n");
        return 2;
    }
    // A private /run: nothing of this run is seen outside or outlives it.
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("tessaline-bench", "/run", "tmpfs", 0, "mode=0755") != 0) {
        perror("mode_ratios: private /run");
        return 1;
    }
    mkdir(kBenchFolder, 0755);
    mkdir(kSocketFolder, 0755);
    std::string floor = std::string(kBenchFolder) + "/startup_floor";
    std::string setuidTool = std::string(kBenchFolder) + "/QuarnHelperToolSetUID";
    if (!Copy(Beside("../startup/startup_floor"), floor, 0755) ||
        !Copy(REAL_TOOL, setuidTool, 04555)) {
        fprintf(stderr, "mode_ratios: cannot place the programs\n");
        return 1;
    }
    pid_t activation = fork();
    if (activation == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        execlp("systemd-socket-activate", "systemd-socket-activate", "--accept", "--inetd", "-l",
               kSocket, REAL_TOOL, (char *)NULL);
        _exit(127);
    }
    pid_t floorActivation = fork();
    if (floorActivation == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        execlp("systemd-socket-activate", "systemd-socket-activate", "--accept", "--inetd", "-l",
               kFloorSocket, floor.c_str(), (char *)NULL);
        _exit(127);
    }
    struct stat info;
    for (int i = 0; i < 500 && (stat(kSocket, &info) != 0 || stat(kFloorSocket, &info) != 0); i++) {
        usleep(10000);
    }
    chmod(kSocket, 0666);
    chmod(kFloorSocket, 0666);

    pid_t measuring = fork();
    if (measuring == 0) {
        if (setgroups(0, NULL) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(1);
        }
        // The socket tool's name is the shipped tool's, which has the socket.
        _exit(Measure(rounds, floor, setuidTool, std::string(kBenchFolder) + "/QuarnHelperTool"));
    }
    int status = 1;
    waitpid(measuring, &status, 0);
    kill(activation, SIGTERM);
    waitpid(activation, NULL, 0);
    kill(floorActivation, SIGTERM);
    waitpid(floorActivation, NULL, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
