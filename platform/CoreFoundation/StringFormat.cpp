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
//
// The format is read one conversion at a time: ReadConversion takes its
// flags, width, precision and length modifier (consuming the '*' arguments)
// into a Conversion record, and AppendConversion takes the argument itself.
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "CFInternal.h"

namespace {

// The length modifiers, as far as they choose the type of the argument.
enum LengthModifier {
    kLengthNone,
    kLengthChar,
    kLengthShort,
    kLengthLong,
    kLengthLongLong,
    kLengthIntMax,
    kLengthSize,
    kLengthPtrDiff,
    kLengthLongDouble,
};

struct LengthSpelling {
    const char *inFormat;
    LengthModifier length;
    const char *forSnprintf;
};

// Longer spellings first, so that "hh" is not read as "h".
const LengthSpelling kLengthSpellings[] = {
    {"hh", kLengthChar, "hh"},     {"h", kLengthShort, "h"},     {"ll", kLengthLongLong, "ll"},
    {"l", kLengthLong, "l"},       {"q", kLengthLongLong, "ll"},  // BSD's name for ll
    {"j", kLengthIntMax, "j"},     {"z", kLengthSize, "z"},      {"t", kLengthPtrDiff, "t"},
    {"L", kLengthLongDouble, "L"},
};

const char kFlagCharacters[] = "-+ #0'";

// Only the first 15 flag characters reach snprintf, which keeps a
// conversion within its fixed room.
const size_t kMaxFlagCharacters = 15;

// A width or precision written in digits may not grow past this: no printf
// field that wide is meant, and the conversion's room stays fixed.
const long kMaxWrittenNumber = 100000;

// One conversion's text for snprintf: '%', the flags, a width and a precision
// of at most 11 characters each, a length modifier of two, the conversion
// character and the zero byte fit with room to spare.
const size_t kConversionRoom = 64;

// A conversion's own text up to this size is formatted on the stack.
const size_t kStackFormattingRoom = 128;

const char kNullText[] = "(null)";

// One conversion of the format, as read by ReadConversion.
struct Conversion {
    char spec[kConversionRoom];  // its text as snprintf takes it ("%-08.3lld")
    size_t specLength;
    bool leftAligned;  // the '-' flag, or a negative '*' width
    long width;        // -1: none given
    LengthModifier length;
    char character;  // 'd', 's', '@', ...
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// ---- Reading one conversion ------------------------------------------------------

void SpecAppend(Conversion *conversion, const char *text) {
    size_t length = strlen(text);
    TrelAssert(conversion->specLength + length < sizeof(conversion->spec));
    memcpy(conversion->spec + conversion->specLength, text, length + 1);
    conversion->specLength += length;
}

void SpecAppendNumber(Conversion *conversion, const char *prefix, long number) {
    char text[sizeof(".-9223372036854775808")];
    snprintf(text, sizeof(text), "%s%ld", prefix, number);
    SpecAppend(conversion, text);
}

void SpecAppendFlag(Conversion *conversion, char flag) {
    const char text[] = {flag, '\0'};
    if (conversion->specLength < 1 + kMaxFlagCharacters) SpecAppend(conversion, text);
}

// Digits of a width or precision; false when the number grows too large.
bool ReadWrittenNumber(const char **cursor, long *number) {
    const char *p = *cursor;
    long value = 0;
    while (IsDigit(*p)) {
        if (value > kMaxWrittenNumber) return false;
        value = value * 10 + (*p - '0');
        p++;
    }
    *cursor = p;
    *number = value;
    return true;
}

void ReadFlags(const char **cursor, Conversion *conversion) {
    const char *p = *cursor;
    while (*p != 0 && strchr(kFlagCharacters, *p) != NULL) {
        if (*p == '-') conversion->leftAligned = true;
        SpecAppendFlag(conversion, *p);
        p++;
    }
    *cursor = p;
}

// A width from the arguments ('*': a negative one means '-') or from digits.
// Positional arguments ("%1$d") are refused here, where they would start.
bool ReadWidth(const char **cursor, va_list *args, Conversion *conversion) {
    const char *p = *cursor;
    if (*p == '*') {
        int width = va_arg(*args, int);
        if (width < 0) {
            conversion->leftAligned = true;
            width = (width == INT_MIN) ? INT_MAX : -width;
            SpecAppendFlag(conversion, '-');
        }
        conversion->width = width;
        SpecAppendNumber(conversion, "", width);
        p++;
    } else if (IsDigit(*p)) {
        if (!ReadWrittenNumber(&p, &conversion->width)) return false;
        if (*p == '$') return false;
        SpecAppendNumber(conversion, "", conversion->width);
    }
    *cursor = p;
    return true;
}

// A precision from the arguments ('*': a negative one means none) or from
// digits ('.' alone is 0).
bool ReadPrecision(const char **cursor, va_list *args, Conversion *conversion) {
    const char *p = *cursor;
    if (*p != '.') return true;
    p++;
    long precision = 0;
    if (*p == '*') {
        int fromArgument = va_arg(*args, int);
        precision = fromArgument < 0 ? -1 : fromArgument;
        p++;
    } else if (!ReadWrittenNumber(&p, &precision)) {
        return false;
    }
    if (precision >= 0) SpecAppendNumber(conversion, ".", precision);
    *cursor = p;
    return true;
}

const char *ReadLengthModifier(const char **cursor, Conversion *conversion) {
    for (const LengthSpelling &spelling : kLengthSpellings) {
        size_t length = strlen(spelling.inFormat);
        if (strncmp(*cursor, spelling.inFormat, length) == 0) {
            conversion->length = spelling.length;
            *cursor += length;
            return spelling.forSnprintf;
        }
    }
    conversion->length = kLengthNone;
    return "";
}

// Reads the conversion that starts after a '%' (not "%%"), taking the
// arguments that '*' asks for; false for a format this layer refuses.
bool ReadConversion(const char **cursor, va_list *args, Conversion *conversion) {
    const char *p = *cursor;
    conversion->specLength = 0;
    conversion->leftAligned = false;
    conversion->width = -1;
    SpecAppend(conversion, "%");

    ReadFlags(&p, conversion);
    if (!ReadWidth(&p, args, conversion)) return false;
    if (!ReadPrecision(&p, args, conversion)) return false;
    const char *lengthForSnprintf = ReadLengthModifier(&p, conversion);
    if (*p == 0) return false;  // the format ends inside the conversion
    conversion->character = *p;
    SpecAppend(conversion, lengthForSnprintf);
    const char character[] = {*p, '\0'};
    SpecAppend(conversion, character);
    *cursor = p + 1;
    return true;
}

// ---- Appending one conversion's text ----------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Formats one argument with the conversion's own text (read above, so its
// conversion character matches the argument's type).
template <typename T>
bool AppendFormatted(CFIBuffer *out, const Conversion *conversion, T value) {
    char onStack[kStackFormattingRoom];
    int length = snprintf(onStack, sizeof onStack, conversion->spec, value);
    if (length < 0) return false;
    if ((size_t)length < sizeof onStack) return CFIBufferAppend(out, onStack, (size_t)length);
    if (!CFIBufferReserve(out, (size_t)length + 1)) return false;
    snprintf(out->bytes + out->length, (size_t)length + 1, conversion->spec, value);
    out->length += (size_t)length;
    return true;
}
#pragma GCC diagnostic pop

void AppendSpaces(CFIBuffer *out, size_t count) {
    memset(out->bytes + out->length, ' ', count);
    out->length += count;
}

// Text padded to the width, which counts characters (UTF-16 units) since the
// text is Unicode.
bool AppendPadded(CFIBuffer *out, const char *text, size_t byteCount,
                  const Conversion *conversion) {
    size_t units = 0;
    if (!CFIValidUTF8((const UInt8 *)text, byteCount, &units, NULL)) return false;
    size_t width = conversion->width > 0 ? (size_t)conversion->width : 0;
    size_t padding = width > units ? width - units : 0;
    if (!CFIBufferReserve(out, byteCount + padding)) return false;
    if (!conversion->leftAligned) AppendSpaces(out, padding);
    CFIBufferAppend(out, text, byteCount);
    if (conversion->leftAligned) AppendSpaces(out, padding);
    return true;
}

// %@: the object's description (a string's own text), "(null)" for NULL.
bool AppendObject(CFIBuffer *out, const Conversion *conversion, va_list *args) {
    CFTypeRef object = va_arg(*args, CFTypeRef);
    if (object == NULL) return AppendPadded(out, kNullText, sizeof(kNullText) - 1, conversion);
    CFStringRef description = CFICopyDescription(object);
    if (description == NULL) return false;
    bool appended = AppendPadded(out, description->bytes, description->byteLength, conversion);
    CFRelease(description);
    return appended;
}

// d i u o x X: the argument's type follows the length modifier (char and
// short arrive promoted to int).
bool AppendInteger(CFIBuffer *out, const Conversion *conversion, va_list *args) {
    switch (conversion->length) {
        case kLengthNone:
        case kLengthChar:
        case kLengthShort:
            return AppendFormatted(out, conversion, va_arg(*args, int));
        case kLengthLong:
            return AppendFormatted(out, conversion, va_arg(*args, long));
        case kLengthLongLong:
            return AppendFormatted(out, conversion, va_arg(*args, long long));
        case kLengthIntMax:
            return AppendFormatted(out, conversion, va_arg(*args, intmax_t));
        case kLengthSize:
            return AppendFormatted(out, conversion, va_arg(*args, size_t));
        case kLengthPtrDiff:
            return AppendFormatted(out, conversion, va_arg(*args, ptrdiff_t));
        case kLengthLongDouble:
            return false;  // no integer type
    }
    return false;
}

// f F e E g G a A: double, or long double with L.
bool AppendFloatingPoint(CFIBuffer *out, const Conversion *conversion, va_list *args) {
    if (conversion->length == kLengthLongDouble) {
        return AppendFormatted(out, conversion, va_arg(*args, long double));
    }
    return AppendFormatted(out, conversion, va_arg(*args, double));
}

// c and s: narrow characters only (%lc and %ls would be wide ones).
bool AppendCharacter(CFIBuffer *out, const Conversion *conversion, va_list *args) {
    if (conversion->length != kLengthNone) return false;
    return AppendFormatted(out, conversion, va_arg(*args, int));
}

bool AppendCString(CFIBuffer *out, const Conversion *conversion, va_list *args) {
    if (conversion->length != kLengthNone) return false;
    const char *text = va_arg(*args, const char *);
    return AppendFormatted(out, conversion, text != NULL ? text : kNullText);
}

bool AppendConversion(CFIBuffer *out, const Conversion *conversion, va_list *args) {
    switch (conversion->character) {
        case '@':
            return AppendObject(out, conversion, args);
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            return AppendInteger(out, conversion, args);
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return AppendFloatingPoint(out, conversion, args);
        case 'c':
            return AppendCharacter(out, conversion, args);
        case 's':
            return AppendCString(out, conversion, args);
        case 'p':
            return AppendFormatted(out, conversion, va_arg(*args, void *));
        default:
            return false;  // %n, %S, %C and anything unknown
    }
}

// The format's literal text, "%%" as '%', and each conversion in turn.
bool Format(CFIBuffer *out, const char *format, va_list *args) {
    const char *cursor = format;
    while (*cursor != 0) {
        const char *percent = strchr(cursor, '%');
        if (percent == NULL) return CFIBufferAppendStr(out, cursor);
        if (!CFIBufferAppend(out, cursor, (size_t)(percent - cursor))) return false;
        cursor = percent + 1;
        if (*cursor == '%') {
            if (!CFIBufferAppend(out, "%", 1)) return false;
            cursor++;
            continue;
        }
        Conversion conversion;
        if (!ReadConversion(&cursor, args, &conversion)) return false;
        if (!AppendConversion(out, &conversion, args)) return false;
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
    va_list args;
    va_start(args, format);
    bool formatted = Format(&out, format->bytes, &args);
    va_end(args);
    if (formatted) result = CFIStringCreateUTF8(out.bytes == NULL ? "" : out.bytes, out.length, 0);
    CFIBufferFree(&out);
    return result;
}
