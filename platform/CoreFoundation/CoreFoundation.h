// Property-list objects for Tessaline on Linux: the subset of the CoreFoundation
// programming interface that the system calls, written for this project.
//
// Rules this layer keeps (implementation notes live in the source files):
// - Objects are reference counted behind opaque CF...Ref pointers. Containers
//   retain their elements; dictionary keys compare by content (CFEqual/CFHash);
//   dictionaries enumerate in insertion order, so written XML is deterministic.
// - Every creating call returns NULL when it cannot allocate or its input is
//   not valid. Nothing here throws or aborts because memory ran short.
// - Only the standard callbacks are supported (kCFType...CallBacks); passing
//   NULL callbacks is treated the same way (values are retained).
// - Objects are not thread-safe; every Tessaline process runs one thread.
// - CFSTR("...") yields an immortal constant string; retain/release of it do
//   nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "Status.h"

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int8_t SInt8;
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef uint16_t UniChar;
typedef uint32_t OSType;

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;  // seconds since 2001-01-01 00:00:00 UTC

typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
    CFRange range = {location, length};
    return range;
}

typedef const void *CFTypeRef;
typedef CFTypeRef CFPropertyListRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFString *CFStringRef;
typedef struct __CFString *CFMutableStringRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef struct __CFDictionary *CFMutableDictionaryRef;
typedef const struct __CFArray *CFArrayRef;
typedef struct __CFArray *CFMutableArrayRef;
typedef const struct __CFNumber *CFNumberRef;
typedef const struct __CFBoolean *CFBooleanRef;
typedef const struct __CFData *CFDataRef;
typedef const struct __CFDate *CFDateRef;
typedef const struct __CFURL *CFURLRef;
typedef struct __CFBundle *CFBundleRef;

// ---- Allocators -----------------------------------------------------------
// Default, system default and malloc allocate with malloc; kCFAllocatorNull
// never allocates and never frees (used as the bytes' deallocator of a data
// object that must not free its caller's bytes).
extern const CFAllocatorRef kCFAllocatorDefault;  // NULL, as on the platform
extern const CFAllocatorRef kCFAllocatorSystemDefault;
extern const CFAllocatorRef kCFAllocatorMalloc;
extern const CFAllocatorRef kCFAllocatorNull;

// A block from the allocator (NULL when it cannot), and its release.
void *CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size, CFOptionFlags hint);
void CFAllocatorDeallocate(CFAllocatorRef allocator, void *ptr);

// ---- Objects ----------------------------------------------------------------
// One more reference (returns cf), one fewer (the last frees the object),
// and the current count.
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
// Equality and hash by content (the same type and the same value).
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);
// The object's type, to compare with the ...GetTypeID of each kind below.
CFTypeID CFGetTypeID(CFTypeRef cf);

CFTypeID CFStringGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
CFTypeID CFDataGetTypeID(void);
CFTypeID CFDateGetTypeID(void);
CFTypeID CFURLGetTypeID(void);
CFTypeID CFBundleGetTypeID(void);

// ---- Callbacks (only the standard ones are honoured) -----------------------
typedef struct {
    CFIndex version;
    const void *retain;
    const void *release;
    const void *copyDescription;
    const void *equal;
    const void *hash;
} CFDictionaryKeyCallBacks;
typedef struct {
    CFIndex version;
    const void *retain;
    const void *release;
    const void *copyDescription;
    const void *equal;
} CFDictionaryValueCallBacks;
typedef CFDictionaryValueCallBacks CFArrayCallBacks;

extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

// ---- Dictionaries -----------------------------------------------------------
typedef void (*CFDictionaryApplierFunction)(const void *key, const void *value, void *context);

// An immutable dictionary of numValues pairs, an empty mutable one, and a
// mutable copy (values retained, not copied).
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void **keys, const void **values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                     CFDictionaryRef theDict);
// Number of pairs; the value under key (NULL when absent, not retained);
// the same with a presence flag; presence alone; all keys and values into
// caller arrays of GetCount elements; applier called once per pair.
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void *key, const void **value);
Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void *key);
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void **keys, const void **values);
void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier,
                               void *context);
