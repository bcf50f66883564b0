// Objects: allocators, reference counting, equality, hashing, type IDs and the
// two shared Booleans.
//
// Guarantees:
// - CFRetain/CFRelease of an immortal object do nothing; a count that would
//   overflow makes the object immortal instead of wrapping.
// - Releasing the last reference of a container releases its elements with
//   an explicit work list threaded through the dead containers themselves:
//   no recursion per nesting level and no allocation while releasing.
// - CFEqual compares by content; containers are compared to a depth of
//   kCFIMaxDepth (deeper, or cyclic, structures compare unequal).
#include <stdio.h>

#include "CFInternal.h"

// Gives objects their shared behaviour: type, reference counting, equality, hash and short
// description, mostly chosen by a switch on the kind in the header. CFRelease hands an object
// whose count reaches zero to CFIDestroy, which works through a list of dead containers with Bury
// and Drop. CFHash and CFIEqualDepth both look at content, and the hashing of numbers depends on
// how NumberEqual compares them. The constant allocators and Booleans carry the immortal flag, so
// counting leaves them untouched. A growable byte buffer closes the file.
static const __CFAllocator gSystemDefault = {{kCFIKindAllocator, kCFIFlagImmortal, 0, 1}, 1};
static const __CFAllocator gMalloc = {{kCFIKindAllocator, kCFIFlagImmortal, 0, 1}, 2};
static const __CFAllocator gNull = {{kCFIKindAllocator, kCFIFlagImmortal, 0, 1}, 3};

// NULL is not kCFAllocatorNull: the two allocator calls below compare only with the latter, so a
// NULL allocator means malloc and free.
const CFAllocatorRef kCFAllocatorDefault = NULL;
const CFAllocatorRef kCFAllocatorSystemDefault = &gSystemDefault;
const CFAllocatorRef kCFAllocatorMalloc = &gMalloc;
const CFAllocatorRef kCFAllocatorNull = &gNull;

static const __CFBoolean gTrue = {{kCFIKindBoolean, kCFIFlagImmortal, 1, 1}};
static const __CFBoolean gFalse = {{kCFIKindBoolean, kCFIFlagImmortal, 0, 1}};
const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, NULL, NULL, NULL, NULL, NULL};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0,    NULL, NULL,
                                                                      NULL, NULL, NULL};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, NULL, NULL, NULL, NULL};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, NULL, NULL, NULL, NULL};

void *CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size, CFOptionFlags hint) {
    (void)hint;
    // Rejecting negative sizes here also keeps the cast below from turning them into huge
    // requests.
    if (allocator == kCFAllocatorNull || size <= 0) return NULL;
    return malloc((size_t)size);
}

void CFAllocatorDeallocate(CFAllocatorRef allocator, void *ptr) {
    if (allocator == kCFAllocatorNull) return;
    free(ptr);
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    TrelAssert(boolean != NULL && CFIKind(boolean) == kCFIKindBoolean);
    return boolean == kCFBooleanTrue;
}

// The public type IDs are the internal kind values themselves, which is why CFGetTypeID can return
// the header's kind unchanged.
CFTypeID CFStringGetTypeID(void) {
    return kCFIKindString;
}
CFTypeID CFDictionaryGetTypeID(void) {
    return kCFIKindDictionary;
}
CFTypeID CFArrayGetTypeID(void) {
    return kCFIKindArray;
}
CFTypeID CFNumberGetTypeID(void) {
    return kCFIKindNumber;
}
CFTypeID CFBooleanGetTypeID(void) {
    return kCFIKindBoolean;
}
CFTypeID CFDataGetTypeID(void) {
    return kCFIKindData;
}
CFTypeID CFDateGetTypeID(void) {
    return kCFIKindDate;
}
CFTypeID CFURLGetTypeID(void) {
    return kCFIKindURL;
}
CFTypeID CFBundleGetTypeID(void) {
    return kCFIKindBundle;
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
    TrelAssert(cf != NULL);
    return CFIKind(cf);
}

