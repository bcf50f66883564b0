// Dictionaries with descriptors: order and identity of the passed
// descriptors, the reserved key's malformed values on both sides, peers that
// stop early, and descriptor messages that fail the receiver's checks. Every
// failing case checks that no descriptor was left open.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TransportTestSupport.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

namespace {

// The result is the plain number held in the array, not a duplicate. It stays -1 when the element
// does not convert to an int.
int DescriptorAt(CFArrayRef array, CFIndex index) {
    int fd = -1;
    CFNumberRef number = (CFNumberRef)CFArrayGetValueAtIndex(array, index);
    EXPECT_TRUE(CFNumberGetValue(number, kCFNumberIntType, &fd));
    return fd;
}

// The array is borrowed from the dictionary, so it must not be released here and must not be used
// after the dictionary is gone. NULL means the key is absent.
CFArrayRef DescriptorArrayOf(CFDictionaryRef dict) {
    return (CFArrayRef)CFDictionaryGetValue(dict, kTrelSecFileDescriptorsKey);
}

class Descriptors : public ::testing::Test {
   protected:
    void SetUp() override {
        // With SIGPIPE ignored, a write to a closed peer fails with EPIPE instead of killing the
        // test program.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(pipe(pipeFDs), 0);
    }
    void TearDown() override {
        close(pipeFDs[0]);
        close(pipeFDs[1]);
    }
    // End 0 is the one tests read from and end 1 the one they write to, so Close(1) makes the
    // reader see end of file.
    SocketPair pair;
    int pipeFDs[2] = {-1, -1};
};

// The sender lists its descriptors 7 and 3 (the write and the read end of
// one pipe); the receiver gets duplicates of its own, in that order.
TEST_F(Descriptors, ArriveInArrayOrderNamingTheSameFiles) {
    pid_t child = StartChild([&] {
        int pipeInChild[2];
        // F_DUPFD with 100 gives the lowest free number from 100 up. The socket and both pipe ends
        // are moved there first because the dup2 calls below replace whatever is open at 7 and 3,
        // which could be one of them.
        int socket = fcntl(pair.writer(), F_DUPFD, 100);
        if (socket < 0 || pipe(pipeInChild) != 0) return 1;
        int high0 = fcntl(pipeInChild[0], F_DUPFD, 100),
            high1 = fcntl(pipeInChild[1], F_DUPFD, 100);
        if (dup2(high1, 7) != 7 || dup2(high0, 3) != 3) return 2;
        // 7 comes before 3 on purpose: a transfer that sorted the numbers would swap the two ends
        // and be noticed.
        CFArrayRef fds = CreateArrayOfInts({7, 3});
        CFStringRef text = CreateString("kept");
        CFDictionaryRef dict =
            CreateDictionary({{"Other", text}, {"com.corvane.hsq.Tessaline.TrelSec.FDs", fds}});
        return WriteDictionaryAndDescriptors(dict, socket) == 0 ? 0 : 3;
    });
    pair.Close(1);
    // The child is waited for before anything is read, so the frame and both descriptor messages
    // must fit in the socket's buffer. Descriptors in flight outlive the process that sent them.
    EXPECT_EQ(WaitChild(child), 0);

    CFDictionaryRef response = NULL;
    ASSERT_EQ(CopyDictionaryTranslatingDescriptors(pair.reader(), &response), 0);
    CFArrayRef received = DescriptorArrayOf(response);
    ASSERT_NE(received, nullptr);
    ASSERT_EQ(CFArrayGetCount(received), 2);
    CFStringRef other = (CFStringRef)CFDictionaryGetValue(response, CFSTR("Other"));
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(CFEqual(other, CFSTR("kept")));

    // Only the original order lets this pass: element 0 must be the write end and element 1 the
    // read end, since writing to a read end fails.
    int writeEnd = DescriptorAt(received, 0), readEnd = DescriptorAt(received, 1);
    char buffer[4] = {};
    ASSERT_EQ(TrelUNIXWrite(writeEnd, "ping", 4, NULL), 0);
    ASSERT_EQ(TrelUNIXRead(readEnd, buffer, 4, NULL), 0);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    // The array holds plain numbers, so releasing the response would not close the descriptors.
    // They are closed first, while the array is still alive, and F_GETFD then fails for both.
    TrelSecCloseDescriptorArray(received);
    EXPECT_EQ(fcntl(writeEnd, F_GETFD), -1);
    EXPECT_EQ(fcntl(readEnd, F_GETFD), -1);
    CFRelease(response);
}

TEST_F(Descriptors, ResponseWithoutTheKeyIsHandedOutAsRead) {
    CFDictionaryRef dict = CreateDictionary({{"Other", CFSTR("x")}});
    ASSERT_EQ(WriteDictionaryAndDescriptors(dict, pair.writer()), 0);
    // The extra byte is a marker. A reader that went on to receive a descriptor message would
    // consume it, and it would be missing from PendingBytes below.
    WriteAll(pair.writer(), "X");
    CFDictionaryRef response = NULL;
    ASSERT_EQ(CopyDictionaryTranslatingDescriptors(pair.reader(), &response), 0);
    EXPECT_TRUE(CFEqual(response, dict));
    EXPECT_EQ(PendingBytes(pair.reader()), "X");  // nothing more was read
    CFRelease(response);
    CFRelease(dict);
}

TEST_F(Descriptors, EmptyArraySendsAndReadsNoDescriptorMessage) {
    CFArrayRef empty = CreateArrayOfInts({});
    CFDictionaryRef dict = CreateDictionary({{"com.corvane.hsq.Tessaline.TrelSec.FDs", empty}});
    ASSERT_EQ(WriteDictionaryAndDescriptors(dict, pair.writer()), 0);
    // Same marker as above: an array with no elements must lead to no receive at all, yet the key
    // itself must still be in the response.
    WriteAll(pair.writer(), "X");
    CFDictionaryRef response = NULL;
    ASSERT_EQ(CopyDictionaryTranslatingDescriptors(pair.reader(), &response), 0);
    ASSERT_NE(DescriptorArrayOf(response), nullptr);
    EXPECT_EQ(CFArrayGetCount(DescriptorArrayOf(response)), 0);
    EXPECT_NE(DescriptorArrayOf(response), empty);
    EXPECT_EQ(PendingBytes(pair.reader()), "X");
    TrelSecReleaseResponseAndDescriptors(response);
    CFRelease(dict);
    CFRelease(empty);
}

TEST_F(Descriptors, CloseDescriptorArrayOfNullDoesNothing) {
    int before = OpenDescriptorCount();
    TrelSecCloseDescriptorArray(NULL);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// A value under the reserved key that a conforming sender never writes: the
// writer sends the frame (and the descriptors before the bad element), then
// reports EINVAL; the translating reader refuses it with kCFQErrBadData
// before it receives any descriptor.
struct BadArrayCase {
    // Becomes part of the test's name, so it must be unique in the list and hold only letters,
    // digits or underscores.
    const char *name;
    bool isArray;               // false: the key holds a string
    int validBeforeBadElement;  // descriptors listed before the bad element
};

class BadDescriptorArray : public ::testing::TestWithParam<BadArrayCase> {
   protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

// The value is tried in both directions on one socket pair: first through the checking writer,
// with a plain reader showing what was really sent, then through the translating reader. The first
// half must leave the socket empty, or the second would start in the middle of old data.
TEST_P(BadDescriptorArray, WriterGivesEINVALAndReaderGivesBadData) {
    const BadArrayCase &c = GetParam();
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    CFTypeRef value = NULL;
    if (!c.isArray) {
        // The extra retain gives this branch a reference of its own, so the one CFRelease(value)
        // at the end fits both branches.
        value = CFRetain(CFSTR("not an array"));
    } else {
        CFMutableArrayRef array = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
        for (int i = 0; i < c.validBeforeBadElement; i++) {
            CFNumberRef number = CFNumberCreate(NULL, kCFNumberIntType, &fd);
            CFArrayAppendValue(array, number);
            // The array has retained the number, so the local reference can go.
            CFRelease(number);
        }
        CFArrayAppendValue(array, CFSTR("bad"));
        value = array;
    }
    CFDictionaryRef dict = CreateDictionary({{"com.corvane.hsq.Tessaline.TrelSec.FDs", value}});

    SocketPair pair;
    EXPECT_EQ(WriteDictionaryAndDescriptors(dict, pair.writer()), EINVAL);
    // The frame went out first, then the descriptors before the bad element.
    CFDictionaryRef sent = NULL;
    // The plain reader takes the frame alone and leaves the descriptor messages queued, so they
    // can be counted one by one below.
    ASSERT_EQ(CopyDictionaryFromDescriptor(pair.reader(), &sent), 0);
    EXPECT_TRUE(CFEqual(sent, dict));
    CFRelease(sent);
    for (int i = 0; i < c.validBeforeBadElement; i++) {
        int received = -1;
        ASSERT_EQ(TrelUNIXReadDescriptor(pair.reader(), &received), 0);
        // The received number differs from fd, so the test compares the files behind them.
        EXPECT_TRUE(SameFile(received, fd));
        close(received);
    }
    // A descriptor message carries a data byte, so an empty socket also shows that nothing was
    // sent for the bad element.
    EXPECT_EQ(PendingBytes(pair.reader()), "");

    // The same frame and descriptors, to the translating reader.
    ASSERT_EQ(WriteDictionaryToDescriptor(dict, pair.writer()), 0);
    for (int i = 0; i < c.validBeforeBadElement; i++) {
        ASSERT_EQ(TrelUNIXWriteDescriptor(pair.writer(), fd), 0);
    }
    // Counted after all sending is done, so that a difference can come only from the translating
    // reader.
    int before = OpenDescriptorCount();
    CFDictionaryRef response = NULL;
    EXPECT_EQ(CopyDictionaryTranslatingDescriptors(pair.reader(), &response), kCFQErrBadData);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), before);
    // No descriptor message was consumed.
    for (int i = 0; i < c.validBeforeBadElement; i++) {
        int received = -1;
        // For number-then-string the one valid descriptor must still be waiting here. This shows
        // that the reader checks the whole array before it receives the first message.
        ASSERT_EQ(TrelUNIXReadDescriptor(pair.reader(), &received), 0);
        close(received);
    }
    CFRelease(dict);
    CFRelease(value);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Values, BadDescriptorArray,
                         ::testing::Values(BadArrayCase{"KeyHoldsString", false, 0},
                                           BadArrayCase{"ArrayHoldsString", true, 0},
                                           BadArrayCase{"ArrayHoldsNumberThenString", true, 1}),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// Each number parses as XML but is no usable descriptor. 4294967296 is 2^32, whose low 32 bits are
// zero, so plain truncation would turn it into descriptor 0; 1.5 would lose its fraction.
TEST_F(Descriptors, ReaderRefusesNegativeAndNonIntNumbers) {
    const char *bodies[] = {"<integer>-1</integer>", "<integer>4294967296</integer>",
                            "<real>1.5</real>"};
    for (const char *element : bodies) {
        std::string xml =
            std::string(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                "<dict><key>com.corvane.hsq.Tessaline.TrelSec.FDs</key><array>") +
            element + "</array></dict>\n</plist>\n";
        // The frame is built by hand because CreateArrayOfInts cannot hold 2^32 or 1.5. All three
        // rounds share one socket pair, so each refused frame must have been read to its end
        // before the next is sent.
        WriteAll(pair.writer(), Frame((int32_t)xml.size(), xml));
        int before = OpenDescriptorCount();
        CFDictionaryRef response = NULL;
        EXPECT_EQ(CopyDictionaryTranslatingDescriptors(pair.reader(), &response), kCFQErrBadData)
            << element;
        EXPECT_EQ(response, nullptr);
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
}

// The peer closes after the frame and the first of two descriptor messages.
TEST_F(Descriptors, PeerClosingEarlyGivesEPIPEAndClosesWhatArrived) {
    CFArrayRef fds = CreateArrayOfInts({pipeFDs[0], pipeFDs[1]});
    CFDictionaryRef dict = CreateDictionary({{"com.corvane.hsq.Tessaline.TrelSec.FDs", fds}});
    // This call sends the frame alone. The array promises two descriptors, and the next line sends
    // just the first by hand.
    ASSERT_EQ(WriteDictionaryToDescriptor(dict, pair.writer()), 0);
    ASSERT_EQ(TrelUNIXWriteDescriptor(pair.writer(), pipeFDs[0]), 0);
    pair.Close(1);
    // The count is taken after the writer's end is closed, as that close would otherwise change
    // it. The descriptor that did arrive must be closed again for the counts to match.
    int before = OpenDescriptorCount();
    CFDictionaryRef response = NULL;
    EXPECT_EQ(CopyDictionaryTranslatingDescriptors(pair.reader(), &response), EPIPE);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), before);
    CFRelease(dict);
    CFRelease(fds);
}

// Same end of file, but met by the single-descriptor call with no message before it: the output
// must keep its -1.
TEST_F(Descriptors, EndOfFileBeforeADescriptorMessageIsEPIPE) {
    pair.Close(1);
    int received = -1;
    EXPECT_EQ(TrelUNIXReadDescriptor(pair.reader(), &received), EPIPE);
    EXPECT_EQ(received, -1);
}

// Descriptor messages that fail the receiver's checks: EINVAL, nothing handed
// out, and every descriptor that came with the message closed.
struct BadMessageCase {
    const char *name;
    // 'D' is the byte used in the cases where only the descriptors are wrong; 'X' stands for a
    // wrong one.
    char dataByte;
    int descriptorCount;  // descriptors in the message's control data
};

// The bool picks the way in: true reads a whole dictionary that announces one descriptor, false
// calls TrelUNIXReadDescriptor directly.
class BadDescriptorMessage
    : public ::testing::TestWithParam<std::tuple<BadMessageCase, bool /* translating */>> {
   protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

TEST_P(BadDescriptorMessage, IsEINVALAndLeavesNothingOpen) {
    const BadMessageCase &c = std::get<0>(GetParam());
    const bool translating = std::get<1>(GetParam());
    SocketPair pair;
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    CFArrayRef fds = CreateArrayOfInts({fd});
    CFDictionaryRef dict = CreateDictionary({{"com.corvane.hsq.Tessaline.TrelSec.FDs", fds}});
    if (translating) {
        // The translating reader needs a valid frame first; its array has one element, so the raw
        // message below is what it receives next.
        ASSERT_EQ(WriteDictionaryToDescriptor(dict, pair.writer()), 0);
    }
    // The same fd is repeated as often as the case asks. The kernel makes a new descriptor for
    // each copy it delivers, so a single one left open shows in the count.
    SendRawDescriptorMessage(pair.writer(), c.dataByte, std::vector<int>(c.descriptorCount, fd));

    int before = OpenDescriptorCount();
    if (translating) {
        CFDictionaryRef response = NULL;
        EXPECT_EQ(CopyDictionaryTranslatingDescriptors(pair.reader(), &response), EINVAL);
        EXPECT_EQ(response, nullptr);
    } else {
        int received = -1;
        EXPECT_EQ(TrelUNIXReadDescriptor(pair.reader(), &received), EINVAL);
        // The caller's variable must be untouched, so that a failed call never looks like a
        // received descriptor.
        EXPECT_EQ(received, -1);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    CFRelease(dict);
    CFRelease(fds);
    close(fd);
}

// Six messages times two ways in give twelve tests. Two and three descriptors are separate cases
// because of padding: on 64-bit Linux, CMSG_SPACE for one int has room for two, so a buffer of
// that size takes two descriptors whole and cuts off a third.
INSTANTIATE_TEST_SUITE_P(
    Messages, BadDescriptorMessage,
    ::testing::Combine(::testing::Values(BadMessageCase{"WrongDataByte", 'X', 1},
                                         BadMessageCase{"WrongDataByteNoControl", 'X', 0},
                                         BadMessageCase{"NoControlData", 'D', 0},
                                         BadMessageCase{"TwoDescriptors", 'D', 2},
                                         BadMessageCase{"ThreeDescriptorsTruncated", 'D', 3},
                                         BadMessageCase{"ManyDescriptorsTruncated", 'D', 40}),
                       ::testing::Bool()),
    [](const auto &caseInfo) {
        // The suffix keeps the names unique, as in TwoDescriptorsTranslating and
        // TwoDescriptorsDirect.
        return std::string(std::get<0>(caseInfo.param).name) +
               (std::get<1>(caseInfo.param) ? "Translating" : "Direct");
    });

}  // namespace
