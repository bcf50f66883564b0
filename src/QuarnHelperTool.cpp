#include "QuarnHelperTool.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelUNIX.h"

// ==== The daemon command ========================================================================

// Rules CommandProc keeps:
// - The request is checked in full before anything else happens: a command
//   other than exactly "load" or "unload", or a daemon name that is empty or
//   holds "/" or U+0000, is paramErr with no prompt, nothing printed and
//   nothing run. With ".plist" appended such a name always names a file
//   directly inside /Library/LaunchDaemons.
// - Root is taken only after the right was obtained, and given back before
//   returning on every path that took it: group first (root is needed to
//   change it), then user. The restored IDs are read back and asserted, so a
//   drop that silently failed can never leave root behind.
// - It never produces a response dictionary.

namespace {

const char *const kRightName = "com.corvane.hsq.Tessaline.TrelSecurity.TestTool";
const AuthorizationFlags kAuthFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;

// A daemon name: a non-empty string without "/" or U+0000.
bool IsValidDaemonName(CFStringRef name) {
    CFIndex length = CFStringGetLength(name);
    if (length == 0) return false;
    for (CFIndex i = 0; i < length; i++) {
        UniChar ch = CFStringGetCharacterAtIndex(name, i);
        if (ch == '/' || ch == 0) return false;
    }
    return true;
}

// Sets the real, effective and saved IDs back to the ones saved before the
// command took root, and proves it did.
void RestoreIdentity(uid_t savedUID, gid_t savedGID) {
    int junk;
    int ignored;
    uid_t ruid = (uid_t)-1, euid = (uid_t)-1, suid = (uid_t)-1;
    gid_t rgid = (gid_t)-1, egid = (gid_t)-1, sgid = (gid_t)-1;

    // The results are proved below by reading the IDs back.
    ignored = setgid(savedGID);
    ignored = setuid(savedUID);
    (void)ignored;
    junk = getresgid(&rgid, &egid, &sgid);
    TrelAssert(junk == 0);
    TrelAssert(rgid == savedGID && egid == savedGID && sgid == savedGID);
    junk = getresuid(&ruid, &euid, &suid);
    TrelAssert(junk == 0);
    TrelAssert(ruid == savedUID && euid == savedUID && suid == savedUID);
}

}  // namespace

OSStatus CommandProc(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *result) {
    OSStatus err;
    CFTypeRef command;
    CFTypeRef daemonName;
    const char *word = NULL;
    AuthorizationItem right = {kRightName, 0, NULL, 0};
    AuthorizationRights rights = {1, &right};
    uid_t savedUID;
    gid_t savedGID;
    CFStringRef pathString = NULL;
    CFIndex pathLength = 0;
    int ignored;
    CFIndex byteCount = 0;
    char *path = NULL;
    const char *arguments[4];

    TrelAssert(auth != NULL);
    TrelAssert(request != NULL);
    TrelAssert(result != NULL);
    TrelAssert(*result == NULL);
    TrelAssert(geteuid() == getuid());

    // The whole request is checked before any of it is used: a caller who
    // sends a bad one gets paramErr without a prompt or a privileged step.
    command = CFDictionaryGetValue(request, CFSTR("CommandName"));
    if (command == NULL || CFGetTypeID(command) != CFStringGetTypeID()) return paramErr;
    if (CFEqual(command, CFSTR("load"))) {
        word = "load";
    } else if (CFEqual(command, CFSTR("unload"))) {
        word = "unload";
    } else {
        return paramErr;
    }
    daemonName = CFDictionaryGetValue(request, CFSTR("DaemonPList"));
    if (daemonName == NULL || CFGetTypeID(daemonName) != CFStringGetTypeID() ||
        !IsValidDaemonName((CFStringRef)daemonName)) {
        return paramErr;
    }

    err = AuthorizationCopyRights(auth, &rights, NULL, kAuthFlags, NULL);
    if (err != 0) return err;
    err = TrelSecSetPrivilegedEUID();
    if (err != 0) return err;

    savedUID = getuid();
    savedGID = getgid();
    // Cannot fail with effective user ID 0; RestoreIdentity proves the end state.
    ignored = setuid(0);
    ignored = setgid(0);
    (void)ignored;

    pathString = CFStringCreateWithFormat(kCFAllocatorDefault, NULL,
                                          CFSTR("/Library/LaunchDaemons/%@.plist"), daemonName);
    err = CFQError(pathString);
    if (err == 0) {
        pathLength = CFStringGetLength(pathString);
        // A string that does not convert whole (a lone UTF-16 surrogate) would
        // give a shortened path, without ".plist": refuse it.
        if (CFStringGetBytes(pathString, CFRangeMake(0, pathLength), kCFStringEncodingUTF8, 0,
                             false, NULL, 0, &byteCount) != pathLength) {
            err = kCFQErrBadData;
        }
    }
    if (err == 0) {
        path = (char *)malloc((size_t)byteCount + 1);
        if (path == NULL) err = memFullErr;
    }
    if (err == 0) {
        path[byteCount] = 0;
        (void)CFStringGetBytes(pathString, CFRangeMake(0, pathLength), kCFStringEncodingUTF8, 0,
                               false, (UInt8 *)path, byteCount, NULL);
        fprintf(stderr, "launchd plist path: %s\n", path);
        arguments[0] = "/bin/launchctl";
        arguments[1] = word;
        arguments[2] = path;
        arguments[3] = NULL;
        CFQRelease(pathString);
        pathString = NULL;
        err = AuthorizationExecuteWithPrivileges(auth, "/usr/bin/sudo", kAuthorizationFlagDefaults,
                                                 (char *const *)arguments, NULL);
    }
    free(path);
    CFQRelease(pathString);
    RestoreIdentity(savedUID, savedGID);

    TrelAssert(*result == NULL);
    return err;
}

// ==== Tool entry ================================================================================

// The tool's whole life: copy the privileged authorization reference before
// anything inherited is touched, sanitize the inherited state (descriptors 0
// to 2 stay: the protocol channel and the diagnostics), ignore SIGPIPE, then
// serve one request. The exit status is the result code of the outcome.
int main(int argc, char **argv) {
    OSStatus err;
    AuthorizationRef auth;

    auth = TrelSecHelperToolCopyAuthRef();

    err = TrelSecDestroyInheritedEnvironment(4, argv);
    if (err != 0) {
        fprintf(stderr, "TrelSecDestroyInheritedEnvironment error %d \n", (int)err);
    }
    if (err == 0) {
        err = TrelUNIXIgnoreSIGPIPE();
    }
    if (err != 0) {
        fprintf(stderr, "TrelUNIXIgnoreSIGPIPE error %d \n", (int)err);
    }
    if (err == 0) {
        // Ownership of auth passes to the helper-tool main. argv[0] now holds
        // the running executable's path.
        err = TrelSecHelperToolMain(0, 1, auth, CommandProc, argc, (const char **)argv);
    }
    return TrelSecErrorToHelperToolResult(err);
}
