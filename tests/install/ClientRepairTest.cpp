// The installed copy's life as a user sees it: a search installs a fresh copy
// of the real tool into the user's folder (not yet valid), one request run
// through the client repairs it (the relay through the privileged-execution
// service), and the next search finds it valid.
//
// The test process works in a private mount namespace with tmpfs over the
// compiled-in libexec, policy and store folders (the real authenticator and
// trampoline installed set-user-ID root there, and a policy that allows the
// privileged execution), so the host never sees what it installs. Needs root.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Authorization.h"
#include "CFBooleanLiterals.h"
#include "CoreServices.h"
#include "CoreServicesTesting.h"
#include "ProgramRun.h"
#include "TestNamespace.h"
#include "TestTree.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"

namespace {

const char *const kTestUser = "tessaline-install";

int Shell(const std::string &command) {
    return system(command.c_str());
}

class PrivateAuthorization : public ::testing::Environment {
   public:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "this test needs root";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL), 0) << strerror(errno);
        const struct {
            const char *dir;
            const char *options;
        } kMounts[] = {{TESSALINE_TEST_LIBEXECDIR, "mode=0755"},
                       {TESSALINE_TEST_SYSCONFDIR, "mode=0755"},
                       {TESSALINE_TEST_RUNDIR, "mode=0700"}};
        for (const auto &row : kMounts) {
            ASSERT_EQ(Shell(std::string("mkdir -p ") + row.dir), 0);
            ASSERT_EQ(mount("tmpfs", row.dir, "tmpfs", MS_NODEV, row.options), 0)
                << row.dir << ": " << strerror(errno);
        }
        ASSERT_EQ(Shell("install -o root -g root -m 4755 " TESSALINE_TEST_AUTHENTICATOR
                        " " TESSALINE_TEST_LIBEXECDIR "/tessaline-authenticator"),
                  0);
        ASSERT_EQ(Shell("install -o root -g root -m 4755 " TESSALINE_TEST_TRAMPOLINE
                        " " TESSALINE_TEST_LIBEXECDIR "/tessaline-trampoline"),
                  0);
        // The installed tool, the template of every user's copy.
        ASSERT_EQ(Shell("install -o root -g root -m 0755 " REAL_TOOL " " TESSALINE_TEST_LIBEXECDIR
                        "/QuarnHelperTool"),
                  0);
        // Private home folders: the client program has no test seam.
        ASSERT_EQ(mount("tmpfs", "/home", "tmpfs", MS_NODEV, "mode=0755"), 0) << strerror(errno);
        WriteFileAt(TESSALINE_TEST_SYSCONFDIR "/authorization.conf",
                    "# the relay's privileged copy may start without a password\n"
                    "system.privilege.admin allow\n",
                    0644);
    }
};

::testing::Environment *const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateAuthorization);

bool TestUser(uid_t *uid, gid_t *gid, std::string *home) {
    struct passwd *pw = getpwnam(kTestUser);
    if (pw == NULL) {
        if (Shell(OnlyInTestNamespace(
                std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                kTestUser + " >/dev/null 2>&1")) != 0) {
            return false;
        }
        pw = getpwnam(kTestUser);
    }
    if (pw == NULL || pw->pw_dir == NULL || pw->pw_dir[0] != '/') return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    *home = pw->pw_dir;
    return true;
}

std::string PathOfURL(CFURLRef url) {
    char buffer[1024];
    if (url == NULL ||
        !CFURLGetFileSystemRepresentation(url, TRUE, (UInt8 *)buffer, sizeof(buffer))) {
        return "<none>";
    }
    return buffer;
}

// One search as the test user; the URL's path, or "" with a line on stderr.
std::string Search(CFURLRef templateURL, Boolean *valid) {
    CFURLRef tool = NULL;
    OSStatus err =
        TrelSecCopyHelperToolURLAndCheck(templateURL, kApplicationSupportFolderType,
                                         CFSTR("Tessaline"), CFSTR("QuarnHelperTool"), &tool);
    if (err != noErr) {
        fprintf(stderr, "search: %d\n", (int)err);
        return "";
    }
    std::string path = PathOfURL(tool);
    if (CheckHelperTool(templateURL, tool, valid) != noErr) path = "";
    CFRelease(tool);
    return path;
}

