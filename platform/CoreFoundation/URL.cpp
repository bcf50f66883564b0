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
// - CFURLCreateDataAndPropertiesFromResource reads a whole file of at most
//   kMaxResourceBytes through the common whole-file reader (one descriptor,
//   exact reads, the limit held while reading); errors come back as errno
//   values, EFBIG for a longer file.
#include <errno.h>

#include "CFInternal.h"
#include "WholeFile.h"

namespace {

// Far more than any property list this system reads (a request or a job
// description is at most 1 MiB), and the end for a file that never ends.
const size_t kMaxResourceBytes = 64 * 1024 * 1024;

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
    char *bytes = NULL;
    size_t length = 0;
    CFDataRef data = NULL;

    if (properties != NULL) *properties = NULL;
    if (resourceData != NULL) *resourceData = NULL;
    OSStatus err = SysReadWholeSmallFileAtPath(url->path, 0, kMaxResourceBytes, &bytes, &length);
    if (err != noErr || resourceData == NULL) goto out;
    data = CFDataCreateWithBytesNoCopy(NULL, (const UInt8 *)bytes, (CFIndex)length,
                                       kCFAllocatorMalloc);
    if (data == NULL) {
        err = ENOMEM;
        goto out;
    }
    bytes = NULL;  // the data object owns the block now
    *resourceData = data;

out:
    free(bytes);
    if (errorCode != NULL) *errorCode = err;
    return err == noErr;
}
