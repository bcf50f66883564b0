// The property-list utilities: paths, walks, merge and conversions, C-string
// copies, a framework loaded from the (test-pointed) frameworks folder, and
// property-list files.
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CFBooleanLiterals.h"
#include "CoreServices.h"
#include "CoreServicesTesting.h"
#include "TestTree.h"
#include "TrelCFQ.h"

namespace {

// Checks the property-list helpers against small Core Foundation trees built on the spot. The
// builders hand back Owned pointers, which release their object at the end of a scope or
// statement, while containers keep their own retains, so nested temporaries can be dropped once
// the outer container exists. Path and C-string checks run from tables of rows; walks, merges and
// conversions have tests of their own, which often compare pointers rather than contents to tell
// sharing from copying. Framework tests first point the folder table at a temporary tree and undo
// that afterwards. File tests write a real file, read it back and look inside it with the path
// getter.
struct CFDeleter {
    void operator()(const void *cf) const {
        if (cf != NULL) CFRelease(cf);
    }
};
using Owned = std::unique_ptr<const void, CFDeleter>;

// The bytes are read as UTF-8, so the C-string table can spell non-ASCII text with \x escapes.
Owned Str(const char *s) {
    return Owned(CFStringCreateWithCString(NULL, s, kCFStringEncodingUTF8));
}

// CFNumberCreate copies the long out of v, so the address of a parameter is enough. The
// kCFNumberLongType chosen here is also the type LongOf reads back.
Owned Num(long v) {
    return Owned(CFNumberCreate(NULL, kCFNumberLongType, &v));
}

// A mutable dictionary; values are borrowed (the dictionary retains them).
Owned Dict(std::initializer_list<std::pair<const char *, CFTypeRef>> pairs) {
    // The kCFType callbacks retain keys and values and compare keys with CFEqual. That is why a
    // lookup with a freshly made Str("a") finds an entry stored under another string object.
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    // The temporary key lives until the end of this call, by which time the dictionary holds its
    // own retain. A repeated key would overwrite the earlier value, since CFDictionarySetValue
    // replaces.
    for (const auto &pair : pairs) CFDictionarySetValue(dict, Str(pair.first).get(), pair.second);
    return Owned(dict);
}

// The array retains each value, so callers may pass the get() of a temporary. An empty list gives
// an empty array, which the empty-path and empty-conversion tests rely on.
Owned Array(std::initializer_list<CFTypeRef> values) {
    CFMutableArrayRef array = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    for (CFTypeRef value : values) CFArrayAppendValue(array, value);
    return Owned(array);
}

// Both checks are non-fatal, so a number that can't be read records a failure and the caller goes
// on with whatever value holds, which starts at -1.
long LongOf(CFTypeRef number) {
    long value = -1;
    EXPECT_EQ(CFGetTypeID(number), CFNumberGetTypeID());
    EXPECT_TRUE(CFNumberGetValue((CFNumberRef)number, kCFNumberLongType, &value));
    return value;
}

// ---- Paths ----------------------------------------------------------------------------

enum PathOp { kGet, kSet, kRemove };
// What should have happened to the object stored under "a": still the same pointer, a different
// pointer with the old object unchanged, or no check. The kAReplaced check compares the old object
// with {"b": 1}, so it suits only rows that start from NestedFixture.
enum AState { kASame, kAReplaced, kANotChecked };

// Gives {"a": {"b": 1}}. The inner temporaries die at the end of the return statement, after the
// outer dictionary has retained what it needs.
Owned NestedFixture() {
    return Dict({{"a", Dict({{"b", Num(1).get()}}).get()}});
}
// Gives {"a": 5}, where a path of two keys meets a number at its first step.
Owned FlatFixture() {
    return Dict({{"a", Num(5).get()}});
}

// One row of the path table. The fixture is a function rather than a dictionary because set and
// remove change their input, and because the test builds a second, fresh copy to compare with.
struct PathCase {
    const char *name;
    PathOp op;
    Owned (*fixture)();
    std::vector<const char *> path;
    OSStatus expected;
    // May be null only for a get that fails, since the test calls it for each successful get and
    // for each set or remove, failed ones included.
    Owned (*expectedResult)();  // the value read (get) or the dictionary after (set, remove)
    AState aState;
};

// Set and remove replace the inner dictionaries on the path with copies as they walk. A failure
// after such a copy leaves contents equal to the fixture but a new object under "a", as with
// removing {"a", "c"}: the walk gets through "a" and only then misses "c". A failure at the first
// key, as with {"x", "y"}, leaves "a" the same object.
const PathCase kPathCases[] = {
    {"GetLeaf", kGet, NestedFixture, {"a", "b"}, noErr, [] { return Num(1); }, kASame},
    {"GetMissingLast", kGet, NestedFixture, {"a", "c"}, kCFQErrKeyNotFound, nullptr, kASame},
    {"GetThroughLeaf", kGet, NestedFixture, {"a", "b", "c"}, kCFQErrBadData, nullptr, kASame},
    {"GetThroughNumber", kGet, FlatFixture, {"a", "b"}, kCFQErrBadData, nullptr, kANotChecked},
    {"GetOneElement",
     kGet,
     NestedFixture,
     {"a"},
     noErr,
     [] {
         // A path of one key may end at a container; the whole inner dictionary is the value read.
         return Dict({{"b", Num(1).get()}});
     },
     kASame},
    {"GetOneElementMissing", kGet, NestedFixture, {"x"}, kCFQErrKeyNotFound, nullptr, kASame},
    {"SetReplacesIntermediate",
     kSet,
     NestedFixture,
     {"a", "b"},
     noErr,
     [] {
         // Set rows store the number 2, so {"a": {"b": 1}} becomes {"a": {"b": 2}}, and the change
         // lands in a new inner dictionary instead of the one the caller may still hold.
         return Dict({{"a", Dict({{"b", Num(2).get()}}).get()}});
     },
     kAReplaced},
    {"SetMissingIntermediate",
     kSet,
     NestedFixture,
     {"x", "y"},
     kCFQErrKeyNotFound,
     NestedFixture,
     kASame},
    {"SetThroughLeafKeepsWalkCopy",
     kSet,
     NestedFixture,
     {"a", "b", "c"},
     kCFQErrBadData,
     NestedFixture,
     kAReplaced},
    {"SetOneElementReplaces",
     kSet,
     NestedFixture,
     {"a"},
     noErr,
     [] {
         // The last key takes the new value whatever was there before, so a whole dictionary gives
         // way to the number 2.
         return Dict({{"a", Num(2).get()}});
     },
     kANotChecked},
    {"SetOneElementNoCopy",
     kSet,
     NestedFixture,
     {"z"},
     noErr,
     [] {
         // With one key there is no intermediate dictionary to copy: "z" is added to the top
         // dictionary itself and "a" keeps its object.
         return Dict({{"a", Dict({{"b", Num(1).get()}}).get()}, {"z", Num(2).get()}});
     },
     kASame},
    {"SetThroughNumber", kSet, FlatFixture, {"a", "b"}, kCFQErrBadData, FlatFixture, kANotChecked},
    {"RemoveMissingLastKeepsWalkCopy",
     kRemove,
     NestedFixture,
     {"a", "c"},
     kCFQErrKeyNotFound,
     NestedFixture,
     kAReplaced},
    {"RemoveMissingIntermediate",
     kRemove,
     NestedFixture,
     {"x", "y"},
     kCFQErrKeyNotFound,
     NestedFixture,
     kASame},
    {"RemoveLeaf",
     kRemove,
     NestedFixture,
     {"a", "b"},
     noErr,
     [] {
         // Removing the last entry leaves an empty dictionary under "a"; emptied parents are not
         // pruned.
         return Dict({{"a", Dict({}).get()}});
     },
     kAReplaced},
    {"RemoveOneElement",
     kRemove,
     NestedFixture,
     {"a"},
     noErr,
     [] { return Dict({}); },
     kANotChecked},
    {"RemoveOneElementMissing",
     kRemove,
     NestedFixture,
     {"z"},
     kCFQErrKeyNotFound,
     NestedFixture,
     kASame},
};

// The tuple pairs a row with a flag: true sends the path as a CFArray, false as a C array with a
// count. Both forms must give the same results.
class PathTest : public ::testing::TestWithParam<std::tuple<PathCase, bool>> {};

// Builds a fresh dictionary, runs the row's operation in one of the two path forms, then checks
// the error, the contents and, where the row asks, the identity of the object under "a".
TEST_P(PathTest, Table) {
    const PathCase &c = std::get<0>(GetParam());
    bool arrayForm = std::get<1>(GetParam());
    Owned dict = c.fixture();
    CFMutableDictionaryRef mdict = (CFMutableDictionaryRef)dict.get();
    // Owns the key strings while keys holds plain pointers to them. Growing this vector moves the
    // owners but not the strings, so the pointers already collected stay valid.
    std::vector<Owned> keyObjects;
    std::vector<const void *> keys;
    for (const char *k : c.path) {
        keyObjects.push_back(Str(k));
        keys.push_back(keyObjects.back().get());
    }
    Owned pathArray(CFArrayCreate(NULL, keys.data(), (CFIndex)keys.size(), &kCFTypeArrayCallBacks));
    // The retain keeps the old object alive even if the operation drops it from the dictionary.
    // Without it the later comparisons could read a released object, or a new one could be given
    // the same address and look unchanged.
    Owned oldA(CFQRetain(CFDictionaryGetValue(mdict, Str("a").get())));
    Owned value = Num(2);
    // The address of the row is a non-null pointer that no dictionary here contains, so even a
    // store of NULL on failure would show up.
    const void *sentinel = &c;
    const void *got = sentinel;

    // No row expects paramErr, so an operation that the switch did not handle would fail the first
    // check.
    OSStatus err = paramErr;
    switch (c.op) {
        case kGet:
            err = arrayForm
                      ? CFQDictionaryGetValueAtPathArray(mdict, (CFArrayRef)pathArray.get(), &got)
                      : CFQDictionaryGetValueAtPath(mdict, keys.data(), (CFIndex)keys.size(), &got);
            break;
        case kSet:
            err = arrayForm ? CFQDictionarySetValueAtPathArray(mdict, (CFArrayRef)pathArray.get(),
                                                               value.get())
                            : CFQDictionarySetValueAtPath(mdict, keys.data(), (CFIndex)keys.size(),
                                                          value.get());
            break;
        case kRemove:
            err = arrayForm
                      ? CFQDictionaryRemoveValueAtPathArray(mdict, (CFArrayRef)pathArray.get())
                      : CFQDictionaryRemoveValueAtPath(mdict, keys.data(), (CFIndex)keys.size());
            break;
    }
    EXPECT_EQ(err, c.expected);
    if (c.op == kGet) {
        if (err == noErr) {
            // The temporary from expectedResult lives to the end of this statement, long enough
            // for the comparison. CFEqual compares contents, so separately built trees match.
            EXPECT_TRUE(CFEqual(got, c.expectedResult().get()));
        } else {
            EXPECT_EQ(got, sentinel);  // written only on success
        }
        EXPECT_TRUE(CFEqual(mdict, c.fixture().get()));  // reading changes nothing
    } else {
        // Runs for failures too: a set or remove that returns an error must leave contents equal
        // to the row's expected dictionary.
        EXPECT_TRUE(CFEqual(mdict, c.expectedResult().get()));
    }
    // A borrowed pointer, NULL once "a" has been removed. The row that removes "a" therefore uses
    // kANotChecked, as the kAReplaced branch is about a replacement.
    const void *newA = CFDictionaryGetValue(mdict, Str("a").get());
    if (c.aState == kASame) {
        EXPECT_EQ(newA, oldA.get());
    }
    if (c.aState == kAReplaced) {
        EXPECT_NE(newA, oldA.get());
        // The old object, which the caller kept, did not see the change.
        EXPECT_TRUE(CFEqual(oldA.get(), Dict({{"b", Num(1).get()}}).get()));
    }
}

// Combine runs each row in both forms. The suffix keeps the two names apart, as in GetLeaf_CPath
// and GetLeaf_ArrayPath, because GoogleTest requires unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Paths, PathTest,
                         ::testing::Combine(::testing::ValuesIn(kPathCases), ::testing::Bool()),
                         [](const auto &param) {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) ? "_ArrayPath" : "_CPath");
                         });

