// Ratios that a loaded machine cannot fake: each pair of programs (or of
// inherited states) is run alternately, A B A B ..., in one process, and the
// medians of the wall times are compared. Whatever else the machine is doing
// then weighs on both sides alike.
//
//   round trip: one request against the static C floor (both spawned, fed the
//               form and one echo request, read to the end, waited for), at
//               descriptor limits 256 and 20,000, through the test tool and
//               through the shipped tool (for which the request names no
//               command: it answers paramErr in a normal response, without
//               prompting or running anything);
//   descriptors: the tool's start-up (end of input at its first read) with 500
//               inherited descriptors against the same with only 0, 1 and 2,
//               at descriptor limits 256 and 20,000.
//
// The programs run as installed: each is first copied (as an install or a
// package does) into a private folder that is removed at the end. A program
// the linker has just written starts with more page faults than a copy of
// it (here 43 against 38 for the tool, 29 against 26 for the floor), which
// says something about the build tree's files, not about the programs.
// "--in-place" runs the build tree's files instead.
//
// "--before FOLDER" adds, per descriptor limit, the shipped tool of an
// earlier build (FOLDER/QuarnHelperTool) against the floor and against this
// build's, so that a change is measured in one run, interleaved.
//
// Usage: interleaved_ratios [--in-place] [--before FOLDER] [rounds]
//        (default 400 rounds per pair)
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
#include <filesystem>
#include <string>
#include <vector>

#include "StartupExchange.h"

namespace {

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
    long faults;      // the child's minor page faults
};

// One run with its extra inherited descriptors, opened and closed outside
// the timed part.
bool TimeOnce(const Run &run, Timing *timing) {
    std::vector<int> extra;
    for (int k = 0; k < run.inheritedExtra; k++) extra.push_back(open("/dev/null", O_RDONLY));
    double start = NowMicros();
    bool ok = RunExchange(run.path, run.nofile, run.input, !run.input.empty(), &timing->childCPU,
                          &timing->faults);
    timing->wall = NowMicros() - start;
    for (int fd : extra) close(fd);
    return ok;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs a and b alternately; prints the medians of both and b / a, for the
// wall time and for the children's own CPU time (which other load on the
// machine inflates less), and the median minor page faults of each (which
// load does not change).
bool ComparePair(const char *name, const Run &a, const Run &b, int rounds) {
    std::vector<double> wallA, wallB, cpuA, cpuB, faultsA, faultsB;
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
        faultsA.push_back((double)ta.faults);
        faultsB.push_back((double)tb.faults);
    }
    printf(
        "%-40s wall %8.1f %8.1f us ratio %.3f   child CPU %7.1f %7.1f us ratio %.3f"
        "   faults %.0f %.0f\n",
        name, Median(wallA), Median(wallB), Median(wallB) / Median(wallA), Median(cpuA),
        Median(cpuB), Median(cpuB) / Median(cpuA), Median(faultsA), Median(faultsB));
    return true;
}

// A copy of the program at path in folder, as an install makes it; the path
// of the copy, or "" when it could not be made.
std::string InstallCopy(const std::string &path, const std::string &folder) {
    std::error_code error;
    std::filesystem::path copy =
        std::filesystem::path(folder) / std::filesystem::path(path).filename();
    std::filesystem::copy_file(path, copy, error);
    if (!error) std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
    return error ? std::string() : copy.string();
}

}  // namespace

int main(int argc, char **argv) {
    int next = 1;
    bool inPlace = argc > next && strcmp(argv[next], "--in-place") == 0;
    if (inPlace) next++;
    std::string beforePath;
    if (argc > next + 1 && strcmp(argv[next], "--before") == 0) {
        beforePath = std::string(argv[next + 1]) + "/QuarnHelperTool";
        next += 2;
    }
    int rounds = argc > next ? atoi(argv[next]) : 400;
    std::string floorPath = Beside("startup_floor");
    std::string toolPath = Beside("../../tests/spine/SpineTestTool");
    std::string shippedPath = Beside("../../src/QuarnHelperTool");
    std::string exchange = ExchangeBytes();
    bool ok = true;
    char folder[] = "/tmp/interleaved-ratios.XXXXXX";

    if (!inPlace) {
        if (mkdtemp(folder) == NULL) {
            perror("mkdtemp");
            return 1;
        }
        floorPath = InstallCopy(floorPath, folder);
        toolPath = InstallCopy(toolPath, folder);
        shippedPath = InstallCopy(shippedPath, folder);
        ok = !floorPath.empty() && !toolPath.empty() && !shippedPath.empty();
        if (ok && !beforePath.empty()) {
            std::string beforeFolder = std::string(folder) + "/before";
            std::error_code error;
            std::filesystem::create_directory(beforeFolder, error);
            beforePath = error ? std::string() : InstallCopy(beforePath, beforeFolder);
            ok = !beforePath.empty();
        }
        if (!ok) fprintf(stderr, "could not copy the programs into %s\n", folder);
    }

    printf("pairs (a then b), medians of a and b and the ratio b / a (%s)\n",
           inPlace ? "the build tree's files" : "installed copies");
    for (rlim_t nofile : {(rlim_t)256, (rlim_t)20000}) {
        if (!ok) break;
        std::string suffix = " nofile " + std::to_string((unsigned long)nofile);
        ok &= ComparePair(("round trip: floor, tool" + suffix).c_str(),
                          Run{floorPath, exchange, 0, nofile}, Run{toolPath, exchange, 0, nofile},
                          rounds);
        ok &= ComparePair(("round trip: floor, shipped tool" + suffix).c_str(),
                          Run{floorPath, exchange, 0, nofile},
                          Run{shippedPath, exchange, 0, nofile}, rounds);
        if (!beforePath.empty()) {
            ok &= ComparePair(("round trip: floor, shipped tool before" + suffix).c_str(),
                              Run{floorPath, exchange, 0, nofile},
                              Run{beforePath, exchange, 0, nofile}, rounds);
            ok &= ComparePair(("round trip: shipped tool before, now" + suffix).c_str(),
                              Run{beforePath, exchange, 0, nofile},
                              Run{shippedPath, exchange, 0, nofile}, rounds);
        }
        ok &= ComparePair(("tool start-up: 3, 500 descriptors" + suffix).c_str(),
                          Run{toolPath, "", 0, nofile}, Run{toolPath, "", 497, nofile}, rounds);
    }
    if (!inPlace) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    return ok ? 0 : 1;
}
