// TrelSecExecuteRequestInHelperTool against small fake tools (real child
// processes over a real socket pair): one row per way a tool can behave, and
// after every row no descriptor and no child left behind.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelUNIX.h"

namespace {

// Each entry of the process's fd folder is one open descriptor; names starting with a dot are
// folder links and are skipped. Reading the folder opens one more, so with 0, 1 and 2 open the
// loop counts 4 and the result is 3. Gives -1 if the folder cannot be opened.
int CountOpenDescriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL) return -1;
    for (struct dirent *entry; (entry = readdir(dir)) != NULL;) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count - 1;  // the folder's own descriptor
}

// With WNOHANG, waitpid gives 0 while a child still runs and a pid when it collects a finished
// one, so only -1 with ECHILD proves there are none. A zombie found here is reaped by the check
// itself.
bool HasNoChildren() {
    return waitpid(-1, NULL, WNOHANG) == -1 && errno == ECHILD;
}

CFURLRef CreateURL(const std::string &path) {
    return CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)path.data(),
                                                   (CFIndex)path.size(), false);
}

// The type callbacks make the dictionary compare keys and values by content, which the CFEqual
// check on the received copy relies on. The caller owns the result.
CFDictionaryRef CreateRequest() {
    const void *keys[2] = {CFSTR("CommandName"), CFSTR("DaemonPList")};
    const void *values[2] = {CFSTR("load"), CFSTR("demo")};
    return CFDictionaryCreate(NULL, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

class ExecuteRequestTest : public ::testing::Test {
   protected:
    // Runs once for the suite. SIGPIPE is ignored before a tool is launched: the exit2 tool quits
    // without reading, and a write to its closed socket could otherwise kill the whole test
    // process instead of failing with EPIPE.
    static void SetUpTestSuite() {
        ASSERT_EQ(TrelUNIXIgnoreSIGPIPE(), 0);
        ASSERT_EQ(AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth_), 0);
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char folder[] = "/tmp/tessaline-client-test.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        // The content is a valid script; only the missing execute bit of mode 0644 stops it from
        // running.
        notExecutable_ = folder_ + "/not-executable";
        std::ofstream(notExecutable_) << "#!/bin/sh\nexit 0\n";
        chmod(notExecutable_.c_str(), 0644);
    }
    // The files go first because rmdir removes only an empty folder. The record exists only if its
    // test ran; unlink on a missing file just fails.
    static void TearDownTestSuite() {
        if (auth_ != NULL) AuthorizationFree(auth_, kAuthorizationFlagDefaults);
        auth_ = NULL;
        unlink(notExecutable_.c_str());
        unlink((folder_ + "/record").c_str());
        rmdir(folder_.c_str());
    }
    void SetUp() override { request_ = CreateRequest(); }
    // The tool inherits this process's environment, so a setting left behind would reach the next
    // test: an error of -60006 kept here would break the record test, which expects 0.
    void TearDown() override {
        CFQRelease(request_);
        unsetenv("FAKE_TOOL_MODE");
        unsetenv("FAKE_TOOL_RECORD");
        unsetenv("FAKE_TOOL_ERROR");
    }

    static AuthorizationRef auth_;
    static std::string folder_;
    static std::string notExecutable_;
    CFDictionaryRef request_ = NULL;
};

AuthorizationRef ExecuteRequestTest::auth_ = NULL;
std::string ExecuteRequestTest::folder_;
std::string ExecuteRequestTest::notExecutable_;

struct ToolRow {
    const char *behaviour;
    const char *mode;  // FAKE_TOOL_MODE, or NULL for a tool that cannot run
    const char *path;  // NULL: the fake tool; "missing"; "not-executable"
    OSStatus expected;
};

// The answer of respond-exit3 is complete, yet the exit code decides the status. silent-exit0 ends
// cleanly, so its status has to come from the missing answer.
const ToolRow kToolRows[] = {
    {"ExitsWithCode2WithoutReading", "exit2", NULL, kToolErrDenied},
    {"AnswersThenExitsWithCode3", "respond-exit3", NULL, kToolErrCanceled},
    {"IsKilledBySignal", "signal", NULL, kToolErrFailed},
    {"ExitsWith0WithoutAnswer", "silent-exit0", NULL, EPIPE},
    {"DoesNotExist", NULL, "missing", kToolErrFailed},
    {"IsNotExecutable", NULL, "not-executable", kToolErrFailed},
};

TEST_F(ExecuteRequestTest, EachToolBehaviourGivesItsStatusAndLeavesNothingBehind) {
    for (const ToolRow &row : kToolRows) {
        SCOPED_TRACE(row.behaviour);
        std::string path = FAKE_TOOL;
        if (row.path != NULL && strcmp(row.path, "missing") == 0) path = folder_ + "/missing";
        if (row.path != NULL && strcmp(row.path, "not-executable") == 0) path = notExecutable_;
        // Rows without a mode leave the previous one set; no tool starts there to read it.
        if (row.mode != NULL) setenv("FAKE_TOOL_MODE", row.mode, 1);
        CFURLRef url = CreateURL(path);
        CFDictionaryRef response = NULL;
        int before = CountOpenDescriptors();

        OSStatus err = TrelSecExecuteRequestInHelperTool(url, auth_, request_, &response);

        EXPECT_EQ(err, row.expected);
        EXPECT_EQ(response, nullptr);
        EXPECT_EQ(CountOpenDescriptors(), before);  // the refused answer's two descriptors too
        EXPECT_TRUE(HasNoChildren());
        CFQRelease(url);
    }
}

TEST_F(ExecuteRequestTest, AnswerWithTwoDescriptorsHandsThemToTheCaller) {
    setenv("FAKE_TOOL_MODE", "respond-fds", 1);
    setenv("FAKE_TOOL_ERROR", "-60006", 1);
    CFURLRef url = CreateURL(FAKE_TOOL);
    CFDictionaryRef response = NULL;
    int before = CountOpenDescriptors();

    // A status of 0 means the exchange worked; the tool's own error, -60006, travels inside the
    // response and is read separately.
    ASSERT_EQ(TrelSecExecuteRequestInHelperTool(url, auth_, request_, &response), 0);
    ASSERT_NE(response, nullptr);
    EXPECT_TRUE(HasNoChildren());
    EXPECT_EQ(TrelSecGetErrorFromResponse(response), errAuthorizationCanceled);
    CFArrayRef fds = (CFArrayRef)CFDictionaryGetValue(response, kTrelSecFileDescriptorsKey);
    ASSERT_NE(fds, nullptr);
    ASSERT_EQ(CFArrayGetCount(fds), 2);
    // The numbers must name descriptors open in this process, whatever numbers they had in the
    // tool.
    for (CFIndex i = 0; i < 2; i++) {
        int fd = -1;
        ASSERT_TRUE(
            CFNumberGetValue((CFNumberRef)CFArrayGetValueAtIndex(fds, i), kCFNumberIntType, &fd));
        EXPECT_TRUE(IsOpen(fd));
    }
    EXPECT_EQ(CountOpenDescriptors(), before + 2);
    TrelSecReleaseResponseAndDescriptors(response);
    EXPECT_EQ(CountOpenDescriptors(), before);
    CFQRelease(url);
}

// The record mode answers only after it has read to end of file, so the call can succeed only if
// the client ends its sending side before waiting for the answer.
TEST_F(ExecuteRequestTest, ToolReceivesTheFormAndOneFrameThenEndOfFileWithItsPathAlone) {
    std::string record = folder_ + "/record";
    setenv("FAKE_TOOL_MODE", "record", 1);
    setenv("FAKE_TOOL_RECORD", record.c_str(), 1);
    CFURLRef url = CreateURL(FAKE_TOOL);
    CFDictionaryRef response = NULL;

    ASSERT_EQ(TrelSecExecuteRequestInHelperTool(url, auth_, request_, &response), 0);
    EXPECT_EQ(TrelSecGetErrorFromResponse(response), 0);
    CFQRelease(response);

    std::ifstream in(record, std::ios::binary);
    std::string argc, argv0, control;
    std::getline(in, argc);
    std::getline(in, argv0);
    std::getline(in, control);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(argc, "1");
    EXPECT_EQ(argv0, FAKE_TOOL);
    EXPECT_EQ(control, "0");  // no descriptor travels to the tool

    AuthorizationExternalForm form;
    ASSERT_EQ(AuthorizationMakeExternalForm(auth_, &form), 0);
    ASSERT_GE(bytes.size(), 36u);
    EXPECT_EQ(memcmp(bytes.data(), form.bytes, 32), 0);
    // The length field sits at bytes 32 to 35, in host byte order; memcpy reads it without needing
    // alignment. A 300-byte body would give 336 bytes in all.
    int32_t length = 0;
    memcpy(&length, bytes.data() + 32, 4);
    ASSERT_EQ(bytes.size(), 36u + (size_t)length);  // exactly one frame, then end of file
    CFDataRef xml = CFDataCreate(NULL, (const UInt8 *)bytes.data() + 36, length);
    CFPropertyListRef sent = CFPropertyListCreateFromXMLData(NULL, xml, 0, NULL);
    ASSERT_NE(sent, nullptr);
    EXPECT_TRUE(CFEqual(sent, request_));
    CFQRelease(sent);
    CFQRelease(xml);
    CFQRelease(url);
}

// The limit leaves room for a terminating zero: 1024 bytes are refused, while 1023 (a slash and
// 1022 letters) fit and get as far as the launch, which fails with a different status.
TEST_F(ExecuteRequestTest, PathOf1024BytesOrMoreCreatesNothing) {
    for (size_t length : {1024u, 1025u, 4000u}) {
        SCOPED_TRACE(length);
        std::string path(length, 'x');
        path[0] = '/';
        CFURLRef url = CreateURL(path);
        ASSERT_NE(url, nullptr);
        CFDictionaryRef response = NULL;
        int before = CountOpenDescriptors();
        EXPECT_EQ(TrelSecExecuteRequestInHelperTool(url, auth_, request_, &response),
                  coreFoundationUnknownErr);
        EXPECT_EQ(response, nullptr);
        EXPECT_EQ(CountOpenDescriptors(), before);
        EXPECT_TRUE(HasNoChildren());
        CFQRelease(url);
    }
    // The longest path that fits is used: it names no file, so the child fails.
    std::string longest = "/" + std::string(1022, 'x');
    CFURLRef url = CreateURL(longest);
    CFDictionaryRef response = NULL;
    EXPECT_EQ(TrelSecExecuteRequestInHelperTool(url, auth_, request_, &response), kToolErrFailed);
    EXPECT_TRUE(HasNoChildren());
    CFQRelease(url);
}

}  // namespace
