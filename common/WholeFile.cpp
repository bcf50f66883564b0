#include "WholeFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "SystemCalls.h"
#include "TrelAssert.h"

namespace {

// Room asked for first when the size is not known in advance; the block
// doubles from there up to the limit.
const size_t kFirstReadRoom = 4096;

// The largest limit a caller may name: maxBytes + 1 read bytes and the zero
// byte must still be countable.
const size_t kLargestLimit = SIZE_MAX / 2;

// How many bytes to make room for before the first read. A regular file
// gets its size plus the one byte that shows its end, so that it is read in
// one go; anything else starts small.
OSStatus FirstReadRoom(int fd, size_t maxBytes, size_t *room) {
    struct stat info;
    if (fstat(fd, &info) != 0) return SysErrno();
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        if ((uint64_t)info.st_size > maxBytes) return EFBIG;
        *room = (size_t)info.st_size + 1;
    } else {
        *room = maxBytes + 1 < kFirstReadRoom ? maxBytes + 1 : kFirstReadRoom;
    }
    return noErr;
}

// Reads into buffer[*length .. room): EPIPE is the end of the file, noErr a
// full buffer (the file may go on).
OSStatus ReadIntoRoom(int fd, char *buffer, size_t room, size_t *length) {
    size_t moved = 0;
    OSStatus err = SysReadFully(fd, buffer + *length, room - *length, &moved);
    *length += moved;
    return err;
}

}  // namespace

OSStatus SysReadWholeSmallFile(int fd, size_t maxBytes, char **bytes, size_t *length) {
    TrelAssert(fd >= 0);
    TrelAssert(maxBytes <= kLargestLimit);
    TrelAssert(bytes != NULL && *bytes == NULL);
    TrelAssert(length != NULL);
    char *buffer = NULL;
    size_t room = 0;  // bytes of file the buffer has room for (its zero byte not counted)
    size_t used = 0;
    bool ended = false;

    OSStatus err = FirstReadRoom(fd, maxBytes, &room);
    if (err == noErr) {
        buffer = (char *)malloc(room + 1);
        if (buffer == NULL) err = ENOMEM;
    }
    while (err == noErr && !ended) {
        err = ReadIntoRoom(fd, buffer, room, &used);
        if (err == EPIPE) {
            err = noErr;
            ended = true;
        } else if (err == noErr && used > maxBytes) {
            err = EFBIG;  // the one byte past the limit arrived
        } else if (err == noErr) {
            size_t larger = room > (maxBytes + 1) / 2 ? maxBytes + 1 : room * 2;
            char *grown = (char *)realloc(buffer, larger + 1);
            if (grown == NULL) {
                err = ENOMEM;
            } else {
                buffer = grown;
                room = larger;
            }
        }
    }
    if (err == noErr) {
        buffer[used] = '\0';
        // Give back the room the file did not fill; keep the block if the
        // smaller one cannot be had.
        char *exact = used < room ? (char *)realloc(buffer, used + 1) : NULL;
        if (exact != NULL) buffer = exact;
        *bytes = buffer;
        *length = used;
    } else {
        free(buffer);
    }
    return err;
}

OSStatus SysReadWholeSmallFileAtPath(const char *path, int extraOpenFlags, size_t maxBytes,
                                     char **bytes, size_t *length) {
    TrelAssert(path != NULL);
    TrelAssert(bytes != NULL && *bytes == NULL);
    TrelAssert(length != NULL);
    char *contents = NULL;
    size_t readLength = 0;

    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | extraOpenFlags);
    if (fd < 0) return SysErrno();
    OSStatus err = SysReadWholeSmallFile(fd, maxBytes, &contents, &readLength);
    OSStatus closeErr = SysClose(fd);
    if (err == noErr) err = closeErr;
    if (err == noErr) {
        *bytes = contents;
        *length = readLength;
    } else {
        free(contents);
    }
    return err;
}

OSStatus SysReadWholeSmallFileInto(int fd, char *buffer, size_t bufferSize, size_t *length) {
    TrelAssert(fd >= 0);
    TrelAssert(buffer != NULL && bufferSize > 0);
    TrelAssert(length != NULL);
    size_t used = 0;
    char pastTheEnd = 0;

    OSStatus err = ReadIntoRoom(fd, buffer, bufferSize - 1, &used);
    if (err == noErr) {
        // The buffer is full: the file must end here, and one more byte
        // tells whether it does.
        err = SysReadFully(fd, &pastTheEnd, 1, NULL);
        if (err == noErr) err = EFBIG;
    }
    if (err == EPIPE) err = noErr;  // the end of the file
    if (err == noErr) {
        buffer[used] = '\0';
        *length = used;
    }
    return err;
}

OSStatus SysReadWholeSmallFileAtPathInto(const char *path, int extraOpenFlags, char *buffer,
                                         size_t bufferSize, size_t *length) {
    TrelAssert(path != NULL);
    TrelAssert(length != NULL);
    size_t readLength = 0;

    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | extraOpenFlags);
    if (fd < 0) return SysErrno();
    OSStatus err = SysReadWholeSmallFileInto(fd, buffer, bufferSize, &readLength);
    OSStatus closeErr = SysClose(fd);
    if (err == noErr) err = closeErr;
    if (err == noErr) *length = readLength;
    return err;
}
