// readroot-tool-c: a helper tool with one command, "open": opens a file as root
// and passes the descriptor back. Request: "CommandName" = "open", "Path" =
// an absolute path. Right: tessaline.example.readroot.open. Written with the C
// interface (readroot-tool.cpp: the same in C++).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tessaline/tessaline.h>
#include <unistd.h>

// [tool-command-c]
static OSStatus OpenCommand(AuthorizationRef auth, CFDictionaryRef request,
                            CFDictionaryRef *response) {
    CFTypeRef pathString = CFDictionaryGetValue(request, CFSTR("Path"));
    char path[1024];
    int fd = -1;
    struct stat info;
    OSStatus err = 0;

    (void)auth;  // the row names the right: the dispatcher obtained it already
    if (pathString == NULL || CFGetTypeID(pathString) != CFStringGetTypeID() ||
        !CFStringGetCString((CFStringRef)pathString, path, sizeof(path), kCFStringEncodingUTF8) ||
        path[0] != '/') {
        return paramErr;
    }
    // Root only for the open itself; the dispatcher lowers it again anyway.
    err = TrelSecSetPrivilegedEUID();
    if (err == 0) {
        // No blocking on a FIFO, no side effects of a terminal.
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) err = errno;
        (void)TrelSecTemporarilySetNonPrivilegedEUID();
    }
    // Only regular files, checked on the descriptor that was opened.
    if (err == 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) err = EINVAL;
    if (err != 0 && fd >= 0) close(fd);
    // The descriptor is the response's from here on, whatever the outcome.
    if (err == 0) err = TrelSecResponseAddDescriptor(response, fd);
    return err;
}
// [tool-command-c]

// [tool-main-c]
static const TrelSecCommandTableEntry kCommands[] = {
    {"open", OpenCommand, "tessaline.example.readroot.open"},
    {NULL, NULL, NULL},
};

int main(int argc, char **argv) {
    return TrelSecRunHelperToolWithCommandTable(argc, argv, kCommands);
}
// [tool-main-c]
