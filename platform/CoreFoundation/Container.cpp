// Arrays and dictionaries.
//
// Guarantees:
// - Elements, keys and values are retained while held (the standard
//   callbacks; other callbacks are treated the same way).
// - Dictionary keys compare by content (CFEqual/CFHash); a dictionary
//   enumerates in insertion order (replacing a value keeps the key's place).
// - Immutable containers are one allocation of exactly their size; mutable
//   ones grow by half again and never beyond the capacity they were created
//   with (0: unbounded). A mutation that cannot allocate or would exceed
//   that capacity leaves the container unchanged.
// - Dictionaries of more than kSmall entries keep an open-addressing index
//   of 32-bit slots; smaller ones are searched linearly. A dictionary holds
//   at most 2^24 - 2 entries (the rest of a slot is a hash tag).
// - The reader's empty immutable array and dictionary are two shared
//   immortal objects: a document of nothing but empty containers then costs
//   a pointer per container, not an object each.
#include "CFInternal.h"

namespace {

const uint32_t kSmall = 8;
const CFIndex kMaxCount = INT32_MAX / 4;
// Index slots hold the entry number + 1 in their low 24 bits (0: empty) and
// 8 bits of the key's hash above, so that a probe passing other keys seldom
// has to read them (each a likely cache miss in a large dictionary).
const uint32_t kEntryMask = (1u << 24) - 1;
const uint32_t kMaxDictCount = kEntryMask - 1;

void CheckArray(CFArrayRef a) {
    TrelAssert(a != NULL && CFIKind(a) == kCFIKindArray);
}
void CheckMutableArray(CFArrayRef a) {
    CheckArray(a);
    TrelAssert(a->h.flags & kCFIFlagMutable);
}
void CheckDict(CFDictionaryRef d) {
    TrelAssert(d != NULL && CFIKind(d) == kCFIKindDictionary);
}
void CheckMutableDict(CFDictionaryRef d) {
    CheckDict(d);
    TrelAssert(d->h.flags & kCFIFlagMutable);
}

// ---- arrays ----

__CFArray *NewArray(uint32_t count, bool isMutable, CFIndex limit, CFIArena *arena = NULL) {
    __CFArray *a = NULL, *made = NULL;
    if (isMutable) {
        a = (__CFArray *)malloc(sizeof *a);
        if (a == NULL) return NULL;
        CFIInitHeader(&a->h, kCFIKindArray, kCFIFlagMutable);
        a->values = NULL;
        if (count != 0) {
            a->values = (const void **)malloc(count * sizeof(void *));
            if (a->values == NULL) goto out;
        }
        a->capacity = count;
    } else {
        uint8_t slab = 0;
        a = (__CFArray *)CFIAllocObject(arena, sizeof *a + count * sizeof(void *), &slab);
        if (a == NULL) return NULL;
        CFIInitHeader(&a->h, kCFIKindArray, (uint8_t)(kCFIFlagInline | slab));
        a->values = (const void **)(a + 1);
        a->capacity = count;
    }
    a->count = 0;
    a->limit = (uint32_t)limit;
    a->pad = 0;
    a->link = NULL;
    made = a;
    a = NULL;

out:
    free(a);
    return made;
}

bool GrowArray(__CFArray *a) {
    if (a->count < a->capacity) return true;
    if (a->limit != 0 && a->count >= a->limit) return false;
    if (a->count >= kMaxCount) return false;
    uint32_t cap = a->capacity < 4 ? 4 : a->capacity + a->capacity / 2;
    if (a->limit != 0 && cap > a->limit) cap = a->limit;
    const void **v = (const void **)realloc(a->values, cap * sizeof(void *));
    if (v == NULL) return false;
    a->values = v;
    a->capacity = cap;
    return true;
}

// ---- dictionaries ----

__CFDictionary *NewDict(uint32_t count, bool isMutable, CFIndex limit, CFIArena *arena = NULL) {
    uint32_t slots = 0;
    if (count > kSmall) {
        slots = 16;
        while (slots < count + count / 3 + 1) slots *= 2;
    }
    __CFDictionary *d = NULL, *made = NULL;
    if (isMutable) {
        d = (__CFDictionary *)calloc(1, sizeof *d);
        if (d == NULL) return NULL;
        CFIInitHeader(&d->h, kCFIKindDictionary, kCFIFlagMutable);
        if (count != 0) {
            d->entries = (const void **)malloc(2 * (size_t)count * sizeof(void *));
            if (d->entries == NULL) goto out;
        }
        if (slots != 0) {
            d->index = (uint32_t *)calloc(slots, sizeof(uint32_t));
            if (d->index == NULL) goto out;
        }
    } else {
        size_t bytes = sizeof *d + 2 * (size_t)count * sizeof(void *) + slots * sizeof(uint32_t);
        uint8_t slab = 0;
        d = (__CFDictionary *)CFIAllocObject(arena, bytes, &slab);
        if (d == NULL) return NULL;
        memset(d, 0, sizeof *d);
        CFIInitHeader(&d->h, kCFIKindDictionary, (uint8_t)(kCFIFlagInline | slab));
        d->entries = (const void **)(d + 1);
        if (slots != 0) {
            d->index = (uint32_t *)(d->entries + 2 * (size_t)count);
            memset(d->index, 0, slots * sizeof(uint32_t));
        }
    }
    d->capacity = count;
    d->indexMask = slots == 0 ? 0 : slots - 1;
    d->limit = (uint32_t)limit;
    made = d;
    d = NULL;

out:
    if (d != NULL) {  // a mutable one, its index not made
        free(d->entries);
        free(d);
    }
    return made;
}

// First slot and tag of a hash: the high bits mixed down, since CFHash of
// similar strings (FNV) differs mostly in its high bits.
struct Probe {
    size_t slot;
    uint32_t tag;  // in the slot's top 8 bits
};
inline Probe ProbeOf(CFHashCode h, uint32_t mask) {
    uint64_t v = h;
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return Probe{(size_t)v & mask, (uint32_t)(v >> 56) << 24};
}

// CFEqual, with the common case of two strings inline.
inline bool SameKey(const void *a, const void *b) {
    if (a == b) return true;
    if (CFIKind(a) != kCFIKindString || CFIKind(b) != kCFIKindString) return CFEqual(a, b);
    CFStringRef x = (CFStringRef)a, y = (CFStringRef)b;
    return x->byteLength == y->byteLength && memcmp(x->bytes, y->bytes, x->byteLength) == 0;
}

// Entry number of key, or -1.
long FindEntry(CFDictionaryRef d, const void *key) {
    if (d->index == NULL) {
        for (uint32_t i = 0; i < d->count; i++) {
            const void *k = d->entries[2 * i];
            if (k == key || CFEqual(k, key)) return i;
        }
        return -1;
    }
    Probe p = ProbeOf(CFHash(key), d->indexMask);
    for (size_t j = p.slot; d->index[j] != 0; j = (j + 1) & d->indexMask) {
        uint32_t e = (d->index[j] & kEntryMask) - 1;
        if ((d->index[j] & ~kEntryMask) == p.tag && SameKey(d->entries[2 * e], key)) return e;
    }
    return -1;
}

void IndexInsert(__CFDictionary *d, uint32_t e) {
    Probe p = ProbeOf(CFHash(d->entries[2 * e]), d->indexMask);
    size_t j = p.slot;
    while (d->index[j] != 0) j = (j + 1) & d->indexMask;
    d->index[j] = p.tag | (e + 1);
}

// Rebuilds (or drops) a mutable dictionary's index for its capacity.
bool Reindex(__CFDictionary *d, uint32_t forCount) {
    if (forCount <= kSmall) {
        free(d->index);
        d->index = NULL;
        d->indexMask = 0;
        return true;
    }
    uint32_t slots = 16;
    while (slots < forCount + forCount / 3 + 1) slots *= 2;
    if (d->index == NULL || d->indexMask + 1 != slots) {
        uint32_t *idx = (uint32_t *)calloc(slots, sizeof(uint32_t));
        if (idx == NULL) return false;
        free(d->index);
        d->index = idx;
        d->indexMask = slots - 1;
    } else {
        memset(d->index, 0, slots * sizeof(uint32_t));
    }
    for (uint32_t e = 0; e < d->count; e++) IndexInsert(d, e);
    return true;
}

bool GrowDict(__CFDictionary *d) {
    if (d->count < d->capacity) return true;
    if (d->limit != 0 && d->count >= d->limit) return false;
    if (d->count >= kMaxDictCount) return false;
    uint32_t cap = d->capacity < 4 ? 4 : d->capacity + d->capacity / 2;
    if (d->limit != 0 && cap > d->limit) cap = d->limit;
    if (cap > kMaxDictCount) cap = kMaxDictCount;
    // The index first: if the entries cannot grow, a larger index still
    // describes the entries there are.
    if (cap > kSmall && !Reindex(d, cap)) return false;
    const void **e = (const void **)realloc(d->entries, 2 * (size_t)cap * sizeof(void *));
    if (e == NULL) return false;
    d->entries = e;
    d->capacity = cap;
    return true;
}

}  // namespace

