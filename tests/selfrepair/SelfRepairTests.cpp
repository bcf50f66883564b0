// Self-repair, as the user sees it: a copy of the tool owned by an
// unprivileged user, without the set-user-ID bit, in a folder of that user.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "SpineHarness.h"

namespace {

const std::string kLibexec = TESSALINE_TEST_LIBEXECDIR;
const std::string kSysconf = TESSALINE_TEST_SYSCONFDIR;
const std::string kRundir = TESSALINE_TEST_RUNDIR;
const std::string kPolicy = kSysconf + "/authorization.conf";

// A private mount namespace for the whole test process, with tmpfs over the
// compiled-in folders of the authorization layer: its set-user-ID trampoline
// and authenticator, the policy and the grant store. The host never sees them.
class PrivilegedExecutionEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "these tests need root";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL), 0) << strerror(errno);
        const struct {
            const std::string *dir;
            const char *mode;
        } kMounts[] = {{&kLibexec, "mode=0755"}, {&kSysconf, "mode=0755"}, {&kRundir, "mode=0700"}};
        for (const auto &row : kMounts) {
            ASSERT_EQ(system(("mkdir -p " + *row.dir).c_str()), 0);
            ASSERT_EQ(mount("tmpfs", row.dir->c_str(), "tmpfs", MS_NODEV, row.mode), 0)
                << *row.dir << ": " << strerror(errno);
        }
        ASSERT_EQ(system(("install -o root -g root -m 4755 " TESSALINE_TEST_AUTHENTICATOR " " +
                          kLibexec + "/tessaline-authenticator")
                             .c_str()),
                  0);
        ASSERT_EQ(system(("install -o root -g root -m 4755 " TESSALINE_TEST_TRAMPOLINE " " +
                          kLibexec + "/tessaline-trampoline")
                             .c_str()),
                  0);
        // The users' folders: a private /home, which only root may write (the
        // privileged side refuses a copy below a folder others may write).
        ASSERT_EQ(mount("tmpfs", "/home", "tmpfs", MS_NODEV, "mode=0755"), 0) << strerror(errno);
    }
};

::testing::Environment *const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivilegedExecutionEnvironment);

// The rule for the right that the privileged-execution service checks.
void SetExecutionRule(const char *rule) {
    FILE *policy = fopen(kPolicy.c_str(), "w");
    ASSERT_NE(policy, nullptr);
    fprintf(policy, "system.privilege.admin %s\n", rule);
    ASSERT_EQ(fclose(policy), 0);
    ASSERT_EQ(chmod(kPolicy.c_str(), 0644), 0);
}

const char kNormalLines[] = "skipping CloseOpenFileDescriptorsInRange(0, 3)\nnice return value 0\n";
const char kErrorKey[] = "com.corvane.hsq.Tessaline.TrelSec.ErrorNumber";

