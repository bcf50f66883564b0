// TrelCFQ, the helpers that reach files through the folder manager or load
// code: a framework's bundle, and property lists read from files. Kept apart
// from TrelCFQ.cpp so that a program that only needs the in-memory helpers
// (the set-user-ID tool) links none of the folder or dlopen code.
#include "CoreServices.h"
#include "TrelAssert.h"
#include "TrelCFQ.h"

// ---- Frameworks and property-list files ---------------------------------------------------------

OSStatus CFQBundleCreateFromFrameworkName(CFStringRef frameworkName, CFBundleRef *bundlePtr) {
    TrelAssert(frameworkName != NULL);
    TrelAssert(bundlePtr != NULL);
    TrelAssert(*bundlePtr == NULL);
    FSRef frameworksFolder;
    CFURLRef folderURL = NULL;
    CFURLRef frameworkURL = NULL;
    // kCreateFolder asks for the folder to be created if it does not exist yet.
    OSStatus err =
        FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, kCreateFolder, &frameworksFolder);
    if (err == noErr) {
        folderURL = CFURLCreateFromFSRef(kCFAllocatorSystemDefault, &frameworksFolder);
        err = CFQError(folderURL);
    }
    if (err == noErr) {
        // The name is appended as given, so it has to include any extension the bundle folder
        // carries.
        frameworkURL = CFURLCreateCopyAppendingPathComponent(kCFAllocatorSystemDefault, folderURL,
                                                             frameworkName, false);
        err = CFQError(frameworkURL);
    }
    if (err == noErr) {
        *bundlePtr = CFBundleCreate(kCFAllocatorSystemDefault, frameworkURL);
        err = CFQError(*bundlePtr);
    }
    if (err == noErr) {
        // A bundle whose code does not load counts as a failure. It is released and the
        // out-parameter cleared, so the caller gets either a loaded bundle or NULL.
        err = CFQErrorBoolean(CFBundleLoadExecutable(*bundlePtr));
        if (err != noErr) {
            CFRelease(*bundlePtr);
            *bundlePtr = NULL;
        }
    }
    // Both URLs start as NULL and each step runs only after the previous one succeeded, so this
    // cleanup serves every exit. The bundle does not need them any more.
    CFQRelease(folderURL);
    CFQRelease(frameworkURL);
    TrelAssert((err == noErr) == (*bundlePtr != NULL));
    return err;
}

OSStatus CFQPropertyListCreateFromXMLCFURL(CFURLRef xmlFile,
                                           CFPropertyListMutabilityOptions options,
                                           CFPropertyListRef *result) {
    TrelAssert(xmlFile != NULL);
    TrelAssert(result != NULL);
    TrelAssert(*result == NULL);
    OSStatus err = noErr;
    CFDataRef xmlData = NULL;
    SInt32 errorCode = 0;
    // A failed read may leave errorCode at 0; the general error then stands in, so that failure is
    // not mistaken for noErr. A nonzero code is treated as failure even when the call returns
    // true.
    if (!CFURLCreateDataAndPropertiesFromResource(NULL, xmlFile, &xmlData, NULL, NULL,
                                                  &errorCode)) {
        err = (errorCode != 0) ? (OSStatus)errorCode : coreFoundationUnknownErr;
    } else if (errorCode != 0) {
        err = (OSStatus)errorCode;
    } else {
        err = CFQError(xmlData);
    }
    if (err == noErr) {
        *result = CFPropertyListCreateFromXMLData(NULL, xmlData, options, NULL);
        // No error string is requested from the parser, so malformed XML shows up only as
        // coreFoundationUnknownErr.
        err = CFQError(*result);
    }
    // Runs on failure as well, since data may have been delivered together with an error code.
    CFQRelease(xmlData);
    TrelAssert((err == noErr) == (*result != NULL));
    return err;
}

OSStatus CFQPropertyListCreateFromXMLFSRef(const struct FSRef *xmlFile,
                                           CFPropertyListMutabilityOptions options,
                                           CFPropertyListRef *result) {
    TrelAssert(xmlFile != NULL);
    TrelAssert(result != NULL);
    TrelAssert(*result == NULL);
    CFURLRef url = CFURLCreateFromFSRef(NULL, xmlFile);
    OSStatus err = CFQError(url);
    // Read and parse errors pass through unchanged; only a failed URL conversion is reported from
    // here.
    if (err == noErr) err = CFQPropertyListCreateFromXMLCFURL(url, options, result);
    CFQRelease(url);
    TrelAssert((err == noErr) == (*result != NULL));
    return err;
}
