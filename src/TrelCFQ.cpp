/*
 * Wraps CoreFoundation containers in helpers that report status codes, and adds key paths, tree
 * walks, merging and C string conversion. A creating function asserts that its out-parameter
 * starts as NULL, and asserts before returning that success and a non-NULL result go together.
 * Changes along a path share one walk that makes the dictionaries on the way mutable and hands
 * back the last parent, where the set or remove then happens. The array forms of the path
 * functions unpack the path into a C array and call the plain forms. No state is kept between
 * calls.
 */
#include "TrelCFQ.h"

#include <stdlib.h>

#include "TrelAssert.h"

// ==== Shared helpers ============================================================================

void CFQRelease(CFTypeRef cf) {
    // CFRelease does not accept NULL; with this check, cleanup code can release a reference that
    // was never created.
    if (cf != NULL) CFRelease(cf);
}

// Only compares the pointer with NULL and takes no ownership, so the caller still has to release
// the object.
OSStatus CFQError(const void *cf) {
    return (cf == NULL) ? coreFoundationUnknownErr : noErr;
}

OSStatus CFQErrorBoolean(Boolean shouldBeTrue) {
    return shouldBeTrue ? noErr : coreFoundationUnknownErr;
}

// Capacity 0 sets no limit on the size. The standard callbacks retain each element, and the caller
// owns the new array.
OSStatus CFQArrayCreateMutable(CFMutableArrayRef *result) {
    TrelAssert(result != NULL);
    // A reference still held here would be overwritten by the next statement and lost.
    TrelAssert(*result == NULL);
    *result = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    OSStatus err = CFQError(*result);
    TrelAssert((err == noErr) == (*result != NULL));
    return err;
}

// ==== The rest of the module ====================================================================

// Temporary blocks of object pointers come from the default allocator and are
// never smaller than 1 byte, so an empty dictionary still gets one; the path
// copies come from malloc.
CFTypeRef CFQRetain(CFTypeRef cf) {
    if (cf != NULL) (void)CFRetain(cf);
    return cf;
}

// The caller must hand the block back through CFQDeallocate, not free, because it comes from a
// CoreFoundation allocator.
OSStatus CFQAllocate(CFIndex bytesToAllocate, void **blockPtrPtr) {
    TrelAssert(bytesToAllocate >= 0);
    TrelAssert(blockPtrPtr != NULL);
    TrelAssert(*blockPtrPtr == NULL);
    // CFAllocatorAllocate returns NULL for a size of 0, which the test below would report as
    // memFullErr although memory is not short.
    if (bytesToAllocate == 0) bytesToAllocate = 1;
    *blockPtrPtr = CFAllocatorAllocate(kCFAllocatorDefault, bytesToAllocate, 0);
    OSStatus err = (*blockPtrPtr == NULL) ? memFullErr : noErr;
    TrelAssert((err == noErr) == (*blockPtrPtr != NULL));
    return err;
}

void CFQDeallocate(void *blockPtr) {
    CFAllocatorDeallocate(kCFAllocatorDefault, blockPtr);
}

// With the standard callbacks keys are compared by CFEqual, so two distinct but equal strings
// reach the same entry. Keys and values are retained while they are stored.
OSStatus CFQDictionaryCreateMutable(CFMutableDictionaryRef *result) {
    TrelAssert(result != NULL);
    TrelAssert(*result == NULL);
    *result = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
    OSStatus err = CFQError(*result);
    TrelAssert((err == noErr) == (*result != NULL));
    return err;
}

namespace {

// Keys or values of dict as an immutable array, in enumeration order.
OSStatus CreateArrayFromDictionary(CFDictionaryRef dict, bool wantKeys, CFArrayRef *result) {
    TrelAssert(dict != NULL);
    TrelAssert(result != NULL);
    TrelAssert(*result == NULL);
    CFIndex count = CFDictionaryGetCount(dict);
    const void **block = NULL;
    // One pointer per entry: with 8-byte pointers, 3 entries take 24 bytes. An empty dictionary
    // asks for 0 bytes and gets the 1-byte minimum, so it yields an empty array rather than an
    // error.
    OSStatus err = CFQAllocate(count * (CFIndex)sizeof(*block), (void **)&block);
    if (err == noErr) {
        // Passing NULL for one side makes CoreFoundation fill in only the other.
        if (wantKeys) {
            CFDictionaryGetKeysAndValues(dict, block, NULL);
        } else {
            CFDictionaryGetKeysAndValues(dict, NULL, block);
        }
        *result = CFArrayCreate(NULL, block, count, &kCFTypeArrayCallBacks);
        err = CFQError(*result);
    }
    // The block held borrowed pointers. The array has retained the objects by now, so it does not
    // depend on the block.
    CFQDeallocate(block);
    TrelAssert((err == noErr) == (*result != NULL));
    TrelAssert(err != noErr || CFArrayGetCount(*result) == count);
    return err;
}

}  // namespace

