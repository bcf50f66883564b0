// Strings: immutable Unicode text stored once, inline, as UTF-8.
//
// Guarantees:
// - Every string holds valid UTF-8 without surrogate code points; input that
//   does not decode in the named encoding (or UTF-16 with an unpaired
//   surrogate) gives NULL.
// - Lengths and indexes count UTF-16 units, as the interface promises; an
//   all-ASCII string indexes in constant time.
// - Conversions cover UTF-8, ASCII, ISO Latin 1 (also used for Windows Latin
//   1's shared range, 0x00-0x7F and 0xA0-0xFF), UTF-16 (host order, BOM
//   honoured), UTF-16BE/LE and UTF-32 (BE/LE/host). Other encodings: NULL.
// - CFStringGetBytes with loss byte 0 stops at the first character that the
//   encoding lacks (or that does not fit the buffer) and reports what it
//   converted.
// - CFSTR constants are interned by content in a table that lives as long as
//   the process; they are immortal.
#include <endian.h>
#include <limits.h>

#include "CFInternal.h"

namespace {

enum Enc { kEncNone, kEncUTF8, kEncASCII, kEncLatin1, kEncUTF16, kEncUTF32 };

struct EncInfo {
    Enc enc;
    int order;  // 0 host (BOM honoured on input), 1 big endian, 2 little endian
};

EncInfo Classify(CFStringEncoding e) {
    switch (e) {
        case kCFStringEncodingUTF8:
            return {kEncUTF8, 0};
        case kCFStringEncodingASCII:
            return {kEncASCII, 0};
        case kCFStringEncodingISOLatin1:
        case kCFStringEncodingWindowsLatin1:
            return {kEncLatin1, 0};
        case kCFStringEncodingUTF16:
            return {kEncUTF16, 0};
        case kCFStringEncodingUTF16BE:
            return {kEncUTF16, 1};
        case kCFStringEncodingUTF16LE:
            return {kEncUTF16, 2};
        case kCFStringEncodingUTF32:
            return {kEncUTF32, 0};
        case kCFStringEncodingUTF32BE:
            return {kEncUTF32, 1};
        case kCFStringEncodingUTF32LE:
            return {kEncUTF32, 2};
        default:
            return {kEncNone, 0};
    }
}

// Windows Latin 1 differs from ISO Latin 1 in 0x80-0x9F; those bytes (and
// characters) are treated as absent from it.
bool IsWindowsGap(CFStringEncoding e, uint32_t c) {
    return e == kCFStringEncodingWindowsLatin1 && c >= 0x80 && c <= 0x9F;
}

// Decodes one code point from valid UTF-8.
inline uint32_t NextCodePoint(const UInt8 *p, size_t *i) {
    uint32_t c = p[*i];
    if (c < 0x80) {
        *i += 1;
        return c;
    }
    if (c < 0xE0) {
        c = ((c & 0x1F) << 6) | (p[*i + 1] & 0x3F);
        *i += 2;
        return c;
    }
    if (c < 0xF0) {
        c = ((c & 0x0F) << 12) | ((p[*i + 1] & 0x3F) << 6) | (p[*i + 2] & 0x3F);
        *i += 3;
        return c;
    }
    c = ((c & 0x07) << 18) | ((p[*i + 1] & 0x3F) << 12) | ((p[*i + 2] & 0x3F) << 6) |
        (p[*i + 3] & 0x3F);
    *i += 4;
    return c;
}

size_t EncodeUTF8(uint32_t c, UInt8 *out) {
    if (c < 0x80) {
        out[0] = (UInt8)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (UInt8)(0xC0 | (c >> 6));
        out[1] = (UInt8)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (UInt8)(0xE0 | (c >> 12));
        out[1] = (UInt8)(0x80 | ((c >> 6) & 0x3F));
        out[2] = (UInt8)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (UInt8)(0xF0 | (c >> 18));
    out[1] = (UInt8)(0x80 | ((c >> 12) & 0x3F));
    out[2] = (UInt8)(0x80 | ((c >> 6) & 0x3F));
    out[3] = (UInt8)(0x80 | (c & 0x3F));
    return 4;
}

__CFString *AllocString(size_t byteLength, CFIArena *arena = NULL) {
    if (byteLength > UINT32_MAX - 1) return NULL;
    uint8_t slab = 0;
    __CFString *s = (__CFString *)CFIAllocObject(arena, sizeof(__CFString) + byteLength + 1, &slab);
    if (s == NULL) return NULL;
    CFIInitHeader(&s->h, kCFIKindString, slab);
    s->byteLength = (uint32_t)byteLength;
    s->bytes[byteLength] = 0;
    return s;
}

// Code points of any supported encoding are gathered into a UTF-8 buffer.
bool AppendCodePoint(CFIBuffer *b, uint32_t c) {
    UInt8 tmp[4];
    return CFIBufferAppend(b, tmp, EncodeUTF8(c, tmp));
}

uint32_t Load16(const UInt8 *p, int order) {
    if (order == 1) return (uint32_t)(p[0] << 8 | p[1]);
    return (uint32_t)(p[1] << 8 | p[0]);
}

uint32_t Load32(const UInt8 *p, int order) {
    if (order == 1) return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

int HostOrder() {
    return __BYTE_ORDER == __BIG_ENDIAN ? 1 : 2;
}

}  // namespace

bool CFIValidUTF8(const UInt8 *p, size_t n, size_t *length16, bool *ascii) {
    size_t units = 0, i = 0;
    bool allASCII = true;
    while (i < n) {
        // Runs of ASCII, the common case, eight bytes a step.
        while (n - i >= 8) {
            uint64_t word;
            memcpy(&word, p + i, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
            units += 8;
        }
        if (i == n) break;
        UInt8 c = p[i];
        if (c < 0x80) {
            i++;
            units++;
            continue;
        }
        allASCII = false;
        if (c >= 0xC2 && c <= 0xDF) {
            if (n - i < 2 || (p[i + 1] & 0xC0) != 0x80) return false;
            i += 2;
            units++;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (n - i < 3 || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return false;
            if (c == 0xE0 && p[i + 1] < 0xA0) return false;   // overlong
            if (c == 0xED && p[i + 1] >= 0xA0) return false;  // surrogate
            i += 3;
            units++;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (n - i < 4 || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80 ||
                (p[i + 3] & 0xC0) != 0x80) {
                return false;
            }
            if (c == 0xF0 && p[i + 1] < 0x90) return false;   // overlong
            if (c == 0xF4 && p[i + 1] >= 0x90) return false;  // beyond U+10FFFF
            i += 4;
            units += 2;
        } else {
            return false;
        }
    }
    if (length16 != NULL) *length16 = units;
    if (ascii != NULL) *ascii = allASCII;
    return true;
}

// Trusted entry: bytes must already be valid UTF-8.
CFStringRef CFIStringCreateUTF8(const char *bytes, size_t length, uint8_t extraFlags) {
    size_t units = 0;
    bool ascii = true;
    if (!CFIValidUTF8((const UInt8 *)bytes, length, &units, &ascii)) return NULL;
    if (units > UINT32_MAX) return NULL;
    __CFString *s = AllocString(length);
    if (s == NULL) return NULL;
    if (length != 0) memcpy(s->bytes, bytes, length);
    s->length16 = (uint32_t)units;
    s->h.flags |= (uint8_t)(extraFlags | (ascii ? kCFIFlagASCII : 0));
    return s;
}

CFStringRef CFIStringCreateCheckedUTF8(CFIArena *arena, const char *bytes, size_t length) {
    const UInt8 *p = (const UInt8 *)bytes;
    size_t units = 0;
    UInt8 any = 0;
    for (size_t i = 0; i < length; i++) {
        // One unit per character, two for one beyond the basic plane.
        units += (size_t)((p[i] & 0xC0) != 0x80) + (size_t)(p[i] >= 0xF0);
        any |= p[i];
    }
    if (units > UINT32_MAX) return NULL;
    __CFString *s = AllocString(length, arena);
    if (s == NULL) return NULL;
    if (length != 0) memcpy(s->bytes, bytes, length);
    s->length16 = (uint32_t)units;
    if (any < 0x80) s->h.flags |= kCFIFlagASCII;
    return s;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8 *bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) {
    (void)alloc;
    if (numBytes < 0 || (bytes == NULL && numBytes != 0)) return NULL;
    size_t n = (size_t)numBytes;
    EncInfo info = Classify(encoding);
    CFIBuffer b = {};
    CFStringRef result = NULL;
    switch (info.enc) {
        case kEncUTF8: {
            // A byte-order mark in an external representation is not text.
            if (isExternalRepresentation && n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB &&
                bytes[2] == 0xBF) {
                bytes += 3;
                n -= 3;
            }
            return CFIStringCreateUTF8((const char *)bytes, n, 0);
        }
        case kEncASCII:
            for (size_t i = 0; i < n; i++) {
                if (bytes[i] >= 0x80) return NULL;
            }
            return CFIStringCreateUTF8((const char *)bytes, n, 0);
        case kEncLatin1:
            if (!CFIBufferReserve(&b, n * 2 + 1)) goto out;
            for (size_t i = 0; i < n; i++) {
                if (IsWindowsGap(encoding, bytes[i])) goto out;
                AppendCodePoint(&b, bytes[i]);
            }
            break;
        case kEncUTF16: {
            int order = info.order;
            if (n % 2 != 0) goto out;
            if (order == 0) {
                order = HostOrder();
                if (n >= 2 && Load16(bytes, 1) == 0xFEFF) {
                    order = 1;
                    bytes += 2;
                    n -= 2;
                } else if (n >= 2 && Load16(bytes, 2) == 0xFEFF) {
                    order = 2;
                    bytes += 2;
                    n -= 2;
                }
            }
            if (!CFIBufferReserve(&b, n / 2 * 3 + 1)) goto out;
            for (size_t i = 0; i < n; i += 2) {
                uint32_t c = Load16(bytes + i, order);
                if (c >= 0xD800 && c <= 0xDBFF) {
                    if (n - i < 4) goto out;
                    uint32_t lo = Load16(bytes + i + 2, order);
                    if (lo < 0xDC00 || lo > 0xDFFF) goto out;
                    c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                    i += 2;
                } else if (c >= 0xDC00 && c <= 0xDFFF) {
                    goto out;
                }
                if (!AppendCodePoint(&b, c)) goto out;
            }
            break;
        }
        case kEncUTF32: {
            int order = info.order;
            if (n % 4 != 0) goto out;
            if (order == 0) {
                order = HostOrder();
                if (n >= 4 && Load32(bytes, 1) == 0xFEFF) {
                    order = 1;
                    bytes += 4;
                    n -= 4;
                } else if (n >= 4 && Load32(bytes, 2) == 0xFEFF) {
                    order = 2;
                    bytes += 4;
                    n -= 4;
                }
            }
            for (size_t i = 0; i < n; i += 4) {
                uint32_t c = Load32(bytes + i, order);
                if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) goto out;
                if (!AppendCodePoint(&b, c)) goto out;
            }
            break;
        }
        case kEncNone:
            goto out;
    }
    result = CFIStringCreateUTF8(b.bytes == NULL ? "" : b.bytes, b.length, 0);
out:
    CFIBufferFree(&b);
    return result;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                      CFStringEncoding encoding) {
    if (cStr == NULL) return NULL;
    EncInfo info = Classify(encoding);
    // Only byte encodings end at a zero byte.
    if (info.enc != kEncUTF8 && info.enc != kEncASCII && info.enc != kEncLatin1) return NULL;
    return CFStringCreateWithBytes(alloc, (const UInt8 *)cStr, (CFIndex)strlen(cStr), encoding,
                                   false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar *chars,
                                         CFIndex numChars) {
    if (numChars < 0 || (chars == NULL && numChars != 0)) return NULL;
    if ((size_t)numChars > SIZE_MAX / 2) return NULL;
    // Host-order UTF-16 without BOM processing.
    return CFStringCreateWithBytes(
        alloc, (const UInt8 *)chars, numChars * 2,
        HostOrder() == 1 ? kCFStringEncodingUTF16BE : kCFStringEncodingUTF16LE, false);
}

CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef theString) {
    (void)alloc;
    TrelAssert(theString != NULL && CFIKind(theString) == kCFIKindString);
    return (CFStringRef)CFRetain(theString);  // strings never change
}

CFIndex CFStringGetLength(CFStringRef theString) {
    TrelAssert(theString != NULL && CFIKind(theString) == kCFIKindString);
    return theString->length16;
}

namespace {

// Walks UTF-16 units of a string from a starting unit. A character outside
// the BMP yields its two surrogates as two units.
struct UnitCursor {
    const UInt8 *p;
    size_t byte;
    uint32_t pendingLow;  // second unit of a pair, 0 when none
};

UnitCursor CursorAt(CFStringRef s, CFIndex unit) {
    UnitCursor c = {(const UInt8 *)s->bytes, 0, 0};
    if (s->h.flags & kCFIFlagASCII) {
        c.byte = (size_t)unit;
        return c;
    }
    CFIndex u = 0;
    while (u < unit) {
        size_t before = c.byte;
        uint32_t cp = NextCodePoint(c.p, &c.byte);
        if (cp >= 0x10000) {
            if (u + 1 == unit) {  // start in the middle of a pair
                c.pendingLow = 0xDC00 + ((cp - 0x10000) & 0x3FF);
                (void)before;
                return c;
            }
            u += 2;
        } else {
            u += 1;
        }
    }
    return c;
}

// Next full code point, or a lone surrogate when a range splits a pair.
uint32_t NextUnitOrPoint(UnitCursor *c, int *units) {
    if (c->pendingLow != 0) {
        uint32_t lo = c->pendingLow;
        c->pendingLow = 0;
        *units = 1;
        return lo;
    }
    uint32_t cp = NextCodePoint(c->p, &c->byte);
    *units = cp >= 0x10000 ? 2 : 1;
    return cp;
}

}  // namespace

static void CheckRange(CFStringRef s, CFRange range) {
    TrelAssert(s != NULL && CFIKind(s) == kCFIKindString);
    TrelAssert(range.location >= 0 && range.length >= 0 && range.location <= (CFIndex)s->length16 &&
               range.length <= (CFIndex)s->length16 - range.location);
}

UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx) {
    CheckRange(theString, CFRangeMake(idx, 1));
    UniChar u = 0;
    CFStringGetCharacters(theString, CFRangeMake(idx, 1), &u);
    return u;
}

void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar *buffer) {
    CheckRange(theString, range);
    TrelAssert(buffer != NULL || range.length == 0);
    UnitCursor c = CursorAt(theString, range.location);
    CFIndex done = 0;
    while (done < range.length) {
        int units = 0;
        uint32_t cp = NextUnitOrPoint(&c, &units);
        if (units == 2) {
            buffer[done++] = (UniChar)(0xD800 + ((cp - 0x10000) >> 10));
            if (done == range.length) break;  // range ends inside the pair
            buffer[done++] = (UniChar)(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            buffer[done++] = (UniChar)cp;
        }
    }
}

CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding,
                         UInt8 lossByte, Boolean isExternalRepresentation, UInt8 *buffer,
                         CFIndex maxBufLen, CFIndex *usedBufLen) {
    CheckRange(theString, range);
    EncInfo info = Classify(encoding);
    CFIndex used = 0, converted = 0;
    if (info.enc == kEncNone) {
        if (usedBufLen != NULL) *usedBufLen = 0;
        return 0;
    }
    int order = info.order == 0 ? HostOrder() : info.order;
    UInt8 out[8];
    size_t outLen = 0;
    if (isExternalRepresentation && (info.enc == kEncUTF16 || info.enc == kEncUTF32) &&
        info.order == 0) {
        // Byte-order mark first.
        outLen = info.enc == kEncUTF16 ? 2 : 4;
        uint32_t bom = 0xFEFF;
        for (size_t k = 0; k < outLen; k++) {
            size_t shift = order == 1 ? (outLen - 1 - k) * 8 : k * 8;
            out[k] = (UInt8)(bom >> shift);
        }
        if (buffer != NULL) {
            if (maxBufLen < (CFIndex)outLen) goto done;
            memcpy(buffer, out, outLen);
        }
        used += (CFIndex)outLen;
    }
    {
        UnitCursor c = CursorAt(theString, range.location);
        while (converted < range.length) {
            UnitCursor save = c;
            int units = 0;
            uint32_t cp = NextUnitOrPoint(&c, &units);
            if (units == 2 && converted + 2 > range.length) {
                // The range ends between the two halves of a pair.
                cp = 0xD800 + ((cp - 0x10000) >> 10);
                units = 1;
            }
            bool lone = cp >= 0xD800 && cp <= 0xDFFF;
            bool ok = true;
            outLen = 0;
            switch (info.enc) {
                case kEncUTF8:
                    ok = !lone;
                    if (ok) outLen = EncodeUTF8(cp, out);
                    break;
                case kEncASCII:
                    ok = cp < 0x80;
                    if (ok) out[outLen++] = (UInt8)cp;
                    break;
                case kEncLatin1:
                    ok = cp < 0x100 && !IsWindowsGap(encoding, cp);
                    if (ok) out[outLen++] = (UInt8)cp;
                    break;
                case kEncUTF16: {
                    uint32_t u[2] = {cp, 0};
                    int nu = 1;
                    if (cp >= 0x10000) {
                        u[0] = 0xD800 + ((cp - 0x10000) >> 10);
                        u[1] = 0xDC00 + ((cp - 0x10000) & 0x3FF);
                        nu = 2;
                    }
                    for (int k = 0; k < nu; k++) {
                        out[outLen++] = (UInt8)(order == 1 ? u[k] >> 8 : u[k]);
                        out[outLen++] = (UInt8)(order == 1 ? u[k] : u[k] >> 8);
                    }
                    break;
                }
                case kEncUTF32:
                    ok = !lone;
                    if (ok) {
                        for (int k = 0; k < 4; k++) {
                            out[outLen++] = (UInt8)(cp >> (order == 1 ? (3 - k) * 8 : k * 8));
                        }
                    }
                    break;
                case kEncNone:
                    ok = false;
                    break;
            }
            if (!ok) {
                if (lossByte == 0) {
                    c = save;
                    break;
                }
                out[0] = lossByte;
                outLen = 1;
            }
            if (buffer != NULL) {
                if (maxBufLen - used < (CFIndex)outLen) break;
                memcpy(buffer + used, out, outLen);
            }
            used += (CFIndex)outLen;
            converted += units;
        }
    }
done:
    if (usedBufLen != NULL) *usedBufLen = used;
    return converted;
}

Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    TrelAssert(theString != NULL && CFIKind(theString) == kCFIKindString);
    EncInfo info = Classify(encoding);
    if (buffer == NULL || bufferSize <= 0) return false;
    if (info.enc != kEncUTF8 && info.enc != kEncASCII && info.enc != kEncLatin1) return false;
    CFIndex length = theString->length16, used = 0;
    CFIndex done = CFStringGetBytes(theString, CFRangeMake(0, length), encoding, 0, false,
                                    (UInt8 *)buffer, bufferSize - 1, &used);
    if (done != length) {
        buffer[0] = 0;
        return false;
    }
    buffer[used] = 0;
    return true;
}

