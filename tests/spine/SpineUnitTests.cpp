// In-process tests of the spine's pure functions and of the start-up stages
// that can run inside a test process.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "SpineHarness.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

namespace {

// Captures what the code under test writes to standard error.
class StderrCapture {
   public:
    // Flushes first, so text already buffered goes to the real standard error. A memory file needs
    // no reader, where a full pipe would block the writer.
    StderrCapture() {
        fflush(stderr);
        saved_ = dup(2);
        file_ = memfd_create("err", MFD_CLOEXEC);
        dup2(file_, 2);
    }
    // Call it once for each capture: it restores descriptor 2 and closes both members. Flushing
    // before the restore puts buffered text in the file.
    std::string Finish() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::string text;
        char buffer[4096];
        ssize_t count;
        // Descriptor 2 shares its offset with file_, so after the writes the offset stands at the
        // end.
        lseek(file_, 0, SEEK_SET);
        while ((count = read(file_, buffer, sizeof(buffer))) > 0) text.append(buffer, count);
        close(file_);
        return text;
    }

   private:
    int saved_ = -1;
    int file_ = -1;
};

// readlink adds no terminator, so one byte is kept for it; a failed call gives an empty string.
std::string ExecutablePath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    path[length > 0 ? length : 0] = 0;
    return path;
}

// 5360 and 5365 probe both sides of the range 5361 to 5364 and must fall to the catch-all result
// 4, as the errno values do.
TEST(ResultCodes, ErrorToHelperToolResult) {
    const struct {
        OSStatus status;
        int result;
    } rows[] = {{0, 0},     {5361, 1}, {5362, 2},   {5363, 3},   {5364, 4},
                {5360, 4},  {5365, 4}, {-60005, 2}, {-60006, 3}, {-60007, 4},
                {EPIPE, 4}, {-1, 4},   {EINVAL, 4}, {-4960, 4}};
    for (const auto &row : rows) {
        EXPECT_EQ(TrelSecErrorToHelperToolResult(row.status), row.result) << row.status;
    }
}

TEST(ResultCodes, HelperToolResultToError) {
    const struct {
        int result;
        OSStatus status;
    } rows[] = {{0, 0},    {1, 5361},  {2, 5362},   {3, 5363},       {4, 5364},
                {5, 5364}, {-1, 5364}, {255, 5364}, {INT_MIN, 5364}, {INT_MAX, 5364}};
    for (const auto &row : rows) {
        EXPECT_EQ(TrelSecHelperToolResultToError(row.result), row.status) << row.result;
    }
    // The round trip holds from this side only: 3 becomes 5363 and then 3 again, but -60006
    // becomes 3 and comes back as 5363.
    for (int code = 0; code <= 4; code++) {
        EXPECT_EQ(TrelSecErrorToHelperToolResult(TrelSecHelperToolResultToError(code)), code);
    }
}

// Raw wait statuses in the Linux layout: exit code in the second byte, fatal signal in the low
// seven bits, 0x80 for a core dump. So 3 << 8 is 768 and decodes to 5363, while a signal gives
// 5364.
TEST(ResultCodes, DecodeWaitStatus) {
    const struct {
        const char *name;
        int waitStatus;
        OSStatus status;
    } rows[] = {
        {"exit 0", 0 << 8, 0},        {"exit 1", 1 << 8, 5361},
        {"exit 3", 3 << 8, 5363},     {"exit 4", 4 << 8, 5364},
        {"exit 5", 5 << 8, 5364},     {"exit 255", 255 << 8, 5364},
        {"SIGKILL", SIGKILL, 5364},   {"SIGABRT core", SIGABRT | 0x80, 5364},
        {"stopped-like", 0x7f, 5364},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(TrelSecDecodeWaitStatus(row.waitStatus), row.status) << row.name;
    }
}

// The rows fix the precedence. An exchange error other than EPIPE wins; EPIPE gives way to the
// exit status if the wait worked, so with 2 << 8 it gives 5362 and with 0 it gives 0. A failed
// wait counts only after an exchange that worked.
TEST(ResultCodes, CombineExchangeAndWait) {
    const struct {
        const char *name;
        OSStatus exchange;
        OSStatus wait;
        int waitStatus;
        OSStatus result;
    } rows[] = {
        {"EPIPE then exit 2", EPIPE, 0, 2 << 8, 5362},
        {"EINVAL whatever the exit", EINVAL, 0, 2 << 8, EINVAL},
        {"EINVAL and exit 0", EINVAL, 0, 0, EINVAL},
        {"worked and exit 0", 0, 0, 0, 0},
        {"worked and exit 1", 0, 0, 1 << 8, 5361},
        {"worked and killed", 0, 0, SIGKILL, 5364},
        {"EPIPE and ECHILD", EPIPE, ECHILD, 0, EPIPE},
        {"worked and ECHILD", 0, ECHILD, 0, ECHILD},
        {"EPIPE then exit 0", EPIPE, 0, 0, 0},
        {"-60006 and exit 4", -60006, 0, 4 << 8, -60006},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(TrelSecCombineExchangeAndWait(row.exchange, row.wait, row.waitStatus), row.result)
            << row.name;
    }
}

