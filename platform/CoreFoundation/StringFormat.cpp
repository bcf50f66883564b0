// CFStringCreateWithFormat: printf conversions plus %@.
//
// Guarantees:
// - %@ inserts a string argument's text (other objects: a short
//   description; NULL: "(null)"). Flags '-' and a width pad it with spaces.
// - d i u o x X f F e E g G a A c s p and %% take the usual flags, width,
//   precision (also '*') and length modifiers (hh h l ll q j z t L); each is
//   formatted by the C library on its own.
// - %n, positional arguments (%1$...), wide strings (%ls, %S) and unknown
//   conversions give NULL rather than guessing at the argument list.
// - %s text must be UTF-8; the result must be valid UTF-8, else NULL.
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "CFInternal.h"

namespace {

enum Length { kLenNone, kLenHH, kLenH, kLenL, kLenLL, kLenJ, kLenZ, kLenT, kLenBigL };

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
bool AppendOne(CFIBuffer *out, const char *spec, T value) {
    char small[128];
    int n = snprintf(small, sizeof small, spec, value);
    if (n < 0) return false;
    if ((size_t)n < sizeof small) return CFIBufferAppend(out, small, (size_t)n);
    if (!CFIBufferReserve(out, (size_t)n + 1)) return false;
    snprintf(out->bytes + out->length, (size_t)n + 1, spec, value);
    out->length += (size_t)n;
    return true;
}
#pragma GCC diagnostic pop

bool AppendPadded(CFIBuffer *out, const char *text, size_t n, long width, bool left) {
    // Width counts characters, as the text is Unicode.
    size_t units = 0;
    if (!CFIValidUTF8((const UInt8 *)text, n, &units, NULL)) return false;
    size_t pad = width > 0 && (size_t)width > units ? (size_t)width - units : 0;
    if (!CFIBufferReserve(out, n + pad)) return false;
    if (!left) memset(out->bytes + out->length, ' ', pad), out->length += pad;
    CFIBufferAppend(out, text, n);
    if (left) memset(out->bytes + out->length, ' ', pad), out->length += pad;
    return true;
}

bool Format(CFIBuffer *out, const char *f, va_list ap) {
    while (*f != 0) {
        const char *pct = strchr(f, '%');
        if (pct == NULL) return CFIBufferAppendStr(out, f);
        if (!CFIBufferAppend(out, f, (size_t)(pct - f))) return false;
        const char *p = pct + 1;
        if (*p == '%') {
            if (!CFIBufferAppend(out, "%", 1)) return false;
            f = p + 1;
            continue;
        }
        char spec[64];
        size_t sl = 0;
        spec[sl++] = '%';
        bool left = false;
        while (*p != 0 && strchr("-+ #0'", *p) != NULL) {
            if (*p == '-') left = true;
            if (sl < 16) spec[sl++] = *p;
            p++;
        }
        long width = -1;
        if (*p == '*') {
            int w = va_arg(ap, int);
            if (w < 0) {
                left = true;
                w = w == INT_MIN ? INT_MAX : -w;
                if (sl < 16) spec[sl++] = '-';
            }
            width = w;
            sl += (size_t)snprintf(spec + sl, sizeof spec - sl, "%d", w);
            p++;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9') {
                if (width > 100000) return false;
                width = width * 10 + (*p - '0');
                p++;
            }
            if (*p == '$') return false;  // positional arguments
            sl += (size_t)snprintf(spec + sl, sizeof spec - sl, "%ld", width);
        }
        if (*p == '.') {
            p++;
            long precision = 0;
            if (*p == '*') {
                int pr = va_arg(ap, int);
                precision = pr < 0 ? -1 : pr;
                p++;
            } else {
                while (*p >= '0' && *p <= '9') {
                    if (precision > 100000) return false;
                    precision = precision * 10 + (*p - '0');
                    p++;
                }
            }
            if (precision >= 0) {
                sl += (size_t)snprintf(spec + sl, sizeof spec - sl, ".%ld", precision);
            }
        }
        Length len = kLenNone;
        const char *lenText = "";
        if (p[0] == 'h' && p[1] == 'h')
            len = kLenHH, lenText = "hh", p += 2;
        else if (p[0] == 'h')
            len = kLenH, lenText = "h", p += 1;
        else if (p[0] == 'l' && p[1] == 'l')
            len = kLenLL, lenText = "ll", p += 2;
        else if (p[0] == 'l')
            len = kLenL, lenText = "l", p += 1;
        else if (p[0] == 'q')
            len = kLenLL, lenText = "ll", p += 1;
        else if (p[0] == 'j')
            len = kLenJ, lenText = "j", p += 1;
        else if (p[0] == 'z')
            len = kLenZ, lenText = "z", p += 1;
        else if (p[0] == 't')
            len = kLenT, lenText = "t", p += 1;
        else if (p[0] == 'L')
            len = kLenBigL, lenText = "L", p += 1;
        char conv = *p;
        if (conv == 0) return false;
        f = p + 1;
        sl += (size_t)snprintf(spec + sl, sizeof spec - sl, "%s%c", lenText, conv);
        switch (conv) {
            case '@': {
                CFTypeRef obj = va_arg(ap, CFTypeRef);
                if (obj == NULL) {
                    if (!AppendPadded(out, "(null)", 6, width, left)) return false;
                    break;
                }
                CFStringRef s = CFICopyDescription(obj);
                if (s == NULL) return false;
                bool ok = AppendPadded(out, s->bytes, s->byteLength, width, left);
                CFRelease(s);
                if (!ok) return false;
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                bool ok = false;
                switch (len) {
                    case kLenNone:
                    case kLenHH:
                    case kLenH:
                        ok = AppendOne(out, spec, va_arg(ap, int));
                        break;
                    case kLenL:
                        ok = AppendOne(out, spec, va_arg(ap, long));
                        break;
                    case kLenLL:
                        ok = AppendOne(out, spec, va_arg(ap, long long));
                        break;
                    case kLenJ:
                        ok = AppendOne(out, spec, va_arg(ap, intmax_t));
                        break;
                    case kLenZ:
                        ok = AppendOne(out, spec, va_arg(ap, size_t));
                        break;
                    case kLenT:
                        ok = AppendOne(out, spec, va_arg(ap, ptrdiff_t));
                        break;
                    case kLenBigL:
                        return false;
                }
                if (!ok) return false;
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A': {
                bool ok = len == kLenBigL ? AppendOne(out, spec, va_arg(ap, long double))
                                          : AppendOne(out, spec, va_arg(ap, double));
                if (!ok) return false;
                break;
            }
            case 'c':
                if (len != kLenNone) return false;
                if (!AppendOne(out, spec, va_arg(ap, int))) return false;
                break;
            case 's': {
                if (len != kLenNone) return false;
                const char *s = va_arg(ap, const char *);
                if (s == NULL) s = "(null)";
                if (!AppendOne(out, spec, s)) return false;
                break;
            }
            case 'p':
                if (!AppendOne(out, spec, va_arg(ap, void *))) return false;
                break;
            default:
                return false;  // %n, %S, %C and anything unknown
        }
    }
    return true;
}

}  // namespace

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...) {
    (void)alloc;
    (void)formatOptions;
    TrelAssert(format != NULL && CFIKind(format) == kCFIKindString);
    CFIBuffer out = {};
    CFStringRef result = NULL;
    va_list ap;
    va_start(ap, format);
    bool ok = Format(&out, format->bytes, ap);
    va_end(ap);
    if (ok) result = CFIStringCreateUTF8(out.bytes == NULL ? "" : out.bytes, out.length, 0);
    CFIBufferFree(&out);
    return result;
}
