// TrelCFQ: property-list utilities over the CoreFoundation objects.
//
// Guarantees: every fallible operation returns a Status; out-parameters must
// be NULL on entry and are set exactly on success; preconditions are
// assertions (TrelAssert) in every build.
// - The deep walk (CFQPropertyListDeepApplyFunction) recurses once per
//   nesting level. Property lists that come from outside are read by the
//   XML reader, whose nesting-depth limit bounds that recursion.
// - Set and remove along a path replace every intermediate dictionary by a
//   mutable copy; copies made before a failure stay in place.
#pragma once

#include "CoreFoundation.h"
#include "Status.h"

// ---- The four helpers the whole system shares -----------------------------------
void CFQRelease(CFTypeRef cf);                   // NULL does nothing
OSStatus CFQError(const void *cf);               // 0, or -4960 for NULL
OSStatus CFQErrorBoolean(Boolean shouldBeTrue);  // 0, or -4960 for false
OSStatus CFQArrayCreateMutable(CFMutableArrayRef *result);

// ---- The rest of the module -------------------------------------------------------
CFTypeRef CFQRetain(CFTypeRef cf);
OSStatus CFQAllocate(CFIndex bytesToAllocate, void **blockPtrPtr);
void CFQDeallocate(void *blockPtr);

OSStatus CFQDictionaryCreateMutable(CFMutableDictionaryRef *result);
OSStatus CFQArrayCreateWithDictionaryKeys(CFDictionaryRef dict, CFArrayRef *result);
OSStatus CFQArrayCreateWithDictionaryValues(CFDictionaryRef dict, CFArrayRef *result);
OSStatus CFQDictionaryCreateWithArrayOfKeysAndValues(CFArrayRef keys, CFArrayRef values,
                                                     CFDictionaryRef *result);
OSStatus CFQDictionarySetNumber(CFMutableDictionaryRef dict, const void *key, long value);

OSStatus CFQDictionaryGetValueAtPath(CFDictionaryRef dict, const void *path[],
                                     CFIndex pathElementCount, const void **result);
OSStatus CFQDictionaryGetValueAtPathArray(CFDictionaryRef dict, CFArrayRef path,
                                          const void **result);
OSStatus CFQDictionarySetValueAtPath(CFMutableDictionaryRef dict, const void *path[],
                                     CFIndex pathElementCount, const void *value);
OSStatus CFQDictionarySetValueAtPathArray(CFMutableDictionaryRef dict, CFArrayRef path,
                                          const void *value);
OSStatus CFQDictionaryRemoveValueAtPath(CFMutableDictionaryRef dict, const void *path[],
                                        CFIndex pathElementCount);
OSStatus CFQDictionaryRemoveValueAtPathArray(CFMutableDictionaryRef dict, CFArrayRef path);

Boolean CFQPropertyListIsLeaf(CFTypeRef node);
typedef void (*CFQPropertyListDeepApplierFunction)(CFTypeRef node, void *context);
typedef void (*CFQPropertyListShallowApplierFunction)(CFTypeRef key, CFTypeRef node, void *context);
void CFQPropertyListDeepApplyFunction(CFPropertyListRef propList,
                                      CFQPropertyListDeepApplierFunction func, void *context);
void CFQPropertyListShallowApplyFunction(CFPropertyListRef propList,
                                         CFQPropertyListShallowApplierFunction func, void *context);

OSStatus CFQDictionaryMerge(CFMutableDictionaryRef dst, CFDictionaryRef src);
OSStatus CFQStringCopyCString(CFStringRef str, CFStringEncoding encoding, char **cStrPtr);

OSStatus CFQBundleCreateFromFrameworkName(CFStringRef frameworkName, CFBundleRef *bundlePtr);
OSStatus CFQPropertyListCreateFromXMLCFURL(CFURLRef xmlFile,
                                           CFPropertyListMutabilityOptions options,
                                           CFPropertyListRef *result);
struct FSRef;
OSStatus CFQPropertyListCreateFromXMLFSRef(const struct FSRef *xmlFile,
                                           CFPropertyListMutabilityOptions options,
                                           CFPropertyListRef *result);