// For a dictionary that is not changed in between, element i here belongs to element i of the
// values array, so the two can be fed to CFQDictionaryCreateWithArrayOfKeysAndValues.
OSStatus CFQArrayCreateWithDictionaryKeys(CFDictionaryRef dict, CFArrayRef *result) {
    return CreateArrayFromDictionary(dict, true, result);
}

OSStatus CFQArrayCreateWithDictionaryValues(CFDictionaryRef dict, CFArrayRef *result) {
    return CreateArrayFromDictionary(dict, false, result);
}

// Copies the pointers of both arrays into temporary blocks, as CFDictionaryCreate takes C arrays.
// The new dictionary retains the keys and values itself, so the caller may release both arrays
// afterwards.
OSStatus CFQDictionaryCreateWithArrayOfKeysAndValues(CFArrayRef keys, CFArrayRef values,
                                                     CFDictionaryRef *result) {
    TrelAssert(keys != NULL);
    TrelAssert(values != NULL);
    TrelAssert(result != NULL);
    TrelAssert(*result == NULL);
    TrelAssert(CFArrayGetCount(keys) == CFArrayGetCount(values));
    CFIndex count = CFArrayGetCount(keys);
    const void **keysBlock = NULL;
    const void **valuesBlock = NULL;
    OSStatus err = CFQAllocate(count * (CFIndex)sizeof(*keysBlock), (void **)&keysBlock);
    if (err == noErr) {
        err = CFQAllocate(count * (CFIndex)sizeof(*valuesBlock), (void **)&valuesBlock);
    }
    if (err == noErr) {
        CFArrayGetValues(keys, CFRangeMake(0, count), keysBlock);
        CFArrayGetValues(values, CFRangeMake(0, count), valuesBlock);
        *result =
            CFDictionaryCreate(NULL, keysBlock, valuesBlock, count, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks);
        err = CFQError(*result);
    }
    // Either block can still be NULL here: both when the first allocation failed, the second when
    // only that one failed.
    if (keysBlock != NULL) CFQDeallocate(keysBlock);
    if (valuesBlock != NULL) CFQDeallocate(valuesBlock);
    TrelAssert((err == noErr) == (*result != NULL));
    return err;
}

OSStatus CFQDictionarySetNumber(CFMutableDictionaryRef dict, const void *key, long value) {
    CFNumberRef number = CFNumberCreate(NULL, kCFNumberLongType, &value);
    OSStatus err = CFQError(number);
    // A dictionary with the standard callbacks retains the number, so the release below drops only
    // the reference made here. If the number cannot be created, dict stays unchanged.
    if (err == noErr) CFDictionarySetValue(dict, key, number);
    CFQRelease(number);
    return err;
}

// ---- Paths -------------------------------------------------------------------------

OSStatus CFQDictionaryGetValueAtPath(CFDictionaryRef dict, const void *path[],
                                     CFIndex pathElementCount, const void **result) {
    TrelAssert(dict != NULL);
    TrelAssert(path != NULL);
    TrelAssert(pathElementCount > 0);
    TrelAssert(result != NULL);
    CFDictionaryRef current = dict;
    // For the path A, B, C the steps at A and B must find dictionaries, while the value at C may
    // be of any type. The result is written only at the last element, so a failure leaves it
    // untouched.
    for (CFIndex i = 0; i < pathElementCount; i++) {
        const void *value = NULL;
        if (!CFDictionaryGetValueIfPresent(current, path[i], &value)) return kCFQErrKeyNotFound;
        if (i == pathElementCount - 1) {
            *result = value;  // not retained
            return noErr;
        }
        // The type is checked before the cast because the next lookup would otherwise run on an
        // object that is not a dictionary. NULL is tested first, since CFGetTypeID needs a real
        // object.
        if (value == NULL || CFGetTypeID(value) != CFDictionaryGetTypeID()) return kCFQErrBadData;
        current = (CFDictionaryRef)value;
    }
    TrelAssert(false);  // the loop returns at the last element
    return kCFQErrBadData;
}

