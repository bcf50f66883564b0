// The daemon command through the real tool binary, inside a private mount
// namespace (scripts/private-root.sh) where /usr/bin/sudo is a recording test
// double, /bin/launchctl the launchctl stand-in, /Library/LaunchDaemons and
// /run private folders. The host's /usr/bin, /bin and /Library never change.
//
// main() re-runs this program inside the namespace; "--driver" runs one
// exchange by hand for the unprivileged-user rows (see RunDriver).
//
// The suite DaemonCommandTest runs in both modes of the tool: set-user-ID
// (the client starts the tool) and socket mode (systemd-socket-activate, the
// service manager's own per-connection start, runs the tool as root for each
// connection to /run/tessaline-tools/QuarnHelperTool.socket, and the client
// finds that socket). The same tests, the same expectations, except where a
// row says what differs and why.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonRequest.h"
#include "QuarnHelperTool.h"
#include "ReachableProgram.h"
#include "TestNamespace.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

namespace {

const char *const kTestFolder = "/run/tessaline-test";
const char *const kSudoLog = "/run/tessaline-test/sudo.log";
const char *const kRunRealFlag = "/run/tessaline-test/run-real-sudo";
const char *const kSudoEnding = "/run/tessaline-test/sudo-ending";
const char *const kUser = "tessaline-daemon";  // not in any admin group

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Pause() {
    struct timespec delay = {0, 50 * 1000 * 1000};
    nanosleep(&delay, NULL);
}

// The double's record once complete (the command does not wait for sudo).
std::string WaitForSudoLog() {
    for (int i = 0; i < 100; i++) {
        std::string log = ReadFile(kSudoLog);
        if (log.find("end\n") != std::string::npos) return log;
        Pause();
    }
    return ReadFile(kSudoLog);
}

std::string RunShell(const std::string &command, int *exitCode = NULL) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == NULL) return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    int status = pclose(pipe);
    if (exitCode != NULL) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

CFStringRef CreateUTF8(const char *text) {
    return CFStringCreateWithCString(NULL, text, kCFStringEncodingUTF8);
}

// The tool's standard error less the start-up lines every run prints
// ("skipping ..." for the stages its keep-mask skips, "nice return value ...").
std::string CommandLines(const std::string &toolStderr) {
    std::istringstream lines(toolStderr);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("skipping ", 0) == 0 || line.rfind("nice return value", 0) == 0) continue;
        kept += line + "\n";
    }
    return kept;
}

struct Outcome {
    OSStatus transport;
    OSStatus command;
    int exitCode;  // under kDaemonCommandExitCodeKey; -1 when absent
    std::string toolStderr;
};

// Runs one request in the real tool as root, capturing the tool's standard
// error (it shares ours).
Outcome Execute(CFDictionaryRef request) {
    Outcome outcome = {-1, -1, -1, ""};
    AuthorizationRef auth = NULL;
    CFDictionaryRef response = NULL;
    std::string errPath = std::string(kTestFolder) + "/stderr";
    int saved = dup(2);
    int errFD = open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    CFURLRef tool = CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)REAL_TOOL,
                                                            (CFIndex)strlen(REAL_TOOL), false);
    if (AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth) != 0) return outcome;
    fflush(stderr);
    dup2(errFD, 2);
    outcome.transport = TrelSecExecuteRequestInHelperTool(tool, auth, request, &response);
    dup2(saved, 2);
    close(saved);
    close(errFD);
    if (response != NULL) outcome.command = TrelSecGetErrorFromResponse(response);
    // The response holds the error-number key and nothing else.
    if (response != NULL) {
        // The response holds the error-number key and, only after a failed
        // privileged command, its exit code.
        CFNumberRef code = (CFNumberRef)CFDictionaryGetValue(response, kDaemonCommandExitCodeKey);
        SInt32 value = -1;
        if (code != NULL) {
            EXPECT_TRUE(CFNumberGetValue(code, kCFNumberSInt32Type, &value));
        }
        outcome.exitCode = value;
        EXPECT_EQ(CFDictionaryGetCount(response), code != NULL ? 2 : 1);
    }
    TrelSecReleaseResponseAndDescriptors(response);
    CFQRelease(tool);
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
    outcome.toolStderr = CommandLines(ReadFile(errPath));
    return outcome;
}

enum class ToolMode { kSetUID, kSocket };

const char *const kToolSocketFolder = "/run/tessaline-tools";
const char *const kToolSocket = "/run/tessaline-tools/QuarnHelperTool.socket";
const char *const kActivationLog = "/run/tessaline-test/activation.log";

// Socket mode as the service manager gives it: one copy of the tool, as
// root, for each connection, with the connection as standard input and
// output. /run is the namespace's own.
pid_t StartSocketActivation() {
    mkdir(kToolSocketFolder, 0755);
    unlink(kToolSocket);
    pid_t pid = fork();
    if (pid == 0) {
        int log = open(kActivationLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log >= 0) dup2(log, 2);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) dup2(null, 0), dup2(null, 1);
        execlp("systemd-socket-activate", "systemd-socket-activate", "--accept", "--inetd", "-l",
               kToolSocket, REAL_TOOL, (char *)NULL);
        _exit(127);
    }
    struct stat info;
    for (int i = 0; i < 200 && stat(kToolSocket, &info) != 0; i++) {
        struct timespec delay = {0, 10 * 1000 * 1000};
        nanosleep(&delay, NULL);
    }
    chmod(kToolSocket, 0666);  // as the unit's SocketMode=0666: every user connects
    return pid;
}

void StopSocketActivation(pid_t *pid) {
    if (*pid <= 0) return;
    kill(*pid, SIGTERM);
    int status;
    waitpid(*pid, &status, 0);
    *pid = -1;
    unlink(kToolSocket);
}

class DaemonCommandBase : public ::testing::Test {
   protected:
    void SetUp() override {
        mkdir(kTestFolder, 0755);
        unlink(kSudoLog);
        unlink(kRunRealFlag);
        unlink(kSudoEnding);
    }
};

// Both modes: each test of this suite runs once per mode.
class DaemonCommandTest : public ::testing::TestWithParam<ToolMode> {
   protected:
    void SetUp() override {
        mkdir(kTestFolder, 0755);
        unlink(kSudoLog);
        unlink(kRunRealFlag);
        unlink(kSudoEnding);
        if (SocketMode()) {
            activation_ = StartSocketActivation();
            struct stat info;
            ASSERT_EQ(stat(kToolSocket, &info), 0) << "systemd-socket-activate did not listen";
        }
    }
    void TearDown() override { StopSocketActivation(&activation_); }
    bool SocketMode() const { return GetParam() == ToolMode::kSocket; }
    // How the driver saw the tool end: its exit code in set-user-ID mode;
    // in socket mode the service manager reaps it, and the client sees the
    // connection close after the answer.
    const char *DriverEnd() const { return SocketMode() ? "exit=closed" : "exit=0"; }

   private:
    pid_t activation_ = -1;
};

std::string ModeName(const ::testing::TestParamInfo<ToolMode> &info) {
    return info.param == ToolMode::kSocket ? "SocketMode" : "SetUIDMode";
}

INSTANTIATE_TEST_SUITE_P(BothModes, DaemonCommandTest,
                         ::testing::Values(ToolMode::kSetUID, ToolMode::kSocket), ModeName);

TEST_P(DaemonCommandTest, BadRequestsGetParamErrWithoutPromptOrExecution) {
    BadRequestTable table;
    for (const BadRequestRow &row : table.rows) {
        SCOPED_TRACE(row.name);
        CFDictionaryRef request = CreateRequest(row.command, row.daemon);
        Outcome outcome = Execute(request);
        CFQRelease(request);
        if (strcmp(row.name, "name holding U+0000") == 0 && outcome.transport != 0) {
            // An XML property list cannot carry U+0000: the request never
            // leaves the application, which is as safe as the tool's refusal.
            EXPECT_EQ(outcome.transport, coreFoundationUnknownErr);
            continue;
        }
        EXPECT_EQ(outcome.transport, 0);
        EXPECT_EQ(outcome.command, paramErr);
        EXPECT_EQ(outcome.toolStderr, "");  // nothing printed, no prompt
        Pause();
        EXPECT_EQ(access(kSudoLog, F_OK), -1);  // nothing executed
    }
}

