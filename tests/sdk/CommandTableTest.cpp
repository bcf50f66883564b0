// The command table: which procedure a request reaches, and that a name
// matches only as a whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "TrelCFQ.h"
#include "TrelSecCommandTable.h"

namespace {

// Which procedure ran last: 0 none, else the row's mark.
int gCalled = 0;

OSStatus LoadProc(AuthorizationRef, CFDictionaryRef, CFDictionaryRef *) {
    gCalled = 1;
    return 0;
}
OSStatus LoadAgainProc(AuthorizationRef, CFDictionaryRef, CFDictionaryRef *) {
    gCalled = 2;
    return 0;
}
// Answers with a dictionary of its own and a Status of its own, both of
// which must come back unchanged.
OSStatus ReplyProc(AuthorizationRef, CFDictionaryRef, CFDictionaryRef *response) {
    const void *keys[1] = {CFSTR("Reply")};
    const void *values[1] = {kCFBooleanTrue};
    gCalled = 3;
    *response = CFDictionaryCreate(NULL, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
    return 7;
}

const TrelSecCommandTableEntry kTable[] = {
    {"load", LoadProc},   {"load", LoadAgainProc},  // never reached: the first row wins
    {"reply", ReplyProc}, {"", LoadAgainProc},     {NULL, NULL},
};

CFDictionaryRef CreateRequest(CFTypeRef name) {
    const void *keys[1] = {kTrelSecCommandNameKey};
    const void *values[1] = {name};
    return CFDictionaryCreate(NULL, keys, values, name != NULL ? 1 : 0,
                              &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

CFStringRef CreateUTF16(const std::u16string &text) {
    return CFStringCreateWithCharacters(NULL, (const UniChar *)text.data(), (CFIndex)text.size());
}

TEST(CommandTable, ChoosesTheRowByTheWholeName) {
    // A dummy authorization: the table only forwards it.
    AuthorizationRef auth = (AuthorizationRef)&gCalled;
    const struct {
        const char *behaviour;
        CFTypeRef name;  // NULL: no "CommandName" key
        int called;
        OSStatus status;
    } kRows[] = {
        {"exact name reaches its row", CFSTR("load"), 1, 0},
        {"first of two equal rows wins", CFSTR("load"), 1, 0},
        {"empty name is a name like any other", CFSTR(""), 2, 0},
        {"longer name does not match a prefix", CFSTR("loads"), 0, paramErr},
        {"shorter name does not match", CFSTR("loa"), 0, paramErr},
        {"case matters", CFSTR("Load"), 0, paramErr},
        {"U+0000 cannot cut a name short", CreateUTF16(std::u16string(u"load\0x", 6)), 0, paramErr},
        {"lone surrogate does not convert", CreateUTF16(u"load\xD800"), 0, paramErr},
        {"name beyond 255 bytes",
         CFStringCreateWithCString(NULL, std::string(256, 'a').c_str(), kCFStringEncodingUTF8), 0,
         paramErr},
        {"not a string", kCFBooleanTrue, 0, paramErr},
        {"no CommandName key", NULL, 0, paramErr},
    };
    for (const auto &row : kRows) {
        CFDictionaryRef request = CreateRequest(row.name);
        CFDictionaryRef response = NULL;
        gCalled = 0;
        EXPECT_EQ(TrelSecDispatchCommandTable(kTable, auth, request, &response), row.status)
            << row.behaviour;
        EXPECT_EQ(gCalled, row.called) << row.behaviour;
        EXPECT_EQ(response, nullptr) << row.behaviour;
        CFQRelease(request);
        CFQRelease(row.name);
    }
}

TEST(CommandTable, PassesTheRowsResponseAndStatusBack) {
    AuthorizationRef auth = (AuthorizationRef)&gCalled;
    CFDictionaryRef request = CreateRequest(CFSTR("reply"));
    CFDictionaryRef response = NULL;

    EXPECT_EQ(TrelSecDispatchCommandTable(kTable, auth, request, &response), 7);
    EXPECT_EQ(gCalled, 3);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(CFDictionaryGetValue(response, CFSTR("Reply")), kCFBooleanTrue);
    CFQRelease(response);
    CFQRelease(request);
}

// A row that names its right is reached only through the right: without an
// authorization nothing is called and the refusal is the command's Status;
// with one that holds the right (root holds every right) the procedure runs.
// The refusals by policy, as an unprivileged user, are in the API process
// tests.
TEST(CommandTable, ARowsRightIsCheckedBeforeItsProcedure) {
    const TrelSecCommandTableEntry kRightTable[] = {
        {"guarded", ReplyProc, "tessaline.test.guarded"},
        {"open", LoadProc},  // a row written without a right
        {NULL, NULL, NULL},
    };
    AuthorizationRef real = NULL;
    ASSERT_EQ(getuid(), 0u) << "root holds every right; the test relies on it";
    ASSERT_EQ(AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &real), 0);
    const struct {
        const char *behaviour;
        CFStringRef name;
        AuthorizationRef auth;
        int called;
        OSStatus status;
    } kRows[] = {
        {"no authorization: refused, nothing called", CFSTR("guarded"), NULL, 0,
         errAuthorizationInvalidRef},
        {"granted: the procedure runs", CFSTR("guarded"), real, 3, 7},
        {"a row without a right needs none", CFSTR("open"), NULL, 1, 0},
    };
    for (const auto &row : kRows) {
        CFDictionaryRef request = CreateRequest(row.name);
        CFDictionaryRef response = NULL;
        gCalled = 0;
        EXPECT_EQ(TrelSecDispatchCommandTable(kRightTable, row.auth, request, &response),
                  row.status)
            << row.behaviour;
        EXPECT_EQ(gCalled, row.called) << row.behaviour;
        EXPECT_EQ(response != NULL, row.called == 3) << row.behaviour;
        CFQRelease(response);
        CFQRelease(request);
    }
    AuthorizationFree(real, kAuthorizationFlagDefaults);
}

}  // namespace
