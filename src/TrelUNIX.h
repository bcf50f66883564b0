// TrelUNIX: the POSIX helpers of Tessaline.
//
// Guarantees:
// - Every operation returns a Status: 0, or the errno of the failing call.
// - Exact I/O has one home, the system-call base (common/SystemCalls:
//   SysReadFully, SysWriteFully); TrelUNIXRead/TrelUNIXWrite are its names in
//   this module's interface and add only their own preconditions. So they
//   loop over short transfers, retry EINTR, and report end of file as EPIPE.
//   Nothing reads ahead, so descriptor messages may follow a frame on one
//   socket.
// - Descriptor passing carries one descriptor per one-byte message.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "Status.h"

// 0 for a system-call result of 0 or more, errno for a negative one.
OSStatus TrelUNIXErrno(int result);

// Reads or writes exactly bufSize bytes. The byte count actually moved is
// stored (when the pointer is given) on success and on failure alike.
OSStatus TrelUNIXRead(int fd, void *buf, size_t bufSize, size_t *bytesRead);
OSStatus TrelUNIXWrite(int fd, const void *buf, size_t bufSize, size_t *bytesWritten);

// Copies source to dest in 65,536-byte blocks until source's end of file.
OSStatus TrelUNIXCopyDescriptorToDescriptor(int source, int dest);

// Passes fdToWrite over the UNIX-domain socket fd (one 'D' byte, SCM_RIGHTS).
OSStatus TrelUNIXWriteDescriptor(int fd, int fdToWrite);
// Receives one descriptor; *fdRead must be -1 on entry and is set exactly on 0.
OSStatus TrelUNIXReadDescriptor(int fd, int *fdRead);

// SIGPIPE ignored from now on (mask and flags kept as they were).
OSStatus TrelUNIXIgnoreSIGPIPE(void);

// The path of the running executable. 0: execPath holds it, zero-terminated.
// -1: *execPathSize was too small and now holds the size needed (execPath is
// not written). Any other value: an errno.
int TrelGetExecutablePath(char *execPath, uint32_t *execPathSize);

// Copies contents, permissions and times of source to dest. A new dest gets
// exactly the source's permission bits less set-user-ID, set-group-ID,
// sticky and group and other write, whatever the umask; an existing dest
// keeps its mode.
OSStatus TrelUNIXCopyFile(const char *source, const char *dest);
