// readroot-tool: a helper tool with one command, "open": opens a file as root
// and passes the descriptor back. Request: "CommandName" = "open", "Path" =
// an absolute path. Right: tessaline.example.readroot.open.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tessaline/tessaline.h>
#include <unistd.h>

// [tool-command]
static OSStatus OpenCommand(AuthorizationRef auth, CFDictionaryRef request,
                            CFDictionaryRef *response) {
    AuthorizationItem right = {"tessaline.example.readroot.open", 0, NULL, 0};
    AuthorizationRights rights = {1, &right};
    const AuthorizationFlags flags =
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;
    CFTypeRef pathString = CFDictionaryGetValue(request, CFSTR("Path"));
    char path[1024];
    int fd = -1;
    struct stat info;
    CFNumberRef fdNumber = NULL;
    CFArrayRef fds = NULL;
    OSStatus err = 0;

    if (pathString == NULL || CFGetTypeID(pathString) != CFStringGetTypeID() ||
        !CFStringGetCString((CFStringRef)pathString, path, sizeof(path), kCFStringEncodingUTF8) ||
        path[0] != '/') {
        return paramErr;
    }
    // Asks the user (password prompt with the right's description) unless
    // the policy allows it or a recent authentication still holds.
    err = AuthorizationCopyRights(auth, &rights, NULL, flags, NULL);
    // Root only for the open itself; the dispatcher lowers it again anyway.
    if (err == 0) err = TrelSecSetPrivilegedEUID();
    if (err == 0) {
        // No blocking on a FIFO, no side effects of a terminal.
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) err = errno;
        (void)TrelSecTemporarilySetNonPrivilegedEUID();
    }
    // Only regular files, checked on the descriptor that was opened.
    if (err == 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) err = EINVAL;
    if (err == 0) {
        fdNumber = CFNumberCreate(NULL, kCFNumberIntType, &fd);
        err = CFQError(fdNumber);
    }
    if (err == 0) {
        fds = CFArrayCreate(NULL, (const void **)&fdNumber, 1, &kCFTypeArrayCallBacks);
        err = CFQError(fds);
    }
    if (err == 0) {
        const void *keys[] = {kTrelSecFileDescriptorsKey};
        const void *values[] = {fds};
        *response = CFDictionaryCreate(NULL, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks);
        err = CFQError(*response);
    }
    // Once in the response, the descriptor is the dispatcher's to send and close.
    if (err != 0 && fd >= 0) close(fd);
    CFQRelease(fds);
    CFQRelease(fdNumber);
    return err;
}
// [tool-command]

// [tool-main]
static const TrelSecCommandTableEntry kCommands[] = {
    {"open", OpenCommand},
    {NULL, NULL},
};

int main(int argc, char **argv) {
    return TrelSecRunHelperToolWithCommandTable(argc, argv, kCommands);
}
// [tool-main]