class SelfRepair : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(TestUser(&uid_, &gid_));
        // Copies of the tool that outlive their starter would come back to us.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        strcpy(folder_, "/home/selfrepair-XXXXXX");
        ASSERT_NE(mkdtemp(folder_), nullptr);
        ASSERT_EQ(chown(folder_, uid_, gid_), 0);
        ASSERT_EQ(chmod(folder_, 0755), 0);
        tool_ = std::string(folder_) + "/SpineTestTool";
        ASSERT_EQ(system(("cp " + BuiltProgram("../spine/SpineTestTool") + " " + tool_).c_str()),
                  0);
        ASSERT_EQ(chown(tool_.c_str(), uid_, gid_), 0);
        ASSERT_EQ(chmod(tool_.c_str(), 0755), 0);
        ASSERT_EQ(stat(tool_.c_str(), &before_), 0);
    }

    void TearDown() override {
        int status;
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a copy of the tool was left running";
        EXPECT_EQ(errno, ECHILD);
        unlink(tool_.c_str());
        rmdir(folder_);
    }

    void ExpectUntouched() {
        struct stat now;
        ASSERT_EQ(stat(tool_.c_str(), &now), 0);
        EXPECT_EQ(now.st_uid, before_.st_uid);
        EXPECT_EQ(now.st_gid, before_.st_gid);
        EXPECT_EQ(now.st_mode, before_.st_mode);
    }

    void ExpectRepaired() {
        struct stat now;
        ASSERT_EQ(stat(tool_.c_str(), &now), 0);
        EXPECT_EQ(now.st_uid, 0u);
        EXPECT_EQ(now.st_gid, before_.st_gid);  // the group is kept
        EXPECT_EQ(now.st_mode, (mode_t)0104555);
    }

    std::string PIDBytes(pid_t pid) { return std::string((const char *)&pid, sizeof(pid)); }

    // The copy run by hand with "--self-repair" and its input on a file, as
    // the test user or (asUser false) as root.
    ToolRun ByHandRun(const std::string &input, bool asUser) {
        ToolRun run;
        run.path = tool_;
        run.arguments = {"--self-repair"};
        run.input = input;
        run.inputFromFile = true;
        run.readResponse = false;
        if (asUser) {
            uid_t uid = uid_;
            gid_t gid = gid_;
            run.childSetup = [uid, gid] { BecomeUser(uid, gid); };
        }
        return run;
    }

    // Refused before reading anything: exit code 1, only the process ID written.
    void ExpectRefusedBeforeReading(const ToolResult &result) {
        EXPECT_EQ(result.ExitCode(), 1) << result.standardError;
        EXPECT_EQ(result.rawOutput, PIDBytes(result.pid));
        EXPECT_EQ(result.inputConsumed, 0);
    }

    std::string Request(const std::vector<std::pair<std::string, CFTypeRef>> &entries) {
        CFDictionaryRef dict = CreateRequest(entries);
        std::string framed = FrameDictionary(dict);
        CFRelease(dict);
        return framed;
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    char folder_[64];
    std::string tool_;
    struct stat before_;
};

TEST_F(SelfRepair, ByHandWithoutPrivilegeWritesOnlyItsProcessID) {
    ToolRun run = ByHandRun(MakeExternalForm() + Request({{"Echo", CreateNumber(1)}}), true);
    ToolResult result;
    RunTool(run, &result);
    ExpectRefusedBeforeReading(result);
    EXPECT_EQ(result.standardError, kNormalLines);
    ExpectUntouched();
}

TEST_F(SelfRepair, PrivilegedButNotStartedByTheServiceTouchesNothing) {
    // As root: effective user ID 0, no authorization handed over.
    ToolRun run = ByHandRun(MakeExternalForm() + Request({{"Echo", CreateNumber(1)}}), false);
    ToolResult result;
    RunTool(run, &result);
    ExpectRefusedBeforeReading(result);
    EXPECT_EQ(result.standardError, kNormalLines);
    ExpectUntouched();
}