TEST(ClientRepairTest, OneRunRepairsTheInstalledCopyAndTheNextSearchFindsItValid) {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string userHome;
    ASSERT_TRUE(TestUser(&uid, &gid, &userHome));
    // In the private /home: the privileged side runs no copy below a folder
    // that others may write, such as /tmp.
    TempTree tree{"install", "/home"};
    ASSERT_EQ(chmod(tree.root.c_str(), 0755), 0);
    std::string home = tree.MakeDirs(userHome.substr(1));
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    std::string templatePath = tree.MakeDirs("template") + "/QuarnHelperTool";
    ASSERT_EQ(Shell("install -o root -g root -m 0755 " REAL_TOOL " " + templatePath), 0);
    ASSERT_EQ(FSSetFolderTableRootForTesting(tree.root.c_str()), noErr);
    std::string copy = home + "/.local/share/Tessaline/QuarnHelperTool";

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The user's side: search, run one request, search again.
        close(fds[0]);
        int32_t step = 0;
        CFURLRef templateURL = CFURLCreateFromFileSystemRepresentation(
            NULL, (const UInt8 *)templatePath.c_str(), (CFIndex)templatePath.size(), FALSE);
        AuthorizationRef auth = NULL;
        CFDictionaryRef response = NULL;
        Boolean valid = TRUE;
        if (setgroups(0, NULL) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            step = 1;
        }
        if (step == 0 && (Search(templateURL, &valid) != copy || valid)) step = 2;
        if (step == 0 && AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth) != 0) {
            step = 3;
        }
        if (step == 0) {
            const void *keys[] = {CFSTR("CommandName"), CFSTR("DaemonPList")};
            const void *values[] = {CFSTR("load"), CFSTR("../refused")};
            CFDictionaryRef request =
                CFDictionaryCreate(NULL, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
            CFURLRef tool = CFURLCreateFromFileSystemRepresentation(
                NULL, (const UInt8 *)copy.c_str(), (CFIndex)copy.size(), FALSE);
            OSStatus err = TrelSecExecuteRequestInHelperTool(tool, auth, request, &response);
            if (err != noErr) {
                fprintf(stderr, "request: %d\n", (int)err);
                step = 4;
            }
            CFRelease(tool);
            CFRelease(request);
        }
        if (step == 0 && (Search(templateURL, &valid) != copy || !valid)) step = 5;
        (void)!write(fds[1], &step, sizeof(step));
        _exit(0);
    }
    close(fds[1]);
    int32_t step = -1;
    EXPECT_EQ(read(fds[0], &step, sizeof(step)), (ssize_t)sizeof(step));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(step, 0) << "1: become the user, 2: first search, 3: authorization, "
                          "4: the request, 5: second search";

    struct stat sb;
    ASSERT_EQ(stat(copy.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 0u);
    EXPECT_EQ(sb.st_mode, (mode_t)0104555);
    FSSetFolderTableRootForTesting(NULL);
}

ProgramRun RunAs(uid_t uid, gid_t gid, const std::string &arguments) {
    return RunShell("setpriv --reuid " + std::to_string(uid) + " --regid " + std::to_string(gid) +
                    " --clear-groups " CLIENT_PROGRAM " " + arguments + " 2>&1");
}