const char *CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
    TrelAssert(theString != NULL && CFIKind(theString) == kCFIKindString);
    if (encoding == kCFStringEncodingUTF8) return theString->bytes;
    if ((encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingISOLatin1) &&
        (theString->h.flags & kCFIFlagASCII)) {
        return theString->bytes;
    }
    return NULL;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    const CFIndex kNotFound = -1;
    if (length < 0) return kNotFound;
    CFIndex per = 0;
    switch (Classify(encoding).enc) {
        case kEncUTF8:
            per = 3;  // a pair of units takes 4 bytes, a single unit at most 3
            break;
        case kEncASCII:
        case kEncLatin1:
            per = 1;
            break;
        case kEncUTF16:
            per = 2;
            break;
        case kEncUTF32:
            per = 4;
            break;
        case kEncNone:
            return kNotFound;
    }
    if (length > LONG_MAX / per) return kNotFound;
    return length * per;
}

// ---- CFSTR constants ------------------------------------------------------
// Interned by content: the same text gives the same immortal object.
namespace {
__CFString **gConstants = NULL;
size_t gConstantSlots = 0, gConstantCount = 0;

bool GrowConstants() {
    size_t slots = gConstantSlots == 0 ? 64 : gConstantSlots * 2;
    __CFString **table = (__CFString **)calloc(slots, sizeof *table);
    if (table == NULL) return false;
    for (size_t i = 0; i < gConstantSlots; i++) {
        __CFString *s = gConstants[i];
        if (s == NULL) continue;
        size_t j = CFIHashBytes(s->bytes, s->byteLength) & (slots - 1);
        while (table[j] != NULL) j = (j + 1) & (slots - 1);
        table[j] = s;
    }
    free(gConstants);
    gConstants = table;
    gConstantSlots = slots;
    return true;
}
}  // namespace

CFStringRef __CFStringMakeConstantString(const char *cStr) {
    TrelAssert(cStr != NULL);
    size_t n = strlen(cStr);
    if (gConstantSlots == 0 && !GrowConstants()) return NULL;
    size_t j = CFIHashBytes(cStr, n) & (gConstantSlots - 1);
    while (gConstants[j] != NULL) {
        __CFString *s = gConstants[j];
        if (s->byteLength == n && memcmp(s->bytes, cStr, n) == 0) return s;
        j = (j + 1) & (gConstantSlots - 1);
    }
    if ((gConstantCount + 1) * 2 > gConstantSlots) {
        if (!GrowConstants()) return NULL;
        j = CFIHashBytes(cStr, n) & (gConstantSlots - 1);
        while (gConstants[j] != NULL) j = (j + 1) & (gConstantSlots - 1);
    }
    CFStringRef s = CFIStringCreateUTF8(cStr, n, kCFIFlagImmortal);
    if (s == NULL) return NULL;
    gConstants[j] = (__CFString *)s;
    gConstantCount++;
    return s;
}
