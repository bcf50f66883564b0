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
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include "CoreServices.h"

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

// ==== Application side: finding, installing and validating the tool ==============================

// Guarantees of this section:
// - A copy is valid only when stat shows owner root, st_mode exactly 0104555,
//   and the template's size and whole-second modification time.
// - Search order: the folder of the given type in the user, local, network
//   and system domains, then the user's temporary-items folder; a valid copy
//   in an earlier place hides the later ones. Looking never creates anything.
// - Installing goes only into the user domain, and only when the folder's
//   volume honours both ownership and set-user-ID (else 5370). The fresh copy
//   is not valid until it has run once and repaired itself.
// - The ownership probe file never outlives TrelSecIsFolderIgnoringOwnership.
//
// Linux adaptations: the probe's group change uses the caller's real group ID
// (group 20 is not a shared staff group on Linux); set-user-ID is known
// ignored by statvfs's ST_NOSUID; unlink of a folder fails with EISDIR on
// Linux where the platform gives EPERM, and both lead to rmdir; whatever
// stands at the copy's path is found with lstat, so a symbolic link there is
// removed rather than followed.

// Domains searched, in order, ended by 0.
static const FSVolumeRefNum kFolderDomains[] = {kUserDomain, kLocalDomain, kNetworkDomain,
                                                kSystemDomain, 0};

enum : UInt32 { kPermissionsUnknownGroupID = kFSUnknownGroupID };

enum { kPathBufferSize = 1024 };

// The URL where the tool lives in one place, with the folders made when
// createFolder is set.
static OSStatus CopyHelperToolURL(FSVolumeRefNum domain, OSType folderType,
                                  CFStringRef subFolderName, CFStringRef toolName,
                                  Boolean createFolder, CFURLRef *tool) {
    TrelAssert(toolName != NULL);
    TrelAssert(tool != NULL);
    TrelAssert(*tool == NULL);
    OSStatus err;
    FSRef folderRef;
    FSRef parentRef;
    CFURLRef folderURL = NULL;

    err = FSFindFolder(domain, folderType, createFolder, &folderRef);
    if (err == noErr && subFolderName != NULL) {
        UniChar subFolderNameUnicode[255];
        CFIndex length = CFStringGetLength(subFolderName);
        TrelAssert(length <= 255);
        CFStringGetCharacters(subFolderName, CFRangeMake(0, length), subFolderNameUnicode);

        parentRef = folderRef;
        err = FSMakeFSRefUnicode(&parentRef, (UniCharCount)length, subFolderNameUnicode,
                                 kTextEncodingUnknown, &folderRef);
        if (err != noErr && createFolder) {
            err = FSCreateDirectoryUnicode(&parentRef, (UniCharCount)length, subFolderNameUnicode,
                                           kFSCatInfoNone, NULL, &folderRef, NULL, NULL);
        }
    }
    if (err == noErr) {
        folderURL = CFURLCreateFromFSRef(NULL, &folderRef);
        err = CFQError(folderURL);
    }
    if (err == noErr) {
        *tool = CFURLCreateCopyAppendingPathComponent(NULL, folderURL, toolName, FALSE);
        err = CFQError(*tool);
    }
    CFQRelease(folderURL);
    TrelAssert((err == noErr) == (*tool != NULL));
    return err;
}

OSStatus CheckHelperTool(CFURLRef templateTool, CFURLRef tool, Boolean *looksOK) {
    TrelAssert(templateTool != NULL);
    TrelAssert(tool != NULL);
    TrelAssert(looksOK != NULL);
    OSStatus err;
    char templatePath[kPathBufferSize];
    char toolPath[kPathBufferSize];
    struct stat templateSB;
    struct stat toolSB;

    err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(
        templateTool, TRUE, (UInt8 *)templatePath, sizeof(templatePath)));
    if (err == noErr) err = TrelUNIXErrno(stat(templatePath, &templateSB));
    if (err == noErr) {
        err = CFQErrorBoolean(
            CFURLGetFileSystemRepresentation(tool, TRUE, (UInt8 *)toolPath, sizeof(toolPath)));
    }
    if (err == noErr) {
        // A copy that cannot be stat'ed is no error: it just is not valid.
        *looksOK = (stat(toolPath, &toolSB) == 0) && (toolSB.st_uid == 0) &&
                   (toolSB.st_mode == (S_IFREG | 04555)) &&
                   (toolSB.st_size == templateSB.st_size) &&
                   (toolSB.st_mtim.tv_sec == templateSB.st_mtim.tv_sec);
    }
    return err;
}

