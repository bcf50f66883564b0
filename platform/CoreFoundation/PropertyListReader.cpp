// XML property-list reader (plist 1.0) on expat.
//
// Guarantees (anything else gives NULL, never a crash, abort or exception):
// - The document is UTF-8 (declared encoding, if any, must be UTF-8; expat
//   rejects invalid UTF-8; any NUL byte, hence UTF-16 and UTF-32 with or
//   without a byte-order mark, is refused before expat sees the bytes).
//   The root element is <plist> (attribute version="1.0" or none) holding
//   exactly one value; nothing but comments, processing instructions and
//   white space follows </plist>.
// - DTDs are never fetched or expanded: a DOCTYPE (any identifier, or none)
//   is accepted only without an internal subset; any entity declaration,
//   and any reference to an entity other than the five predefined ones,
//   fails the parse ("billion laughs" documents among them).
// - Elements: dict, array, key, string, integer, real, date, data, true,
//   false; no attributes on them. Text only inside key, string, integer,
//   real, date and data; elsewhere only white space.
// - Dictionaries: a key followed by exactly one value; a DUPLICATE KEY FAILS
//   THE PARSE (two readers could otherwise disagree on which value counts).
// - <integer>: optional sign, decimal digits, or 0x/0X hexadecimal digits;
//   the value must lie in -2^63 ... 2^64-1 (the platform writes unsigned
//   64-bit values as they are). <real>: a decimal or exponent form, or
//   inf/-inf/nan (as other writers emit them). <date>: exactly
//   YYYY-MM-DDTHH:MM:SSZ with a real calendar date. <data>: strict base64
//   (padding only at the end, zero padding bits); white space allowed
//   anywhere between characters. Surrounding white space is allowed around
//   integer, real and date text.
// - Depth: at most kCFIMaxDepth (128) nested containers.
// - No recursion per nesting level: an explicit frame stack (fixed size)
//   and one value stack for the pending children of every open container,
//   kept in chunks (the first holds 30 values, later ones 8 KiB) so growing
//   it never copies. A container is made exactly sized when its end tag
//   arrives and its children move straight from the stack into it (peak:
//   two pointers per pending value).
// - Memory: the reader's fixed state is on the stack; the input is handed
//   to expat in 64 KiB pieces (never copied as a whole); Booleans and empty
//   immutable containers are shared constants; keys and short strings seen
//   recently are shared (a small direct-mapped cache: strings are
//   immutable); text is collected in one reused buffer; base64 is decoded
//   into a buffer that a large <data> becomes in place (its bytes are never
//   copied); small objects are carved from slabs (Slab.cpp). Allocation
//   failure anywhere stops expat and gives NULL.
// - Mutability: kCFPropertyListImmutable gives immutable containers; the
//   other options give mutable dictionaries and arrays (leaves are
//   immutable in all cases: this layer has no mutable leaves).
#include <expat.h>
#include <strings.h>

#include <charconv>

#include "CFInternal.h"

