// The system-call base, exercised on real descriptors and real ID changes in
// forked children (a child's exit code carries its verdict).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InChild.h"
#include "SystemCalls.h"

namespace {

// Checks exact-length socket I/O, bulk descriptor closing and user or group ID changes by asking
// the kernel afterwards, not by the returned status alone. Descriptor limits and ID changes cannot
// all be undone, so those tests do their work inside InChild, where a lambda returns 0 for success
// or a number that tells which check failed. Steps in a lambda build on each other, each starting
// from the IDs or descriptors the previous one left. The ID tests skip unless the effective user
// is root.
TEST(SystemCalls, ExactIOReportsEndAndResetAsEPIPE) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char out[100000];
    memset(out, 'x', sizeof(out));
    // A separate writer process keeps the 100000 bytes from deadlocking on a full socket buffer,
    // since the parent drains it meanwhile.
    pid_t writer = fork();
    if (writer == 0) {
        close(pair[0]);
        _exit(SysWriteFully(pair[1], out, sizeof(out), NULL) == noErr ? 0 : 1);
    }
    // While the parent still held this end, the one-byte read below would block instead of seeing
    // the end of the stream.
    close(pair[1]);
    char in[sizeof(out) + 1];
    size_t moved = 0;
    EXPECT_EQ(SysReadFully(pair[0], in, sizeof(out), &moved), noErr);
    EXPECT_EQ(moved, sizeof(out));
    EXPECT_EQ(SysReadFully(pair[0], in, 1, &moved), EPIPE);  // writer's end closed
    EXPECT_EQ(moved, 0u);
    int status = 0;
    waitpid(writer, &status, 0);
    // A raw wait status of 0 means a normal exit with code 0, so a signal death fails here too.
    EXPECT_EQ(status, 0);
    close(pair[0]);

    // A peer that closes with our bytes unread resets the connection.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[0], "unread", 6), 6);
    close(pair[1]);
    // By default SIGPIPE would kill the test process during the next write, before any status came
    // back.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(SysWriteFully(pair[0], "more", 4, NULL), EPIPE);
    close(pair[0]);
}

TEST(SystemCalls, CloseFromClosesEveryDescriptorAboveTheLimitToo) {
    EXPECT_EQ(InChild([] {
                  struct rlimit limit = {64, 4096};
                  // Both duplicates must precede setrlimit, because dup2 refuses a target at or
                  // above the soft limit. A loop bounded by the new limit of 64 would close 7 but
                  // miss 3000.
                  int high = dup2(0, 3000);
                  int low = dup2(0, 7);
                  if (high != 3000 || low != 7) return 2;
                  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;  // 3000 now above soft
                  if (SysCloseFrom(3) != noErr) return 4;
                  if (fcntl(3000, F_GETFD) != -1 || fcntl(7, F_GETFD) != -1) return 5;
                  return fcntl(0, F_GETFD) == -1 ? 6 : 0;
              }),
              0);
}

TEST(SystemCalls, DropPrivilegesIsProvedAndFinal) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(InChild([] {
                  if (SysDropPrivileges(65534, 65534) != noErr) return 1;
                  if (!SysUserIDsAre(65534)) return 2;
                  if (getgroups(0, NULL) != 0) return 3;
                  // A real or saved ID still at 0 would let one of these calls succeed.
                  if (setuid(0) == 0 || seteuid(0) == 0 || setegid(0) == 0) return 4;
                  // Without root, a second drop changes nothing and says so.
                  return SysDropPrivileges(1, 1) == EPERM ? 0 : 5;
              }),
              0);
    EXPECT_EQ(InChild([] {
                  // Effective ID already lowered: refused, the saved ID stays 0.
                  if (seteuid(65534) != 0) return 1;
                  return SysDropPrivileges(65534, 65534) == EPERM ? 0 : 2;
              }),
              0);
}

TEST(SystemCalls, DropToAUsersGroupsKeepsExactlyThoseAndRootStaysOutOfReach) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(InChild([] {
                  const gid_t groups[] = {65534, 4242, 4243};
                  if (SysDropPrivilegesToGroups(65534, 65534, groups, 3) != noErr) return 1;
                  if (!SysUserIDsAre(65534)) return 2;
                  gid_t now[8];
                  // With room for eight, a few leftover groups would raise the count above 3.
                  if (getgroups(8, now) != 3) return 3;
                  if (setuid(0) == 0 || seteuid(0) == 0 || setegid(0) == 0) return 4;
                  return 0;
              }),
              0);
}

TEST(SystemCalls, BecomeRootAndTheCallersIdentityAreProved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(InChild([] {
                  // A set-user-ID start: real IDs the caller's, effective root.
                  if (SysSetGroupIDs(65534) != noErr) return 1;
                  if (SysSetUserIDs(65534, 0, 0) != noErr) return 2;
                  if (getuid() != 65534 || getgid() != 65534 || geteuid() != 0) return 3;
                  if (SysBecomeRoot() != noErr) return 4;
                  if (!SysUserIDsAre(0) || getgid() != 0 || getegid() != 0) return 5;
                  // Back to the caller, for good, the caller's groups kept.
                  const gid_t callers[] = {4242, 4243};
                  // Setting groups needs privilege, so it comes before the drop. The count of 2
                  // checked afterwards shows they were not cleared.
                  if (setgroups(2, callers) != 0) return 8;
                  if (SysDropPrivilegesKeepingGroups(65534, 65534) != noErr) return 6;
                  if (!SysUserIDsAre(65534) || getgroups(0, NULL) != 2) return 9;
                  if (setuid(0) == 0 || seteuid(0) == 0 || setegid(0) == 0) return 10;
                  // Without effective root nothing changes and it says so.
                  return SysBecomeRoot() == EPERM ? 0 : 7;
              }),
              0);
}

TEST(SystemCalls, EffectiveUserChangesAreProved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(InChild([] {
                  // The raise on the next line can work only if lowering leaves the real or saved
                  // user ID at 0.
                  if (SysLowerEffectiveUser(65534) != noErr || geteuid() != 65534) return 1;
                  if (SysRaiseEffectiveUser() != noErr || geteuid() != 0) return 2;
                  return 0;
              }),
              0);
}

}  // namespace
