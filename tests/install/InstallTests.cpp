// Finding, installing and validating the tool, with the folder table pointed
// at a temporary tree: real folders, real files, real owners and modes, a
// real nosuid mount in a private mount namespace, a real unprivileged user.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <functional>
#include <string>

#include "CFBooleanLiterals.h"
#include "CoreServices.h"
#include "CoreServicesTesting.h"
#include "TestTree.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

namespace {

// The template is 50 bytes long. Size is one of the things the validity check compares, so the
// tests make a copy invalid by writing text of another length.
const char kTemplateContents[] = "#!/bin/sh\n# stands for the tool's template\nexit 0\n";
// Nonzero digits below the microsecond show how much of a time survives a copy: the tests expect
// 123456789 ns to come back as 123456000.
const struct timespec kTemplateATime = {1000000000, 123456789};
const struct timespec kTemplateMTime = {1100000000, 987654321};

// SetUp drops the first character of this path to place it under the tree, so it has to be
// absolute.
std::string RealHome() {
    struct passwd *pw = getpwuid(getuid());
    return (pw != NULL) ? pw->pw_dir : "";
}

// The caller owns the URL and must release it. FALSE marks the path as a file, not a folder.
CFURLRef URLForPath(const std::string &path) {
    return CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)path.c_str(),
                                                   (CFIndex)path.size(), FALSE);
}

std::string PathOfURL(CFURLRef url) {
    char buffer[4096];
    if (url == NULL ||
        !CFURLGetFileSystemRepresentation(url, TRUE, (UInt8 *)buffer, sizeof(buffer))) {
        return "<none>";
    }
    return buffer;
}

// The struct is cleared first because EXPECT_EQ does not stop the function: after a failed stat
// the caller gets zeros, not stack garbage.
struct stat StatOf(const std::string &path) {
    struct stat sb;
    memset(&sb, 0, sizeof(sb));
    EXPECT_EQ(stat(path.c_str(), &sb), 0) << path;
    return sb;
}

// Runs body in a forked child (single-threaded, so safe) and returns what it
// returned; the child never returns into the test framework.
int32_t RunInChild(const std::function<int32_t()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return INT32_MIN;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int32_t result = body();
        (void)!write(fds[1], &result, sizeof(result));
        // _exit skips destructors and exit handlers, so the child cannot tear down the fixture the
        // parent still uses. A failed EXPECT in the child is recorded in the child's memory alone;
        // what reaches the parent is the four-byte result.
        _exit(0);
    }
    // The parent must drop its own write end before reading. Otherwise a child that died without
    // writing would leave the read waiting forever instead of giving end of file.
    close(fds[1]);
    int32_t result = INT32_MIN;
    // A short read, as after a crashed child or a failed fork, becomes INT32_MIN, which the small
    // negative step codes used by the tests cannot be mistaken for.
    if (read(fds[0], &result, sizeof(result)) != (ssize_t)sizeof(result)) result = INT32_MIN;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
}

// Has to run as root, since the helpers give files to uid 0 and other owners. GoogleTest builds a
// new fixture for each test, so no test sees another's tree.
class InstallTest : public ::testing::Test {
   protected:
    // Built before SetUp and destroyed after TearDown, so the folder table no longer points into
    // the tree when the tree goes away.
    TempTree tree{"install"};
    std::string home;  // the real user's home inside the tree
    std::string templatePath;
    CFURLRef templateURL = NULL;
    mode_t savedMask = 0;

