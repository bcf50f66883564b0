// Descriptors in a response, one call each: added by a command, taken out by
// the application, each owned by exactly one holder at any time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tessaline/tessaline.h>
#include <unistd.h>

namespace {

// F_GETFD changes nothing and fails once the number is closed. It tests the number, not the file:
// a later open that reused the number would make this true.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

int NewDescriptor() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The descriptor is only looked at here: the response still owns it, so callers must not close it.
int ListedAt(CFDictionaryRef response, CFIndex index) {
    CFArrayRef fds = (CFArrayRef)CFDictionaryGetValue(response, kTrelSecFileDescriptorsKey);
    int fd = -1;
    // The order matters: the count needs a non-NULL array, and the element may be fetched only
    // once index is known to be below the count.
    if (fds == NULL || index >= CFArrayGetCount(fds) ||
        !CFNumberGetValue((CFNumberRef)CFArrayGetValueAtIndex(fds, index), kCFNumberIntType, &fd)) {
        return -1;
    }
    return fd;
}

TEST(ResponseDescriptors, AddedInOrderKeepingTheCommandsValues) {
    const void *keys[] = {CFSTR("Reply")};
    const void *values[] = {CFSTR("ok")};
    CFDictionaryRef response = CFDictionaryCreate(
        NULL, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    int first = NewDescriptor(), second = NewDescriptor();
    // A dictionary from CFDictionaryCreate is immutable, so the call takes the variable's address
    // and can put another dictionary there.
    ASSERT_EQ(TrelSecResponseAddDescriptor(&response, first), 0);
    ASSERT_EQ(TrelSecResponseAddDescriptor(&response, second), 0);
    EXPECT_EQ(ListedAt(response, 0), first);
    EXPECT_EQ(ListedAt(response, 1), second);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(response, CFSTR("Reply")), CFSTR("ok")));
    // This closes the listed descriptors too, so a close() here would be a second one.
    TrelSecReleaseResponseAndDescriptors(response);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_FALSE(IsOpen(second));
}

TEST(ResponseDescriptors, AddMakesTheResponseWhenThereIsNone) {
    CFDictionaryRef response = NULL;
    int fd = NewDescriptor();
    ASSERT_EQ(TrelSecResponseAddDescriptor(&response, fd), 0);
    // Fatal on failure, because ListedAt would hand a NULL dictionary to CFDictionaryGetValue.
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(ListedAt(response, 0), fd);
    TrelSecReleaseResponseAndDescriptors(response);
}

TEST(ResponseDescriptors, AFailedAddClosesTheDescriptorAndLeavesTheResponse) {
    // A string under the descriptors' key leaves no array to append to.
    const void *keys[] = {kTrelSecFileDescriptorsKey};
    const void *values[] = {CFSTR("not an array")};
    CFDictionaryRef response = CFDictionaryCreate(
        NULL, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionaryRef before = response;
    int fd = NewDescriptor();
    EXPECT_EQ(TrelSecResponseAddDescriptor(&response, fd), EINVAL);
    // Compares pointers: the very same dictionary must remain, not an equal copy.
    EXPECT_EQ(response, before);
    EXPECT_FALSE(IsOpen(fd));
    CFRelease(response);
}

TEST(ResponseDescriptors, ATakenDescriptorOutlivesTheResponse) {
    CFDictionaryRef response = NULL;
    int first = NewDescriptor(), second = NewDescriptor(), third = NewDescriptor();
    ASSERT_EQ(TrelSecResponseAddDescriptor(&response, first), 0);
    ASSERT_EQ(TrelSecResponseAddDescriptor(&response, second), 0);
    ASSERT_EQ(TrelSecResponseAddDescriptor(&response, third), 0);
    int taken = -1;
    // Taking index 1 of first, second, third moves third from 2 to 1, so index 2 is then just past
    // the end.
    ASSERT_EQ(TrelSecResponseTakeDescriptor(&response, 1, &taken), 0);
    EXPECT_EQ(taken, second);
    EXPECT_EQ(ListedAt(response, 0), first);
    EXPECT_EQ(ListedAt(response, 1), third);
    int none = -1;
    EXPECT_EQ(TrelSecResponseTakeDescriptor(&response, 2, &none), kCFQErrKeyNotFound);
    EXPECT_EQ(none, -1);
    TrelSecReleaseResponseAndDescriptors(response);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_FALSE(IsOpen(third));
    // The taken descriptor now belongs to the test, which must close it.
    EXPECT_TRUE(IsOpen(taken));
    close(taken);
}

}  // namespace