TEST_P(DaemonCommandTest, UnloadRunsSudoWithExactlyLaunchctlTheWordAndThePath) {
    CFDictionaryRef request = CreateRequest(CFSTR("unload"), CFSTR("nightlyjob"));
    Outcome outcome = Execute(request);
    CFQRelease(request);

    EXPECT_EQ(outcome.transport, 0);
    EXPECT_EQ(outcome.command, 0);
    EXPECT_EQ(outcome.toolStderr, "launchd plist path: /Library/LaunchDaemons/nightlyjob.plist\n");
    std::string log = WaitForSudoLog();
    EXPECT_NE(log.find("arg[1]=/bin/launchctl\narg[2]=unload\n"
                       "arg[3]=/Library/LaunchDaemons/nightlyjob.plist\nids="),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("arg[4]="), std::string::npos) << log;
    EXPECT_NE(log.find("ids=0 0 "), std::string::npos) << log;  // real and effective root
    EXPECT_NE(log.find("fds=0,1,2\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("socket:"), std::string::npos) << log;  // not the tool's channel
    EXPECT_NE(log.find("fd0=/dev/null\nfd1=/dev/null\n"), std::string::npos) << log;
}

TEST_P(DaemonCommandTest, NonASCIINameReachesThePathInUTF8) {
    const char *name = "d\xC3\xA9mon-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x9A\x80";  // démon-日本-🚀
    CFStringRef daemon = CreateUTF8(name);
    CFDictionaryRef request = CreateRequest(CFSTR("load"), daemon);
    Outcome outcome = Execute(request);
    CFQRelease(request);
    CFQRelease(daemon);

    std::string path = std::string("/Library/LaunchDaemons/") + name + ".plist";
    EXPECT_EQ(outcome.transport, 0);
    EXPECT_EQ(outcome.command, 0);
    EXPECT_EQ(outcome.toolStderr, "launchd plist path: " + path + "\n");
    EXPECT_NE(WaitForSudoLog().find("arg[3]=" + path + "\n"), std::string::npos);
}

// The real sudo and the launchctl stand-in: the daemon runs, is listed, and
// is gone after unloading.
TEST_P(DaemonCommandTest, EndToEndLoadListUnload) {
    const char *label = "com.example.tessaline.e2e";
    std::ofstream(kRunRealFlag).close();
    std::ofstream("/Library/LaunchDaemons/e2e.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>Label</key><string>com.example.tessaline.e2e</string>\n"
           "<key>ProgramArguments</key><array><string>/bin/sleep</string>"
           "<string>1000</string></array>\n"
           "</dict></plist>\n";
    chmod("/Library/LaunchDaemons/e2e.plist", 0644);

    CFDictionaryRef load = CreateRequest(CFSTR("load"), CFSTR("e2e"));
    Outcome loaded = Execute(load);
    CFQRelease(load);
    ASSERT_EQ(loaded.transport, 0);
    ASSERT_EQ(loaded.command, 0);

    int pid = -1;
    for (int i = 0; i < 100 && pid <= 0; i++) {
        std::istringstream list(RunShell("/bin/launchctl list"));
        std::string line;
        while (std::getline(list, line)) {
            if (line.size() > strlen(label) &&
                line.compare(line.size() - strlen(label), std::string::npos, label) == 0) {
                pid = atoi(line.c_str());
            }
        }
        if (pid <= 0) Pause();
    }
    ASSERT_GT(pid, 0);
    std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    const char kCmdline[] =
        "/bin/sleep\0"
        "1000";  // with the final NUL: 16 bytes
    EXPECT_EQ(cmdline, std::string(kCmdline, sizeof(kCmdline)));

    CFDictionaryRef unload = CreateRequest(CFSTR("unload"), CFSTR("e2e"));
    Outcome unloaded = Execute(unload);
    CFQRelease(unload);
    EXPECT_EQ(unloaded.transport, 0);
    EXPECT_EQ(unloaded.command, 0);
    bool listed = true;
    for (int i = 0; i < 100 && listed; i++) {
        listed = RunShell("/bin/launchctl list").find(label) != std::string::npos;
        if (listed) Pause();
    }
    EXPECT_FALSE(listed);
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
    if (ReadFile("/proc/" + std::to_string(pid) + "/cmdline") == cmdline) kill(pid, SIGKILL);
}

// ---- A Status of 0 means the work was done --------------------------------------

std::string InstallSetUIDTool();

void WriteDescription(const std::string &name, const std::string &body) {
    std::string path = "/Library/LaunchDaemons/" + name + ".plist";
    std::ofstream(path) << body;
    chmod(path.c_str(), 0644);
}

std::string SleepingJob(const char *label) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>Label</key><string>") +
           label +
           "</string><key>ProgramArguments</key><array><string>/bin/sleep</string>"
           "<string>1000</string></array></dict></plist>\n";
}

// Waits until no job is recorded under label (unload from a test clean-up).
void UnloadQuietly(const char *name) {
    RunShell(std::string("/bin/launchctl unload /Library/LaunchDaemons/") + name +
             ".plist >/dev/null 2>&1");
}

struct FailureRow {
    const char *name;
    const char *word;
    const char *daemon;
    const char *sudoEnding;  // NULL: the real sudo runs the real launchctl
    OSStatus status;
    int exitCode;
    const char *reason;  // launchctl's line, on the tool's standard error ("" for none)
};

const FailureRow kFailureRows[] = {
    {"no such description", "load", "nosuch", NULL, kDaemonErrCommandFailed, 3,
     "launchctl: /Library/LaunchDaemons/nosuch.plist: No such file or directory"},
    {"malformed description", "load", "malformed", NULL, kDaemonErrCommandFailed, 4,
     "launchctl: /Library/LaunchDaemons/malformed.plist: not a valid job description"},
    {"already loaded", "load", "busy", NULL, kDaemonErrCommandFailed, 5,
     "launchctl: com.example.tessaline.busy: already loaded"},
    {"unload of one not loaded", "unload", "idle", NULL, kDaemonErrCommandFailed, 6,
     "launchctl: com.example.tessaline.idle: not loaded"},
    {"sudo fails", "load", "idle", "exit 1", kDaemonErrCommandFailed, 1, ""},
    {"sudo killed", "load", "idle", "signal 9", kDaemonErrCommandKilled, 128 + 9, ""},
};

// Sets up the descriptions the failure rows name; "busy" is loaded.
void PrepareFailureDescriptions() {
    WriteDescription("malformed", "<plist version=\"1.0\"><dict><key>");
    WriteDescription("busy", SleepingJob("com.example.tessaline.busy"));
    WriteDescription("idle", SleepingJob("com.example.tessaline.idle"));
    unlink("/Library/LaunchDaemons/nosuch.plist");
    RunShell("/bin/launchctl load /Library/LaunchDaemons/busy.plist");
}

// Each way the privileged command can fail gives its own non-zero Status with
// the exit code in the response, and launchctl's reason has been written by
// the time the answer arrives (the tool waited for it).
TEST_P(DaemonCommandTest, FailedPrivilegedCommandGivesItsStatusAndExitCode) {
    PrepareFailureDescriptions();
    std::ofstream(kRunRealFlag).close();
    for (const FailureRow &row : kFailureRows) {
        SCOPED_TRACE(row.name);
        unlink(kSudoEnding);
        if (row.sudoEnding != NULL) std::ofstream(kSudoEnding) << row.sudoEnding << "\n";
        CFStringRef word = CreateUTF8(row.word);
        CFStringRef daemon = CreateUTF8(row.daemon);
        CFDictionaryRef request = CreateRequest(word, daemon);
        Outcome outcome = Execute(request);
        CFQRelease(request);
        CFQRelease(daemon);
        CFQRelease(word);

        EXPECT_EQ(outcome.transport, 0);
        EXPECT_EQ(outcome.command, row.status);
        EXPECT_EQ(outcome.exitCode, row.exitCode);
        std::string pathLine =
            std::string("launchd plist path: /Library/LaunchDaemons/") + row.daemon + ".plist\n";
        EXPECT_EQ(outcome.toolStderr.rfind(pathLine, 0), 0u) << outcome.toolStderr;
        EXPECT_NE(outcome.toolStderr.find(row.reason), std::string::npos) << outcome.toolStderr;
    }
    UnloadQuietly("busy");
    EXPECT_EQ(RunShell("/bin/launchctl list"), "PID\tStatus\tLabel\n");
}

// The same failures as a person sees them: the client exits non-zero, and
// launchctl's reason comes before the client's own result.
TEST_P(DaemonCommandTest, ClientShowsLaunchctlsReasonBeforeItsResult) {
    PrepareFailureDescriptions();
    std::ofstream(kRunRealFlag).close();
    for (const FailureRow &row : kFailureRows) {
        if (row.sudoEnding != NULL || row.reason[0] == 0) continue;
        SCOPED_TRACE(row.name);
        int exitCode = -1;
        std::string out = RunShell(std::string(CLIENT_PROGRAM) + " --tool " REAL_TOOL " " +
                                       row.word + " " + row.daemon + " 2>&1",
                                   &exitCode);
        EXPECT_NE(exitCode, 0) << out;
        size_t reason = out.find(row.reason);
        size_t result = out.find("kDaemonErrCommandFailed");
        EXPECT_NE(reason, std::string::npos) << out;
        EXPECT_NE(result, std::string::npos) << out;
        EXPECT_LT(reason, result) << out;
    }
    UnloadQuietly("busy");
}

// The grant store full (a tiny tmpfs, no byte left) must not keep a daemon
// from being stopped; a store that is no folder at all makes the start fail,
// and the person is told which folder and why before the client's result.
TEST_P(DaemonCommandTest, FullGrantStoreStillUnloadsAndADamagedOneIsNamed) {
    const std::string kStore = "/run/tessaline";
    const char *label = "com.example.tessaline.fullstore";
    std::ofstream(kRunRealFlag).close();
    WriteDescription("fullstore", SleepingJob(label));
    std::string client = std::string(CLIENT_PROGRAM) + " --tool " REAL_TOOL " ";
    int exitCode = -1;
    std::string out = RunShell(client + "load fullstore 2>&1", &exitCode);
    ASSERT_EQ(exitCode, 0) << out;

    RunShell("rm -rf " + kStore + " && mkdir -m 0700 " + kStore);
    ASSERT_EQ(mount("tmpfs", kStore.c_str(), "tmpfs", MS_NODEV, "size=4k,mode=0700"), 0)
        << strerror(errno);
    RunShell("head -c 65536 /dev/zero >" + kStore + "/filler 2>/dev/null");
    out = RunShell(client + "unload fullstore 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_NE(out.find("unloaded fullstore"), std::string::npos) << out;
    bool listed = true;
    for (int i = 0; i < 100 && listed; i++) {
        listed = RunShell("/bin/launchctl list").find(label) != std::string::npos;
        if (listed) Pause();
    }
    EXPECT_FALSE(listed) << RunShell("/bin/launchctl list");
    ASSERT_EQ(umount(kStore.c_str()), 0) << strerror(errno);

    RunShell("rm -rf " + kStore + " && touch " + kStore);
    out = RunShell(client + "load fullstore 2>&1", &exitCode);
    EXPECT_NE(exitCode, 0) << out;
    size_t reason =
        out.find("Tessaline: cannot use the grant store " + kStore + ": it is not a folder.\n");
    EXPECT_NE(reason, std::string::npos) << out;
    EXPECT_LT(reason, out.find("could not load fullstore")) << out;
    EXPECT_EQ(RunShell("/bin/launchctl list").find(label), std::string::npos);
    RunShell("rm -f " + kStore + " && mkdir -m 0700 " + kStore);
    UnloadQuietly("fullstore");
}

// sudo failing for real: in a user namespace (unshare -r) the set-user-ID bit
// of a file owned by an unmapped root does not count, and sudo refuses to run
// as a mapped root; the privileged start itself may already refuse, since a
// mapped root cannot drop the caller's supplementary groups. Either way the
// command must report a failure, not success, and nothing may run.
TEST_P(DaemonCommandTest, SudoFailingInAUserNamespaceIsAFailure) {
    WriteDescription("idle", SleepingJob("com.example.tessaline.idle"));
    std::ofstream(kRunRealFlag).close();
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    int exitCode = -1;
    std::string out = RunShell(std::string("setpriv --reuid=") + kUser + " --regid=" + kUser +
                                   " --init-groups unshare -r " + ReachableProgram(CLIENT_PROGRAM) +
                                   " --tool " + tool + " load idle </dev/null 2>&1",
                               &exitCode);
    EXPECT_NE(exitCode, 0) << out;
    // In socket mode too: inside the namespace the socket's owner (the real
    // root) is unmapped, so the client does not take it for root's and starts
    // the tool, whose start in the namespace is never socket mode.
    bool sudoRefused = out.find("sudo: ") != std::string::npos &&
                       out.find("kDaemonErrCommandFailed") != std::string::npos;
    bool startRefused = out.find("errAuthorizationToolExecuteFailure") != std::string::npos;
    EXPECT_TRUE(sudoRefused || startRefused) << out;
    EXPECT_EQ(RunShell("/bin/launchctl list"), "PID\tStatus\tLabel\n") << out;
}

// --verbose says which way the request went; the answer is the same.
TEST_P(DaemonCommandTest, VerboseSaysWhichWayTheRequestWent) {
    int exitCode = -1;
    std::string out =
        RunShell(std::string(CLIENT_PROGRAM) + " --verbose --tool " REAL_TOOL " unload routed 2>&1",
                 &exitCode);
    EXPECT_EQ(exitCode, 0) << out;
    const char *expected = SocketMode()
                               ? "tessaline: the request went to the tool's socket"
                               : "tessaline: the request went to the set-user-ID tool " REAL_TOOL;
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_NE(out.find("launchd plist path: /Library/LaunchDaemons/routed.plist"),
              std::string::npos)
        << out;
}

// Field `field` (1-based, as in proc(5)) of /proc/PID/stat; "" when gone.
std::string StatField(int pid, int field) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return "";
    std::istringstream rest(stat.substr(end + 1));
    std::string value;
    for (int i = 3; i <= field && rest >> value; i++) {
    }
    return value;
}

// The process ID launchctl lists for label, or -1.
int ListedPID(const std::string &label) {
    std::istringstream list(RunShell("/bin/launchctl list " + label + " 2>/dev/null"));
    std::string line;
    while (std::getline(list, line)) {
        if (line.size() > label.size() && line.ends_with("\t" + label)) return atoi(line.c_str());
    }
    return -1;
}

// A daemon loaded from a terminal session belongs to the service, not to the
// session: the client runs as the session's leader on a pseudo-terminal (as
// under "ssh -t host tessaline load NAME"), and the terminal is hung up and
// closed right after the client returns. The daemon still runs, in a session
// of its own.
TEST_P(DaemonCommandTest, LoadedDaemonOutlivesTheSessionThatAskedForIt) {
    const std::string label = "com.example.tessaline.hup";
    WriteDescription("hup", SleepingJob(label.c_str()));
    std::ofstream(kRunRealFlag).close();
    int master = -1;
    pid_t client = forkpty(&master, NULL, NULL, NULL);  // setsid + controlling terminal
    ASSERT_GE(client, 0);
    if (client == 0) {
        execl(CLIENT_PROGRAM, CLIENT_PROGRAM, "--tool", REAL_TOOL, "load", "hup", (char *)NULL);
        _exit(127);
    }
    std::string out;
    int status = -1;
    for (int rounds = 0;; rounds++) {
        struct pollfd p = {master, POLLIN, 0};
        char buffer[512];
        ssize_t got = poll(&p, 1, 100) > 0 ? read(master, buffer, sizeof(buffer)) : 0;
        if (got > 0) out.append(buffer, (size_t)got);
        if (waitpid(client, &status, WNOHANG) == client) break;
        if (got <= 0) Pause();
        if (rounds > 1200) {  // a hung client fails the test, never blocks it
            kill(client, SIGKILL);
            waitpid(client, &status, 0);
            break;
        }
    }
    // The session's leader has gone; now the terminal goes too.
    ASSERT_EQ(close(master), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    int job = ListedPID(label);
    ASSERT_GT(job, 0) << out;
    EXPECT_EQ(kill(job, 0), 0);
    std::string state = StatField(job, 3);
    EXPECT_TRUE(state == "S" || state == "R") << state;
    EXPECT_NE(StatField(job, 6), std::to_string(client));  // not the client's session
    EXPECT_EQ(StatField(job, 7), "0");                     // no controlling terminal
    UnloadQuietly("hup");
}

// ---- Unprivileged user through the set-user-ID tool ----------------------------

// Installs a set-user-ID root copy of the tool the test user can run.
std::string InstallSetUIDTool() {
    std::string folder = std::string(kTestFolder) + "/suid";
    std::string tool = folder + "/QuarnHelperTool";
    mkdir(folder.c_str(), 0755);
    int exitCode = -1;
    RunShell(OnlyInTestNamespace("cp " REAL_TOOL " " + tool + " && chown root:root " + tool +
                                 " && chmod 4555 " + tool + " && (id -u " + kUser +
                                 " >/dev/null 2>&1 || useradd -M -r " + kUser + ")"),
             &exitCode);
    return exitCode == 0 ? tool : "";
}

// Runs the driver (below) as kUser against the set-user-ID tool.
std::string RunDriverAsUser(const std::string &tool, const char *word, const char *name) {
    return RunShell(std::string("setpriv --reuid=") + kUser + " --regid=" + kUser +
                    " --init-groups " + ReachableProgram(SELF_PROGRAM) + " --driver " + tool + " " +
                    word + " " + name + " </dev/null 2>&1");
}

// "uid=" or "gid=" field of the driver's line: the four IDs of /proc status.
std::string DriverField(const std::string &out, const char *field) {
    size_t at = out.find(field);
    if (at == std::string::npos) return "";
    at += strlen(field);
    // The /proc line is "\tR\tE\tS\tF": keep it as "R E S F".
    std::string spaced;
    std::istringstream words(out.substr(at, out.find('\n', at) - at));
    for (std::string word; words >> word;) {
        if (word.find('=') != std::string::npos) break;
        spaced += (spaced.empty() ? "" : " ") + word;
    }
    return spaced;
}

TEST_P(DaemonCommandTest, RefusedRightForUnprivilegedUserStartsNothing) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    std::string out = RunDriverAsUser(tool, "load", "demo");
    EXPECT_NE(out.find("command=-60005 "), std::string::npos) << out;
    EXPECT_NE(out.find(DriverEnd()), std::string::npos) << out;
    Pause();
    EXPECT_EQ(access(kSudoLog, F_OK), -1);
}

// ---- status: any user may ask ---------------------------------------------------

TEST_F(DaemonCommandBase, AnyUserCanAskWhetherADaemonIsLoaded) {
    WriteDescription("watched", SleepingJob("com.example.tessaline.watched"));
    ASSERT_FALSE(InstallSetUIDTool().empty());  // makes the plain user
    std::string asUser = std::string("setpriv --reuid=") + kUser + " --regid=" + kUser +
                         " --init-groups " + ReachableProgram(CLIENT_PROGRAM) + " status ";
    struct {
        const char *name;
        bool loaded;  // load the job first
        const char *daemon;
        int exitCode;
        const char *out;  // "PID": the job's process ID
        const char *err;
    } const rows[] = {
        {"not loaded", false, "watched", 3, "watched is not loaded\n", ""},
        {"loaded", true, "watched", 0, "watched is loaded (process PID)\n", ""},
        {"no such description", false, "nosuch", 1, "",
         "tessaline: there is no daemon description /Library/LaunchDaemons/nosuch.plist: "
         "check the name.\n"},
        {"a name with /", false, "a/b", 2, "",
         "tessaline: the daemon name may not be empty or contain '/'.\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.loaded) RunShell("/bin/launchctl load /Library/LaunchDaemons/watched.plist");
        int exitCode = -1;
        std::string out = RunShell(asUser + row.daemon + " 2>/dev/null", &exitCode);
        std::string err = RunShell(asUser + row.daemon + " 2>&1 >/dev/null");
        std::string expected = row.out;
        if (expected.find("PID") != std::string::npos) {
            expected.replace(expected.find("PID"), 3,
                             std::to_string(ListedPID("com.example.tessaline.watched")));
        }
        EXPECT_EQ(exitCode, row.exitCode) << out << err;
        EXPECT_EQ(out, expected);
        EXPECT_EQ(err, row.err);
        if (row.loaded) UnloadQuietly("watched");
    }
}

// ---- The launchctl stand-in on its own ----------------------------------------------

void WritePlist(const std::string &path, const std::string &body, mode_t mode = 0644) {
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<plist version=\"1.0\">"
                        << body << "</plist>\n";
    chmod(path.c_str(), mode);
}

struct LaunchctlRow {
    const char *name;
    const char *arguments;
    int exitCode;
    const char *message;  // expected in its standard error
};

TEST(LaunchctlTest, ClearMessagesAndExitCodes) {
    const std::string folder = "/Library/LaunchDaemons/";
    WritePlist(folder + "lc-good.plist",
               "<dict><key>Label</key><string>lc.good</string><key>Program</key>"
               "<string>/bin/sleep</string><key>ProgramArguments</key><array>"
               "<string>sleep</string><string>1000</string></array></dict>");
    WritePlist(folder + "lc-nolabel.plist",
               "<dict><key>Program</key><string>/bin/true</string></dict>");
    WritePlist(folder + "lc-noprogram.plist",
               "<dict><key>Label</key><string>lc.noprogram</string></dict>");
    WritePlist(folder + "lc-relative.plist",
               "<dict><key>Label</key><string>lc.relative</string><key>Program</key>"
               "<string>sleep</string></dict>");
    WritePlist(folder + "lc-missingprogram.plist",
               "<dict><key>Label</key><string>lc.missing</string><key>Program</key>"
               "<string>/nonexistent/daemon</string></dict>");
    WritePlist(folder + "lc-writable.plist",
               "<dict><key>Label</key><string>lc.writable</string><key>Program</key>"
               "<string>/bin/true</string></dict>",
               0666);
    WritePlist(folder + "lc-tab.plist",
               "<dict><key>Label</key><string>lc\ttab</string><key>Program</key>"
               "<string>/bin/true</string></dict>");
    WritePlist(folder + "lc-gone.plist",
               "<dict><key>Label</key><string>lc.gone</string><key>ProgramArguments</key>"
               "<array><string>/bin/sleep</string><string>4321</string></array></dict>");
    std::ofstream(folder + "lc-malformed.plist") << "<plist version=\"1.0\"><dict><key>";
    chmod((folder + "lc-malformed.plist").c_str(), 0644);
    unlink((folder + "lc-link.plist").c_str());
    ASSERT_EQ(symlink("lc-good.plist", (folder + "lc-link.plist").c_str()), 0);
    ASSERT_FALSE(InstallSetUIDTool().empty());  // makes the plain user

    const LaunchctlRow rows[] = {
        {"usage", "", 2, "usage: launchctl"},
        {"missing file", "load /Library/LaunchDaemons/none.plist", 3, "No such file"},
        {"malformed", "load /Library/LaunchDaemons/lc-malformed.plist", 4,
         "not a valid job description"},
        {"no label", "load /Library/LaunchDaemons/lc-nolabel.plist", 4, "Label"},
        {"no program", "load /Library/LaunchDaemons/lc-noprogram.plist", 4, "Program"},
        {"a tab in the label", "load /Library/LaunchDaemons/lc-tab.plist", 4, "control character"},
        {"relative program", "load /Library/LaunchDaemons/lc-relative.plist", 4, "absolute"},
        {"program missing", "load /Library/LaunchDaemons/lc-missingprogram.plist", 1,
         "cannot start /nonexistent/daemon"},
        {"writable by others", "load /Library/LaunchDaemons/lc-writable.plist", 4,
         "dubious ownership"},
        {"a symbolic link", "load /Library/LaunchDaemons/lc-link.plist", 4, "symbolic link"},
        {"not loaded", "unload /Library/LaunchDaemons/lc-good.plist", 6, "lc.good: not loaded"},
        {"list of one not loaded", "list lc.good", 6, "lc.good: not loaded"},
        {"load", "load /Library/LaunchDaemons/lc-good.plist", 0, ""},
        {"already loaded", "load /Library/LaunchDaemons/lc-good.plist", 5,
         "lc.good: already loaded"},
        {"load by a plain user", "load /Library/LaunchDaemons/lc-good.plist", 7, "not permitted"},
        {"unload by a plain user", "unload /Library/LaunchDaemons/lc-good.plist", 7,
         "not permitted"},
        {"list by a plain user", "list", 0, "\t-\tlc.good\n"},
        {"list of one by a plain user", "list lc.good", 0, "\t-\tlc.good\n"},
        {"unload", "unload /Library/LaunchDaemons/lc-good.plist", 0, ""},
        {"unloaded twice", "unload /Library/LaunchDaemons/lc-good.plist", 6, "not loaded"},
        // remove LABEL stops a job whose description was deleted after loading.
        {"load of one to remove", "load /Library/LaunchDaemons/lc-gone.plist", 0, ""},
        {"unload once its description is gone", "unload /Library/LaunchDaemons/lc-gone.plist", 3,
         "No such file"},
        {"remove by a plain user", "remove lc.gone", 7, "not permitted"},
        {"remove of a name that is no label", "remove ../lc.gone", 2, "not a valid label"},
        {"remove", "remove lc.gone", 0, ""},
        {"removed twice", "remove lc.gone", 6, "lc.gone: not loaded"},
    };
    for (const LaunchctlRow &row : rows) {
        SCOPED_TRACE(row.name);
        int exitCode = -1;
        std::string asUser =
            strstr(row.name, "plain user") == NULL
                ? ""
                : std::string("setpriv --reuid=") + kUser + " --regid=" + kUser + " --init-groups ";
        if (strstr(row.name, "description is gone") != NULL)
            unlink((folder + "lc-gone.plist").c_str());
        std::string out = RunShell(asUser + "/bin/launchctl " + row.arguments + " 2>&1", &exitCode);
        EXPECT_EQ(exitCode, row.exitCode) << out;
        EXPECT_NE(out.find(row.message), std::string::npos) << out;
        // A failure is exactly one line, and it says who is speaking.
        bool failed = row.exitCode != 0 && row.exitCode != 2;
        if (failed && strstr(row.arguments, "list") == NULL) {
            EXPECT_EQ(out.rfind("launchctl: ", 0), 0u) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        }
        if (strcmp(row.name, "remove") == 0) {
            std::string list = RunShell("/bin/launchctl list");
            EXPECT_EQ(list.find("lc.gone"), std::string::npos) << list;
            EXPECT_EQ(RunShell("pgrep -f '^/bin/sleep 4321$' || true"), "") << "the job still runs";
        }
        if (strcmp(row.name, "load") == 0) {
            std::string list = RunShell("/bin/launchctl list");
            EXPECT_NE(list.find("\t-\tlc.good\n"), std::string::npos) << list;
        }
    }
    EXPECT_EQ(RunShell("/bin/launchctl list"), "PID\tStatus\tLabel\n");
}

// ---- The namespace script -----------------------------------------------------

// Inside the namespace /usr/bin keeps the host's mode, so plain users can
// run what is there; the script's usage is its whole header.
TEST(PrivateRootTest, UsrBinIsUsableByAllAndTheUsageIsWhole) {
    struct stat info;
    ASSERT_EQ(stat("/usr/bin", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_FALSE(InstallSetUIDTool().empty());  // makes the plain user
    int exitCode = -1;
    std::string out = RunShell(std::string("setpriv --reuid=") + kUser + " --regid=" + kUser +
                                   " --init-groups /usr/bin/id -un",
                               &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(out, std::string(kUser) + "\n");

    out = RunShell(PRIVATE_ROOT " 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 2);
    // Its first and last lines, and no line of the script's code.
    EXPECT_EQ(out.rfind("Runs a command as root in a private mount namespace", 0), 0u) << out;
    EXPECT_TRUE(
        out.ends_with("/Library or a --private folder only), with MODE (octal) if "
                      "given.\n"))
        << out;
    EXPECT_EQ(out.find("set -euo"), std::string::npos) << out;
}

#ifdef AUTHENTICATOR
// ---- An admin answering the password prompt on a terminal ----------------------

const char *const kAdmin = "tessaline-dadmin";  // in group sudo
const char *const kAdminPassword = "Dadmin-Pass-9";

bool MakeAdmin() {
    int exitCode = -1;
    RunShell(OnlyInTestNamespace(std::string("(id -u ") + kAdmin +
                                 " >/dev/null 2>&1 || useradd -M -s /bin/sh -G sudo " + kAdmin +
                                 ") && echo '" + kAdmin + ":" + kAdminPassword + "' | chpasswd"),
             &exitCode);
    return exitCode == 0 && getpwnam(kAdmin) != NULL;
}

// Runs argv as userName on a new terminal; answers the first password prompt
// with answer and a newline. Returns everything the terminal showed; the
// exit code goes to *exitCode when asked for (-1 when killed).
std::string RunOnTerminal(const char *userName, const std::vector<std::string> &argv,
                          const std::string &answer, bool *answered, int *exitCode = NULL,
                          int *prompts = NULL) {
    struct passwd *user = getpwnam(userName);
    uid_t uid = user->pw_uid;
    gid_t gid = user->pw_gid;
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back((char *)arg.c_str());
    args.push_back(NULL);
    std::string typed = answer + "\n";
    int master = -1;
    *answered = false;
    pid_t pid = forkpty(&master, NULL, NULL, NULL);
    if (pid < 0) return "forkpty failed";
    if (pid == 0) {
        // The terminal becomes the user's, as a login gives it (forkpty made
        // it root's).
        if (fchown(0, uid, (gid_t)-1) != 0 || fchmod(0, 0620) != 0) _exit(125);
        if (initgroups(userName, gid) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            _exit(126);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    std::string output;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;  // a hung prompt fails the test, never blocks it
        char buffer[512];
        ssize_t got = read(master, buffer, sizeof(buffer));
        if (got <= 0) break;  // EIO once the last process on the terminal has gone
        output.append(buffer, (size_t)got);
        if (!*answered && output.find("assword") != std::string::npos) {
            *answered = write(master, typed.data(), typed.size()) == (ssize_t)typed.size();
            if (prompts != NULL) *prompts = 1;
        } else if (prompts != NULL) {
            // Every further prompt is answered too, and counted.
            int seen = 0;
            for (size_t at = output.find("Password for"); at != std::string::npos;
                 at = output.find("Password for", at + 1)) {
                seen++;
            }
            if (seen > *prompts &&
                write(master, typed.data(), typed.size()) == (ssize_t)typed.size()) {
                *prompts = seen;
            }
        }
    }
    if (!*answered) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (exitCode != NULL) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(master);
    return output;
}

// The user authenticates for the right; the command runs sudo as root; after
// it the tool's real, effective and saved IDs are all the user's again (read
// from /proc once the response has arrived, before the tool is reaped).
TEST_P(DaemonCommandTest, UnprivilegedUserGetsBackExactlyTheirIDsAfterTheCommand) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    ASSERT_TRUE(MakeAdmin());
    struct passwd *user = getpwnam(kAdmin);
    std::string uid = std::to_string(user->pw_uid), gid = std::to_string(user->pw_gid);
    bool answered = false;

    std::string out = RunOnTerminal(
        kAdmin, {ReachableProgram(SELF_PROGRAM), "--driver", tool, "unload", "nightlyjob"},
        kAdminPassword, &answered);

    EXPECT_TRUE(answered) << out;
    EXPECT_NE(out.find("transport=0 command=0 "), std::string::npos) << out;
    if (SocketMode()) {
        // Before the request: what a set-user-ID start by the user gives
        // (real IDs the user's, effective and saved user ID 0), and no
        // supplementary groups. After the command the tool has usually
        // ended already; the restoring code is the one set-user-ID mode shows.
        EXPECT_NE(out.find("adopted Uid:\t" + uid + "\t0\t0\t0 Gid:\t" + gid + "\t" + gid + "\t" +
                           gid + "\t" + gid + " Groups:\t"),
                  std::string::npos)
            << out;
        size_t groups = out.find("Groups:");
        ASSERT_NE(groups, std::string::npos) << out;
        std::string listed = out.substr(groups + 7, out.find('\n', groups) - groups - 7);
        EXPECT_EQ(listed.find_first_of("0123456789"), std::string::npos) << out;  // none at all
    } else {
        // real, effective, saved (and file-system) IDs
        EXPECT_EQ(DriverField(out, "uid="), uid + " " + uid + " " + uid + " " + uid) << out;
        EXPECT_EQ(DriverField(out, "gid="), gid + " " + gid + " " + gid + " " + gid) << out;
    }
    EXPECT_NE(out.find(DriverEnd()), std::string::npos) << out;
    std::string log = WaitForSudoLog();
    EXPECT_NE(log.find("arg[3]=/Library/LaunchDaemons/nightlyjob.plist\nids=0 0 0\n"),
              std::string::npos)
        << log;
}

// An empty line at the prompt cancels: one sentence and the Status, nothing
// of the tool's, nothing run. The prompt itself reached the terminal although
// the client collects the tool's standard error.
TEST_P(DaemonCommandTest, CancelledPromptGivesCanceledAndStartsNothing) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    ASSERT_TRUE(MakeAdmin());
    // An empty line, and Ctrl-C (read as a byte: the prompt turns the
    // terminal's signal keys off).
    for (const char *answer : {"", "\x03"}) {
        SCOPED_TRACE(answer[0] == 0 ? "empty line" : "Ctrl-C");
        unlink(kSudoLog);
        bool answered = false;
        int exitCode = -1;

        std::string out = RunOnTerminal(
            kAdmin, {ReachableProgram(CLIENT_PROGRAM), "--tool", tool, "load", "demo"}, answer,
            &answered, &exitCode);

        EXPECT_TRUE(answered) << out;
        EXPECT_EQ(exitCode, 4) << out;
        size_t sentence = out.find("tessaline: authentication was cancelled, so nothing was done.");
        EXPECT_NE(sentence, std::string::npos) << out;
        EXPECT_LT(sentence, out.find("tessaline: Status -60006 errAuthorizationCanceled: ")) << out;
        EXPECT_EQ(out.find("launchd plist path"), std::string::npos) << out;
        EXPECT_EQ(out.find("skipping "), std::string::npos) << out;
        Pause();
        EXPECT_EQ(access(kSudoLog, F_OK), -1);
    }
}

// Only the foreground job is asked: a request from a background job of the
// terminal is neither prompted for nor run, and says why.
TEST_P(DaemonCommandTest, BackgroundJobIsNotAskedAndNothingRuns) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    ASSERT_TRUE(MakeAdmin());
    bool answered = false;
    int exitCode = -1;
    // set -m: the job gets a process group of its own, not the foreground one.
    std::string script = "set -m; " + ReachableProgram(CLIENT_PROGRAM) + " --tool " + tool +
                         " load demo </dev/null & wait $!; echo rc=$?";

    std::string out =
        RunOnTerminal(kAdmin, {"/bin/sh", "-c", script}, kAdminPassword, &answered, &exitCode);

    EXPECT_EQ(out.find("Password for"), std::string::npos) << out;  // never prompted
    EXPECT_NE(out.find("rc=4"), std::string::npos) << out;
    EXPECT_NE(out.find("not in the foreground"), std::string::npos) << out;
    Pause();
    EXPECT_EQ(access(kSudoLog, F_OK), -1);
}

// A success at the terminal, as sudo would show it: the prompt, then one
// line ("loaded NAME"), nothing of the tool's diagnostics.
TEST_P(DaemonCommandTest, QuietSuccessOnATerminalIsThePromptAndOneLine) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    ASSERT_TRUE(MakeAdmin());
    bool answered = false;
    int exitCode = -1;

    std::string out =
        RunOnTerminal(kAdmin, {ReachableProgram(CLIENT_PROGRAM), "--tool", tool, "load", "quiet"},
                      kAdminPassword, &answered, &exitCode);

    EXPECT_TRUE(answered) << out;
    EXPECT_EQ(exitCode, 0) << out;
    size_t prompt = out.find("assword");
    ASSERT_NE(prompt, std::string::npos) << out;
    std::string after = out.substr(out.find('\n', prompt) + 1);
    EXPECT_EQ(after, "loaded quiet\r\n") << out;
    EXPECT_NE(WaitForSudoLog().find("arg[3]=/Library/LaunchDaemons/quiet.plist\n"),
              std::string::npos);
    // In both modes the prompt names the application that asked (in socket
    // mode the program that connected): the client, by its program name.
    std::string client = ReachableProgram(CLIENT_PROGRAM);
    client = client.substr(client.rfind('/') + 1);
    EXPECT_NE(out.find("Tessaline: " + client + " wants to"), std::string::npos) << out;
}

// The person is asked once per terminal session: a second request from the
// same session within the policy's timeout is not asked; --forget ends that
// (like sudo -k), and the next request asks again.
TEST_P(DaemonCommandTest, RememberedOnTheTerminalSessionUntilForgotten) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    ASSERT_TRUE(MakeAdmin());
    std::string client = ReachableProgram(CLIENT_PROGRAM);
    std::string run = client + " --tool " + tool;
    std::string script = run + " load first; echo rc=$?; " + run + " unload first; echo rc=$?; " +
                         client + " --forget; echo rc=$?; " + run + " load second; echo rc=$?";
    bool answered = false;
    int prompts = 0;
    int exitCode = -1;

    std::string out = RunOnTerminal(kAdmin, {"/bin/sh", "-c", script}, kAdminPassword, &answered,
                                    &exitCode, &prompts);

    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_EQ(prompts, 2) << out;
    size_t first = out.find("loaded first");
    size_t second = out.find("Password for", out.find("Password for") + 1);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("unloaded first"), std::string::npos) << out;
    EXPECT_GT(second, out.find("unloaded first")) << out;  // not asked for the unload
    EXPECT_LT(second, out.find("loaded second")) << out;   // asked again after --forget
    size_t codes = 0;
    for (size_t at = out.find("rc=0"); at != std::string::npos; at = out.find("rc=0", at + 1)) {
        codes++;
    }
    EXPECT_EQ(codes, 4u) << out;
}

// Where a set-user-ID start cannot give root (a caller under no_new_privs, a
// tool on a file system mounted nosuid), set-user-ID mode fails at once with
// one sentence naming socket mode; socket mode, which needs no set-user-ID
// bit, works there.
TEST_P(DaemonCommandTest, NoNewPrivsAndNosuidNeedSocketModeAndItWorks) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    ASSERT_TRUE(MakeAdmin());
    std::string folder = std::string(kTestFolder) + "/nosuid";
    mkdir(folder.c_str(), 0755);
    ASSERT_EQ(RunShell("mountpoint -q " + folder + " || mount -t tmpfs -o nosuid,mode=0755 x " +
                       folder + "; cp " + tool + " " + folder + "/ && chmod 4555 " + folder +
                       "/QuarnHelperTool && echo ok"),
              "ok\n");
    std::string client = ReachableProgram(CLIENT_PROGRAM);
    const struct {
        const char *name;
        std::vector<std::string> argv;
        const char *sentence;
    } rows[] = {
        {"caller under no_new_privs",
         {"/usr/bin/setpriv", "--no-new-privs", client, "--tool", tool, "load", "nnp"},
         "tessaline: this program runs with no_new_privs, so the set-user-ID tool cannot gain "
         "root; use socket mode instead"},
        {"tool on a nosuid file system",
         {client, "--tool", folder + "/QuarnHelperTool", "load", "nnp"},
         "is on a file system mounted nosuid, so it cannot gain root; use socket mode instead"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(kSudoLog);
        bool answered = false;
        int exitCode = -1;
        std::string out = RunOnTerminal(kAdmin, row.argv, kAdminPassword, &answered, &exitCode);
        if (SocketMode()) {
            EXPECT_TRUE(answered) << out;
            EXPECT_EQ(exitCode, 0) << out;
            EXPECT_NE(out.find("loaded nnp"), std::string::npos) << out;
            EXPECT_NE(WaitForSudoLog().find("arg[3]=/Library/LaunchDaemons/nnp.plist\n"),
                      std::string::npos);
        } else {
            EXPECT_FALSE(answered) << out;
            EXPECT_EQ(exitCode, 5) << out;
            EXPECT_NE(out.find(row.sentence), std::string::npos) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;  // one sentence
            Pause();
            EXPECT_EQ(access(kSudoLog, F_OK), -1);
        }
    }
    RunShell("umount " + folder);
}

// A user who is not an administrator is told so plainly, and nothing runs.
TEST_P(DaemonCommandTest, NonAdministratorIsToldSoAndNothingRuns) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    bool answered = false;
    int exitCode = -1;

    std::string out =
        RunOnTerminal(kUser, {ReachableProgram(CLIENT_PROGRAM), "--tool", tool, "load", "demo"},
                      "not-the-password", &answered, &exitCode);

    EXPECT_EQ(exitCode, 4) << out;
    EXPECT_NE(out.find("you are not an administrator on this machine"), std::string::npos) << out;
    EXPECT_NE(out.find("tessaline: Status -60005 errAuthorizationDenied: "), std::string::npos)
        << out;
    Pause();
    EXPECT_EQ(access(kSudoLog, F_OK), -1);
}
#endif

}  // namespace