// The three calls depend on their order, since the child can be reaped only once. Exit code 3
// identifies its status.
TEST(DebuggerCheck, SecondWaitOnlyForECHILD) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(3);

    // Another Status: left alone, no line, no wait (the child stays unreaped).
    OSStatus err = EINTR;
    int status = 12345;
    StderrCapture capture;
    CheckWaitForDebuggerInterference(&err, child, &status);
    EXPECT_EQ(capture.Finish(), "");
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(status, 12345);

    // ECHILD: the line, then one more wait, which reaps the child.
    err = ECHILD;
    StderrCapture capture2;
    // The ECHILD is made up while the child is still unreaped, so the extra wait succeeds and
    // clears the error.
    CheckWaitForDebuggerInterference(&err, child, &status);
    EXPECT_EQ(capture2.Finish(), "TrelSecurity: You need to have a breakpoint set here.\n");
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    // ECHILD again for a reaped child: one more wait only, which fails.
    err = ECHILD;
    StderrCapture capture3;
    CheckWaitForDebuggerInterference(&err, child, &status);
    EXPECT_EQ(capture3.Finish(), "TrelSecurity: You need to have a breakpoint set here.\n");
    EXPECT_EQ(err, ECHILD);
}

// On entry size is the buffer's capacity, on return the bytes needed with the terminator. For a
// 20-character path a size of 20 must fail, leave the buffer alone and set size to 21; 21 must
// succeed.
TEST(ExecutablePath, KeepsItsContract) {
    std::string expected = ExecutablePath();
    uint32_t size = 0;
    char scratch[1] = {'x'};
    EXPECT_EQ(TrelGetExecutablePath(scratch, &size), -1);
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_EQ(scratch[0], 'x');

    std::string buffer(expected.size() + 1, '#');
    size = (uint32_t)expected.size();  // one byte less than needed
    EXPECT_EQ(TrelGetExecutablePath(buffer.data(), &size), -1);
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_EQ(buffer, std::string(expected.size() + 1, '#'));

    size = (uint32_t)expected.size() + 1;  // exactly enough
    EXPECT_EQ(TrelGetExecutablePath(buffer.data(), &size), 0);
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_STREQ(buffer.c_str(), expected.c_str());

    char *path = NULL;
    EXPECT_EQ(GetPathToSelf(&path), 0);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), expected);
    free(path);
}

// The range includes its start and excludes its end: 900 to 906 closes 905 and spares 910. The
// dup2 calls need a descriptor limit above 910.
TEST(Descriptors, ClosesOnlyTheRangeWhateverTheGaps) {
    int base = open("/dev/null", O_RDONLY);
    ASSERT_GE(base, 0);
    const int fds[] = {900, 903, 905, 910};
    for (int fd : fds) ASSERT_EQ(dup2(base, fd), fd);
    close(base);

    EXPECT_EQ(CloseOpenFileDescriptorsInRange(900, 906), 0);
    EXPECT_EQ(fcntl(900, F_GETFD), -1);
    EXPECT_EQ(fcntl(903, F_GETFD), -1);
    EXPECT_EQ(fcntl(905, F_GETFD), -1);
    EXPECT_GE(fcntl(910, F_GETFD), 0);

    EXPECT_EQ(CloseOpenFileDescriptorsInRange(911, 911), 0);  // empty
    EXPECT_EQ(CloseOpenFileDescriptorsInRange(912, 5), 0);    // empty
    EXPECT_GE(fcntl(910, F_GETFD), 0);
    // Closes every descriptor from 906 up in this process, not just the test's own.
    EXPECT_EQ(CloseOpenFileDescriptorsInRange(906, INT_MAX), 0);
    EXPECT_EQ(fcntl(910, F_GETFD), -1);
}

