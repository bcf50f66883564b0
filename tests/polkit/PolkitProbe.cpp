// Test program: the polkit backend called directly, for the cases that need
// a chosen subject (a forged start time) and for the timing runs.
//
//   PolkitProbe usable                                   -> usable=yes|no
//   PolkitProbe check <right> <pid> <start time> <uid>   -> status=N
//   PolkitProbe start-time <pid>                         -> start-time=N
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    if (argc == 6 && strcmp(argv[1], "check") == 0) {
        OSStatus status = AuthPolkitCheck(argv[2], NULL, (pid_t)atoi(argv[3]),
                                          strtoull(argv[4], NULL, 10), (uid_t)atoi(argv[5]), true);
        printf("status=%d\n", (int)status);
        return 0;
    }
    fprintf(stderr, "usage: see PolkitProbe.cpp\n");
    return 2;
}
