// File URLs over paths.
//
// Guarantees:
// - A URL holds a file-system path as bytes (any bytes but NUL; not
//   necessarily UTF-8) and whether it names a directory. Trailing slashes
//   are dropped (except for "/" itself); the path is otherwise kept as given
//   (relative paths stay relative to the working directory: there is no
//   other base).
// - CFURLGetFileSystemRepresentation writes the path and its zero byte only
//   when both fit; it never truncates.
// - CFURLCreateDataAndPropertiesFromResource reads a whole file through one
//   descriptor (O_CLOEXEC, EINTR retried); errors come back as errno values.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CFInternal.h"

namespace {

CFURLRef MakeURL(const char *path, size_t n, bool isDirectory) {
    if (n == 0 || memchr(path, 0, n) != NULL) return NULL;
    while (n > 1 && path[n - 1] == '/') n--;
    if (n > UINT32_MAX - 1) return NULL;
    __CFURL *u = (__CFURL *)malloc(sizeof(__CFURL) + n + 1);
    if (u == NULL) return NULL;
    CFIInitHeader(&u->h, kCFIKindURL, isDirectory ? kCFIFlagDirectory : 0);
    u->length = (uint32_t)n;
    memcpy(u->path, path, n);
    u->path[n] = 0;
    return u;
}

void CheckURL(CFURLRef u) {
    TrelAssert(u != NULL && CFIKind(u) == kCFIKindURL);
}

}  // namespace

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8 *buffer,
                                                 CFIndex bufLen, Boolean isDirectory) {
    (void)allocator;
    if (buffer == NULL || bufLen <= 0) return NULL;
    return MakeURL((const char *)buffer, (size_t)bufLen, isDirectory);
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) {
    (void)allocator;
    TrelAssert(filePath != NULL && CFIKind(filePath) == kCFIKindString);
    if (pathStyle != kCFURLPOSIXPathStyle) return NULL;
    return MakeURL(filePath->bytes, filePath->byteLength, isDirectory);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8 *buffer,
                                         CFIndex maxBufLen) {
    (void)resolveAgainstBase;
    CheckURL(url);
    if (buffer == NULL || maxBufLen <= 0 || (size_t)maxBufLen < (size_t)url->length + 1) {
        return false;
    }
    memcpy(buffer, url->path, (size_t)url->length + 1);
    return true;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
    CheckURL(anURL);
    if (pathStyle != kCFURLPOSIXPathStyle) return NULL;
    return CFIStringCreateUTF8(anURL->path, anURL->length, 0);  // NULL when not UTF-8
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                               CFStringRef pathComponent, Boolean isDirectory) {
    (void)allocator;
    CheckURL(url);
    TrelAssert(pathComponent != NULL && CFIKind(pathComponent) == kCFIKindString);
    size_t base = url->length, add = pathComponent->byteLength;
    if (add == 0) return NULL;
    bool slash = !(base == 1 && url->path[0] == '/');
    if (add > SIZE_MAX / 2 || base > SIZE_MAX / 2) return NULL;
    char *joined = (char *)malloc(base + add + 1);
    if (joined == NULL) return NULL;
    memcpy(joined, url->path, base);
    if (slash) joined[base] = '/';
    memcpy(joined + base + (slash ? 1 : 0), pathComponent->bytes, add);
    CFURLRef result = MakeURL(joined, base + add + (slash ? 1 : 0), isDirectory);
    free(joined);
    return result;
}

Boolean CFURLHasDirectoryPath(CFURLRef anURL) {
    CheckURL(anURL);
    return (anURL->h.flags & kCFIFlagDirectory) != 0;
}

Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef alloc, CFURLRef url,
                                                 CFDataRef *resourceData,
                                                 CFDictionaryRef *properties,
                                                 CFArrayRef desiredProperties, SInt32 *errorCode) {
    (void)alloc;
    (void)desiredProperties;
    CheckURL(url);
    int err = 0;
    int fd = -1;
    CFIBuffer b = {};
    struct stat st;
    if (properties != NULL) *properties = NULL;
    if (resourceData != NULL) *resourceData = NULL;
    fd = open(url->path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        err = errno;
        goto out;
    }
    if (fstat(fd, &st) < 0) {
        err = errno;
        goto out;
    }
    if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
        goto out;
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0 && !CFIBufferReserve(&b, (size_t)st.st_size + 1)) {
        err = ENOMEM;
        goto out;
    }
    for (;;) {
        if (b.capacity - b.length < 4096 && !CFIBufferReserve(&b, 4096)) {
            err = ENOMEM;
            goto out;
        }
        ssize_t n = read(fd, b.bytes + b.length, b.capacity - b.length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            goto out;
        }
        if (n == 0) break;
        b.length += (size_t)n;
    }
    if (resourceData != NULL) {
        char *exact = (char *)realloc(b.bytes, b.length == 0 ? 1 : b.length);
        if (exact != NULL) b.bytes = exact;
        *resourceData = CFDataCreateWithBytesNoCopy(NULL, (const UInt8 *)b.bytes, (CFIndex)b.length,
                                                    kCFAllocatorMalloc);
        if (*resourceData == NULL) {
            err = ENOMEM;
            goto out;
        }
        b = CFIBuffer{};
    }
out:
    if (fd >= 0) {
        int junk = close(fd);
        TrelAssert(junk == 0);
    }
    CFIBufferFree(&b);
    if (errorCode != NULL) *errorCode = err;
    return err == 0;
}
