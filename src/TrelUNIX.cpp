#include "TrelUNIX.h"

#include "TrelAssert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ==== Errno conversion, exact I/O, descriptor copy and passing =================================



// ==== SIGPIPE and the executable's path =========================================================



// ==== File copy ==================================================================================

// The copy keeps the source's permission bits without set-user-ID,
// set-group-ID and sticky (the umask applies; an existing dest keeps its
// mode), and its access and modification times to the microsecond. The
// source's mode and times come from the descriptor that is copied, and the
// times are set through the destination's descriptor, so a rename of either
// path meanwhile cannot mix two files.
OSStatus TrelUNIXCopyFile(const char *source, const char *dest) {
    TrelAssert(source != NULL);
    TrelAssert(dest != NULL);
    OSStatus err;
    int junk;
    int sourceFD = -1;
    int destFD = -1;
    struct stat sb;

    sourceFD = open(source, O_RDONLY | O_CLOEXEC);
    err = TrelUNIXErrno(sourceFD);
    if (err == 0) err = TrelUNIXErrno(fstat(sourceFD, &sb));
    if (err == 0) {
        // 0170777 drops S_ISUID, S_ISGID and S_ISVTX; open uses only the
        // permission bits of what remains.
        destFD = open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, sb.st_mode & 0170777 & 0777);
        err = TrelUNIXErrno(destFD);
    }
    if (err == 0) err = TrelUNIXCopyDescriptorToDescriptor(sourceFD, destFD);
    if (err == 0) {
        struct timespec times[2];
        times[0].tv_sec = sb.st_atim.tv_sec;
        times[0].tv_nsec = (sb.st_atim.tv_nsec / 1000) * 1000;  // microseconds, truncated
        times[1].tv_sec = sb.st_mtim.tv_sec;
        times[1].tv_nsec = (sb.st_mtim.tv_nsec / 1000) * 1000;
        err = TrelUNIXErrno(futimens(destFD, times));
    }
    if (sourceFD != -1) {
        junk = close(sourceFD);
        TrelAssert(junk == 0);
    }
    if (destFD != -1) {
        junk = close(destFD);
        TrelAssert(junk == 0);
    }
    return err;
}