CFTypeRef CFRetain(CFTypeRef cf) {
    TrelAssert(cf != NULL);
    CFIHeader *h = CFIHeaderOf(cf);
    if (h->flags & kCFIFlagImmortal) return cf;
    TrelAssert(h->rc > 0);
    // One more increment would wrap the count to 0. Once the flag is set, CFRetain and CFRelease
    // both return early, so the object stays in memory for the life of the process.
    if (h->rc == UINT32_MAX) {
        h->flags |= kCFIFlagImmortal;  // never freed rather than freed too early
    } else {
        h->rc++;
    }
    return cf;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
    TrelAssert(cf != NULL);
    const CFIHeader *h = CFIHeaderOf(cf);
    // A large fixed figure, not the stored count: the static objects above hold a count of 1,
    // which would look like a last reference.
    if (h->flags & kCFIFlagImmortal) return (CFIndex)INT32_MAX;
    return (CFIndex)h->rc;
}

void CFRelease(CFTypeRef cf) {
    TrelAssert(cf != NULL);
    CFIHeader *h = CFIHeaderOf(cf);
    if (h->flags & kCFIFlagImmortal) return;
    TrelAssert(h->rc > 0);
    if (--h->rc == 0) CFIDestroy(cf);
}

// Frees a dead leaf, or puts a dead container on the work list.
static void Bury(CFTypeRef cf, const void **pending) {
    // Elements of a container are not touched here. The container is pushed on the front of the
    // list through its own link field, and CFIDestroy drops its elements later; the other kinds
    // release what they own and go on to CFIFreeObject.
    switch (CFIKind(cf)) {
        case kCFIKindArray:
            ((__CFArray *)cf)->link = *pending;
            *pending = cf;
            return;
        case kCFIKindDictionary:
            ((__CFDictionary *)cf)->link = *pending;
            *pending = cf;
            return;
        case kCFIKindData: {
            __CFData *d = (__CFData *)cf;
            // Inline bytes lie inside the object's own block, so they go with it and must not be
            // passed to free().
            if (!(d->h.flags & kCFIFlagInline) && d->deallocator != kCFAllocatorNull) {
                free((void *)d->bytes);
            }
            break;
        }
        case kCFIKindBundle: {
            __CFBundle *b = (__CFBundle *)cf;
            // The library stays loaded: function pointers handed out may
            // still be in use.
            if (b->url != NULL) CFRelease(b->url);
            break;
        }
        case kCFIKindAllocator:
        case kCFIKindBoolean:
            TrelAssert(!"immortal object died");
            break;
        case kCFIKindString:
        case kCFIKindNumber:
        case kCFIKindDate:
        case kCFIKindURL:
            break;
        default:
            TrelAssert(!"unknown object kind");
    }
    CFIFreeObject(cf);
}

// Does the work of CFRelease for an element, but hands a dead one to Bury with the list already in
// progress. Calling CFRelease instead would start a nested CFIDestroy for each level of nesting.
static void Drop(const void *child, const void **pending) {
    CFIHeader *h = CFIHeaderOf(child);
    if (h->flags & kCFIFlagImmortal) return;
    TrelAssert(h->rc > 0);
    if (--h->rc == 0) Bury(child, pending);
}

// A leaf is freed by the first Bury and the loop never runs. For an array A whose only element is
// an array B holding a string, all with one reference: A is listed and taken off, dropping B lists
// B, A is freed, then B is taken off, its string is freed at once, B is freed and the list is
// empty.
void CFIDestroy(CFTypeRef cf) {
    const void *pending = NULL;
    Bury(cf, &pending);
    while (pending != NULL) {
        const void *c = pending;
        if (CFIKind(c) == kCFIKindArray) {
            __CFArray *a = (__CFArray *)c;
            // The container must leave the list before its elements are dropped, since Drop puts
            // dead ones at the head; assigning pending afterwards would lose them.
            pending = a->link;
            for (uint32_t i = 0; i < a->count; i++) Drop(a->values[i], &pending);
            if (!(a->h.flags & kCFIFlagInline)) free(a->values);
        } else {
            __CFDictionary *d = (__CFDictionary *)c;
            pending = d->link;
            // Keys and values alternate in entries, so 3 pairs fill slots 0 to 5 and one loop
            // drops both.
            for (uint32_t i = 0; i < 2 * d->count; i++) Drop(d->entries[i], &pending);
            if (!(d->h.flags & kCFIFlagInline)) {
                free(d->entries);
                free(d->index);
            }
        }
        // This comes last because the flags, count and pointers used above are stored in the
        // object itself.
        CFIFreeObject(c);
    }
}

