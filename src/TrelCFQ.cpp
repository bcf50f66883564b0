#include "TrelCFQ.h"

#include "TrelAssert.h"

// ==== Shared helpers ======================================================================

void CFQRelease(CFTypeRef cf) {
    if (cf != NULL) CFRelease(cf);
}

OSStatus CFQError(const void *cf) { return (cf == NULL) ? coreFoundationUnknownErr : noErr; }

OSStatus CFQErrorBoolean(Boolean shouldBeTrue) {
    return shouldBeTrue ? noErr : coreFoundationUnknownErr;
}

OSStatus CFQArrayCreateMutable(CFMutableArrayRef *result) {
    TrelAssert(result != NULL);
    TrelAssert(*result == NULL);
    *result = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    OSStatus err = CFQError(*result);
    TrelAssert((err == noErr) == (*result != NULL));
    return err;
}

// ==== The rest of the module ================================================================
