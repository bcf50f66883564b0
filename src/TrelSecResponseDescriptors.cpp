#include "TrelSecResponseDescriptors.h"

#include <errno.h>

#include "SystemCalls.h"
#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurityPrivate.h"

// Rules kept here:
// - A response is replaced, never changed in place: the caller's dictionary
//   may be immutable, and on failure it stays exactly as it was.
// - Whoever holds the response owns the descriptors it lists; a descriptor
//   belongs to exactly one list or one caller at any time.

namespace {

// A mutable copy of response (or a new dictionary for NULL) whose descriptor
// list is descriptors.
OSStatus CreateResponseWithDescriptors(CFDictionaryRef response, CFArrayRef descriptors,
                                       CFDictionaryRef *result) {
    CFMutableDictionaryRef copy =
        response != NULL ? CFDictionaryCreateMutableCopy(NULL, 0, response)
                         : CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks);
    OSStatus err = CFQError(copy);
    if (err == noErr) {
        CFDictionarySetValue(copy, kTrelSecFileDescriptorsKey, descriptors);
        *result = copy;
    }
    return err;
}

}  // namespace

OSStatus TrelSecResponseAddDescriptor(CFDictionaryRef *response, int fd) {
    TrelAssert(response != NULL);
    TrelAssert(fd >= 0);
    OSStatus err = noErr;
    CFMutableArrayRef descriptors = NULL;
    CFNumberRef number = NULL;
    CFDictionaryRef result = NULL;
    CFTypeRef listed =
        *response != NULL ? CFDictionaryGetValue(*response, kTrelSecFileDescriptorsKey) : NULL;

    if (listed != NULL && CFGetTypeID(listed) != CFArrayGetTypeID()) err = EINVAL;
    if (err == noErr) {
        descriptors = listed != NULL ? CFArrayCreateMutableCopy(NULL, 0, (CFArrayRef)listed)
                                     : CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
        err = CFQError(descriptors);
    }
    if (err == noErr) {
        number = CFNumberCreate(NULL, kCFNumberIntType, &fd);
        err = CFQError(number);
    }
    if (err == noErr) {
        CFArrayAppendValue(descriptors, number);
        err = CreateResponseWithDescriptors(*response, descriptors, &result);
    }
    if (err == noErr) {
        CFQRelease(*response);
        *response = result;
    } else {
        SysCloseOwned(&fd);
    }
    CFQRelease(number);
    CFQRelease(descriptors);
    return err;
}

OSStatus TrelSecResponseTakeDescriptor(CFDictionaryRef *response, CFIndex index, int *fd) {
    TrelAssert(response != NULL);
    TrelAssert(*response != NULL);
    TrelAssert(fd != NULL);
    TrelAssert(*fd == -1);
    OSStatus err = noErr;
    CFMutableArrayRef remaining = NULL;
    CFDictionaryRef result = NULL;
    int taken = -1;
    CFArrayRef listed = (CFArrayRef)CFDictionaryGetValue(*response, kTrelSecFileDescriptorsKey);

    if (listed == NULL || CFGetTypeID(listed) != CFArrayGetTypeID() || index < 0 ||
        index >= CFArrayGetCount(listed) || !GetDescriptorAtIndex(listed, index, &taken)) {
        err = kCFQErrKeyNotFound;
    }
    if (err == noErr) {
        remaining = CFArrayCreateMutableCopy(NULL, 0, listed);
        err = CFQError(remaining);
    }
    if (err == noErr) {
        CFArrayRemoveValueAtIndex(remaining, index);
        err = CreateResponseWithDescriptors(*response, remaining, &result);
    }
    if (err == noErr) {
        CFRelease(*response);
        *response = result;
        *fd = taken;
    }
    CFQRelease(remaining);
    TrelAssert((err == noErr) == (*fd != -1));
    return err;
}
