// Reading processes from /proc for the polkit subject (AuthCaller.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AuthCaller.h"
#include "AuthorizationInternal.h"

namespace {

// A child that renames itself, tells us, and waits to be killed.
pid_t StartNamedChild(const char *name) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        (void)prctl(PR_SET_NAME, name, 0, 0, 0);
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        for (;;) pause();
    }
    char byte;
    close(ready[1]);
    bool started = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return started ? pid : -1;
}

void StopChild(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

// The command name is the process's to choose: one that imitates the fields
// after it must not move them.
TEST(AuthCaller, ReadsTheFieldsWhateverTheCommandName) {
    const char *kNames[] = {"plain", "a) 1 2 3 4", ")", "x)) ) 9"};
    for (const char *name : kNames) {
        pid_t child = StartNamedChild(name);
        ASSERT_GT(child, 0);
        AuthProcess process;
        ASSERT_TRUE(AuthReadProcess(child, &process)) << name;
        EXPECT_EQ(process.pid, child) << name;
        EXPECT_EQ(process.parent, getpid()) << name;
        EXPECT_EQ(process.group, getpgrp()) << name;
        EXPECT_EQ(process.realUid, getuid()) << name;
        EXPECT_EQ(process.effectiveUid, geteuid()) << name;
        EXPECT_GT(process.startTime, 0u) << name;
        StopChild(child);
    }
}

TEST(AuthCaller, StartTimeIsTheOneTheStoreRecords) {
    AuthProcess self;
    uint64_t recorded = 0;
    ASSERT_TRUE(AuthReadProcess(getpid(), &self));
    ASSERT_TRUE(AuthProcessStartTime(&recorded));
    EXPECT_EQ(self.startTime, recorded);
}

TEST(AuthCaller, AGoneProcessCannotBeRead) {
    pid_t child = StartNamedChild("gone");
    ASSERT_GT(child, 0);
    StopChild(child);
    AuthProcess process;
    EXPECT_FALSE(AuthReadProcess(child, &process));
    EXPECT_FALSE(AuthReadProcess(0, &process));
    EXPECT_FALSE(AuthReadProcess(-1, &process));
}

// An ordinary parent of the same user is the caller; for another user the
// chain is refused.
TEST(AuthCaller, FindsAnOrdinaryParentOfTheUserOnly) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        AuthProcess caller;
        int answers[2] = {AuthFindCaller(getuid(), &caller) == noErr && caller.pid == getppid(),
                          AuthFindCaller(getuid() + 1, &caller) == errAuthorizationDenied};
        (void)!write(out[1], answers, sizeof(answers));
        _exit(0);
    }
    close(out[1]);
    int answers[2] = {0, 0};
    ASSERT_EQ(read(out[0], answers, sizeof(answers)), (ssize_t)sizeof(answers));
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(answers[0]) << "the parent is the caller";
    EXPECT_TRUE(answers[1]) << "a parent of another user is refused";
}

}  // namespace