// The user runs a set-user-ID root copy directly with "--self-repair" and a
// forged reference variable naming their own valid authorization: without
// the root-only record that the privileged-execution service writes, the
// copy gets no authorization and touches nothing.
TEST_F(SelfRepair, ForgedReferenceVariableGetsNoAuthorization) {
    ASSERT_EQ(chown(tool_.c_str(), 0, before_.st_gid), 0);
    ASSERT_EQ(chmod(tool_.c_str(), 04755), 0);
    ASSERT_EQ(stat(tool_.c_str(), &before_), 0);
    std::string form = MakeExternalFormAs(uid_, gid_);
    std::string hex;
    for (unsigned char byte : form) {
        char digits[3];
        snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    ToolRun run = ByHandRun(Request({{"Echo", CreateNumber(1)}}), true);
    run.environment = {"TESSALINE_AUTHORIZATION_REFERENCE=" + hex};
    ToolResult result;
    RunTool(run, &result);
    ExpectRefusedBeforeReading(result);
    ExpectUntouched();
}

TEST_F(SelfRepair, OutputAlreadyClosedExitsWithFourAndTouchesNothing) {
    ToolRun run;
    run.path = tool_;
    run.arguments = {"--self-repair"};
    run.peerGoneBeforeStart = true;
    run.readResponse = false;
    ToolResult result;
    RunTool(run, &result);
    EXPECT_EQ(result.ExitCode(), 4);
    ExpectUntouched();
}

// ---- Through the privileged-execution service -------------------------------------------

// The relay's own lines: its start-up, then the two lines around the call.
// The copy shares standard error and runs at the same time, so its lines may
// come between them.
::testing::AssertionResult HasRelayLines(const std::string &text, int status) {
    std::string returned = "TrelSecurity: AEWP returned " + std::to_string(status) + "\n";
    size_t calling = text.find("TrelSecurity: Calling AEWP\n");
    size_t after = text.find(returned);
    if (text.rfind(kNormalLines, 0) == 0 && calling == strlen(kNormalLines) &&
        after != std::string::npos && after > calling) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "standard error was:\n" << text;
}

// What the relay's caller sees for one relayed run, the user running the
// unrepaired copy without argument.
struct RelayRow {
    const char *name;
    std::string request;
    bool readOnlyFolder;  // the copy's repair fails (EROFS from fchown)
    int exitCode;
    bool repaired;
};

class SelfRepairRelay : public SelfRepair {
   protected:
    void SetUp() override {
        SelfRepair::SetUp();
        SetExecutionRule("allow");
    }

    void RunRelay(const std::string &request, bool readOnlyFolder, bool readResponse,
                  ToolResult *result) {
        ToolRun run;
        run.path = tool_;
        run.input = MakeExternalFormAs(uid_, gid_) + request;
        run.readResponse = readResponse;
        uid_t uid = uid_;
        gid_t gid = gid_;
        std::string folder = folder_;
        run.childSetup = [uid, gid, folder, readOnlyFolder] {
            if (readOnlyFolder &&
                (unshare(CLONE_NEWNS) != 0 ||
                 mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
                 mount(folder.c_str(), folder.c_str(), NULL, MS_BIND, NULL) != 0 ||
                 mount(NULL, folder.c_str(), NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL) != 0)) {
                _exit(124);
            }
            BecomeUser(uid, gid);
        };
        RunTool(run, result);
    }
};

TEST_F(SelfRepairRelay, RepairsThenServesLikeANormalRun) {
    ToolResult result;
    RunRelay(Request({{"ReturnDescriptors", CreateNumber(2)}, {"Echo", CreateNumber(5)}}), false,
             true, &result);
    EXPECT_EQ(result.ExitCode(), 0) << result.standardError;
    ASSERT_EQ(result.responseErr, 0) << result.standardError;
    EXPECT_EQ(GetInt(result.response, kErrorKey), 0);
    ASSERT_EQ(result.descriptors.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        char buffer[64] = {0};
        EXPECT_GT(pread(result.descriptors[i], buffer, sizeof(buffer) - 1, 0), 0);
        EXPECT_EQ(std::string(buffer), "descriptor " + std::to_string(i));
    }
    EXPECT_TRUE(HasRelayLines(result.standardError, 0));
    EXPECT_NE(result.standardError.find("spine: returned descriptors closed\n"), std::string::npos);
    EXPECT_EQ(result.standardError.find("open at exit"), std::string::npos) << result.standardError;
    ExpectRepaired();

    // Now a normal run: no relay, the user's own IDs with saved root.
    ToolResult second;
    RunRelay(Request({{"Report", CreateNumber(1)}}), false, true, &second);
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_EQ(second.standardError, kNormalLines);
    ASSERT_EQ(second.responseErr, 0);
    EXPECT_EQ(GetIntArray(second.response, "UserIDs"), (std::vector<int>{(int)uid_, (int)uid_, 0}));
}

TEST_F(SelfRepairRelay, FailuresGiveTheTableResultAndNothingToTheClient) {
    const RelayRow rows[] = {
        {"copy killed by a signal", Request({{"KillSelf", CreateNumber(1)}}), false, 4, true},
        {"repair fails", Request({{"Echo", CreateNumber(1)}}), true, 4, false},
        {"relayed request is not a request", FrameBytes("not a property list"), false, 4, true},
    };
    for (const RelayRow &row : rows) {
        ASSERT_EQ(chown(tool_.c_str(), uid_, gid_), 0);
        ASSERT_EQ(chmod(tool_.c_str(), 0755), 0);
        ToolResult result;
        RunRelay(row.request, row.readOnlyFolder, false, &result);
        EXPECT_EQ(result.ExitCode(), row.exitCode) << row.name << "\n" << result.standardError;
        EXPECT_EQ(result.rawOutput, "") << row.name;
        EXPECT_TRUE(HasRelayLines(result.standardError, 0)) << row.name;
        EXPECT_EQ(result.standardError.find("open at exit"), std::string::npos)
            << row.name << "\n"
            << result.standardError;
        if (row.repaired) {
            ExpectRepaired();
        } else {
            ExpectUntouched();
        }
    }
}

// The user swaps the copy's path with another file while the privileged copy
// repairs itself: once the relay's own start shows on the folder (inotify),
// a process of theirs exchanges the two names (renameat2 RENAME_EXCHANGE)
// again and again until the run ends. The other file is one of theirs, or a
// symbolic link to a root-owned file. Only the running tool may ever become
// root's and set-user-ID: never the user's file, never the link's target.
struct SwapRow {
    const char *name;
    bool throughLink;
};

class SelfRepairSwapRace : public SelfRepairRelay {
   protected:
    void SetUp() override {
        SelfRepairRelay::SetUp();
        strcpy(rootFolder_, "/tmp/selfrepair-root-XXXXXX");
        ASSERT_NE(mkdtemp(rootFolder_), nullptr);
        ASSERT_EQ(chmod(rootFolder_, 0755), 0);
        rootFile_ = std::string(rootFolder_) + "/root-owned";
        other_ = std::string(folder_) + "/other";
    }

    void TearDown() override {
        unlink(other_.c_str());
        unlink(rootFile_.c_str());
        rmdir(rootFolder_);
        SelfRepairRelay::TearDown();
    }

    // The other name: a plain file of the user's (not executable, so that a
    // swap before the copy starts only makes its start fail), or a link to
    // the root-owned file.
    void MakeOther(bool throughLink) {
        unlink(other_.c_str());
        if (throughLink) {
            ASSERT_EQ(symlink(rootFile_.c_str(), other_.c_str()), 0);
            ASSERT_EQ(lchown(other_.c_str(), uid_, gid_), 0);
        } else {
            int fd = open(other_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "user data\n", 10), 10);
            ASSERT_EQ(close(fd), 0);
            ASSERT_EQ(chown(other_.c_str(), uid_, gid_), 0);
        }
    }

    // As the user: waits for the first open in the folder, then swaps the two
    // names until killed.
    pid_t StartSwapper() {
        int ready[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
            BecomeUser(uid_, gid_);
            int watch = inotify_init1(IN_CLOEXEC);
            if (watch < 0 || inotify_add_watch(watch, folder_, IN_OPEN) < 0) _exit(125);
            if (write(ready[1], "r", 1) != 1) _exit(125);
            char events[4096];
            if (read(watch, events, sizeof(events)) <= 0) _exit(125);
            for (;;) {
                (void)renameat2(AT_FDCWD, tool_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
            }
        }
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        return pid;
    }

    // Puts the tool back under its own name, unrepaired.
    void Restore() {
        struct stat sb;
        ASSERT_EQ(lstat(tool_.c_str(), &sb), 0);
        if (sb.st_ino != before_.st_ino) {
            ASSERT_EQ(renameat2(AT_FDCWD, tool_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE),
                      0);
        }
        ASSERT_EQ(chown(tool_.c_str(), uid_, gid_), 0);
        ASSERT_EQ(chmod(tool_.c_str(), 0755), 0);
    }

    char rootFolder_[64];
    std::string rootFile_;
    std::string other_;
};

TEST_F(SelfRepairSwapRace, OnlyTheRunningToolIsEverRepaired) {
    const SwapRow rows[] = {
        {"a file of the user's", false},
        {"a link to a root-owned file", true},
    };
    const int kAttempts = 60;
    for (const SwapRow &row : rows) {
        int fd = open(rootFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(close(fd), 0);
        MakeOther(row.throughLink);
        int repaired = 0;
        for (int attempt = 0; attempt < kAttempts; attempt++) {
            pid_t swapper = StartSwapper();
            ASSERT_GT(swapper, 0);
            ToolResult result;
            RunRelay(Request({{"Echo", CreateNumber(1)}}), false, false, &result);
            ASSERT_EQ(kill(swapper, SIGKILL), 0);
            int status = 0;
            ASSERT_EQ(waitpid(swapper, &status, 0), swapper);

            struct stat rootSB;
            struct stat userSB;
            ASSERT_EQ(stat(rootFile_.c_str(), &rootSB), 0);
            EXPECT_EQ(rootSB.st_mode, (mode_t)(S_IFREG | 0644))
                << row.name << ", attempt " << attempt;
            struct stat toolSB;
            ASSERT_EQ(stat(tool_.c_str(), &toolSB), 0);
            const std::string &userPath = toolSB.st_ino == before_.st_ino ? other_ : tool_;
            if (!row.throughLink) {
                ASSERT_EQ(lstat(userPath.c_str(), &userSB), 0);
                EXPECT_EQ(userSB.st_uid, uid_) << row.name << ", attempt " << attempt;
                EXPECT_EQ(userSB.st_mode, (mode_t)(S_IFREG | 0644))
                    << row.name << ", attempt " << attempt;
            }
            struct stat runningSB;
            ASSERT_EQ(
                stat(toolSB.st_ino == before_.st_ino ? tool_.c_str() : other_.c_str(), &runningSB),
                0);
            if (runningSB.st_uid == 0) repaired++;
            Restore();
            if (HasFailure()) return;
        }
        // The race leaves some runs alone entirely: the repair itself still works.
        EXPECT_GT(repaired, 0) << row.name;
    }
}

// The user is asked on the terminal and answers with an empty line: the
// service reports the cancel, no copy starts, the client gets nothing.
TEST_F(SelfRepairRelay, CancelledAuthorizationStartsNoCopy) {
    SetExecutionRule("authenticate-user");
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, NULL, NULL, NULL), 0);

    // Answers the first prompt with an empty line once echo is off.
    std::thread answerer([master] {
        std::string seen;
        bool answered = false;
        for (int idle = 0; idle < 600 && !answered;) {
            struct pollfd pfd = {master, POLLIN, 0};
            if (poll(&pfd, 1, 100) > 0) {
                char buffer[1024];
                ssize_t got = read(master, buffer, sizeof(buffer));
                if (got <= 0) break;
                seen.append(buffer, (size_t)got);
                idle = 0;
            } else {
                idle++;
            }
            struct termios mode;
            if (seen.find("assword") != std::string::npos && tcgetattr(master, &mode) == 0 &&
                (mode.c_lflag & ECHO) == 0) {
                answered = write(master, "\n", 1) == 1;
            }
        }
    });

    ToolRun run;
    run.path = tool_;
    run.input = MakeExternalFormAs(uid_, gid_) + Request({{"Echo", CreateNumber(1)}});
    run.readResponse = false;
    uid_t uid = uid_;
    gid_t gid = gid_;
    run.controllingTerminal = slave;  // the user's terminal
    run.childSetup = [uid, gid] { BecomeUser(uid, gid); };
    ToolResult result;
    RunTool(run, &result);
    close(slave);
    answerer.join();
    close(master);

    EXPECT_EQ(result.ExitCode(), 3) << result.standardError;
    EXPECT_EQ(result.rawOutput, "");
    EXPECT_EQ(result.standardError, std::string(kNormalLines) +
                                        "TrelSecurity: Calling AEWP\n"
                                        "TrelSecurity: AEWP returned -60006\n");
    ExpectUntouched();
}

}  // namespace