static bool NumberEqual(CFNumberRef a, CFNumberRef b) {
    bool fa = CFNumberIsFloatType(a), fb = CFNumberIsFloatType(b);
    // The flag has to match as well as the bits: -1 and 2^64-1 are both stored as all ones.
    if (!fa && !fb) return a->v.i == b->v.i && CFINumberIsUnsigned(a) == CFINumberIsUnsigned(b);
    // NaN differs from itself under ==, so the second test makes two NaNs equal.
    if (fa && fb) return a->v.d == b->v.d || (a->v.d != a->v.d && b->v.d != b->v.d);
    double d = fa ? a->v.d : b->v.d;
    CFNumberRef integer = fa ? b : a;
    // Exact comparison: the double must be integral and within the integer's
    // range (doubles of 2^63 and more are all integral).
    if (CFINumberIsUnsigned(integer)) {
        // The flag is set only for integers above INT64_MAX, so a smaller double cannot match. The
        // range tests must come before the cast, which is undefined for 2^64 and above.
        return d >= 9223372036854775808.0 && d < 18446744073709551616.0 &&
               (uint64_t)d == (uint64_t)integer->v.i;
    }
    // Written as a negated range so that NaN, which fails both comparisons, is turned away before
    // the cast.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    // Converting back catches fractions: 2.5 casts to 2 and would match the integer 2, but 2.0 is
    // not 2.5.
    return (int64_t)d == integer->v.i && (double)(int64_t)d == d;
}

// depth counts the containers entered so far. The identity test comes before the limit, so a
// shared element compares equal at any depth without being walked.
Boolean CFIEqualDepth(CFTypeRef a, CFTypeRef b, int depth) {
    if (a == b) return true;
    if (CFIKind(a) != CFIKind(b)) return false;
    switch (CFIKind(a)) {
        case kCFIKindString: {
            CFStringRef x = (CFStringRef)a, y = (CFStringRef)b;
            return x->byteLength == y->byteLength && memcmp(x->bytes, y->bytes, x->byteLength) == 0;
        }
        case kCFIKindNumber:
            return NumberEqual((CFNumberRef)a, (CFNumberRef)b);
        case kCFIKindData: {
            CFDataRef x = (CFDataRef)a, y = (CFDataRef)b;
            // An empty data object may hold a NULL pointer, which must not reach memcmp.
            return x->length == y->length &&
                   (x->length == 0 || memcmp(x->bytes, y->bytes, (size_t)x->length) == 0);
        }
        case kCFIKindDate:
            return ((CFDateRef)a)->at == ((CFDateRef)b)->at;
        case kCFIKindURL: {
            CFURLRef x = (CFURLRef)a, y = (CFURLRef)b;
            return x->length == y->length && memcmp(x->path, y->path, x->length) == 0 &&
                   (x->h.flags & kCFIFlagDirectory) == (y->h.flags & kCFIFlagDirectory);
        }
        case kCFIKindArray: {
            CFArrayRef x = (CFArrayRef)a, y = (CFArrayRef)b;
            if (x->count != y->count) return false;
            if (depth >= kCFIMaxDepth) return false;
            for (uint32_t i = 0; i < x->count; i++) {
                if (!CFIEqualDepth(x->values[i], y->values[i], depth + 1)) return false;
            }
            return true;
        }
        case kCFIKindDictionary: {
            CFDictionaryRef x = (CFDictionaryRef)a, y = (CFDictionaryRef)b;
            if (x->count != y->count) return false;
            if (depth >= kCFIMaxDepth) return false;
            // Order does not matter: with equal counts and distinct keys, finding every key of x
            // in y with an equal value is enough.
            for (uint32_t i = 0; i < x->count; i++) {
                const void *other = NULL;
                if (!CFDictionaryGetValueIfPresent(y, x->entries[2 * i], &other)) return false;
                if (!CFIEqualDepth(x->entries[2 * i + 1], other, depth + 1)) return false;
            }
            return true;
        }
        case kCFIKindAllocator:
        case kCFIKindBoolean:
        case kCFIKindBundle:
            return false;  // identity only
        default:
            return false;
    }
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    TrelAssert(cf1 != NULL && cf2 != NULL);
    return CFIEqualDepth(cf1, cf2, 0);
}

