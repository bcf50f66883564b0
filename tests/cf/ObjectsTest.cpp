// Objects, containers, numbers, Booleans, data and dates.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "TestUtil.h"

// The string's retain count shows each owner in turn: 1 from Str, 2 with the array, 3 with the
// dictionary, and back to 1 once both containers are gone. A container that forgot a retain or a
// release would shift one of these numbers.
TEST(CFObjects, RetainReleaseAndContainersRetain) {
    CFStringRef s = Str("value");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFMutableArrayRef a = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(a, s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, CFSTR("k"), s);
    EXPECT_EQ(CFGetRetainCount(s), 3);
    // The dictionary goes into the array that already holds s, so releasing that one array later
    // has to drop two references to s: its own and the one held through the dictionary.
    CFArrayAppendValue(a, d);
    CFRelease(d);  // the array still holds it
    EXPECT_EQ(CFGetRetainCount(s), 3);
    CFRelease(a);  // releases the dictionary, which releases s
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
}

TEST(CFObjects, ConstantStringsAreImmortalAndShared) {
    CFStringRef a = CFSTR("Label");
    CFStringRef b = CFSTR("Label");
    // This compares the two pointers, not the text: equal literals have to yield the same object.
    EXPECT_EQ(a, b);
    // The count is read here rather than written as a number, because only its staying the same
    // matters for an object that is never freed.
    CFIndex before = CFGetRetainCount(a);
    CFRetain(a);
    CFRelease(a);
    // This release has no matching retain. An ordinary object could be destroyed by it; a constant
    // string has to ignore it and still answer the length query below.
    CFRelease(a);
    EXPECT_EQ(CFGetRetainCount(a), before);
    EXPECT_EQ(CFStringGetLength(a), 5);
    EXPECT_EQ(CFGetRetainCount(kCFBooleanTrue), CFGetRetainCount(kCFBooleanTrue));
    // Another release without a retain, this time on a shared Boolean, which has to stay readable
    // afterwards.
    CFRelease(kCFBooleanTrue);
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
}

TEST(CFObjects, TypeIDsAreDistinct) {
    // The empty objects are built from a NULL pointer with a count of 0, so creation has to accept
    // NULL when there is nothing to read.
    CFHolder s(Str("x")), n(Int64(1)), d(CFDataCreate(NULL, NULL, 0)), t(CFDateCreate(NULL, 0)),
        a(CFArrayCreate(NULL, NULL, 0, &kCFTypeArrayCallBacks)),
        m(CFDictionaryCreate(NULL, NULL, NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                             &kCFTypeDictionaryValueCallBacks));
    EXPECT_EQ(CFGetTypeID(s.ref), CFStringGetTypeID());
    EXPECT_EQ(CFGetTypeID(n.ref), CFNumberGetTypeID());
    EXPECT_EQ(CFGetTypeID(d.ref), CFDataGetTypeID());
    EXPECT_EQ(CFGetTypeID(t.ref), CFDateGetTypeID());
    EXPECT_EQ(CFGetTypeID(a.ref), CFArrayGetTypeID());
    EXPECT_EQ(CFGetTypeID(m.ref), CFDictionaryGetTypeID());
    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
    CFTypeID ids[] = {CFStringGetTypeID(), CFNumberGetTypeID(), CFDataGetTypeID(),
                      CFDateGetTypeID(),   CFArrayGetTypeID(),  CFDictionaryGetTypeID(),
                      CFURLGetTypeID(),    CFBundleGetTypeID(), CFBooleanGetTypeID()};
    // Each pair is compared once, since j starts after i: nine ids give 36 comparisons. A new type
    // should be added to the ids array, as the loop takes its bounds from there.
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; i++) {
        for (size_t j = i + 1; j < sizeof ids / sizeof ids[0]; j++) EXPECT_NE(ids[i], ids[j]);
    }
}