// EXPECT_DEATH runs each statement in a child process and matches the text against the child's
// standard error. An abort there leaves this process and its dictionary intact, so the six calls
// can follow one another.
TEST(PathDeathTest, EmptyPathIsAPreconditionFailure) {
    Owned dict = NestedFixture();
    CFMutableDictionaryRef mdict = (CFMutableDictionaryRef)dict.get();
    Owned empty = Array({});
    // The array holds one real key although the calls pass a count of 0, which leaves the count as
    // the only thing wrong with the C form.
    const void *keys[1] = {CFSTR("a")};
    const void *got = NULL;
    EXPECT_DEATH(CFQDictionaryGetValueAtPath(mdict, keys, 0, &got), "failed assertion");
    EXPECT_DEATH(CFQDictionarySetValueAtPath(mdict, keys, 0, CFSTR("v")), "failed assertion");
    EXPECT_DEATH(CFQDictionaryRemoveValueAtPath(mdict, keys, 0), "failed assertion");
    EXPECT_DEATH(CFQDictionaryGetValueAtPathArray(mdict, (CFArrayRef)empty.get(), &got),
                 "failed assertion");
    EXPECT_DEATH(CFQDictionarySetValueAtPathArray(mdict, (CFArrayRef)empty.get(), CFSTR("v")),
                 "failed assertion");
    EXPECT_DEATH(CFQDictionaryRemoveValueAtPathArray(mdict, (CFArrayRef)empty.get()),
                 "failed assertion");
}

