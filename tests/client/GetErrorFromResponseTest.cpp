// TrelSecGetErrorFromResponse: the command's Status read out of a response.
#include <gtest/gtest.h>

#include "TrelCFQ.h"
#include "TrelSecurity.h"

namespace {

// A response holding value under the error-number key (NULL: no key).
CFDictionaryRef CreateResponse(CFTypeRef value) {
    // Capacity 0 sets no size limit. The dictionary keeps its own reference to the value; the
    // caller releases the dictionary.
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    if (value != NULL) CFDictionarySetValue(dict, kTrelSecErrorNumberKey, value);
    return dict;
}

// 64 bits wide, so that the table can hold values no OSStatus can.
CFNumberRef CreateSInt64(SInt64 value) {
    return CFNumberCreate(NULL, kCFNumberSInt64Type, &value);
}

struct Row {
    const char *name;
    CFTypeRef value;  // owned by the table's creator below
    OSStatus expected;
};

// Anything unreadable must not come out as 0, which means success; the string and the false
// Boolean are there because a loose conversion would give just that.
TEST(GetErrorFromResponseTest, ReadsTheNumberOrGivesANonZeroStatus) {
    CFNumberRef zero = CreateSInt64(0);
    CFNumberRef canceled = CreateSInt64(errAuthorizationCanceled);
    // 4294967296 has 32 zero low bits, so cutting it to 32 bits would read as success.
    CFNumberRef tooBig = CreateSInt64(INT64_C(1) << 32);
    // One below INT32_MIN; cut to 32 bits it would turn into 2147483647.
    CFNumberRef tooSmall = CreateSInt64(INT64_C(-2147483649));
    CFNumberRef lowest = CreateSInt64(INT32_MIN);
    const Row rows[] = {
        {"zero", zero, 0},
        {"cancelled", canceled, errAuthorizationCanceled},
        {"lowest 32-bit value", lowest, INT32_MIN},
        {"key missing", NULL, coreFoundationUnknownErr},
        {"beyond 32 bits", tooBig, coreFoundationUnknownErr},
        {"below 32 bits", tooSmall, coreFoundationUnknownErr},
        {"a string", CFSTR("0"), kCFQErrBadData},
        {"a Boolean", kCFBooleanFalse, kCFQErrBadData},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CFDictionaryRef response = CreateResponse(row.value);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(TrelSecGetErrorFromResponse(response), row.expected);
        CFQRelease(response);
    }
    // The numbers are released only after the loop because the rows merely borrow them.
    CFQRelease(zero);
    CFQRelease(canceled);
    CFQRelease(tooBig);
    CFQRelease(tooSmall);
    CFQRelease(lowest);
}

}  // namespace
