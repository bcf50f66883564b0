// A helper tool built on the command table, as a developer would write one:
// one command, "touch", that asks for the right test.table.touch and then,
// as root, opens (creating) the file named by "Path". Its tests watch that
// file: a right the policy denies must never reach the open.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "TrelCFQ.h"
#include "TrelSecCommandTable.h"
#include "TrelSecurity.h"

namespace {

OSStatus TouchCommand(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *) {
    AuthorizationItem right = {"test.table.touch", 0, NULL, 0};
    AuthorizationRights rights = {1, &right};
    CFTypeRef pathString = CFDictionaryGetValue(request, CFSTR("Path"));
    char path[256];
    if (pathString == NULL || CFGetTypeID(pathString) != CFStringGetTypeID() ||
        !CFStringGetCString((CFStringRef)pathString, path, sizeof(path), kCFStringEncodingUTF8) ||
        path[0] != '/') {
        return paramErr;
    }
    OSStatus err = AuthorizationCopyRights(
        auth, &rights, NULL, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights,
        NULL);
    if (err == 0) err = TrelSecSetPrivilegedEUID();
    if (err == 0) {
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) err = errno;
        if (fd >= 0) close(fd);
        (void)TrelSecTemporarilySetNonPrivilegedEUID();
    }
    return err;
}

const TrelSecCommandTableEntry kCommands[] = {
    {"touch", TouchCommand},
    {NULL, NULL},
};

}  // namespace

int main(int argc, char **argv) {
    return TrelSecRunHelperToolWithCommandTable(argc, argv, kCommands);
}
