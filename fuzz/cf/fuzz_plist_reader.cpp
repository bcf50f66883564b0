// Fuzzes the XML property-list reader. Whatever the bytes, the reader gives
// an object or NULL; when it gives an object, writing that object and
// reading the result back gives an equal object, and writing is stable.
#include <stdlib.h>
#include <string.h>

#include "CoreFoundation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    CFDataRef input = CFDataCreateWithBytesNoCopy(NULL, bytes, (CFIndex)size, kCFAllocatorNull);
    if (input == NULL) return 0;
    CFOptionFlags option = size % 2 ? kCFPropertyListMutableContainers : kCFPropertyListImmutable;
    CFTypeRef first = CFPropertyListCreateFromXMLData(NULL, input, option, NULL);
    CFRelease(input);
    if (first == NULL) return 0;
    CFDataRef written = CFPropertyListCreateXMLData(NULL, first);
    // Everything the reader accepts, the writer can write (dates are written
    // to the second, and the reader only makes whole-second dates).
    if (written == NULL) abort();
    CFTypeRef second =
        CFPropertyListCreateFromXMLData(NULL, written, kCFPropertyListImmutable, NULL);
    if (second == NULL || !CFEqual(first, second)) abort();
    CFDataRef again = CFPropertyListCreateXMLData(NULL, second);
    if (again == NULL || CFDataGetLength(again) != CFDataGetLength(written) ||
        memcmp(CFDataGetBytePtr(again), CFDataGetBytePtr(written),
               (size_t)CFDataGetLength(written)) != 0) {
        abort();
    }
    CFRelease(again);
    CFRelease(second);
    CFRelease(written);
    CFRelease(first);
    return 0;
}