// ---- Driver: one exchange by hand, run as the unprivileged user --------------------
// Prints "command=<Status> uid=<r e s> gid=<r e s>" read from /proc once the
// response has arrived (the command has returned, the tool has not yet been
// reaped), then "exit=<code>" (set-user-ID mode: the tool's exit code) or
// "exit=closed" (socket mode: the tool closed the connection and ended).

// Socket mode, by hand as the client does it: the first byte carries our
// standard error and, when we have one, our terminal.
static OSStatus SendFormOverSocket(int fd, const AuthorizationExternalForm *form) {
    int passed[2] = {STDERR_FILENO, -1};
    int count = 1;
    int terminal = isatty(0) ? dup(0) : -1;  // on a terminal, it is our standard input
    if (terminal >= 0) passed[count++] = terminal;
    union {
        struct cmsghdr align;
        char space[CMSG_SPACE(sizeof(int) * 2)];
    } control;
    memset(&control, 0, sizeof(control));
    struct iovec iov = {(void *)form, sizeof(*form)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    memcpy(CMSG_DATA(c), passed, sizeof(int) * count);
    ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (terminal >= 0) close(terminal);
    return sent == (ssize_t)sizeof(*form) ? 0 : (sent < 0 ? errno : EPIPE);
}

static int ConnectToolSocket() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, kToolSocket);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof(address)) != 0) return -1;
    return fd;
}