// ---- Walks -------------------------------------------------------------------------------

TEST(WalkTest, DeepWalkVisitsParentsBeforeChildrenInKeyOrder) {
    // Each node keeps an owner in this test, so the pointers recorded by the walk can be compared
    // after it ends.
    Owned one = Num(1), two = Num(2), three = Num(3);
    Owned array = Array({one.get(), two.get()});
    Owned inner = Dict({{"b", three.get()}});
    Owned dict = Dict({{"k", array.get()}, {"m", inner.get()}});
    std::vector<CFTypeRef> visited;
    // A lambda without captures converts to the plain function pointer the walk takes; the vector
    // reaches it through the context pointer.
    CFQPropertyListDeepApplyFunction(
        dict.get(),
        [](CFTypeRef node, void *context) {
            static_cast<std::vector<CFTypeRef> *>(context)->push_back(node);
        },
        &visited);

    // Children of a dictionary come in the order of its keys' enumeration.
    const void *keys[2];
    // CFDictionary promises no particular order, so the expected list is built from the
    // enumeration itself. If "k" comes first it is dict, array, 1, 2, inner, 3; otherwise dict,
    // inner, 3, array, 1, 2.
    CFDictionaryGetKeysAndValues((CFDictionaryRef)dict.get(), keys, NULL);
    std::vector<CFTypeRef> expected = {dict.get()};
    for (const void *key : keys) {
        if (CFEqual(key, CFSTR("k"))) {
            expected.insert(expected.end(), {array.get(), one.get(), two.get()});
        } else {
            expected.insert(expected.end(), {inner.get(), three.get()});
        }
    }
    // Compares pointers, so the walk has to hand over the tree's own objects and not equal copies.
    EXPECT_EQ(visited, expected);
}

