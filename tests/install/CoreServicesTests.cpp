// The folder and file manager stand-in: the folder table (through the test
// root), names, catalog information on volumes that keep owners and on one
// that (through the recognition's test type) keeps none, paths that do not fit.
#include <pwd.h>
#include <string.h>
#include <sys/statfs.h>

#include <string>

#include "CFBooleanLiterals.h"
#include "CoreServices.h"
#include "CoreServicesTesting.h"
#include "TestTree.h"

namespace {

// Asks the password database for the account of the real user ID and ignores $HOME. Callers take
// substr(1) to drop the leading slash and place the home below the test root, so the path must not
// be empty.
std::string RealHome() {
    struct passwd *pw = getpwuid(getuid());
    return (pw != NULL) ? pw->pw_dir : "";
}

// The length is in UTF-16 units, not characters: a character outside the basic plane becomes a
// surrogate pair and fills two units.
std::vector<UniChar> Utf16(const char *utf8) {
    CFStringRef s = CFStringCreateWithCString(NULL, utf8, kCFStringEncodingUTF8);
    std::vector<UniChar> units((size_t)CFStringGetLength(s));
    CFStringGetCharacters(s, CFRangeMake(0, (CFIndex)units.size()), units.data());
    CFRelease(s);
    return units;
}

// Gives each test its own temporary tree and points the folder table at it, so folder lookups and
// creations stay below tree.root.
class CoreServicesTest : public ::testing::Test {
   protected:
    TempTree tree{"install"};
    void SetUp() override {
        ASSERT_EQ(FSSetFolderTableRootForTesting(tree.root.c_str()), noErr);
        // The home folder must be there beforehand, because FSFindFolder makes the folders below a
        // domain's root but not that root. The same holds for usr/local, as FolderErrors shows.
        tree.MakeDirs(RealHome().substr(1));
        tree.MakeDirs("usr/local");
    }
    // Both settings outlive the fixture object, so they are reset here. GoogleTest runs TearDown
    // even after a failed ASSERT in the test body, so a test that stops early does not pass its
    // settings on to the next one.
    void TearDown() override {
        FSSetFolderTableRootForTesting(NULL);
        FSSetOwnerlessVolumeTypeForTesting(0);
    }
    // The path must already exist. EXPECT is used because a fatal ASSERT cannot stand in a
    // function that returns a value, so a failure is recorded and the test goes on.
    FSRef RefFor(const std::string &path) {
        FSRef ref;
        EXPECT_EQ(FSPathMakeRef((const UInt8 *)path.c_str(), &ref, NULL), noErr) << path;
        return ref;
    }
};

// ---- The folder table ---------------------------------------------------------------------

struct FolderCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    FSVolumeRefNum domain;
    OSType folderType;
    const char *relative;  // below the test root, "~" for the real user's home; NULL: fnfErr
    // Permission bits the new folder should have before the umask is applied; not read in rows
    // whose relative is NULL.
    mode_t mode;
};

const FolderCase kFolderCases[] = {
    {"UserApplicationSupport", kUserDomain, kApplicationSupportFolderType, "~/.local/share", 0755},
    {"UserTemporaryItems", kUserDomain, kTemporaryFolderType, "~/.cache/tmp", 0700},
    {"UserFrameworks", kUserDomain, kFrameworksFolderType, "~/.local/lib/frameworks", 0755},
    {"LocalApplicationSupport", kLocalDomain, kApplicationSupportFolderType, "usr/local/lib", 0755},
    {"LocalFrameworks", kLocalDomain, kFrameworksFolderType, "usr/local/lib/frameworks", 0755},
    {"SystemApplicationSupport", kSystemDomain, kApplicationSupportFolderType, "usr/lib", 0755},
    {"SystemFrameworks", kSystemDomain, kFrameworksFolderType, "usr/lib/frameworks", 0755},
    {"AppropriateDiskIsSystem", kOnAppropriateDisk, kFrameworksFolderType, "usr/lib/frameworks",
     0755},
    {"NoNetworkDomain", kNetworkDomain, kApplicationSupportFolderType, NULL, 0},
    {"NoLocalTemporaryItems", kLocalDomain, kTemporaryFolderType, NULL, 0},
    {"UnknownType", kUserDomain, 0x78787878, NULL, 0},
};

class FolderTableTest : public CoreServicesTest,
                        public ::testing::WithParamInterface<FolderCase> {};