TEST(ClientRepairTest, TheClientInstallsAndRepairsTheToolByItself) {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string userHome;
    ASSERT_TRUE(TestUser(&uid, &gid, &userHome));
    ASSERT_EQ(userHome.rfind("/home/", 0), 0u) << userHome;  // inside the private /home
    ASSERT_EQ(Shell("install -d -o " + std::to_string(uid) + " -g " + std::to_string(gid) +
                    " -m 0755 " + userHome),
              0);
    std::string copy = userHome + "/.local/share/Tessaline/QuarnHelperTool";

    // First run: installs the copy, which repairs itself and answers.
    ProgramRun first = RunAs(uid, gid, "--verbose load ../refused");
    EXPECT_NE(first.output.find("through " + copy + "\n"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("TrelSecurity: Calling AEWP"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("transport: 0 noErr"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("command:   -50 paramErr"), std::string::npos) << first.output;
    struct stat sb;
    ASSERT_EQ(stat(copy.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 0u);
    EXPECT_EQ(sb.st_mode, (mode_t)0104555);

    // Second run: the valid copy is found and runs set-user-ID, with no relay.
    ProgramRun second = RunAs(uid, gid, "--verbose load ../refused");
    EXPECT_NE(second.output.find("through " + copy + "\n"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("AEWP"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("command:   -50 paramErr"), std::string::npos) << second.output;
}

// Every file and folder below path, one per line, with owner and mode.
std::string Tree(const std::string &path) {
    return RunShell("cd " + path + " && find . -printf '%p %u %m\\n' | sort").output;
}

// A first run whose repair is refused (the policy denies the privileged
// execution) leaves the user's home folder as it was: the copy it installed,
// and every folder it made for it, are removed again.
TEST(ClientRepairTest, ARefusedRepairLeavesNothingBehind) {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string userHome;
    ASSERT_TRUE(TestUser(&uid, &gid, &userHome));
    ASSERT_EQ(userHome.rfind("/home/", 0), 0u) << userHome;  // inside the private /home
    const std::string policy = TESSALINE_TEST_SYSCONFDIR "/authorization.conf";
    std::string allowing = RunShell("cat " + policy).output;
    WriteFileAt(policy, "system.privilege.admin deny\n", 0644);
    const struct {
        const char *name;
        const char *before;  // made in the home folder first, as the user
    } rows[] = {
        {"empty home", "true"},
        {"home with ~/.local", "mkdir -p .local/bin"},
        {"home with the application-support folder", "mkdir -p .local/share/x"},
        {"home with an empty Tessaline folder", "mkdir -p .local/share/Tessaline"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Shell("rm -rf " + userHome + " && install -d -o " + std::to_string(uid) + " -g " +
                        std::to_string(gid) + " -m 0755 " + userHome),
                  0);
        ASSERT_EQ(
            Shell("cd " + userHome + " && setpriv --reuid " + std::to_string(uid) + " --regid " +
                  std::to_string(gid) + " --clear-groups sh -c '" + row.before + "'"),
            0);
        std::string before = Tree(userHome);

        ProgramRun run = RunAs(uid, gid, "load demo");

        EXPECT_EQ(run.exitCode, 4) << run.output;
        EXPECT_NE(run.output.find("was refused the right to repair itself"), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("/.local/share/Tessaline/QuarnHelperTool was removed"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(Tree(userHome), before);
    }
    WriteFileAt(policy, allowing, 0644);
}

// ---- A group the user shares with another user, and umask 002 -------------------------

// A second user, and a group that both users are in (as a project group
// would be). scripts/setup-tests.sh makes them in the test namespace's
// private /etc; only a run without it makes them here.
bool SharedGroup(uid_t *otherUID, gid_t *otherGID, gid_t *sharedGID) {
    const char *const kOther = "tessaline-install2";
    const char *const kGroup = "tessaline-share";
    if (getpwnam(kOther) == NULL &&
        Shell(OnlyInTestNamespace(
            std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") + kOther +
            " >/dev/null 2>&1")) != 0) {
        return false;
    }
    if (getgrnam(kGroup) == NULL &&
        Shell(OnlyInTestNamespace(std::string("groupadd --system ") + kGroup)) != 0) {
        return false;
    }
    struct group *gr = getgrnam(kGroup);
    bool members = gr != NULL;
    for (const char *name : {kTestUser, kOther}) {
        bool found = false;
        for (char **member = gr != NULL ? gr->gr_mem : NULL; member && *member; member++) {
            found = found || strcmp(*member, name) == 0;
        }
        members = members && found;
    }
    if (!members && Shell(std::string("usermod -a -G ") + kGroup + " " + kTestUser +
                          " && usermod -a -G " + kGroup + " " + kOther) != 0) {
        return false;
    }
    struct passwd *pw = getpwnam(kOther);
    gr = getgrnam(kGroup);
    if (pw == NULL || gr == NULL) return false;
    *otherUID = pw->pw_uid;
    *otherGID = pw->pw_gid;
    *sharedGID = gr->gr_gid;
    return true;
}

// The client run by the user with umask 002 (the shared group's usual
// umask), keeping the user's groups.
ProgramRun RunWithGroupUmask(uid_t uid, const std::string &arguments) {
    return RunShell("umask 002 && setpriv --reuid " + std::to_string(uid) + " --regid " +
                    std::to_string(getpwuid(uid)->pw_gid) + " --init-groups " CLIENT_PROGRAM " " +
                    arguments + " 2>&1");
}

mode_t ModeOf(const std::string &path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 ? sb.st_mode : 0;
}

// Under umask 002 the client still makes every folder it needs, and the
// copy, writable by the user alone: another member of the user's groups can
// neither add nor swap a name there. The copy then repairs itself.
TEST(ClientRepairTest, UnderUmask002TheCopyAndItsFoldersAreTheUsersAlone) {
    uid_t uid = 0, otherUID = 0;
    gid_t gid = 0, otherGID = 0, sharedGID = 0;
    std::string userHome;
    ASSERT_TRUE(TestUser(&uid, &gid, &userHome));
    ASSERT_TRUE(SharedGroup(&otherUID, &otherGID, &sharedGID));
    ASSERT_EQ(userHome.rfind("/home/", 0), 0u) << userHome;  // inside the private /home
    ASSERT_EQ(Shell("rm -rf " + userHome + " && install -d -o " + std::to_string(uid) + " -g " +
                    std::to_string(gid) + " -m 0755 " + userHome),
              0);

    ProgramRun run = RunWithGroupUmask(uid, "load ../refused");

    EXPECT_EQ(run.exitCode, 2) << run.output;  // the tool ran and refused the name
    for (const char *folder : {"/.local", "/.local/share", "/.local/share/Tessaline"}) {
        EXPECT_EQ(ModeOf(userHome + folder), (mode_t)(S_IFDIR | 0755)) << folder;
    }
    struct stat sb;
    ASSERT_EQ(stat((userHome + "/.local/share/Tessaline/QuarnHelperTool").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 0u);
    EXPECT_EQ(sb.st_mode, (mode_t)0104555);
}

// A folder left writable by the shared group (as an older client made it
// under umask 002): the other user swaps the copy for a script of theirs
// again and again while the user runs the client. Whatever the timing, the
// other user's script never runs as root; and without the swapper, the
// privileged side refuses the copy with a sentence naming the folder, and
// the client shows it.
TEST(ClientRepairTest, AGroupWritableFolderNeverLetsTheOtherUsersSwapRunAsRoot) {
    uid_t uid = 0, otherUID = 0;
    gid_t gid = 0, otherGID = 0, sharedGID = 0;
    std::string userHome;
    ASSERT_TRUE(TestUser(&uid, &gid, &userHome));
    ASSERT_TRUE(SharedGroup(&otherUID, &otherGID, &sharedGID));
    ASSERT_EQ(userHome.rfind("/home/", 0), 0u) << userHome;
    const std::string folder = userHome + "/.local/share/Tessaline";
    const std::string copy = folder + "/QuarnHelperTool";
    const std::string witnesses = "/home/tessaline-witness";
    ASSERT_EQ(Shell("rm -rf " + userHome + " " + witnesses + " && install -d -o " +
                    std::to_string(uid) + " -g " + std::to_string(gid) + " -m 0755 " + userHome +
                    " " + userHome + "/.local " + userHome + "/.local/share && install -d -o " +
                    std::to_string(uid) + " -g " + std::to_string(sharedGID) + " -m 2775 " +
                    folder + " && install -d -m 1777 " + witnesses),
              0);
    // The other user's script: it leaves a note of who ran it.
    const std::string swap = folder + "/swap";
    WriteFileAt(swap, "#!/bin/sh -p\nid -u > " + witnesses + "/ran-$$\n", 0755);
    ASSERT_EQ(chown(swap.c_str(), otherUID, sharedGID), 0);

    const int kRuns = 8;
    for (int attempt = 0; attempt < kRuns; attempt++) {
        pid_t swapper = fork();
        ASSERT_GE(swapper, 0);
        if (swapper == 0) {
            gid_t groups[] = {sharedGID};
            if (setgroups(1, groups) != 0 || setresgid(otherGID, otherGID, otherGID) != 0 ||
                setresuid(otherUID, otherUID, otherUID) != 0) {
                _exit(125);
            }
            for (;;) {
                if (renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, copy.c_str(), RENAME_EXCHANGE) !=
                    0) {
                    (void)rename(swap.c_str(), copy.c_str());  // no copy there yet: take its name
                }
            }
        }
        ProgramRun run = RunWithGroupUmask(uid, "load ../refused");
        ASSERT_EQ(kill(swapper, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
        EXPECT_EQ(run.output.find("AEWP returned 0"), std::string::npos) << run.output;
        // Put the other user's script back under its own name for the next run.
        struct stat sb;
        if (lstat(copy.c_str(), &sb) == 0 && sb.st_uid == otherUID) {
            ASSERT_EQ(rename(copy.c_str(), swap.c_str()), 0);
        }
        (void)unlink(copy.c_str());
    }
    for (const std::string &name : ListFolder(witnesses)) {
        EXPECT_NE(ReadFileAt(witnesses + "/" + name), "0\n")
            << "the other user's script ran as root";
    }

    ProgramRun refused = RunWithGroupUmask(uid, "load ../refused");
    EXPECT_EQ(refused.exitCode, 5) << refused.output;
    EXPECT_NE(refused.output.find("tessaline-trampoline: refusing to run " + copy +
                                  " as root: the folder " + folder +
                                  " can be written by its group (group " +
                                  std::to_string(sharedGID) + ")."),
              std::string::npos)
        << refused.output;
    struct stat sb;
    EXPECT_EQ(stat(copy.c_str(), &sb), -1) << "the unrepaired copy is removed";
    ASSERT_EQ(Shell("rm -rf " + witnesses), 0);
}

}  // namespace