// A root without children is still passed to the callback, once, so the deep walk accepts a tree
// made of a single string.
TEST(WalkTest, DeepWalkOverALeafVisitsItAlone) {
    Owned leaf = Str("leaf");
    std::vector<CFTypeRef> visited;
    CFQPropertyListDeepApplyFunction(
        leaf.get(),
        [](CFTypeRef node, void *context) {
            static_cast<std::vector<CFTypeRef> *>(context)->push_back(node);
        },
        &visited);
    EXPECT_EQ(visited, std::vector<CFTypeRef>{leaf.get()});
}

// Collects what a shallow walk reports. The pointers are borrowed, without a retain. Numbers are
// read out during the callback, so the array test does not need the key objects to outlive it.
struct Visit {
    std::vector<CFTypeRef> keys;
    std::vector<CFTypeRef> values;
    std::vector<long> numberKeys;
};

// Serves both kinds of container: an array walk passes index numbers as keys, and a dictionary
// walk passes the dictionary's keys. Only number keys go into numberKeys, and those must have been
// made as longs.
void RecordShallow(CFTypeRef key, CFTypeRef node, void *context) {
    Visit *visit = static_cast<Visit *>(context);
    visit->keys.push_back(key);
    visit->values.push_back(node);
    if (CFGetTypeID(key) == CFNumberGetTypeID()) {
        EXPECT_EQ(CFNumberGetType((CFNumberRef)key), kCFNumberLongType);
        visit->numberKeys.push_back(LongOf(key));
    }
}

TEST(WalkTest, ShallowWalkOverArrayGivesIndexNumbers) {
    Owned a = Str("x"), b = Str("y"), c = Str("z");
    Owned array = Array({a.get(), b.get(), c.get()});
    Visit visit;
    CFQPropertyListShallowApplyFunction(array.get(), RecordShallow, &visit);
    // Three elements must give indexes 0, 1 and 2, in order and starting from zero.
    EXPECT_EQ(visit.numberKeys, (std::vector<long>{0, 1, 2}));
    EXPECT_EQ(visit.values, (std::vector<CFTypeRef>{a.get(), b.get(), c.get()}));
}