// The one running copy of the tool that the service manager started.
// The tool the activator started: a set-user-ID tool of an earlier test may
// still be ending, and only the parent tells them apart.
static pid_t FindSocketModeTool() {
    DIR *proc = opendir("/proc");
    pid_t found = -1;
    for (struct dirent *entry; proc != NULL && (entry = readdir(proc)) != NULL;) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::string status = ReadFile(std::string("/proc/") + entry->d_name + "/status");
        size_t parentAt = status.find("\nPPid:\t");
        std::string parent = parentAt == std::string::npos ? "0" : status.substr(parentAt + 7, 16);
        std::string parentName =
            ReadFile("/proc/" + std::to_string(atoi(parent.c_str())) + "/comm");
        if (status.rfind("Name:\tQuarnHelperTool\n", 0) == 0 &&
            status.find("State:\tZ") == std::string::npos &&
            parentName.rfind("systemd-socket", 0) == 0) {
            found = atoi(entry->d_name);
        }
    }
    if (proc != NULL) closedir(proc);
    return found;
}

// The driver's report line: the exchange's and the command's Status, and
// the tool process's user and group IDs (real, effective, saved, file system).
void PrintExchangeAndToolIDs(OSStatus err, CFDictionaryRef response, pid_t tool) {
    std::string status = ReadFile("/proc/" + std::to_string(tool) + "/status");
    std::string uid = "?", gid = "?";
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Uid:", 0) == 0) uid = line.substr(4);
        if (line.rfind("Gid:", 0) == 0) gid = line.substr(4);
    }
    printf("transport=%d command=%d uid=%s gid=%s\n", (int)err,
           response != NULL ? (int)TrelSecGetErrorFromResponse(response) : 0, uid.c_str(),
           gid.c_str());
}