// Starts with a flag and a mask already set, so a call that overwrote the whole action would show.
TEST(Sigpipe, IgnoredWithMaskAndFlagsKept) {
    struct sigaction before;
    memset(&before, 0, sizeof(before));
    before.sa_handler = SIG_DFL;
    before.sa_flags = SA_RESTART;
    sigemptyset(&before.sa_mask);
    sigaddset(&before.sa_mask, SIGUSR1);
    ASSERT_EQ(sigaction(SIGPIPE, &before, NULL), 0);

    EXPECT_EQ(TrelUNIXIgnoreSIGPIPE(), 0);

    struct sigaction after;
    ASSERT_EQ(sigaction(SIGPIPE, NULL, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    EXPECT_TRUE(after.sa_flags & SA_RESTART);
    EXPECT_EQ(sigismember(&after.sa_mask, SIGUSR1), 1);

    // With the default action this write would kill the process. SIGPIPE stays ignored for tests
    // that run later in it.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[0]);
    errno = 0;
    EXPECT_EQ(write(pair[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair[1]);
}

// A set bit skips a stage: 0x3FE is binary 1111111110, so nine stages are skipped and only bit 0,
// the replacement of argv[0], runs. The others would change the test process itself.
TEST(StartUp, EveryStageKeptPrintsTheNineSkipLinesAndReplacesArgv0) {
    char original[] = "not-the-path";
    char *argv[] = {original, NULL};
    StderrCapture capture;
    OSStatus err = TrelSecDestroyInheritedEnvironment(0x3FE, argv);
    std::string text = capture.Finish();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(text,
              "skipping ResetEnvironment\n"
              "skipping CloseOpenFileDescriptorsInRange(0, 3)\n"
              "skipping CloseOpenFileDescriptorsInRange(3,getdtablesize())\n"
              "skipping ResetAllSignalsToDefault\n"
              "skipping umask\n"
              "skipping nice\n"
              "skipping ResetAllResourceLimitsToDefault\n"
              "skipping chdir\n"
              "skipping ResetAllTimers\n");
    EXPECT_EQ(std::string(argv[0]), ExecutablePath());
    // argv[0] now points to allocated memory, no longer to the local array.
    free(argv[0]);
}

// 0x3FF sets bit 0 too, so argv is not needed; with bit 0 clear a NULL argv must abort.
// EXPECT_DEATH runs that call in a child process.
TEST(StartUp, NullArgvAcceptedOnlyWhenArgv0IsKept) {
    StderrCapture capture;
    EXPECT_EQ(TrelSecDestroyInheritedEnvironment(0x3FF, NULL), 0);
    EXPECT_NE(capture.Finish().find("skipping ResetAllTimers\n"), std::string::npos);
    EXPECT_DEATH(TrelSecDestroyInheritedEnvironment(0x3FE, NULL), "failed assertion `");
}

// The permanent drop, in a child started as root with the test user as its
// real user. From effective root: every user ID becomes the real one and root
// is out of reach. From an effective ID already lowered (saved ID still 0) it
// must stop on its assertion instead of reporting a drop that left root
// behind.
TEST(Identity, PermanentDropLeavesNoWayBackToRoot) {
    // Any IDs but 0 will do, named in the user database or not: this test
    // also runs outside the test namespace, where no test user may be made.
    const uid_t uid = 64101;
    const gid_t gid = 64101;
    const struct {
        const char *name;
        bool effectiveRoot;
        bool aborts;
    } rows[] = {
        {"effective root", true, false},
        {"effective ID already lowered", false, true},
    };
    for (const auto &row : rows) {
        int errFD = memfd_create("err", MFD_CLOEXEC);
        ASSERT_GE(errFD, 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit so that it never returns into the test framework. Its
        // code names the step that failed: 120 set-up, 121 a reported error, 122 wrong IDs, 123
        // root regained.
        if (pid == 0) {
            dup2(errFD, 2);
            // Groups and group IDs go first, while the process still has root's rights. The saved
            // user ID is 0 in both rows; only the effective one differs.
            if (setgroups(0, NULL) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(uid, row.effectiveRoot ? 0 : uid, 0) != 0) {
                _exit(120);
            }
            if (TrelSecPermanentlySetNonPrivilegedEUID() != noErr) _exit(121);
            uid_t r = 0, e = 0, s = 0;
            if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) _exit(122);
            if (setuid(0) == 0 || seteuid(0) == 0 || setresuid(0, 0, 0) == 0) _exit(123);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        char text[512] = {0};
        // The child moved the shared offset, so the text is read from offset 0; the spare byte
        // keeps it terminated.
        EXPECT_GE(pread(errFD, text, sizeof(text) - 1, 0), 0);
        close(errFD);
        if (row.aborts) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
                << row.name << ": status " << status;
            EXPECT_NE(strstr(text, "failed assertion"), nullptr) << row.name << ": " << text;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << row.name << ": status " << status;
        }
    }
}

}  // namespace
