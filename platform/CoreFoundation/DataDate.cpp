// Data and dates.
//
// Guarantees:
// - CFDataCreate copies the bytes inline into the object (one allocation).
// - CFDataCreateWithBytesNoCopy refers to the caller's bytes; when the
//   object dies they are freed with free() unless the deallocator is
//   kCFAllocatorNull. If the object cannot be made (NULL) the bytes stay the
//   caller's.
// - Dates are seconds since 2001-01-01 00:00:00 UTC as a double.
#include <time.h>

#include "CFInternal.h"

// Builds data and date objects and reads them back. A data object either carries its bytes
// directly behind its struct, marked by the inline flag, or points at bytes the caller supplied;
// when it dies, Bury in Object.cpp uses that flag and the stored deallocator to decide whether the
// bytes are freed. CFDataCreate and CFDateCreate run the internal versions with a NULL arena, and
// the getters assert the kind before reading a field.
CFDataRef CFIDataCreate(CFIArena *arena, const UInt8 *bytes, CFIndex length) {
    if (length < 0 || (bytes == NULL && length != 0)) return NULL;
    // Without this test the sum below could wrap and give a block too small for the copy.
    if ((size_t)length > SIZE_MAX - sizeof(__CFData)) return NULL;
    uint8_t slab = 0;
    __CFData *d = (__CFData *)CFIAllocObject(arena, sizeof(__CFData) + (size_t)length, &slab);
    if (d == NULL) return NULL;
    CFIInitHeader(&d->h, kCFIKindData, (uint8_t)(kCFIFlagInline | slab));
    d->pad = 0;
    d->deallocator = kCFAllocatorNull;
    d->length = length;
    d->bytes = (const UInt8 *)(d + 1);
    if (length != 0) memcpy(d + 1, bytes, (size_t)length);
    return d;
}

// Makes a data object around a payload already in place: the block must have room for the struct
// plus length bytes, with the payload starting at sizeof(__CFData). Nothing is checked, and the
// header overwrites the front of the block.
CFDataRef CFIDataAdoptBlock(void *block, CFIndex length) {
    __CFData *d = (__CFData *)block;
    CFIInitHeader(&d->h, kCFIKindData, kCFIFlagInline);
    d->pad = 0;
    d->deallocator = kCFAllocatorNull;
    d->length = length;
    d->bytes = (const UInt8 *)(d + 1);
    return d;
}

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8 *bytes, CFIndex length) {
    (void)allocator;
    return CFIDataCreate(NULL, bytes, length);
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const UInt8 *bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) {
    (void)allocator;
    if (length < 0 || (bytes == NULL && length != 0)) return NULL;
    __CFData *d = (__CFData *)malloc(sizeof(__CFData));
    if (d == NULL) return NULL;
    CFIInitHeader(&d->h, kCFIKindData, 0);
    d->pad = 0;
    // With no inline flag set, this field decides what happens to the bytes: any value but
    // kCFAllocatorNull, NULL included, ends in free(), so such bytes must come from malloc.
    d->deallocator = bytesDeallocator;
    d->length = length;
    d->bytes = bytes;
    return d;
}

CFIndex CFDataGetLength(CFDataRef theData) {
    TrelAssert(theData != NULL && CFIKind(theData) == kCFIKindData);
    return theData->length;
}

const UInt8 *CFDataGetBytePtr(CFDataRef theData) {
    TrelAssert(theData != NULL && CFIKind(theData) == kCFIKindData);
    return theData->bytes;
}

void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8 *buffer) {
    TrelAssert(theData != NULL && CFIKind(theData) == kCFIKindData);
    // Subtracting, instead of adding location and length, cannot overflow; with 10 bytes and
    // location 4, length may be at most 6.
    TrelAssert(range.location >= 0 && range.length >= 0 && range.location <= theData->length &&
               range.length <= theData->length - range.location);
    TrelAssert(buffer != NULL || range.length == 0);
    if (range.length != 0) memcpy(buffer, theData->bytes + range.location, (size_t)range.length);
}

CFDateRef CFIDateCreate(CFIArena *arena, CFAbsoluteTime at) {
    uint8_t slab = 0;
    __CFDate *d = (__CFDate *)CFIAllocObject(arena, sizeof *d, &slab);
    if (d == NULL) return NULL;
    CFIInitHeader(&d->h, kCFIKindDate, slab);
    d->at = at;
    return d;
}

CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at) {
    (void)allocator;
    return CFIDateCreate(NULL, at);
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate) {
    TrelAssert(theDate != NULL && CFIKind(theDate) == kCFIKindDate);
    return theDate->at;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
    struct timespec ts = {};
    int junk = clock_gettime(CLOCK_REALTIME, &ts);
    TrelAssert(junk == 0);
    // Moves the Unix epoch of 1970 to 2001: tv_sec 978307201 with tv_nsec 500000000 gives 1.5.
    return (double)(ts.tv_sec - 978307200) + (double)ts.tv_nsec / 1e9;
}
