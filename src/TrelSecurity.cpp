#include "TrelSecurity.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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
static const int32_t kMaximumBodyLength = 1048576;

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
            CFTypeRef element = CFArrayGetValueAtIndex((CFArrayRef)descArray, descIndex);
            int fd = -1;
            if ((element == NULL) || (CFGetTypeID(element) != CFNumberGetTypeID()) ||
                !CFNumberGetValue((CFNumberRef)element, kCFNumberIntType, &fd)) {
                err = EINVAL;
            } else {
                err = TrelUNIXWriteDescriptor(fdOut, fd);
            }
        }
    }
    return err;
}

// True when element is a number holding a non-negative int: what a conforming
// sender lists under kTrelSecFileDescriptorsKey.
static bool IsDescriptorNumber(CFTypeRef element) {
    int fd = -1;
    return (element != NULL) && (CFGetTypeID(element) == CFNumberGetTypeID()) &&
           CFNumberGetValue((CFNumberRef)element, kCFNumberIntType, &fd) && (fd >= 0);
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
            if (!IsDescriptorNumber(CFArrayGetValueAtIndex((CFArrayRef)sentArray, descIndex))) {
                err = kCFQErrBadData;
            }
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
            if (fd != -1) {  // received but not recorded
                int junk = close(fd);
                TrelAssert(junk == 0);
            }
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

void TrelSecCloseDescriptorArray(CFArrayRef descArray) {
    if (descArray != NULL) {
        TrelAssert(CFGetTypeID(descArray) == CFArrayGetTypeID());
        CFIndex descCount = CFArrayGetCount(descArray);
        for (CFIndex descIndex = 0; descIndex < descCount; descIndex++) {
            CFTypeRef element = CFArrayGetValueAtIndex(descArray, descIndex);
            int fd = -1;
            int junk;
            TrelAssert(element != NULL);
            TrelAssert(CFGetTypeID(element) == CFNumberGetTypeID());
            TrelAssert(CFNumberGetValue((CFNumberRef)element, kCFNumberIntType, &fd));
            TrelAssert(fd >= 0);
            junk = close(fd);
            TrelAssert(junk == 0);
        }
    }
}

// ==== Start-up hardening of the inherited process state =========================================

// ==== Helper-tool main, dispatch, identity, result codes
// ==========================================

// ==== Self-repair: the relay and the privileged copy
// ==============================================

// ==== Application side: running a request in the tool ============================================

// Guarantees of the application side (the tool never calls these):
// - Both ends of the socket pair are closed on every path before the call
//   returns, and a started child is always reaped before it returns.
// - Between vfork and execl/_exit the child calls only dup2, close, the errno
//   conversion, the result mapping and execl: it shares our memory, so it
//   must not allocate, touch CoreFoundation or return.
// - Status 0 comes exactly with a response; any other Status leaves no
//   response and no descriptor received from the tool open.
// - A tool that exits with code 0 after going away without a response (the
//   exchange reported EPIPE) gives EPIPE: the exit code alone cannot stand for
//   an answer that never arrived.
// - ECONNRESET from the exchange counts as EPIPE (see below).

namespace {

// The child of vfork: joins the child's end to standard input and output and
// runs the tool with its path as its only argument. Never returns.
[[noreturn]] void RunToolInChild(const char *toolPath, int childEnd, int appEnd) {
    OSStatus err;
    int junk;

    err = TrelUNIXErrno(dup2(childEnd, STDIN_FILENO));
    if (err == 0) err = TrelUNIXErrno(dup2(childEnd, STDOUT_FILENO));
    if (err == 0) {
        junk = close(childEnd);
        TrelAssert(junk == 0);
        junk = close(appEnd);
        TrelAssert(junk == 0);
        err = TrelUNIXErrno(execl(toolPath, toolPath, (char *)NULL));
    }
    TrelAssert(err != 0);
    _exit(TrelSecErrorToHelperToolResult(err));
}

// vfork in a frame of its own: the child leaves it only through execl or
// _exit, and the caller's locals stay out of vfork's reach (so the compiler
// cannot keep them in registers the child might clobber).
__attribute__((noinline)) pid_t StartTool(const char *toolPath, int childEnd, int appEnd) {
    pid_t pid = vfork();
    if (pid == 0) RunToolInChild(toolPath, childEnd, appEnd);
    return pid;
}

}  // namespace

OSStatus TrelSecExecuteRequestInHelperTool(CFURLRef helperTool, AuthorizationRef auth,
                                           CFDictionaryRef request, CFDictionaryRef *response) {
    OSStatus err;
    OSStatus waitErr;
    int junk;
    char toolPath[1024];
    AuthorizationExternalForm extAuth;
    int fdPair[2] = {-1, -1};  // [0] the child's end, [1] the application's end
    pid_t childPID = -1;
    int status = 0;

    TrelAssert(helperTool != NULL);
    TrelAssert(auth != NULL);
    TrelAssert(request != NULL);
    TrelAssert(response != NULL);
    TrelAssert(*response == NULL);

    err = CFQErrorBoolean(
        CFURLGetFileSystemRepresentation(helperTool, true, (UInt8 *)toolPath, sizeof(toolPath)));
    if (err == 0) {
        err = AuthorizationMakeExternalForm(auth, &extAuth);
        if (err == 0) err = TrelUNIXErrno(socketpair(AF_UNIX, SOCK_STREAM, 0, fdPair));
        if (err == 0) {
            childPID = StartTool(toolPath, fdPair[0], fdPair[1]);
            if (childPID < 0) {
                err = TrelUNIXErrno(childPID);
                childPID = -1;
            } else {
                TrelAssert(childPID > 0);
            }
            junk = close(fdPair[0]);
            TrelAssert(junk == 0);
            fdPair[0] = -1;
        }
        if (err == 0) err = TrelUNIXWrite(fdPair[1], &extAuth, sizeof(extAuth), NULL);
        if (err == 0) err = WriteDictionaryToDescriptor(request, fdPair[1]);
        if (err == 0) err = TrelUNIXErrno(shutdown(fdPair[1], SHUT_WR));
        if (err == 0) err = CopyDictionaryTranslatingDescriptors(fdPair[1], response);
        // Linux reports a peer that closed its end with our bytes still unread
        // (a tool that exits without reading) as ECONNRESET rather than EPIPE;
        // both mean the tool has gone, and its exit code says why.
        if (err == ECONNRESET) err = EPIPE;
        if (fdPair[1] != -1) {
            junk = close(fdPair[1]);
            TrelAssert(junk == 0);
            fdPair[1] = -1;
        }
        if (childPID != -1) {
            waitErr = TrelUNIXErrno(waitpid(childPID, &status, 0));
            CheckWaitForDebuggerInterference(&waitErr, childPID, &status);
            err = TrelSecCombineExchangeAndWait(err, waitErr, status);
        }
    }
    // Only an exchange that went away (EPIPE) can be decoded to 0 without a
    // response; the exit code cannot stand in for the missing answer.
    if (err == 0 && *response == NULL) err = EPIPE;
    if (err != 0 && *response != NULL) {
        TrelSecCloseDescriptorArray(
            (CFArrayRef)CFDictionaryGetValue(*response, kTrelSecFileDescriptorsKey));
        CFQRelease(*response);
        *response = NULL;
    }
    TrelAssert((err == 0) == (*response != NULL));
    return err;
}

// A value under the error-number key that is not a number gives
// kCFQErrBadData (a value of the wrong kind), so it can never read as 0.
OSStatus TrelSecGetErrorFromResponse(CFDictionaryRef response) {
    OSStatus err;
    CFTypeRef value;
    SInt32 number = 0;

    TrelAssert(response != NULL);

    value = CFDictionaryGetValue(response, kTrelSecErrorNumberKey);
    err = CFQError(value);
    if (err == 0 && CFGetTypeID(value) != CFNumberGetTypeID()) err = kCFQErrBadData;
    if (err == 0) {
        err = CFQErrorBoolean(CFNumberGetValue((CFNumberRef)value, kCFNumberSInt32Type, &number));
    }
    if (err == 0) err = number;
    return err;
}




// ==== Application side: finding, installing and validating the tool ==============================
