// TrelSecurity, the application's side: running a request in the tool, and
// finding, installing and validating the tool. The tool itself never calls
// these, so none of it is linked into the set-user-ID programs.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CoreServices.h"
#include "SystemCalls.h"
#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelSecurityClientSocket.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

namespace {

// Room for any path a URL of ours converts to.
enum { kPathBufferSize = 1024 };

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

// The child of vfork: joins the child's end to standard input and output and
// runs the tool with its path as its only argument. Never returns.
[[noreturn]] void RunToolInChild(const char *toolPath, int childEnd, int appEnd) {
    OSStatus err;
    OSStatus junk;

    err = TrelUNIXErrno(dup2(childEnd, STDIN_FILENO));
    if (err == noErr) err = TrelUNIXErrno(dup2(childEnd, STDOUT_FILENO));
    if (err == noErr) {
        junk = SysClose(childEnd);
        TrelAssert(junk == noErr);
        junk = SysClose(appEnd);
        TrelAssert(junk == noErr);
        err = TrelUNIXErrno(execl(toolPath, toolPath, (char *)NULL));
    }
    TrelAssert(err != noErr);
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

// The exchange over the application's end, strictly in order: the
// authorization's external form, the request, the half-close, the response
// with its descriptors.
OSStatus ExchangeWithTool(int appEnd, const AuthorizationExternalForm *extAuth,
                          CFDictionaryRef request, CFDictionaryRef *response) {
    OSStatus err = TrelUNIXWrite(appEnd, extAuth, sizeof(*extAuth), NULL);
    if (err == noErr) err = WriteDictionaryToDescriptor(request, appEnd);
    if (err == noErr) err = TrelUNIXErrno(shutdown(appEnd, SHUT_WR));
    if (err == noErr) err = CopyDictionaryTranslatingDescriptors(appEnd, response);
    return err;
}

}  // namespace

OSStatus TrelSecExecuteRequestInHelperTool(CFURLRef helperTool, AuthorizationRef auth,
                                           CFDictionaryRef request, CFDictionaryRef *response) {
    return TrelSecExecuteRequestInHelperToolReportingRoute(helperTool, auth, request, response,
                                                           NULL);
}

// The tool's socket when it has one that accepts the connection; else the
// set-user-ID start. Nothing of the set-user-ID way is needed (not even the
// tool's file) when the socket answers.
OSStatus TrelSecExecuteRequestInHelperToolReportingRoute(CFURLRef helperTool, AuthorizationRef auth,
                                                         CFDictionaryRef request,
                                                         CFDictionaryRef *response,
                                                         TrelSecRequestRoute *route) {
    OSStatus err = noErr;
    OSStatus waitErr;
    char toolPath[kPathBufferSize];
    char socketPath[kPathBufferSize];
    AuthorizationExternalForm extAuth;
    int fdPair[2] = {-1, -1};  // [0] the child's end, [1] the application's end
    pid_t childPID = -1;
    int status = 0;

    TrelAssert(helperTool != NULL);
    TrelAssert(auth != NULL);
    TrelAssert(request != NULL);
    TrelAssert(response != NULL);
    TrelAssert(*response == NULL);

    if (route != NULL) *route = kTrelSecRouteSetUID;
    err = CFQErrorBoolean(
        CFURLGetFileSystemRepresentation(helperTool, true, (UInt8 *)toolPath, sizeof(toolPath)));
    if (err == noErr) err = AuthorizationMakeExternalForm(auth, &extAuth);
    if (err == noErr && TrelSecCopyHelperToolSocketPath(toolPath, socketPath, sizeof(socketPath))) {
        bool connected = false;
        err = ExecuteRequestOverSocket(socketPath, &extAuth, request, response, &connected);
        if (connected) {
            if (route != NULL) *route = kTrelSecRouteSocket;
            TrelAssert((err == noErr) == (*response != NULL));
            return err;
        }
        err = noErr;  // nobody listens there: the set-user-ID tool serves
    }
    if (err == noErr) err = TrelUNIXErrno(socketpair(AF_UNIX, SOCK_STREAM, 0, fdPair));
    if (err == noErr) {
        childPID = StartTool(toolPath, fdPair[0], fdPair[1]);
        if (childPID < 0) {
            err = TrelUNIXErrno(childPID);
            childPID = -1;
        } else {
            TrelAssert(childPID > 0);
        }
        SysCloseOwned(&fdPair[0]);
    }
    if (err == noErr) err = ExchangeWithTool(fdPair[1], &extAuth, request, response);
    SysCloseOwned(&fdPair[1]);
    if (childPID != -1) {
        waitErr = TrelUNIXErrno(waitpid(childPID, &status, 0));
        CheckWaitForDebuggerInterference(&waitErr, childPID, &status);
        err = TrelSecCombineExchangeAndWait(err, waitErr, status);
    }
    // Only an exchange that went away (EPIPE) can be decoded to 0 without a
    // response; the exit code cannot stand in for the missing answer.
    if (err == noErr && *response == NULL) err = EPIPE;
    if (err != noErr && *response != NULL) {
        TrelSecReleaseResponseAndDescriptors(*response);
        *response = NULL;
    }
    TrelAssert((err == noErr) == (*response != NULL));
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
    if (err == noErr && CFGetTypeID(value) != CFNumberGetTypeID()) err = kCFQErrBadData;
    if (err == noErr) {
        err = CFQErrorBoolean(CFNumberGetValue((CFNumberRef)value, kCFNumberSInt32Type, &number));
    }
    if (err == noErr) err = number;
    return err;
}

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

namespace {

// Domains searched, in order, ended by 0.
const FSVolumeRefNum kFolderDomains[] = {kUserDomain, kLocalDomain, kNetworkDomain, kSystemDomain,
                                         0};

enum : UInt32 { kPermissionsUnknownGroupID = kFSUnknownGroupID };

// The URL where the tool lives in one place, with the folders made when
// createFolder is set.
OSStatus CopyHelperToolURL(FSVolumeRefNum domain, OSType folderType, CFStringRef subFolderName,
                           CFStringRef toolName, Boolean createFolder, CFURLRef *tool) {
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
            // The user's own, mode 0755 exactly whatever the umask: the copy
            // in it runs as root, so nobody else may add or swap a name.
            FSCatalogInfo catInfo;
            catInfo.permissions.userID = (UInt32)getuid();
            catInfo.permissions.groupID = (UInt32)getgid();
            catInfo.permissions.mode = (UInt16)(S_IFDIR | 0755);
            err = FSCreateDirectoryUnicode(&parentRef, (UniCharCount)length, subFolderNameUnicode,
                                           kFSCatInfoPermissions, &catInfo, &folderRef, NULL, NULL);
        }
    }
    if (err == noErr) {
        folderURL = CFURLCreateFromFSRef(NULL, &folderRef);
        err = CFQError(folderURL);
    }
    if (err == noErr) {
        *tool = CFURLCreateCopyAppendingPathComponent(NULL, folderURL, toolName, false);
        err = CFQError(*tool);
    }
    CFQRelease(folderURL);
    TrelAssert((err == noErr) == (*tool != NULL));
    return err;
}

}  // namespace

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
        templateTool, true, (UInt8 *)templatePath, sizeof(templatePath)));
    if (err == noErr) err = TrelUNIXErrno(stat(templatePath, &templateSB));
    if (err == noErr) {
        err = CFQErrorBoolean(
            CFURLGetFileSystemRepresentation(tool, true, (UInt8 *)toolPath, sizeof(toolPath)));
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
namespace {

CFURLRef CreateURLToValidHelperToolInFolder(FSVolumeRefNum domain, OSType folderType,
                                            CFStringRef subFolderName, CFStringRef toolName,
                                            CFURLRef templateTool) {
    TrelAssert(toolName != NULL);
    TrelAssert(templateTool != NULL);
    OSStatus err;
    CFURLRef tool = NULL;
    Boolean looksOK = false;

    err = CopyHelperToolURL(domain, folderType, subFolderName, toolName, kDontCreateFolder, &tool);
    if (err == noErr) err = CheckHelperTool(templateTool, tool, &looksOK);
    if (err != noErr || !looksOK) {
        CFQRelease(tool);
        tool = NULL;
    }
    TrelAssert((tool != NULL) == (err == noErr && looksOK));
    return tool;
}

}  // namespace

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
    Boolean ignoring = false;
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

namespace {

// The first valid copy in the search order, or NULL.
CFURLRef CreateURLToFirstValidHelperTool(CFURLRef templateTool, OSType folderType,
                                         CFStringRef subFolderName, CFStringRef toolName) {
    CFURLRef found = NULL;
    for (size_t i = 0; kFolderDomains[i] != 0 && found == NULL; i++) {
        found = CreateURLToValidHelperToolInFolder(kFolderDomains[i], folderType, subFolderName,
                                                   toolName, templateTool);
    }
    if (found == NULL) {
        found = CreateURLToValidHelperToolInFolder(kUserDomain, kTemporaryFolderType, subFolderName,
                                                   toolName, templateTool);
    }
    return found;
}

// The user's folder, refused (5370) unless its volume honours ownership and
// set-user-ID: a copy there could never become valid.
OSStatus CheckUserFolderIsSuitable(OSType folderType) {
    FSRef folderRef;
    Boolean ignoring = false;
    OSStatus err = FSFindFolder(kUserDomain, folderType, kCreateFolder, &folderRef);
    if (err == noErr) err = TrelSecIsFolderIgnoringOwnership(&folderRef, &ignoring);
    if (err == noErr && ignoring) err = kToolErrUnsuitableFolder;
    if (err == noErr) err = TrelSecIsFolderIgnoringSetUID(&folderRef, &ignoring);
    if (err == noErr && ignoring) err = kToolErrUnsuitableFolder;
    return err;
}

// Replaces whatever stands at tool's path (found with lstat, so a symbolic
// link is removed, not followed) by a fresh copy of the template.
OSStatus CopyTemplateOver(CFURLRef templateTool, CFURLRef tool) {
    OSStatus err = noErr;
    char templatePath[kPathBufferSize];
    char toolPath[kPathBufferSize];
    struct stat sb;

    err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(
        templateTool, true, (UInt8 *)templatePath, sizeof(templatePath)));
    if (err == noErr) {
        err = CFQErrorBoolean(
            CFURLGetFileSystemRepresentation(tool, true, (UInt8 *)toolPath, sizeof(toolPath)));
    }
    if (err == noErr && lstat(toolPath, &sb) == 0) {
        err = TrelUNIXErrno(unlink(toolPath));
        if (err == EPERM || err == EISDIR) err = TrelUNIXErrno(rmdir(toolPath));
    }
    if (err == noErr) err = TrelUNIXCopyFile(templatePath, toolPath);
    return err;
}

// No valid copy anywhere: install one into the user's folder (unless one
// turned valid there meanwhile).
OSStatus InstallHelperTool(CFURLRef templateTool, OSType folderType, CFStringRef subFolderName,
                           CFStringRef toolName, CFURLRef *tool) {
    OSStatus err = noErr;
    CFURLRef installed = NULL;
    Boolean looksOK = false;

    err = CheckUserFolderIsSuitable(folderType);
    if (err == noErr) {
        err = CopyHelperToolURL(kUserDomain, folderType, subFolderName, toolName, kCreateFolder,
                                &installed);
    }
    if (err == noErr) err = CheckHelperTool(templateTool, installed, &looksOK);
    if (err == noErr && !looksOK) err = CopyTemplateOver(templateTool, installed);
    if (err == noErr) {
        *tool = installed;  // the caller releases it
    } else {
        CFQRelease(installed);
    }
    return err;
}

}  // namespace

OSStatus TrelSecCopyHelperToolURLAndCheck(CFURLRef templateTool, OSType folderType,
                                          CFStringRef subFolderName, CFStringRef toolName,
                                          CFURLRef *tool) {
    TrelAssert(templateTool != NULL);
    TrelAssert(toolName != NULL);
    TrelAssert(tool != NULL);
    TrelAssert(*tool == NULL);
    OSStatus err = noErr;

    *tool = CreateURLToFirstValidHelperTool(templateTool, folderType, subFolderName, toolName);
    if (*tool == NULL) {
        err = InstallHelperTool(templateTool, folderType, subFolderName, toolName, tool);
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
