// The stdio-free line writer against printf itself: every line it writes is
// read back from a real descriptor and compared byte for byte.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "DiagnosticLine.h"

namespace {

// What was written on a fresh in-memory file by body(fd).
template <typename Body>
std::string Written(Body body) {
    int fd = memfd_create("diagnostic-line-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    body(fd);
    std::string text;
    char buffer[4096];
    ssize_t count;
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    while ((count = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, (size_t)count);
    close(fd);
    return text;
}

// printf's "%s%lld\n".
std::string Printed(const char *text, long long value) {
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s%lld\n", text, value);
    return buffer;
}

TEST(DiagnosticLine, IntegersAreWhatPrintfWrites) {
    const long long values[] = {0,   1,       -1,      9,   10,        -10,
                                255, INT_MAX, INT_MIN, -50, LLONG_MAX, LLONG_MIN};
    for (long long value : values) {
        std::string line = Written([value](int fd) {
            DiagnosticLine text;
            DiagnosticLineBegin(&text, fd);
            DiagnosticLineAddText(&text, "nice return value ");
            DiagnosticLineAddInteger(&text, value);
            DiagnosticLineAddText(&text, "\n");
            DiagnosticLineWrite(&text);
        });
        EXPECT_EQ(line, Printed("nice return value ", value)) << value;
    }
    const unsigned long long unsignedValues[] = {0, 7, 4294967295ULL, ULLONG_MAX};
    for (unsigned long long value : unsignedValues) {
        std::string line = Written([value](int fd) {
            DiagnosticLine text;
            DiagnosticLineBegin(&text, fd);
            DiagnosticLineAddUnsigned(&text, value);
            DiagnosticLineWrite(&text);
        });
        EXPECT_EQ(line, std::to_string(value));
    }
}

// A text longer than the buffer (a long daemon path) comes out whole and in
// order, and the line can be reused after a write.
TEST(DiagnosticLine, LongTextIsNeverCut) {
    for (size_t length : {255u, 256u, 257u, 1000u, 5000u}) {
        std::string path(length, 'p');
        for (size_t k = 0; k < length; k += 7) path[k] = (char)('a' + k % 26);
        std::string line = Written([&path](int fd) {
            DiagnosticLine text;
            DiagnosticLineBegin(&text, fd);
            DiagnosticLineAddText(&text, "launchd plist path: ");
            DiagnosticLineAddText(&text, path.c_str());
            DiagnosticLineAddText(&text, "\n");
            DiagnosticLineWrite(&text);
            DiagnosticLineAddText(&text, "again\n");
            DiagnosticLineWrite(&text);
        });
        EXPECT_EQ(line, "launchd plist path: " + path + "\nagain\n") << length;
    }
}

// The failed-step form, on descriptor 2 as the tool writes it.
TEST(DiagnosticLine, ErrorLineIsTheToolsForm) {
    std::string line = Written([](int fd) {
        int saved = dup(2);
        ASSERT_EQ(dup2(fd, 2), 2);
        DiagnosticLineWriteError("before umask", -67061);
        DiagnosticLineWriteText("skipping nice\n");
        dup2(saved, 2);
        close(saved);
    });
    EXPECT_EQ(line, "before umask error -67061 \nskipping nice\n");
}

}  // namespace
