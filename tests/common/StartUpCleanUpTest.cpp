// The start-up clean-up steps, each run in a forked child that first sets up
// the hostile state a caller could leave behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "InChild.h"
#include "KernelSignals.h"
#include "StartUpCleanUp.h"

namespace {

// The hexadecimal signal set after `key` in /proc/self/status.
uint64_t StatusMask(const char *key) {
    char text[4096] = {};
    int fd = open("/proc/self/status", O_RDONLY);
    ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0) return ~(uint64_t)0;
    const char *at = strstr(text, key);
    return at == NULL ? ~(uint64_t)0 : strtoull(at + strlen(key), NULL, 16);
}

void NoteSignal(int) {}

// Ignored (the C library's own real-time signals too, which only the kernel
// call reaches), caught and blocked signals all end at their defaults.
TEST(StartUpCleanUp, SignalsEndAtTheirDefaultsUnblocked) {
    EXPECT_EQ(InChild([] {
                  for (int sig : {32, 33, 64}) {
                      if (!SetKernelSignalHandler(sig, SIG_IGN)) return 10;
                  }
                  signal(SIGUSR1, SIG_IGN);
                  signal(SIGPIPE, SIG_IGN);
                  signal(SIGTERM, NoteSignal);  // a forked child keeps its parent's handlers
                  sigset_t blocked;
                  sigemptyset(&blocked);
                  sigaddset(&blocked, SIGINT);
                  sigaddset(&blocked, SIGRTMIN);
                  sigprocmask(SIG_BLOCK, &blocked, NULL);
                  if (SysResetSignals() != noErr) return 11;
                  if (StatusMask("\nSigIgn:\t") != 0) return 12;
                  if (StatusMask("\nSigCgt:\t") != 0) return 13;
                  if (StatusMask("\nSigBlk:\t") != 0) return 14;
                  return 0;
              }),
              0);
}

TEST(StartUpCleanUp, ClosedStandardDescriptorsOpenOnDevNull) {
    EXPECT_EQ(InChild([] {
                  struct stat null, seen;
                  if (stat("/dev/null", &null) != 0) return 10;
                  int pipeFds[2];
                  if (pipe(pipeFds) != 0 || dup2(pipeFds[1], 1) != 1) return 11;
                  close(0);
                  close(2);
                  if (SysOpenStandardDescriptors() != noErr) return 12;
                  for (int fd : {0, 2}) {
                      if (fstat(fd, &seen) != 0 || seen.st_rdev != null.st_rdev) return 13;
                  }
                  if (fstat(1, &seen) != 0 || !S_ISFIFO(seen.st_mode)) return 14;  // left alone
                  return 0;
              }),
              0);
}

// A soft limit never passes the hard one, which stays; a table's hard value
// lowers the inherited one for root.
TEST(StartUpCleanUp, LimitsStayWithinTheHardLimit) {
    EXPECT_EQ(InChild([] {
                  struct rlimit limit = {64, 512};
                  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
                  if (SysSetSoftLimit(RLIMIT_NOFILE, RLIM_INFINITY) != noErr) return 11;
                  getrlimit(RLIMIT_NOFILE, &limit);
                  if (limit.rlim_cur != 512 || limit.rlim_max != 512) return 12;
                  if (SysSetSoftLimit(RLIMIT_NOFILE, 100) != noErr) return 13;
                  getrlimit(RLIMIT_NOFILE, &limit);
                  if (limit.rlim_cur != 100 || limit.rlim_max != 512) return 14;
                  const SysResourceLimit rows[] = {{RLIMIT_NOFILE, 256, 300},
                                                   {RLIMIT_CORE, 0, RLIM_INFINITY}};
                  if (SysApplyResourceLimits(rows, 2) != noErr) return 15;
                  getrlimit(RLIMIT_NOFILE, &limit);
                  if (limit.rlim_cur != 256 || limit.rlim_max != (geteuid() == 0 ? 300u : 512u))
                      return 16;
                  getrlimit(RLIMIT_CORE, &limit);
                  return limit.rlim_cur == 0 ? 0 : 17;
              }),
              0);
}

int gStepsRun = 0;
OSStatus Works(void) {
    gStepsRun++;
    return noErr;
}
OSStatus Fails(void) {
    gStepsRun++;
    return EACCES;
}

TEST(StartUpCleanUp, StepsStopAtTheFirstFailure) {
    const SysStartUpStep steps[] = {{"first", Works}, {"second", Fails}, {"third", Works}};
    size_t failed = 99;
    gStepsRun = 0;
    EXPECT_EQ(SysRunStartUpSteps(steps, 3, &failed), EACCES);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(gStepsRun, 2);
    failed = 99;
    EXPECT_EQ(SysRunStartUpSteps(steps, 1, &failed), noErr);
    EXPECT_EQ(failed, 99u);
}

}  // namespace
