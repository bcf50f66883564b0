// File URLs, reading files, and bundles (auxiliary executables, dlopen).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestUtil.h"

namespace {

// Takes paths through URLs to file data, bundles and a function loaded from a library, using real
// files in a temporary directory where the disk matters. PathURL passes an explicit byte length,
// so an embedded zero reaches the library, and its result belongs to the caller; PathOf turns a
// URL back into text. Tests that need TempDir declare it before their holders, so the directory is
// removed after those have released their objects. A bundle is created and its executable loaded
// before a function is looked up in it.
CFURLRef PathURL(const std::string &path, bool isDirectory) {
    return CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)path.data(),
                                                   (CFIndex)path.size(), isDirectory);
}

std::string PathOf(CFURLRef url) {
    UInt8 buffer[1024];
    // The size includes the closing zero, so a path over 1023 bytes comes back as the fallback
    // text.
    if (!CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return "<none>";
    return (const char *)buffer;
}

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char t[] = "/tmp/cf_bundle_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        // rm removes symbolic links themselves, so the library that the bundle test links to stays
        // in place.
        std::string command = "rm -rf '" + path + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
};

void WriteFile(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    // A fatal assertion leaves only this function; the calling test goes on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

}  // namespace

TEST(CFURL, PathsAppendAndFit) {
    CFHolder dir(PathURL("/usr/local/", true));
    ASSERT_TRUE(dir);
    // The trailing slash is dropped from the path, yet the URL still reports below that it names a
    // directory.
    EXPECT_EQ(PathOf((CFURLRef)dir.ref), "/usr/local");
    EXPECT_TRUE(CFURLHasDirectoryPath((CFURLRef)dir.ref));
    CFHolder tool(
        CFURLCreateCopyAppendingPathComponent(NULL, (CFURLRef)dir.ref, CFSTR("tool"), false));
    EXPECT_EQ(PathOf((CFURLRef)tool.ref), "/usr/local/tool");
    EXPECT_FALSE(CFURLHasDirectoryPath((CFURLRef)tool.ref));
    CFHolder root(PathURL("/", true));
    CFHolder etc(
        CFURLCreateCopyAppendingPathComponent(NULL, (CFURLRef)root.ref, CFSTR("etc"), true));
    // Appending to the root must not double its slash.
    EXPECT_EQ(PathOf((CFURLRef)etc.ref), "/etc");
    CFHolder s(CFURLCopyFileSystemPath((CFURLRef)tool.ref, kCFURLPOSIXPathStyle));
    EXPECT_EQ(StringText((CFStringRef)s.ref), "/usr/local/tool");
    CFHolder fromString(
        CFURLCreateWithFileSystemPath(NULL, (CFStringRef)s.ref, kCFURLPOSIXPathStyle, false));
    EXPECT_TRUE(CFEqual(fromString.ref, tool.ref));
    EXPECT_EQ(PathURL("", false), nullptr);
    // Length 4 takes in the zero and the b. POSIX paths end at the first zero, so such a path is
    // refused and not cut to /a.
    EXPECT_EQ(PathURL(std::string("/a\0b", 4), false), nullptr);
    // 1023 bytes of path fit a 1024-byte buffer with the zero byte; 1024 do not.
    const struct {
        size_t length;
        bool fits;
    } kRows[] = {{1023, true}, {1024, false}};
    for (const auto &row : kRows) {
        std::string path = "/" + std::string(row.length - 1, 'p');
        CFHolder u(PathURL(path, false));
        // Eight extra bytes lie past the size passed below; the x there shows whether the call
        // wrote too far.
        UInt8 buffer[1024 + 8];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ((bool)CFURLGetFileSystemRepresentation((CFURLRef)u.ref, true, buffer, 1024),
                  row.fits);
        EXPECT_EQ(buffer[1024], 'x');  // never writes past the buffer
    }
}