TEST(WalkTest, ShallowWalkOverDictionaryGivesPairsInEnumerationOrder) {
    Owned one = Num(1), two = Num(2);
    Owned dict = Dict({{"a", one.get()}, {"b", two.get()}});
    Visit visit;
    CFQPropertyListShallowApplyFunction(dict.get(), RecordShallow, &visit);
    const void *keys[2];
    const void *values[2];
    // Nothing changes the dictionary between the walk and this call, so both see the same
    // enumeration order. Reading keys and values together also proves that each key arrived with
    // its own value.
    CFDictionaryGetKeysAndValues((CFDictionaryRef)dict.get(), keys, values);
    EXPECT_EQ(visit.keys, (std::vector<CFTypeRef>{keys[0], keys[1]}));
    EXPECT_EQ(visit.values, (std::vector<CFTypeRef>{values[0], values[1]}));

    // An empty dictionary is a valid container with nothing to report, unlike a leaf, which the
    // next test shows to be refused.
    Visit none;
    Owned empty = Dict({});
    CFQPropertyListShallowApplyFunction(empty.get(), RecordShallow, &none);
    EXPECT_TRUE(none.keys.empty());
}

// The deep walk accepts a bare leaf, but the shallow walk needs a dictionary or array at the top
// and stops with an assertion otherwise.
TEST(WalkDeathTest, ShallowWalkOverALeafIsAPreconditionFailure) {
    Owned leaf = Str("leaf");
    Visit visit;
    EXPECT_DEATH(CFQPropertyListShallowApplyFunction(leaf.get(), RecordShallow, &visit),
                 "failed assertion");
}

// Only dictionaries and arrays count as containers, and they do so even when empty: the answer
// depends on the type, not on whether there are children.
TEST(WalkTest, LeavesAreEverythingButContainers) {
    Owned dict = Dict({}), array = Array({}), str = Str("s"), num = Num(1);
    Owned data(CFDataCreate(NULL, (const UInt8 *)"d", 1));
    EXPECT_FALSE(CFQPropertyListIsLeaf(dict.get()));
    EXPECT_FALSE(CFQPropertyListIsLeaf(array.get()));
    EXPECT_TRUE(CFQPropertyListIsLeaf(str.get()));
    EXPECT_TRUE(CFQPropertyListIsLeaf(num.get()));
    EXPECT_TRUE(CFQPropertyListIsLeaf(data.get()));
    EXPECT_TRUE(CFQPropertyListIsLeaf(kCFBooleanTrue));
}

// ---- Merge, keys and values, arrays to dictionary, numbers --------------------------------------

TEST(ConvertTest, MergeReplacesEqualKeysAndSharesValues) {
    Owned one = Num(1), two = Num(2), three = Num(3), four = Num(4);
    Owned src = Dict({{"a", one.get()}, {"b", two.get()}});
    Owned dst = Dict({{"b", three.get()}, {"c", four.get()}});
    // Both sides hold "b", with 2 in the source and 3 in the destination. The source wins, "c"
    // survives because the source lacks it, and the result is {a: 1, b: 2, c: 4}.
    EXPECT_EQ(CFQDictionaryMerge((CFMutableDictionaryRef)dst.get(), (CFDictionaryRef)src.get()),
              noErr);
    EXPECT_TRUE(
        CFEqual(dst.get(), Dict({{"a", one.get()}, {"b", two.get()}, {"c", four.get()}}).get()));
    // Pointer equality shows that the merge stored the source's own value object and not a copy.
    EXPECT_EQ(CFDictionaryGetValue((CFDictionaryRef)dst.get(), CFSTR("a")), one.get());
}

TEST(ConvertTest, KeysAndValuesArrays) {
    Owned one = Num(1), two = Num(2);
    std::vector<Owned> dicts;
    dicts.push_back(Dict({{"a", one.get()}, {"b", two.get()}}));
    dicts.push_back(Dict({}));
    for (const Owned &dict : dicts) {
        CFIndex count = CFDictionaryGetCount((CFDictionaryRef)dict.get());
        // The extra slot keeps both buffers non-empty for the empty dictionary, so data() has real
        // storage to point at.
        std::vector<const void *> keys((size_t)count + 1), values((size_t)count + 1);
        CFDictionaryGetKeysAndValues((CFDictionaryRef)dict.get(), keys.data(), values.data());
        CFArrayRef keyArray = NULL;
        CFArrayRef valueArray = NULL;
        ASSERT_EQ(CFQArrayCreateWithDictionaryKeys((CFDictionaryRef)dict.get(), &keyArray), noErr);
        ASSERT_EQ(CFQArrayCreateWithDictionaryValues((CFDictionaryRef)dict.get(), &valueArray),
                  noErr);
        // The counts are fatal checks because the loop below indexes both arrays up to count.
        ASSERT_EQ(CFArrayGetCount(keyArray), count);
        ASSERT_EQ(CFArrayGetCount(valueArray), count);
        for (CFIndex i = 0; i < count; i++) {
            // Both arrays must follow the dictionary's enumeration order. Index i then names a key
            // and its own value, which lets the two arrays be used as a pair.
            EXPECT_EQ(CFArrayGetValueAtIndex(keyArray, i), keys[(size_t)i]);
            EXPECT_EQ(CFArrayGetValueAtIndex(valueArray, i), values[(size_t)i]);
        }
        // Both functions give the caller a reference to release, so each pass of the loop releases
        // its two arrays.
        CFRelease(keyArray);
        CFRelease(valueArray);
    }
}

