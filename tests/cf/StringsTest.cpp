// Strings: UTF-16 lengths, encodings, conversions with a loss byte, format.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "TestUtil.h"

// Checks how strings are measured, decoded, encoded and formatted, mostly with tables whose rows
// pair an input with its exact result. Str and StringText convert between UTF-8 and string
// objects, and CFHolder releases what is created. Lengths, ranges and conversion counts are in
// UTF-16 units while buffer sizes are in bytes, so the two can differ once text leaves ASCII.
// Invalid input, an unsupported encoding or a refused format gives NULL and not a shortened
// string.
TEST(CFStrings, LengthCountsUTF16Units) {
    // An escape takes every hex digit that follows it, so \x80b would read as one character; the
    // last literal is split before its b for that reason.
    const struct {
        const char *utf8;
        CFIndex units;
    } kRows[] = {
        {"", 0},
        {"plain", 5},
        {"caf\xC3\xA9", 4},
        {"\xE2\x82\xAC", 1},
        {"\xF0\x9F\x98\x80", 2},
        {"a\xF0\x9F\x98\x80"
         "b",
         4},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.utf8);
        CFHolder s(Str(row.utf8));
        ASSERT_TRUE(s);
        EXPECT_EQ(CFStringGetLength((CFStringRef)s.ref), row.units);
    }
    CFHolder emoji(Str("a\xF0\x9F\x98\x80"));
    UniChar u[3] = {};
    CFStringGetCharacters((CFStringRef)emoji.ref, CFRangeMake(0, 3), u);
    EXPECT_EQ(u[0], 'a');
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and its lower
    // ten, 0x200, to 0xDC00.
    EXPECT_EQ(u[1], 0xD83D);
    EXPECT_EQ(u[2], 0xDE00);
    EXPECT_EQ(CFStringGetCharacterAtIndex((CFStringRef)emoji.ref, 2), 0xDE00);
    CFHolder back(CFStringCreateWithCharacters(NULL, u, 3));
    EXPECT_TRUE(CFEqual(back.ref, emoji.ref));
    const UniChar lone[] = {'x', 0xD800};
    // 0xD800 opens a surrogate pair that is never completed, so creation is refused.
    EXPECT_EQ(CFStringCreateWithCharacters(NULL, lone, 2), nullptr);
}

TEST(CFStrings, CreateRefusesInvalidInput) {
    // The limits are exact: F4 90 80 80 would decode to 0x110000, one past the last code point.
    const struct {
        const char *name;
        // The UTF-16 rows can hold zero bytes, which is why they pass a length.
        std::string bytes;
        CFStringEncoding encoding;
        bool valid;
    } kRows[] = {
        {"utf8 ok", "h\xC3\xA9", kCFStringEncodingUTF8, true},
        {"utf8 truncated", "h\xC3", kCFStringEncodingUTF8, false},
        {"utf8 overlong", "\xC0\xAF", kCFStringEncodingUTF8, false},
        {"utf8 surrogate", "\xED\xA0\x80", kCFStringEncodingUTF8, false},
        {"utf8 beyond 10FFFF", "\xF4\x90\x80\x80", kCFStringEncodingUTF8, false},
        {"ascii high byte", "\x80", kCFStringEncodingASCII, false},
        {"latin1 high byte", "\xE9", kCFStringEncodingISOLatin1, true},
        {"utf16le odd length", std::string("a\0b", 3), kCFStringEncodingUTF16LE, false},
        {"utf16be pair", std::string("\xD8\x3D\xDE\x00", 4), kCFStringEncodingUTF16BE, true},
        {"utf16be lone low", std::string("\xDE\x00", 2), kCFStringEncodingUTF16BE, false},
        {"unsupported encoding", "abc", kCFStringEncodingMacRoman, false},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        CFHolder s(CFStringCreateWithBytes(NULL, (const UInt8 *)row.bytes.data(),
                                           (CFIndex)row.bytes.size(), row.encoding, false));
        EXPECT_EQ((bool)s, row.valid);
    }
    CFHolder latin(CFStringCreateWithCString(NULL, "caf\xE9", kCFStringEncodingISOLatin1));
    CFHolder utf8(Str("caf\xC3\xA9"));
    EXPECT_TRUE(CFEqual(latin.ref, utf8.ref));
    const UInt8 bom16[] = {0xFF, 0xFE, 'h', 0, 'i', 0};
    // With true, the leading FF FE is read as a byte-order mark: it selects little-endian and is
    // not part of the text, so six bytes give two characters.
    CFHolder withBom(CFStringCreateWithBytes(NULL, bom16, 6, kCFStringEncodingUTF16, true));
    CFHolder hi(Str("hi"));
    EXPECT_TRUE(CFEqual(withBom.ref, hi.ref));
}