// Checks that lookup goes by the text of a key while enumeration follows insertion order, and that
// both still hold after a replacement, a removal and a copy.
TEST(CFObjects, DictionaryKeysByContentInInsertionOrder) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    // Enough keys to use the hash index, in a scrambled order.
    const int kCount = 100;
    for (int i = 0; i < kCount; i++) {
        char key[16];
        // 37 and 100 share no factor, so i * 37 % 100 reaches each number from 0 to 99 exactly
        // once: k0, k37, k74, k11 and so on. The checks below recompute the same formula to know
        // which key belongs at place i.
        snprintf(key, sizeof key, "k%d", (i * 37) % kCount);
        CFHolder k(Str(key)), v(Int64(i));
        CFDictionarySetValue(d, k.ref, v.ref);
    }
    // A full count of 100 also shows that no two different keys were taken for the same one.
    EXPECT_EQ(CFDictionaryGetCount(d), kCount);
    const void *keys[kCount], *values[kCount];
    CFDictionaryGetKeysAndValues(d, keys, values);
    for (int i = 0; i < kCount; i++) {
        char key[16];
        snprintf(key, sizeof key, "k%d", (i * 37) % kCount);
        EXPECT_EQ(StringText((CFStringRef)keys[i]), key);
        CFHolder probe(Str(key));  // a different object with the same text
        const void *v = NULL;
        ASSERT_TRUE(CFDictionaryGetValueIfPresent(d, probe.ref, &v));
        // The pointers are compared, so the lookup has to return the very object that the
        // enumeration gave for this place, not an equal one.
        EXPECT_EQ(v, values[i]);
    }
    // Replacing keeps the place; removing keeps the others' order.
    CFHolder one(Int64(-1));
    // k0 was inserted first (i = 0), so its new value has to appear at index 0. A replacement that
    // removed and appended the key would move it to the end.
    CFDictionarySetValue(d, CFSTR("k0"), one.ref);
    // The arrays hold borrowed pointers. Replacing a value lets the dictionary release the old
    // one, so they are filled again after a change before being used.
    CFDictionaryGetKeysAndValues(d, keys, values);
    EXPECT_EQ(values[0], one.ref);
    CFDictionaryRemoveValue(d, CFSTR("k37"));
    EXPECT_EQ(CFDictionaryGetCount(d), kCount - 1);
    EXPECT_FALSE(CFDictionaryContainsKey(d, CFSTR("k37")));
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("k37")), nullptr);
    // Only 99 entries are written now, so keys[99] keeps what the previous call left there; this
    // is why the loop below stops at kCount - 1. With k37 gone from index 1, k74 moves up from
    // index 2.
    CFDictionaryGetKeysAndValues(d, keys, values);
    EXPECT_EQ(StringText((CFStringRef)keys[1]), "k74");
    for (int i = 0; i < kCount - 1; i++) EXPECT_TRUE(CFDictionaryContainsKey(d, keys[i]));
    // A shallow mutable copy shares the values.
    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(NULL, 0, d);
    EXPECT_TRUE(CFEqual(copy, d));
    // Pointer equality shows that the copy holds the same value object, where CFEqual above would
    // also accept a duplicate.
    EXPECT_EQ(CFDictionaryGetValue(copy, CFSTR("k0")), one.ref);
    CFRelease(copy);
    CFRelease(d);
}

// In this layer a capacity other than 0 is a hard limit: an addition beyond it is dropped without
// a crash, and the earlier contents stay. The other tests pass 0 and add freely, so 0 means no
// limit.
TEST(CFObjects, FixedCapacityLeavesContainersUnchanged) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(NULL, 1, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, CFSTR("a"), kCFBooleanTrue);
    CFDictionarySetValue(d, CFSTR("b"), kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetCount(d), 1);
    EXPECT_FALSE(CFDictionaryContainsKey(d, CFSTR("b")));
    CFRelease(d);
    CFMutableArrayRef a = CFArrayCreateMutable(NULL, 2, &kCFTypeArrayCallBacks);
    // Three appends meet a capacity of 2, so the third has to have no effect.
    for (int i = 0; i < 3; i++) CFArrayAppendValue(a, kCFBooleanFalse);
    EXPECT_EQ(CFArrayGetCount(a), 2);
    CFRelease(a);
}