TEST(ConvertTest, ArraysToDictionary) {
    Owned a = Str("a"), b = Str("b"), one = Num(1), two = Num(2);
    // The members own their objects and cannot be copied, so the rows are built in place and the
    // loop takes them by reference.
    struct Row {
        Owned keys, values, expected;
    };
    Row rows[] = {
        {Array({a.get(), b.get()}), Array({one.get(), two.get()}),
         Dict({{"a", one.get()}, {"b", two.get()}})},
        {Array({}), Array({}), Dict({})},
    };
    // Keys and values pair up by index: {a, b} with {1, 2} gives {a: 1, b: 2}. Two empty arrays
    // are valid and give an empty dictionary, not an error.
    for (const Row &row : rows) {
        CFDictionaryRef dict = NULL;
        ASSERT_EQ(CFQDictionaryCreateWithArrayOfKeysAndValues((CFArrayRef)row.keys.get(),
                                                              (CFArrayRef)row.values.get(), &dict),
                  noErr);
        EXPECT_TRUE(CFEqual(dict, row.expected.get()));
        CFRelease(dict);
    }
}

// One key against no values. The mismatch is treated as a caller's mistake and ends in an
// assertion, not in an error code.
TEST(ConvertDeathTest, ArraysOfDifferentCountsAreAPreconditionFailure) {
    Owned a = Str("a"), one = Num(1);
    Owned keys = Array({a.get()}), values = Array({});
    CFDictionaryRef dict = NULL;
    EXPECT_DEATH(CFQDictionaryCreateWithArrayOfKeysAndValues((CFArrayRef)keys.get(),
                                                             (CFArrayRef)values.get(), &dict),
                 "failed assertion");
}

// Starts from a string under the same key, so the call has to replace a value of another type. The
// negative number shows that the sign survives.
TEST(ConvertTest, SetNumberStoresALongReplacingAnyValue) {
    Owned dict = Dict({{"n", CFSTR("old")}});
    EXPECT_EQ(CFQDictionarySetNumber((CFMutableDictionaryRef)dict.get(), CFSTR("n"), -7), noErr);
    CFTypeRef number = CFDictionaryGetValue((CFDictionaryRef)dict.get(), CFSTR("n"));
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(CFNumberGetType((CFNumberRef)number), kCFNumberLongType);
    EXPECT_EQ(LongOf(number), -7);
}

TEST(ConvertTest, SmallHelpers) {
    EXPECT_EQ(CFQRetain(NULL), nullptr);
    // Releasing NULL must do nothing, where plain CFRelease would crash.
    CFQRelease(NULL);
    Owned s = Str("s");
    // Only the difference in the retain count is checked, as the starting count is Core
    // Foundation's own business.
    CFIndex before = CFGetRetainCount(s.get());
    EXPECT_EQ(CFQRetain(s.get()), s.get());
    EXPECT_EQ(CFGetRetainCount(s.get()), before + 1);
    CFQRelease(s.get());
    // A false result or a null error object carries no code of its own, so both turn into the
    // general Core Foundation error.
    EXPECT_EQ(CFQErrorBoolean(FALSE), coreFoundationUnknownErr);
    EXPECT_EQ(CFQError(NULL), coreFoundationUnknownErr);

    void *block = NULL;
    ASSERT_EQ(CFQAllocate(0, &block), noErr);  // never fewer than 1 byte
    ASSERT_NE(block, nullptr);
    CFQDeallocate(block);

    CFMutableDictionaryRef dict = NULL;
    ASSERT_EQ(CFQDictionaryCreateMutable(&dict), noErr);
    EXPECT_EQ(CFDictionaryGetCount(dict), 0);
    CFRelease(dict);
}

// ---- C strings ----------------------------------------------------------------------------

struct CStringCase {
    const char *name;
    const char *utf8;
    CFStringEncoding encoding;
    OSStatus expected;
    std::vector<unsigned char> bytes;  // without the zero byte
};