static int RunDriver(const char *toolPath, const char *word, const char *name) {
    AuthorizationRef auth = NULL;
    AuthorizationExternalForm form;
    int pair[2];
    CFDictionaryRef response = NULL;
    CFStringRef wordString = CreateUTF8(word);
    CFStringRef nameString = CreateUTF8(name);
    CFDictionaryRef request = CreateRequest(wordString, nameString);

    signal(SIGPIPE, SIG_IGN);
    if (AuthorizationCreate(NULL, NULL, 0, &auth) != 0) return 1;
    if (AuthorizationMakeExternalForm(auth, &form) != 0) return 1;
    if (TrelSecHelperToolHasSocket(toolPath)) {
        int fd = ConnectToolSocket();
        if (fd < 0) return 1;
        // The identity the tool took, read while it waits for the request.
        std::string adopted;
        for (int i = 0; i < 200; i++) {
            pid_t tool = FindSocketModeTool();
            adopted = tool > 0 ? ReadFile("/proc/" + std::to_string(tool) + "/status") : "";
            if (adopted.find("\nUid:\t0\t") == std::string::npos && !adopted.empty()) break;
            Pause();
        }
        std::istringstream adoptedLines(adopted);
        std::string ids = "adopted";
        for (std::string line; std::getline(adoptedLines, line);) {
            if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 ||
                line.rfind("Groups:", 0) == 0) {
                ids += " " + line;
            }
        }
        printf("%s\n", ids.c_str());
        OSStatus err = SendFormOverSocket(fd, &form);
        if (err == 0) err = WriteDictionaryToDescriptor(request, fd);
        if (err == 0) err = TrelUNIXErrno(shutdown(fd, SHUT_WR));
        if (err == 0) err = CopyDictionaryTranslatingDescriptors(fd, &response);
        PrintExchangeAndToolIDs(err, response, FindSocketModeTool());
        char byte;
        while (read(fd, &byte, 1) > 0) {
        }
        if (response != NULL && TrelSecGetErrorFromResponse(response) == 0) (void)WaitForSudoLog();
        printf("exit=closed\n");
        close(fd);
        return 0;
    }
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pair[0], 0);
        dup2(pair[0], 1);
        close(pair[0]);
        close(pair[1]);
        execl(toolPath, toolPath, (char *)NULL);
        _exit(127);
    }
    close(pair[0]);
    OSStatus err = TrelUNIXWrite(pair[1], &form, sizeof(form), NULL);
    if (err == 0) err = WriteDictionaryToDescriptor(request, pair[1]);
    if (err == 0) err = TrelUNIXErrno(shutdown(pair[1], SHUT_WR));
    if (err == 0) err = CopyDictionaryTranslatingDescriptors(pair[1], &response);
    PrintExchangeAndToolIDs(err, response, pid);
    int waitStatus = 0;
    waitpid(pid, &waitStatus, 0);
    // On a terminal, the started program is in our session: stay until it
    // has made its record, so that the terminal's hang-up cannot cut it short.
    if (response != NULL && TrelSecGetErrorFromResponse(response) == 0) (void)WaitForSudoLog();
    printf("exit=%d\n", WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1);
    printf("self=%u %u\n", (unsigned)getuid(), (unsigned)getgid());
    close(pair[1]);
    return 0;
}

