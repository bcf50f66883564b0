// XML property-list writer (plist 1.0).
//
// Guarantees:
// - Output is a complete document: the XML declaration (UTF-8),
//   <plist version="1.0">, one value, </plist>; tabs indent one level per
//   container. No DOCTYPE: readers do not need one (none validates), and the
//   customary one names a vendor's public identifier and URL.
// - Dictionaries are written in their (insertion) order: same objects, same
//   bytes.
// - Everything written reads back equal: strings escape & < > and carriage
//   returns (&#13;, which XML would otherwise turn into a line feed); a
//   string the XML character set cannot carry (control characters other than
//   tab, line feed and carriage return; U+FFFE, U+FFFF) makes the whole call
//   return NULL. Reals use the shortest text that reads back to the same
//   double. Dates are written to the whole second (floor), years 0001-9999.
// - NULL, not a partial document, for: a value that is not a property-list
//   type, a dictionary key that is not a string, nesting deeper than
//   kCFIMaxDepth (a container that holds itself included), or memory running
//   short. Iterative: no recursion per nesting level.
#include <math.h>

#include <charconv>

#include "CFInternal.h"

namespace {

const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n";
const char kFooter[] = "</plist>\n";
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const size_t kBase64Line = 76;  // characters per line, as other writers do

struct Frame {
    CFTypeRef container;
    uint32_t next;
};

bool Indent(CFIBuffer *out, int depth) {
    if (!CFIBufferReserve(out, (size_t)depth)) return false;
    memset(out->bytes + out->length, '\t', (size_t)depth);
    out->length += (size_t)depth;
    return true;
}

bool AppendEscaped(CFIBuffer *out, CFStringRef s) {
    const UInt8 *p = (const UInt8 *)s->bytes;
    size_t n = s->byteLength, run = 0;
    for (size_t i = 0; i < n; i++) {
        UInt8 c = p[i];
        const char *rep = NULL;
        if (c == '&') {
            rep = "&amp;";
        } else if (c == '<') {
            rep = "&lt;";
        } else if (c == '>') {
            rep = "&gt;";
        } else if (c == '\r') {
            rep = "&#13;";
        } else if (c < 0x20 && c != '\t' && c != '\n') {
            return false;
        } else if (c == 0xEF && i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] & 0xFE) == 0xBE) {
            return false;  // U+FFFE, U+FFFF
        } else {
            continue;
        }
        if (!CFIBufferAppend(out, p + run, i - run) || !CFIBufferAppendStr(out, rep)) return false;
        run = i + 1;
    }
    return CFIBufferAppend(out, p + run, n - run);
}

bool AppendData(CFIBuffer *out, CFDataRef d, int depth) {
    if (!CFIBufferAppendStr(out, "<data>\n")) return false;
    const UInt8 *p = d->bytes;
    size_t n = (size_t)d->length;
    size_t chars = (n + 2) / 3 * 4;
    size_t lines = (chars + kBase64Line - 1) / kBase64Line;
    if (!CFIBufferReserve(out, chars + lines * ((size_t)depth + 1) + (size_t)depth + 8)) {
        return false;
    }
    char *o = out->bytes + out->length;
    size_t col = 0;
    for (size_t i = 0; i < n; i += 3) {
        if (col == 0) {
            memset(o, '\t', (size_t)depth);
            o += depth;
        }
        uint32_t v = (uint32_t)p[i] << 16;
        if (i + 1 < n) v |= (uint32_t)p[i + 1] << 8;
        if (i + 2 < n) v |= p[i + 2];
        *o++ = kBase64[v >> 18];
        *o++ = kBase64[(v >> 12) & 63];
        *o++ = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        *o++ = i + 2 < n ? kBase64[v & 63] : '=';
        col += 4;
        if (col >= kBase64Line) {
            *o++ = '\n';
            col = 0;
        }
    }
    if (col != 0) *o++ = '\n';
    memset(o, '\t', (size_t)depth);
    o += depth;
    out->length = (size_t)(o - out->bytes);
    return CFIBufferAppendStr(out, "</data>");
}

// Days since 1970-01-01 to civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t yy = (int64_t)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yy + (*m <= 2);
}

bool AppendDate(CFIBuffer *out, double at) {
    if (!isfinite(at)) return false;
    double unixTime = floor(at) + 978307200.0;
    // Years 0001..9999.
    if (unixTime < -62135596800.0 || unixTime > 253402300799.0) return false;
    int64_t t = (int64_t)unixTime;
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    char text[48];
    int n = snprintf(text, sizeof text, "<date>%04d-%02u-%02uT%02d:%02d:%02dZ</date>", (int)y, m, d,
                     (int)(secs / 3600), (int)(secs / 60 % 60), (int)(secs % 60));
    return n > 0 && CFIBufferAppend(out, text, (size_t)n);
}

bool AppendReal(CFIBuffer *out, double v) {
    char text[64];
    size_t n;
    if (isnan(v)) {
        n = (size_t)snprintf(text, sizeof text, "nan");
    } else {
        std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
        if (r.ec != std::errc()) return false;
        n = (size_t)(r.ptr - text);
    }
    return CFIBufferAppendStr(out, "<real>") && CFIBufferAppend(out, text, n) &&
           CFIBufferAppendStr(out, "</real>");
}

