// Unicode arithmetic shared by the layers that convert text (property-list
// strings, File Manager names): surrogate pairs and UTF-8 encoding, written
// once. Pure functions on code points; nothing here checks that a value is a
// character, the callers do (a lone surrogate is one of their decisions).
#pragma once

#include <stddef.h>
#include <stdint.h>

const uint32_t kUnicodeByteOrderMark = 0xFEFF;
const uint32_t kUnicodeFirstHighSurrogate = 0xD800;
const uint32_t kUnicodeFirstLowSurrogate = 0xDC00;
const uint32_t kUnicodeLastLowSurrogate = 0xDFFF;
const uint32_t kUnicodeFirstSupplementary = 0x10000;  // beyond the basic plane: two UTF-16 units
const uint32_t kUnicodeLastCodePoint = 0x10FFFF;
const size_t kUnicodeMaxUTF8Bytes = 4;  // one code point

// Each half of a pair carries 10 bits of the code point above the plane.
const uint32_t kUnicodeSurrogatePayloadBits = 10;
const uint32_t kUnicodeSurrogatePayloadMask = (1u << kUnicodeSurrogatePayloadBits) - 1;

inline bool UnicodeIsSurrogate(uint32_t c) {
    return c >= kUnicodeFirstHighSurrogate && c <= kUnicodeLastLowSurrogate;
}

inline bool UnicodeIsHighSurrogate(uint32_t c) {
    return c >= kUnicodeFirstHighSurrogate && c < kUnicodeFirstLowSurrogate;
}

inline bool UnicodeIsLowSurrogate(uint32_t c) {
    return c >= kUnicodeFirstLowSurrogate && c <= kUnicodeLastLowSurrogate;
}

// The code point of a high and a low surrogate.
inline uint32_t UnicodeCombineSurrogates(uint32_t high, uint32_t low) {
    return kUnicodeFirstSupplementary +
           ((high - kUnicodeFirstHighSurrogate) << kUnicodeSurrogatePayloadBits) +
           (low - kUnicodeFirstLowSurrogate);
}

// The two halves of a code point beyond the basic plane.
inline uint32_t UnicodeHighSurrogate(uint32_t c) {
    return kUnicodeFirstHighSurrogate +
           ((c - kUnicodeFirstSupplementary) >> kUnicodeSurrogatePayloadBits);
}

inline uint32_t UnicodeLowSurrogate(uint32_t c) {
    return kUnicodeFirstLowSurrogate +
           ((c - kUnicodeFirstSupplementary) & kUnicodeSurrogatePayloadMask);
}

// Writes c (at most kUnicodeLastCodePoint) as UTF-8; the count of bytes,
// 1 to 4.
inline size_t UnicodeEncodeUTF8(uint32_t c, uint8_t out[kUnicodeMaxUTF8Bytes]) {
    if (c < 0x80) {
        out[0] = (uint8_t)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (uint8_t)(0xC0 | (c >> 6));
        out[1] = (uint8_t)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < kUnicodeFirstSupplementary) {
        out[0] = (uint8_t)(0xE0 | (c >> 12));
        out[1] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
        out[2] = (uint8_t)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (uint8_t)(0xF0 | (c >> 18));
    out[1] = (uint8_t)(0x80 | ((c >> 12) & 0x3F));
    out[2] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
    out[3] = (uint8_t)(0x80 | (c & 0x3F));
    return 4;
}