CFHashCode CFIHashBytes(const void *bytes, size_t length) {
    // Eight bytes a step (multiply and fold), the tail FNV-1a bytewise:
    // strings are hashed for every dictionary key and shared reader string.
    const UInt8 *p = (const UInt8 *)bytes;
    // Mixing in the length gives inputs of different lengths different starting values. An input
    // of 21 bytes then takes two eight-byte steps and five single ones.
    uint64_t h = 0xcbf29ce484222325ULL ^ length;
    size_t i = 0;
    for (; length - i >= 8; i += 8) {
        uint64_t word;
        // Copied because p + i need not be aligned for a 64-bit read.
        memcpy(&word, p + i, sizeof word);
        h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
        // Multiplication carries changes only towards the high bits; this brings them back down to
        // the low ones.
        h ^= h >> 29;
    }
    for (; i < length; i++) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return (CFHashCode)h;
}

// Spreads an integer over the whole word. Each step can be undone, so different 64-bit inputs stay
// different up to the final cast.
static CFHashCode HashInt(uint64_t v) {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return (CFHashCode)v;
}

CFHashCode CFHash(CFTypeRef cf) {
    TrelAssert(cf != NULL);
    switch (CFIKind(cf)) {
        case kCFIKindString: {
            CFStringRef s = (CFStringRef)cf;
            return CFIHashBytes(s->bytes, s->byteLength);
        }
        case kCFIKindNumber: {
            CFNumberRef n = (CFNumberRef)cf;
            // Hashes the stored bits without the unsigned flag, so -1 and 2^64-1 collide and
            // NumberEqual tells them apart.
            if (!CFNumberIsFloatType(n)) return HashInt((uint64_t)n->v.i);
            double d = n->v.d;
            // Equal numbers hash alike: an integral double hashes as the integer.
            if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
                (double)(int64_t)d == d) {
                // 3.0 hashes as the integer 3, and -0.0 as 0, which it equals.
                return HashInt((uint64_t)(int64_t)d);
            }
            if (d >= 9223372036854775808.0 && d < 18446744073709551616.0) {
                return HashInt((uint64_t)d);  // as the unsigned integer it equals
            }
            // All NaNs share one value because NumberEqual treats them as equal whatever their
            // bits.
            if (d != d) return 0x7ff8;
            uint64_t bits;
            memcpy(&bits, &d, sizeof bits);
            return HashInt(bits);
        }
        case kCFIKindData: {
            CFDataRef d = (CFDataRef)cf;
            // Reading at most 80 bytes bounds the cost for large data. Two 200-byte objects that
            // differ only at byte 100 hash alike, and CFEqual separates them.
            size_t n = d->length < 80 ? (size_t)d->length : 80;
            return CFIHashBytes(d->bytes, n) ^ HashInt((uint64_t)d->length);
        }
        case kCFIKindDate: {
            double at = ((CFDateRef)cf)->at;
            uint64_t bits;
            memcpy(&bits, &at, sizeof bits);
            return HashInt(bits);
        }
        case kCFIKindURL: {
            CFURLRef u = (CFURLRef)cf;
            // The folder flag is left out: two URLs that differ only there share a hash but are
            // not equal.
            return CFIHashBytes(u->path, u->length);
        }
        case kCFIKindArray:
            // Equal containers have equal counts, so the count is a valid hash that needs no walk
            // through the elements and, for dictionaries, does not depend on order. All arrays of
            // three values collide.
            return ((CFArrayRef)cf)->count;
        case kCFIKindDictionary:
            return ((CFDictionaryRef)cf)->count;
        case kCFIKindBoolean:
            return cf == kCFBooleanTrue;
        case kCFIKindAllocator:
        case kCFIKindBundle:
            // These kinds are equal only to themselves, so the address serves as their value.
            return HashInt((uint64_t)(uintptr_t)cf);
        default:
            return 0;
    }
}