// Each row starts in a fresh tree, so the order of calls matters: a lookup without creation must
// fail first, then creation succeeds, and only then does the same lookup succeed.
TEST_P(FolderTableTest, Table) {
    const FolderCase &c = GetParam();
    // The user domain comes from the password database, never from $HOME.
    const char *oldHome = getenv("HOME");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", "/nonexistent-home", 1);
    // A fixed umask makes the expected modes independent of the shell that started the test.
    mode_t oldMask = umask(022);
    tree.MakeDirs("usr");

    FSRef ref;
    // Clearing ref keeps leftover bytes from passing for a path. It is cleared again before the
    // last lookup, which would otherwise match the path left by the creation.
    memset(&ref, 0, sizeof(ref));
    if (c.relative == NULL) {
        // A combination the table does not know fails the same way whether or not creation is
        // asked for.
        EXPECT_EQ(FSFindFolder(c.domain, c.folderType, kCreateFolder, &ref), fnfErr);
        EXPECT_EQ(FSFindFolder(c.domain, c.folderType, kDontCreateFolder, &ref), fnfErr);
    } else {
        std::string relative = c.relative;
        // With a home of /home/ann, "~/.local/share" becomes "home/ann" + "/.local/share", which
        // tree.Path then puts below the test root.
        if (relative[0] == '~') relative = RealHome().substr(1) + relative.substr(1);
        std::string expected = tree.Path(relative);
        EXPECT_EQ(FSFindFolder(c.domain, c.folderType, kDontCreateFolder, &ref), fnfErr);
        ASSERT_EQ(FSFindFolder(c.domain, c.folderType, kCreateFolder, &ref), noErr);
        EXPECT_EQ(std::string(ref.path), expected);
        struct stat sb;
        ASSERT_EQ(stat(expected.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISDIR(sb.st_mode));
        // With umask 022, 0755 stays 0755 and 0700 stays 0700; a folder made with 0777 would also
        // end as 0755.
        EXPECT_EQ(sb.st_mode & 07777, c.mode & ~022u);
        memset(&ref, 0, sizeof(ref));
        ASSERT_EQ(FSFindFolder(c.domain, c.folderType, kDontCreateFolder, &ref), noErr);
        EXPECT_EQ(std::string(ref.path), expected);
    }
    umask(oldMask);
    // An unset HOME and an empty one both give an empty savedHome, so the old pointer decides
    // which of the two to restore.
    if (oldHome) {
        setenv("HOME", savedHome.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderTableTest, ::testing::ValuesIn(kFolderCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(CoreServicesTest, FolderErrors) {
    FSRef ref;
    // A file where the folder should be.
    tree.MakeDirs(RealHome().substr(1) + "/.local");
    // A plain file holds the name that the folder needs, so even kCreateFolder cannot succeed, and
    // the error differs from the one for a missing folder.
    WriteFileAt(tree.Path(RealHome().substr(1) + "/.local/share"), "x");
    EXPECT_EQ(FSFindFolder(kUserDomain, kApplicationSupportFolderType, kCreateFolder, &ref),
              dirNFErr);
    // The domain's root folder itself is never made.
    ASSERT_EQ(rmdir(tree.Path("usr/local").c_str()), 0);
    // The rmdir above works only while usr/local is empty, so nothing may be created in the local
    // domain earlier in this test.
    EXPECT_EQ(FSFindFolder(kLocalDomain, kApplicationSupportFolderType, kCreateFolder, &ref),
              fnfErr);
}

// ---- Names, creation, deletion ----------------------------------------------------------------

TEST_F(CoreServicesTest, NamesAreUtf16OfAtMost255Units) {
    std::string folder = tree.MakeDirs("names");
    FSRef parent = RefFor(folder);
    FSRef made;

    // The longest name accepted. Each 'a' is one byte in UTF-8, so it also fits the usual 255-byte
    // limit of Linux file systems.
    std::vector<UniChar> longest(255, 'a');
    ASSERT_EQ(FSCreateFileUnicode(&parent, longest.size(), longest.data(), kFSCatInfoNone, NULL,
                                  &made, NULL),
              noErr);
    EXPECT_EQ(std::string(made.path), folder + "/" + std::string(255, 'a'));
    // One unit more is refused as a bad name, not reported as a missing file, although no such
    // file exists.
    std::vector<UniChar> tooLong(256, 'a');
    EXPECT_EQ(
        FSMakeFSRefUnicode(&parent, tooLong.size(), tooLong.data(), kTextEncodingUnknown, &made),
        bdNamErr);

    // Non-ASCII names, a surrogate pair included, become UTF-8 on disk.
    std::vector<UniChar> accented = Utf16("caf\xC3\xA9 \xF0\x9F\x98\x80");
    // The name has 7 units: three for "caf", one for the accented letter, one for the space and
    // two for the surrogate pair. On disk it takes 3 + 2 + 1 + 4 = 10 bytes.
    ASSERT_EQ(FSCreateDirectoryUnicode(&parent, accented.size(), accented.data(), kFSCatInfoNone,
                                       NULL, &made, NULL, NULL),
              noErr);
    struct stat sb;
    EXPECT_EQ(stat((folder + "/caf\xC3\xA9 \xF0\x9F\x98\x80").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));

    // In order: an empty name, the two reserved folder names, a path separator, an embedded NUL, a
    // high surrogate without its low half, and a low surrogate alone.
    struct BadName {
        std::vector<UniChar> units;
    } badNames[] = {{{}},       {{'.'}},         {{'.', '.'}}, {{'a', '/', 'b'}},
                    {{'a', 0}}, {{0xD800, 'a'}}, {{0xDC00}}};
    for (const BadName &bad : badNames) {
        EXPECT_EQ(FSCreateFileUnicode(&parent, bad.units.size(), bad.units.data(), kFSCatInfoNone,
                                      NULL, &made, NULL),
                  bdNamErr);
    }

    // A well-formed name that is absent gives fnfErr, which sets it apart from the bdNamErr cases
    // above.
    std::vector<UniChar> missing = Utf16("missing");
    EXPECT_EQ(
        FSMakeFSRefUnicode(&parent, missing.size(), missing.data(), kTextEncodingUnknown, &made),
        fnfErr);
}

TEST_F(CoreServicesTest, CreateFindAndDelete) {
    std::string folder = tree.MakeDirs("items");
    FSRef parent = RefFor(folder);
    std::vector<UniChar> file = Utf16("file"), dir = Utf16("dir");
    FSRef fileRef, dirRef, found;
    // New items follow the umask: 0666 without 027 is 0640 for the file, and 0777 without 027 is
    // 0750 for the folder.
    mode_t oldMask = umask(027);
    ASSERT_EQ(FSCreateFileUnicode(&parent, file.size(), file.data(), kFSCatInfoNone, NULL, &fileRef,
                                  NULL),
              noErr);
    ASSERT_EQ(FSCreateDirectoryUnicode(&parent, dir.size(), dir.data(), kFSCatInfoNone, NULL,
                                       &dirRef, NULL, NULL),
              noErr);
    umask(oldMask);
    struct stat sb;
    ASSERT_EQ(stat(fileRef.path, &sb), 0);
    EXPECT_EQ(sb.st_mode, (mode_t)(S_IFREG | 0640));
    ASSERT_EQ(stat(dirRef.path, &sb), 0);
    EXPECT_EQ(sb.st_mode, (mode_t)(S_IFDIR | 0750));

    // A taken name is refused for a file and for a folder alike; the lookup after these calls
    // shows that the first folder is still found.
    EXPECT_EQ(
        FSCreateFileUnicode(&parent, file.size(), file.data(), kFSCatInfoNone, NULL, &found, NULL),
        dupFNErr);
    EXPECT_EQ(FSCreateDirectoryUnicode(&parent, dir.size(), dir.data(), kFSCatInfoNone, NULL,
                                       &found, NULL, NULL),
              dupFNErr);
    ASSERT_EQ(FSMakeFSRefUnicode(&parent, dir.size(), dir.data(), kTextEncodingUnknown, &found),
              noErr);
    EXPECT_STREQ(found.path, dirRef.path);

    FSRef parentOfFile;
    // With kFSCatInfoNone no information buffer is needed; only the parent reference is filled in.
    ASSERT_EQ(FSGetCatalogInfo(&fileRef, kFSCatInfoNone, NULL, NULL, NULL, &parentOfFile), noErr);
    EXPECT_EQ(std::string(parentOfFile.path), folder);

    // A folder with something inside cannot be deleted; files and empty folders can.
    std::vector<UniChar> inner = Utf16("inner");
    ASSERT_EQ(FSCreateFileUnicode(&dirRef, inner.size(), inner.data(), kFSCatInfoNone, NULL, &found,
                                  NULL),
              noErr);
    // Only failure is required here, not a particular error code. found now refers to the inner
    // file, which has to go before its folder can.
    EXPECT_NE(FSDeleteObject(&dirRef), noErr);
    EXPECT_EQ(FSDeleteObject(&found), noErr);
    EXPECT_EQ(FSDeleteObject(&dirRef), noErr);
    EXPECT_EQ(FSDeleteObject(&fileRef), noErr);
    EXPECT_TRUE(ListFolder(folder).empty());
    // The reference still holds the path after the deletion, but nothing is there any more.
    EXPECT_EQ(FSDeleteObject(&fileRef), fnfErr);
}

// ---- Catalog information --------------------------------------------------------------------

TEST_F(CoreServicesTest, PermissionsAreTheOwnersAndModeOfTheItem) {
    std::string path = tree.Path("owned");
    WriteFileAt(path, "x", 0640);
    // Giving a file to arbitrary IDs needs root. The owner and group differ so that swapped fields
    // would show.
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    FSRef ref = RefFor(path);
    FSCatalogInfo info;
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoPermissions, &info, NULL, NULL, NULL), noErr);
    EXPECT_EQ(info.permissions.userID, 1234u);
    EXPECT_EQ(info.permissions.groupID, 5678u);
    // The mode carries the file type bits as well as the permissions, as st_mode does.
    EXPECT_EQ(info.permissions.mode, (UInt16)(S_IFREG | 0640));

    // userID keeps the value just read, so the call that sets group and mode must leave the owner
    // at 1234.
    info.permissions.groupID = 4321;
    info.permissions.mode = S_IFREG | 0604;
    ASSERT_EQ(FSSetCatalogInfo(&ref, kFSCatInfoPermissions, &info), noErr);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 1234u);
    EXPECT_EQ(sb.st_gid, 4321u);
    EXPECT_EQ(sb.st_mode, (mode_t)(S_IFREG | 0604));
}

TEST_F(CoreServicesTest, AVolumeThatKeepsNoOwnersReportsGroup99AndKeepsIt) {
    std::string path = tree.Path("ownerless");
    WriteFileAt(path, "x");
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    struct statfs sfs;
    ASSERT_EQ(statfs(tree.root.c_str(), &sfs), 0);
    // Declares the file system type under the test tree to be ownerless, so no such volume has to
    // be mounted.
    FSSetOwnerlessVolumeTypeForTesting((long)sfs.f_type);

    FSRef ref = RefFor(path);
    FSCatalogInfo info;
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoPermissions, &info, NULL, NULL, NULL), noErr);
    EXPECT_EQ(info.permissions.groupID, kFSUnknownGroupID);
    info.permissions.groupID = 20;
    // Setting the group reports success yet has no effect: the next read still gives the unknown
    // group, and stat shows 5678 on disk.
    EXPECT_EQ(FSSetCatalogInfo(&ref, kFSCatInfoPermissions, &info), noErr);
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoPermissions, &info, NULL, NULL, NULL), noErr);
    EXPECT_EQ(info.permissions.groupID, kFSUnknownGroupID);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_gid, 5678u);  // nothing was changed

    // Zero ends the pretence, and the same reference reports the real group again.
    FSSetOwnerlessVolumeTypeForTesting(0);
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoPermissions, &info, NULL, NULL, NULL), noErr);
    EXPECT_EQ(info.permissions.groupID, 5678u);
}

