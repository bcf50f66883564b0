// Small helpers shared by the property-list tests.
#pragma once

#include <string>

#include "CoreFoundation.h"

// Owns one reference; releases it at the end of the scope.
struct CFHolder {
    CFTypeRef ref = NULL;
    CFHolder() = default;
    // Takes over the caller's reference without retaining it, so pass results of Create or Copy
    // calls, not borrowed Get results.
    explicit CFHolder(CFTypeRef r) : ref(r) {}
    // A copy would release the same reference twice.
    CFHolder(const CFHolder &) = delete;
    CFHolder &operator=(const CFHolder &) = delete;
    ~CFHolder() {
        if (ref != NULL) CFRelease(ref);
    }
    // The old reference goes first, so r must not depend on it to stay alive.
    void reset(CFTypeRef r) {
        if (ref != NULL) CFRelease(ref);
        ref = r;
    }
    explicit operator bool() const { return ref != NULL; }
};

inline CFTypeRef ParseText(const std::string &text, CFOptionFlags options = 0) {
    // Points at the bytes of text without copying or ever freeing them; data is released before
    // text can go away.
    CFDataRef data = CFDataCreateWithBytesNoCopy(NULL, (const UInt8 *)text.data(),
                                                 (CFIndex)text.size(), kCFAllocatorNull);
    if (data == NULL) return NULL;
    CFTypeRef result = CFPropertyListCreateFromXMLData(NULL, data, options, NULL);
    CFRelease(data);
    return result;
}

inline std::string WriteText(CFTypeRef plist) {
    CFDataRef data = CFPropertyListCreateXMLData(NULL, plist);
    // Empty stands for a refused object.
    if (data == NULL) return std::string();
    std::string s((const char *)CFDataGetBytePtr(data), (size_t)CFDataGetLength(data));
    CFRelease(data);
    return s;
}

inline std::string StringText(CFStringRef s) {
    // The first conversion only counts bytes, the second fills a string of that size: café has 4
    // units and needs 5 bytes.
    CFIndex n = CFStringGetLength(s), used = 0;
    CFStringGetBytes(s, CFRangeMake(0, n), kCFStringEncodingUTF8, 0, false, NULL, 0, &used);
    std::string out((size_t)used, '\0');
    CFStringGetBytes(s, CFRangeMake(0, n), kCFStringEncodingUTF8, 0, false, (UInt8 *)out.data(),
                     used, &used);
    return out;
}

inline CFStringRef Str(const char *utf8) {
    return CFStringCreateWithCString(NULL, utf8, kCFStringEncodingUTF8);
}

inline CFNumberRef Int64(SInt64 v) {
    return CFNumberCreate(NULL, kCFNumberSInt64Type, &v);
}
inline CFNumberRef Double(double v) {
    return CFNumberCreate(NULL, kCFNumberFloat64Type, &v);
}
