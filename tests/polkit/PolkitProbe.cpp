// Test program: the polkit backend called directly, for the cases that need
// a chosen subject (a forged start time) and for the timing runs.
//
//   PolkitProbe usable                                   -> usable=yes|no
//   PolkitProbe check <right> <pid> <start time> <uid> [<description>]
//                                                        -> status=N
//   PolkitProbe start-time <pid>                         -> start-time=N
//   PolkitProbe time <rounds> <right> <pid> <start time> <uid>
//                      -> median-ms=N (each round one check on a new bus
//                         connection, as the authenticator makes it)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "AuthCaller.h"
#include "AuthPolkit.h"

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "usable") == 0) {
        printf("usable=%s\n", AuthPolkitUsable() ? "yes" : "no");
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "start-time") == 0) {
        AuthProcess process;
        if (!AuthReadProcess((pid_t)atoi(argv[2]), &process)) return 1;
        printf("start-time=%llu\n", (unsigned long long)process.startTime);
        return 0;
    }
    if ((argc == 6 || argc == 7) && strcmp(argv[1], "check") == 0) {
        OSStatus status = AuthPolkitCheck(argv[2], argc == 7 ? argv[6] : NULL, (pid_t)atoi(argv[3]),
                                          strtoull(argv[4], NULL, 10), (uid_t)atoi(argv[5]), true);
        printf("status=%d\n", (int)status);
        return 0;
    }
    if (argc == 7 && strcmp(argv[1], "time") == 0) {
        std::vector<double> milliseconds;
        for (int round = atoi(argv[2]); round > 0; round--) {
            struct timespec begin, end;
            clock_gettime(CLOCK_MONOTONIC, &begin);
            OSStatus status =
                AuthPolkitCheck(argv[3], NULL, (pid_t)atoi(argv[4]), strtoull(argv[5], NULL, 10),
                                (uid_t)atoi(argv[6]), true);
            clock_gettime(CLOCK_MONOTONIC, &end);
            if (status != noErr) return 1;
            milliseconds.push_back((double)(end.tv_sec - begin.tv_sec) * 1e3 +
                                   (double)(end.tv_nsec - begin.tv_nsec) / 1e6);
        }
        if (milliseconds.empty()) return 1;
        std::sort(milliseconds.begin(), milliseconds.end());
        printf("median-ms=%.3f\n", milliseconds[milliseconds.size() / 2]);
        return 0;
    }
    fprintf(stderr, "usage: see PolkitProbe.cpp\n");
    return 2;
}