// ---- Socket mode: the identity cannot be forged ------------------------------------
// The root side acts for the user who connected, or refuses, whoever later
// holds or writes to the connection and whatever the messages claim.

// One exchange on a connection already made: the form (its first byte with
// `control`, when given), the request "load forged", the half-close, the
// answer. Prints "transport=<Status> command=<Status>"; "sendmsg=<errno>"
// when the kernel refused the first byte.
static int ExchangeOnConnection(int fd, const AuthorizationExternalForm *form,
                                const struct msghdr *control) {
    signal(SIGPIPE, SIG_IGN);
    struct iovec iov = {(void *)form, sizeof(*form)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    if (control != NULL) msg = *control;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) != (ssize_t)sizeof(*form)) {
        printf("sendmsg=%d\n", errno);
        return 0;
    }
    CFDictionaryRef request = CreateRequest(CFSTR("load"), CFSTR("forged"));
    CFDictionaryRef response = NULL;
    OSStatus err = WriteDictionaryToDescriptor(request, fd);
    if (err == 0) err = TrelUNIXErrno(shutdown(fd, SHUT_WR));
    if (err == 0) err = CopyDictionaryTranslatingDescriptors(fd, &response);
    printf("transport=%d command=%d\n", (int)err,
           response != NULL ? (int)TrelSecGetErrorFromResponse(response) : 0);
    fflush(stdout);
    return 0;
}

static bool MakeForm(AuthorizationExternalForm *form) {
    AuthorizationRef auth = NULL;
    return AuthorizationCreate(NULL, NULL, 0, &auth) == 0 &&
           AuthorizationMakeExternalForm(auth, form) == 0;
}

// As the user: connects, then runs `program` (a set-user-ID root copy of this
// test program) with the connection as descriptor 3.
static int ConnectThenExec(const char *program) {
    int fd = ConnectToolSocket();
    if (fd < 0 || dup2(fd, 3) != 3 || fcntl(3, F_SETFD, 0) != 0) return 1;  // kept across exec
    execl(program, program, "--send-on-fd3", (char *)NULL);
    return 127;
}

// The set-user-ID copy: takes root whole, then speaks on descriptor 3 with a
// form of root's.
static int SendOnFd3() {
    AuthorizationExternalForm form;
    if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0 || !MakeForm(&form)) return 1;
    return ExchangeOnConnection(3, &form, NULL);
}

// Connects and claims another identity with SCM_CREDENTIALS on the first byte.
static int SendClaimingCredentials(uid_t uid, gid_t gid) {
    AuthorizationExternalForm form;
    int fd = ConnectToolSocket();
    if (fd < 0 || !MakeForm(&form)) return 1;
    union {
        struct cmsghdr align;
        char space[CMSG_SPACE(sizeof(struct ucred))];
    } control;
    memset(&control, 0, sizeof(control));
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof(control.space);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
    struct ucred claimed = {getpid(), uid, gid};
    memcpy(CMSG_DATA(c), &claimed, sizeof(claimed));
    return ExchangeOnConnection(fd, &form, &msg);
}

// As the user, in the most hostile state a caller can leave: umask 0, every
// signal ignored and blocked, 500 open descriptors, a data limit of 512 KiB
// (soft and hard). Connects, says "connected", waits for the test's go
// file, then runs the exchange (ExchangeOnConnection).
static int HostileConnect() {
    const char *go = "/run/tessaline-test/go";
    AuthorizationExternalForm form;
    if (!MakeForm(&form)) return 1;
    for (int i = 0; i < 500; i++) {
        if (open("/dev/null", O_RDONLY) < 0) return 1;
    }
    int fd = ConnectToolSocket();
    if (fd < 0) return 1;
    umask(0);
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_IGN);
    }
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, NULL);
    struct rlimit tiny = {512 * 1024, 512 * 1024};
    if (setrlimit(RLIMIT_DATA, &tiny) != 0) return 1;
    printf("connected\n");
    fflush(stdout);
    for (int i = 0; i < 1000 && access(go, F_OK) != 0; i++) Pause();
    return ExchangeOnConnection(fd, &form, NULL);
}