// Mutation of a full dictionary that cannot grow leaves it unchanged; check
// with CFDictionaryContainsKey where that matters.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void *key, const void *value);
// SetValue adds or replaces; RemoveValue drops a pair.
void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void *key);

// ---- Arrays -------------------------------------------------------------------
// An immutable array of numValues values, an empty mutable one, and a
// mutable copy (values retained, not copied).
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex numValues,
                         const CFArrayCallBacks *callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks *callBacks);
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                           CFArrayRef theArray);
// Number of values; the value at idx (not retained); the values of range
// into a caller array.
CFIndex CFArrayGetCount(CFArrayRef theArray);
const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void **values);
// Appends a value, removes the one at idx, or removes all.
void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value);
void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx);
void CFArrayRemoveAllValues(CFMutableArrayRef theArray);

// ---- Numbers --------------------------------------------------------------------
typedef CFIndex CFNumberType;
enum {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
    kCFNumberCharType = 7,
    kCFNumberShortType = 8,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberFloatType = 12,
    kCFNumberDoubleType = 13,
    kCFNumberCFIndexType = 14,
    kCFNumberMaxType = 14
};

// A number keeps the type it was created with. CFNumberGetValue stores the
// value converted to the requested type and returns true exactly when it fits
// without loss (the stored value is then exact); false otherwise.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void *valuePtr);
CFNumberType CFNumberGetType(CFNumberRef number);
Boolean CFNumberIsFloatType(CFNumberRef number);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr);
// Tessaline's additions: integers up to 2^64-1, as property lists written by
// the platform carry them (it writes unsigned 64-bit values as they are).
// Such a number reports kCFNumberSInt64Type; above INT64_MAX, CFNumberGetValue
// into any integer type returns false. TrelNumberGetUInt64 returns true, with
// the value, for an integer number from 0 to 2^64-1.
CFNumberRef TrelNumberCreateUInt64(CFAllocatorRef allocator, UInt64 value);
Boolean TrelNumberGetUInt64(CFNumberRef number, UInt64 *value);

// ---- Booleans (two shared constants) ------------------------------------------
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// ---- Strings ------------------------------------------------------------------------
typedef UInt32 CFStringEncoding;
enum {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingWindowsLatin1 = 0x0500,
    kCFStringEncodingISOLatin1 = 0x0201,
    kCFStringEncodingNextStepLatin = 0x0B01,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUnicode = 0x0100,
    kCFStringEncodingUTF8 = 0x08000100,
    kCFStringEncodingNonLossyASCII = 0x0BFF,
    kCFStringEncodingUTF16 = 0x0100,
    kCFStringEncodingUTF16BE = 0x10000100,
    kCFStringEncodingUTF16LE = 0x14000100,
    kCFStringEncodingUTF32 = 0x0c000100,
    kCFStringEncodingUTF32BE = 0x18000100,
    kCFStringEncodingUTF32LE = 0x1c000100
};

// Immortal constant string for a C string literal in UTF-8 (ASCII in practice).
CFStringRef __CFStringMakeConstantString(const char *cStr);
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")

// A string from a zero-terminated C string, from numBytes bytes, or from
// UTF-16 units, in the given encoding; a copy. NULL when the bytes do not
// decode.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                      CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8 *bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar *chars,
                                         CFIndex numChars);
CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef theString);
// Format conversions: the usual printf ones (with flags, width, precision and
// length modifiers) plus %@, which inserts a CFStringRef argument (any other
// object is inserted as a short description).
CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...);
CFIndex CFStringGetLength(CFStringRef theString);  // in UTF-16 units
// The UTF-16 unit at idx, and the units of range into a caller buffer.
UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx);
void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar *buffer);
// Converts characters of range into the encoding. With lossByte 0 it stops at
// the first character the encoding lacks. buffer NULL: only counts bytes.
// Returns the number of characters converted; *usedBufLen the bytes.
CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding,
                         UInt8 lossByte, Boolean isExternalRepresentation, UInt8 *buffer,
                         CFIndex maxBufLen, CFIndex *usedBufLen);