    void SetUp() override {
        ASSERT_EQ(FSSetFolderTableRootForTesting(tree.root.c_str()), noErr);
        // The leading slash is cut off so that the home nests under the tree: "/root" becomes
        // "root" below tree.root.
        home = tree.MakeDirs(RealHome().substr(1));
        tree.MakeDirs("usr/local");
        templatePath = tree.MakeDirs("template") + "/QuarnHelperTool";
        WriteFileAt(templatePath, kTemplateContents, 0755);
        // chmod ignores the umask, so the mode is exactly 07775. The extra bits are there for the
        // install test, which expects a copy to lose set-user-ID, set-group-ID, sticky and group
        // write.
        ASSERT_EQ(chmod(templatePath.c_str(), 07775), 0);
        // Comes after the write, which would itself set the modification time to now.
        SetTemplateTimes(templatePath);
        templateURL = URLForPath(templatePath);
        // A fixed umask makes the modes of new files independent of the shell that started the
        // tests. It belongs to the whole process, so TearDown puts the old one back.
        savedMask = umask(022);
    }
    void TearDown() override {
        umask(savedMask);
        // TearDown also runs when an ASSERT ended SetUp early, and then the URL is still NULL,
        // which CFRelease does not accept.
        if (templateURL != NULL) CFRelease(templateURL);
        FSSetFolderTableRootForTesting(NULL);
        // Undoes the global setting made by the test for volumes that keep no owners; otherwise
        // later tests would find their folders unsuitable.
        FSSetOwnerlessVolumeTypeForTesting(0);
    }

    static void SetTemplateTimes(const std::string &path) {
        struct timespec times[2] = {kTemplateATime, kTemplateMTime};
        // ASSERT returns from this helper alone. The caller carries on, though the test is already
        // marked as failed.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // The tests expect the search to try the user's copy first, then the local one, the system one
    // and finally the one in temporary items.
    std::string UserFolder() const { return home + "/.local/share/Tessaline"; }
    std::string UserCopy() const { return UserFolder() + "/QuarnHelperTool"; }
    std::string TempCopy() const { return home + "/.cache/tmp/Tessaline/QuarnHelperTool"; }
    std::string LocalCopy() const { return tree.Path("usr/local/lib/Tessaline/QuarnHelperTool"); }
    std::string SystemCopy() const { return tree.Path("usr/lib/Tessaline/QuarnHelperTool"); }

    // A copy of the template at path: valid (root, 104555, the template's
    // size and time) or, with valid false, a user's unrepaired copy.
    void PlaceCopy(const std::string &path, bool valid) {
        // Takes the folder part relative to the tree. With root "/tmp/x" and path
        // "/tmp/x/usr/lib/Tessaline/QuarnHelperTool", it starts at 7 and takes 24 - 6 - 1 = 17
        // characters: "usr/lib/Tessaline".
        tree.MakeDirs(path.substr(tree.root.size() + 1, path.rfind('/') - tree.root.size() - 1));
        WriteFileAt(path, kTemplateContents, 0755);
        // The owner is set before the mode because chown clears the set-user-ID bit that the next
        // line gives to a valid copy.
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), valid ? 04555 : 0755), 0);
        SetTemplateTimes(path);
    }

    OSStatus Find(std::string *path, CFStringRef subFolder = CFSTR("Tessaline")) {
        CFURLRef tool = NULL;
        OSStatus err = TrelSecCopyHelperToolURLAndCheck(templateURL, kApplicationSupportFolderType,
                                                        subFolder, CFSTR("QuarnHelperTool"), &tool);
        EXPECT_EQ(err == noErr, tool != NULL);
        *path = PathOfURL(tool);
        if (tool != NULL) CFRelease(tool);
        return err;
    }

    bool LooksValid(const std::string &path) {
        CFURLRef tool = URLForPath(path);
        // Starts as TRUE so that a check which never writes its answer fails the cases that expect
        // an invalid copy.
        Boolean looksOK = TRUE;
        EXPECT_EQ(CheckHelperTool(templateURL, tool, &looksOK), noErr);
        CFRelease(tool);
        return looksOK;
    }
};

// ---- Search order -------------------------------------------------------------------------

TEST_F(InstallTest, ValidLocalCopyWinsOverInvalidUserCopyAndNothingIsInstalled) {
    PlaceCopy(LocalCopy(), true);
    PlaceCopy(UserCopy(), false);
    // The new text is 11 bytes long and recognisable, so an install over this copy would be
    // noticed below.
    WriteFileAt(UserCopy(), "an old copy");  // keeps its mode 0755
    std::string found;
    ASSERT_EQ(Find(&found), noErr);
    EXPECT_EQ(found, LocalCopy());
    EXPECT_EQ(ReadFileAt(UserCopy()), "an old copy");
}

