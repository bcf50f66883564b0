// Slabs for the small objects a parse makes.
//
// Guarantees:
// - An object of at most kSlabObjectMax bytes is carved from the arena's
//   current slab, after a pointer to that slab; larger objects, and every
//   object made without an arena, come from malloc.
// - A slab counts its live objects plus one while the arena still carves
//   from it; it is freed when that count reaches zero, whichever happens
//   last: the arena moving on or its last object dying.
// - Slabs start at 512 bytes and double up to 16 KiB, so a small document
//   does not pay for a large slab.
// - Under AddressSanitizer a released slab object is poisoned, so that a
//   use after release is caught as it would be for a malloc'd one.
#include "CFInternal.h"

#if defined(__SANITIZE_ADDRESS__)
#define CFI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CFI_ASAN 1
#endif
#endif
#ifdef CFI_ASAN
#include <sanitizer/asan_interface.h>
#endif

struct CFISlab {
    uint32_t live;
    uint32_t used;  // bytes, this header included
    uint32_t size;
    uint32_t pad;
};

namespace {

const uint32_t kFirstSlab = 512;
const uint32_t kLargestSlab = 16 * 1024;
const size_t kSlabObjectMax = 256;  // fits the first slab with room to spare

void DropSlab(CFISlab *slab) {
    TrelAssert(slab->live > 0);
    if (--slab->live != 0) return;
#ifdef CFI_ASAN
    ASAN_UNPOISON_MEMORY_REGION(slab, slab->size);  // handed back whole
#endif
    free(slab);
}

}  // namespace

void *CFIAllocObject(CFIArena *arena, size_t size, uint8_t *slabFlag) {
    *slabFlag = 0;
    if (arena == NULL || size > kSlabObjectMax) return malloc(size);
    size_t need = sizeof(CFISlab *) + ((size + 7) & ~(size_t)7);
    CFISlab *slab = arena->current;
    if (slab == NULL || slab->size - slab->used < need) {
        uint32_t slabSize = slab == NULL ? kFirstSlab : slab->size;
        if (slab != NULL && slabSize < kLargestSlab) slabSize *= 2;
        CFISlab *fresh = (CFISlab *)malloc(slabSize);
        if (fresh == NULL) return NULL;
        fresh->live = 1;  // the arena's hold
        fresh->used = sizeof(CFISlab);
        fresh->size = slabSize;
        fresh->pad = 0;
        if (slab != NULL) DropSlab(slab);
        arena->current = slab = fresh;
    }
    char *at = (char *)slab + slab->used;
    memcpy(at, &slab, sizeof slab);
    slab->used += (uint32_t)need;
    slab->live++;
    *slabFlag = kCFIFlagSlab;
    return at + sizeof(CFISlab *);
}

#ifdef CFI_ASAN
namespace {

// Bytes of a slab object, from its kind (only the reader's kinds are made
// in slabs).
size_t SlabObjectSize(CFTypeRef cf) {
    switch (CFIKind(cf)) {
        case kCFIKindString:
            return sizeof(__CFString) + ((CFStringRef)cf)->byteLength + 1;
        case kCFIKindNumber:
            return sizeof(__CFNumber);
        case kCFIKindDate:
            return sizeof(__CFDate);
        case kCFIKindData:
            return sizeof(__CFData) + (size_t)((CFDataRef)cf)->length;
        case kCFIKindArray:
            return sizeof(__CFArray) + ((CFArrayRef)cf)->capacity * sizeof(void *);
        case kCFIKindDictionary: {
            CFDictionaryRef d = (CFDictionaryRef)cf;
            size_t slots = d->index == NULL ? 0 : (size_t)d->indexMask + 1;
            return sizeof(__CFDictionary) + 2 * (size_t)d->capacity * sizeof(void *) +
                   slots * sizeof(uint32_t);
        }
        default:
            TrelAssert(!"object kind not made in slabs");
            return 0;
    }
}

}  // namespace
#endif

void CFIFreeObject(CFTypeRef cf) {
    if (!(CFIHeaderOf(cf)->flags & kCFIFlagSlab)) {
        free((void *)cf);
        return;
    }
    CFISlab *slab;
    memcpy(&slab, (const char *)cf - sizeof slab, sizeof slab);
#ifdef CFI_ASAN
    ASAN_POISON_MEMORY_REGION(cf, SlabObjectSize(cf));
#endif
    DropSlab(slab);
}

void CFIArenaFinish(CFIArena *arena) {
    if (arena->current != NULL) DropSlab(arena->current);
    arena->current = NULL;
}
