// The daemon command through the real tool binary, inside a private mount
// namespace (scripts/private-root.sh) where /usr/bin/sudo is a recording test
// double, /bin/launchctl the launchctl stand-in, /Library/LaunchDaemons and
// /run private folders. The host's /usr/bin, /bin and /Library never change.
//
// main() re-runs this program inside the namespace; "--driver" runs one
// exchange by hand for the unprivileged-user rows (see RunDriver).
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
#include <sys/socket.h>
#include <sys/stat.h>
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

class DaemonCommandTest : public ::testing::Test {
   protected:
    void SetUp() override {
        mkdir(kTestFolder, 0755);
        unlink(kSudoLog);
        unlink(kRunRealFlag);
        unlink(kSudoEnding);
    }
};

TEST_F(DaemonCommandTest, BadRequestsGetParamErrWithoutPromptOrExecution) {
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

TEST_F(DaemonCommandTest, UnloadRunsSudoWithExactlyLaunchctlTheWordAndThePath) {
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

TEST_F(DaemonCommandTest, NonASCIINameReachesThePathInUTF8) {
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
TEST_F(DaemonCommandTest, EndToEndLoadListUnload) {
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
TEST_F(DaemonCommandTest, FailedPrivilegedCommandGivesItsStatusAndExitCode) {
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
TEST_F(DaemonCommandTest, ClientShowsLaunchctlsReasonBeforeItsResult) {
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

// sudo failing for real: in a user namespace (unshare -r) the set-user-ID bit
// of a file owned by an unmapped root does not count, and sudo refuses to run
// as a mapped root; the privileged start itself may already refuse, since a
// mapped root cannot drop the caller's supplementary groups. Either way the
// command must report a failure, not success, and nothing may run.
TEST_F(DaemonCommandTest, SudoFailingInAUserNamespaceIsAFailure) {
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
    bool sudoRefused = out.find("sudo: ") != std::string::npos &&
                       out.find("kDaemonErrCommandFailed") != std::string::npos;
    bool startRefused = out.find("errAuthorizationToolExecuteFailure") != std::string::npos;
    EXPECT_TRUE(sudoRefused || startRefused) << out;
    EXPECT_EQ(RunShell("/bin/launchctl list"), "PID\tStatus\tLabel\n") << out;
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
TEST_F(DaemonCommandTest, LoadedDaemonOutlivesTheSessionThatAskedForIt) {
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
    RunShell("cp " REAL_TOOL " " + tool + " && chown root:root " + tool + " && chmod 4555 " + tool +
                 " && (id -u " + kUser + " >/dev/null 2>&1 || useradd -M -r " + kUser + ")",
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

TEST_F(DaemonCommandTest, RefusedRightForUnprivilegedUserStartsNothing) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    std::string out = RunDriverAsUser(tool, "load", "demo");
    EXPECT_NE(out.find("command=-60005 "), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0\n"), std::string::npos) << out;
    Pause();
    EXPECT_EQ(access(kSudoLog, F_OK), -1);
}

// ---- status: any user may ask ---------------------------------------------------

TEST_F(DaemonCommandTest, AnyUserCanAskWhetherADaemonIsLoaded) {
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
    RunShell(std::string("(id -u ") + kAdmin +
                 " >/dev/null 2>&1 || useradd -M -s /bin/sh -G sudo " + kAdmin + ") && echo '" +
                 kAdmin + ":" + kAdminPassword + "' | chpasswd",
             &exitCode);
    return exitCode == 0 && getpwnam(kAdmin) != NULL;
}

// Runs argv as userName on a new terminal; answers the first password prompt
// with answer and a newline. Returns everything the terminal showed; the
// exit code goes to *exitCode when asked for (-1 when killed).
std::string RunOnTerminal(const char *userName, const std::vector<std::string> &argv,
                          const std::string &answer, bool *answered, int *exitCode = NULL) {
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
TEST_F(DaemonCommandTest, UnprivilegedUserGetsBackExactlyTheirIDsAfterTheCommand) {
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
    // real, effective, saved (and file-system) IDs
    EXPECT_EQ(DriverField(out, "uid="), uid + " " + uid + " " + uid + " " + uid) << out;
    EXPECT_EQ(DriverField(out, "gid="), gid + " " + gid + " " + gid + " " + gid) << out;
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    std::string log = WaitForSudoLog();
    EXPECT_NE(log.find("arg[3]=/Library/LaunchDaemons/nightlyjob.plist\nids=0 0 0\n"),
              std::string::npos)
        << log;
}

// An empty line at the prompt cancels: one sentence and the Status, nothing
// of the tool's, nothing run. The prompt itself reached the terminal although
// the client collects the tool's standard error.
TEST_F(DaemonCommandTest, CancelledPromptGivesCanceledAndStartsNothing) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    ASSERT_TRUE(MakeAdmin());
    bool answered = false;
    int exitCode = -1;

    std::string out =
        RunOnTerminal(kAdmin, {ReachableProgram(CLIENT_PROGRAM), "--tool", tool, "load", "demo"},
                      "", &answered, &exitCode);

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

// A success at the terminal, as sudo would show it: the prompt, then one
// line ("loaded NAME"), nothing of the tool's diagnostics.
TEST_F(DaemonCommandTest, QuietSuccessOnATerminalIsThePromptAndOneLine) {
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
}

// A user who is not an administrator is told so plainly, and nothing runs.
TEST_F(DaemonCommandTest, NonAdministratorIsToldSoAndNothingRuns) {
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
// reaped), then "exit=<code>".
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
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    std::string uid = "?", gid = "?";
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Uid:", 0) == 0) uid = line.substr(4);
        if (line.rfind("Gid:", 0) == 0) gid = line.substr(4);
    }
    printf("transport=%d command=%d uid=%s gid=%s\n", (int)err,
           response != NULL ? (int)TrelSecGetErrorFromResponse(response) : 0, uid.c_str(),
           gid.c_str());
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

int main(int argc, char *argv[]) {
    if (argc == 5 && strcmp(argv[1], "--driver") == 0) {
        return RunDriver(argv[2], argv[3], argv[4]);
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
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
