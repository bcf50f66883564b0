// /proc/PID/stat: hostile command names and broken lines parsed from text,
// and real processes (this one, a renamed child, a zombie) read from /proc.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ProcessStat.h"

namespace {

// Fields 3 to 22 of a sleeping task, then the rest of a real line.
const char kTail[] =
    " S 100 200 300 34816 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 987654 1000 10 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

// A table row: what it shows, and the text (a command name, or a whole line).
struct Case {
    const char *what;
    std::string text;
};

std::string StatLine(const std::string &name, const char *tail = kTail) {
    return "4242 (" + name + ")" + tail;
}

TEST(ProcessStat, ParsesFieldsAfterTheLastParenthesis) {
    const Case kRows[] = {
        {"plain", "bash"},
        {"blank and parentheses", "a) S 1 2 (b"},
        {"only a parenthesis", ")"},
        {"empty", ""},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        SysProcessStat stat;
        ASSERT_TRUE(SysParseProcessStat(StatLine(row.text).c_str(), &stat));
        EXPECT_EQ(std::string(stat.name), row.text);
        EXPECT_EQ(stat.state, 'S');
        EXPECT_EQ(stat.parent, 100);
        EXPECT_EQ(stat.processGroup, 200);
        EXPECT_EQ(stat.session, 300);
        EXPECT_EQ(stat.terminal, 34816);  // pts/0
        EXPECT_EQ(stat.foregroundGroup, -1);
        EXPECT_EQ(stat.flags, 4194560u);
        EXPECT_EQ(stat.startTime, 987654u);
    }
}

TEST(ProcessStat, RefusesWhatIsNotAStatLine) {
    const Case kRows[] = {
        {"no parentheses", "4242 bash S 1 2 3"},
        {"no closing parenthesis", "4242 (bash S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19"},
        {"nothing after the name", "4242 (bash)"},
        {"no blank after the name", StatLine("bash", "S 1 2 3")},
        {"two-letter state", StatLine("bash", " SS 100 200 300 0 -1 1 1 2 3 4 5 6 7 8 20 0 1 0 9")},
        {"ends before the start time", StatLine("bash", " S 100 200 300 0 -1 1 1 2 3 4 5 6 7")},
        {"letters in a number",
         StatLine("bash", " S 1x0 200 300 0 -1 1 1 2 3 4 5 6 7 8 20 0 1 0 9")},
        {"negative parent", StatLine("bash", " S -5 200 300 0 -1 1 1 2 3 4 5 6 7 8 20 0 1 0 9")},
        {"parent beyond a pid",
         StatLine("bash", " S 4294967296 2 3 0 -1 1 1 2 3 4 5 6 7 8 20 0 1 0 9")},
        {"overflowing number",
         StatLine("bash", " S 1 2 3 0 -1 1 1 2 3 4 5 6 7 8 20 0 1 0 99999999999999999999")},
        {"name too long", StatLine(std::string(64, 'n'))},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        SysProcessStat stat;
        stat.parent = 12345;
        EXPECT_FALSE(SysParseProcessStat(row.text.c_str(), &stat));
        EXPECT_EQ(stat.parent, 12345);  // untouched
    }
}

TEST(ProcessStat, ReadsThisProcess) {
    SysProcessStat self, byNumber;
    ASSERT_EQ(SysReadProcessStat(0, &self), noErr);
    ASSERT_EQ(SysReadProcessStat(getpid(), &byNumber), noErr);
    EXPECT_EQ(self.state, 'R');
    EXPECT_EQ(self.parent, getppid());
    EXPECT_EQ(self.processGroup, getpgrp());
    EXPECT_EQ(self.session, getsid(0));
    EXPECT_GT(self.startTime, 0u);
    EXPECT_EQ(byNumber.startTime, self.startTime);
    EXPECT_EQ(SysReadProcessStat(-1, &self), EINVAL);
}

TEST(ProcessStat, ReadsAChildThatRenamedItselfThenItsZombie) {
    // The child names itself with a ')' and blanks, tells us, and exits; we
    // read it while it waits, and again once it is a zombie.
    int ready[2], proceed[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(proceed), 0);
    pid_t child = fork();
    if (child == 0) {
        char go = 0;
        prctl(PR_SET_NAME, "x) R 1 (y", 0, 0, 0);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        if (read(proceed[0], &go, 1) != 1) _exit(2);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    SysProcessStat running;
    EXPECT_EQ(SysReadProcessStat(child, &running), noErr);
    EXPECT_STREQ(running.name, "x) R 1 (y");
    EXPECT_EQ(running.parent, getpid());
    EXPECT_NE(running.state, 'Z');

    ASSERT_EQ(write(proceed[1], "g", 1), 1);
    // Not reaped yet: it stays a zombie until waitpid.
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT), 0);
    SysProcessStat zombie;
    EXPECT_EQ(SysReadProcessStat(child, &zombie), noErr);
    EXPECT_EQ(zombie.state, 'Z');
    EXPECT_EQ(zombie.startTime, running.startTime);

    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    SysProcessStat gone;
    EXPECT_EQ(SysReadProcessStat(child, &gone), ENOENT);
    for (int fd : {ready[0], ready[1], proceed[0], proceed[1]}) close(fd);
}

}  // namespace
