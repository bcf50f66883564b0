// readroot-c: prints a file that only root can read, through readroot-tool-c:
//     readroot-c PATH
// The tool opens the file as root and passes the descriptor back; this
// program reads it with its own, unprivileged, identity. Written with the C
// interface (readroot.cpp: the same in C++).
#include <signal.h>
#include <stdio.h>
#include <tessaline/tessaline.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    OSStatus err;
    CFStringRef path = NULL;
    CFDictionaryRef request = NULL;
    CFURLRef tool = NULL;
    AuthorizationRef auth = NULL;
    CFDictionaryRef response = NULL;
    int fd = -1;
    char buffer[4096];
    ssize_t count;

    if (argc != 2) {
        fprintf(stderr, "usage: readroot-c PATH\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    path = CFStringCreateWithCString(NULL, argv[1], kCFStringEncodingUTF8);
    err = CFQError(path);
    if (err == 0) {
        const void *keys[] = {kTrelSecCommandNameKey, CFSTR("Path")};
        const void *values[] = {CFSTR("open"), path};
        request = CFDictionaryCreate(NULL, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
        err = CFQError(request);
    }
    if (err == 0) {
        // Installed set-user-ID root by tessaline_add_helper_tool.
        tool = CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)READROOT_C_TOOL,
                                                       sizeof(READROOT_C_TOOL) - 1, false);
        err = CFQError(tool);
    }
    if (err == 0) err = AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth);
    if (err == 0) err = TrelSecExecuteRequestInHelperTool(tool, auth, request, &response);
    if (err == 0) err = TrelSecGetErrorFromResponse(response);
    // [read-descriptor-c]
    // The descriptors arrive renumbered for this process, listed in the
    // response, which owns them; taken out, this one is the program's.
    if (err == 0) err = TrelSecResponseTakeDescriptor(&response, 0, &fd);
    while (err == 0 && (count = read(fd, buffer, sizeof(buffer))) > 0) {
        fwrite(buffer, 1, (size_t)count, stdout);
    }
    if (fd >= 0) close(fd);
    // [read-descriptor-c]
    if (err != 0) fprintf(stderr, "readroot: %d %s\n", (int)err, StatusMeaning(err));

    TrelSecReleaseResponseAndDescriptors(response);
    if (auth != NULL) AuthorizationFree(auth, kAuthorizationFlagDefaults);
    CFQRelease(tool);
    CFQRelease(request);
    CFQRelease(path);
    return err == 0 ? 0 : 1;
}