TEST_F(InstallTest, EachPlaceIsFoundAndEarlierPlacesHideLaterOnes) {
    struct Row {
        const char *name;
        std::vector<std::string> valid;
        std::string expected;
    } rows[] = {
        {"user before local", {UserCopy(), LocalCopy()}, UserCopy()},
        {"local before system", {LocalCopy(), SystemCopy()}, LocalCopy()},
        {"system alone", {SystemCopy()}, SystemCopy()},
        {"system before temporary items", {SystemCopy(), TempCopy()}, SystemCopy()},
        {"temporary items last", {TempCopy()}, TempCopy()},
    };
    tree.MakeDirs("usr");
    for (const Row &row : rows) {
        // Clears what the row before left behind: the user copy of the first row would otherwise
        // win in the second. Errors are ignored because some of these files do not exist.
        for (const std::string &path : {UserCopy(), LocalCopy(), SystemCopy(), TempCopy()}) {
            unlink(path.c_str());
        }
        for (const std::string &path : row.valid) PlaceCopy(path, true);
        std::string found;
        ASSERT_EQ(Find(&found), noErr) << row.name;
        EXPECT_EQ(found, row.expected) << row.name;
    }
}

// ---- Installing ---------------------------------------------------------------------------

TEST_F(InstallTest, NoCopyAnywhereInstallsIntoTheUserFolder) {
    // A stricter umask than the fixture's. If the mode were left to file creation, 0755 would
    // become 0750 and the mode check below would fail.
    umask(027);
    std::string found;
    ASSERT_EQ(Find(&found), noErr);
    EXPECT_EQ(found, UserCopy());
    EXPECT_TRUE(S_ISDIR(StatOf(UserFolder()).st_mode));
    struct stat sb = StatOf(UserCopy());  // before anything reads it (access time)
    EXPECT_EQ(ReadFileAt(UserCopy()), kTemplateContents);
    EXPECT_FALSE(LooksValid(UserCopy()));  // valid only after its first run repairs it

    EXPECT_EQ(sb.st_size, (off_t)strlen(kTemplateContents));
    // 07775 less set-user-ID, set-group-ID, sticky and group and other
    // write, exactly: the umask 027 takes nothing away (a copy that runs as
    // root is never writable by others, and is readable as the template is).
    EXPECT_EQ(sb.st_mode, (mode_t)(S_IFREG | 0755));
    EXPECT_EQ(sb.st_mtim.tv_sec, kTemplateMTime.tv_sec);
    // The integer division drops the last three digits: 987654321 / 1000 * 1000 is 987654000.
    // Copied times are kept to the microsecond.
    EXPECT_EQ(sb.st_mtim.tv_nsec, kTemplateMTime.tv_nsec / 1000 * 1000);
    EXPECT_EQ(sb.st_atim.tv_sec, kTemplateATime.tv_sec);
    EXPECT_EQ(sb.st_atim.tv_nsec, kTemplateATime.tv_nsec / 1000 * 1000);
    // The probe file did not survive.
    EXPECT_EQ(ListFolder(home + "/.local/share"), std::vector<std::string>{"Tessaline"});

    // The next search finds it invalid again and replaces it.
    WriteFileAt(UserCopy(), "stale");
    ASSERT_EQ(Find(&found), noErr);
    EXPECT_EQ(found, UserCopy());
    EXPECT_EQ(ReadFileAt(UserCopy()), kTemplateContents);
}

TEST_F(InstallTest, NoSubFolder) {
    std::string found;
    // NULL means no subfolder at all, so the tool lands directly in the application support
    // folder.
    ASSERT_EQ(Find(&found, NULL), noErr);
    EXPECT_EQ(found, home + "/.local/share/QuarnHelperTool");
}