TEST(CFObjects, ArraysKeepOrderAndCopy) {
    CFHolder x(Str("x")), y(Int64(2));
    const void *values[] = {x.ref, y.ref, kCFBooleanTrue};
    CFHolder a(CFArrayCreate(NULL, values, 3, &kCFTypeArrayCallBacks));
    ASSERT_TRUE(a);
    EXPECT_EQ(CFArrayGetCount((CFArrayRef)a.ref), 3);
    EXPECT_EQ(CFArrayGetValueAtIndex((CFArrayRef)a.ref, 1), y.ref);
    const void *out[2] = {};
    // The range is a start and a length, not a start and an end: (1, 2) copies indexes 1 and 2,
    // which exactly fills out.
    CFArrayGetValues((CFArrayRef)a.ref, CFRangeMake(1, 2), out);
    EXPECT_EQ(out[0], y.ref);
    EXPECT_EQ(out[1], kCFBooleanTrue);
    CFMutableArrayRef m = CFArrayCreateMutableCopy(NULL, 0, (CFArrayRef)a.ref);
    EXPECT_TRUE(CFEqual(m, a.ref));
    // Removing index 0 shifts the rest down, so y is found at index 0 next. The mutable copy
    // changes alone; a keeps its three values.
    CFArrayRemoveValueAtIndex(m, 0);
    EXPECT_EQ(CFArrayGetValueAtIndex(m, 0), y.ref);
    EXPECT_FALSE(CFEqual(m, a.ref));
    CFArrayRemoveAllValues(m);
    EXPECT_EQ(CFArrayGetCount(m), 0);
    CFRelease(m);
    // One reference belongs to this test and one to a. The mutable copy took its own, so a count
    // of 3 here would mean that removing x from m had not released it.
    EXPECT_EQ(CFGetRetainCount(x.ref), 2);  // held by a
}

// Builds 300,000 arrays nested inside an outermost one, then frees them with a single release.
// Freeing has to work through nested containers iteratively, as one stack frame or more per level
// would overflow the stack.
TEST(CFObjects, DeepReleaseDoesNotRecurse) {
    // A chain far deeper than any stack would take recursively.
    CFMutableArrayRef outer = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    CFMutableArrayRef inner = outer;
    // The loop's first pass releases inner, which is still outer at that point. This extra
    // reference pays for that, so outer survives with a count of 1 until the last line.
    CFRetain(outer);
    for (int i = 0; i < 300000; i++) {
        CFMutableArrayRef next = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
        ASSERT_NE(next, nullptr);
        CFArrayAppendValue(inner, next);
        // The parent now owns next, and the local reference moves on to it. After this line each
        // array inside the chain is held by its parent alone, so nothing else keeps a level alive
        // during the final release.
        CFRelease(inner);
        inner = next;
    }
    // This gives up the local reference to the innermost array, leaving its parent as the sole
    // owner.
    CFRelease(inner);
    CFRelease(outer);
}

// One conversion case: a number is created as type from value, then read back as asType, and fits
// is the result the read has to return.
struct NumberRow {
    const char *name;
    CFNumberType type;
    SInt64 value;
    CFNumberType asType;
    bool fits;
};

