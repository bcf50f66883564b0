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

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonRequest.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

namespace {

const char *const kTestFolder = "/run/tessaline-test";
const char *const kSudoLog = "/run/tessaline-test/sudo.log";
const char *const kRunRealFlag = "/run/tessaline-test/run-real-sudo";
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
    std::string toolStderr;
};

// Runs one request in the real tool as root, capturing the tool's standard
// error (it shares ours).
Outcome Execute(CFDictionaryRef request) {
    Outcome outcome = {-1, -1, ""};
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
        EXPECT_EQ(CFDictionaryGetCount(response), 1);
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
                    " --init-groups " SELF_PROGRAM " --driver " + tool + " " + word + " " + name +
                    " </dev/null 2>&1");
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
    std::ofstream(folder + "lc-malformed.plist") << "<plist version=\"1.0\"><dict><key>";
    chmod((folder + "lc-malformed.plist").c_str(), 0644);

    const LaunchctlRow rows[] = {
        {"usage", "", 2, "usage: launchctl"},
        {"missing file", "load /Library/LaunchDaemons/none.plist", 1, "No such file"},
        {"malformed", "load /Library/LaunchDaemons/lc-malformed.plist", 1,
         "not a valid job description"},
        {"no label", "load /Library/LaunchDaemons/lc-nolabel.plist", 1, "Label"},
        {"no program", "load /Library/LaunchDaemons/lc-noprogram.plist", 1, "Program"},
        {"relative program", "load /Library/LaunchDaemons/lc-relative.plist", 1, "absolute"},
        {"program missing", "load /Library/LaunchDaemons/lc-missingprogram.plist", 1,
         "cannot start /nonexistent/daemon"},
        {"writable by others", "load /Library/LaunchDaemons/lc-writable.plist", 1,
         "dubious ownership"},
        {"not loaded", "unload /Library/LaunchDaemons/lc-good.plist", 1, "lc.good: not loaded"},
        {"load", "load /Library/LaunchDaemons/lc-good.plist", 0, ""},
        {"already loaded", "load /Library/LaunchDaemons/lc-good.plist", 1,
         "lc.good: already loaded"},
        {"unload", "unload /Library/LaunchDaemons/lc-good.plist", 0, ""},
        {"unloaded twice", "unload /Library/LaunchDaemons/lc-good.plist", 1, "not loaded"},
    };
    for (const LaunchctlRow &row : rows) {
        SCOPED_TRACE(row.name);
        int exitCode = -1;
        std::string out =
            RunShell(std::string("/bin/launchctl ") + row.arguments + " 2>&1", &exitCode);
        EXPECT_EQ(exitCode, row.exitCode) << out;
        EXPECT_NE(out.find(row.message), std::string::npos) << out;
        if (strcmp(row.name, "load") == 0) {
            std::string list = RunShell("/bin/launchctl list");
            EXPECT_NE(list.find("\t-\tlc.good\n"), std::string::npos) << list;
        }
    }
    EXPECT_EQ(RunShell("/bin/launchctl list"), "PID\tStatus\tLabel\n");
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

// Runs argv as kAdmin on a new terminal; answers the first password prompt
// with answer and a newline. Returns everything the terminal showed.
std::string RunOnTerminal(const std::vector<std::string> &argv, const std::string &answer,
                          bool *answered) {
    struct passwd *user = getpwnam(kAdmin);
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
        if (initgroups(kAdmin, gid) != 0 || setresgid(gid, gid, gid) != 0 ||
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
    waitpid(pid, NULL, 0);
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

    std::string out = RunOnTerminal({SELF_PROGRAM, "--driver", tool, "unload", "nightlyjob"},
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

// An empty line at the prompt cancels: -60006, nothing printed, nothing run.
TEST_F(DaemonCommandTest, CancelledPromptGivesCanceledAndStartsNothing) {
    std::string tool = InstallSetUIDTool();
    ASSERT_FALSE(tool.empty());
    ASSERT_TRUE(MakeAdmin());
    bool answered = false;

    std::string out =
        RunOnTerminal({CLIENT_PROGRAM, "--tool", tool, "load", "demo"}, "", &answered);

    EXPECT_TRUE(answered) << out;
    EXPECT_NE(out.find("transport: 0 noErr: success"), std::string::npos) << out;
    EXPECT_NE(out.find("command:   -60006 errAuthorizationCanceled"), std::string::npos) << out;
    EXPECT_EQ(out.find("launchd plist path"), std::string::npos) << out;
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