// Writes a leaf, or an empty container, or the opening tag of a container
// (then pushed). depth: indentation of this value.
bool Open(CFIBuffer *out, CFTypeRef v, int depth, Frame *stack, int *sp) {
    if (!Indent(out, depth)) return false;
    bool ok = false;
    switch (CFIKind(v)) {
        case kCFIKindString:
            ok = CFIBufferAppendStr(out, "<string>") && AppendEscaped(out, (CFStringRef)v) &&
                 CFIBufferAppendStr(out, "</string>");
            break;
        case kCFIKindNumber: {
            CFNumberRef n = (CFNumberRef)v;
            if (CFNumberIsFloatType(n)) {
                ok = AppendReal(out, n->v.d);
            } else {
                char text[48] = "<integer>";
                std::to_chars_result r =
                    CFINumberIsUnsigned(n)
                        ? std::to_chars(text + 9, text + sizeof text, (uint64_t)n->v.i)
                        : std::to_chars(text + 9, text + sizeof text, n->v.i);
                ok = r.ec == std::errc() && CFIBufferAppend(out, text, (size_t)(r.ptr - text)) &&
                     CFIBufferAppendStr(out, "</integer>");
            }
            break;
        }
        case kCFIKindBoolean:
            ok = CFIBufferAppendStr(out, v == kCFBooleanTrue ? "<true/>" : "<false/>");
            break;
        case kCFIKindData:
            ok = AppendData(out, (CFDataRef)v, depth);
            break;
        case kCFIKindDate:
            ok = AppendDate(out, ((CFDateRef)v)->at);
            break;
        case kCFIKindArray:
        case kCFIKindDictionary: {
            bool isDict = CFIKind(v) == kCFIKindDictionary;
            uint32_t count = isDict ? ((CFDictionaryRef)v)->count : ((CFArrayRef)v)->count;
            if (count == 0) {
                ok = CFIBufferAppendStr(out, isDict ? "<dict/>" : "<array/>");
                break;
            }
            if (*sp >= kCFIMaxDepth) return false;
            stack[*sp].container = v;
            stack[*sp].next = 0;
            (*sp)++;
            ok = CFIBufferAppendStr(out, isDict ? "<dict>" : "<array>");
            break;
        }
        default:
            return false;  // URLs, bundles, allocators are not property lists
    }
    return ok && CFIBufferAppend(out, "\n", 1);
}

bool Write(CFIBuffer *out, CFTypeRef root) {
    Frame *stack = (Frame *)malloc(sizeof(Frame) * kCFIMaxDepth);
    bool ok = false;
    int sp = 0;
    if (stack == NULL) return false;
    ok = CFIBufferAppend(out, kHeader, sizeof kHeader - 1) && Open(out, root, 0, stack, &sp);
    if (!ok) goto out;
    while (sp > 0) {
        Frame *f = &stack[sp - 1];
        int depth = sp;
        if (CFIKind(f->container) == kCFIKindDictionary) {
            CFDictionaryRef d = (CFDictionaryRef)f->container;
            if (f->next < d->count) {
                CFTypeRef key = d->entries[2 * f->next];
                CFTypeRef value = d->entries[2 * f->next + 1];
                f->next++;
                ok = CFIKind(key) == kCFIKindString && Indent(out, depth) &&
                     CFIBufferAppendStr(out, "<key>") && AppendEscaped(out, (CFStringRef)key) &&
                     CFIBufferAppendStr(out, "</key>\n") && Open(out, value, depth, stack, &sp);
                if (!ok) goto out;
                continue;
            }
        } else {
            CFArrayRef a = (CFArrayRef)f->container;
            if (f->next < a->count) {
                CFTypeRef value = a->values[f->next++];
                ok = Open(out, value, depth, stack, &sp);
                if (!ok) goto out;
                continue;
            }
        }
        bool isDict = CFIKind(f->container) == kCFIKindDictionary;
        sp--;
        ok = Indent(out, sp) && CFIBufferAppendStr(out, isDict ? "</dict>\n" : "</array>\n");
        if (!ok) goto out;
    }
    ok = CFIBufferAppend(out, kFooter, sizeof kFooter - 1);

out:
    free(stack);
    return ok;
}

}  // namespace

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFPropertyListRef propertyList) {
    (void)allocator;
    TrelAssert(propertyList != NULL);
    CFIBuffer out = {};
    CFDataRef result = NULL;
    if (Write(&out, propertyList)) {
        char *exact = (char *)realloc(out.bytes, out.length);
        if (exact != NULL) out.bytes = exact;
        result = CFDataCreateWithBytesNoCopy(NULL, (const UInt8 *)out.bytes, (CFIndex)out.length,
                                             kCFAllocatorMalloc);
        if (result != NULL) out.bytes = NULL;  // owned by the data object now
    }
    CFIBufferFree(&out);
    return result;
}