// The same character takes different bytes in each encoding: é is C3 A9 in UTF-8 and the single
// byte E9 in Latin-1. ASCII has no é and Latin-1 has no euro sign, so those rows must fail rather
// than put in a substitute character.
const CStringCase kCStringCases[] = {
    {"AsciiInAscii", "abc", kCFStringEncodingASCII, noErr, {'a', 'b', 'c'}},
    {"Utf8InUtf8",
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     kCFStringEncodingUTF8,
     noErr,
     {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}},
    {"LatinInLatin1", "caf\xC3\xA9", kCFStringEncodingISOLatin1, noErr, {'c', 'a', 'f', 0xE9}},
    {"Empty", "", kCFStringEncodingASCII, noErr, {}},
    {"MissingFromAscii", "caf\xC3\xA9", kCFStringEncodingASCII, kCFQErrBadData, {}},
    {"MissingFromLatin1", "\xE2\x82\xAC", kCFStringEncodingISOLatin1, kCFQErrBadData, {}},
};

class CStringTest : public ::testing::TestWithParam<CStringCase> {};

TEST_P(CStringTest, Table) {
    const CStringCase &c = GetParam();
    Owned str = Str(c.utf8);
    char *cStr = NULL;
    EXPECT_EQ(CFQStringCopyCString((CFStringRef)str.get(), c.encoding, &cStr), c.expected);
    if (c.expected == noErr) {
        ASSERT_NE(cStr, nullptr);
        // strlen finds the end because no row has a zero byte inside its text. Copying into
        // unsigned char makes E9 compare as 0xE9 even where char is signed.
        EXPECT_EQ(std::vector<unsigned char>(cStr, cStr + strlen(cStr)), c.bytes);
        // The caller owns the returned buffer and must give it back with free, not CFRelease.
        free(cStr);
    } else {
        EXPECT_EQ(cStr, nullptr);  // no buffer
    }
}

INSTANTIATE_TEST_SUITE_P(CStrings, CStringTest, ::testing::ValuesIn(kCStringCases),
                         [](const auto &param) { return std::string(param.param.name); });

// ---- Frameworks --------------------------------------------------------------------------

class FrameworkTest : public ::testing::Test {
   protected:
    // Each test gets its own tree, built before SetUp runs and destroyed after TearDown, so the
    // folder-table root is reset while the folder still exists.
    TempTree tree{"cfq"};
    void SetUp() override { ASSERT_EQ(FSSetFolderTableRootForTesting(tree.root.c_str()), noErr); }
    void TearDown() override { FSSetFolderTableRootForTesting(NULL); }
};