// The URL of a valid copy in one place, or NULL. Errors only mean that this
// place holds no valid copy.
static CFURLRef CreateURLToValidHelperToolInFolder(FSVolumeRefNum domain, OSType folderType,
                                                   CFStringRef subFolderName, CFStringRef toolName,
                                                   CFURLRef templateTool) {
    TrelAssert(toolName != NULL);
    TrelAssert(templateTool != NULL);
    OSStatus err;
    CFURLRef tool = NULL;
    Boolean looksOK = FALSE;

    err = CopyHelperToolURL(domain, folderType, subFolderName, toolName, kDontCreateFolder, &tool);
    if (err == noErr) err = CheckHelperTool(templateTool, tool, &looksOK);
    if (err != noErr || !looksOK) {
        CFQRelease(tool);
        tool = NULL;
    }
    TrelAssert((tool != NULL) == (err == noErr && looksOK));
    return tool;
}

OSStatus TrelSecIsFolderIgnoringOwnership(const struct FSRef *folder, Boolean *ignoringOwnership) {
    TrelAssert(folder != NULL);
    TrelAssert(ignoringOwnership != NULL);
    // Stands for the platform's staff group (20): on Linux a group the user
    // is certainly in, so that the chown below is allowed.
    const gid_t kPermissionsStaffGroupID = getgid();
    OSStatus err;
    OSStatus junk;
    FSRef probeRef;
    bool probeCreated = false;
    int attempts = 0;
    Boolean ignoring = FALSE;
    FSCatalogInfo catInfo;
    char probePath[kPathBufferSize];

    do {
        AbsoluteTime now = UpTime();
        UniChar probeNameUnicode[255];
        CFStringRef probeName = CFStringCreateWithFormat(
            NULL, NULL, CFSTR("TrelSecIsFolderIgnoringOwnership Temp %lx%lx"),
            (unsigned long)(now >> 32), (unsigned long)(now & 0xFFFFFFFFu));
        err = CFQError(probeName);
        if (err == noErr) {
            CFIndex length = CFStringGetLength(probeName);
            TrelAssert(length <= 255);
            CFStringGetCharacters(probeName, CFRangeMake(0, length), probeNameUnicode);
            err = FSCreateFileUnicode(folder, (UniCharCount)length, probeNameUnicode,
                                      kFSCatInfoNone, NULL, &probeRef, NULL);
        }
        CFQRelease(probeName);
        attempts += 1;
    } while (err == dupFNErr && attempts < 999);
    probeCreated = (err == noErr);

    if (err == noErr) {
        err = FSGetCatalogInfo(&probeRef, kFSCatInfoPermissions, &catInfo, NULL, NULL, NULL);
    }
    if (err == noErr && catInfo.permissions.groupID == kPermissionsUnknownGroupID) {
        UInt32 userID = catInfo.permissions.userID;
        catInfo.permissions.groupID = (UInt32)kPermissionsStaffGroupID;
        err = FSSetCatalogInfo(&probeRef, kFSCatInfoPermissions, &catInfo);
        if (err == noErr) err = FSRefMakePath(&probeRef, (UInt8 *)probePath, sizeof(probePath));
        if (err == noErr) {
            err = TrelUNIXErrno(chown(probePath, (uid_t)userID, kPermissionsStaffGroupID));
        }
        if (err == noErr) {
            err = FSGetCatalogInfo(&probeRef, kFSCatInfoPermissions, &catInfo, NULL, NULL, NULL);
        }
        // A volume is expected to show the new group (honoured) or still 99
        // (ignored); any other group is counted as ignored, never as a crash.
        if (err == noErr) {
            ignoring = (catInfo.permissions.groupID != (UInt32)kPermissionsStaffGroupID);
        }
    }

    if (probeCreated) {
        junk = FSDeleteObject(&probeRef);
        TrelAssert(junk == noErr);
    }
    if (err == noErr) *ignoringOwnership = ignoring;
    return err;
}