// Process-ID reuse, as the init of a process-ID namespace of its own (see
// ReusedProcessIDIsNeverTheCaller): the listener stopped, the user connects,
// leaves the connection to a child and ends; root's next process takes the
// freed process ID; only then does the tool start and learn who connected.
// Prints "holder=<pid>" (the new holder), "reused=<0|1>", "pinned=<Pid line
// of the tool's descriptor 3, the caller's pidfd>", then the child's exchange.
static int ReusedPidConnect() {
    struct passwd *user = getpwnam(kUser);
    int go[2];
    int status = 0;
    if (user == NULL || pipe(go) != 0) return 1;
    uid_t uid = user->pw_uid;
    gid_t gid = user->pw_gid;
    pid_t activation = StartSocketActivation();
    if (activation <= 0 || kill(activation, SIGSTOP) != 0 ||
        waitpid(activation, &status, WUNTRACED) != activation) {
        return 1;
    }
    fflush(stdout);
    pid_t connected = fork();
    if (connected == 0) {
        AuthorizationExternalForm form;
        int fd = -1;
        if (setgroups(0, NULL) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0 || !MakeForm(&form) || (fd = ConnectToolSocket()) < 0) {
            _exit(1);
        }
        if (fork() == 0) {
            char byte;
            close(go[1]);
            if (read(go[0], &byte, 1) == 1) ExchangeOnConnection(fd, &form, NULL);
            _exit(0);
        }
        _exit(0);
    }
    close(go[0]);
    if (waitpid(connected, &status, 0) != connected || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return 1;
    }
    FILE *last = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (last == NULL || fprintf(last, "%d", (int)connected - 1) <= 0 || fclose(last) != 0) return 1;
    pid_t holder = fork();
    if (holder == 0) {
        pause();
        _exit(0);
    }
    printf("holder=%d\nreused=%d\n", (int)holder, holder == connected ? 1 : 0);
    kill(activation, SIGCONT);

    std::string pinned = "none";
    for (int i = 0; i < 200; i++) {
        pid_t tool = FindSocketModeTool();
        std::string path = "/proc/" + std::to_string(tool);
        if (tool > 0 && ReadFile(path + "/status").find("\nUid:\t" + std::to_string(uid) + "\t") !=
                            std::string::npos) {
            std::string info = ReadFile(path + "/fdinfo/3");
            size_t at = info.find("\nPid:\t");
            if (at != std::string::npos) {
                at += 6;
                pinned = info.substr(at, info.find('\n', at) - at);
            }
            break;
        }
        Pause();
    }
    printf("pinned=%s\n", pinned.c_str());
    fflush(stdout);
    if (write(go[1], "g", 1) != 1) return 1;
    close(go[1]);
    // The child that holds the connection is ours now (orphans come to a
    // namespace's init): wait until it has had its answer.
    for (pid_t ended; (ended = wait(&status)) > 0;) {
        if (ended != activation && ended != holder) break;
    }
    kill(holder, SIGKILL);
    waitpid(holder, &status, 0);
    StopSocketActivation(&activation);
    return 0;
}

namespace {

class SocketModeIdentityTest : public ::testing::Test {
   protected:
    void SetUp() override {
        mkdir(kTestFolder, 0755);
        unlink(kSudoLog);
        unlink(kRunRealFlag);
        unlink(kSudoEnding);
        activation_ = StartSocketActivation();
        tool_ = InstallSetUIDTool();  // makes the plain user
        ASSERT_FALSE(tool_.empty());
        struct passwd *user = getpwnam(kUser);
        ASSERT_NE(user, nullptr);
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
    }
    void TearDown() override { StopSocketActivation(&activation_); }
    std::string AsUser() const {
        return std::string("setpriv --reuid=") + kUser + " --regid=" + kUser + " --init-groups ";
    }
    pid_t activation_ = -1;
    std::string tool_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// The user connects and hands the connection to a root process, which sends
// the request with the user's form: the request is the user's (refused: no
// administrator), never root's.
TEST_F(SocketModeIdentityTest, ConnectionHandedToRootStaysTheConnectingUsers) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AuthorizationExternalForm form;
        int fd = -1;
        if (setgroups(0, NULL) != 0 || setresgid(gid_, gid_, gid_) != 0 ||
            setresuid(uid_, uid_, uid_) != 0 || !MakeForm(&form) ||
            (fd = ConnectToolSocket()) < 0 ||
            TrelUNIXWrite(pair[1], &form, sizeof(form), NULL) != 0 ||
            TrelUNIXWriteDescriptor(pair[1], fd) != 0) {
            _exit(1);
        }
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    AuthorizationExternalForm form;
    int fd = -1;
    ASSERT_EQ(TrelUNIXRead(pair[0], &form, sizeof(form), NULL), 0);
    ASSERT_EQ(TrelUNIXReadDescriptor(pair[0], &fd), 0);
    close(pair[0]);
    close(pair[1]);

    fflush(stdout);
    int saved = dup(1);
    std::string outPath = std::string(kTestFolder) + "/handed.out";
    int outFD = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    dup2(outFD, 1);
    ExchangeOnConnection(fd, &form, NULL);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(outFD);
    close(fd);
    std::string out = ReadFile(outPath);
    EXPECT_NE(out.find("transport=0 command=-60005\n"), std::string::npos) << out;
    Pause();
    EXPECT_EQ(access(kSudoLog, F_OK), -1) << out;
}

// The user connects, then executes a set-user-ID root program that takes
// root whole and speaks on the connection with a form of root's: the root
// side still acts for the user, who cannot use root's form, so it refuses.
TEST_F(SocketModeIdentityTest, SetUIDProgramOnTheUsersConnectionIsNotRoot) {
    std::string program = std::string(kTestFolder) + "/suid/forger";
    ASSERT_EQ(
        RunShell("cp " + ReachableProgram(SELF_PROGRAM) + " " + program + " && chown root:root " +
                 program + " && chmod 4755 " + program + " && echo ok"),
        "ok\n");
    std::string out = RunShell(AsUser() + ReachableProgram(SELF_PROGRAM) + " --connect-then-exec " +
                               program + " 2>&1");
    EXPECT_NE(out.find("transport="), std::string::npos) << out;
    EXPECT_EQ(out.find("transport=0 command=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("transport=0 "), std::string::npos) << out;  // the form is refused
    Pause();
    EXPECT_EQ(access(kSudoLog, F_OK), -1) << out;
}

// SCM_CREDENTIALS never name the caller: the user cannot claim root (the
// kernel refuses, or the request stays the user's), and root claiming the
// user stays root (its request runs).
TEST_F(SocketModeIdentityTest, ClaimedCredentialsChangeNothing) {
    std::string self = ReachableProgram(SELF_PROGRAM);
    std::string out = RunShell(AsUser() + self + " --claim-credentials 0 0 2>&1");
    bool kernelRefused = out.find("sendmsg=1\n") != std::string::npos;
    bool refusedAsUser = out.find("transport=0 command=-60005\n") != std::string::npos;
    EXPECT_TRUE(kernelRefused || refusedAsUser) << out;
    Pause();
    EXPECT_EQ(access(kSudoLog, F_OK), -1) << out;

    out = RunShell(self + " --claim-credentials " + std::to_string(uid_) + " " +
                   std::to_string(gid_) + " 2>&1");
    EXPECT_NE(out.find("transport=0 command=0\n"), std::string::npos) << out;
    EXPECT_NE(WaitForSudoLog().find("arg[3]=/Library/LaunchDaemons/forged.plist\nids=0 0 0\n"),
              std::string::npos);
}

// The client takes the tool's socket only when the path is a socket owned
// by root (never through a symbolic link) that someone listens on; anything
// else starts the set-user-ID tool, and the answer is the same.
TEST_F(SocketModeIdentityTest, ClientTakesTheSocketOnlyWhenRootOwnsOneThatAnswers) {
    std::string folder = std::string(kTestFolder) + "/routes";
    mkdir(folder.c_str(), 0755);
    auto makeSocket = [](const std::string &path, bool listening) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address;
        memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, path.c_str());
        unlink(path.c_str());
        bool made = bind(fd, (struct sockaddr *)&address, sizeof(address)) == 0 &&
                    (!listening || listen(fd, 1) == 0);
        if (!listening) close(fd);  // a stale socket: nobody listens
        return made;
    };
    const struct {
        const char *name;
        const char *tool;  // the tool's file name: its socket is <tool>.socket
        TrelSecRequestRoute route;
    } rows[] = {
        {"the service manager's socket", "QuarnHelperTool", kTrelSecRouteSocket},
        {"a socket owned by a user", "UserSocketTool", kTrelSecRouteSetUID},
        {"a symbolic link to the real socket", "LinkedTool", kTrelSecRouteSetUID},
        {"a stale socket nobody listens on", "StaleTool", kTrelSecRouteSetUID},
        {"no socket at all", "NoSocketTool", kTrelSecRouteSetUID},
    };
    ASSERT_TRUE(makeSocket("/run/tessaline-tools/UserSocketTool.socket", false));
    ASSERT_EQ(chown("/run/tessaline-tools/UserSocketTool.socket", uid_, gid_), 0);
    unlink("/run/tessaline-tools/LinkedTool.socket");
    ASSERT_EQ(symlink(kToolSocket, "/run/tessaline-tools/LinkedTool.socket"), 0);
    ASSERT_TRUE(makeSocket("/run/tessaline-tools/StaleTool.socket", false));
    AuthorizationRef auth = NULL;
    ASSERT_EQ(AuthorizationCreate(NULL, NULL, 0, &auth), 0);
    CFDictionaryRef request = CreateRequest(CFSTR("load"), CFSTR("a/b"));  // refused: paramErr
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = folder + "/" + row.tool;
        ASSERT_EQ(RunShell(std::string("cp " REAL_TOOL " ") + path + " && echo ok"), "ok\n");
        CFURLRef tool = CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)path.c_str(),
                                                                (CFIndex)path.size(), false);
        CFDictionaryRef response = NULL;
        TrelSecRequestRoute route = kTrelSecRouteSocket;
        OSStatus err =
            TrelSecExecuteRequestInHelperToolReportingRoute(tool, auth, request, &response, &route);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(route, row.route);
        if (response != NULL) {
            EXPECT_EQ(TrelSecGetErrorFromResponse(response), paramErr);
        }
        TrelSecReleaseResponseAndDescriptors(response);
        CFQRelease(tool);
    }
    for (const char *name : {"UserSocketTool", "LinkedTool", "StaleTool"}) {
        unlink((std::string("/run/tessaline-tools/") + name + ".socket").c_str());
    }
    CFQRelease(request);
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
}

