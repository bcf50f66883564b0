#include "TrelSecCommandTable.h"

#include <string.h>

#include "TrelAssert.h"
#include "TrelSecHelperTool.h"

// Rules kept here:
// - A name matches only as a whole: the request's string must convert to
//   UTF-8 completely, fit kMaximumCommandNameBytes, hold no U+0000 (which
//   would make a prefix look like a whole name) and equal the row's bytes.
// - An unknown or malformed name calls nothing and produces no response.
// - A row's right is obtained before its procedure runs, with the effective
//   user ID still the real one; a refusal calls nothing and produces no
//   response, and its Status is the command's.
// - No allocation: the tool runs under a small data limit.

namespace {

enum { kMaximumCommandNameBytes = 255 };

// The table TrelSecRunHelperToolWithCommandTable serves. A command procedure
// takes no context, and a process serves one request, so one table per
// process is all there is.
const TrelSecCommandTableEntry *gCommandTable = NULL;

// Converts name into buffer (zero-terminated); false when it does not
// convert whole, does not fit, or holds U+0000.
bool CopyCommandName(CFStringRef name, char (&buffer)[kMaximumCommandNameBytes + 1]) {
    CFIndex length = CFStringGetLength(name);
    CFIndex byteCount = 0;

    if (CFStringGetBytes(name, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                         (UInt8 *)buffer, kMaximumCommandNameBytes, &byteCount) != length) {
        return false;
    }
    TrelAssert(byteCount >= 0 && byteCount <= kMaximumCommandNameBytes);
    buffer[byteCount] = 0;
    return strlen(buffer) == (size_t)byteCount;
}

OSStatus DispatchThroughProcessTable(AuthorizationRef auth, CFDictionaryRef request,
                                     CFDictionaryRef *response) {
    return TrelSecDispatchCommandTable(gCommandTable, auth, request, response);
}

}  // namespace

OSStatus TrelSecDispatchCommandTable(const TrelSecCommandTableEntry commandTable[],
                                     AuthorizationRef auth, CFDictionaryRef request,
                                     CFDictionaryRef *response) {
    CFTypeRef name;
    char nameBytes[kMaximumCommandNameBytes + 1];
    const TrelSecCommandTableEntry *entry;

    TrelAssert(commandTable != NULL);
    TrelAssert(request != NULL);
    TrelAssert(response != NULL);
    TrelAssert(*response == NULL);

    name = CFDictionaryGetValue(request, kTrelSecCommandNameKey);
    if (name == NULL || CFGetTypeID(name) != CFStringGetTypeID() ||
        !CopyCommandName((CFStringRef)name, nameBytes)) {
        return paramErr;
    }
    for (entry = commandTable; entry->commandName != NULL; entry++) {
        TrelAssert(entry->proc != NULL);
        if (strcmp(entry->commandName, nameBytes) == 0) {
            OSStatus err = noErr;
            if (entry->rightName != NULL) err = TrelSecCheckCommandRight(auth, entry->rightName);
            if (err == noErr) err = entry->proc(auth, request, response);
            return err;
        }
    }
    return paramErr;
}

OSStatus TrelSecCheckCommandRight(AuthorizationRef auth, const char *rightName) {
    TrelAssert(rightName != NULL);
    AuthorizationItem right = {rightName, 0, NULL, 0};
    AuthorizationRights rights = {1, &right};
    const AuthorizationFlags flags =
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;
    // A tool started without an authorization (NULL) holds no right.
    if (auth == NULL) return errAuthorizationInvalidRef;
    return AuthorizationCopyRights(auth, &rights, NULL, flags, NULL);
}

int TrelSecRunHelperToolWithCommandTable(int argc, char **argv,
                                         const TrelSecCommandTableEntry commandTable[]) {
    TrelAssert(commandTable != NULL);
    TrelAssert(gCommandTable == NULL);
    gCommandTable = commandTable;
    return TrelSecRunHelperTool(argc, argv, DispatchThroughProcessTable);
}