TEST_F(InstallTest, SomethingAtTheCopysPath) {
    // An empty folder is removed (unlink refuses it, rmdir does it).
    tree.MakeDirs(UserCopy().substr(tree.root.size() + 1));
    std::string found;
    ASSERT_EQ(Find(&found), noErr);
    EXPECT_EQ(ReadFileAt(UserCopy()), kTemplateContents);

    // A folder with something inside makes the operation fail with rmdir's error.
    ASSERT_EQ(unlink(UserCopy().c_str()), 0);
    tree.MakeDirs(UserCopy().substr(tree.root.size() + 1) + "/inside");
    // A POSIX error is passed through as its positive errno value, unlike the negative Mac OS
    // codes.
    EXPECT_EQ(Find(&found), (OSStatus)ENOTEMPTY);
    EXPECT_TRUE(S_ISDIR(StatOf(UserCopy()).st_mode));

    // A symbolic link is removed, not followed.
    ASSERT_EQ(rmdir((UserCopy() + "/inside").c_str()), 0);
    ASSERT_EQ(rmdir(UserCopy().c_str()), 0);
    // Nothing exists at the target, so an install that wrote through the link would create a file
    // there. The last check shows that it did not.
    std::string target = tree.Path("elsewhere");
    ASSERT_EQ(symlink(target.c_str(), UserCopy().c_str()), 0);
    ASSERT_EQ(Find(&found), noErr);
    EXPECT_EQ(ReadFileAt(UserCopy()), kTemplateContents);
    EXPECT_EQ(ReadFileAt(target), "<missing>");
}

TEST_F(InstallTest, Failures) {
    std::string found;
    // The template cannot be stat'ed.
    ASSERT_EQ(unlink(templatePath.c_str()), 0);
    EXPECT_EQ(Find(&found), (OSStatus)ENOENT);
    // The user's folder cannot be found or made: no home in the tree.
    WriteFileAt(templatePath, kTemplateContents, 0755);
    // The template is back in place by now, so the failure below must come from the missing home.
    ASSERT_EQ(system(("rm -rf '" + home + "'").c_str()), 0);
    EXPECT_EQ(Find(&found), (OSStatus)fnfErr);
}

TEST_F(InstallTest, Bundled) {
    // Contents/MacOS is where a bundle keeps its executables, so the template can be looked up
    // there by name.
    std::string executables = tree.MakeDirs("Demo.app/Contents/MacOS");
    WriteFileAt(executables + "/QuarnHelperTool", kTemplateContents, 0755);
    SetTemplateTimes(executables + "/QuarnHelperTool");
    CFURLRef bundleURL =
        CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)tree.Path("Demo.app").c_str(),
                                                (CFIndex)tree.Path("Demo.app").size(), TRUE);
    CFBundleRef bundle = CFBundleCreate(NULL, bundleURL);
    ASSERT_NE(bundle, nullptr);
    CFURLRef tool = NULL;
    EXPECT_EQ(TrelSecCopyHelperToolURLAndCheckBundled(
                  bundle, CFSTR("QuarnHelperTool"), kApplicationSupportFolderType,
                  CFSTR("Tessaline"), CFSTR("QuarnHelperTool"), &tool),
              noErr);
    EXPECT_EQ(PathOfURL(tool), UserCopy());
    if (tool != NULL) CFRelease(tool);
    // Cleared so that the check for nullptr below speaks about the second call and not about the
    // URL just released.
    tool = NULL;
    EXPECT_EQ(TrelSecCopyHelperToolURLAndCheckBundled(
                  bundle, CFSTR("NoSuchTool"), kApplicationSupportFolderType, CFSTR("Tessaline"),
                  CFSTR("QuarnHelperTool"), &tool),
              coreFoundationUnknownErr);
    EXPECT_EQ(tool, nullptr);
    CFRelease(bundle);
    CFRelease(bundleURL);
}

TEST_F(InstallTest, SubFolderNameOf256UnitsIsAPreconditionFailure) {
    std::string longName(256, 's');
    CFStringRef subFolder =
        CFStringCreateWithCString(NULL, longName.c_str(), kCFStringEncodingUTF8);
    std::string found;
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the tests and the
    // string can still be released afterwards.
    EXPECT_DEATH(Find(&found, subFolder), "failed assertion");
    CFRelease(subFolder);
}

// ---- Validity -----------------------------------------------------------------------------

struct ValidityCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char *name;
    // Receives the path of a copy that is valid so far and changes it. A plain function pointer is
    // enough because the lambdas capture nothing.
    void (*change)(const std::string &copy);
    bool valid;
};