TEST_F(FrameworkTest, LoadsAFrameworkFromTheFrameworksFolder) {
    // kOnAppropriateDisk is the system domain: <root>/usr/lib/frameworks.
    tree.MakeDirs("usr/lib/frameworks/Tiny.framework");
    // The executable has the framework's name without its extension. The folder holds nothing
    // else, not even an Info.plist, so the bundle must be usable without one.
    std::string library = tree.root + "/usr/lib/frameworks/Tiny.framework/Tiny";
    std::string copy = std::string("cp ") + TINY_FRAMEWORK_PATH + " '" + library + "'";
    ASSERT_EQ(system(copy.c_str()), 0);

    CFBundleRef bundle = NULL;
    ASSERT_EQ(CFQBundleCreateFromFrameworkName(CFSTR("Tiny.framework"), &bundle), noErr);
    ASSERT_NE(bundle, nullptr);
    // The test makes no load call of its own, so creating the bundle has to load its code as well.
    EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle));
    // The cast must match the C declaration, int with no parameters, because the lookup by name
    // returns an untyped pointer.
    auto answer =
        (int (*)(void))CFBundleGetFunctionPointerForName(bundle, CFSTR("TinyFrameworkAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // Comes after the last use of answer, which points into the bundle's code and might not
    // outlive the bundle.
    CFRelease(bundle);
}

TEST_F(FrameworkTest, MissingFrameworkFails) {
    // Only usr is made. That is enough for the folder lookup to succeed, so the failure comes from
    // the bundle that isn't there.
    tree.MakeDirs("usr");
    CFBundleRef bundle = NULL;
    EXPECT_EQ(CFQBundleCreateFromFrameworkName(CFSTR("Missing.framework"), &bundle),
              coreFoundationUnknownErr);
    EXPECT_EQ(bundle, nullptr);
    struct stat sb;  // the frameworks folder was made on the way (kCreateFolder)
    EXPECT_EQ(stat((tree.root + "/usr/lib/frameworks").c_str(), &sb), 0);
}

TEST_F(FrameworkTest, MissingSystemDomainGivesTheFolderManagerError) {
    // The error differs from that of a missing framework: fnfErr comes from the folder lookup,
    // before any bundle is tried.
    CFBundleRef bundle = NULL;  // no <root>/usr at all
    EXPECT_EQ(CFQBundleCreateFromFrameworkName(CFSTR("Tiny.framework"), &bundle), fnfErr);
    EXPECT_EQ(bundle, nullptr);
}

// ---- Property-list files --------------------------------------------------------------------

TEST(PlistFileTest, ReadsAFileWrittenByPlistlib) {
    TempTree tree{"cfq"};
    std::string path = tree.root + "/written.plist";
    // plistlib writes the XML form by default, so the reader faces a file from an independent
    // writer. The path goes in as sys.argv[1], outside the Python text.
    std::string command =
        "python3 -c 'import plistlib,sys; "
        "plistlib.dump({\"name\": \"Tessaline\", \"n\": 7, \"list\": [1, \"two\", True], "
        "\"nested\": {\"k\": b\"\\x00\\x01\"}}, open(sys.argv[1], \"wb\"))' '" +
        path + "'";
    ASSERT_EQ(system(command.c_str()), 0);

    Owned url(CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)path.c_str(),
                                                      (CFIndex)path.size(), FALSE));
    CFPropertyListRef plist = NULL;
    ASSERT_EQ(
        CFQPropertyListCreateFromXMLCFURL((CFURLRef)url.get(), kCFPropertyListImmutable, &plist),
        noErr);
    // Takes over the reference from the create call, so the plist is released even when a fatal
    // check below leaves the test early.
    Owned owned(plist);
    const void *path1[] = {CFSTR("name")};
    const void *got = NULL;
    ASSERT_EQ(CFQDictionaryGetValueAtPath((CFDictionaryRef)plist, path1, 1, &got), noErr);
    EXPECT_TRUE(CFEqual(got, CFSTR("Tessaline")));
    const void *path2[] = {CFSTR("n")};
    ASSERT_EQ(CFQDictionaryGetValueAtPath((CFDictionaryRef)plist, path2, 1, &got), noErr);
    EXPECT_EQ(LongOf(got), 7);
    // Two keys lead through the nested dictionary to its data value, the bytes 00 01, so the
    // length checked below is 2.
    const void *path3[] = {CFSTR("nested"), CFSTR("k")};
    ASSERT_EQ(CFQDictionaryGetValueAtPath((CFDictionaryRef)plist, path3, 2, &got), noErr);
    ASSERT_EQ(CFGetTypeID(got), CFDataGetTypeID());
    EXPECT_EQ(CFDataGetLength((CFDataRef)got), 2);

    // The same file through a file reference.
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)path.c_str(), &ref, NULL), noErr);
    CFPropertyListRef again = NULL;
    ASSERT_EQ(CFQPropertyListCreateFromXMLFSRef(&ref, kCFPropertyListImmutable, &again), noErr);
    // Both ways of naming the file must give equal contents, though the two results are separate
    // objects and each needs its own release.
    EXPECT_TRUE(CFEqual(again, plist));
    CFRelease(again);
}

TEST(PlistFileTest, MissingFileAndNotAPropertyList) {
    TempTree tree{"cfq"};
    std::string missing = tree.root + "/missing.plist";
    Owned missingURL(CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)missing.c_str(),
                                                             (CFIndex)missing.size(), FALSE));
    CFPropertyListRef plist = NULL;
    // Accepts any error for a missing file and fixes only that one is returned and that plist
    // stays NULL.
    EXPECT_NE(CFQPropertyListCreateFromXMLCFURL((CFURLRef)missingURL.get(),
                                                kCFPropertyListImmutable, &plist),
              noErr);
    EXPECT_EQ(plist, nullptr);

    tree.WriteFile("text.plist", "this is not a property list\n");
    std::string text = tree.root + "/text.plist";
    Owned textURL(CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)text.c_str(),
                                                          (CFIndex)text.size(), FALSE));
    // The file exists and can be read, so this failure is about its contents, and here the exact
    // error is fixed.
    EXPECT_EQ(CFQPropertyListCreateFromXMLCFURL((CFURLRef)textURL.get(),
                                                kCFPropertyListMutableContainers, &plist),
              coreFoundationUnknownErr);
    EXPECT_EQ(plist, nullptr);

    FSRef ref;
    // An FSRef can only be made for something that exists, so this form is tried on the text file
    // and not on the missing one.
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)text.c_str(), &ref, NULL), noErr);
    EXPECT_EQ(CFQPropertyListCreateFromXMLFSRef(&ref, kCFPropertyListImmutable, &plist),
              coreFoundationUnknownErr);
    EXPECT_EQ(plist, nullptr);
}

}  // namespace
