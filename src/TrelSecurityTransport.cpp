// TrelSecurity, transport: framed dictionaries and the descriptors that
// follow them, in both directions. Used by the tool and by the application.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "SystemCalls.h"
#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

// ==== Transport: framed dictionaries and descriptors ============================================

// Rules kept here:
// - A frame is a 4-byte signed length L in the machine's byte order followed
//   by L bytes of XML property list whose top level is a dictionary.
// - A reader checks L against 1 .. kMaximumBodyLength before it allocates or
//   reads anything of the body, allocates exactly L bytes (one allocation per
//   message) and parses them in place.
// - Descriptors follow their frame one per descriptor message, in the order of
//   the array under kTrelSecFileDescriptorsKey.
// - On failure nothing is handed out: objects made during the call are
//   released, descriptors received during the call are closed.
// - Whatever a peer sends, the reader answers with a Status; it never aborts on
//   the contents of a message.

// The largest body a reader accepts (1 MiB); bounds what a peer can make us
// allocate.
namespace {
const int32_t kMaximumBodyLength = 1048576;
}  // namespace

OSStatus WriteDictionaryToDescriptor(CFDictionaryRef dict, int fdOut) {
    OSStatus err = noErr;
    CFDataRef xmlData = NULL;
    unsigned char *frame = NULL;
    size_t frameSize = 0;

    TrelAssert(dict != NULL);
    TrelAssert(fdOut >= 0);

    xmlData = CFPropertyListCreateXMLData(NULL, dict);
    err = CFQError(xmlData);
    if (err == noErr) {
        CFIndex bodyLength = CFDataGetLength(xmlData);
        int32_t lengthField;

        // The length field cannot describe a body of 2 GiB or more.
        if ((bodyLength <= 0) || (bodyLength > (CFIndex)(INT32_MAX - sizeof(lengthField)))) {
            err = memFullErr;
        } else {
            lengthField = (int32_t)bodyLength;
            frameSize = sizeof(lengthField) + (size_t)bodyLength;
            frame = (unsigned char *)malloc(frameSize);
            if (frame == NULL) {
                err = memFullErr;
            } else {
                memcpy(frame, &lengthField, sizeof(lengthField));
                memcpy(frame + sizeof(lengthField), CFDataGetBytePtr(xmlData), (size_t)bodyLength);
            }
        }
    }
    if (err == noErr) err = TrelUNIXWrite(fdOut, frame, frameSize, NULL);

    free(frame);
    CFQRelease(xmlData);
    return err;
}

OSStatus CopyDictionaryFromDescriptor(int fdIn, CFDictionaryRef *dictResult) {
    OSStatus err = noErr;
    int32_t bodyLength = 0;
    UInt8 *body = NULL;
    CFDataRef bodyData = NULL;
    CFPropertyListRef propertyList = NULL;

    TrelAssert(fdIn >= 0);
    TrelAssert(dictResult != NULL);
    TrelAssert(*dictResult == NULL);

    err = TrelUNIXRead(fdIn, &bodyLength, sizeof(bodyLength), NULL);
    // Untrusted length: checked before anything is allocated or read.
    if (err == noErr) {
        if (bodyLength == 0) {
            err = paramErr;
        } else if ((bodyLength < 0) || (bodyLength > kMaximumBodyLength)) {
            err = memFullErr;
        }
    }
    if (err == noErr) {
        body = (UInt8 *)malloc((size_t)bodyLength);
        if (body == NULL) err = memFullErr;
    }
    if (err == noErr) err = TrelUNIXRead(fdIn, body, (size_t)bodyLength, NULL);
    if (err == noErr) {
        // The data object borrows the body; kCFAllocatorNull keeps it from
        // freeing it, which the clean-up below does.
        bodyData = CFDataCreateWithBytesNoCopy(NULL, body, bodyLength, kCFAllocatorNull);
        err = CFQError(bodyData);
    }
    if (err == noErr) {
        propertyList =
            CFPropertyListCreateFromXMLData(NULL, bodyData, kCFPropertyListImmutable, NULL);
        err = CFQError(propertyList);
    }
    if ((err == noErr) && (CFGetTypeID(propertyList) != CFDictionaryGetTypeID())) {
        err = paramErr;
    }
    if (err == noErr) {
        *dictResult = (CFDictionaryRef)propertyList;  // ownership passes to the caller
        propertyList = NULL;
    }

    CFQRelease(propertyList);
    CFQRelease(bodyData);  // before the bytes it refers to
    free(body);
    TrelAssert((err == noErr) == (*dictResult != NULL));
    return err;
}

OSStatus WriteDictionaryAndDescriptors(CFDictionaryRef dict, int fdOut) {
    OSStatus err = noErr;
    CFTypeRef descArray = NULL;

    TrelAssert(dict != NULL);
    TrelAssert(fdOut >= 0);

    err = WriteDictionaryToDescriptor(dict, fdOut);
    if (err == noErr) {
        descArray = CFDictionaryGetValue(dict, kTrelSecFileDescriptorsKey);
        if ((descArray != NULL) && (CFGetTypeID(descArray) != CFArrayGetTypeID())) {
            err = EINVAL;
        }
    }
    if ((err == noErr) && (descArray != NULL)) {
        CFIndex descCount = CFArrayGetCount((CFArrayRef)descArray);
        for (CFIndex descIndex = 0; (err == noErr) && (descIndex < descCount); descIndex++) {
            int fd = -1;
            if (!GetDescriptorAtIndex((CFArrayRef)descArray, descIndex, &fd)) {
                err = EINVAL;
            } else {
                err = TrelUNIXWriteDescriptor(fdOut, fd);
            }
        }
    }
    return err;
}

