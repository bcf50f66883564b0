// Loads or unloads a system daemon through the installed Tessaline tool:
//     daemonctl-c load|unload NAME   (NAME: /Library/LaunchDaemons/NAME.plist)
// Prints the exchange's Status and the command's Status; exits 0 when both
// are 0. Written with the C interface (daemonctl.cpp: the same in C++).
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <tessaline/tessaline.h>

// [find-tool-c]
// A valid (root-owned, set-user-ID) copy of the installed tool: found in the
// standard folders, or else copied from the template into the user's folder,
// where it repairs itself on its first run.
static OSStatus CopyToolURL(CFURLRef *tool) {
    const char *templatePath = TESSALINE_HELPER_TOOL;
    CFURLRef templateURL = CFURLCreateFromFileSystemRepresentation(
        NULL, (const UInt8 *)templatePath, (CFIndex)strlen(templatePath), false);
    OSStatus err = CFQError(templateURL);
    if (err == 0) {
        err = TrelSecCopyHelperToolURLAndCheck(templateURL, kApplicationSupportFolderType,
                                               CFSTR("Tessaline"), CFSTR("QuarnHelperTool"), tool);
    }
    CFQRelease(templateURL);
    return err;
}
// [find-tool-c]

int main(int argc, char *argv[]) {
    OSStatus err;
    OSStatus commandErr = -1;
    CFStringRef command = NULL;
    CFStringRef name = NULL;
    CFDictionaryRef request = NULL;
    CFURLRef tool = NULL;
    AuthorizationRef auth = NULL;
    CFDictionaryRef response = NULL;

    if (argc != 3) {
        fprintf(stderr, "usage: daemonctl-c load|unload NAME\n");
        return 2;
    }
    // [run-request-c]
    // A tool that goes away early must show as EPIPE, not end this program.
    signal(SIGPIPE, SIG_IGN);
    command = CFStringCreateWithCString(NULL, argv[1], kCFStringEncodingUTF8);
    name = CFStringCreateWithCString(NULL, argv[2], kCFStringEncodingUTF8);
    err = CFQError(command);
    if (err == 0) err = CFQError(name);
    if (err == 0) {
        const void *keys[] = {CFSTR("CommandName"), CFSTR("DaemonPList")};
        const void *values[] = {command, name};
        request = CFDictionaryCreate(NULL, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
        err = CFQError(request);
    }
    if (err == 0) err = CopyToolURL(&tool);
    if (err == 0) err = AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth);
    if (err == 0) err = TrelSecExecuteRequestInHelperTool(tool, auth, request, &response);
    // The exchange worked; the command's own Status is in the response.
    if (err == 0) commandErr = TrelSecGetErrorFromResponse(response);

    printf("exchange: %d %s\n", (int)err, StatusMeaning(err));
    if (err == 0) printf("command:  %d %s\n", (int)commandErr, StatusMeaning(commandErr));

    // The response owns any descriptors it lists: both go together.
    TrelSecReleaseResponseAndDescriptors(response);
    if (auth != NULL) AuthorizationFree(auth, kAuthorizationFlagDefaults);
    CFQRelease(tool);
    CFQRelease(request);
    CFQRelease(name);
    CFQRelease(command);
    // [run-request-c]
    return (err == 0 && commandErr == 0) ? 0 : 1;
}
