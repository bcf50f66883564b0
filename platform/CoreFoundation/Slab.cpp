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
// - Under AddressSanitizer every object is malloc'd, so that a use after
//   release is still caught.
#include "CFInternal.h"

#if defined(__SANITIZE_ADDRESS__)
#define CFI_EVERY_OBJECT_MALLOCED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CFI_EVERY_OBJECT_MALLOCED 1
#endif
#endif
#ifndef CFI_EVERY_OBJECT_MALLOCED
#define CFI_EVERY_OBJECT_MALLOCED 0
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
    if (--slab->live == 0) free(slab);
}

}  // namespace

void *CFIAllocObject(CFIArena *arena, size_t size, uint8_t *slabFlag) {
    *slabFlag = 0;
    if (arena == NULL || size > kSlabObjectMax || CFI_EVERY_OBJECT_MALLOCED) return malloc(size);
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

void CFIFreeObject(CFTypeRef cf) {
    if (!(CFIHeaderOf(cf)->flags & kCFIFlagSlab)) {
        free((void *)cf);
        return;
    }
    CFISlab *slab;
    memcpy(&slab, (const char *)cf - sizeof slab, sizeof slab);
    DropSlab(slab);
}

void CFIArenaFinish(CFIArena *arena) {
    if (arena->current != NULL) DropSlab(arena->current);
    arena->current = NULL;
}