OSStatus TrelSecIsFolderIgnoringSetUID(const struct FSRef *folder, Boolean *ignoringSetUID) {
    TrelAssert(folder != NULL);
    TrelAssert(ignoringSetUID != NULL);
    OSStatus err;
    char folderPath[kPathBufferSize];
    struct statvfs sfs;

    err = FSRefMakePath(folder, (UInt8 *)folderPath, sizeof(folderPath));
    if (err == noErr) err = TrelUNIXErrno(statvfs(folderPath, &sfs));
    if (err == noErr) *ignoringSetUID = ((sfs.f_flag & ST_NOSUID) != 0);
    return err;
}

OSStatus TrelSecCopyHelperToolURLAndCheck(CFURLRef templateTool, OSType folderType,
                                          CFStringRef subFolderName, CFStringRef toolName,
                                          CFURLRef *tool) {
    TrelAssert(templateTool != NULL);
    TrelAssert(toolName != NULL);
    TrelAssert(tool != NULL);
    TrelAssert(*tool == NULL);
    OSStatus err = noErr;
    CFURLRef found = NULL;
    FSRef folderRef;
    Boolean ignoring = FALSE;
    Boolean looksOK = FALSE;
    char templatePath[kPathBufferSize];
    char toolPath[kPathBufferSize];
    struct stat sb;

    for (size_t i = 0; kFolderDomains[i] != 0 && found == NULL; i++) {
        found = CreateURLToValidHelperToolInFolder(kFolderDomains[i], folderType, subFolderName,
                                                   toolName, templateTool);
    }
    if (found == NULL) {
        found = CreateURLToValidHelperToolInFolder(kUserDomain, kTemporaryFolderType, subFolderName,
                                                   toolName, templateTool);
    }
    if (found != NULL) goto done;

    // No valid copy anywhere: install one into the user's folder.
    err = FSFindFolder(kUserDomain, folderType, kCreateFolder, &folderRef);
    if (err == noErr) err = TrelSecIsFolderIgnoringOwnership(&folderRef, &ignoring);
    if (err == noErr && ignoring) err = kToolErrUnsuitableFolder;
    if (err == noErr) err = TrelSecIsFolderIgnoringSetUID(&folderRef, &ignoring);
    if (err == noErr && ignoring) err = kToolErrUnsuitableFolder;
    if (err == noErr) {
        err = CopyHelperToolURL(kUserDomain, folderType, subFolderName, toolName, kCreateFolder,
                                &found);
        TrelAssert(err != noErr || found != NULL);
    }
    if (err == noErr) err = CheckHelperTool(templateTool, found, &looksOK);
    if (err == noErr && looksOK) goto done;
    if (err == noErr) {
        err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(
            templateTool, TRUE, (UInt8 *)templatePath, sizeof(templatePath)));
    }
    if (err == noErr) {
        err = CFQErrorBoolean(
            CFURLGetFileSystemRepresentation(found, TRUE, (UInt8 *)toolPath, sizeof(toolPath)));
    }
    if (err == noErr && lstat(toolPath, &sb) == 0) {
        err = TrelUNIXErrno(unlink(toolPath));
        if (err == EPERM || err == EISDIR) err = TrelUNIXErrno(rmdir(toolPath));
    }
    if (err == noErr) err = TrelUNIXCopyFile(templatePath, toolPath);

done:
    if (err == noErr) {
        *tool = found;  // the caller releases it
    } else {
        CFQRelease(found);
    }
    TrelAssert((err == noErr) == (*tool != NULL));
    return err;
}

OSStatus TrelSecCopyHelperToolURLAndCheckBundled(CFBundleRef inBundle, CFStringRef templateToolName,
                                                 OSType folderType, CFStringRef subFolderName,
                                                 CFStringRef toolName, CFURLRef *tool) {
    TrelAssert(inBundle != NULL);
    TrelAssert(templateToolName != NULL);
    TrelAssert(toolName != NULL);
    TrelAssert(tool != NULL);
    TrelAssert(*tool == NULL);
    OSStatus err;
    CFURLRef templateTool = CFBundleCopyAuxiliaryExecutableURL(inBundle, templateToolName);

    err = CFQError(templateTool);
    if (err == noErr) {
        err = TrelSecCopyHelperToolURLAndCheck(templateTool, folderType, subFolderName, toolName,
                                               tool);
    }
    CFQRelease(templateTool);
    TrelAssert((err == noErr) == (*tool != NULL));
    return err;
}
