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
#include "Unicode.h"

namespace {

enum Enc { kEncNone, kEncUTF8, kEncASCII, kEncLatin1, kEncUTF16, kEncUTF32 };

enum ByteOrder {
    kByteOrderUnmarked,  // host order; on input a byte-order mark decides
    kByteOrderBig,
    kByteOrderLittle,
};

struct EncInfo {
    Enc enc;
    ByteOrder order;
};

EncInfo Classify(CFStringEncoding e) {
    switch (e) {
        case kCFStringEncodingUTF8:
            return {kEncUTF8, kByteOrderUnmarked};
        case kCFStringEncodingASCII:
            return {kEncASCII, kByteOrderUnmarked};
        case kCFStringEncodingISOLatin1:
        case kCFStringEncodingWindowsLatin1:
            return {kEncLatin1, kByteOrderUnmarked};
        case kCFStringEncodingUTF16:
            return {kEncUTF16, kByteOrderUnmarked};
        case kCFStringEncodingUTF16BE:
            return {kEncUTF16, kByteOrderBig};
        case kCFStringEncodingUTF16LE:
            return {kEncUTF16, kByteOrderLittle};
        case kCFStringEncodingUTF32:
            return {kEncUTF32, kByteOrderUnmarked};
        case kCFStringEncodingUTF32BE:
            return {kEncUTF32, kByteOrderBig};
        case kCFStringEncodingUTF32LE:
            return {kEncUTF32, kByteOrderLittle};
        default:
            return {kEncNone, kByteOrderUnmarked};
    }
}

// ---- Unicode's landmarks (the shared ones are in Unicode.h) --------------------

const UInt8 kUTF8ByteOrderMark[] = {0xEF, 0xBB, 0xBF};
const uint32_t kFirstNonASCII = 0x80;
const uint32_t kFirstNonLatin1 = 0x100;
const size_t kUTF16UnitBytes = 2;
const size_t kUTF32UnitBytes = 4;
const size_t kMaxEncodedBytes = 4;  // one code point in any supported encoding

// Windows Latin 1 differs from ISO Latin 1 in 0x80-0x9F; those bytes (and
// characters) are treated as absent from it.
bool IsWindowsGap(CFStringEncoding e, uint32_t c) {
    const uint32_t kFirstWindowsGap = 0x80, kLastWindowsGap = 0x9F;
    return e == kCFStringEncodingWindowsLatin1 && c >= kFirstWindowsGap && c <= kLastWindowsGap;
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
    UInt8 tmp[kUnicodeMaxUTF8Bytes];
    return CFIBufferAppend(b, tmp, UnicodeEncodeUTF8(c, tmp));
}

// One UTF-16 or UTF-32 unit of unitBytes bytes in the given (marked) order.
uint32_t LoadUnit(const UInt8 *p, size_t unitBytes, ByteOrder order) {
    uint32_t unit = 0;
    for (size_t k = 0; k < unitBytes; k++) {
        size_t significance = order == kByteOrderBig ? unitBytes - 1 - k : k;
        unit |= (uint32_t)p[k] << (significance * 8);
    }
    return unit;
}

size_t StoreUnit(uint32_t unit, size_t unitBytes, ByteOrder order, UInt8 *out) {
    for (size_t k = 0; k < unitBytes; k++) {
        size_t significance = order == kByteOrderBig ? unitBytes - 1 - k : k;
        out[k] = (UInt8)(unit >> (significance * 8));
    }
    return unitBytes;
}

ByteOrder HostOrder() {
    return __BYTE_ORDER == __BIG_ENDIAN ? kByteOrderBig : kByteOrderLittle;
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

namespace {

// ---- Decoding bytes into a string ------------------------------------------------
// Each decoder gathers the code points of its encoding as UTF-8 in a buffer
// and returns false for bytes that do not decode (or memory running short).

// Most UTF-8 bytes one input byte or unit becomes, for reserving ahead.
const size_t kMaxUTF8BytesPerLatin1Byte = 2;
const size_t kMaxUTF8BytesPerUTF16Unit = 3;  // a pair of units: 4 bytes for 4

bool DecodeLatin1(const UInt8 *bytes, size_t count, CFStringEncoding encoding, CFIBuffer *utf8) {
    if (!CFIBufferReserve(utf8, count * kMaxUTF8BytesPerLatin1Byte + 1)) return false;
    for (size_t i = 0; i < count; i++) {
        if (IsWindowsGap(encoding, bytes[i])) return false;
        AppendCodePoint(utf8, bytes[i]);  // room reserved above
    }
    return true;
}

// An unmarked byte order is the host's unless the bytes start with a
// byte-order mark, which then decides and is not text.
ByteOrder TakeByteOrderMark(const UInt8 **bytes, size_t *count, size_t unitBytes, ByteOrder order) {
    if (order != kByteOrderUnmarked) return order;
    if (*count >= unitBytes) {
        const ByteOrder kMarkedOrders[] = {kByteOrderBig, kByteOrderLittle};
        for (ByteOrder marked : kMarkedOrders) {
            if (LoadUnit(*bytes, unitBytes, marked) == kUnicodeByteOrderMark) {
                *bytes += unitBytes;
                *count -= unitBytes;
                return marked;
            }
        }
    }
    return HostOrder();
}

// UTF-16: a high surrogate must be followed by a low one; a lone one of
// either kind does not decode.
bool DecodeUTF16(const UInt8 *bytes, size_t count, ByteOrder order, CFIBuffer *utf8) {
    if (count % kUTF16UnitBytes != 0) return false;
    order = TakeByteOrderMark(&bytes, &count, kUTF16UnitBytes, order);
    if (!CFIBufferReserve(utf8, count / kUTF16UnitBytes * kMaxUTF8BytesPerUTF16Unit + 1)) {
        return false;
    }
    for (size_t i = 0; i < count; i += kUTF16UnitBytes) {
        uint32_t c = LoadUnit(bytes + i, kUTF16UnitBytes, order);
        if (UnicodeIsHighSurrogate(c)) {
            if (count - i < 2 * kUTF16UnitBytes) return false;
            uint32_t low = LoadUnit(bytes + i + kUTF16UnitBytes, kUTF16UnitBytes, order);
            if (!UnicodeIsLowSurrogate(low)) return false;
            c = UnicodeCombineSurrogates(c, low);
            i += kUTF16UnitBytes;
        } else if (UnicodeIsLowSurrogate(c)) {
            return false;
        }
        if (!AppendCodePoint(utf8, c)) return false;
    }
    return true;
}

// UTF-32: every unit a code point, none of them a surrogate.
bool DecodeUTF32(const UInt8 *bytes, size_t count, ByteOrder order, CFIBuffer *utf8) {
    if (count % kUTF32UnitBytes != 0) return false;
    order = TakeByteOrderMark(&bytes, &count, kUTF32UnitBytes, order);
    for (size_t i = 0; i < count; i += kUTF32UnitBytes) {
        uint32_t c = LoadUnit(bytes + i, kUTF32UnitBytes, order);
        if (c > kUnicodeLastCodePoint || UnicodeIsSurrogate(c)) return false;
        if (!AppendCodePoint(utf8, c)) return false;
    }
    return true;
}

bool Decode(const UInt8 *bytes, size_t count, CFStringEncoding encoding, EncInfo info,
            CFIBuffer *utf8) {
    switch (info.enc) {
        case kEncLatin1:
            return DecodeLatin1(bytes, count, encoding, utf8);
        case kEncUTF16:
            return DecodeUTF16(bytes, count, info.order, utf8);
        case kEncUTF32:
            return DecodeUTF32(bytes, count, info.order, utf8);
        case kEncUTF8:
        case kEncASCII:
        case kEncNone:
            break;  // UTF-8 and ASCII need no decoding; other encodings none is known for
    }
    return false;
}

// UTF-8 and ASCII are stored as they are (after the checks).
CFStringRef CreateFromUTF8(const UInt8 *bytes, size_t count, bool isExternalRepresentation) {
    // A byte-order mark in an external representation is not text.
    if (isExternalRepresentation && count >= sizeof(kUTF8ByteOrderMark) &&
        memcmp(bytes, kUTF8ByteOrderMark, sizeof(kUTF8ByteOrderMark)) == 0) {
        bytes += sizeof(kUTF8ByteOrderMark);
        count -= sizeof(kUTF8ByteOrderMark);
    }
    return CFIStringCreateUTF8((const char *)bytes, count, 0);
}

CFStringRef CreateFromASCII(const UInt8 *bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (bytes[i] >= kFirstNonASCII) return NULL;
    }
    return CFIStringCreateUTF8((const char *)bytes, count, 0);
}

}  // namespace

CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8 *bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) {
    (void)alloc;
    if (numBytes < 0 || (bytes == NULL && numBytes != 0)) return NULL;
    size_t count = (size_t)numBytes;
    EncInfo info = Classify(encoding);
    if (info.enc == kEncUTF8) return CreateFromUTF8(bytes, count, isExternalRepresentation);
    if (info.enc == kEncASCII) return CreateFromASCII(bytes, count);

    CFStringRef result = NULL;
    CFIBuffer utf8 = {};
    if (Decode(bytes, count, encoding, info, &utf8)) {
        result = CFIStringCreateUTF8(utf8.bytes == NULL ? "" : utf8.bytes, utf8.length, 0);
    }
    CFIBufferFree(&utf8);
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
        HostOrder() == kByteOrderBig ? kCFStringEncodingUTF16BE : kCFStringEncodingUTF16LE, false);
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
        uint32_t cp = NextCodePoint(c.p, &c.byte);
        if (cp >= kUnicodeFirstSupplementary) {
            if (u + 1 == unit) {  // start in the middle of a pair
                c.pendingLow = UnicodeLowSurrogate(cp);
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
    *units = cp >= kUnicodeFirstSupplementary ? 2 : 1;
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
            buffer[done++] = (UniChar)UnicodeHighSurrogate(cp);
            if (done == range.length) break;  // range ends inside the pair
            buffer[done++] = (UniChar)UnicodeLowSurrogate(cp);
        } else {
            buffer[done++] = (UniChar)cp;
        }
    }
}