const ValidityCase kValidityCases[] = {
    {"Exact", [](const std::string &) {}, true},
    {"GroupDiffers",
     [](const std::string &copy) {
         ASSERT_EQ(chown(copy.c_str(), 0, 1234), 0);
         ASSERT_EQ(chmod(copy.c_str(), 04555), 0);  // chown clears set-user-ID
     },
     true},
    {"ContentsDifferAtSameSizeAndSecond",
     [](const std::string &copy) {
         std::string other(kTemplateContents);
         other[0] = '?';
         WriteFileAt(copy, other);
         // Same second as the template but 1 ns instead of 987654321, and another access time. The
         // copy still counts as valid, so the check compares the modification time in whole
         // seconds and ignores the contents.
         struct timespec times[2] = {{5, 0}, {kTemplateMTime.tv_sec, 1}};
         ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
     },
     true},
    {"OwnerMayWrite", [](const std::string &copy) { ASSERT_EQ(chmod(copy.c_str(), 04755), 0); },
     false},
    {"NoSetUserID", [](const std::string &copy) { ASSERT_EQ(chmod(copy.c_str(), 0555), 0); },
     false},
    {"AlsoSetGroupID", [](const std::string &copy) { ASSERT_EQ(chmod(copy.c_str(), 06555), 0); },
     false},
    {"OwnerNotRoot",
     [](const std::string &copy) {
         ASSERT_EQ(chown(copy.c_str(), 1234, 0), 0);
         ASSERT_EQ(chmod(copy.c_str(), 04555), 0);  // chown clears set-user-ID
     },
     false},
    {"SizeDiffers",
     [](const std::string &copy) {
         WriteFileAt(copy, std::string(kTemplateContents) + "x");
         // Writing changed the modification time. Putting it back leaves the one extra byte as the
         // difference under test.
         struct timespec times[2] = {kTemplateATime, kTemplateMTime};
         ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
     },
     false},
    {"TimeDiffers",
     [](const std::string &copy) {
         // One whole second later is the smallest step that the check must notice.
         struct timespec times[2] = {kTemplateATime, {kTemplateMTime.tv_sec + 1, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
     },
     false},
    {"Missing", [](const std::string &copy) { ASSERT_EQ(unlink(copy.c_str()), 0); }, false},
    {"Folder",
     [](const std::string &copy) {
         ASSERT_EQ(unlink(copy.c_str()), 0);
         // A folder in the tool's place is expected to give noErr with a negative answer, just
         // like a missing copy, and not an error.
         ASSERT_EQ(mkdir(copy.c_str(), 04555), 0);
     },
     false},
};

// WithParamInterface adds the parameter to the existing fixture, so the table reuses its template,
// tree and LooksValid.
class ValidityTest : public InstallTest, public ::testing::WithParamInterface<ValidityCase> {};

TEST_P(ValidityTest, Table) {
    const ValidityCase &c = GetParam();
    std::string copy = tree.Path("copy");
    // Builds a copy that passes, in the order write, owner, mode, times, since a write disturbs
    // the times and chown the mode. The row then spoils or varies it.
    WriteFileAt(copy, kTemplateContents);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04555), 0);
    SetTemplateTimes(copy);
    c.change(copy);
    EXPECT_EQ(LooksValid(copy), c.valid);
}

INSTANTIATE_TEST_SUITE_P(Copies, ValidityTest, ::testing::ValuesIn(kValidityCases),
                         [](const auto &param) { return std::string(param.param.name); });

// A missing template is an error, whereas a missing copy is merely an invalid one: see the
// "Missing" row above.
TEST_F(InstallTest, CheckFailsWhenTheTemplateIsMissing) {
    CFURLRef missing = URLForPath(tree.Path("no-template"));
    CFURLRef copy = URLForPath(tree.Path("copy"));
    Boolean looksOK = FALSE;
    EXPECT_EQ(CheckHelperTool(missing, copy, &looksOK), (OSStatus)ENOENT);
    CFRelease(missing);
    CFRelease(copy);
}

// ---- Unsuitable folders and the ownership probe ------------------------------------------------