// ---- Paths and URLs ---------------------------------------------------------------------------

TEST_F(CoreServicesTest, MakePathFailsRatherThanTruncates) {
    // A real folder whose path needs more than 1024 bytes.
    std::string relative;
    while (tree.root.size() + 1 + relative.size() < 1100) relative += std::string(50, 'd') + "/";
    // Each step adds 51 bytes, so with a 20-byte root the loop stops after 22 steps at 20 + 1 +
    // 1122 = 1143. The 50-letter names stay within the limit for a single name.
    std::string deep = tree.MakeDirs(relative);
    FSRef ref = RefFor(deep);

    // The filler makes any write show, even a partial one in a call that fails.
    std::vector<UInt8> buffer(1024, 'X');
    EXPECT_NE(FSRefMakePath(&ref, buffer.data(), 1024), noErr);
    EXPECT_EQ(buffer[0], 'X');  // nothing written

    // The smallest buffer that works: the path plus its closing NUL. The call below with
    // deep.size() is one byte short and must fail.
    std::vector<UInt8> exact(deep.size() + 1);
    ASSERT_EQ(FSRefMakePath(&ref, exact.data(), (UInt32)exact.size()), noErr);
    EXPECT_EQ(std::string((const char *)exact.data()), deep);
    EXPECT_NE(FSRefMakePath(&ref, exact.data(), (UInt32)deep.size()), noErr);

    CFURLRef url = CFURLCreateFromFSRef(NULL, &ref);
    ASSERT_NE(url, nullptr);
    EXPECT_TRUE(CFURLHasDirectoryPath(url));
    std::vector<UInt8> fromURL(4096);
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, TRUE, fromURL.data(), 4096));
    EXPECT_EQ(std::string((const char *)fromURL.data()), deep);
    // The URL route must also fail when the path does not fit in 1024 bytes, rather than return a
    // shortened one.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, TRUE, fromURL.data(), 1024));
    CFRelease(url);
}

// Equal readings fail too, so back-to-back calls must differ even when they come faster than the
// clock ticks. ASSERT stops at the first bad pair instead of reporting up to 10000.
TEST(UpTimeTest, StrictlyIncreases) {
    AbsoluteTime last = UpTime();
    for (int i = 0; i < 10000; i++) {
        AbsoluteTime now = UpTime();
        ASSERT_GT(now, last);
        last = now;
    }
}

}  // namespace
