// Private layout of the property-list objects, shared by the layer's source
// files and nothing else.
//
// Every object starts with an 8-byte header: its kind, flags and a 32-bit
// reference count. Objects are sized exactly: strings keep their UTF-8 bytes
// inline, numbers and dates their value, immutable containers their elements.
// An immortal object (CFSTR constants, the two Booleans, the reader's empty
// immutable containers) ignores retain and release.
//
// Clean-up, the same in every file of the layer: a function that holds
// something to release (an object, a buffer, a parser) declares it at the
// top with its empty value and releases it on one path at its end (an `out:`
// label where several steps can fail); a function that holds nothing
// returns at once. A failure that only needs reporting is a helper that
// reports and returns false, never a label.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CoreFoundation.h"
#include "TrelAssert.h"

enum : uint8_t {
    kCFIKindAllocator = 0,
    kCFIKindString = 1,
    kCFIKindDictionary = 2,
    kCFIKindArray = 3,
    kCFIKindNumber = 4,
    kCFIKindBoolean = 5,
    kCFIKindData = 6,
    kCFIKindDate = 7,
    kCFIKindURL = 8,
    kCFIKindBundle = 9,
};

enum : uint8_t {
    kCFIFlagImmortal = 0x01,
    kCFIFlagMutable = 0x02,
    kCFIFlagASCII = 0x04,      // string: every byte below 0x80
    kCFIFlagInline = 0x08,     // container/data: storage follows the object
    kCFIFlagDirectory = 0x10,  // URL
    kCFIFlagUnsigned = 0x20,   // number: an integer above INT64_MAX, its bits in v.i
    kCFIFlagSlab = 0x40,       // carved from a slab (Slab.cpp), not malloc'd
};

struct CFIHeader {
    uint8_t kind;
    uint8_t flags;
    uint16_t extra;  // number: its CFNumberType
    uint32_t rc;
};

struct __CFAllocator {
    CFIHeader h;
    int which;
};

struct __CFString {
    CFIHeader h;
    uint32_t byteLength;  // UTF-8, without the terminating zero
    uint32_t length16;    // UTF-16 units
    char bytes[];         // valid UTF-8 (no surrogates), zero-terminated
};

struct __CFBoolean {
    CFIHeader h;
};

struct __CFNumber {
    CFIHeader h;
    union {
        int64_t i;
        double d;
    } v;
};

struct __CFDate {
    CFIHeader h;
    double at;
};

struct __CFData {
    CFIHeader h;
    uint32_t pad;
    CFAllocatorRef deallocator;  // frees bytes when not inline; NULL allocator: free()
    CFIndex length;
    const UInt8 *bytes;
};

// Arrays and dictionaries. Immutable ones keep their storage inline after the
// object; mutable ones in a separate block that grows. `limit` is the fixed
// capacity a mutable container was created with (0: unbounded). `link`
// chains dead containers while a release cascade runs, so that releasing
// never recurses once per nesting level.
struct __CFArray {
    CFIHeader h;
    uint32_t count;
    uint32_t capacity;
    uint32_t limit;
    uint32_t pad;
    const void **values;
    const void *link;
};

struct __CFDictionary {
    CFIHeader h;
    uint32_t count;
    uint32_t capacity;
    uint32_t limit;
    uint32_t indexMask;    // index slots - 1; 0 while there is no index
    const void **entries;  // key, value, key, value ... in insertion order
    uint32_t *index;       // open addressing, slot = entry number + 1, 0 empty
    const void *link;
};

struct __CFURL {
    CFIHeader h;
    uint32_t length;  // path bytes, without the terminating zero
    char path[];      // file-system representation, zero-terminated
};

struct __CFBundle {
    CFIHeader h;
    CFURLRef url;
    void *handle;  // dlopen handle once loaded
};

static inline bool CFINumberIsUnsigned(CFNumberRef n) {
    return (n->h.flags & kCFIFlagUnsigned) != 0;
}