TEST_F(InstallTest, NosuidVolumeIsUnsuitable) {
    std::string folder = home;
    // unshare changes the calling process for good, so it happens in a child. Results -1 to -6
    // tell which step failed; otherwise the search's own status comes back.
    int32_t result = RunInChild([&]() -> int32_t {
        // A private mount namespace: the tmpfs is seen by this child only.
        if (unshare(CLONE_NEWNS) != 0) return -1;
        // A new namespace can still share mount events with the old one. Making every mount
        // private first keeps the tmpfs from appearing in the parent's tree.
        if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return -2;
        // The tmpfs covers the home folder, so the user folder is looked for on a volume where
        // set-user-ID has no effect.
        if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) return -3;
        FSRef ref;
        Boolean ignoring = FALSE;
        if (FSPathMakeRef((const UInt8 *)folder.c_str(), &ref, NULL) != noErr) return -4;
        if (TrelSecIsFolderIgnoringSetUID(&ref, &ignoring) != noErr || !ignoring) return -5;
        std::string found;
        OSStatus err = Find(&found);
        struct stat sb;
        if (stat(UserFolder().c_str(), &sb) == 0) return -6;  // nothing installed
        return err;
    });
    EXPECT_EQ(result, kToolErrUnsuitableFolder);

    FSRef ref;
    // In the parent the same path lies on the ordinary volume. TRUE beforehand proves that the
    // call writes the answer. The temporary tree must not itself be on a nosuid mount.
    Boolean ignoring = TRUE;
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)home.c_str(), &ref, NULL), noErr);
    ASSERT_EQ(TrelSecIsFolderIgnoringSetUID(&ref, &ignoring), noErr);
    EXPECT_FALSE(ignoring);
}

TEST_F(InstallTest, VolumeThatKeepsNoOwnersIsUnsuitable) {
    struct statfs sfs;
    ASSERT_EQ(statfs(tree.root.c_str(), &sfs), 0);
    // Declares the file system type that the tree really lies on to be one without owners, so no
    // special volume is needed.
    FSSetOwnerlessVolumeTypeForTesting((long)sfs.f_type);

    std::string found;
    EXPECT_EQ(Find(&found), kToolErrUnsuitableFolder);
    struct stat sb;
    EXPECT_NE(stat(UserFolder().c_str(), &sb), 0);            // nothing installed
    EXPECT_TRUE(ListFolder(home + "/.local/share").empty());  // no probe left

    FSRef ref;
    // Starts as FALSE, the opposite of the expected answer, so an unwritten result would be
    // caught.
    Boolean ignoring = FALSE;
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)home.c_str(), &ref, NULL), noErr);
    ASSERT_EQ(TrelSecIsFolderIgnoringOwnership(&ref, &ignoring), noErr);
    EXPECT_TRUE(ignoring);
    // The search above made .local. Nothing else may be left in the home, so the probe file
    // created there is gone too.
    EXPECT_EQ(ListFolder(home), std::vector<std::string>{".local"});
}

TEST_F(InstallTest, OwnershipProbe) {
    struct Row {
        const char *name;
        gid_t folderGroup;
        bool setGroupID;  // new files take the folder's group
    } rows[] = {
        {"plain folder", 0, false},
        {"new files get group 99 but take the change", 99, true},
    };
    for (const Row &row : rows) {
        std::string folder = tree.MakeDirs(std::string("probe-") + row.name);
        ASSERT_EQ(chown(folder.c_str(), 0, row.folderGroup), 0);
        if (row.setGroupID) {
            // Set-group-ID on a folder makes new files take the folder's group, here 99, instead
            // of the group of the process.
            ASSERT_EQ(chmod(folder.c_str(), 02755), 0);
        }
        FSRef ref;
        ASSERT_EQ(FSPathMakeRef((const UInt8 *)folder.c_str(), &ref, NULL), noErr);
        Boolean ignoring = TRUE;
        ASSERT_EQ(TrelSecIsFolderIgnoringOwnership(&ref, &ignoring), noErr) << row.name;
        EXPECT_FALSE(ignoring) << row.name;
        EXPECT_TRUE(ListFolder(folder).empty()) << row.name;  // the probe is gone
    }
}