// The string as a zero-terminated C string in buffer; false when it does
// not fit or does not convert whole.
Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
// Fast path: a pointer to the string's bytes when it is stored in that
// encoding (UTF-8/ASCII), else NULL.
const char *CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding);
// The most bytes length UTF-16 units can take in the encoding.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

// ---- Data ---------------------------------------------------------------------------
// A data object holding a copy of length bytes.
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8 *bytes, CFIndex length);
// The object refers to the caller's bytes; bytesDeallocator frees them when
// the object dies (kCFAllocatorNull: never).
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const UInt8 *bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator);
// Its length, its bytes (owned by the object), and a range of them copied out.
CFIndex CFDataGetLength(CFDataRef theData);
const UInt8 *CFDataGetBytePtr(CFDataRef theData);
void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8 *buffer);

// ---- Dates --------------------------------------------------------------------------
// A date at an absolute time, its time, and the current time.
CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate);
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

// ---- XML property lists (plist 1.0) --------------------------------------------------
typedef CFOptionFlags CFPropertyListMutabilityOptions;
enum {
    kCFPropertyListImmutable = 0,
    kCFPropertyListMutableContainers = 1,
    kCFPropertyListMutableContainersAndLeaves = 2
};

// A complete XML document (declaration, <plist version="1.0">), or
// NULL when plist is not a property list or memory runs short.
CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFPropertyListRef propertyList);
// NULL for anything that is not a well-formed plist 1.0 document; see
// PropertyListReader.cpp for the limits. errorString may be NULL; when given
// and parsing fails it receives a short description (owned by the caller).
CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xmlData,
                                                  CFOptionFlags mutabilityOption,
                                                  CFStringRef *errorString);

// ---- URLs (file URLs over paths) -------------------------------------------------------
typedef CFIndex CFURLPathStyle;
enum { kCFURLPOSIXPathStyle = 0 };

// A file URL for a path given as bytes (bufLen of them) or as a string;
// isDirectory marks a folder.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8 *buffer,
                                                 CFIndex bufLen, Boolean isDirectory);
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);
// Writes the path and its terminating zero byte; false (buffer untouched
// beyond maxBufLen) when it does not fit.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8 *buffer,
                                         CFIndex maxBufLen);
// The URL's path as a string; a new URL with one component appended;
// whether the URL names a folder.
CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                               CFStringRef pathComponent, Boolean isDirectory);
Boolean CFURLHasDirectoryPath(CFURLRef anURL);
// Reads a file's whole contents, at most 64 MiB (EFBIG for a longer file).
// properties/desiredProperties are accepted and ignored (no properties are
// produced). errorCode receives 0 or an errno.
Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef alloc, CFURLRef url,
                                                 CFDataRef *resourceData,
                                                 CFDictionaryRef *properties,
                                                 CFArrayRef desiredProperties, SInt32 *errorCode);

// ---- Bundles (folders) ------------------------------------------------------------------
// Layout of a bundle folder B (see Bundle.cpp):
//   B/Contents/MacOS/<name>     auxiliary executables of an application bundle
//   B/<name without .framework> a framework's executable (a shared library)
// A bundle for a folder (NULL when it is not one); its URL; the URL of an
// auxiliary executable or of its own executable; loading that executable
// (dlopen), whether it is loaded, and a function of it by name.
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
CFURLRef CFBundleCopyAuxiliaryExecutableURL(CFBundleRef bundle, CFStringRef executableName);
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
Boolean CFBundleLoadExecutable(CFBundleRef bundle);  // dlopen
Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle);
void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);
