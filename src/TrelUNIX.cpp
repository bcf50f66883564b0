#include "TrelUNIX.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "SystemCalls.h"
#include "TrelAssert.h"

// ==== Errno conversion, exact I/O, descriptor copy and passing ==================================

// Rules kept here (the first three by the system-call base, through which
// every transfer below goes):
// - EINTR never leaves these operations: the interrupted call is repeated.
// - Every read asks for exactly the bytes still missing; nothing is buffered
//   ahead, so a descriptor message may follow a frame on the same socket.
// - End of file before the count is complete is EPIPE, and so is a peer that
//   reset the connection (ECONNRESET): either way the other end has gone.
// - A descriptor message is one 'D' byte with one SCM_RIGHTS descriptor; a
//   received message failing any check is EINVAL, and every descriptor that
//   arrived with it is closed (no caller is handed it, so it would leak).

namespace {

// The data byte of every descriptor message; the receiver insists on it.
const char kDummyData = 'D';

}  // namespace

// The module's public name for the one conversion in the system-call base.
OSStatus TrelUNIXErrno(int result) {
    return result < 0 ? SysErrno() : noErr;
}

// Exact I/O has its one home in the system-call base (SysReadFully,
// SysWriteFully keep the rules above); these are its names in this module's
// interface, with the module's own precondition on the buffer.
OSStatus TrelUNIXRead(int fd, void *buf, size_t bufSize, size_t *bytesRead) {
    TrelAssert(buf != NULL);
    return SysReadFully(fd, buf, bufSize, bytesRead);
}

OSStatus TrelUNIXWrite(int fd, const void *buf, size_t bufSize, size_t *bytesWritten) {
    TrelAssert(buf != NULL);
    return SysWriteFully(fd, buf, bufSize, bytesWritten);
}

OSStatus TrelUNIXCopyDescriptorToDescriptor(int source, int dest) {
    // One block for a stream of any length; on the heap, since the tool's
    // stack is better kept small.
    enum { kBufferSize = 65536 };
    OSStatus err = noErr;
    char *buffer = NULL;
    bool done = false;

    TrelAssert(source >= 0);
    TrelAssert(dest >= 0);

    buffer = (char *)malloc(kBufferSize);
    if (buffer == NULL) err = ENOMEM;

    while ((err == noErr) && !done) {
        size_t bytesRead = 0;
        err = TrelUNIXRead(source, buffer, kBufferSize, &bytesRead);
        if (err == EPIPE) {
            // End of file: the partial (possibly empty) block ends the copy.
            done = true;
            err = TrelUNIXWrite(dest, buffer, bytesRead, NULL);
        } else if (err == noErr) {
            err = TrelUNIXWrite(dest, buffer, kBufferSize, NULL);
        }
    }
    free(buffer);
    return err;
}

OSStatus TrelUNIXWriteDescriptor(int fd, int fdToWrite) {
    OSStatus err = noErr;
    struct iovec iov;
    struct msghdr msg;
    union {
        struct cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    struct cmsghdr *cmsg = NULL;
    bool sent = false;

    TrelAssert(fd >= 0);
    TrelAssert(fdToWrite >= 0);

    memset(&msg, 0, sizeof(msg));
    memset(&control, 0, sizeof(control));
    iov.iov_base = (void *)&kDummyData;
    iov.iov_len = sizeof(kDummyData);
    msg.msg_name = NULL;
    msg.msg_namelen = 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof(control.space);
    msg.msg_flags = 0;
    cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &fdToWrite, sizeof(int));

    while ((err == noErr) && !sent) {
        ssize_t bytesSent = sendmsg(fd, &msg, 0);
        if (bytesSent == 1) {
            sent = true;
        } else {
            TrelAssert(bytesSent == -1);
            err = SysStreamErrno();
        }
    }
    return err;
}