namespace {

// Replaces every intermediate dictionary on the path by a mutable copy and
// returns the parent of the last element. Copies made before a failure stay.
OSStatus CFQMutableDictionaryGetParentForPath(CFMutableDictionaryRef dict, const void *path[],
                                              CFIndex pathElementCount,
                                              CFMutableDictionaryRef *result) {
    TrelAssert(dict != NULL);
    TrelAssert(path != NULL);
    TrelAssert(pathElementCount > 0);
    TrelAssert(result != NULL);
    TrelAssert(*result == NULL);
    OSStatus err = noErr;
    // The root is used as it is and must already be mutable; only the levels below it are copied.
    CFMutableDictionaryRef current = dict;
    // Stops one short of the end. For the path A, B, C it copies the dictionaries at A and B and
    // returns the copy of B; for a path of one element it copies nothing and returns dict itself.
    for (CFIndex i = 0; i < pathElementCount - 1; i++) {
        const void *value = NULL;
        if (!CFDictionaryGetValueIfPresent(current, path[i], &value)) {
            err = kCFQErrKeyNotFound;
            break;
        }
        if (value == NULL || CFGetTypeID(value) != CFDictionaryGetTypeID()) {
            err = kCFQErrBadData;
            break;
        }
        // The copy is shallow: the values inside are shared with the old dictionary. Code that
        // holds the old dictionary does not see the change made later at the end of the path.
        CFMutableDictionaryRef copy =
            CFDictionaryCreateMutableCopy(NULL, 0, (CFDictionaryRef)value);
        err = CFQError(copy);
        if (err != noErr) break;
        // Replacing the entry can free the old dictionary, so the copy has to be made before this
        // call, and value must not be used after it.
        CFDictionarySetValue(current, path[i], copy);
        // The parent holds the copy now; the walk's own reference goes.
        TrelAssert(CFGetRetainCount(copy) >= 2);
        CFRelease(copy);
        current = copy;
    }
    // The parent is borrowed: the dictionary above it holds the reference, or the caller does when
    // it is dict itself. It must not be released by whoever receives it.
    if (err == noErr) *result = current;
    TrelAssert((err == noErr) == (*result != NULL));
    return err;
}

}  // namespace

OSStatus CFQDictionarySetValueAtPath(CFMutableDictionaryRef dict, const void *path[],
                                     CFIndex pathElementCount, const void *value) {
    CFMutableDictionaryRef parent = NULL;
    OSStatus err = CFQMutableDictionaryGetParentForPath(dict, path, pathElementCount, &parent);
    // Adds the last key if it is absent and replaces its value otherwise; only the keys before it
    // have to exist.
    if (err == noErr) CFDictionarySetValue(parent, path[pathElementCount - 1], value);
    return err;
}

OSStatus CFQDictionaryRemoveValueAtPath(CFMutableDictionaryRef dict, const void *path[],
                                        CFIndex pathElementCount) {
    CFMutableDictionaryRef parent = NULL;
    OSStatus err = CFQMutableDictionaryGetParentForPath(dict, path, pathElementCount, &parent);
    if (err == noErr) {
        // CFDictionaryRemoveValue does nothing for an absent key and reports nothing, so the test
        // is what yields the error. By then the intermediate dictionaries have already been
        // replaced by copies, even if nothing is removed.
        if (CFDictionaryContainsKey(parent, path[pathElementCount - 1])) {
            CFDictionaryRemoveValue(parent, path[pathElementCount - 1]);
        } else {
            err = kCFQErrKeyNotFound;
        }
    }
    return err;
}