// Short description used by %@ for objects that are not strings.
CFStringRef CFICopyDescription(CFTypeRef cf) {
    char text[96];
    switch (CFIKind(cf)) {
        case kCFIKindString:
            // The added reference lets the caller release the result without ending the original
            // string.
            return (CFStringRef)CFRetain(cf);
        case kCFIKindNumber: {
            CFNumberRef n = (CFNumberRef)cf;
            if (CFNumberIsFloatType(n)) {
                // Seventeen significant digits identify a double exactly, at the price of output
                // such as 0.10000000000000001 for 0.1.
                snprintf(text, sizeof text, "%.17g", n->v.d);
            } else if (CFINumberIsUnsigned(n)) {
                snprintf(text, sizeof text, "%llu", (unsigned long long)(uint64_t)n->v.i);
            } else {
                snprintf(text, sizeof text, "%lld", (long long)n->v.i);
            }
            break;
        }
        case kCFIKindBoolean:
            snprintf(text, sizeof text, "%s", cf == kCFBooleanTrue ? "true" : "false");
            break;
        case kCFIKindURL:
            return CFIStringCreateUTF8(((CFURLRef)cf)->path, ((CFURLRef)cf)->length, 0);
        case kCFIKindArray:
            snprintf(text, sizeof text, "<CFArray %p [%u values]>", cf, ((CFArrayRef)cf)->count);
            break;
        case kCFIKindDictionary:
            snprintf(text, sizeof text, "<CFDictionary %p [%u entries]>", cf,
                     ((CFDictionaryRef)cf)->count);
            break;
        case kCFIKindData:
            snprintf(text, sizeof text, "<CFData %p [%ld bytes]>", cf, ((CFDataRef)cf)->length);
            break;
        case kCFIKindDate:
            snprintf(text, sizeof text, "<CFDate %p [%.3f]>", cf, ((CFDateRef)cf)->at);
            break;
        case kCFIKindBundle:
            snprintf(text, sizeof text, "<CFBundle %p>", cf);
            break;
        case kCFIKindAllocator:
        default:
            snprintf(text, sizeof text, "<CFType %p>", cf);
            break;
    }
    return CFIStringCreateUTF8(text, strlen(text), 0);
}

// Makes room for more bytes beyond length; on false the buffer is unchanged. With capacity 64,
// length 60 and 50 more, 110 are wanted and the capacity grows from 64 to 96 to 144.
bool CFIBufferReserve(CFIBuffer *b, size_t more) {
    if (b->capacity - b->length >= more) return true;
    // The cap on the total keeps both the sum and the growth steps below from wrapping.
    if (more > SIZE_MAX / 4 - b->length) return false;
    size_t want = b->length + more;
    // The floor of 64 also lets the loop make progress, since adding half of 0 or 1 adds nothing.
    size_t cap = b->capacity < 64 ? 64 : b->capacity;
    while (cap < want) cap += cap / 2;
    // Kept in a separate pointer because a failed realloc leaves the old block valid and still
    // owned by b. On success the block may have moved, so pointers into it must be taken again.
    char *p = (char *)realloc(b->bytes, cap);
    if (p == NULL) return false;
    b->bytes = p;
    b->capacity = cap;
    return true;
}

// Clearing the fields makes a second call harmless and leaves the buffer ready for use, as realloc
// of NULL allocates afresh.
void CFIBufferFree(CFIBuffer *b) {
    free(b->bytes);
    b->bytes = NULL;
    b->length = b->capacity = 0;
}
