// The bounded whole-file reader on real files, folders, devices and pipes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "WholeFile.h"

namespace {

// Runs the whole-file reader over inputs of different kinds and compares the status, the bytes,
// the length and what failure leaves in the output variables. Tests that need files make them in a
// temporary folder, which is deleted when its object goes out of scope. The reader has two output
// styles: a heap block that the caller must free, which TakeBytes checks, copies and releases, and
// a fixed caller buffer, where the closing zero byte uses up one place. Both styles are tried
// through a path and at least one through an open descriptor.
struct TempFolder {
    std::string path;
    TempFolder() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/wholefile-test.XXXXXX";
        const char *made = mkdtemp(pattern);
        path = made != NULL ? made : "";
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string Write(const std::string &name, const std::string &contents) const {
        std::string file = path + "/" + name;
        // O_TRUNC lets the table loops reuse one file name without a longer earlier row leaving
        // its tail behind.
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, contents.data(), contents.size()), (ssize_t)contents.size());
        close(fd);
        return file;
    }
};

// The bytes handed out, checked for their zero byte; the block freed.
std::string TakeBytes(char *bytes, size_t length) {
    // This byte lies just past the counted ones, so the block must hold at least length + 1 bytes.
    EXPECT_EQ(bytes[length], '\0');
    std::string text(bytes, length);
    free(bytes);
    return text;
}

TEST(WholeFile, RegularFilesUpToTheLimitAndNoFurther) {
    TempFolder folder;
    // The limit is inclusive: 10000 bytes are handed out, 10001 give EFBIG.
    const size_t kLimit = 10000;
    const struct {
        const char *name;
        size_t size;
        OSStatus expected;
    } kRows[] = {
        {"empty", 0, noErr},
        {"one byte", 1, noErr},
        {"just under the first read room", 4095, noErr},
        {"exactly the limit", kLimit, noErr},
        {"one byte over", kLimit + 1, EFBIG},
        {"far over", kLimit * 10, EFBIG},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        std::string contents(row.size, 'x');
        // A repeating alphabet exposes misplaced chunks. Offset 4096 should hold 'o' (4096 % 26 =
        // 14), whereas a copy restarted from the beginning would put 'a' there.
        for (size_t i = 0; i < row.size; i++) contents[i] = (char)('a' + i % 26);
        std::string path = folder.Write("file", contents);
        char *bytes = NULL;
        size_t length = 0;
        EXPECT_EQ(SysReadWholeSmallFileAtPath(path.c_str(), 0, kLimit, &bytes, &length),
                  row.expected);
        if (row.expected == noErr) {
            // This covers the empty file as well: length 0 still comes with a block to free.
            ASSERT_NE(bytes, nullptr);
            EXPECT_EQ(length, row.size);
            EXPECT_EQ(TakeBytes(bytes, length), contents);
        } else {
            EXPECT_EQ(bytes, nullptr);  // nothing handed out
        }
    }
}

TEST(WholeFile, FilesWithoutASizeStopAtTheLimit) {
    // /dev/zero never ends and reports no size: the limit alone stops it.
    char *bytes = NULL;
    size_t length = 0;
    EXPECT_EQ(SysReadWholeSmallFileAtPath("/dev/zero", 0, 100000, &bytes, &length), EFBIG);
    EXPECT_EQ(bytes, nullptr);

    // /proc files report size 0 and are read whole all the same.
    ASSERT_EQ(SysReadWholeSmallFileAtPath("/proc/self/status", 0, 65536, &bytes, &length), noErr);
    std::string status = TakeBytes(bytes, length);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(status.rfind("Name:", 0), 0u);
    EXPECT_NE(status.find("\nPid:"), std::string::npos);
}

