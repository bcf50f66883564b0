// TrelSecurity, the application's side in socket mode: the request goes to
// the tool's socket, where the service manager starts a copy of the tool for
// the connection, instead of to a set-user-ID copy that the client starts.
//
// Guarantees:
// - The socket is used only when the path is a socket owned by root, found
//   with lstat (a link is never followed) in the root-owned socket folder.
// - The exchange is the one a set-user-ID start sees: the authorization's
//   external form, the request, the half-close, the response with its
//   descriptors. Only the first byte carries more: the client's standard
//   error (where the tool's diagnostics go in both modes) and, when the
//   client has one, its controlling terminal (where the person is asked).
// - The call returns only once the tool has closed the connection, that is,
//   has finished, as it returns after reaping the tool in set-user-ID mode.
// - A tool that goes away without answering gives kToolErrFailed: in
//   set-user-ID mode every way of ending without an answer has exit code 4,
//   which is what this mode cannot read.
#include "TrelSecurityClientSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "SystemCalls.h"
#include "TrelAssert.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

#ifndef TESSALINE_TOOL_SOCKETDIR
#error "TESSALINE_TOOL_SOCKETDIR must be defined by the build"
#endif

namespace {

// The last component of the tool's path.
bool ToolName(const char *toolPath, char *name, size_t size) {
    const char *slash = strrchr(toolPath, '/');
    const char *base = slash != NULL ? slash + 1 : toolPath;
    size_t length = strlen(base);
    if (length == 0 || length + 1 > size || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        return false;
    }
    memcpy(name, base, length + 1);
    return true;
}

// Sends the external form with the descriptors on its first byte.
OSStatus SendForm(int fd, const AuthorizationExternalForm *extAuth, const int *passed,
                  int passedCount) {
    union {
        struct cmsghdr align;
        char space[CMSG_SPACE(sizeof(int) * 2)];
    } control;
    struct iovec iov = {(void *)extAuth, 1};
    struct msghdr msg;
    ssize_t sent;

    memset(&msg, 0, sizeof(msg));
    memset(&control, 0, sizeof(control));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)passedCount);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)passedCount);
    memcpy(CMSG_DATA(c), passed, sizeof(int) * (size_t)passedCount);
    do {
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return SysStreamErrno();
    TrelAssert(sent == 1);
    return TrelUNIXWrite(fd, extAuth->bytes + 1, sizeof(*extAuth) - 1, NULL);
}

// Reads until the tool closes the connection; what it might still send is
// not part of the exchange.
void WaitForClose(int fd) {
    char discard[256];
    ssize_t got;
    do {
        got = read(fd, discard, sizeof(discard));
    } while (got > 0 || (got < 0 && errno == EINTR));
}

// The controlling terminal as its own device node (the root side checks the
// node's owner, which /dev/tty does not show): one of the standard
// descriptors when it is that terminal, else its node under /dev/pts. -1
// when there is no controlling terminal or it cannot be reached so.
int OpenControllingTerminal(void) {
    unsigned int device = 0;
    struct stat sb;
    int found = -1;
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return -1;
    if (ioctl(tty, TIOCGDEV, &device) != 0) device = 0;
    SysCloseOwned(&tty);
    if (device == 0) return -1;
    for (int fd = 0; fd <= 2 && found < 0; fd++) {
        if (isatty(fd) && fstat(fd, &sb) == 0 && sb.st_rdev == (dev_t)device) {
            found = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
    }
    if (found < 0 && major(device) >= 136 && major(device) <= 143) {  // Unix98 pseudo-terminals
        char path[32];
        snprintf(path, sizeof(path), "/dev/pts/%u", (major(device) - 136) * 256 + minor(device));
        found = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (found >= 0 && (fstat(found, &sb) != 0 || sb.st_rdev != (dev_t)device)) {
            SysCloseOwned(&found);
        }
    }
    return found;
}

OSStatus Exchange(int fd, const AuthorizationExternalForm *extAuth, CFDictionaryRef request,
                  CFDictionaryRef *response) {
    int passed[2] = {-1, -1};
    int passedCount = 0;
    int devNull = -1;
    int terminal = OpenControllingTerminal();

    if (fcntl(STDERR_FILENO, F_GETFD) >= 0) {
        passed[passedCount++] = STDERR_FILENO;
    } else {
        devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0) passed[passedCount++] = devNull;
    }
    if (terminal >= 0 && passedCount == 1) passed[passedCount++] = terminal;

    OSStatus err = passedCount == 0 ? EBADF : SendForm(fd, extAuth, passed, passedCount);
    if (terminal >= 0) SysCloseOwned(&terminal);
    if (devNull >= 0) SysCloseOwned(&devNull);
    if (err == noErr) err = WriteDictionaryToDescriptor(request, fd);
    if (err == noErr) {
        err = TrelUNIXErrno(shutdown(fd, SHUT_WR));
    } else {
        // The tool must see the end of the request whatever went wrong, or
        // both would wait for ever.
        (void)shutdown(fd, SHUT_WR);
    }
    if (err == noErr) err = CopyDictionaryTranslatingDescriptors(fd, response);
    WaitForClose(fd);
    return err;
}

}  // namespace

bool TrelSecCopyHelperToolSocketPath(const char *toolPath, char *socketPath, size_t size) {
    char name[256];
    struct stat sb;
    if (!ToolName(toolPath, name, sizeof(name))) return false;
    int length = snprintf(socketPath, size, "%s/%s.socket", TESSALINE_TOOL_SOCKETDIR, name);
    if (length < 0 || (size_t)length >= size || (size_t)length >= sizeof(sockaddr_un::sun_path)) {
        return false;
    }
    return lstat(socketPath, &sb) == 0 && S_ISSOCK(sb.st_mode) && sb.st_uid == 0;
}

Boolean TrelSecHelperToolHasSocket(const char *toolPath) {
    char socketPath[sizeof(sockaddr_un::sun_path)];
    return TrelSecCopyHelperToolSocketPath(toolPath, socketPath, sizeof(socketPath));
}

OSStatus ExecuteRequestOverSocket(const char *socketPath, const AuthorizationExternalForm *extAuth,
                                  CFDictionaryRef request, CFDictionaryRef *response,
                                  bool *connected) {
    struct sockaddr_un address;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    OSStatus err = TrelUNIXErrno(fd);

    *connected = false;
    if (err == noErr) {
        memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        TrelAssert(strlen(socketPath) < sizeof(address.sun_path));
        strcpy(address.sun_path, socketPath);
        do {
            err = TrelUNIXErrno(connect(fd, (struct sockaddr *)&address, sizeof(address)));
        } while (err == EINTR);
    }
    if (err == noErr) {
        *connected = true;
        err = Exchange(fd, extAuth, request, response);
        // Gone without an answer: the exit code 4 of every such end.
        if (err == EPIPE) err = kToolErrFailed;
    }
    if (fd >= 0) SysCloseOwned(&fd);
    if (err == noErr && *response == NULL) err = kToolErrFailed;
    return err;
}