// Descriptors come back the same way: a tool of the framework (the spine
// test tool) behind its own socket hands two descriptors of its process to
// the caller, who can read them.
TEST_F(SocketModeIdentityTest, DescriptorsComeBackOverTheSocket) {
    const char *socketPath = "/run/tessaline-tools/SpineTestTool.socket";
    unlink(socketPath);
    pid_t activation = fork();
    ASSERT_GE(activation, 0);
    if (activation == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        execlp("systemd-socket-activate", "systemd-socket-activate", "--accept", "--inetd", "-l",
               socketPath, SPINE_TOOL, (char *)NULL);
        _exit(127);
    }
    struct stat info;
    for (int i = 0; i < 200 && stat(socketPath, &info) != 0; i++) Pause();
    AuthorizationRef auth = NULL;
    ASSERT_EQ(AuthorizationCreate(NULL, NULL, 0, &auth), 0);
    SInt32 two = 2;
    CFNumberRef count = CFNumberCreate(NULL, kCFNumberSInt32Type, &two);
    const void *key = CFSTR("ReturnDescriptors");
    const void *value = count;
    CFDictionaryRef request = CFDictionaryCreate(
        NULL, &key, &value, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Not a file here at all: only its name counts once the socket exists.
    const char *toolPath = "/nonexistent/SpineTestTool";
    CFURLRef tool = CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)toolPath,
                                                            (CFIndex)strlen(toolPath), false);
    CFDictionaryRef response = NULL;
    TrelSecRequestRoute route = kTrelSecRouteSetUID;
    OSStatus err =
        TrelSecExecuteRequestInHelperToolReportingRoute(tool, auth, request, &response, &route);
    kill(activation, SIGTERM);
    waitpid(activation, NULL, 0);
    unlink(socketPath);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(route, kTrelSecRouteSocket);
    CFArrayRef fds = (CFArrayRef)CFDictionaryGetValue(response, kTrelSecFileDescriptorsKey);
    ASSERT_NE(fds, nullptr);
    ASSERT_EQ(CFArrayGetCount(fds), 2);
    for (CFIndex i = 0; i < 2; i++) {
        int fd = -1;
        ASSERT_TRUE(
            CFNumberGetValue((CFNumberRef)CFArrayGetValueAtIndex(fds, i), kCFNumberIntType, &fd));
        char text[64] = "";
        ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
        EXPECT_EQ(std::string(text, got > 0 ? (size_t)got : 0), "descriptor " + std::to_string(i));
    }
    TrelSecReleaseResponseAndDescriptors(response);
    CFQRelease(request);
    CFQRelease(count);
    CFQRelease(tool);
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
}

// The caller's hostile state reaches nothing on the root side: the tool the
// service manager started has the service manager's limits (not the caller's
// hard data limit), no signal ignored but SIGPIPE, none blocked, umask 077,
// and no descriptor of the caller's; the request is served as usual.
TEST_F(SocketModeIdentityTest, CallersHostileStateChangesNothingOnTheRootSide) {
    const char *go = "/run/tessaline-test/go";
    unlink(go);
    std::string command = AsUser() + ReachableProgram(SELF_PROGRAM) + " --hostile-connect 2>&1";
    FILE *driver = popen(command.c_str(), "r");
    ASSERT_NE(driver, nullptr);
    char line[256] = "";
    ASSERT_NE(fgets(line, sizeof(line), driver), nullptr);
    EXPECT_STREQ(line, "connected\n");

    // The tool waits for the request, with the caller's identity taken.
    pid_t tool = -1;
    std::string status;
    for (int i = 0; i < 200; i++) {
        tool = FindSocketModeTool();
        status = tool > 0 ? ReadFile("/proc/" + std::to_string(tool) + "/status") : "";
        if (status.find("\nUid:\t" + std::to_string(uid_) + "\t") != std::string::npos) break;
        Pause();
    }
    ASSERT_GT(tool, 0);
    std::string limits = ReadFile("/proc/" + std::to_string(tool) + "/limits");
    std::string activatorLimits = ReadFile("/proc/" + std::to_string(activation_) + "/limits");
    std::string fds = RunShell("ls /proc/" + std::to_string(tool) + "/fd | sort -n | tr '\\n' ' '");
    std::ofstream(go).close();

    std::string rest;
    while (fgets(line, sizeof(line), driver) != NULL) rest += line;
    pclose(driver);
    unlink(go);

    EXPECT_NE(status.find("\nUmask:\t0077\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nSigIgn:\t0000000000001000\n"), std::string::npos)
        << status;  // SIGPIPE
    auto dataRow = [](const std::string &text) {
        size_t at = text.find("Max data size");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    // Soft: the tool's own 6 MiB; hard: the service manager's, not 512 KiB.
    std::string row = dataRow(limits);
    EXPECT_NE(row.find("6291456"), std::string::npos) << limits;
    EXPECT_EQ(row.find("524288"), std::string::npos) << limits;
    std::string activatorRow = dataRow(activatorLimits);
    std::istringstream words(activatorRow.substr(13));
    std::string soft, hard;
    words >> soft >> hard;
    EXPECT_NE(row.find(hard), std::string::npos) << limits << activatorLimits;
    EXPECT_EQ(fds, "0 1 2 3 ") << fds;  // the connection, stderr, the caller's pidfd
    EXPECT_NE(rest.find("transport=0 command=-60005\n"), std::string::npos) << rest;
}

// The user connects and ends; root's next process takes its process ID
// before the tool has even started (the test makes it so, in a process-ID
// namespace of its own). The tool still acts for the user, never for root,
// the new holder: the request is the user's (refused), and the tool pins
// the process that connected (gone) or nothing, never the new holder.
TEST_F(SocketModeIdentityTest, ReusedProcessIDIsNeverTheCaller) {
    StopSocketActivation(&activation_);  // the listener must be in that namespace
    std::string out = RunShell(
        std::string("unshare --pid --fork --mount-proc " SELF_PROGRAM " --reused-pid 2>&1"));
    ASSERT_NE(out.find("reused=1\n"), std::string::npos) << out;
    // -1: the pidfd names the gone process (kernels that hand one out for
    // it); none: nothing pinned. Never the holder.
    EXPECT_TRUE(out.find("pinned=-1\n") != std::string::npos ||
                out.find("pinned=none\n") != std::string::npos)
        << out;
    EXPECT_NE(out.find("transport=0 command=-60005\n"), std::string::npos) << out;
    Pause();
    EXPECT_EQ(access(kSudoLog, F_OK), -1) << out;
}

#ifdef AUTHENTICATOR
// An administrator's group-writable home holding a copy of the tool that is
// not set-user-ID (set-user-ID mode would have to repair it), and umask 0:
// in socket mode the request goes to the socket and works, the copy is never
// repaired or run, and root writes nothing under the home.
TEST_F(SocketModeIdentityTest, GroupWritableHomeAndUmaskZeroChangeNothing) {
    ASSERT_TRUE(MakeAdmin());
    std::string home = std::string(kTestFolder) + "/home";
    std::string copy = home + "/QuarnHelperTool";
    std::string oldHome = getpwnam(kAdmin)->pw_dir;
    ASSERT_EQ(RunShell("mkdir -p " + home + " && cp " REAL_TOOL " " + copy + " && chown -R " +
                       kAdmin + ": " + home + " && chmod 0775 " + home + " && chmod 0755 " + copy +
                       " && usermod -d " + home + " " + kAdmin + " && echo ok"),
              "ok\n");
    WriteDescription("homed", SleepingJob("com.example.tessaline.homed"));
    std::string listing = "find " + home + " -printf '%u %g %m %s %p\\n' | sort";
    std::string before = RunShell(listing);
    bool answered = false;
    int exitCode = -1;
    std::string out = RunOnTerminal(
        kAdmin,
        {"/bin/sh", "-c",
         "cd " + home + " && umask 0 && HOME=" + home + " exec " +
             ReachableProgram(CLIENT_PROGRAM) + " --verbose --tool " + copy + " load homed"},
        kAdminPassword, &answered, &exitCode);
    EXPECT_TRUE(answered) << out;
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_NE(out.find("tessaline: the request went to the tool's socket"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("AEWP"), std::string::npos) << out;  // no privileged copy started
    EXPECT_NE(WaitForSudoLog().find("arg[3]=/Library/LaunchDaemons/homed.plist\n"),
              std::string::npos);
    EXPECT_EQ(RunShell(listing), before);
    RunShell("usermod -d " + oldHome + " " + kAdmin + "; rm -rf " + home +
             " /Library/LaunchDaemons/homed.plist");
}
#endif

}  // namespace

int main(int argc, char *argv[]) {
    if (argc == 2 && strcmp(argv[1], "--hostile-connect") == 0) return HostileConnect();
    if (argc == 5 && strcmp(argv[1], "--driver") == 0) {
        return RunDriver(argv[2], argv[3], argv[4]);
    }
    if (argc == 3 && strcmp(argv[1], "--connect-then-exec") == 0) return ConnectThenExec(argv[2]);
    if (argc == 2 && strcmp(argv[1], "--send-on-fd3") == 0) return SendOnFd3();
    if (argc == 2 && strcmp(argv[1], "--reused-pid") == 0) return ReusedPidConnect();
    if (argc == 4 && strcmp(argv[1], "--claim-credentials") == 0) {
        return SendClaimingCredentials((uid_t)atoi(argv[2]), (gid_t)atoi(argv[3]));
    }
    if (getenv("TESSALINE_DAEMON_TEST_INSIDE") == NULL) {
        // Run again as root inside the private mount namespace.
        setenv("TESSALINE_DAEMON_TEST_INSIDE", "1", 1);
        std::vector<const char *> args = {PRIVATE_ROOT,
                                          "--sudo",
                                          RECORDING_SUDO,
                                          "--launchctl",
                                          LAUNCHCTL,
                                          "--file",
                                          "/usr/bin/sudo:/run/tessaline-test/real-sudo:4755",
                                          "--private",
                                          TESSALINE_SYSCONFDIR,
                                          "--private",
                                          TESSALINE_LIBEXECDIR,
#ifdef AUTHENTICATOR
                                          "--file",
                                          AUTHENTICATOR ":" TESSALINE_LIBEXECDIR
                                                        "/tessaline-authenticator:4755",
#endif
                                          "--",
                                          SELF_PROGRAM};
        for (int i = 1; i < argc; i++) args.push_back(argv[i]);
        args.push_back(NULL);
        execv(PRIVATE_ROOT, (char *const *)args.data());
        perror("private-root.sh");
        return 1;
    }
    // Remembered terminal sessions are never used where the kernel lets
    // programs type into terminals; these tests are about the command, so in
    // this private namespace the switch reads 0 whatever the host's is.
    if (mount("tmpfs", "/proc/sys/dev/tty", "tmpfs", MS_NODEV | MS_NOSUID, "mode=0755") != 0) {
        perror("mount /proc/sys/dev/tty");
        return 1;
    }
    FILE *tiocsti = fopen("/proc/sys/dev/tty/legacy_tiocsti", "w");
    if (tiocsti == NULL || fputs("0\n", tiocsti) < 0 || fclose(tiocsti) != 0) {
        perror("legacy_tiocsti");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