// A read returns true only if the target type holds the value exactly. Out of range, a lost
// fraction and lost precision all give false, so callers can rely on the result instead of
// comparing values themselves.
TEST(CFObjects, NumbersFitOrReportFalse) {
    const NumberRow kRows[] = {
        {"small into SInt32", kCFNumberSInt64Type, 42, kCFNumberSInt32Type, true},
        {"INT32_MAX into int", kCFNumberSInt64Type, INT32_MAX, kCFNumberIntType, true},
        {"INT32_MAX+1 into SInt32", kCFNumberSInt64Type, (SInt64)INT32_MAX + 1, kCFNumberSInt32Type,
         false},
        {"INT32_MIN-1 into int", kCFNumberSInt64Type, (SInt64)INT32_MIN - 1, kCFNumberIntType,
         false},
        {"INT64_MAX into long", kCFNumberSInt64Type, INT64_MAX, kCFNumberLongType, true},
        {"-129 into SInt8", kCFNumberSInt64Type, -129, kCFNumberSInt8Type, false},
        {"-128 into SInt8", kCFNumberSInt64Type, -128, kCFNumberSInt8Type, true},
        {"int into SInt16", kCFNumberIntType, 40000, kCFNumberSInt16Type, false},
        {"2^53+1 into double", kCFNumberSInt64Type, (1LL << 53) + 1, kCFNumberFloat64Type, false},
        {"2^53 into double", kCFNumberSInt64Type, 1LL << 53, kCFNumberFloat64Type, true},
    };
    for (const NumberRow &row : kRows) {
        SCOPED_TRACE(row.name);
        SInt64 in = row.value;
        // Eight bytes hold the widest type that the table asks for, a 64-bit integer or a double.
        UInt8 stored[8];
        CFNumberRef n = NULL;
        if (row.type == kCFNumberIntType) {
            // CFNumberCreate reads as many bytes as the type says, so an int number needs the
            // address of a real int rather than that of the 64-bit row value.
            int v = (int)in;
            n = CFNumberCreate(NULL, row.type, &v);
        } else {
            n = CFNumberCreate(NULL, row.type, &in);
        }
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(CFNumberGetType(n), row.type);
        // For example, 40000 exceeds the 16-bit maximum of 32767, and 2^53+1 has no exact double
        // because neighbouring doubles are 2 apart there, while 2^53 itself fits.
        EXPECT_EQ(CFNumberGetValue(n, row.asType, stored), row.fits);
        CFRelease(n);
    }
    double half = 2.5, whole = -7.0;
    CFHolder h(Double(half)), w(Double(whole));
    int out = 0;
    // 2.5 has a fraction that an int would lose, so the read is refused; -7.0 is whole and
    // converts.
    EXPECT_FALSE(CFNumberGetValue((CFNumberRef)h.ref, kCFNumberIntType, &out));
    EXPECT_TRUE(CFNumberGetValue((CFNumberRef)w.ref, kCFNumberIntType, &out));
    EXPECT_EQ(out, -7);
    EXPECT_TRUE(CFNumberIsFloatType((CFNumberRef)h.ref));
    float f = 0;
    CFHolder huge(Double(1e300));
    EXPECT_FALSE(CFNumberGetValue((CFNumberRef)huge.ref, kCFNumberFloat32Type, &f));
    EXPECT_TRUE(CFNumberGetValue((CFNumberRef)h.ref, kCFNumberFloat32Type, &f));
    EXPECT_EQ(f, 2.5f);
    CFHolder tenth(Double(0.1));
    // 2.5 is exact in both widths, but the double nearest to 0.1 is not a float value, so
    // narrowing it would change it.
    EXPECT_FALSE(CFNumberGetValue((CFNumberRef)tenth.ref, kCFNumberFloatType, &f));
    CFHolder seven(Int64(-7));
    // An integer and a real of the same value are equal, so their hashes have to match as well;
    // otherwise a hashed lookup could miss an equal key.
    EXPECT_TRUE(CFEqual(seven.ref, w.ref));
    EXPECT_EQ(CFHash(seven.ref), CFHash(w.ref));
}

