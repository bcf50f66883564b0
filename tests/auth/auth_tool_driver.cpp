// Test program: runs one request in a helper tool with a given authorization,
// as an application would, but under a data limit it sets itself just before
// the tool starts (a caller starving the tool's policy read).
//
//   auth_tool_driver <data bytes> <tool path> <hex form> <command> [KEY VALUE]...
//
// The request is {"CommandName": command, KEY: VALUE...} (string values).
// Prints "status=<Status>" (the exchange's, else the command's).
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "Authorization.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"

int main(int argc, char **argv) {
    AuthorizationExternalForm form;
    AuthorizationRef auth = NULL;
    CFDictionaryRef response = NULL;
    if (argc < 5 || (argc - 5) % 2 != 0) return 90;
    long limit = atol(argv[1]);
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
    // Freed heap stays ours, so the exchange itself still finds memory.
    (void)mallopt(M_MMAP_THRESHOLD, 64 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
    free(malloc(16 << 20));
    struct rlimit data = {(rlim_t)limit, (rlim_t)limit};
    if (setrlimit(RLIMIT_DATA, &data) != 0) return 93;
    OSStatus status = TrelSecExecuteRequestInHelperTool(tool, auth, request, &response);
    if (status == 0) status = TrelSecGetErrorFromResponse(response);
    printf("status=%d\n", (int)status);
    return 0;
}