// ---- arrays ----

static const void *gNoElements[1];
static __CFArray gEmptyArray = {.h = {kCFIKindArray, kCFIFlagImmortal | kCFIFlagInline, 0, 1},
                                .values = gNoElements};
static __CFDictionary gEmptyDictionary = {
    .h = {kCFIKindDictionary, kCFIFlagImmortal | kCFIFlagInline, 0, 1}, .entries = gNoElements};

CFArrayRef CFIArrayCreateForFilling(CFIArena *arena, CFIndex count, bool isMutable,
                                    const void ***storage) {
    if (count < 0 || count > kMaxCount) return NULL;
    if (count == 0 && !isMutable) {
        *storage = gEmptyArray.values;
        return &gEmptyArray;
    }
    __CFArray *a = NewArray((uint32_t)count, isMutable, 0, arena);
    if (a == NULL) return NULL;
    a->count = (uint32_t)count;
    *storage = a->values;
    return a;
}

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex numValues,
                         const CFArrayCallBacks *callBacks) {
    (void)allocator;
    (void)callBacks;
    if (numValues < 0 || numValues > kMaxCount || (values == NULL && numValues != 0)) return NULL;
    for (CFIndex i = 0; i < numValues; i++) TrelAssert(values[i] != NULL);
    __CFArray *a = NewArray((uint32_t)numValues, false, 0);
    if (a == NULL) return NULL;
    for (CFIndex i = 0; i < numValues; i++) a->values[i] = CFRetain(values[i]);
    a->count = (uint32_t)numValues;
    return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks *callBacks) {
    (void)allocator;
    (void)callBacks;
    if (capacity < 0 || capacity > kMaxCount) return NULL;
    return NewArray(0, true, capacity);
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                           CFArrayRef theArray) {
    (void)allocator;
    CheckArray(theArray);
    if (capacity < 0 || capacity > kMaxCount) return NULL;
    if (capacity != 0 && capacity < (CFIndex)theArray->count) return NULL;
    __CFArray *a = NewArray(theArray->count, true, capacity);
    if (a == NULL) return NULL;
    for (uint32_t i = 0; i < theArray->count; i++) a->values[i] = CFRetain(theArray->values[i]);
    a->count = theArray->count;
    return a;
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
    CheckArray(theArray);
    return theArray->count;
}

