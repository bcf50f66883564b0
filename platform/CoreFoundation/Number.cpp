// Numbers: a signed 64-bit integer or a double, with the type they were
// created with.
//
// Guarantees:
// - Integer types are stored as int64, float types as double (a Float32 is
//   widened, which is exact). An integer above INT64_MAX (up to 2^64-1)
//   keeps its bits in the int64 and the unsigned flag; it reports
//   kCFNumberSInt64Type and never converts exactly to an integer type.
// - CFNumberGetValue stores the value converted to the requested type and
//   returns true exactly when the conversion is exact (integers in range;
//   floats that are integral and in range for an integer type; doubles that
//   a float represents exactly, NaN included). The stored value on false is
//   the C conversion, saturated where C would be undefined.
#include <float.h>
#include <math.h>

#include "CFInternal.h"

namespace {

bool IsFloatType(CFNumberType t) {
    return t == kCFNumberFloat32Type || t == kCFNumberFloat64Type || t == kCFNumberFloatType ||
           t == kCFNumberDoubleType;
}

// Size in bytes and signed range of each integer type.
bool IntRange(CFNumberType t, int64_t *lo, int64_t *hi, size_t *size) {
    switch (t) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType:
            *lo = INT8_MIN, *hi = INT8_MAX, *size = 1;
            return true;
        case kCFNumberSInt16Type:
        case kCFNumberShortType:
            *lo = INT16_MIN, *hi = INT16_MAX, *size = 2;
            return true;
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            *lo = INT32_MIN, *hi = INT32_MAX, *size = 4;
            return true;
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType:
            *lo = INT64_MIN, *hi = INT64_MAX, *size = 8;
            return true;
        default:
            return false;
    }
}

void StoreInt(void *p, size_t size, int64_t v) {
    switch (size) {
        case 1: {
            int8_t x = (int8_t)v;
            memcpy(p, &x, 1);
            break;
        }
        case 2: {
            int16_t x = (int16_t)v;
            memcpy(p, &x, 2);
            break;
        }
        case 4: {
            int32_t x = (int32_t)v;
            memcpy(p, &x, 4);
            break;
        }
        default:
            memcpy(p, &v, 8);
            break;
    }
}

int64_t LoadInt(const void *p, size_t size) {
    switch (size) {
        case 1: {
            int8_t x;
            memcpy(&x, p, 1);
            return x;
        }
        case 2: {
            int16_t x;
            memcpy(&x, p, 2);
            return x;
        }
        case 4: {
            int32_t x;
            memcpy(&x, p, 4);
            return x;
        }
        default: {
            int64_t x;
            memcpy(&x, p, 8);
            return x;
        }
    }
}

bool IsFloat32(CFNumberType t) {
    return t == kCFNumberFloat32Type || t == kCFNumberFloatType;
}

__CFNumber *NewNumber(CFIArena *arena, CFNumberType type) {
    uint8_t slab = 0;
    __CFNumber *n = (__CFNumber *)CFIAllocObject(arena, sizeof *n, &slab);
    if (n == NULL) return NULL;
    CFIInitHeader(&n->h, kCFIKindNumber, slab);
    n->h.extra = (uint16_t)type;
    return n;
}

}  // namespace

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void *valuePtr) {
    (void)allocator;
    if (valuePtr == NULL) return NULL;
    int64_t lo, hi;
    size_t size;
    bool isFloat = IsFloatType(theType);
    if (!isFloat && !IntRange(theType, &lo, &hi, &size)) return NULL;
    __CFNumber *n = NewNumber(NULL, theType);
    if (n == NULL) return NULL;
    if (isFloat) {
        if (IsFloat32(theType)) {
            float f;
            memcpy(&f, valuePtr, sizeof f);
            n->v.d = f;
        } else {
            memcpy(&n->v.d, valuePtr, sizeof n->v.d);
        }
    } else {
        n->v.i = LoadInt(valuePtr, size);
    }
    return n;
}

CFNumberRef CFINumberCreateInteger(CFIArena *arena, uint64_t bits, bool isUnsigned) {
    __CFNumber *n = NewNumber(arena, kCFNumberSInt64Type);
    if (n == NULL) return NULL;
    n->v.i = (int64_t)bits;
    if (isUnsigned && bits > (uint64_t)INT64_MAX) n->h.flags |= kCFIFlagUnsigned;
    return n;
}

CFNumberRef CFINumberCreateDouble(CFIArena *arena, double value) {
    __CFNumber *n = NewNumber(arena, kCFNumberFloat64Type);
    if (n == NULL) return NULL;
    n->v.d = value;
    return n;
}

CFNumberRef TrelNumberCreateUInt64(CFAllocatorRef allocator, UInt64 value) {
    (void)allocator;
    return CFINumberCreateInteger(NULL, value, true);
}

Boolean TrelNumberGetUInt64(CFNumberRef number, UInt64 *value) {
    TrelAssert(number != NULL && CFIKind(number) == kCFIKindNumber);
    TrelAssert(value != NULL);
    if (CFNumberIsFloatType(number)) return false;
    if (!CFINumberIsUnsigned(number) && number->v.i < 0) return false;
    *value = (UInt64)number->v.i;
    return true;
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    TrelAssert(number != NULL && CFIKind(number) == kCFIKindNumber);
    return (CFNumberType)number->h.extra;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
    TrelAssert(number != NULL && CFIKind(number) == kCFIKindNumber);
    return IsFloatType((CFNumberType)number->h.extra);
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr) {
    TrelAssert(number != NULL && CFIKind(number) == kCFIKindNumber);
    TrelAssert(valuePtr != NULL);
    bool srcFloat = CFNumberIsFloatType(number);
    bool srcUnsigned = CFINumberIsUnsigned(number);
    if (IsFloatType(theType)) {
        double d;
        bool exact;
        if (srcFloat) {
            d = number->v.d;
            exact = true;
        } else if (srcUnsigned) {
            d = (double)(uint64_t)number->v.i;
            exact = d < 18446744073709551616.0 && (uint64_t)d == (uint64_t)number->v.i;
        } else {
            d = (double)number->v.i;
            exact = d < 9223372036854775808.0 && (int64_t)d == number->v.i;
        }
        if (IsFloat32(theType)) {
            // Out of float range the C conversion is undefined: saturate.
            float f;
            if (isfinite(d) && fabs(d) > (double)FLT_MAX) {
                f = d > 0 ? INFINITY : -INFINITY;
            } else {
                f = (float)d;
            }
            memcpy(valuePtr, &f, sizeof f);
            return exact && ((double)f == d || (isnan(d) && isnan(f)));
        }
        memcpy(valuePtr, &d, sizeof d);
        return exact;
    }
    int64_t lo, hi;
    size_t size;
    if (!IntRange(theType, &lo, &hi, &size)) return false;
    if (srcFloat) {
        double d = number->v.d;
        int64_t v;
        bool exact;
        if (isnan(d)) {
            v = 0;
            exact = false;
        } else if (d < -9223372036854775808.0) {
            v = INT64_MIN;
            exact = false;
        } else if (d >= 9223372036854775808.0) {
            v = INT64_MAX;
            exact = false;
        } else {
            v = (int64_t)d;
            exact = (double)v == d;
        }
        if (v < lo) v = lo, exact = false;
        if (v > hi) v = hi, exact = false;
        StoreInt(valuePtr, size, v);
        return exact;
    }
    int64_t v = number->v.i;
    StoreInt(valuePtr, size, v);  // truncated like a C cast when it does not fit
    return !srcUnsigned && v >= lo && v <= hi;
}