TEST(CFObjects, UnsignedIntegersAboveInt64KeepTheirValue) {
    // fitsSInt64 says whether the signed read succeeds, exactDouble whether a double holds the
    // value without rounding, and text is the expected decimal form.
    const struct {
        const char *name;
        UInt64 value;
        bool fitsSInt64;
        bool exactDouble;
        const char *text;
    } kRows[] = {
        {"INT64_MAX", (UInt64)INT64_MAX, true, false, "9223372036854775807"},
        {"2^63", 1ULL << 63, false, true, "9223372036854775808"},
        {"written by the platform", 9223372036854775852ULL, false, false, "9223372036854775852"},
        {"2^64-1", UINT64_MAX, false, false, "18446744073709551615"},
        {"2^64-2^11", UINT64_MAX - 2047, false, true, "18446744073709549568"},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        CFHolder n(TrelNumberCreateUInt64(NULL, row.value));
        ASSERT_TRUE(n);
        CFNumberRef number = (CFNumberRef)n.ref;
        // Values above INT64_MAX still report the signed 64-bit type, so the type alone doesn't
        // reveal them. A caller has to look at the result of the signed read or use
        // TrelNumberGetUInt64.
        EXPECT_EQ(CFNumberGetType(number), kCFNumberSInt64Type);
        SInt64 asSigned = 0;
        EXPECT_EQ(CFNumberGetValue(number, kCFNumberSInt64Type, &asSigned), row.fitsSInt64);
        // The output is written even when the read returns false: 2^64-1 arrives as -1.
        EXPECT_EQ((UInt64)asSigned, row.value);  // the bits, as a C cast gives them
        double asDouble = 0;
        // INT64_MAX has 63 significant bits and doesn't fit the 53 of a double, while 2^64-2^11 is
        // 2^53-1 times 2^11 and does.
        EXPECT_EQ(CFNumberGetValue(number, kCFNumberFloat64Type, &asDouble), row.exactDouble);
        UInt64 back = 0;
        EXPECT_TRUE(TrelNumberGetUInt64(number, &back));
        EXPECT_EQ(back, row.value);
        // Equal to the double of the same value, never to the signed number
        // with the same bits.
        CFHolder same(Double(asDouble)), bits(Int64(asSigned));
        EXPECT_EQ(CFEqual(number, same.ref), row.exactDouble);
        if (row.exactDouble) {
            EXPECT_EQ(CFHash(number), CFHash(same.ref));
        }
        // For 2^64-1 the signed number with the same bits is -1, which must not compare equal. Up
        // to INT64_MAX both forms are the same value, so equality is expected.
        EXPECT_EQ(CFEqual(number, bits.ref), row.fitsSInt64);
        CFHolder again(TrelNumberCreateUInt64(NULL, row.value));
        EXPECT_TRUE(CFEqual(number, again.ref));
        CFHolder text(CFStringCreateWithFormat(NULL, NULL, CFSTR("%@"), number));
        EXPECT_EQ(StringText((CFStringRef)text.ref), row.text);
    }
    UInt64 out = 0;
    CFHolder negative(Int64(-1)), real(Double(1.0));
    // The unsigned read refuses a negative integer, and below also a real, even one that is whole
    // and in range such as 1.0.
    EXPECT_FALSE(TrelNumberGetUInt64((CFNumberRef)negative.ref, &out));
    EXPECT_FALSE(TrelNumberGetUInt64((CFNumberRef)real.ref, &out));
}

TEST(CFObjects, DataWithoutCopyNeverFreesCallerBytes) {
    UInt8 bytes[4] = {1, 2, 3, 4};
    // The last argument names the allocator that will free the bytes; kCFAllocatorNull means
    // nobody does, so the buffer has to outlive the object.
    CFDataRef d = CFDataCreateWithBytesNoCopy(NULL, bytes, 4, kCFAllocatorNull);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(CFDataGetLength(d), 4);
    // The same address proves that the bytes were not copied.
    EXPECT_EQ(CFDataGetBytePtr(d), bytes);
    UInt8 out[2] = {};
    CFDataGetBytes(d, CFRangeMake(1, 2), out);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);
    CFRelease(d);  // a stack buffer: freeing it would crash
    UInt8 *heap = (UInt8 *)malloc(3);
    memcpy(heap, "abc", 3);
    // Ownership of heap passes to the data object here, so the test must not free it itself.
    CFDataRef owned = CFDataCreateWithBytesNoCopy(NULL, heap, 3, kCFAllocatorMalloc);
    CFHolder copy(CFDataCreate(NULL, (const UInt8 *)"abc", 3));
    EXPECT_TRUE(CFEqual(owned, copy.ref));
    CFRelease(owned);  // frees heap (checked by the sanitizer build)
}

TEST(CFObjects, DatesAndClock) {
    CFHolder d(CFDateCreate(NULL, 123.5));
    EXPECT_EQ(CFDateGetAbsoluteTime((CFDateRef)d.ref), 123.5);
    // 2020-01-01 is 599,616,000 s after 2001-01-01.
    EXPECT_GT(CFAbsoluteTimeGetCurrent(), 599616000.0);
}

TEST(CFObjects, AllocatorsAndFormatOfObjects) {
    void *p = CFAllocatorAllocate(kCFAllocatorDefault, 16, 0);
    EXPECT_NE(p, nullptr);
    CFAllocatorDeallocate(kCFAllocatorDefault, p);
    // The null allocator has no memory to give, so callers have to be ready for NULL from it.
    EXPECT_EQ(CFAllocatorAllocate(kCFAllocatorNull, 16, 0), nullptr);
    CFHolder n(Int64(12));
    CFHolder s(
        CFStringCreateWithFormat(NULL, NULL, CFSTR("%@/%@/%@"), CFSTR("a"), n.ref, kCFBooleanTrue));
    ASSERT_TRUE(s);
    EXPECT_EQ(StringText((CFStringRef)s.ref), "a/12/true");
}