namespace {

// ---- Encoding a string into bytes -------------------------------------------------

// Where CFStringGetBytes puts its bytes: a caller buffer of `room` bytes, or
// (buffer NULL) nowhere, when the bytes are only counted.
struct ByteSink {
    UInt8 *buffer;
    CFIndex room;
    CFIndex used;
};

// False, with nothing written, when the bytes do not fit.
bool PutBytes(ByteSink *sink, const UInt8 *bytes, size_t count) {
    if (sink->buffer != NULL) {
        if (sink->room - sink->used < (CFIndex)count) return false;
        memcpy(sink->buffer + sink->used, bytes, count);
    }
    sink->used += (CFIndex)count;
    return true;
}

// An external representation in UTF-16 or UTF-32 of no stated byte order
// starts with a byte-order mark (in host order).
bool PutByteOrderMarkIfWanted(ByteSink *sink, EncInfo info, ByteOrder order,
                              bool isExternalRepresentation) {
    if (!isExternalRepresentation || info.order != kByteOrderUnmarked) return true;
    if (info.enc != kEncUTF16 && info.enc != kEncUTF32) return true;
    UInt8 mark[kMaxEncodedBytes];
    size_t unitBytes = info.enc == kEncUTF16 ? kUTF16UnitBytes : kUTF32UnitBytes;
    return PutBytes(sink, mark, StoreUnit(kUnicodeByteOrderMark, unitBytes, order, mark));
}

// The bytes of one code point (or lone surrogate) in the encoding; 0 when
// the encoding lacks it. UTF-16 alone can carry a lone surrogate.
size_t EncodeCodePoint(uint32_t c, CFStringEncoding encoding, EncInfo info, ByteOrder order,
                       UInt8 (&out)[kMaxEncodedBytes]) {
    switch (info.enc) {
        case kEncUTF8:
            return UnicodeIsSurrogate(c) ? 0 : UnicodeEncodeUTF8(c, out);
        case kEncASCII:
            if (c >= kFirstNonASCII) return 0;
            out[0] = (UInt8)c;
            return 1;
        case kEncLatin1:
            if (c >= kFirstNonLatin1 || IsWindowsGap(encoding, c)) return 0;
            out[0] = (UInt8)c;
            return 1;
        case kEncUTF16:
            if (c < kUnicodeFirstSupplementary) return StoreUnit(c, kUTF16UnitBytes, order, out);
            StoreUnit(UnicodeHighSurrogate(c), kUTF16UnitBytes, order, out);
            StoreUnit(UnicodeLowSurrogate(c), kUTF16UnitBytes, order, out + kUTF16UnitBytes);
            return 2 * kUTF16UnitBytes;
        case kEncUTF32:
            return UnicodeIsSurrogate(c) ? 0 : StoreUnit(c, kUTF32UnitBytes, order, out);
        case kEncNone:
            break;
    }
    return 0;
}

// Converts the range character by character until it ends, the sink is
// full, or (lossByte 0) a character the encoding lacks; the number of UTF-16
// units converted.
CFIndex EncodeRange(CFStringRef s, CFRange range, CFStringEncoding encoding, EncInfo info,
                    ByteOrder order, UInt8 lossByte, ByteSink *sink) {
    UnitCursor cursor = CursorAt(s, range.location);
    CFIndex converted = 0;
    while (converted < range.length) {
        int units = 0;
        uint32_t c = NextUnitOrPoint(&cursor, &units);
        if (units == 2 && converted + 2 > range.length) {
            // The range ends between the two halves of a pair.
            c = UnicodeHighSurrogate(c);
            units = 1;
        }
        UInt8 encoded[kMaxEncodedBytes];
        size_t count = EncodeCodePoint(c, encoding, info, order, encoded);
        if (count == 0) {
            if (lossByte == 0) break;
            encoded[0] = lossByte;
            count = 1;
        }
        if (!PutBytes(sink, encoded, count)) break;
        converted += units;
    }
    return converted;
}

}  // namespace

CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding,
                         UInt8 lossByte, Boolean isExternalRepresentation, UInt8 *buffer,
                         CFIndex maxBufLen, CFIndex *usedBufLen) {
    CheckRange(theString, range);
    EncInfo info = Classify(encoding);
    ByteSink sink = {buffer, maxBufLen, 0};
    CFIndex converted = 0;
    if (info.enc != kEncNone) {
        ByteOrder order = info.order == kByteOrderUnmarked ? HostOrder() : info.order;
        if (PutByteOrderMarkIfWanted(&sink, info, order, isExternalRepresentation)) {
            converted = EncodeRange(theString, range, encoding, info, order, lossByte, &sink);
        }
    }
    if (usedBufLen != NULL) *usedBufLen = sink.used;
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