OSStatus CopyDictionaryTranslatingDescriptors(int fdIn, CFDictionaryRef *response) {
    OSStatus err = noErr;
    CFDictionaryRef dictRead = NULL;
    CFTypeRef sentArray = NULL;
    CFMutableArrayRef receivedArray = NULL;
    CFMutableDictionaryRef translated = NULL;

    TrelAssert(fdIn >= 0);
    TrelAssert(response != NULL);
    TrelAssert(*response == NULL);

    err = CopyDictionaryFromDescriptor(fdIn, &dictRead);
    if (err == noErr) {
        sentArray = CFDictionaryGetValue(dictRead, kTrelSecFileDescriptorsKey);
        if (sentArray == NULL) {
            *response = dictRead;  // no descriptors follow: the dictionary as read
            dictRead = NULL;
        } else if (CFGetTypeID(sentArray) != CFArrayGetTypeID()) {
            err = kCFQErrBadData;
        } else {
            err = CFQArrayCreateMutable(&receivedArray);
            if (err == noErr) {
                translated = CFDictionaryCreateMutableCopy(NULL, 0, dictRead);
                err = CFQError(translated);
            }
        }
    }
    if ((err == noErr) && (receivedArray != NULL)) {
        CFIndex descCount = CFArrayGetCount((CFArrayRef)sentArray);

        // Every element is checked before anything is received. The peer's
        // numbers are only counted, but a list a conforming sender could not
        // have written is refused rather than trusted.
        for (CFIndex descIndex = 0; (err == noErr) && (descIndex < descCount); descIndex++) {
            int fd = -1;
            if (!GetDescriptorAtIndex((CFArrayRef)sentArray, descIndex, &fd)) err = kCFQErrBadData;
        }
        for (CFIndex descIndex = 0; (err == noErr) && (descIndex < descCount); descIndex++) {
            int fd = -1;
            CFNumberRef fdNumber = NULL;

            err = TrelUNIXReadDescriptor(fdIn, &fd);
            if (err == noErr) {
                fdNumber = CFNumberCreate(NULL, kCFNumberIntType, &fd);
                err = CFQError(fdNumber);
            }
            if (err == noErr) {
                // An append that could not grow the array leaves its count
                // unchanged; once appended, the array owns the descriptor.
                CFArrayAppendValue(receivedArray, fdNumber);
                err = CFQErrorBoolean(CFArrayGetCount(receivedArray) == descIndex + 1);
                if (err == noErr) fd = -1;
            }
            SysCloseOwned(&fd);  // received but not recorded
            CFQRelease(fdNumber);
        }
    }
    if ((err == noErr) && (receivedArray != NULL)) {
        CFDictionarySetValue(translated, kTrelSecFileDescriptorsKey, receivedArray);
        err = CFQErrorBoolean(CFDictionaryGetValue(translated, kTrelSecFileDescriptorsKey) ==
                              receivedArray);
    }
    if ((err == noErr) && (receivedArray != NULL)) {
        *response = translated;  // ownership passes to the caller, with the descriptors
        translated = NULL;
    }

    if ((err != noErr) && (receivedArray != NULL)) TrelSecCloseDescriptorArray(receivedArray);
    CFQRelease(translated);
    CFQRelease(receivedArray);
    CFQRelease(dictRead);
    TrelAssert((err == noErr) == (*response != NULL));
    return err;
}

// A number holding a non-negative int: what a conforming sender lists under
// kTrelSecFileDescriptorsKey. The one place that decodes such an element.
bool GetDescriptorAtIndex(CFArrayRef descArray, CFIndex descIndex, int *fd) {
    CFTypeRef element = CFArrayGetValueAtIndex(descArray, descIndex);
    int value = -1;
    bool isDescriptor = (element != NULL) && (CFGetTypeID(element) == CFNumberGetTypeID()) &&
                        CFNumberGetValue((CFNumberRef)element, kCFNumberIntType, &value) &&
                        (value >= 0);
    if (isDescriptor) *fd = value;
    return isDescriptor;
}

void TrelSecCloseDescriptorArray(CFArrayRef descArray) {
    if (descArray != NULL) {
        TrelAssert(CFGetTypeID(descArray) == CFArrayGetTypeID());
        CFIndex descCount = CFArrayGetCount(descArray);
        for (CFIndex descIndex = 0; descIndex < descCount; descIndex++) {
            int fd = -1;
            TrelAssert(GetDescriptorAtIndex(descArray, descIndex, &fd));
            SysCloseOwned(&fd);
        }
    }
}

void TrelSecReleaseResponseAndDescriptors(CFDictionaryRef response) {
    if (response != NULL) {
        TrelSecCloseDescriptorArray(
            (CFArrayRef)CFDictionaryGetValue(response, kTrelSecFileDescriptorsKey));
        CFRelease(response);
    }
}
