// The test tool as a separate process: hardened start-up, identity when
// installed set-user-ID root, start-ups that must fail cleanly, dispatch, and
// start-up stages made to fail for real.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KernelSignals.h"
#include "SpineHarness.h"
#include "TrelSecurity.h"

namespace {

// In the runs below that get past the early stages, standard error starts with this line and the
// nice line follows. The checks compare the whole text, so any additional output in the tool makes
// them fail.
const char kNormalLines[] = "skipping CloseOpenFileDescriptorsInRange(0, 3)\n";

// The tool inherits its nice value from this process across fork and exec, so the expected number
// is read here rather than fixed. At nice 0 the line is "nice return value 0".
std::string NiceLine() {
    errno = 0;
    int value = getpriority(PRIO_PROCESS, 0);
    return "nice return value " + std::to_string(value) + "\n";
}

std::string ToolPath() {
    return BuiltProgram("SpineTestTool");
}

// The tool reports its resolved path as Argv0, so expectations must have symbolic links resolved
// too. A path that cannot be resolved comes back unchanged, and the comparison then shows the
// difference.
std::string RealPath(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// Only framed bytes leave this function, as the dictionary is released once it has been
// serialized. A test that needs the dictionary afterwards, such as EchoComesBackWhole, has to
// build and frame it itself.
std::string Request(const std::vector<std::pair<std::string, CFTypeRef>> &entries) {
    CFDictionaryRef dict = CreateRequest(entries);
    std::string framed = FrameDictionary(dict);
    CFRelease(dict);
    return framed;
}

std::string ReportRequest() {
    return Request({{"Report", CreateNumber(1)}});
}

// Reads the bounding set because a program run with effective user ID 0 gets its capabilities from
// there, and a container may have removed some. If the file cannot be opened, caps stays 0 and the
// answer is false.
bool CanRaiseHardLimits() {
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long caps = 0;
    while (status != NULL && fgets(line, sizeof(line), status)) {
        // The mask is printed in hexadecimal without a prefix, so base 16 is given explicitly and
        // parsing starts right after the seven characters of the label.
        if (strncmp(line, "CapBnd:", 7) == 0) caps = strtoull(line + 7, NULL, 16);
    }
    if (status) fclose(status);
    return (caps >> 24) & 1;  // CAP_SYS_RESOURCE
}

// RLIM_INFINITY gets a word of its own, since as a number it would be a huge value that reads like
// a real limit. The text has to match what the tool puts in its Limits dictionary.
std::string LimitText(rlim_t value) {
    return value == RLIM_INFINITY ? "inf" : std::to_string((unsigned long long)value);
}

// What the tool must show for one row after stage 7 when its effective user
// ID is 0 and it inherited `inherited`.
std::string ExpectedLimit(int resource, rlim_t tableSoft, rlim_t tableHard,
                          const struct rlimit &inherited) {
    // The inherited hard limit is the result unless the table's value can really be set, which
    // takes either a lowering or the capability to raise it.
    rlim_t hard = inherited.rlim_max;
    // Linux refuses a hard descriptor limit above fs.nr_open even to a privileged process, so an
    // unlimited NOFILE value cannot replace a finite inherited one.
    bool overNrOpen = (resource == RLIMIT_NOFILE && tableHard == RLIM_INFINITY);
    // NOFILE with an inherited hard limit of 4096 keeps 4096, because infinity is larger and
    // overNrOpen is true; with the table's soft value of 256 the text is "256 4096". STACK with an
    // unlimited inherited hard limit is a lowering, so it gives "524288 67108864".
    if (tableHard <= inherited.rlim_max || (CanRaiseHardLimits() && !overNrOpen)) hard = tableHard;
    // A soft limit may not exceed its hard limit, so the table's soft value is cut down when the
    // inherited hard limit is smaller and could not be raised.
    rlim_t soft = tableSoft < hard ? tableSoft : hard;
    return LimitText(soft) + " " + LimitText(hard);
}

// One limit the tool is expected to set, together with the name under which its report lists it.
struct LimitRow {
    const char *name;
    int resource;
    rlim_t soft;
    rlim_t hard;
};
// The limits expected after start-up, in bytes for the sizes: DATA is 6 MiB soft, STACK 512 KiB
// soft and 64 MiB hard. HostileLimits builds its vector in this order and ExpectHardenedReport
// pairs the two by index, so both must keep walking this same table.
const LimitRow kTable[] = {
    {"CPU", RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
    {"FSIZE", RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
    {"DATA", RLIMIT_DATA, 6291456, RLIM_INFINITY},
    {"STACK", RLIMIT_STACK, 524288, 67108864},
    {"CORE", RLIMIT_CORE, 0, RLIM_INFINITY},
    {"AS", RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},
    {"MEMLOCK", RLIMIT_MEMLOCK, RLIM_INFINITY, RLIM_INFINITY},
    {"NPROC", RLIMIT_NPROC, 100, RLIM_INFINITY},
    {"NOFILE", RLIMIT_NOFILE, 256, RLIM_INFINITY},
};

// Ignored and blocked signals, classic and real-time (an ignored disposition
// survives exec).
void HostileSignals() {
    // The C library keeps signals 32 and 33 for its own threads and rejects them in signal(), so
    // the dispositions are set through the kernel-level helper. The other numbers cover classic
    // signals and the upper end of the real-time range.
    for (int signalNumber :
         {SIGUSR1, SIGTERM, SIGHUP, 32, 33, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX}) {
        (void)SetKernelSignalHandler(signalNumber, SIG_IGN);
    }
    // SIGPIPE must start at its default here. The report is expected to show it ignored, and that
    // would prove nothing if the tool had simply inherited it that way.
    signal(SIGPIPE, SIG_DFL);
    sigset_t blocked;
    sigemptyset(&blocked);
    // SIGRTMAX is both ignored and blocked, so the tool has to undo the two states separately for
    // the last signal number as well.
    for (int signalNumber : {SIGINT, SIGUSR2, SIGALRM, SIGRTMIN + 3, SIGRTMAX}) {
        sigaddset(&blocked, signalNumber);
    }
    // SIG_SETMASK replaces the whole mask, so the child starts with exactly this set whatever the
    // test process had blocked.
    sigprocmask(SIG_SETMASK, &blocked, NULL);
}

// Every signal at its default, SIGPIPE ignored (the tool's main does that),
// nothing blocked.
void ExpectSignalsReset(CFDictionaryRef response) {
    std::vector<int> dispositions = GetIntArray(response, "SignalDispositions");
    // Stops before the loop when the list has the wrong size, since the loop indexes it without
    // further checks. A fatal assertion leaves only this helper, so the calling test goes on with
    // its other checks.
    ASSERT_EQ(dispositions.size(), 64u);
    for (int signalNumber = 1; signalNumber <= 64; signalNumber++) {
        // Entry 0 belongs to signal 1, hence the minus one. The values are 0 for default and 1 for
        // ignored, so SIGPIPE, signal 13, is expected as 1 at index 12.
        EXPECT_EQ(dispositions[signalNumber - 1], signalNumber == SIGPIPE ? 1 : 0) << signalNumber;
    }
    EXPECT_TRUE(GetIntArray(response, "BlockedSignals").empty());
}

// Inherited state a hostile caller can leave: raised soft limits (NOFILE
// lowered below an open descriptor), descriptors with gaps, ignored and
// blocked signals, umask 0, another directory, an armed timer.
void HostileSetup() {
    // The soft limits go up before any descriptor is duplicated, because dup2 refuses a target
    // number at or above the soft NOFILE limit and 5000 would often be out of reach.
    for (const LimitRow &row : kTable) {
        struct rlimit limit;
        getrlimit(row.resource, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(row.resource, &limit);
    }
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 5);
    dup2(fd, 9);
    dup2(fd, 300);
    dup2(fd, 5000);
    // When open itself returned 5 or 9, the matching dup2 did nothing and that descriptor is one
    // of the wanted ones, so it stays open.
    if (fd != 5 && fd != 9) close(fd);
    struct rlimit nofile;
    getrlimit(RLIMIT_NOFILE, &nofile);
    // Lowering the limit does not close anything: 300 and 5000 stay open above the new limit of
    // 64. A tool that closes descriptors only up to its current limit would miss them, and
    // OpenDescriptors in the report would show it.
    nofile.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &nofile);
    HostileSignals();
    umask(0);
    // The exit code differs from the tool's own 0, 1 and 4, so a failed set-up cannot pass for a
    // result of the tool.
    if (chdir("/tmp") != 0) _exit(122);
    // Interval timers are kept across exec but not across fork, so they have to be armed here in
    // the child. A thousand seconds keeps them from firing during the run while they still count
    // as armed.
    struct itimerval timer = {{1000, 0}, {1000, 0}};
    setitimer(ITIMER_REAL, &timer, NULL);
    setitimer(ITIMER_VIRTUAL, &timer, NULL);
}

// Checks a whole report against the hardened state. The vector must hold one limit for each row of
// kTable, in the same order, because it is indexed without a size check.
void ExpectHardenedReport(CFDictionaryRef response, const std::vector<struct rlimit> &inherited) {
    EXPECT_TRUE(GetStringArray(response, "Environment").empty());
    EXPECT_EQ(GetIntArray(response, "OpenDescriptors"), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(GetInt(response, "Umask"), 077);
    EXPECT_EQ(GetString(response, "WorkingDirectory"), "/");
    for (size_t i = 0; i < sizeof(kTable) / sizeof(kTable[0]); i++) {
        EXPECT_EQ(GetDictString(response, "Limits", kTable[i].name),
                  ExpectedLimit(kTable[i].resource, kTable[i].soft, kTable[i].hard, inherited[i]))
            << kTable[i].name;
    }
    ExpectSignalsReset(response);
    EXPECT_EQ(GetIntArray(response, "TimersArmed"), (std::vector<int>{0, 0, 0}));
}

// The limits as HostileSetup leaves them (NOFILE soft 64, others soft = hard).
std::vector<struct rlimit> HostileLimits() {
    std::vector<struct rlimit> limits;
    for (const LimitRow &row : kTable) {
        struct rlimit limit;
        getrlimit(row.resource, &limit);
        // HostileSetup changes limits only in the child, so this process still has the original
        // hard limits. The soft values are therefore worked out here instead of being read back.
        limit.rlim_cur = row.resource == RLIMIT_NOFILE ? 64 : limit.rlim_max;
        limits.push_back(limit);
    }
    return limits;
}

TEST(Spine, HostileInheritedStateIsHardened) {
    ToolRun run;
    run.path = ToolPath();
    // Besides ordinary variables there is an entry without an equals sign, one with an empty name
    // and one with an empty value. The environment must come out empty even for entries that
    // cannot be removed by name.
    run.environment = {"PATH=/evil", "NOEQUALSSIGN", "LD_LIBRARY_PATH=/tmp", "=empty-name", "X="};
    // The tool reads the authorization form first and the framed request straight after it, so the
    // two are simply joined in that order.
    run.input = MakeExternalForm() + ReportRequest();
    run.childSetup = HostileSetup;
    ToolResult result;
    RunTool(run, &result);

    EXPECT_EQ(result.ExitCode(), 0);
    EXPECT_EQ(result.standardError, std::string(kNormalLines) + NiceLine());
    ASSERT_EQ(result.responseErr, 0);
    ExpectHardenedReport(result.response, HostileLimits());
    // The entries are the real, effective and saved user IDs. The tool is started by root here, so
    // there is no other identity to switch to and all three stay 0.
    EXPECT_EQ(GetIntArray(result.response, "UserIDs"), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(GetString(result.response, "Argv0"), RealPath(run.path));
    EXPECT_EQ(GetInt(result.response, "com.corvane.hsq.Tessaline.TrelSec.ErrorNumber"), 0);
    EXPECT_EQ(result.rawOutput, "");
}

TEST(Spine, SetUserIDRootRunKeepsSavedRootOnly) {
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(TestUser(&uid, &gid));
    char folder[] = "/tmp/spine-setuid-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // mkdtemp makes the folder accessible to its owner only. The test user must be able to enter
    // it to run the installed program.
    ASSERT_EQ(chmod(folder, 0755), 0);
    std::string installed = std::string(folder) + "/SpineTestTool";
    ASSERT_EQ(system(("cp " + ToolPath() + " " + installed).c_str()), 0);
    // The owner is set before the mode because Linux clears the set-user-ID bit of an executable
    // when its owner changes. In the other order the program would run without root.
    ASSERT_EQ(chown(installed.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(installed.c_str(), 04755), 0);

    ToolRun run;
    run.path = installed;
    run.inputFromFile = false;
    // The form is made under the same user as the run, so the authorization belongs to the caller
    // that the tool sees.
    run.input = MakeExternalFormAs(uid, gid) + ReportRequest();
    // The IDs are dropped in the child alone, and the test process remains root for the clean-up
    // below. The exec that follows gives effective ID 0 back through the set-user-ID bit.
    run.childSetup = [uid, gid] {
        BecomeUser(uid, gid);
        HostileSignals();
    };
    ToolResult result;
    RunTool(run, &result);

    EXPECT_EQ(result.ExitCode(), 0) << result.standardError;
    EXPECT_EQ(result.standardError, std::string(kNormalLines) + NiceLine());
    ASSERT_EQ(result.responseErr, 0);
    // The effective ID has gone back to the caller while root remains only as the saved ID, which
    // lets the tool take it up again for a step that needs it.
    EXPECT_EQ(GetIntArray(result.response, "UserIDs"), (std::vector<int>{(int)uid, (int)uid, 0}));
    ExpectSignalsReset(result.response);
    EXPECT_EQ(GetString(result.response, "Argv0"), installed);
    EXPECT_TRUE(GetStringArray(result.response, "Environment").empty());
    EXPECT_EQ(GetIntArray(result.response, "OpenDescriptors"), (std::vector<int>{0, 1, 2}));

    unlink(installed.c_str());
    rmdir(folder);
}

// Standard input and output that can never carry the exchange: the tool
// says so on standard error and exits with the failure code at once, instead
// of waiting for an end of input that a datagram socket never reports. A run
// still going after a minute counts as a hang (it is killed, then reported).
TEST(Spine, ChannelsThatAreNotStreamsEndAtOnce) {
    const struct {
        const char *name;
        // Returns -1 on failure. A row that has no peer leaves keep at -1, and then nothing is
        // sent and no second descriptor is closed. Descriptors are made close-on-exec so that the
        // tool holds only the copies on 0, 1 and 2.
        int (*make)(int *keep);  // the descriptor for 0 and 1; *keep: its peer, if any
    } rows[] = {
        {"datagram socket pair",
         [](int *keep) {
             int pair[2];
             if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
             *keep = pair[1];
             return pair[0];
         }},
        {"sequenced-packet socket pair",
         [](int *keep) {
             int pair[2];
             if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
             *keep = pair[1];
             return pair[0];
         }},
        {"listening stream socket",
         [](int *) {
             int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             struct sockaddr_un address = {};
             address.sun_family = AF_UNIX;  // autobind: an abstract name of its own
             if (fd < 0 || bind(fd, (struct sockaddr *)&address, sizeof(sa_family_t)) != 0 ||
                 listen(fd, 1) != 0) {
                 return -1;
             }
             return fd;
         }},
        {"unconnected stream socket",
         [](int *) { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }},
    };
    std::string input = MakeExternalForm() + ReportRequest();
    for (const auto &row : rows) {
        int keep = -1;
        int channel = row.make(&keep);
        ASSERT_GE(channel, 0) << row.name;
        // Queues a complete, valid exchange where there is a peer, so the tool cannot be failing
        // for lack of input. MSG_DONTWAIT keeps the test from blocking, and whether the bytes fit
        // does not matter to the outcome.
        if (keep >= 0) (void)send(keep, input.data(), input.size(), MSG_DONTWAIT);
        int errFD = memfd_create("stderr", MFD_CLOEXEC);
        ASSERT_GE(errFD, 0);
        std::string path = ToolPath();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // dup2 leaves close-on-exec off on the new numbers, so 0, 1 and 2 survive the exec
            // while the originals disappear. Codes 120 and 121 tell a failed set-up or exec from
            // the tool's own codes.
            if (dup2(channel, 0) < 0 || dup2(channel, 1) < 0 || dup2(errFD, 2) < 0) _exit(120);
            char *argv[] = {path.data(), NULL};
            char *envp[] = {NULL};
            execve(path.c_str(), argv, envp);
            _exit(121);
        }
        int status = 0;
        pid_t waited = 0;
        // Polls 600 times at a tenth of a second, which makes the minute. waitpid gives 0 while
        // the child runs, so waited is still 0 after the loop only if the tool never ended.
        for (int tick = 0; tick < 600 && (waited = waitpid(pid, &status, WNOHANG)) == 0; tick++) {
            usleep(100000);
        }
        if (waited == 0) {
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombie is left behind for the next rows.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << row.name << ": the tool was still waiting after a minute";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4)
                << row.name << ": status " << status;
        }
        char text[1024] = {0};
        // The child wrote through the same open file, which moved the shared offset to the end.
        // pread from offset 0 gets the text without rewinding, and the spare last byte keeps it
        // terminated.
        EXPECT_GE(pread(errFD, text, sizeof(text) - 1, 0), 0);
        EXPECT_EQ(std::string(text),
                  std::string(kNormalLines) + NiceLine() +
                      "TrelSecurity: descriptor 0 is not a connected stream socket, pipe or file "
                      "(error " +
                      std::to_string(ENOTCONN) + ")\n")
            << row.name;
        close(errFD);
        close(channel);
        if (keep >= 0) close(keep);
    }
}

TEST(Spine, StartUpsThatFailCleanly) {
    std::string form = MakeExternalForm();
    // One more than 1 MiB, which is 1048576. The four bytes are copied in this machine's own byte
    // order to form the length in front of a frame.
    int32_t overCap = 1048577;
    std::string overCapFrame(reinterpret_cast<const char *>(&overCap), 4);
    // An empty array makes a well-formed property list of the wrong type. It gets through parsing,
    // so it exercises the check for a dictionary, which the plain text row does not reach.
    CFArrayRef array = CFArrayCreate(NULL, NULL, 0, &kCFTypeArrayCallBacks);
    CFDataRef arrayXML = CFPropertyListCreateXMLData(NULL, array);
    // The bytes are copied with an explicit length while the data object is still alive, as the
    // pointer is not valid after the release below.
    std::string arrayBody((const char *)CFDataGetBytePtr(arrayXML), CFDataGetLength(arrayXML));
    CFRelease(arrayXML);
    CFRelease(array);

    const struct {
        const char *name;
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
        // True for runs refused because of their arguments: the tool must exit with 1 without
        // taking a single byte of input. The other rows are refused with 4 while the input is
        // being read.
        bool nothingRead;
    } rows[] = {
        {"argument one short", {"--self-repai"}, form + ReportRequest(), 1, true},
        {"argument one long", {"--self-repairx"}, form + ReportRequest(), 1, true},
        {"another argument", {"foo"}, form + ReportRequest(), 1, true},
        {"input ends after 31 bytes", {}, form.substr(0, 31), 4, false},
        {"input ends after the form", {}, form, 4, false},
        {"frame of length 0", {}, form + FrameBytes(""), 4, false},
        {"frame over the cap", {}, form + overCapFrame + std::string(64, 'x'), 4, false},
        {"not a property list", {}, form + FrameBytes("hello, tool"), 4, false},
        {"not a dictionary", {}, form + FrameBytes(arrayBody), 4, false},
    };
    for (const auto &row : rows) {
        ToolRun run;
        run.path = ToolPath();
        run.arguments = row.arguments;
        run.input = row.input;
        // A file keeps an offset that can be looked at after the tool has ended, which a socket
        // does not offer. The nothingRead rows depend on it.
        run.inputFromFile = true;
        run.readResponse = false;
        ToolResult result;
        RunTool(run, &result);
        EXPECT_EQ(result.ExitCode(), row.exitCode) << row.name;
        EXPECT_EQ(result.rawOutput, "") << row.name;
        EXPECT_EQ(result.standardError, std::string(kNormalLines) + NiceLine()) << row.name;
        if (row.nothingRead) {
            EXPECT_EQ(result.inputConsumed, 0) << row.name;
        }
    }
}

TEST(Spine, ThreeArgumentsAbortOnTheAssertion) {
    ToolRun run;
    run.path = ToolPath();
    // With the program's own name this makes argc 3, which is outside the 1 or 2 that the
    // assertion allows. A wrong single argument is a different case and ends with exit code 1.
    run.arguments = {"--self-repair", "extra"};
    run.input = MakeExternalForm() + ReportRequest();
    run.inputFromFile = true;
    run.readResponse = false;
    ToolResult result;
    RunTool(run, &result);
    EXPECT_TRUE(result.Signaled());
    EXPECT_EQ(WTERMSIG(result.waitStatus), SIGABRT);
    // Only the end of the message is searched for, so the text that the assertion prints before it
    // is left open.
    EXPECT_NE(result.standardError.find(": failed assertion `(argc == 1) || (argc == 2)'\n"),
              std::string::npos)
        << result.standardError;
    EXPECT_EQ(result.inputConsumed, 0);
    EXPECT_EQ(result.rawOutput, "");
}

TEST(Spine, EmptyArgumentVectorIsAnOrdinaryRun) {
    ToolRun run;
    run.path = ToolPath();
    // The tool cannot take its name from argv[0] here, yet it must report the same resolved path
    // as in an ordinary run.
    run.emptyArgumentVector = true;
    run.input = MakeExternalForm() + ReportRequest();
    ToolResult result;
    RunTool(run, &result);
    EXPECT_EQ(result.ExitCode(), 0) << result.standardError;
    ASSERT_EQ(result.responseErr, 0);
    EXPECT_EQ(GetString(result.response, "Argv0"), RealPath(run.path));
}

// The response entry that carries the command's status. The dispatcher adds it when the command
// has not set it, as the next two tests show.
const char kErrorKey[] = "com.corvane.hsq.Tessaline.TrelSec.ErrorNumber";

TEST(Dispatch, StatusWithoutResponseGivesOneEntry) {
    ToolRun run;
    run.path = ToolPath();
    run.input = MakeExternalForm() + Request({{"ReturnStatus", CreateNumber(-50)}});
    ToolResult result;
    RunTool(run, &result);
    EXPECT_EQ(result.ExitCode(), 0);
    ASSERT_EQ(result.responseErr, 0);
    // The command itself contributes nothing, so the single entry has to be the status that was
    // added for it.
    EXPECT_EQ(CFDictionaryGetCount(result.response), 1);
    EXPECT_EQ(GetInt(result.response, kErrorKey), -50);
}

TEST(Dispatch, PresetErrorNumberIsKept) {
    ToolRun run;
    run.path = ToolPath();
    // The two numbers differ so that the result tells them apart: 7 means the command's own entry
    // was kept, -50 would mean it was overwritten.
    run.input = MakeExternalForm() + Request({{"ReturnStatus", CreateNumber(-50)},
                                              {"PresetErrorNumber", CreateNumber(7)}});
    ToolResult result;
    RunTool(run, &result);
    EXPECT_EQ(result.ExitCode(), 0);
    ASSERT_EQ(result.responseErr, 0);
    EXPECT_EQ(GetInt(result.response, kErrorKey), 7);
}

TEST(Dispatch, EchoComesBackWhole) {
    // The text has a two-byte UTF-8 character and the characters that XML must escape, so it comes
    // back equal only if encoding and escaping work in both directions. The request is kept until
    // the comparison is done.
    CFDictionaryRef request = CreateRequest(
        {{"Echo", CFStringCreateWithCString(NULL, "h\xC3\xA9llo <&>", kCFStringEncodingUTF8)},
         {"ReturnStatus", CreateNumber(5361)}});
    ToolRun run;
    run.path = ToolPath();
    run.input = MakeExternalForm() + FrameDictionary(request);
    ToolResult result;
    RunTool(run, &result);
    EXPECT_EQ(result.ExitCode(), 0);
    ASSERT_EQ(result.responseErr, 0);
    CFTypeRef echo = CFDictionaryGetValue(result.response, CFSTR("Echo"));
    ASSERT_NE(echo, nullptr);
    EXPECT_TRUE(CFEqual(echo, request));
    EXPECT_EQ(GetInt(result.response, kErrorKey), 5361);
    CFRelease(request);
}

TEST(Dispatch, ReturnedDescriptorsArriveAndAreClosedInTheTool) {
    ToolRun run;
    run.path = ToolPath();
    run.input = MakeExternalForm() + Request({{"ReturnDescriptors", CreateNumber(2)}});
    ToolResult result;
    RunTool(run, &result);
    EXPECT_EQ(result.ExitCode(), 0);
    ASSERT_EQ(result.responseErr, 0);
    ASSERT_EQ(result.descriptors.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        char buffer[64] = {0};
        // Reads from offset 0 because a passed descriptor shares its offset with the sender's
        // copy, which may stand at the end after writing.
        EXPECT_GT(pread(result.descriptors[i], buffer, sizeof(buffer) - 1, 0), 0);
        EXPECT_EQ(std::string(buffer), "descriptor " + std::to_string(i));
    }
    // The tool's own copies cannot be seen from here, so its line on standard error is the
    // evidence that they were closed after sending.
    EXPECT_NE(result.standardError.find("spine: returned descriptors closed\n"), std::string::npos)
        << result.standardError;
}

TEST(Dispatch, ReturnedDescriptorsClosedWhenTheClientHasGone) {
    ToolRun run;
    run.path = ToolPath();
    run.input = MakeExternalForm() + Request({{"ReturnDescriptors", CreateNumber(2)}});
    // The request is already queued, so the tool can still read and run it; only sending the
    // response fails. The descriptors must be closed on this path too.
    run.peerGoneBeforeStart = true;
    ToolResult result;
    RunTool(run, &result);
    // An ordinary exit code also shows that SIGPIPE was ignored, since by default the failed write
    // would have killed the tool.
    EXPECT_EQ(result.ExitCode(), 4);  // EPIPE
    EXPECT_NE(result.standardError.find("spine: returned descriptors closed\n"), std::string::npos)
        << result.standardError;
}

// Every line carries the same status, because a failed stage passes its error along and the later
// stages only report it. Lines({"before umask"}, 22) gives "before umask error 22 " and a newline,
// including the space before it.
std::string Lines(const std::vector<std::string> &prefixes, int status) {
    std::string text;
    for (const std::string &prefix : prefixes)
        text += prefix + " error " + std::to_string(status) + " \n";
    return text;
}

// The dynamically linked twin with an interposer that makes one call fail.
TEST(StartUpStages, FailuresPrintExactlyTheirLines) {
    // The lines in the order of the stages. When a stage fails, those for the stages after it are
    // printed, so each row takes the part of this list that follows its failing stage.
    const std::vector<std::string> allBefore = {
        "before ResetEnvironment(0, 3)",
        "before CloseOpenFileDescriptorsInRange(0, 3)",
        "before CloseOpenFileDescriptorsInRange(3,getdtablesize())",
        "before ResetAllSignalsToDefault",
        "before umask",
        "before nice",
        "before ResetAllResourceLimitsToDefault",
        "before chdir",
        "before ResetAllTimers",
    };
    // These three come after the "before" lines in every failing run, including the one where the
    // last stage fails.
    const std::vector<std::string> tail = {"ResetAllTimers", "TrelSecDestroyInheritedEnvironment",
                                           "TrelUNIXIgnoreSIGPIPE"};
    // The first list is taken by value, so adding to it leaves allBefore and tail intact for the
    // other rows.
    auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The normal line appears only if the failure comes after that early step, and the nice line
    // only if it comes after nice. The signal stage thus gives the normal line, five "before"
    // lines from umask on and the three of tail.
    const struct {
        const char *name;
        const char *spec;
        std::string expected;
    } rows[] = {
        // Stage 0: no size can be learned, so the path lookup gives -1.
        {"stage 0", "SPINE_FAIL=realpath:13", Lines(join(allBefore, tail), -1)},
        {"stage 4", "SPINE_FAIL=sigprocmask:22",
         std::string(kNormalLines) +
             Lines(join({allBefore.begin() + 4, allBefore.end()}, tail), 22)},
        {"stage 8", "SPINE_FAIL=chdir:13",
         std::string(kNormalLines) + NiceLine() + Lines(join({allBefore.back()}, tail), 13)},
        {"stage 9", "SPINE_FAIL=setitimer:22",
         std::string(kNormalLines) + NiceLine() + Lines(tail, 22)},
    };
    for (const auto &row : rows) {
        ToolRun run;
        run.path = BuiltProgram("SpineTestToolDynamic");
        // LD_PRELOAD works only on a dynamically linked program, which is why this test runs the
        // twin. These two entries are its whole environment.
        run.environment = {"LD_PRELOAD=" + BuiltProgram("libspine_stage_fail.so"), row.spec};
        run.input = MakeExternalForm() + ReportRequest();
        run.inputFromFile = true;
        run.readResponse = false;
        ToolResult result;
        RunTool(run, &result);
        EXPECT_EQ(result.ExitCode(), 4) << row.name;
        EXPECT_EQ(result.standardError, row.expected) << row.name;
        EXPECT_EQ(result.inputConsumed, 0) << row.name;
        EXPECT_EQ(result.rawOutput, "") << row.name;
    }
}

}  // namespace

namespace {

// ---- Inherited limits: never a crash ---------------------------------------------------

// The real set-user-ID programs, installed set-user-ID root in a folder of
// their own, each run by the unprivileged test user who chose the limits.
class InheritedLimits : public ::testing::Test {
   protected:
    // Needs root, for the test user's forms and for installing programs owned by root. The folder
    // is made anew for each test, and a failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(TestUser(&uid_, &gid_));
        // mkdtemp writes the final name into its argument, so the template has to be copied into a
        // writable buffer first.
        strcpy(folder_, "/tmp/spine-limits-XXXXXX");
        ASSERT_NE(mkdtemp(folder_), nullptr);
        ASSERT_EQ(chmod(folder_, 0755), 0);
        for (const char *program : {SPINE_REAL_TOOL, SPINE_TRAMPOLINE, SPINE_AUTHENTICATOR}) {
            std::string installed = std::string(folder_) + "/" + strrchr(program, '/');
            ASSERT_EQ(system(("cp " + std::string(program) + " " + installed).c_str()), 0);
            ASSERT_EQ(chown(installed.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(installed.c_str(), 04755), 0);
        }
    }

    void TearDown() override { ASSERT_EQ(system(("rm -rf " + std::string(folder_)).c_str()), 0); }

    // strrchr returns the part from the last slash on, so program must contain one. The double
    // slash that results names the same file, and SetUp builds its paths in the same way.
    std::string Installed(const char *program) {
        return std::string(folder_) + "/" + strrchr(program, '/');
    }

    // One run of `program` as the user with `resource` set to soft/hard.
    // The tool gets a request it answers without any privilege: a daemon
    // name it refuses (paramErr in the response).
    void Run(const char *program, int resource, rlim_t soft, rlim_t hard, ToolResult *result) {
        ToolRun run;
        run.path = Installed(program);
        run.input = MakeExternalFormAs(uid_, gid_) +
                    Request({{"CommandName", CFSTR("load")}, {"DaemonPList", CFSTR("../x")}});
        // Only the real tool answers with a framed response. For the two others, whatever they
        // write ends up in rawOutput.
        run.readResponse = strcmp(program, SPINE_REAL_TOOL) == 0;
        uid_t uid = uid_;
        gid_t gid = gid_;
        // The limit is set after the IDs are dropped, so it is one the user could really choose,
        // and it applies to the child alone. A hard limit above the inherited one is refused and
        // ends in exit code 124, which CleanOutcome does not accept.
        run.childSetup = [uid, gid, resource, soft, hard] {
            BecomeUser(uid, gid);
            struct rlimit limit = {soft, hard};
            if (setrlimit(resource, &limit) != 0) _exit(124);
        };
        RunTool(run, result);
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    char folder_[64];
};

// "Exit code 4 with a line" or the tool's proper answer; never a signal.
::testing::AssertionResult CleanOutcome(const char *program, const ToolResult &result) {
    // Signals are checked first because a killed process has no exit code for the later conditions
    // to judge.
    if (result.Signaled()) {
        return ::testing::AssertionFailure()
               << "killed by signal " << WTERMSIG(result.waitStatus) << "\n"
               << result.standardError;
    }
    bool isTool = strcmp(program, SPINE_REAL_TOOL) == 0;
    // responseErr is tested before the response is looked into, as there is no dictionary to query
    // when reading failed. The -50 is paramErr, the answer to the refused daemon name.
    if (isTool && result.ExitCode() == 0 && result.responseErr == 0 &&
        GetInt(result.response, "com.corvane.hsq.Tessaline.TrelSec.ErrorNumber") == -50) {
        return ::testing::AssertionSuccess();
    }
    if (result.ExitCode() == 4 && !result.standardError.empty() &&
        result.standardError.back() == '\n') {
        return ::testing::AssertionSuccess();
    }
    // The authenticator alone is dynamically linked: before its first
    // instruction the loader may say it could not map a library or its
    // thread's storage (exit 127). Run by hand with no request, it answers
    // on its output and exits 0.
    bool loaderRefused =
        result.ExitCode() == 127 &&
        (result.standardError.find("error while loading shared libraries") != std::string::npos ||
         result.standardError.find("cannot allocate TLS data structures") != std::string::npos);
    if (!isTool && strcmp(program, SPINE_AUTHENTICATOR) == 0 &&
        (loaderRefused || result.ExitCode() == 0)) {
        return ::testing::AssertionSuccess();
    }
    // The trampoline run by hand, without its form pipe, refuses silently.
    if (strcmp(program, SPINE_TRAMPOLINE) == 0 && result.ExitCode() == 4) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "exit code " << result.ExitCode() << "\n"
                                         << result.standardError;
}

// The part of the refusal that is the same for every limit. The tests search for it to tell a
// deliberate refusal from a run that started.
const char kTooSmall[] = ": cannot start safely: the ";

// Every data limit from 64 KiB to 4 MiB in 32 KiB steps (below the
// program's own writable pages the kernel cannot finish the exec at all).
TEST_F(InheritedLimits, EveryDataLimitEndsCleanly) {
    for (const char *program : {SPINE_REAL_TOOL, SPINE_TRAMPOLINE, SPINE_AUTHENTICATOR}) {
        int refused = 0, started = 0;
        // Both ends are included, which makes 127 sizes for each program. Soft and hard are set
        // alike, so the limit cannot be raised without privilege.
        for (rlim_t size = 64 * 1024; size <= 4 * 1024 * 1024; size += 32 * 1024) {
            ToolResult result;
            Run(program, RLIMIT_DATA, size, size, &result);
            EXPECT_TRUE(CleanOutcome(program, result)) << program << " at " << size;
            if (result.standardError.find(kTooSmall) != std::string::npos) {
                refused++;
                EXPECT_EQ(result.ExitCode(), 4);
                EXPECT_EQ(
                    std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1)
                    << result.standardError;
                EXPECT_NE(result.standardError.find("RLIMIT_DATA soft limit it was given (" +
                                                    std::to_string(size) + " bytes)"),
                          std::string::npos)
                    << result.standardError;
                EXPECT_EQ(result.rawOutput, "") << "nothing was done";
            } else {
                started++;
            }
            // Stops at the first size that fails, since the neighbouring sizes would most likely
            // repeat the same report many times.
            if (HasFailure()) return;
        }
        // Both counts must be above zero, which shows that the range of sizes really crosses the
        // point where the program begins to start. Otherwise the loop would have tested only one
        // of the two behaviours.
        EXPECT_GT(refused, 0) << program;
        EXPECT_GT(started, 0) << program;
    }
}

TEST_F(InheritedLimits, OtherLimitsEndCleanly) {
    const rlim_t kInfinity = RLIM_INFINITY;
    // The pairs 255 and 256 KiB of stack and 15 and 16 MiB of address space lie on either side of
    // the smallest accepted values, so a shift of either limit in the tool shows up in the second
    // loop.
    const struct {
        const char *name;
        int resource;
        rlim_t soft, hard;
    } rows[] = {
        // Below 12 KiB nothing can help: at 4 KiB the kernel cannot finish
        // the exec, at 8 KiB a dynamic loader (the authenticator's) faults
        // before the program's first instruction, as /bin/true's does.
        {"stack 12 KiB", RLIMIT_STACK, 12288, 12288},
        {"stack 64 KiB", RLIMIT_STACK, 65536, 65536},
        {"stack 255 KiB", RLIMIT_STACK, 255 * 1024, 255 * 1024},
        {"stack 256 KiB", RLIMIT_STACK, 256 * 1024, 256 * 1024},
        {"descriptors 0", RLIMIT_NOFILE, 0, 0},
        {"descriptors 1", RLIMIT_NOFILE, 1, 1},
        {"descriptors 2", RLIMIT_NOFILE, 2, 2},
        {"descriptors 3", RLIMIT_NOFILE, 3, 3},
        {"address space 2 MiB", RLIMIT_AS, 2 << 20, 2 << 20},
        {"address space 15 MiB", RLIMIT_AS, 15 << 20, 15 << 20},
        {"address space 16 MiB", RLIMIT_AS, 16 << 20, 16 << 20},
        {"address space 64 MiB", RLIMIT_AS, 64 << 20, 64 << 20},
        {"file size 0 (standard error is a file)", RLIMIT_FSIZE, 0, 0},
        {"file size 0, hard unlimited", RLIMIT_FSIZE, 0, kInfinity},
        {"processes 0", RLIMIT_NPROC, 0, 0},
        {"core 0", RLIMIT_CORE, 0, 0},
        {"locked memory 0", RLIMIT_MEMLOCK, 0, 0},
    };
    for (const char *program : {SPINE_REAL_TOOL, SPINE_TRAMPOLINE, SPINE_AUTHENTICATOR}) {
        for (const auto &row : rows) {
            // The authenticator is dynamically linked: its loader runs before
            // any code of ours, and under 64 KiB of stack it faults now and
            // then, as /bin/true's does (it depends on where the stack lands).
            if (strcmp(program, SPINE_AUTHENTICATOR) == 0 && row.resource == RLIMIT_STACK &&
                row.soft < 64 * 1024) {
                continue;
            }
            ToolResult result;
            Run(program, row.resource, row.soft, row.hard, &result);
            EXPECT_TRUE(CleanOutcome(program, result)) << program << ": " << row.name;
        }
    }
    // The tool itself: what it answers under each of them, as root restores
    // its own limits first (a set-user-ID root tool may raise hard limits).
    for (const auto &row : rows) {
        ToolResult result;
        Run(SPINE_REAL_TOOL, row.resource, row.soft, row.hard, &result);
        // The comparison is strict: 255 KiB, or 261120 bytes, is below 262144 and must be refused,
        // while exactly 256 KiB must work. Likewise 15 MiB of address space is refused and 16 MiB
        // is enough.
        bool tooSmall = (row.resource == RLIMIT_STACK && row.soft < 256 * 1024) ||
                        (row.resource == RLIMIT_AS && row.soft < (16 << 20));
        EXPECT_EQ(result.ExitCode(), tooSmall ? 4 : 0) << row.name << "\n" << result.standardError;
        // Compares two truth values, so the refusal must be present when the limit is too small
        // and absent in every other row.
        EXPECT_EQ(result.standardError.find(kTooSmall) != std::string::npos, tooSmall)
            << row.name << "\n"
            << result.standardError;
    }
}

}  // namespace