const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
    CheckArray(theArray);
    TrelAssert(idx >= 0 && idx < (CFIndex)theArray->count);
    return theArray->values[idx];
}

void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void **values) {
    CheckArray(theArray);
    TrelAssert(range.location >= 0 && range.length >= 0 &&
               range.location <= (CFIndex)theArray->count &&
               range.length <= (CFIndex)theArray->count - range.location);
    TrelAssert(values != NULL || range.length == 0);
    if (range.length != 0) {
        memcpy(values, theArray->values + range.location, (size_t)range.length * sizeof(void *));
    }
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value) {
    CheckMutableArray(theArray);
    TrelAssert(value != NULL);
    if (!GrowArray(theArray)) return;
    theArray->values[theArray->count++] = CFRetain(value);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
    CheckMutableArray(theArray);
    TrelAssert(idx >= 0 && idx < (CFIndex)theArray->count);
    const void *old = theArray->values[idx];
    memmove(theArray->values + idx, theArray->values + idx + 1,
            (theArray->count - (size_t)idx - 1) * sizeof(void *));
    theArray->count--;
    CFRelease(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
    CheckMutableArray(theArray);
    while (theArray->count > 0) {
        const void *old = theArray->values[--theArray->count];
        CFRelease(old);
    }
}

// ---- dictionaries ----

CFDictionaryRef CFIDictionaryCreateForFilling(CFIArena *arena, CFIndex count, bool isMutable,
                                              const void ***storage) {
    if (count < 0 || count > kMaxDictCount) return NULL;
    if (count == 0 && !isMutable) {
        *storage = gEmptyDictionary.entries;
        return &gEmptyDictionary;
    }
    __CFDictionary *d = NewDict((uint32_t)count, isMutable, 0, arena);
    if (d == NULL) return NULL;
    *storage = d->entries;
    return d;  // count stays 0 until CFIDictionaryFinish
}

namespace {

// Indexes the entries in order; the number of the first repeated key, or
// capacity when there is none.
uint32_t IndexFilled(__CFDictionary *d) {
    // A large index is touched at random: the slots of the next few keys
    // are computed ahead and fetched into the cache while earlier keys are
    // placed (one hash per key all the same).
    const uint32_t kAhead = 8;
    Probe ahead[kAhead];
    for (uint32_t i = 0; i < kAhead && i < d->capacity; i++) {
        ahead[i] = ProbeOf(CFHash(d->entries[2 * i]), d->indexMask);
        __builtin_prefetch(&d->index[ahead[i].slot], 1);
    }
    for (uint32_t i = 0; i < d->capacity; i++) {
        const void *key = d->entries[2 * i];
        Probe p = ahead[i % kAhead];
        if (i + kAhead < d->capacity) {
            Probe next = ProbeOf(CFHash(d->entries[2 * (i + kAhead)]), d->indexMask);
            ahead[i % kAhead] = next;
            __builtin_prefetch(&d->index[next.slot], 1);
        }
        // Probe, and take the empty slot the probe ends on.
        size_t j = p.slot;
        for (; d->index[j] != 0; j = (j + 1) & d->indexMask) {
            const void *k = d->entries[2 * ((d->index[j] & kEntryMask) - 1)];
            if ((d->index[j] & ~kEntryMask) == p.tag && SameKey(k, key)) return i;
        }
        d->index[j] = p.tag | (i + 1);
        d->count = i + 1;
    }
    return d->capacity;
}

// The same for a small dictionary, searched linearly.
uint32_t CountFilled(__CFDictionary *d) {
    for (uint32_t i = 0; i < d->capacity; i++) {
        if (FindEntry(d, d->entries[2 * i]) >= 0) return i;
        d->count = i + 1;
    }
    return d->capacity;
}

}  // namespace

bool CFIDictionaryFinish(CFDictionaryRef dict) {
    __CFDictionary *d = (__CFDictionary *)dict;
    uint32_t counted = d->index != NULL ? IndexFilled(d) : CountFilled(d);
    if (counted == d->capacity) return true;
    // Release what was moved in, including the entries not yet counted.
    d->count = d->capacity;
    CFRelease(d);
    return false;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void **keys, const void **values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks) {
    (void)allocator;
    (void)keyCallBacks;
    (void)valueCallBacks;
    if (numValues < 0 || numValues > kMaxDictCount) return NULL;
    if (numValues != 0 && (keys == NULL || values == NULL)) return NULL;
    __CFDictionary *d = NewDict((uint32_t)numValues, false, 0);
    if (d == NULL) return NULL;
    // A repeated key keeps its first place and takes the last value.
    for (CFIndex i = 0; i < numValues; i++) {
        TrelAssert(keys[i] != NULL && values[i] != NULL);
        long e = FindEntry(d, keys[i]);
        CFRetain(values[i]);
        if (e >= 0) {
            CFRelease(d->entries[2 * e + 1]);
            d->entries[2 * e + 1] = values[i];
            continue;
        }
        uint32_t n = d->count;
        d->entries[2 * n] = CFRetain(keys[i]);
        d->entries[2 * n + 1] = values[i];
        d->count = n + 1;
        if (d->index != NULL) IndexInsert(d, n);
    }
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks) {
    (void)allocator;
    (void)keyCallBacks;
    (void)valueCallBacks;
    if (capacity < 0 || capacity > kMaxDictCount) return NULL;
    return NewDict(0, true, capacity);
}

static __CFDictionary *CopyDict(CFDictionaryRef src, CFIndex limit) {
    __CFDictionary *d = NewDict(src->count, true, limit);
    if (d == NULL) return NULL;
    for (uint32_t i = 0; i < 2 * src->count; i++) d->entries[i] = CFRetain(src->entries[i]);
    d->count = src->count;
    if (d->index != NULL) {
        for (uint32_t e = 0; e < d->count; e++) IndexInsert(d, e);
    }
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                     CFDictionaryRef theDict) {
    (void)allocator;
    CheckDict(theDict);
    if (capacity < 0 || capacity > kMaxDictCount) return NULL;
    if (capacity != 0 && capacity < (CFIndex)theDict->count) return NULL;
    return CopyDict(theDict, capacity);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
    CheckDict(theDict);
    return theDict->count;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void *key,
                                      const void **value) {
    CheckDict(theDict);
    TrelAssert(key != NULL);
    long e = FindEntry(theDict, key);
    if (e < 0) return false;
    if (value != NULL) *value = theDict->entries[2 * e + 1];
    return true;
}

const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) {
    const void *value = NULL;
    if (!CFDictionaryGetValueIfPresent(theDict, key, &value)) return NULL;
    return value;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void *key) {
    return CFDictionaryGetValueIfPresent(theDict, key, NULL);
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void **keys, const void **values) {
    CheckDict(theDict);
    for (uint32_t i = 0; i < theDict->count; i++) {
        if (keys != NULL) keys[i] = theDict->entries[2 * i];
        if (values != NULL) values[i] = theDict->entries[2 * i + 1];
    }
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier,
                               void *context) {
    CheckDict(theDict);
    TrelAssert(applier != NULL);
    for (uint32_t i = 0; i < theDict->count; i++) {
        applier(theDict->entries[2 * i], theDict->entries[2 * i + 1], context);
    }
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void *key, const void *value) {
    CheckMutableDict(theDict);
    TrelAssert(key != NULL && value != NULL);
    long e = FindEntry(theDict, key);
    if (e >= 0) {
        const void *old = theDict->entries[2 * e + 1];
        theDict->entries[2 * e + 1] = CFRetain(value);
        CFRelease(old);
        return;
    }
    if (!GrowDict(theDict)) return;
    uint32_t n = theDict->count;
    theDict->entries[2 * n] = CFRetain(key);
    theDict->entries[2 * n + 1] = CFRetain(value);
    theDict->count = n + 1;
    if (theDict->index != NULL) IndexInsert(theDict, n);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void *key) {
    CheckMutableDict(theDict);
    TrelAssert(key != NULL);
    long e = FindEntry(theDict, key);
    if (e < 0) return;
    const void *oldKey = theDict->entries[2 * e];
    const void *oldValue = theDict->entries[2 * e + 1];
    memmove(theDict->entries + 2 * e, theDict->entries + 2 * e + 2,
            2 * (theDict->count - (size_t)e - 1) * sizeof(void *));
    theDict->count--;
    if (theDict->index != NULL) {
        // Same slot count: rebuilding in place needs no allocation.
        memset(theDict->index, 0, (theDict->indexMask + 1) * sizeof(uint32_t));
        for (uint32_t i = 0; i < theDict->count; i++) IndexInsert(theDict, i);
    }
    CFRelease(oldKey);
    CFRelease(oldValue);
}
