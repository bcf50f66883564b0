// Framed dictionaries: round trip, the length limits (checked before the body
// is touched), streams cut short, bodies that are not dictionaries.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "TransportTestSupport.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

namespace {

// 1 MiB, the largest body the reader accepts: a length of 1048576 passes and 1048577 is refused.
const int32_t kMaximumBody = 1048576;

TEST(Frame, RoundTripKeepsEveryValueAndLeavesFollowingBytesUnread) {
    int32_t number = -7;
    CFNumberRef value = CFNumberCreate(NULL, kCFNumberSInt32Type, &number);
    // Holds a two-byte UTF-8 character and the characters XML must escape, so both encoding and
    // escaping have to survive the round trip.
    CFStringRef text = CreateString("h\xC3\xA9llo <&>");
    CFArrayRef fds = CreateArrayOfInts({7, 3});  // a plain reader does not interpret them
    CFDictionaryRef dict =
        CreateDictionary({{"CommandName", text},
                          {"com.corvane.hsq.Tessaline.TrelSec.ErrorNumber", value},
                          {"com.corvane.hsq.Tessaline.TrelSec.FDs", fds}});
    SocketPair pair;
    ASSERT_EQ(WriteDictionaryToDescriptor(dict, pair.writer()), 0);
    // These bytes follow the frame directly. A reader that took more than the length says would
    // swallow some of them.
    WriteAll(pair.writer(), "next");

    CFDictionaryRef got = NULL;
    ASSERT_EQ(CopyDictionaryFromDescriptor(pair.reader(), &got), 0);
    // CFEqual compares the contents, so the number, the text and the order of the array all count.
    EXPECT_TRUE(CFEqual(got, dict));
    EXPECT_EQ(PendingBytes(pair.reader()), "next");
    CFRelease(got);
    CFRelease(dict);
    CFRelease(fds);
    CFRelease(text);
    CFRelease(value);
}

TEST(Frame, WriterSendsLengthInMachineOrderThenTheXML) {
    CFDictionaryRef dict = CreateDictionary({});
    const std::string xml = XMLOf(dict);
    SocketPair pair;
    ASSERT_EQ(WriteDictionaryToDescriptor(dict, pair.writer()), 0);
    // The whole stream is compared, so a missing length, another byte order or a stray byte after
    // the XML would all fail.
    EXPECT_EQ(PendingBytes(pair.reader()), Frame((int32_t)xml.size(), xml));
    CFRelease(dict);
}

TEST(Frame, BodyOfExactlyTheMaximumIsAccepted) {
    CFDictionaryRef dict = CreateDictionaryOfXMLSize(kMaximumBody);
    SocketPair pair;
    // A child does the writing because a frame of this size may not fit in the socket buffer, and
    // a single process would then block before it came to read.
    pid_t child =
        StartChild([&] { return WriteDictionaryToDescriptor(dict, pair.writer()) == 0 ? 0 : 1; });
    // With the parent's copy closed, a child that fails and exits gives the reader an end of file
    // instead of an endless wait.
    pair.Close(1);
    CFDictionaryRef got = NULL;
    EXPECT_EQ(CopyDictionaryFromDescriptor(pair.reader(), &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(CFEqual(got, dict));
    EXPECT_EQ(WaitChild(child), 0);
    CFRelease(got);
    CFRelease(dict);
}

struct LengthCase {
    const char *name;
    // Signed, and sent as it stands, so that negative lengths can be tried as well.
    int32_t lengthField;
    OSStatus expected;
};

class FrameLength : public ::testing::TestWithParam<LengthCase> {};

// The length is refused before anything of the body is read.
TEST_P(FrameLength, RefusedWithoutReadingTheBody) {
    SocketPair pair;
    // Body bytes are sent whatever the length claims, so a reader that touched them would be found
    // out by PendingBytes below.
    WriteAll(pair.writer(), Frame(GetParam().lengthField, "<body bytes>"));
    int before = OpenDescriptorCount();
    CFDictionaryRef got = NULL;
    EXPECT_EQ(CopyDictionaryFromDescriptor(pair.reader(), &got), GetParam().expected);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(PendingBytes(pair.reader()), "<body bytes>");
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// Zero is a parameter error, the others count as too large. The negative ones fit that rule when
// read as unsigned: -1 is 4294967295 and INT32_MIN is 2147483648, both far above 1048576.
INSTANTIATE_TEST_SUITE_P(Limits, FrameLength,
                         ::testing::Values(LengthCase{"Zero", 0, paramErr},
                                           LengthCase{"OneOverMaximum", kMaximumBody + 1,
                                                      memFullErr},
                                           LengthCase{"MinusOne", -1, memFullErr},
                                           LengthCase{"TopBitSet", INT32_MIN, memFullErr},
                                           LengthCase{"Largest", INT32_MAX, memFullErr}),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

struct StreamCase {
    const char *name;
    std::string bytes;  // everything the peer sends before it closes
    OSStatus expected;
};

class FrameStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FrameStream, HandsOutNothing) {
    SocketPair pair;
    WriteAll(pair.writer(), GetParam().bytes);
    // Closing the only writer turns a stream that is too short into an end of file; otherwise the
    // reader would wait for the rest.
    pair.Close(1);
    CFDictionaryRef got = NULL;
    EXPECT_EQ(CopyDictionaryFromDescriptor(pair.reader(), &got), GetParam().expected);
    EXPECT_EQ(got, nullptr);
}

// This and the next text are valid property lists whose top element is not a dictionary, so
// parsing succeeds and only the type check can refuse them.
const char kArrayPList[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
    "<array><string>x</string></array>\n</plist>\n";
const char kStringPList[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
    "<string>x</string>\n</plist>\n";
// Used whole as the good case and cut to 60 bytes as a broken one. The cut falls right after the
// opening plist tag, so no element and no closing tag is left.
const char kDictPList[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
    "<dict><key>k</key><string>v</string></dict>\n</plist>\n";

// The length is always right here, so a refusal must come from the body.
std::string FrameOf(const std::string &body) {
    return Frame((int32_t)body.size(), body);
}

// Three groups of results: EPIPE when the stream ends early, paramErr for a property list of the
// wrong type, coreFoundationUnknownErr for text that does not parse. The two-byte case passes its
// size because a C string would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Streams, FrameStream,
    ::testing::Values(StreamCase{"EndsBeforeLength", "", EPIPE},
                      StreamCase{"EndsInsideLength", std::string("\x10\x00", 2), EPIPE},
                      StreamCase{"EndsBeforeBody", Frame(100, ""), EPIPE},
                      StreamCase{"EndsInsideBody", Frame(100, "<?xml version"), EPIPE},
                      StreamCase{"BodyIsArray", FrameOf(kArrayPList), paramErr},
                      StreamCase{"BodyIsString", FrameOf(kStringPList), paramErr},
                      StreamCase{"BodyIsNotAPropertyList", FrameOf("this is not XML at all"),
                                 coreFoundationUnknownErr},
                      StreamCase{"BodyIsCutXML", FrameOf(std::string(kDictPList, 60)),
                                 coreFoundationUnknownErr}),
    [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// Shows that the text behind the cut case is good when complete, so that case fails because of the
// cut alone.
TEST(Frame, HandWrittenDictionaryIsAccepted) {
    SocketPair pair;
    WriteAll(pair.writer(), FrameOf(kDictPList));
    CFDictionaryRef got = NULL;
    ASSERT_EQ(CopyDictionaryFromDescriptor(pair.reader(), &got), 0);
    EXPECT_EQ(CFDictionaryGetCount(got), 1);
    CFRelease(got);
}

// The writer imposes no limit; the reader refuses the frame from its length.
TEST(Frame, DictionaryOverTheMaximumIsWrittenInFullAndRefused) {
    // Set before the fork: if the child gives up early, the parent's write returns an error and
    // the test can still report it.
    signal(SIGPIPE, SIG_IGN);
    const size_t xmlSize = kMaximumBody + 1000;
    CFDictionaryRef dict = CreateDictionaryOfXMLSize(xmlSize);
    SocketPair pair;
    pid_t child = StartChild([&] {
        // The child must drop its own copy of the writing end, or the read loop below would never
        // see end of file.
        pair.Close(1);
        CFDictionaryRef got = NULL;
        if (CopyDictionaryFromDescriptor(pair.reader(), &got) != memFullErr) return 1;
        if (got != NULL) return 2;
        // Everything after the length is still there, and nothing more.
        size_t rest = 0;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(pair.reader(), buffer, sizeof(buffer))) > 0) rest += (size_t)n;
        // All 1049576 body bytes are left, so the refusing reader took the length and nothing
        // else.
        return rest == xmlSize ? 0 : 3;
    });
    // Without a reading end in the parent, a child that exits early makes the write fail instead
    // of blocking for good.
    pair.Close(0);
    EXPECT_EQ(WriteDictionaryToDescriptor(dict, pair.writer()), 0);
    // This gives the child its end of file and has to come before WaitChild, or each process would
    // wait for the other.
    pair.Close(1);
    EXPECT_EQ(WaitChild(child), 0);
    CFRelease(dict);
}

}  // namespace