namespace {

// Closes every descriptor the kernel installed with a received message that
// is being refused. The kernel writes only whole descriptors into the control
// buffer (dropping what does not fit, with MSG_CTRUNC), and cmsg_len covers
// exactly what it wrote.
void CloseReceivedDescriptors(struct msghdr *msg) {
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg != NULL; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if ((cmsg->cmsg_level == SOL_SOCKET) && (cmsg->cmsg_type == SCM_RIGHTS) &&
            (cmsg->cmsg_len >= CMSG_LEN(0))) {
            const unsigned char *controlEnd =
                (const unsigned char *)msg->msg_control + msg->msg_controllen;
            const unsigned char *data = CMSG_DATA(cmsg);
            size_t fdCount = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < fdCount; i++) {
                int receivedFD = -1;
                if (data + (i + 1) * sizeof(int) > controlEnd) break;
                memcpy(&receivedFD, data + i * sizeof(int), sizeof(int));
                if (receivedFD >= 0) SysCloseOwned(&receivedFD);
            }
        }
    }
}

}  // namespace

OSStatus TrelUNIXReadDescriptor(int fd, int *fdRead) {
    OSStatus err = noErr;
    char data = 0;
    struct iovec iov;
    struct msghdr msg;
    // Room for exactly one descriptor: a second one in the same message, or
    // anything larger, is refused below.
    union {
        struct cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    bool received = false;

    TrelAssert(fd >= 0);
    TrelAssert(fdRead != NULL);
    TrelAssert(*fdRead == -1);

    while ((err == noErr) && !received) {
        ssize_t bytesReceived;

        memset(&msg, 0, sizeof(msg));
        memset(&control, 0, sizeof(control));
        iov.iov_base = &data;
        iov.iov_len = sizeof(data);
        msg.msg_name = NULL;
        msg.msg_namelen = 0;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof(control.space);
        msg.msg_flags = 0;

        bytesReceived = recvmsg(fd, &msg, 0);
        if (bytesReceived == 1) {
            struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
            int receivedFD = -1;

            received = true;
            if (data != kDummyData) {
                err = EINVAL;
            } else if (msg.msg_flags != 0) {
                err = EINVAL;  // truncated data or control: something was dropped
            } else if ((msg.msg_controllen == 0) || (cmsg == NULL)) {
                err = EINVAL;
            } else if (msg.msg_controllen != CMSG_SPACE(sizeof(int))) {
                err = EINVAL;
            } else if (cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
                err = EINVAL;
            } else if (cmsg->cmsg_level != SOL_SOCKET) {
                err = EINVAL;
            } else if (cmsg->cmsg_type != SCM_RIGHTS) {
                err = EINVAL;
            } else {
                memcpy(&receivedFD, CMSG_DATA(cmsg), sizeof(int));
                if (receivedFD < 0) err = EINVAL;
            }
            if (err == noErr) {
                *fdRead = receivedFD;
            } else {
                CloseReceivedDescriptors(&msg);
            }
        } else if (bytesReceived == 0) {
            err = EPIPE;
        } else {
            TrelAssert(bytesReceived == -1);
            err = SysStreamErrno();
        }
    }
    TrelAssert((err == noErr) == (*fdRead >= 0));
    return err;
}

// ==== SIGPIPE and the executable's path =========================================================

// SIGPIPE: a write to a peer that has gone must come back as EPIPE from the
// transport instead of ending the process. The handler alone changes; the mask
// and flags read back are installed unchanged.
OSStatus TrelUNIXIgnoreSIGPIPE(void) {
    OSStatus err;
    struct sigaction action;

    memset(&action, 0, sizeof(action));
    err = TrelUNIXErrno(sigaction(SIGPIPE, NULL, &action));
    if (err == noErr) {
        action.sa_handler = SIG_IGN;
        err = TrelUNIXErrno(sigaction(SIGPIPE, &action, NULL));
    }
    return err;
}

namespace {

// The executable's path. Linux has no dynamic-linker symbol for it: the
// kernel's own record (/proc/self/exe) names the file that is running, not a
// path the caller chose. Only where /proc cannot be read do we fall back to
// the path the process was started with (AT_EXECFN from the auxiliary
// vector), resolved with realpath. Contract: 0 with the path; -1 with the
// size needed in *execPathSize (execPath untouched); otherwise an errno.
int CopyKernelExecutablePath(char *resolved, size_t resolvedSize) {
    int err;
    ssize_t length;

    length = readlink("/proc/self/exe", resolved, resolvedSize);
    if (length < 0) {
        err = SysErrno();
    } else if ((size_t)length >= resolvedSize) {
        err = ENAMETOOLONG;  // readlink truncates silently
    } else {
        resolved[length] = 0;
        err = noErr;
    }
    return err;
}

int CopyStartedExecutablePath(char *resolved) {
    int err;
    const char *execFn;

    execFn = (const char *)getauxval(AT_EXECFN);
    if (execFn == NULL) {
        err = ENOENT;
    } else if (realpath(execFn, resolved) == NULL) {
        err = SysErrno();
    } else {
        err = noErr;
    }
    return err;
}

}  // namespace

int TrelGetExecutablePath(char *execPath, uint32_t *execPathSize) {
    int err;
    char resolved[PATH_MAX];
    size_t sizeNeeded;

    TrelAssert(execPath != NULL);
    TrelAssert(execPathSize != NULL);

    err = CopyKernelExecutablePath(resolved, sizeof(resolved));
    if (err != noErr) {
        err = CopyStartedExecutablePath(resolved);
    }
    if (err == noErr) {
        sizeNeeded = strlen(resolved) + 1;
        if (sizeNeeded <= *execPathSize) {
            memcpy(execPath, resolved, sizeNeeded);
        } else {
            err = -1;
        }
        *execPathSize = (uint32_t)sizeNeeded;
    }
    return err;
}

// ==== File copy =================================================================================

// A new copy gets the source's permission bits without set-user-ID,
// set-group-ID, sticky and the write bits of group and others, exactly,
// whatever the umask: a copy that is to run as root must never be writable
// by anyone but its owner, not even for a moment after its creation. An
// existing dest keeps its mode. The copy keeps the source's access and
// modification times to the microsecond. The
// source's mode and times come from the descriptor that is copied, and the
// times are set through the destination's descriptor, so a rename of either
// path meanwhile cannot mix two files.
OSStatus TrelUNIXCopyFile(const char *source, const char *dest) {
    TrelAssert(source != NULL);
    TrelAssert(dest != NULL);
    OSStatus err;
    int sourceFD = -1;
    int destFD = -1;
    struct stat sb;

    sourceFD = open(source, O_RDONLY | O_CLOEXEC);
    err = TrelUNIXErrno(sourceFD);
    if (err == noErr) err = TrelUNIXErrno(fstat(sourceFD, &sb));
    if (err == noErr) {
        // Created with at most these bits (the umask can only take more
        // away), then given exactly these.
        mode_t mode = sb.st_mode & 0755;
        destFD = open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (destFD >= 0) {
            err = TrelUNIXErrno(fchmod(destFD, mode));
        } else if (errno == EEXIST) {
            destFD = open(dest, O_WRONLY | O_TRUNC | O_CLOEXEC);
            err = TrelUNIXErrno(destFD);
        } else {
            err = TrelUNIXErrno(destFD);
        }
    }
    if (err == noErr) err = TrelUNIXCopyDescriptorToDescriptor(sourceFD, destFD);
    if (err == noErr) {
        struct timespec times[2];
        times[0].tv_sec = sb.st_atim.tv_sec;
        times[0].tv_nsec = (sb.st_atim.tv_nsec / 1000) * 1000;  // microseconds, truncated
        times[1].tv_sec = sb.st_mtim.tv_sec;
        times[1].tv_nsec = (sb.st_mtim.tv_nsec / 1000) * 1000;
        err = TrelUNIXErrno(futimens(destFD, times));
    }
    SysCloseOwned(&sourceFD);
    if (destFD != -1) {
        // A written file's close can report a late write error: it counts.
        OSStatus closeErr = SysClose(destFD);
        if (err == noErr) err = closeErr;
    }
    return err;
}