namespace {

// The keys of an array path as a C array from malloc; the caller frees it.
OSStatus PathArrayHelper(CFArrayRef pathArray, const void ***pathPtr) {
    TrelAssert(pathArray != NULL);
    TrelAssert(pathPtr != NULL);
    TrelAssert(*pathPtr == NULL);
    CFIndex count = CFArrayGetCount(pathArray);
    // An empty path names no value. The plain path functions assert the same, as they use the last
    // element as the key.
    TrelAssert(count > 0);
    OSStatus err = noErr;
    *pathPtr = (const void **)malloc((size_t)count * sizeof(**pathPtr));
    if (*pathPtr == NULL) {
        err = memFullErr;
    } else {
        // The keys are not retained, so pathArray must outlive the use of the C array.
        CFArrayGetValues(pathArray, CFRangeMake(0, count), *pathPtr);
    }
    TrelAssert((err == noErr) == (*pathPtr != NULL));
    return err;
}

}  // namespace

OSStatus CFQDictionaryGetValueAtPathArray(CFDictionaryRef dict, CFArrayRef path,
                                          const void **result) {
    const void **pathElements = NULL;
    OSStatus err = PathArrayHelper(path, &pathElements);
    if (err == noErr) {
        err = CFQDictionaryGetValueAtPath(dict, pathElements, CFArrayGetCount(path), result);
    }
    // pathElements is still NULL if the helper failed, and free accepts that. A value found stays
    // valid, since it belongs to the dictionary and not to this block.
    free(pathElements);
    return err;
}

OSStatus CFQDictionarySetValueAtPathArray(CFMutableDictionaryRef dict, CFArrayRef path,
                                          const void *value) {
    const void **pathElements = NULL;
    OSStatus err = PathArrayHelper(path, &pathElements);
    if (err == noErr) {
        err = CFQDictionarySetValueAtPath(dict, pathElements, CFArrayGetCount(path), value);
    }
    free(pathElements);
    return err;
}

OSStatus CFQDictionaryRemoveValueAtPathArray(CFMutableDictionaryRef dict, CFArrayRef path) {
    const void **pathElements = NULL;
    OSStatus err = PathArrayHelper(path, &pathElements);
    if (err == noErr) {
        err = CFQDictionaryRemoveValueAtPath(dict, pathElements, CFArrayGetCount(path));
    }
    free(pathElements);
    return err;
}

// ---- Walks ---------------------------------------------------------------------------

Boolean CFQPropertyListIsLeaf(CFTypeRef node) {
    CFTypeID type = CFGetTypeID(node);
    return (type != CFDictionaryGetTypeID() && type != CFArrayGetTypeID()) ? true : false;
}

// Recurses once per nesting level; the reader's depth limit bounds the depth
// of every property list that comes from outside.
void CFQPropertyListDeepApplyFunction(CFPropertyListRef propList,
                                      CFQPropertyListDeepApplierFunction func, void *context) {
    TrelAssert(propList != NULL);
    TrelAssert(func != NULL);
    // Calling func before looking at the children gives the parents-first order. For a leaf
    // neither branch below applies, and the recursion ends here.
    func(propList, context);
    CFTypeID type = CFGetTypeID(propList);
    if (type == CFDictionaryGetTypeID()) {
        CFDictionaryRef dict = (CFDictionaryRef)propList;
        CFIndex count = CFDictionaryGetCount(dict);
        if (count > 0) {
            const void **keys = NULL;
            // Without a block the children are skipped, as the walk reports nothing.
            if (CFQAllocate(count * (CFIndex)sizeof(*keys), (void **)&keys) == noErr) {
                // Only the values are visited; the keys serve for lookup and are not passed to
                // func. Their order is the dictionary's enumeration order, which is not sorted.
                CFDictionaryGetKeysAndValues(dict, keys, NULL);
                for (CFIndex i = 0; i < count; i++) {
                    CFQPropertyListDeepApplyFunction(CFDictionaryGetValue(dict, keys[i]), func,
                                                     context);
                }
                CFQDeallocate(keys);
            }
        }
    } else if (type == CFArrayGetTypeID()) {
        CFArrayRef array = (CFArrayRef)propList;
        CFIndex count = CFArrayGetCount(array);
        for (CFIndex i = 0; i < count; i++) {
            CFQPropertyListDeepApplyFunction(CFArrayGetValueAtIndex(array, i), func, context);
        }
    }
}

