// Exact reads and writes, errno conversion, the descriptor copy, and signals
// interrupting blocked transfers.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TransportTestSupport.h"
#include "TrelUNIX.h"

namespace {

// A descriptor number that is certainly not open.
int ClosedDescriptorNumber() {
    // The number stays unused only until something is opened, since new descriptors take the
    // lowest free number. Callers must use it before they open anything else.
    int fd = dup(0);
    EXPECT_GE(fd, 0);
    close(fd);
    return fd;
}

// Letters step by 7 and shift by one more after every 251 bytes: byte 250 is 'I', byte 251 is 'Q'
// where the plain step would give 'P'. The pattern repeats every 13 * 251 = 3263 bytes, which does
// not divide 65536, so a lost or doubled block changes the text.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = (char)('A' + (i * 7 + i / 251) % 26);
    return bytes;
}

int MemoryFile(const std::string &contents) {
    int fd = memfd_create("transport-test", 0);
    if (fd < 0) abort();
    WriteAll(fd, contents);
    // Writing left the offset at the end, and a copy that starts there would find nothing to read.
    if (lseek(fd, 0, SEEK_SET) != 0) abort();
    return fd;
}

// Rewinds first, because the descriptor's offset is wherever the last write left it; afterwards it
// is at the end again.
std::string ContentsOf(int fd) {
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    if (lseek(fd, 0, SEEK_SET) != 0) abort();
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) bytes.append(buffer, (size_t)n);
    return bytes;
}

class ExactIO : public ::testing::Test {
   protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ExactIO, ErrnoOfNonNegativeResultsIsZeroAndOfMinusOneIsErrno) {
    // errno is set beforehand to show that it is ignored for 0 and 3 and counts only for -1.
    errno = EBADF;
    EXPECT_EQ(TrelUNIXErrno(0), 0);
    EXPECT_EQ(TrelUNIXErrno(3), 0);
    EXPECT_EQ(TrelUNIXErrno(-1), EBADF);
    EXPECT_EQ(TrelUNIXErrno(close(ClosedDescriptorNumber())), EBADF);
}

TEST_F(ExactIO, CountZeroMakesNoSystemCall) {
    // On a descriptor that is not open any system call would fail with EBADF.
    int fd = ClosedDescriptorNumber();
    char buffer[1];
    // 99 is a value the call cannot produce here, so reading 0 afterwards proves that the count
    // was stored even though nothing was moved.
    size_t moved = 99;
    EXPECT_EQ(TrelUNIXRead(fd, buffer, 0, &moved), 0);
    EXPECT_EQ(moved, 0u);
    moved = 99;
    EXPECT_EQ(TrelUNIXWrite(fd, buffer, 0, &moved), 0);
    EXPECT_EQ(moved, 0u);
    // The counterpart: asking for one byte does reach the system and fails, so the number really
    // was closed above. It also shows that the count pointer may be NULL.
    EXPECT_EQ(TrelUNIXRead(fd, buffer, 1, NULL), EBADF);
}

