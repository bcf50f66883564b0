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
    BadRequestTable table;
    // Only in-process: an XML property list cannot carry this name at all.
    UniChar onlyNul[1] = {0};
    CFStringRef nulOnly = CFStringCreateWithCharacters(NULL, onlyNul, 1);
    table.rows.push_back({"name only U+0000", CFSTR("unload"), nulOnly});
    AuthorizationRef auth = NULL;
    ASSERT_EQ(AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth), 0);
    uid_t uid = getuid(), euid = geteuid();
    for (const BadRequestRow &row : table.rows) {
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
}

}  // namespace
