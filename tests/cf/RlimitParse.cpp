// Child program of the memory test: parses one request body from standard
// input under the tool's limits. RLIMIT_DATA is lowered to 6 MiB before
// anything is read; the body (at most 1,048,576 bytes) is held in one buffer
// and handed to the reader without a copy, as the transport does.
// Exit 0: parsed; 1: the reader gave NULL; 2: set-up failed; anything else
// (a signal) is a crash.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "CoreFoundation.h"

int main(int argc, char **argv) {
    const size_t kBodyLimit = 1048576;
    struct rlimit lim;
    if (getrlimit(RLIMIT_DATA, &lim) != 0) return 2;
    // An optional argument lowers the limit further (to measure headroom).
    lim.rlim_cur = argc > 1 ? strtoul(argv[1], NULL, 10) : 6 * 1024 * 1024;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < lim.rlim_cur) lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_DATA, &lim) != 0) return 2;
    UInt8 *body = (UInt8 *)malloc(kBodyLimit);
    if (body == NULL) return 2;
    size_t length = 0;
    while (length < kBodyLimit) {
        ssize_t n = read(0, body + length, kBodyLimit - length);
        if (n < 0) return 2;
        if (n == 0) break;
        length += (size_t)n;
    }
    CFDataRef data = CFDataCreateWithBytesNoCopy(NULL, body, (CFIndex)length, kCFAllocatorNull);
    if (data == NULL) return 2;
    CFTypeRef plist = CFPropertyListCreateFromXMLData(NULL, data, kCFPropertyListImmutable, NULL);
    if (plist == NULL) return 1;
    struct mallinfo2 mi = mallinfo2();
    fprintf(stderr, "heap in use after parse: %zu bytes\n", mi.uordblks + mi.hblkhd);
    CFRelease(plist);
    CFRelease(data);
    free(body);
    return 0;
}