TEST(CFStrings, GetBytesWithLossByteZeroStopsAtFirstUnencodable) {
    CFHolder s(
        Str("ab\xC3\xA9"
            "cd"));  // a b é c d
    CFStringRef str = (CFStringRef)s.ref;
    const struct {
        const char *name;
        CFStringEncoding encoding;
        UInt8 lossByte;
        // With three bytes of room, a and b fit but é needs two more, so it is left out whole and
        // the conversion ends after two units.
        CFIndex maxBuf;
        // Counts UTF-16 units of the source and not bytes written: é is one unit but two bytes in
        // UTF-8.
        CFIndex converted;
        std::string bytes;
    } kRows[] = {
        {"ascii stops at e-acute", kCFStringEncodingASCII, 0, 100, 2, "ab"},
        {"ascii with loss byte", kCFStringEncodingASCII, '?', 100, 5, "ab?cd"},
        {"latin1 has e-acute", kCFStringEncodingISOLatin1, 0, 100, 5,
         "ab\xE9"
         "cd"},
        {"utf8 whole", kCFStringEncodingUTF8, 0, 100, 5,
         "ab\xC3\xA9"
         "cd"},
        {"utf8 buffer too small for e-acute", kCFStringEncodingUTF8, 0, 3, 2, "ab"},
        {"utf16be", kCFStringEncodingUTF16BE, 0, 100, 5, std::string("\0a\0b\0\xE9\0c\0d", 10)},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        UInt8 buffer[100];
        CFIndex used = -1;
        CFIndex n = CFStringGetBytes(str, CFRangeMake(0, 5), row.encoding, row.lossByte, false,
                                     buffer, row.maxBuf, &used);
        EXPECT_EQ(n, row.converted);
        // UTF-16 output has zeros inside, so the length comes from used and not from a closing
        // zero.
        EXPECT_EQ(std::string((const char *)buffer, (size_t)used), row.bytes);
        CFIndex counted = -1;
        CFIndex m = CFStringGetBytes(str, CFRangeMake(0, 5), row.encoding, row.lossByte, false,
                                     NULL, 0, &counted);
        // The call above has no buffer and so no limit. For the three-byte row it counts all 5
        // units and 6 bytes, which differs from the limited call.
        if (row.maxBuf >= 100) {
            EXPECT_EQ(m, n);  // without a buffer: counts only
            EXPECT_EQ(counted, used);
        }
    }
    // A range splitting a surrogate pair: the lone half is not UTF-8.
    CFHolder emoji(Str("\xF0\x9F\x98\x80"));
    CFIndex used = -1;
    EXPECT_EQ(CFStringGetBytes((CFStringRef)emoji.ref, CFRangeMake(0, 1), kCFStringEncodingUTF8, 0,
                               false, NULL, 0, &used),
              0);
    EXPECT_EQ(used, 0);
}

TEST(CFStrings, CStringConversions) {
    CFHolder s(Str("caf\xC3\xA9"));
    char buffer[8];
    EXPECT_TRUE(
        CFStringGetCString((CFStringRef)s.ref, buffer, sizeof buffer, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "caf\xC3\xA9");
    // The text is five bytes and needs a sixth for the closing zero.
    EXPECT_FALSE(CFStringGetCString((CFStringRef)s.ref, buffer, 5, kCFStringEncodingUTF8));
    EXPECT_FALSE(
        CFStringGetCString((CFStringRef)s.ref, buffer, sizeof buffer, kCFStringEncodingASCII));
    // The pointer is borrowed from the string: it is not released and is valid only while s is.
    EXPECT_STREQ(CFStringGetCStringPtr((CFStringRef)s.ref, kCFStringEncodingUTF8), "caf\xC3\xA9");
    EXPECT_EQ(CFStringGetCStringPtr((CFStringRef)s.ref, kCFStringEncodingASCII), nullptr);
    // The worst case is three UTF-8 bytes for one UTF-16 unit; a surrogate pair needs four bytes
    // but is two units. Four units therefore give 12.
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF8), 12);
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF16), 8);
    CFHolder copy(CFStringCreateCopy(NULL, (CFStringRef)s.ref));
    EXPECT_TRUE(CFEqual(copy.ref, s.ref));
}

TEST(CFStrings, FormatTable) {
    CFHolder name(Str("com.example.d\xC3\xA6mon"));
    const struct {
        const char *name;
        // Each object is created while the table is built, before any trace is set, and its
        // reference passes to the holder in the loop.
        CFStringRef made;
        const char *expected;  // NULL: the call must fail
    } kRows[] = {
        {"path with %@",
         CFStringCreateWithFormat(NULL, NULL, CFSTR("/Library/LaunchDaemons/%@.plist"), name.ref),
         "/Library/LaunchDaemons/com.example.d\xC3\xA6mon.plist"},
        {"ints",
         CFStringCreateWithFormat(NULL, NULL, CFSTR("%d|%5d|%-4d|%03d|%x|%lld|%zu"), -3, 42, 7, 5,
                                  255u, (long long)INT64_MIN, (size_t)9),
         "-3|   42|7   |005|ff|-9223372036854775808|9"},
        {"floats", CFStringCreateWithFormat(NULL, NULL, CFSTR("%.2f %g %e"), 3.14159, 0.5, 1e10),
         "3.14 0.5 1.000000e+10"},
        {"strings", CFStringCreateWithFormat(NULL, NULL, CFSTR("%s-%c-%%-%*d"), "c", 'x', 4, 1),
         "c-x-%-   1"},
        {"width on %@",
         CFStringCreateWithFormat(NULL, NULL, CFSTR("[%6@][%-3@]"), CFSTR("ab"), CFSTR("c")),
         "[    ab][c  ]"},
        {"null object", CFStringCreateWithFormat(NULL, NULL, CFSTR("%@"), NULL), "(null)"},
        {"%n refused", CFStringCreateWithFormat(NULL, NULL, CFSTR("%n"), (int *)NULL), NULL},
        {"positional refused", CFStringCreateWithFormat(NULL, NULL, CFSTR("%1$d"), 1), NULL},
        {"dangling percent", CFStringCreateWithFormat(NULL, NULL, CFSTR("50%")), NULL},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        CFHolder made(row.made);
        if (row.expected == NULL) {
            EXPECT_FALSE(made);
        } else {
            ASSERT_TRUE(made);
            EXPECT_EQ(StringText((CFStringRef)made.ref), row.expected);
        }
    }
}
