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
void CFQRelease(CFTypeRef cf);                              // NULL does nothing
OSStatus CFQError(const void *cf);                          // 0, or -4960 for NULL
OSStatus CFQErrorBoolean(Boolean shouldBeTrue);             // 0, or -4960 for false
OSStatus CFQArrayCreateMutable(CFMutableArrayRef *result);  // empty, standard callbacks

// ---- The rest of the module -------------------------------------------------------
// Retains a non-NULL object; returns its argument (NULL does nothing).
CFTypeRef CFQRetain(CFTypeRef cf);
// A block of at least 1 byte from the default allocator (memFullErr), and
// its release.
OSStatus CFQAllocate(CFIndex bytesToAllocate, void **blockPtrPtr);
void CFQDeallocate(void *blockPtr);

// An empty mutable dictionary with the standard callbacks.
OSStatus CFQDictionaryCreateMutable(CFMutableDictionaryRef *result);
// Arrays of a dictionary's keys or values, in its enumeration order.
OSStatus CFQArrayCreateWithDictionaryKeys(CFDictionaryRef dict, CFArrayRef *result);
OSStatus CFQArrayCreateWithDictionaryValues(CFDictionaryRef dict, CFArrayRef *result);
// A dictionary pairing keys[i] with values[i] (equal counts asserted).
OSStatus CFQDictionaryCreateWithArrayOfKeysAndValues(CFArrayRef keys, CFArrayRef values,
                                                     CFDictionaryRef *result);
// Stores value as a long number under key, replacing any value.
OSStatus CFQDictionarySetNumber(CFMutableDictionaryRef dict, const void *key, long value);

// The value at a path of keys through nested dictionaries (not retained):
// kCFQErrKeyNotFound for an absent key, kCFQErrBadData for a step that is
// not a dictionary. The ...PathArray forms take the path as an array.
OSStatus CFQDictionaryGetValueAtPath(CFDictionaryRef dict, const void *path[],
                                     CFIndex pathElementCount, const void **result);
OSStatus CFQDictionaryGetValueAtPathArray(CFDictionaryRef dict, CFArrayRef path,
                                          const void **result);
// Sets the value at a path; intermediate dictionaries must exist (each is
// replaced by a mutable copy on the way).
OSStatus CFQDictionarySetValueAtPath(CFMutableDictionaryRef dict, const void *path[],
                                     CFIndex pathElementCount, const void *value);
OSStatus CFQDictionarySetValueAtPathArray(CFMutableDictionaryRef dict, CFArrayRef path,
                                          const void *value);
// Removes the value at a path; kCFQErrKeyNotFound when the last key is absent.
OSStatus CFQDictionaryRemoveValueAtPath(CFMutableDictionaryRef dict, const void *path[],
                                        CFIndex pathElementCount);
OSStatus CFQDictionaryRemoveValueAtPathArray(CFMutableDictionaryRef dict, CFArrayRef path);

// True unless node is a dictionary or an array.
Boolean CFQPropertyListIsLeaf(CFTypeRef node);
typedef void (*CFQPropertyListDeepApplierFunction)(CFTypeRef node, void *context);
typedef void (*CFQPropertyListShallowApplierFunction)(CFTypeRef key, CFTypeRef node, void *context);
// Calls func on every node of the tree, containers included, parents first.
void CFQPropertyListDeepApplyFunction(CFPropertyListRef propList,
                                      CFQPropertyListDeepApplierFunction func, void *context);
// Calls func on each direct child of a container (an array's key is its
// index as a number).
void CFQPropertyListShallowApplyFunction(CFPropertyListRef propList,
                                         CFQPropertyListShallowApplierFunction func, void *context);

// Copies every pair of src into dst (shallow), replacing equal keys.
OSStatus CFQDictionaryMerge(CFMutableDictionaryRef dst, CFDictionaryRef src);
// A malloc'd zero-terminated copy in encoding (the caller frees it);
// kCFQErrBadData when the string does not convert whole.
OSStatus CFQStringCopyCString(CFStringRef str, CFStringEncoding encoding, char **cStrPtr);

// The named framework of the frameworks folder, with its executable loaded.
OSStatus CFQBundleCreateFromFrameworkName(CFStringRef frameworkName, CFBundleRef *bundlePtr);
// The property list read from an XML file, by URL or by file reference.
OSStatus CFQPropertyListCreateFromXMLCFURL(CFURLRef xmlFile,
                                           CFPropertyListMutabilityOptions options,
                                           CFPropertyListRef *result);
struct FSRef;
OSStatus CFQPropertyListCreateFromXMLFSRef(const struct FSRef *xmlFile,
                                           CFPropertyListMutabilityOptions options,
                                           CFPropertyListRef *result);