namespace {

const size_t kFeedChunk = 64 * 1024;
const uint32_t kFirstValueChunk = 30;  // a small request's values, in 256 bytes
const uint32_t kValueChunk = 1022;     // later chunks: 8 KiB
const uint32_t kKeyCacheSlots = 256;
const size_t kKeyCacheMaxLength = 48;
const size_t kDataCopyLimit = 256;         // smaller <data> is copied out of the reused buffer
const size_t kDataGuessLimit = 64 * 1024;  // most room reserved ahead for the next <data>

enum Kind : uint8_t {
    kPlist,
    kDict,
    kArray,
    kKey,
    kString,
    kInteger,
    kReal,
    kDate,
    kData,
    kTrue,
    kFalse,
};

struct Frame {
    Kind kind;
    uint32_t start;  // value-stack height when the element opened
};

struct ValueChunk {
    ValueChunk *prev;
    uint32_t used;
    uint32_t capacity;
    const void *items[];
};

struct Reader {
    XML_Parser parser;
    bool isMutable;
    const char *error;               // first failure, NULL while all is well
    Frame frames[kCFIMaxDepth + 3];  // plist + containers + one leaf
    int depth;                       // frames in use
    int containers;
    bool sawPlist;
    // Pending values. A chunk that empties is kept as the spare, so that a
    // stack going up and down across a chunk boundary does not allocate.
    ValueChunk *top;
    ValueChunk *spare;
    uint32_t count;
    // Text of the open leaf.
    CFIBuffer text;
    // Base64 state of the open <data>: decoded after room for the header
    // of the data object it may become.
    CFIBuffer data;
    size_t dataGuess;  // room to reserve for the next <data>: the last one's size
    uint32_t quad;
    int quadLen;
    int padding;
    // Interned keys.
    CFStringRef keyCache[kKeyCacheSlots];
    CFHashCode keyCacheHash[kKeyCacheSlots];
    // Slabs the document's small objects are carved from.
    CFIArena arena;
    CFTypeRef result;
};

void Fail(Reader *r, const char *why) {
    if (r->error == NULL) r->error = why;
    XML_StopParser(r->parser, XML_FALSE);
}

bool PushSlow(Reader *r, const void *v) {
    ValueChunk *c = r->spare;
    r->spare = NULL;
    if (c == NULL) {
        uint32_t capacity = r->top == NULL ? kFirstValueChunk : kValueChunk;
        c = (ValueChunk *)malloc(sizeof *c + capacity * sizeof(void *));
        if (c == NULL) return false;
        c->capacity = capacity;
    }
    c->prev = r->top;
    c->used = 0;
    r->top = c;
    c->items[c->used++] = v;
    r->count++;
    return true;
}

inline bool Push(Reader *r, const void *v) {
    ValueChunk *c = r->top;
    if (c == NULL || c->used == c->capacity) return PushSlow(r, v);
    c->items[c->used++] = v;
    r->count++;
    return true;
}

// Moves the last n values into out (in order) and pops them.
void PopInto(Reader *r, uint32_t n, const void **out) {
    uint32_t left = n;
    while (left > 0) {
        ValueChunk *c = r->top;
        uint32_t take = c->used < left ? c->used : left;
        memcpy(out + (left - take), c->items + (c->used - take), take * sizeof(void *));
        c->used -= take;
        left -= take;
        r->count -= take;
        if (c->used == 0) {
            r->top = c->prev;
            if (r->spare == NULL || r->spare->capacity < c->capacity) {
                free(r->spare);
                r->spare = c;
            } else {
                free(c);
            }
        }
    }
}

void ReleaseAllValues(Reader *r) {
    while (r->top != NULL) {
        ValueChunk *c = r->top;
        for (uint32_t i = 0; i < c->used; i++) CFRelease(c->items[i]);
        r->top = c->prev;
        free(c);
    }
    free(r->spare);
    r->spare = NULL;
    r->count = 0;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void Trim(const char **p, size_t *n) {
    while (*n > 0 && IsSpace(**p)) (*p)++, (*n)--;
    while (*n > 0 && IsSpace((*p)[*n - 1])) (*n)--;
}

// ---- leaves ----

CFTypeRef MakeInteger(Reader *r, const char *p, size_t n) {
    Trim(&p, &n);
    bool negative = false;
    if (n > 0 && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        p++, n--;
    }
    int base = 10;
    if (n > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2, n -= 2;
    }
    if (n == 0) return NULL;
    uint64_t magnitude = 0;
    if (base == 10) {
        // Decimal, the common case, by hand: a digit at a time, overflow refused.
        for (size_t i = 0; i < n; i++) {
            unsigned digit = (unsigned char)p[i] - (unsigned)'0';
            if (digit > 9 || __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                __builtin_add_overflow(magnitude, digit, &magnitude)) {
                return NULL;
            }
        }
    } else {
        std::from_chars_result parsed = std::from_chars(p, p + n, magnitude, base);
        if (parsed.ec != std::errc() || parsed.ptr != p + n) return NULL;  // junk or too large
    }
    if (!negative) return CFINumberCreateInteger(&r->arena, magnitude, true);
    if (magnitude > (uint64_t)INT64_MAX + 1) return NULL;
    return CFINumberCreateInteger(&r->arena, 0 - magnitude, false);  // two's complement
}

CFTypeRef MakeReal(Reader *r, const char *p, size_t n) {
    Trim(&p, &n);
    if (n == 0) return NULL;
    const char *start = p;
    if (*p == '+') start++;  // from_chars takes no plus sign
    if (start != p && (n == 1 || start[0] == '-')) return NULL;
    double v = 0;
    std::from_chars_result parsed = std::from_chars(start, p + n, v);
    // Out of range (ERANGE) is refused, not rounded to infinity or zero.
    if (parsed.ec != std::errc() || parsed.ptr != p + n) return NULL;
    return CFINumberCreateDouble(&r->arena, v);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

bool Digits(const char *p, int n, int *out) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

CFTypeRef MakeDate(Reader *r, const char *p, size_t n) {
    Trim(&p, &n);
    // YYYY-MM-DDTHH:MM:SSZ
    if (n != 20 || p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':' ||
        p[19] != 'Z') {
        return NULL;
    }
    int y, mo, d, h, mi, s;
    if (!Digits(p, 4, &y) || !Digits(p + 5, 2, &mo) || !Digits(p + 8, 2, &d) ||
        !Digits(p + 11, 2, &h) || !Digits(p + 14, 2, &mi) || !Digits(p + 17, 2, &s)) {
        return NULL;
    }
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
        h > 23 || mi > 59 || s > 59) {
        return NULL;
    }
    int64_t days = DaysFromCivil(y, (unsigned)mo, (unsigned)d);
    double unixTime = (double)(days * 86400 + h * 3600 + mi * 60 + s);
    return CFIDateCreate(&r->arena, unixTime - 978307200.0);
}

// Base64 character classes: 0-63 digit values, kB64Space, kB64Pad, kB64Bad.
enum : uint8_t { kB64Space = 64, kB64Pad = 65, kB64Bad = 66 };

struct Base64Table {
    uint8_t v[256];
    constexpr Base64Table() : v() {
        for (int i = 0; i < 256; i++) v[i] = kB64Bad;
        for (int i = 0; i < 26; i++) v['A' + i] = (uint8_t)i, v['a' + i] = (uint8_t)(26 + i);
        for (int i = 0; i < 10; i++) v['0' + i] = (uint8_t)(52 + i);
        v[(int)'+'] = 62;
        v[(int)'/'] = 63;
        v[(int)'='] = kB64Pad;
        v[(int)' '] = v[(int)'\t'] = v[(int)'\n'] = v[(int)'\r'] = kB64Space;
    }
};
constexpr Base64Table kBase64Table;

// The same classes with each digit already shifted to its place in a quad
// (first character: bits 18-23, ... fourth: bits 0-5); anything else sets
// bit 31, so one OR of four lookups both decodes a quad and checks it.
struct Base64Placed {
    uint32_t v[4][256];
    constexpr Base64Placed() : v() {
        for (int k = 0; k < 4; k++) {
            for (int i = 0; i < 256; i++) {
                uint8_t c = kBase64Table.v[i];
                v[k][i] = c < 64 ? (uint32_t)c << (18 - 6 * k) : 0x80000000u;
            }
        }
    }
};
constexpr Base64Placed kBase64Placed;

// One quad of digits placed in 24 bits, or bit 31 set if any is not a digit.
inline uint32_t Quad(const unsigned char *u) {
    return kBase64Placed.v[0][u[0]] | kBase64Placed.v[1][u[1]] | kBase64Placed.v[2][u[2]] |
           kBase64Placed.v[3][u[3]];
}

inline char *PutQuad(char *o, uint32_t bits) {
    o[0] = (char)(bits >> 16);
    o[1] = (char)(bits >> 8);
    o[2] = (char)bits;
    return o + 3;
}

// Base64 that breaks the rules: the reader fails.
bool BadBase64(Reader *r) {
    Fail(r, "bad base64 data");
    return false;
}

bool Base64Feed(Reader *r, const char *s, size_t n) {
    if (!CFIBufferReserve(&r->data, n / 4 * 3 + 3)) {
        Fail(r, "out of memory");
        return false;
    }
    // Locals, not the reader's fields: stores through o could alias them.
    char *o = r->data.bytes + r->data.length;
    uint32_t quad = r->quad;
    int quadLen = r->quadLen;
    int padding = r->padding;
    const unsigned char *u = (const unsigned char *)s;
    for (size_t i = 0; i < n; i++) {
        // Whole quads of digits, the common case, eight characters a step.
        if (quadLen == 0 && padding == 0) {
            for (; n - i >= 8; i += 8) {
                uint32_t first = Quad(u + i), second = Quad(u + i + 4);
                if ((first | second) & 0x80000000u) break;  // white space, padding or junk
                o = PutQuad(PutQuad(o, first), second);
            }
            for (; n - i >= 4; i += 4) {
                uint32_t bits = Quad(u + i);
                if (bits & 0x80000000u) break;
                o = PutQuad(o, bits);
            }
            if (i == n) break;
        }
        uint8_t v = kBase64Table.v[u[i]];
        if (v < 64) {
            if (padding > 0) return BadBase64(r);  // data after padding
            quad = quad << 6 | v;
            if (++quadLen == 4) {
                o = PutQuad(o, quad);
                quad = 0;
                quadLen = 0;
            }
        } else if (v == kB64Pad) {
            // Padding completes the last quad: two or three characters before it.
            if (quadLen + padding < 2) return BadBase64(r);
            padding++;
            if (quadLen + padding > 4) return BadBase64(r);
        } else if (v != kB64Space) {
            return BadBase64(r);
        }
    }
    r->data.length = (size_t)(o - r->data.bytes);
    r->quad = quad;
    r->quadLen = quadLen;
    r->padding = padding;
    return true;
}

CFTypeRef Base64Finish(Reader *r) {
    if (!CFIBufferReserve(&r->data, 3)) return NULL;
    if (r->padding > 0) {
        if (r->quadLen + r->padding != 4) return NULL;
        char *o = r->data.bytes + r->data.length;
        if (r->quadLen == 2) {  // one byte; four padding bits must be zero
            if (r->quad & 0xF) return NULL;
            o[0] = (char)(r->quad >> 4);
            r->data.length += 1;
        } else {  // three characters: two bytes; two padding bits zero
            if (r->quad & 0x3) return NULL;
            o[0] = (char)(r->quad >> 10);
            o[1] = (char)(r->quad >> 2);
            r->data.length += 2;
        }
    } else if (r->quadLen != 0) {
        return NULL;  // truncated
    }
    // Small data is copied into a slab and the buffer serves the next
    // <data>; larger data becomes an object in the buffer itself, trimmed,
    // so its bytes are never copied.
    size_t n = r->data.length - kCFIDataHeaderRoom;
    if (n <= kDataCopyLimit) {
        return CFIDataCreate(&r->arena, (const UInt8 *)r->data.bytes + kCFIDataHeaderRoom,
                             (CFIndex)n);
    }
    char *exact = (char *)realloc(r->data.bytes, r->data.length);
    if (exact != NULL) r->data.bytes = exact;
    CFDataRef d = CFIDataAdoptBlock(r->data.bytes, (CFIndex)n);
    r->data = CFIBuffer{};
    r->dataGuess = n < kDataGuessLimit ? n : kDataGuessLimit;
    return d;
}

// Text comes from expat, which refuses malformed UTF-8, encoded surrogates
// and character references to anything that is not an XML character: it is
// not checked twice.
CFStringRef MakeShared(Reader *r, const char *p, size_t n) {
    if (n > kKeyCacheMaxLength) return CFIStringCreateCheckedUTF8(&r->arena, p, n);
    CFHashCode hash = CFIHashBytes(p, n);
    uint32_t slot = (uint32_t)(hash % kKeyCacheSlots);
    CFStringRef cached = r->keyCache[slot];
    // The hash first: a different key in the slot is told apart without
    // reading it.
    if (cached != NULL && r->keyCacheHash[slot] == hash && cached->byteLength == n &&
        memcmp(cached->bytes, p, n) == 0) {
        return (CFStringRef)CFRetain(cached);
    }
    CFStringRef s = CFIStringCreateCheckedUTF8(&r->arena, p, n);
    if (s == NULL) return NULL;
    if (cached != NULL) CFRelease(cached);
    r->keyCache[slot] = (CFStringRef)CFRetain(s);
    r->keyCacheHash[slot] = hash;
    return s;
}

// ---- expat callbacks ----

// strcmp, inline: names are a few letters and this runs for every element.
bool Is(const char *name, const char *expected, Kind kind, Kind *out) {
    for (;; name++, expected++) {
        if (*name != *expected) return false;
        if (*name == 0) break;
    }
    *out = kind;
    return true;
}

// One comparison per element: the first letters pick the candidate.
bool KindOfName(const char *name, Kind *kind) {
    switch (name[0]) {
        case 'a':
            return Is(name, "array", kArray, kind);
        case 'd':
            if (name[1] == 'i') return Is(name, "dict", kDict, kind);
            if (name[1] != 'a') return false;
            return name[2] == 't' &&
                   (Is(name, "data", kData, kind) || Is(name, "date", kDate, kind));
        case 'f':
            return Is(name, "false", kFalse, kind);
        case 'i':
            return Is(name, "integer", kInteger, kind);
        case 'k':
            return Is(name, "key", kKey, kind);
        case 'p':
            return Is(name, "plist", kPlist, kind);
        case 'r':
            return Is(name, "real", kReal, kind);
        case 's':
            return Is(name, "string", kString, kind);
        case 't':
            return Is(name, "true", kTrue, kind);
        default:
            return false;
    }
}

void XMLCALL OnStart(void *ctx, const XML_Char *name, const XML_Char **atts) {
    Reader *r = (Reader *)ctx;
    if (r->error != NULL) return;
    Kind kind = kPlist;
    if (!KindOfName(name, &kind)) return Fail(r, "unknown element");
    if (r->depth == 0) {
        if (kind != kPlist || r->sawPlist) return Fail(r, "root element is not plist");
        r->sawPlist = true;
        for (int i = 0; atts[i] != NULL; i += 2) {
            if (strcmp(atts[i], "version") != 0 || strcmp(atts[i + 1], "1.0") != 0) {
                return Fail(r, "unsupported plist attribute");
            }
        }
        r->frames[0] = {kPlist, r->count};
        r->depth = 1;
        return;
    }
    if (atts[0] != NULL) return Fail(r, "attribute on a value element");
    const Frame &parent = r->frames[r->depth - 1];
    uint32_t children = r->count - parent.start;
    switch (parent.kind) {
        case kPlist:
            if (children != 0) return Fail(r, "more than one value in plist");
            break;
        case kArray:
            if (kind == kKey) return Fail(r, "key outside a dictionary");
            break;
        case kDict:
            if ((kind == kKey) != (children % 2 == 0)) {
                return Fail(r, kind == kKey ? "key without a value" : "value without a key");
            }
            break;
        case kKey:
        case kString:
        case kInteger:
        case kReal:
        case kDate:
        case kData:
        case kTrue:
        case kFalse:
            return Fail(r, "element inside a leaf value");
    }
    if (kind == kPlist) return Fail(r, "nested plist");
    if (kind == kKey && parent.kind != kDict) return Fail(r, "key outside a dictionary");
    if (kind == kDict || kind == kArray) {
        if (r->containers >= kCFIMaxDepth) return Fail(r, "nesting too deep");
        r->containers++;
    }
    r->frames[r->depth++] = {kind, r->count};
    r->text.length = 0;
    if (kind == kData) {
        r->data.length = 0;
        if (!CFIBufferReserve(&r->data, kCFIDataHeaderRoom + r->dataGuess)) {
            return Fail(r, "out of memory");
        }
        r->data.length = kCFIDataHeaderRoom;
        r->quad = 0;
        r->quadLen = 0;
        r->padding = 0;
    }
}

CFTypeRef BuildContainer(Reader *r, const Frame &f) {
    uint32_t n = r->count - f.start;
    const void **storage = NULL;
    if (f.kind == kArray) {
        CFTypeRef a = CFIArrayCreateForFilling(&r->arena, n, r->isMutable, &storage);
        if (a == NULL) {
            Fail(r, "out of memory");
            return NULL;
        }
        PopInto(r, n, storage);  // the references move into the container
        return a;
    }
    if (n % 2 != 0) {
        Fail(r, "key without a value");
        return NULL;
    }
    CFDictionaryRef d = CFIDictionaryCreateForFilling(&r->arena, n / 2, r->isMutable, &storage);
    if (d == NULL) {
        Fail(r, "out of memory");
        return NULL;
    }
    PopInto(r, n, storage);         // the references move into the container
    if (!CFIDictionaryFinish(d)) {  // released, with the moved values
        Fail(r, "duplicate key");
        return NULL;
    }
    return d;
}

void XMLCALL OnEnd(void *ctx, const XML_Char *name) {
    (void)name;  // expat checks that it matches the start tag
    Reader *r = (Reader *)ctx;
    if (r->error != NULL) return;
    TrelAssert(r->depth > 0);
    Frame f = r->frames[r->depth - 1];
    CFTypeRef v = NULL;
    const char *text = r->text.bytes == NULL ? "" : r->text.bytes;
    size_t n = r->text.length;
    switch (f.kind) {
        case kPlist:
            if (r->count - f.start != 1) return Fail(r, "plist without exactly one value");
            PopInto(r, 1, &r->result);
            r->depth = 0;
            return;
        case kDict:
        case kArray:
            v = BuildContainer(r, f);
            if (v == NULL) return;
            r->containers--;
            break;
        case kKey:
            v = MakeShared(r, text, n);
            if (v == NULL) return Fail(r, "out of memory");
            break;
        case kString:
            v = MakeShared(r, text, n);  // short strings are shared like keys
            if (v == NULL) return Fail(r, "out of memory");
            break;
        case kInteger:
            v = MakeInteger(r, text, n);
            if (v == NULL) return Fail(r, "bad integer");
            break;
        case kReal:
            v = MakeReal(r, text, n);
            if (v == NULL) return Fail(r, "bad real");
            break;
        case kDate:
            v = MakeDate(r, text, n);
            if (v == NULL) return Fail(r, "bad date");
            break;
        case kData:
            v = Base64Finish(r);
            if (v == NULL) return Fail(r, "bad base64 data");
            break;
        case kTrue:
            v = kCFBooleanTrue;
            break;
        case kFalse:
            v = kCFBooleanFalse;
            break;
    }
    r->depth--;
    if (!Push(r, v)) {
        CFRelease(v);
        return Fail(r, "out of memory");
    }
}

void XMLCALL OnText(void *ctx, const XML_Char *s, int len) {
    Reader *r = (Reader *)ctx;
    if (r->error != NULL || len <= 0) return;
    if (r->depth == 0) return;
    switch (r->frames[r->depth - 1].kind) {
        case kPlist:
        case kDict:
        case kArray:
            for (int i = 0; i < len; i++) {
                if (!IsSpace(s[i])) return Fail(r, "text where none belongs");
            }
            return;
        case kTrue:
        case kFalse:
            return Fail(r, "text in a Boolean");
        case kData:
            Base64Feed(r, s, (size_t)len);
            return;
        case kKey:
        case kString:
        case kInteger:
        case kReal:
        case kDate:
            if (!CFIBufferAppend(&r->text, s, (size_t)len)) Fail(r, "out of memory");
            return;
    }
}

void XMLCALL OnXmlDecl(void *ctx, const XML_Char *version, const XML_Char *encoding,
                       int standalone) {
    (void)version;
    (void)standalone;
    Reader *r = (Reader *)ctx;
    if (encoding != NULL && strcasecmp(encoding, "UTF-8") != 0) Fail(r, "encoding is not UTF-8");
}

void XMLCALL OnDoctype(void *ctx, const XML_Char *doctypeName, const XML_Char *sysid,
                       const XML_Char *pubid, int hasInternalSubset) {
    (void)sysid;
    (void)pubid;
    Reader *r = (Reader *)ctx;
    if (hasInternalSubset) return Fail(r, "DTD internal subset");
    if (strcmp(doctypeName, "plist") != 0) Fail(r, "DOCTYPE is not plist");
}

void XMLCALL OnEntityDecl(void *ctx, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                          const XML_Char *, const XML_Char *, const XML_Char *) {
    Fail((Reader *)ctx, "entity declaration");
}

void XMLCALL OnSkippedEntity(void *ctx, const XML_Char *, int) {
    Fail((Reader *)ctx, "undefined entity");
}

int XMLCALL OnExternalEntity(XML_Parser, const XML_Char *, const XML_Char *, const XML_Char *,
                             const XML_Char *) {
    return XML_STATUS_ERROR;  // never fetched
}

void SetError(CFStringRef *errorString, const char *why, XML_Parser p) {
    if (errorString == NULL) return;
    char text[160];
    if (p != NULL) {
        snprintf(text, sizeof text, "line %lu: %s", (unsigned long)XML_GetCurrentLineNumber(p),
                 why);
    } else {
        snprintf(text, sizeof text, "%s", why);
    }
    *errorString = CFIStringCreateUTF8(text, strlen(text), 0);
}

}  // namespace

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xmlData,
                                                  CFOptionFlags mutabilityOption,
                                                  CFStringRef *errorString) {
    (void)allocator;
    TrelAssert(xmlData != NULL && CFIKind(xmlData) == kCFIKindData);
    if (errorString != NULL) *errorString = NULL;
    // The reader's fixed state (about 3 KiB) lives on the stack: the heap
    // holds only what grows with the document.
    Reader reader = {};
    Reader *r = &reader;
    CFTypeRef result = NULL;
    const char *why = NULL;
    r->isMutable = mutabilityOption != kCFPropertyListImmutable;
    const char *bytes = (const char *)CFDataGetBytePtr(xmlData);
    size_t length = (size_t)CFDataGetLength(xmlData);
    if (length == 0) {
        why = "empty document";
        goto out;
    }
    // expat honours a UTF-16 byte-order mark even when told the document is
    // UTF-8; UTF-16 and UTF-32 markup always holds zero bytes, UTF-8 never.
    if (memchr(bytes, 0, length) != NULL) {
        why = "NUL byte (document not UTF-8)";
        goto out;
    }
    r->parser = XML_ParserCreate("UTF-8");
    if (r->parser == NULL) {
        why = "out of memory";
        goto out;
    }
    XML_SetUserData(r->parser, r);
    XML_SetParamEntityParsing(r->parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(r->parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(r->parser, OnText);
    XML_SetXmlDeclHandler(r->parser, OnXmlDecl);
    XML_SetStartDoctypeDeclHandler(r->parser, OnDoctype);
    XML_SetEntityDeclHandler(r->parser, OnEntityDecl);
    XML_SetSkippedEntityHandler(r->parser, OnSkippedEntity);
    XML_SetExternalEntityRefHandler(r->parser, OnExternalEntity);
    for (size_t done = 0; done < length && r->error == NULL;) {
        size_t n = length - done < kFeedChunk ? length - done : kFeedChunk;
        bool last = done + n == length;
        if (XML_Parse(r->parser, bytes + done, (int)n, last) != XML_STATUS_OK) {
            if (r->error == NULL) r->error = XML_ErrorString(XML_GetErrorCode(r->parser));
            break;
        }
        done += n;
    }
    if (r->error == NULL && r->result == NULL) r->error = "no plist value";
    if (r->error != NULL) {
        why = r->error;
        goto out;
    }
    result = r->result;
    r->result = NULL;
out:
    if (why != NULL) SetError(errorString, why, r->parser);
    if (r->result != NULL) CFRelease(r->result);
    ReleaseAllValues(r);
    for (CFStringRef k : r->keyCache) {
        if (k != NULL) CFRelease(k);
    }
    CFIBufferFree(&r->text);
    CFIBufferFree(&r->data);
    CFIArenaFinish(&r->arena);
    if (r->parser != NULL) XML_ParserFree(r->parser);
    return result;
}