void CFQPropertyListShallowApplyFunction(CFPropertyListRef propList,
                                         CFQPropertyListShallowApplierFunction func,
                                         void *context) {
    TrelAssert(propList != NULL);
    TrelAssert(func != NULL);
    CFTypeID type = CFGetTypeID(propList);
    if (type == CFDictionaryGetTypeID()) {
        CFDictionaryRef dict = (CFDictionaryRef)propList;
        CFIndex count = CFDictionaryGetCount(dict);
        if (count > 0) {
            const void **keys = NULL;
            if (CFQAllocate(count * (CFIndex)sizeof(*keys), (void **)&keys) == noErr) {
                CFDictionaryGetKeysAndValues(dict, keys, NULL);
                for (CFIndex i = 0; i < count; i++) {
                    func(keys[i], CFDictionaryGetValue(dict, keys[i]), context);
                }
                CFQDeallocate(keys);
            }
        }
    } else if (type == CFArrayGetTypeID()) {
        CFArrayRef array = (CFArrayRef)propList;
        CFIndex count = CFArrayGetCount(array);
        for (CFIndex i = 0; i < count; i++) {
            // The keys run from 0 in array order. Each number is released right after the call, so
            // a func that wants to keep its key must retain it.
            long index = (long)i;
            CFNumberRef key = CFNumberCreate(NULL, kCFNumberLongType, &index);
            if (key != NULL) {  // an element whose number cannot be made is skipped
                func(key, CFArrayGetValueAtIndex(array, i), context);
                CFRelease(key);
            }
        }
    } else {
        TrelAssert(false);  // only containers have children
    }
}

// ---- Merge and C strings ------------------------------------------------------------------

namespace {

// Applier for CFQDictionaryMerge, where context is the destination dictionary. Setting rather than
// adding lets the source win: merging {a: 2} into {a: 1, b: 3} gives {a: 2, b: 3}.
void MergeOne(const void *key, const void *value, void *context) {
    TrelAssert(context != NULL);
    TrelAssert(CFGetTypeID((CFTypeRef)context) == CFDictionaryGetTypeID());
    CFDictionarySetValue((CFMutableDictionaryRef)context, key, value);
}

}  // namespace

OSStatus CFQDictionaryMerge(CFMutableDictionaryRef dst, CFDictionaryRef src) {
    TrelAssert(dst != NULL);
    TrelAssert(src != NULL);
    CFDictionaryApplyFunction(src, MergeOne, (void *)dst);
    return noErr;
}

// Converts in two passes, one to measure and one to write. A loss byte of 0 makes a pass stop at
// the first character that the encoding cannot express, and no byte order mark is added.
OSStatus CFQStringCopyCString(CFStringRef str, CFStringEncoding encoding, char **cStrPtr) {
    enum { kGuardByte = 0xA5 };
    TrelAssert(str != NULL);
    TrelAssert(cStrPtr != NULL);
    TrelAssert(*cStrPtr == NULL);
    OSStatus err = noErr;
    CFIndex length = CFStringGetLength(str);
    CFIndex bytesNeeded = 0;
    CFIndex bytesUsed = 0;
    char *buffer = NULL;

    (void)CFStringGetBytes(str, CFRangeMake(0, length), encoding, 0, false, NULL, 0, &bytesNeeded);
    // The extra byte is for the terminator. The one-character string "é" in UTF-8 needs 2 bytes,
    // so 3 are allocated; an empty string gets 1.
    buffer = (char *)malloc((size_t)bytesNeeded + 1);
    if (buffer == NULL) err = memFullErr;
    if (err == noErr) {
        // Marks the byte just past the text. The second pass is told it has bytesNeeded bytes, so
        // it must leave this one alone.
        buffer[bytesNeeded] = (char)kGuardByte;
        CFIndex converted = CFStringGetBytes(str, CFRangeMake(0, length), encoding, 0, false,
                                             (UInt8 *)buffer, bytesNeeded, &bytesUsed);
        // The count is in string characters, not bytes. For "abé" in ASCII, 2 of 3 characters
        // convert, so the call fails instead of returning a shortened text.
        if (converted != length) err = kCFQErrBadData;
    }
    if (err == noErr) {
        // Finding the guard at bytesUsed checks that the second pass ended where the first had
        // measured. The cast is needed because 0xA5 is negative in a signed char and would not
        // equal the constant.
        TrelAssert((unsigned char)buffer[bytesUsed] == kGuardByte);
        buffer[bytesUsed] = 0;
        *cStrPtr = buffer;
    } else {
        free(buffer);
    }
    TrelAssert((err == noErr) == (*cStrPtr != NULL));
    return err;
}