TEST(CFURL, ReadsWholeFilesWithErrorCodes) {
    TempDir tmp;
    std::string file = tmp.path + "/f.plist";
    std::string text(100000, 'z');
    WriteFile(file, text);
    CFHolder u(PathURL(file, false));
    CFDataRef data = NULL;
    // Starts at -1, so the zero checked below must have been stored by the call.
    SInt32 error = -1;
    ASSERT_TRUE(
        CFURLCreateDataAndPropertiesFromResource(NULL, (CFURLRef)u.ref, &data, NULL, NULL, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(std::string((const char *)CFDataGetBytePtr(data), (size_t)CFDataGetLength(data)),
              text);
    CFRelease(data);
    const struct {
        const char *name;
        std::string path;
        SInt32 error;
    } kRows[] = {{"missing", tmp.path + "/none", ENOENT}, {"directory", tmp.path, EISDIR}};
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        CFHolder bad(PathURL(row.path, false));
        // The object from the first read was released above, so the pointer is cleared; the check
        // then shows that a failure leaves no object behind.
        data = NULL;
        EXPECT_FALSE(CFURLCreateDataAndPropertiesFromResource(NULL, (CFURLRef)bad.ref, &data, NULL,
                                                              NULL, &error));
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(data, nullptr);
    }
}

TEST(CFURL, ReadingStopsAtTheResourceLimit) {
    // A sparse file one byte over 64 MiB costs no disk; it is refused before
    // a byte is read. /dev/zero never ends and has no size: the limit alone
    // stops it.
    const off_t kLimit = 64 * 1024 * 1024;
    TempDir tmp;
    std::string large = tmp.path + "/large.plist";
    WriteFile(large, "");
    // Extends the empty file to 67,108,865 bytes without writing them.
    ASSERT_EQ(truncate(large.c_str(), kLimit + 1), 0);
    for (const std::string &path : {large, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        CFHolder u(PathURL(path, false));
        CFDataRef data = NULL;
        SInt32 error = 0;
        EXPECT_FALSE(CFURLCreateDataAndPropertiesFromResource(NULL, (CFURLRef)u.ref, &data, NULL,
                                                              NULL, &error));
        EXPECT_EQ(error, EFBIG);
        EXPECT_EQ(data, nullptr);
    }
}

TEST(CFBundle, AuxiliaryExecutableAndFrameworkLoading) {
    TempDir tmp;
    std::string app = tmp.path + "/Demo.app";
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((app + "/Contents").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((app + "/Contents/MacOS").c_str(), 0755), 0);
    WriteFile(app + "/Contents/MacOS/HelperTool", "#!/bin/sh\n");
    CFHolder appURL(PathURL(app, true));
    CFHolder bundle(CFBundleCreate(NULL, (CFURLRef)appURL.ref));
    ASSERT_TRUE(bundle);
    CFHolder aux(CFBundleCopyAuxiliaryExecutableURL((CFBundleRef)bundle.ref, CFSTR("HelperTool")));
    ASSERT_TRUE(aux);
    EXPECT_EQ(PathOf((CFURLRef)aux.ref), app + "/Contents/MacOS/HelperTool");
    // A name without a file behind it gives NULL and not a URL that leads nowhere.
    EXPECT_EQ(CFBundleCopyAuxiliaryExecutableURL((CFBundleRef)bundle.ref, CFSTR("Missing")),
              nullptr);
    EXPECT_FALSE(CFBundleLoadExecutable((CFBundleRef)bundle.ref));  // no Contents/MacOS/Demo
    CFHolder back(CFBundleCopyBundleURL((CFBundleRef)bundle.ref));
    EXPECT_TRUE(CFEqual(back.ref, appURL.ref));

    std::string framework = tmp.path + "/TestKit.framework";
    ASSERT_EQ(mkdir(framework.c_str(), 0755), 0);
    // The executable is found under the framework's own name directly in its directory, so the
    // link is called TestKit whatever the library's file is called.
    ASSERT_EQ(symlink(CF_TEST_FRAMEWORK, (framework + "/TestKit").c_str()), 0);
    CFHolder fwURL(PathURL(framework, true));
    CFHolder fw(CFBundleCreate(NULL, (CFURLRef)fwURL.ref));
    ASSERT_TRUE(fw);
    EXPECT_FALSE(CFBundleIsExecutableLoaded((CFBundleRef)fw.ref));
    ASSERT_TRUE(CFBundleLoadExecutable((CFBundleRef)fw.ref));
    EXPECT_TRUE(CFBundleIsExecutableLoaded((CFBundleRef)fw.ref));
    typedef int (*AnswerFn)(void);
    // The name has to be unmangled, which the extern "C" on the library's function provides.
    AnswerFn answer = (AnswerFn)CFBundleGetFunctionPointerForName(
        (CFBundleRef)fw.ref, CFSTR("TessalineTestFrameworkAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(CFBundleGetFunctionPointerForName((CFBundleRef)fw.ref, CFSTR("NoSuchSymbol")),
              nullptr);

    CFHolder missing(PathURL(tmp.path + "/Nothing.framework", true));
    // Creation depends on the disk: a well-formed URL to a missing directory gives no bundle.
    EXPECT_EQ(CFBundleCreate(NULL, (CFURLRef)missing.ref), nullptr);
}
