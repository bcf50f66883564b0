// CommandProc in-process for the requests it must refuse before anything
// else: paramErr, no authorization asked, nothing printed, IDs untouched.
// (The tool's own file is compiled in with its main renamed.) This reaches
// the rows the wire cannot carry, such as a name holding U+0000, which an XML
// property list cannot express.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "DaemonRequest.h"
#include "QuarnHelperTool.h"
#include "TrelCFQ.h"

namespace {

TEST(CommandProcTest, RefusesBadRequestsWithParamErrBeforeAnythingElse) {
    SInt32 one = 1;
    CFNumberRef number = CFNumberCreate(NULL, kCFNumberSInt32Type, &one);
    UniChar withNul[3] = {'a', 0, 'b'};
    UniChar onlyNul[1] = {0};
    CFStringRef nulName = CFStringCreateWithCharacters(NULL, withNul, 3);
    CFStringRef nulOnly = CFStringCreateWithCharacters(NULL, onlyNul, 1);
    const BadRequestRow rows[] = {
        {"command Load", CFSTR("Load"), CFSTR("demo")},
        {"command LOAD", CFSTR("LOAD"), CFSTR("demo")},
        {"command 'load '", CFSTR("load "), CFSTR("demo")},
        {"command a number", number, CFSTR("demo")},
        {"command missing", NULL, CFSTR("demo")},
        {"name missing", CFSTR("load"), NULL},
        {"name a number", CFSTR("unload"), number},
        {"name empty", CFSTR("load"), CFSTR("")},
        {"name a/b", CFSTR("load"), CFSTR("a/b")},
        {"name ../x", CFSTR("unload"), CFSTR("../x")},
        {"name /etc/x", CFSTR("load"), CFSTR("/etc/x")},
        {"name holding U+0000", CFSTR("load"), nulName},
        {"name only U+0000", CFSTR("unload"), nulOnly},
    };
    AuthorizationRef auth = NULL;
    ASSERT_EQ(AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth), 0);
    uid_t uid = getuid(), euid = geteuid();
    for (const BadRequestRow &row : rows) {
        SCOPED_TRACE(row.name);
        CFDictionaryRef request = CreateRequest(row.command, row.daemon);
        CFDictionaryRef result = NULL;
        testing::internal::CaptureStderr();
        EXPECT_EQ(CommandProc(auth, request, &result), paramErr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(getuid(), uid);
        EXPECT_EQ(geteuid(), euid);
        CFQRelease(request);
    }
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
    CFQRelease(nulOnly);
    CFQRelease(nulName);
    CFQRelease(number);
}

}  // namespace