TEST(WholeFile, PipesAreReadAcrossShortReadsAndGrowth) {
    // A writer that sends its bytes in pieces, pausing between them, so the
    // reader sees short reads and has to grow its block several times.
    const size_t kTotal = 50000, kPiece = 7000;
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t writer = fork();
    if (writer == 0) {
        close(pipeFds[0]);
        std::string piece(kPiece, 'p');
        // Seven pieces of 7000 bytes make 49000, and the eighth carries the last 1000.
        for (size_t sent = 0; sent < kTotal; sent += kPiece) {
            size_t count = kTotal - sent < kPiece ? kTotal - sent : kPiece;
            if (write(pipeFds[1], piece.data(), count) != (ssize_t)count) _exit(1);
            usleep(2000);
        }
        _exit(0);
    }
    // The reader sees the end of the pipe only once every write end is closed, including this copy
    // in the parent.
    close(pipeFds[1]);
    char *bytes = NULL;
    size_t length = 0;
    EXPECT_EQ(SysReadWholeSmallFile(pipeFds[0], kTotal, &bytes, &length), noErr);
    close(pipeFds[0]);
    // Starting at -1 keeps a failed waitpid from passing as a clean exit.
    int status = -1;
    waitpid(writer, &status, 0);
    EXPECT_EQ(status, 0);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(TakeBytes(bytes, length), std::string(kTotal, 'p'));
}

TEST(WholeFile, OpenFailuresAndFoldersComeBackAsErrno) {
    TempFolder folder;
    std::string target = folder.Write("target", "text");
    std::string link = folder.path + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // On Linux a folder can be opened for reading, and it is reading from it that yields EISDIR.
    // O_NOFOLLOW makes opening the link itself fail with ELOOP.
    const struct {
        const char *name;
        std::string path;
        int extraOpenFlags;
        OSStatus expected;
    } kRows[] = {
        {"missing", folder.path + "/none", 0, ENOENT},
        {"folder", folder.path, 0, EISDIR},
        {"link refused", link, O_NOFOLLOW, ELOOP},
        {"link followed", link, 0, noErr},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        char *bytes = NULL;
        size_t length = 0;
        EXPECT_EQ(
            SysReadWholeSmallFileAtPath(row.path.c_str(), row.extraOpenFlags, 100, &bytes, &length),
            row.expected);
        if (row.expected == noErr) {
            EXPECT_EQ(TakeBytes(bytes, length), "text");
        } else {
            EXPECT_EQ(bytes, nullptr);
        }
        // Sixteen bytes easily hold "text" and its zero byte, so size plays no part in this second
        // comparison.
        char buffer[16];
        EXPECT_EQ(SysReadWholeSmallFileAtPathInto(row.path.c_str(), row.extraOpenFlags, buffer,
                                                  sizeof(buffer), &length),
                  row.expected);
    }
}

TEST(WholeFile, CallerBufferHoldsTheFileAndItsZeroByte) {
    TempFolder folder;
    // Eight places hold seven characters and the zero byte: "1234567" just fits, while "12345678"
    // would need nine and gives EFBIG.
    char buffer[8];
    const struct {
        const char *contents;
        OSStatus expected;
    } kRows[] = {{"", noErr}, {"1234567", noErr}, {"12345678", EFBIG}, {"123456789abc", EFBIG}};
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.contents);
        std::string path = folder.Write("file", row.contents);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // No row is 99 bytes long, so finding 99 afterwards proves that the failed call wrote no
        // length.
        size_t length = 99;
        EXPECT_EQ(SysReadWholeSmallFileInto(fd, buffer, sizeof(buffer), &length), row.expected);
        // The descriptor remains the caller's to close, whether the read succeeded or not.
        close(fd);
        if (row.expected == noErr) {
            EXPECT_EQ(length, strlen(row.contents));
            EXPECT_STREQ(buffer, row.contents);
        } else {
            EXPECT_EQ(length, 99u);  // untouched
        }
        // The path form gives the same answer.
        size_t pathLength = 99;
        EXPECT_EQ(SysReadWholeSmallFileAtPathInto(path.c_str(), O_NOFOLLOW, buffer, sizeof(buffer),
                                                  &pathLength),
                  row.expected);
        EXPECT_EQ(pathLength, row.expected == noErr ? strlen(row.contents) : 99u);
    }
}

}  // namespace