// Most nesting the reader and the writer accept, and the deepest CFEqual
// compares (containers inside containers).
enum { kCFIMaxDepth = 128 };

static inline CFIHeader *CFIHeaderOf(CFTypeRef cf) {
    return (CFIHeader *)cf;
}
static inline uint8_t CFIKind(CFTypeRef cf) {
    return ((const CFIHeader *)cf)->kind;
}
static inline void CFIInitHeader(CFIHeader *h, uint8_t kind, uint8_t flags) {
    h->kind = kind;
    h->flags = flags;
    h->extra = 0;
    h->rc = 1;
}

// Slabs: the reader's small objects are carved from slabs that die with
// their last object (a bump pointer instead of malloc, one decrement instead
// of free). CFIAllocObject sets *slabFlag to what the object's header must
// carry; without an arena it is malloc. CFIFreeObject frees either kind.
struct CFISlab;
struct CFIArena {
    CFISlab *current;
};
void *CFIAllocObject(CFIArena *arena, size_t size, uint8_t *slabFlag);
void CFIFreeObject(CFTypeRef cf);
void CFIArenaFinish(CFIArena *arena);

// Strings.
CFStringRef CFIStringCreateUTF8(const char *bytes, size_t length, uint8_t extraFlags);
// For text the XML parser has already checked: valid UTF-8 with no encoded
// surrogate and nothing above U+10FFFF. Only counts, does not check again.
CFStringRef CFIStringCreateCheckedUTF8(CFIArena *arena, const char *bytes, size_t length);

// Leaves for the reader, from its arena.
CFNumberRef CFINumberCreateInteger(CFIArena *arena, uint64_t bits, bool isUnsigned);
CFNumberRef CFINumberCreateDouble(CFIArena *arena, double value);
CFDateRef CFIDateCreate(CFIArena *arena, CFAbsoluteTime at);
CFDataRef CFIDataCreate(CFIArena *arena, const UInt8 *bytes, CFIndex length);
// A malloc'd block of kCFIDataHeaderRoom bytes followed by length bytes of
// data becomes an inline data object (it owns the block; never fails).
enum : size_t { kCFIDataHeaderRoom = sizeof(__CFData) };
CFDataRef CFIDataAdoptBlock(void *block, CFIndex length);
bool CFIValidUTF8(const UInt8 *bytes, size_t length, size_t *length16, bool *ascii);
CFHashCode CFIHashBytes(const void *bytes, size_t length);

// Containers of exactly count elements for the reader, which moves the
// references into *storage itself (key, value, key, value ... for a
// dictionary). CFIDictionaryFinish then indexes the keys; on a duplicate key
// it releases the dictionary with everything moved into it and returns false.
CFArrayRef CFIArrayCreateForFilling(CFIArena *arena, CFIndex count, bool isMutable,
                                    const void ***storage);
CFDictionaryRef CFIDictionaryCreateForFilling(CFIArena *arena, CFIndex count, bool isMutable,
                                              const void ***storage);
bool CFIDictionaryFinish(CFDictionaryRef dict);

// Objects.
void CFIDestroy(CFTypeRef cf);
Boolean CFIEqualDepth(CFTypeRef a, CFTypeRef b, int depth);
CFStringRef CFICopyDescription(CFTypeRef cf);

// A growable byte buffer built on malloc (no exceptions).
struct CFIBuffer {
    char *bytes;
    size_t length;
    size_t capacity;
};
bool CFIBufferReserve(CFIBuffer *b, size_t more);
static inline bool CFIBufferAppend(CFIBuffer *b, const void *p, size_t n) {
    if (n == 0) return true;
    if (b->capacity - b->length < n && !CFIBufferReserve(b, n)) return false;
    memcpy(b->bytes + b->length, p, n);
    b->length += n;
    return true;
}
static inline bool CFIBufferAppendStr(CFIBuffer *b, const char *s) {
    return CFIBufferAppend(b, s, strlen(s));
}
void CFIBufferFree(CFIBuffer *b);