TEST_F(ExactIO, PeerWritingThreeBytesAndClosingGivesEPIPEWithThreeBytes) {
    SocketPair pair;
    WriteAll(pair.writer(), "abc");
    pair.Close(1);
    char buffer[4] = {};
    size_t bytesRead = 0;
    // End of file before the full count is reported as EPIPE, and the count still tells how much
    // of the buffer is valid.
    EXPECT_EQ(TrelUNIXRead(pair.reader(), buffer, 4, &bytesRead), EPIPE);
    EXPECT_EQ(bytesRead, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST_F(ExactIO, WriteToDepartedPeerGivesEPIPE) {
    SocketPair pair;
    // Closing the reader's end makes the write fail; the fixture ignores SIGPIPE, so the error
    // comes back as a result.
    pair.Close(0);
    size_t written = 99;
    EXPECT_EQ(TrelUNIXWrite(pair.writer(), "x", 1, &written), EPIPE);
    EXPECT_EQ(written, 0u);
}

TEST_F(ExactIO, ReadAssemblesShortTransfers) {
    SocketPair pair;
    // Ten single bytes about 1 ms apart make it likely that one read returns less than asked, so
    // the call has to go on until all ten are there.
    pid_t child = StartChild([&] {
        for (char c : std::string("0123456789")) {
            WriteAll(pair.writer(), std::string(1, c));
            usleep(1000);
        }
        return 0;
    });
    char buffer[10];
    size_t bytesRead = 0;
    EXPECT_EQ(TrelUNIXRead(pair.reader(), buffer, sizeof(buffer), &bytesRead), 0);
    EXPECT_EQ(bytesRead, 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(WaitChild(child), 0);
}

// ---- Signals: a handler without SA_RESTART and a 1 ms interval timer -------------------------

TEST_F(ExactIO, InterruptedReadCarriesOn) {
    SocketPair pair;
    // Started before the fork, yet it interrupts only this process: a child does not inherit
    // interval timers.
    InterruptingTimer timer;
    pid_t child = StartChild([&] {
        // The pause of 100 ms leaves the parent blocked in its read while the timer fires every
        // millisecond.
        PauseBriefly();
        WriteAll(pair.writer(), "late");
        return 0;
    });
    char buffer[4];
    EXPECT_EQ(TrelUNIXRead(pair.reader(), buffer, sizeof(buffer), NULL), 0);
    // Without this check the test could pass with no signal ever delivered.
    EXPECT_GT(InterruptingTimer::Count(), 0);
    EXPECT_EQ(std::string(buffer, 4), "late");
    EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(ExactIO, InterruptedWriteCarriesOn) {
    const std::string payload = Pattern(4 * 1024 * 1024);  // far beyond the socket buffer
    SocketPair pair;
    InterruptingTimer timer;
    pid_t child = StartChild([&] {
        std::string received(payload.size(), '\0');
        // While the child sleeps nobody reads, so the parent fills the socket buffer and blocks in
        // the middle of the payload.
        PauseBriefly();
        if (TrelUNIXRead(pair.reader(), received.data(), received.size(), NULL) != 0) return 1;
        return received == payload ? 0 : 2;
    });
    size_t written = 0;
    EXPECT_EQ(TrelUNIXWrite(pair.writer(), payload.data(), payload.size(), &written), 0);
    // An interrupted write may have moved part of the data already. The total must count such
    // parts once, and the child's comparison shows that none was sent twice or skipped.
    EXPECT_EQ(written, payload.size());
    EXPECT_GT(InterruptingTimer::Count(), 0);
    EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(ExactIO, InterruptedReceiveCarriesOn) {
    SocketPair pair;
    int pipeFDs[2];
    ASSERT_EQ(pipe(pipeFDs), 0);
    InterruptingTimer timer;
    pid_t child = StartChild([&] {
        // The parent is by now waiting for a descriptor message, so it is the receive that gets
        // interrupted.
        PauseBriefly();
        return TrelUNIXWriteDescriptor(pair.writer(), pipeFDs[1]) == 0 ? 0 : 1;
    });
    int received = -1;
    EXPECT_EQ(TrelUNIXReadDescriptor(pair.reader(), &received), 0);
    EXPECT_GT(InterruptingTimer::Count(), 0);
    EXPECT_TRUE(SameFile(received, pipeFDs[1]));
    EXPECT_EQ(WaitChild(child), 0);
    close(received);
    close(pipeFDs[0]);
    close(pipeFDs[1]);
}

TEST_F(ExactIO, InterruptedSendCarriesOn) {
    SocketPair pair;
    int pipeFDs[2];
    ASSERT_EQ(pipe(pipeFDs), 0);
    // Fill the socket so that the descriptor message has to wait for room.
    ASSERT_EQ(fcntl(pair.writer(), F_SETFL, O_NONBLOCK), 0);
    size_t filler = 0;
    char block[4096] = {};
    for (;;) {
        ssize_t n = write(pair.writer(), block, sizeof(block));
        if (n <= 0) break;
        // A write may take part of a block when little room is left, so the bytes really taken are
        // added up, not the blocks.
        filler += (size_t)n;
    }
    // EAGAIN means the buffer is full; any other error would mean that the socket was not filled.
    ASSERT_EQ(errno, EAGAIN);
    // Blocking mode is restored, or the send below would fail at once with EAGAIN instead of
    // waiting.
    ASSERT_EQ(fcntl(pair.writer(), F_SETFL, 0), 0);

    InterruptingTimer timer;
    pid_t child = StartChild([&] {
        std::string drained(filler, '\0');
        int received = -1;
        PauseBriefly();
        // Exactly the filler must be drained: one byte fewer and the descriptor call would meet a
        // filler byte, one more and it would lose its own data byte.
        if (TrelUNIXRead(pair.reader(), drained.data(), filler, NULL) != 0) return 1;
        if (TrelUNIXReadDescriptor(pair.reader(), &received) != 0) return 2;
        return SameFile(received, pipeFDs[0]) ? 0 : 3;
    });
    EXPECT_EQ(TrelUNIXWriteDescriptor(pair.writer(), pipeFDs[0]), 0);
    EXPECT_GT(InterruptingTimer::Count(), 0);
    EXPECT_EQ(WaitChild(child), 0);
    close(pipeFDs[0]);
    close(pipeFDs[1]);
}

// ---- Copy ----------------------------------------------------------------------------

struct CopyCase {
    const char *name;
    size_t sourceSize;
};

class CopyDescriptor : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyDescriptor, CopiesUntilEndOfFile) {
    const std::string contents = Pattern(GetParam().sourceSize);
    int source = MemoryFile(contents);
    int dest = memfd_create("transport-copy", 0);
    ASSERT_GE(dest, 0);
    EXPECT_EQ(TrelUNIXCopyDescriptorToDescriptor(source, dest), 0);
    // Compared through a fresh read from offset 0, as the copy leaves dest positioned at its end.
    EXPECT_EQ(ContentsOf(dest), contents);
    // Neither descriptor is closed.
    EXPECT_EQ(fcntl(source, F_GETFD), 0);
    // 0 means open and without FD_CLOEXEC, which fits because memfd_create was given no flags.
    EXPECT_EQ(fcntl(dest, F_GETFD), 0);
    close(source);
    close(dest);
}

// The sizes lie around 65536: none, one byte, exactly one block, one byte into a second block, and
// 3 * 65536 + 5 = 196613.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyDescriptor,
                         ::testing::Values(CopyCase{"Empty", 0}, CopyCase{"OneByte", 1},
                                           CopyCase{"ExactlyOneBlock", 65536},
                                           CopyCase{"OneBlockAndOneByte", 65537},
                                           CopyCase{"ThreeBlocksAndSome", 3 * 65536 + 5}),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(CopyDescriptorFailure, ReadAndWriteErrorsArePassedOn) {
    // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
    // read error without special setup.
    int directory = open("/", O_RDONLY | O_DIRECTORY);
    int dest = memfd_create("transport-copy", 0);
    EXPECT_EQ(TrelUNIXCopyDescriptorToDescriptor(directory, dest), EISDIR);

    int source = MemoryFile("some bytes");
    char path[64];
    // Opening through /proc/self/fd makes a new open file with its own access mode; dup would have
    // kept the write access. Writing to it then fails with EBADF.
    snprintf(path, sizeof(path), "/proc/self/fd/%d", dest);
    int readOnlyDest = open(path, O_RDONLY);
    ASSERT_GE(readOnlyDest, 0);
    EXPECT_EQ(TrelUNIXCopyDescriptorToDescriptor(source, readOnlyDest), EBADF);
    close(directory);
    close(dest);
    close(source);
    close(readOnlyDest);
}

}  // namespace