namespace {

// ---- What the privileged side agrees to run ---------------------------------------------

// A real user asks the privileged-execution service (the policy allows it
// without a password) to run a program of theirs: a script that says who ran
// it. It runs as root only when nobody but the user and root could have
// changed it or any folder or link on its way; otherwise the trampoline
// refuses with one sentence naming the item, and nothing runs.
class SafePath : public SelfRepair {
   protected:
    void SetUp() override {
        SelfRepair::SetUp();
        SetExecutionRule("allow");
        otherUID_ = uid_ + 1;  // nobody's files: any other user will do
        sharedGID_ = gid_ + 1;
        strcpy(base_, "/home/safepath-XXXXXX");
        ASSERT_NE(mkdtemp(base_), nullptr);
        ASSERT_EQ(chmod(base_, 0755), 0);
    }

    void TearDown() override {
        ASSERT_EQ(system(("rm -rf " + std::string(base_)).c_str()), 0);
        SelfRepair::TearDown();
    }

   public:  // the table's rows build their cases with these
    uid_t UserID() const { return uid_; }
    std::string At(const std::string &relative) { return std::string(base_) + "/" + relative; }

    // A folder of the user's (mode 0755) unless told otherwise.
    void Folder(const std::string &relative, mode_t mode = 0755, uid_t owner = (uid_t)-1) {
        std::string path = At(relative);
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chown(path.c_str(), owner == (uid_t)-1 ? uid_ : owner, sharedGID_), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    // The script that reports who runs it, on standard error (a program run
    // without a pipe has /dev/null as its output); "-p" keeps the shell from
    // dropping the effective user ID it was started with.
    void Script(const std::string &relative, mode_t mode = 0755, uid_t owner = (uid_t)-1,
                const std::string &shell = "/bin/sh") {
        std::string path = At(relative);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        std::string text = "#!" + shell + " -p\necho \"ran as $(id -u)\" >&2\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        ASSERT_EQ(close(fd), 0);
        ASSERT_EQ(chown(path.c_str(), owner == (uid_t)-1 ? uid_ : owner, sharedGID_), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    void Link(const std::string &relative, const std::string &target, uid_t owner = (uid_t)-1) {
        std::string path = At(relative);
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        ASSERT_EQ(lchown(path.c_str(), owner == (uid_t)-1 ? uid_ : owner, sharedGID_), 0);
    }

    const char *Base() const { return base_; }

    // The probe, as the user (or as root: the caller that runs the program
    // itself), asks for `program` to run as root.
    void RunAsRoot(const std::string &program, ToolResult *result, bool callerIsUser = true) {
        ToolRun run;
        run.path = TESSALINE_TEST_PROBE;
        run.arguments = {"aewp", "nopipe", program};
        run.readResponse = false;
        uid_t uid = uid_;
        gid_t gid = gid_;
        if (callerIsUser) run.childSetup = [uid, gid] { BecomeUser(uid, gid); };
        RunTool(run, result);
    }

   public:
    uid_t otherUID_ = 0;
    gid_t sharedGID_ = 0;

   protected:
    char base_[64];
};

struct SafePathRow {
    const char *name;
    std::function<void(SafePath *)> make;  // builds the case below the base folder
    const char *program;                   // relative to the base folder
    const char *refusal;                   // the sentence's end ("" when it runs), %s: base
};

// Builds each row's case afresh and runs its program as root: it runs, or
// `refuser` refuses it with the row's sentence and it never runs.
void ExpectRows(SafePath *t, const SafePathRow *rows, size_t count, bool callerIsUser,
                const std::string &refuser) {
    for (size_t i = 0; i < count; i++) {
        const SafePathRow &row = rows[i];
        SCOPED_TRACE(row.name);
        ASSERT_EQ(system(("rm -rf " + std::string(t->Base()) + "/*").c_str()), 0);
        row.make(t);
        if (::testing::Test::HasFatalFailure()) return;
        std::string program = t->At(row.program);
        ToolResult result;
        t->RunAsRoot(program, &result, callerIsUser);
        EXPECT_EQ(result.ExitCode(), 0) << result.standardError;
        if (row.refusal[0] == 0) {
            EXPECT_NE(result.rawOutput.find("status=0\n"), std::string::npos) << result.rawOutput;
            EXPECT_NE(result.standardError.find("ran as 0\n"), std::string::npos)
                << result.standardError;
            continue;
        }
        // "!": the sentence names another program (an interpreter) first.
        std::string sentence = row.refusal[0] == '!' ? std::string(row.refusal + 1)
                                                     : program + " as root: " + row.refusal;
        for (size_t at; (at = sentence.find("%s")) != std::string::npos;) {
            sentence.replace(at, 2, t->Base());
        }
        EXPECT_NE(result.rawOutput.find("status=-60031\n"), std::string::npos) << result.rawOutput;
        EXPECT_NE(result.standardError.find(refuser + ": refusing to run " + sentence),
                  std::string::npos)
            << result.standardError;
        EXPECT_EQ(result.standardError.find("ran as"), std::string::npos) << result.standardError;
    }
}

TEST_F(SafePath, RunsOnlyWhatNobodyElseCouldChange) {
    const SafePathRow rows[] = {
        {"the user's script in the user's folder runs",
         [](SafePath *t) {
             t->Folder("u");
             t->Script("u/prog");
         },
         "u/prog", ""},
        {"a link of the user's to it, in the user's folder, is followed",
         [](SafePath *t) {
             t->Folder("u");
             t->Script("u/prog");
             t->Link("u/alias", "prog");
         },
         "u/alias", ""},
        {"a folder the user's group may write",
         [](SafePath *t) {
             t->Folder("u", 0775);
             t->Script("u/prog");
         },
         "u/prog", "the folder %s/u can be written by its group"},
        {"a group-writable folder two levels up",
         [](SafePath *t) {
             t->Folder("shared", 0775, 0);
             t->Folder("shared/u");
             t->Script("shared/u/prog");
         },
         "shared/u/prog", "the folder %s/shared can be written by its group"},
        {"a world-writable sticky folder above, like /tmp",
         [](SafePath *t) {
             t->Folder("tmp", 01777, 0);
             t->Folder("tmp/u");
             t->Script("tmp/u/prog");
         },
         "tmp/u/prog", "the folder %s/tmp can be written by every user"},
        {"a folder of another user's above",
         [](SafePath *t) {
             t->Folder("other", 0755, t->otherUID_);
             t->Folder("other/u");
             t->Script("other/u/prog");
         },
         "other/u/prog", "the folder %s/other is owned by user"},
        {"the script owned by another user",
         [](SafePath *t) {
             t->Folder("u");
             t->Script("u/prog", 0755, t->otherUID_);
         },
         "u/prog", "%s/u/prog is owned by user"},
        {"the script writable by its group",
         [](SafePath *t) {
             t->Folder("u");
             t->Script("u/prog", 0775);
         },
         "u/prog", "%s/u/prog can be written by its group"},
        {"a folder reached through a link into a group-writable folder",
         [](SafePath *t) {
             t->Folder("u");
             t->Folder("shared", 0775, 0);
             t->Script("shared/prog");
             t->Link("u/lib", "../shared");
         },
         "u/lib/prog", "the folder %s/shared can be written by its group"},
        {"a link owned by another user",
         [](SafePath *t) {
             t->Folder("u");
             t->Script("u/prog");
             t->Link("u/alias", "prog", t->otherUID_);
         },
         "u/alias", "the symbolic link %s/u/alias is owned by user"},
        {"a script whose interpreter lies in a group-writable folder",
         [](SafePath *t) {
             t->Folder("u");
             t->Folder("shared", 0775, 0);
             ASSERT_EQ(system(("cp /bin/sh " + t->At("shared/sh")).c_str()), 0);
             t->Script("u/prog", 0755, (uid_t)-1, t->At("shared/sh"));
         },
         "u/prog", "!%s/shared/sh as root: the folder %s/shared can be written by its group"},
        {"a script whose interpreter is the user's, in the user's folder, runs",
         [](SafePath *t) {
             t->Folder("u");
             ASSERT_EQ(system(("cp /bin/sh " + t->At("u/sh")).c_str()), 0);
             ASSERT_EQ(chown(t->At("u/sh").c_str(), t->UserID(), t->sharedGID_), 0);
             t->Script("u/prog", 0755, (uid_t)-1, t->At("u/sh"));
         },
         "u/prog", ""},
        {"the final name a link to another user's script",
         [](SafePath *t) {
             t->Folder("u");
             t->Folder("v", 0755, t->otherUID_);
             t->Script("v/prog", 0755, t->otherUID_);
             t->Link("u/alias", t->At("v/prog"));
         },
         "u/alias", "the folder %s/v is owned by user"},
    };
    ExpectRows(this, rows, sizeof(rows) / sizeof(rows[0]), true, "tessaline-trampoline");
}

// A caller that already has effective user ID 0 starts the program itself,
// with the same rule: here "the user" is root, so only root's files in
// root's folders run.
TEST_F(SafePath, ARootCallerRunsOnlyWhatNobodyElseCouldChangeEither) {
    const SafePathRow rows[] = {
        {"root's script in root's folder runs",
         [](SafePath *t) {
             t->Folder("r", 0755, 0);
             t->Script("r/prog", 0755, 0);
         },
         "r/prog", ""},
        {"root's script in a folder its group may write",
         [](SafePath *t) {
             t->Folder("r", 0775, 0);
             t->Script("r/prog", 0755, 0);
         },
         "r/prog", "the folder %s/r can be written by its group"},
        {"a user's script",
         [](SafePath *t) {
             t->Folder("u");
             t->Script("u/prog");
         },
         "u/prog", "the folder %s/u is owned by user"},
    };
    ExpectRows(this, rows, sizeof(rows) / sizeof(rows[0]), false,
               "AuthorizationExecuteWithPrivileges");
}

}  // namespace
