// Test program: runs one request in a helper tool with a given authorization,
// as an application would, but under a resource limit it sets itself just
// before the tool starts (a caller starving the tool's policy read).
//
//   auth_tool_driver <KIND:VALUE> <tool path> <hex form> <command> [KEY VALUE]...
//
// KIND:VALUE as StarveLimit.h reads it (a bare number is a data limit).
//
// The request is {"CommandName": command, KEY: VALUE...} (string values).
// Prints "status=<Status>" (the exchange's, else the command's).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Authorization.h"
#include "StarveLimit.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"

int main(int argc, char **argv) {
    AuthorizationExternalForm form;
    AuthorizationRef auth = NULL;
    CFDictionaryRef response = NULL;
    if (argc < 5 || (argc - 5) % 2 != 0) return 90;
    const char *hex = argv[3];
    if (strlen(hex) != 2 * kAuthorizationExternalFormLength) return 91;
    for (int i = 0; i < kAuthorizationExternalFormLength; i++) {
        unsigned value;
        if (sscanf(hex + 2 * i, "%2x", &value) != 1) return 91;
        form.bytes[i] = (char)value;
    }
    if (AuthorizationCreateFromExternalForm(&form, &auth) != 0) return 92;
    CFMutableDictionaryRef request = CFDictionaryCreateMutable(
        NULL, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef command = CFStringCreateWithCString(NULL, argv[4], kCFStringEncodingUTF8);
    CFDictionarySetValue(request, CFSTR("CommandName"), command);
    for (int i = 5; i + 1 < argc; i += 2) {
        CFStringRef key = CFStringCreateWithCString(NULL, argv[i], kCFStringEncodingUTF8);
        CFStringRef value = CFStringCreateWithCString(NULL, argv[i + 1], kCFStringEncodingUTF8);
        CFDictionarySetValue(request, key, value);
        CFQRelease(key);
        CFQRelease(value);
    }
    CFURLRef tool = CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)argv[2],
                                                            (CFIndex)strlen(argv[2]), false);
    if (!StarveLimit(argv[1])) return 93;
    OSStatus status = TrelSecExecuteRequestInHelperTool(tool, auth, request, &response);
    if (status == 0) status = TrelSecGetErrorFromResponse(response);
    printf("status=%d\n", (int)status);
    return 0;
}
