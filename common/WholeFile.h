// Whole small files: the one way Tessaline takes in a file at once (a
// property list, a policy file, /proc/PID/stat).
//
// Rules kept here:
// - Every caller names the most bytes it accepts, and the limit holds while
//   reading: at most maxBytes + 1 bytes are ever read, so a file that grows,
//   reports no size (/proc, a FIFO) or never ends (/dev/zero) cannot make the
//   reader take more. A longer file is EFBIG; a regular file whose size is
//   already larger is refused before anything is read.
// - Reading goes through SysReadFully (short reads continued, EINTR
//   repeated), from the descriptor's current offset to its end of file.
// - The bytes handed out are followed by a zero byte that the length does not
//   count, so text may be scanned as a C string; a NUL inside the file is the
//   caller's to refuse.
// - A folder is EISDIR; any other failure is the errno of the failing call.
// - Out-parameters are empty on entry and set exactly on success; on failure
//   nothing is handed out (no block to free).
// - The path form opens with O_RDONLY | O_CLOEXEC | O_NOCTTY plus the
//   caller's flags (O_NOFOLLOW, O_NONBLOCK, ...) and closes through
//   SysClose; a caller that must check the file first (owner, mode) opens it
//   itself and passes the descriptor.
// - SysReadWholeSmallFileInto allocates nothing and is async-signal-safe.
#pragma once

#include <stddef.h>

#include "Status.h"

// Reads the rest of fd into a new malloc'd block, zero-terminated, that the
// caller frees. *bytes must be NULL on entry.
OSStatus SysReadWholeSmallFile(int fd, size_t maxBytes, char **bytes, size_t *length);

// The same for the file at path (relative to the working directory).
OSStatus SysReadWholeSmallFileAtPath(const char *path, int extraOpenFlags, size_t maxBytes,
                                     char **bytes, size_t *length);

// Reads the rest of fd into the caller's buffer, zero-terminated: at most
// bufferSize - 1 bytes (EFBIG for more). The buffer's contents are
// unspecified after a failure.
OSStatus SysReadWholeSmallFileInto(int fd, char *buffer, size_t bufferSize, size_t *length);

// The same for the file at path, opened as SysReadWholeSmallFileAtPath opens
// it. Allocates nothing.
OSStatus SysReadWholeSmallFileAtPathInto(const char *path, int extraOpenFlags, char *buffer,
                                         size_t bufferSize, size_t *length);