TEST_F(InstallTest, OwnershipProbeAsAnUnprivilegedUser) {
    // nobody's own group stands for the staff group: the chown is allowed.
    const uid_t kNobody = 65534;
    // The child gives up root and must still be able to pass through the tree's top folder to
    // reach its own.
    ASSERT_EQ(chmod(tree.root.c_str(), 0755), 0);
    std::string folder = tree.MakeDirs("nobody-folder");
    ASSERT_EQ(chown(folder.c_str(), kNobody, 99), 0);
    // New files here start with group 99 although the child's group is 65534, so the probe does
    // not begin with the group of the process.
    ASSERT_EQ(chmod(folder.c_str(), 02755), 0);
    int32_t result = RunInChild([&]() -> int32_t {
        // The user ID goes last: once root is given up, the process may no longer change its
        // groups. Real, effective and saved IDs are all set, so no way back to root remains.
        if (setgroups(0, NULL) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            return -1;
        }
        FSRef ref;
        Boolean ignoring = TRUE;
        if (FSPathMakeRef((const UInt8 *)folder.c_str(), &ref, NULL) != noErr) return -2;
        OSStatus err = TrelSecIsFolderIgnoringOwnership(&ref, &ignoring);
        if (err != noErr) return err;
        // 0 means that ownership is respected, 1 that it is ignored; any other value is a setup
        // code or the probe's error.
        return ignoring ? 1 : 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ListFolder(folder).empty());

    // A folder where the user may not create the probe: the File Manager's error.
    std::string closed = tree.MakeDirs("root-folder");
    result = RunInChild([&]() -> int32_t {
        if (setgroups(0, NULL) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            return -1;
        }
        FSRef ref;
        Boolean ignoring = TRUE;
        if (FSPathMakeRef((const UInt8 *)closed.c_str(), &ref, NULL) != noErr) return -2;
        return TrelSecIsFolderIgnoringOwnership(&ref, &ignoring);
    });
    EXPECT_EQ(result, afpAccessDenied);
    EXPECT_TRUE(ListFolder(closed).empty());
}

// ---- File copy ------------------------------------------------------------------------------

TEST_F(InstallTest, CopyFileOntoAnExistingFileTruncatesItAndKeepsItsMode) {
    std::string dest = tree.Path("existing");
    // Far longer than the 50 bytes of the template, so a copy that did not truncate would leave a
    // visible tail of 'o'.
    WriteFileAt(dest, std::string(10000, 'o'), 0600);
    // 0604 differs from the 0755 that a new copy of the template gets, so the check below can tell
    // a kept mode from a fresh one.
    ASSERT_EQ(chmod(dest.c_str(), 0604), 0);
    ASSERT_EQ(TrelUNIXCopyFile(templatePath.c_str(), dest.c_str()), noErr);
    EXPECT_EQ(ReadFileAt(dest), kTemplateContents);
    struct stat sb = StatOf(dest);
    EXPECT_EQ(sb.st_mode, (mode_t)(S_IFREG | 0604));
    EXPECT_EQ(sb.st_mtim.tv_sec, kTemplateMTime.tv_sec);
    EXPECT_EQ(sb.st_mtim.tv_nsec, kTemplateMTime.tv_nsec / 1000 * 1000);

    EXPECT_EQ(TrelUNIXCopyFile(tree.Path("missing").c_str(), dest.c_str()), (OSStatus)ENOENT);
    // The source is good here; the folder meant to hold the new file is what does not exist.
    EXPECT_EQ(TrelUNIXCopyFile(templatePath.c_str(), tree.Path("no/such/folder").c_str()),
              (OSStatus)ENOENT);
}

TEST_F(InstallTest, CopyFileOfALargeFile) {
    std::string big;
    // The pattern repeats every 26 bytes, and no power of two is a multiple of 26. A block of such
    // a size that was lost, repeated or misplaced would therefore change the text.
    for (int i = 0; i < 300000; i++) big += (char)('a' + i % 26);
    std::string source = tree.Path("big");
    WriteFileAt(source, big, 0640);
    std::string dest = tree.Path("big-copy");
    ASSERT_EQ(TrelUNIXCopyFile(source.c_str(), dest.c_str()), noErr);
    EXPECT_EQ(ReadFileAt(dest), big);
    // 0640 has no write bit for group or others, so masking with 022 leaves 0640: the copy takes
    // over the source's mode and not a fixed one.
    EXPECT_EQ(StatOf(dest).st_mode, (mode_t)(S_IFREG | (0640 & ~022)));
}

}  // namespace
