// XML property lists: round trips, Python's plistlib both ways, malformed
// documents, depth and entity limits, mutability.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "TestUtil.h"

namespace {

// Sends property lists through the XML writer and reader and checks the results against each other
// and against fixed text. MakeEveryType and Doc supply input, ParseText and WriteText carry it
// through, and CFHolder releases what comes back. kHead is both the head of the test documents and
// the exact prefix the writer has to emit, so changing it shifts input and expected output
// together. A refusal shows as NULL from the reader and as an empty string from WriteText. The
// tests share no state.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n";

// The line breaks matter: the integer test compares this text byte for byte with the writer's
// output.
std::string Doc(const std::string &body) {
    return kHead + body + "\n</plist>\n";
}

// Little-endian UTF-16 with a byte-order mark, of ASCII text.
std::string Utf16(const std::string &ascii) {
    std::string out("\xFF\xFE", 2);
    // The braces make a two-character string, so 'h' becomes 68 00. With parentheses the same
    // arguments would mean a count and a fill character: 104 zero bytes for 'h'.
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

// One object of every type, nested.
CFTypeRef MakeEveryType() {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    // Covers characters that need escaping, plus two-byte and four-byte UTF-8. XML line-end rules
    // turn a literal CR LF into a single LF, so the \r comes back only if it is written as a
    // character reference.
    CFHolder s(Str("text & <markup> \"quoted\" 'x' \r\n\ttab caf\xC3\xA9 \xF0\x9F\x98\x80"));
    CFHolder empty(Str(""));
    CFHolder i1(Int64(INT64_MAX)), i2(Int64(INT64_MIN)), i3(Int64(0));
    CFHolder r1(Double(0.1)), r2(Double(-1e300)), r3(Double(5e-324)), r4(Double(INFINITY));
    // Seven bytes are two base64 groups of three and one byte over, so the text ends in padding:
    // AAEC/f7/YQ==.
    const UInt8 bytes[] = {0, 1, 2, 0xFD, 0xFE, 0xFF, 'a'};
    CFHolder data(CFDataCreate(NULL, bytes, sizeof bytes)), noData(CFDataCreate(NULL, NULL, 0));
    // Seconds count from 2001-01-01 00:00 UTC. 599616000 is 6940 days, giving 2020-01-02;
    // -63113904000 is minus 730485 days, giving 0001-01-01, a year that needs padding with zeros.
    CFHolder date(CFDateCreate(NULL, 599616000.0)), old(CFDateCreate(NULL, -63113904000.0));
    const void *items[] = {i1.ref, i2.ref, i3.ref, r1.ref, r2.ref, r3.ref, r4.ref};
    // The array retains its items, so the holders above can let go when the function returns. The
    // count has to match the length of items.
    CFHolder numbers(CFArrayCreate(NULL, items, 7, &kCFTypeArrayCallBacks));
    CFHolder emptyArray(CFArrayCreate(NULL, NULL, 0, &kCFTypeArrayCallBacks));
    CFHolder emptyDict(CFDictionaryCreate(NULL, NULL, NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                          &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(d, CFSTR("string"), s.ref);
    CFDictionarySetValue(d, CFSTR(""), empty.ref);
    CFDictionarySetValue(d, CFSTR("numbers"), numbers.ref);
    CFDictionarySetValue(d, CFSTR("true"), kCFBooleanTrue);
    CFDictionarySetValue(d, CFSTR("false"), kCFBooleanFalse);
    CFDictionarySetValue(d, CFSTR("data"), data.ref);
    CFDictionarySetValue(d, CFSTR("no data"), noData.ref);
    CFDictionarySetValue(d, CFSTR("date"), date.ref);
    CFDictionarySetValue(d, CFSTR("old date"), old.ref);
    CFDictionarySetValue(d, CFSTR("empty array"), emptyArray.ref);
    CFDictionarySetValue(d, CFSTR("empty dict"), emptyDict.ref);
    // The copy is taken before the nested entry is added, so d never contains itself. The outer
    // dictionary ends with twelve entries: the eleven of d and nested.
    CFMutableDictionaryRef outer = CFDictionaryCreateMutableCopy(NULL, 0, d);
    CFDictionarySetValue(outer, CFSTR("nested"), d);
    // Drops the creation reference; outer still retains d as its nested value. The caller owns
    // outer.
    CFRelease(d);
    return outer;
}

}  // namespace

TEST(CFPropertyList, EveryTypeRoundTrips) {
    CFHolder original(MakeEveryType());
    std::string xml = WriteText(original.ref);
    ASSERT_FALSE(xml.empty());
    EXPECT_EQ(xml.rfind(kHead, 0), 0u);  // declaration and <plist>, no DOCTYPE
    CFHolder back(ParseText(xml));
    ASSERT_TRUE(back);
    EXPECT_TRUE(CFEqual(original.ref, back.ref));
    EXPECT_EQ(WriteText(back.ref), xml);  // deterministic
    // Every top-level value on its own as well.
    const CFIndex n = CFDictionaryGetCount((CFDictionaryRef)original.ref);
    // CFDictionaryGetKeysAndValues writes one pointer per entry and is told no bound, so this
    // array must have room for all of them: twelve now. The pointers are borrowed and stay valid
    // while original does.
    const void *values[32];
    CFDictionaryGetKeysAndValues((CFDictionaryRef)original.ref, NULL, values);
    for (CFIndex i = 0; i < n; i++) {
        // If the writer refuses a value, ParseText gets an empty document and returns NULL, so the
        // assertion below catches a failure in either direction.
        CFHolder one(ParseText(WriteText(values[i])));
        ASSERT_TRUE(one);
        EXPECT_TRUE(CFEqual(one.ref, values[i]));
    }
}

TEST(CFPropertyList, WriterRefusesWhatCannotRoundTrip) {
    // XML 1.0 forbids U+0007 even as a character reference, so no escape could carry it.
    CFHolder control(Str("bell\x07"));
    EXPECT_TRUE(WriteText(control.ref).empty());
    // These bytes are well-formed UTF-8 for U+FFFE, which lies outside the characters XML 1.0
    // allows.
    CFHolder nonChar(Str("\xEF\xBF\xBE"));
    EXPECT_TRUE(WriteText(nonChar.ref).empty());
    CFHolder url(CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)"/tmp", 4, true));
    EXPECT_TRUE(WriteText(url.ref).empty());
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFHolder one(Int64(1));
    CFDictionarySetValue(d, one.ref, kCFBooleanTrue);  // key is not a string
    EXPECT_TRUE(WriteText(d).empty());
    CFRelease(d);
    // A container that holds itself: refused (depth limit), not a hang.
    CFMutableArrayRef loop = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(loop, loop);
    EXPECT_TRUE(WriteText(loop).empty());
    // The array retains itself, so emptying it breaks the cycle; without this the release below
    // would leave it allocated.
    CFArrayRemoveAllValues(loop);
    CFRelease(loop);
}

TEST(CFPropertyList, MutabilityOption) {
    std::string doc = Doc("<dict><key>a</key><array><string>x</string></array></dict>");
    CFHolder frozen(ParseText(doc, kCFPropertyListImmutable));
    CFHolder mutableOne(ParseText(doc, kCFPropertyListMutableContainers));
    CFHolder leaves(ParseText(doc, kCFPropertyListMutableContainersAndLeaves));
    ASSERT_TRUE(frozen && mutableOne && leaves);
    CFMutableDictionaryRef d = (CFMutableDictionaryRef)mutableOne.ref;
    CFDictionarySetValue(d, CFSTR("b"), kCFBooleanTrue);
    // The option reaches nested containers too, so the inner array can be changed in place. The
    // pointer is borrowed from d and must not be released.
    CFMutableArrayRef a = (CFMutableArrayRef)CFDictionaryGetValue(d, CFSTR("a"));
    CFArrayAppendValue(a, kCFBooleanFalse);
    EXPECT_EQ(CFArrayGetCount(a), 2);
    EXPECT_EQ(CFDictionaryGetCount(d), 2);
    CFDictionarySetValue((CFMutableDictionaryRef)leaves.ref, CFSTR("c"), kCFBooleanTrue);
    // Mutating an immutable container is a contract violation (assertion).
    EXPECT_DEATH(
        CFDictionarySetValue((CFMutableDictionaryRef)frozen.ref, CFSTR("b"), kCFBooleanTrue),
        "failed assertion");
}

TEST(CFPropertyList, AcceptsOtherWritersLayout) {
    // Tabs, comments, CDATA, wrapped base64, whitespace around numbers,
    // hexadecimal integers, <true></true>, no DOCTYPE.
    std::string doc =
        "<?xml version=\"1.0\"?>\n<!-- c -->\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>a</key>\n\t<data>\n\tAAEC\n\tAw==\n\t</data>\n"
        "\t<key>b</key>\n\t<integer> 0x10 </integer>\n"
        "\t<key>c</key>\n\t<string><![CDATA[<x>&]]></string>\n"
        "\t<key>d</key>\n\t<true></true>\n"
        "\t<key>e</key>\n\t<real>-2.5E3</real>\n"
        "\t<key>f</key>\n\t<string>&#x263A;&lt;&amp;</string>\n"
        "</dict>\n</plist>\n<!-- trailing -->\n";
    CFHolder v(ParseText(doc));
    ASSERT_TRUE(v);
    CFDictionaryRef d = (CFDictionaryRef)v.ref;
    CFDataRef data = (CFDataRef)CFDictionaryGetValue(d, CFSTR("a"));
    // AAEC gives 0, 1, 2 and Aw== gives 3, with the line break and tabs between them ignored.
    ASSERT_EQ(CFDataGetLength(data), 4);
    EXPECT_EQ(CFDataGetBytePtr(data)[3], 3);
    SInt64 b = 0;
    CFNumberGetValue((CFNumberRef)CFDictionaryGetValue(d, CFSTR("b")), kCFNumberSInt64Type, &b);
    EXPECT_EQ(b, 16);
    EXPECT_EQ(StringText((CFStringRef)CFDictionaryGetValue(d, CFSTR("c"))), "<x>&");
    // Booleans are shared constants, so comparing pointers is enough.
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("d")), kCFBooleanTrue);
    EXPECT_EQ(StringText((CFStringRef)CFDictionaryGetValue(d, CFSTR("f"))), "\xE2\x98\xBA<&");
}

// The accepted range runs from -2^63 to 2^64 - 1, signed and unsigned 64-bit integers together;
// one step beyond either end is refused in MalformedDocumentsGiveNull.
TEST(CFPropertyList, IntegersOfTheWholeWrittenRange) {
    // Read, then written back as decimal text; values above INT64_MAX are
    // what the platform writes for unsigned 64-bit numbers.
    const struct {
        const char *text;
        const char *written;
        // False from 2^63 upwards, where a signed 64-bit read cannot hold the value and
        // CFNumberGetValue has to return false.
        bool fitsSInt64;
    } kRows[] = {
        {"-9223372036854775808", "-9223372036854775808", true},
        {"9223372036854775807", "9223372036854775807", true},
        {"9223372036854775808", "9223372036854775808", false},
        {"9223372036854775852", "9223372036854775852", false},
        {"18446744073709551615", "18446744073709551615", false},
        {"+18446744073709551615", "18446744073709551615", false},
        {"0xFFFFFFFFFFFFFFFF", "18446744073709551615", false},
        {"-0x8000000000000000", "-9223372036854775808", true},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.text);
        CFHolder n(ParseText(Doc(std::string("<integer>") + row.text + "</integer>")));
        ASSERT_TRUE(n);
        SInt64 value = 0;
        EXPECT_EQ(CFNumberGetValue((CFNumberRef)n.ref, kCFNumberSInt64Type, &value),
                  row.fitsSInt64);
        // The text must match to the last digit, which rules out a detour through double: between
        // 2^63 and 2^64 doubles are 2048 apart, so 9223372036854775852 (2^63 + 44) would become
        // 9223372036854775808.
        EXPECT_EQ(WriteText(n.ref), Doc(std::string("<integer>") + row.written + "</integer>"));
        CFHolder back(ParseText(WriteText(n.ref)));
        EXPECT_TRUE(back && CFEqual(back.ref, n.ref));
    }
}

TEST(CFPropertyList, ValuesOutliveTheDocumentTheyCameFrom) {
    // The reader carves small objects from shared slabs: a value kept after
    // the rest of its document is released must keep its own content.
    std::string body = "<array>";
    for (int i = 0; i < 5000; i++) {
        body += "<dict><key>name" + std::to_string(i) + "</key><string>value " + std::to_string(i) +
                "</string><key>n</key><integer>" + std::to_string(i) +
                "</integer><key>at</key><date>2020-01-01T00:00:00Z</date></dict>";
    }
    body += "</array>";
    CFHolder doc(ParseText(Doc(body)));
    ASSERT_TRUE(doc);
    const int kKept[] = {0, 1, 2500, 4999};
    CFTypeRef kept[4];
    for (int k = 0; k < 4; k++) {
        // The array only lends its elements; the extra retain is what keeps these four
        // dictionaries alive past the reset.
        kept[k] = CFRetain(CFArrayGetValueAtIndex((CFArrayRef)doc.ref, kKept[k]));
    }
    doc.reset(NULL);
    // Reuse the freed memory, then check what was kept.
    CFHolder other(ParseText(Doc(body)));
    ASSERT_TRUE(other);
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(kKept[k]);
        std::string i = std::to_string(kKept[k]);
        CFDictionaryRef d = (CFDictionaryRef)kept[k];
        ASSERT_EQ(CFDictionaryGetCount(d), 3);
        CFHolder name(Str(("name" + i).c_str()));
        CFTypeRef value = CFDictionaryGetValue(d, name.ref);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(StringText((CFStringRef)value), "value " + i);
        // Starts at -1 so that a failed read cannot pass for entry 0.
        SInt64 n = -1;
        CFNumberGetValue((CFNumberRef)CFDictionaryGetValue(d, CFSTR("n")), kCFNumberSInt64Type, &n);
        EXPECT_EQ(n, kKept[k]);
        CFRelease(kept[k]);
    }
}

TEST(CFPropertyList, ExternalDTDIsNeverFetched) {
    // /dev/zero would never end if it were read.
    const char *const kDocs[] = {
        "<!DOCTYPE plist SYSTEM \"/dev/zero\"><plist version=\"1.0\"><true/></plist>",
        "<!DOCTYPE plist PUBLIC \"-//x//y//EN\" \"file:///dev/zero\"><plist><true/></plist>",
    };
    for (const char *doc : kDocs) {
        SCOPED_TRACE(doc);
        CFHolder v(ParseText(doc));
        // The shared true constant proves that the document was parsed and not refused: a DOCTYPE
        // with an external identifier is accepted, and the identifier ignored.
        EXPECT_EQ(v.ref, kCFBooleanTrue);
    }
}

TEST(CFPropertyList, MalformedDocumentsGiveNull) {
    // Entity a is ten letters and each later one repeats its predecessor ten times, so b is 100
    // and i, the ninth, would expand to 10^9 characters from a few hundred bytes of text.
    std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY a \"aaaaaaaaaa\">\n"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">\n"
        "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">\n"
        "<!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">\n"
        "]>\n<plist version=\"1.0\"><string>&i;</string></plist>\n";
    // Some rows sit right at a limit: 18446744073709551616 is 2^64 and -9223372036854775809 is
    // -2^63 - 1, each one past the accepted integers. In AB== the second character leaves four
    // unused bits, 0001, which have to be zero.
    const struct {
        const char *name;
        // A std::string, because the NUL row holds a zero byte inside its text and passes its
        // length explicitly: 8 + 3 + 9 = 20.
        std::string doc;
    } kRows[] = {
        {"empty document", ""},
        {"only declaration", "<?xml version=\"1.0\"?>"},
        {"empty plist", Doc("")},
        {"two values", Doc("<true/><false/>")},
        {"unbalanced", Doc("<dict><key>a</key><string>b</string>")},
        {"mismatched tags", Doc("<array></dict>")},
        {"unknown element", Doc("<set/>")},
        {"root not plist", "<dict/>"},
        {"nested plist", Doc("<plist><true/></plist>")},
        {"bad plist version", "<plist version=\"2.0\"><true/></plist>"},
        {"attribute on value", Doc("<string id=\"1\">x</string>")},
        {"text in dict", Doc("<dict>x<key>a</key><true/></dict>")},
        {"text in array", Doc("<array>1</array>")},
        {"text in plist", "<plist version=\"1.0\">x<true/></plist>"},
        {"text in true", Doc("<true>yes</true>")},
        {"element in string", Doc("<string><true/></string>")},
        {"key outside dict", Doc("<array><key>a</key></array>")},
        {"key at top", Doc("<key>a</key>")},
        {"key without value", Doc("<dict><key>a</key></dict>")},
        {"two keys", Doc("<dict><key>a</key><key>b</key><true/></dict>")},
        {"value without key", Doc("<dict><true/></dict>")},
        {"duplicate key", Doc("<dict><key>a</key><true/><key>a</key><false/></dict>")},
        {"integer too large", Doc("<integer>18446744073709551616</integer>")},
        {"hexadecimal too large", Doc("<integer>0x10000000000000000</integer>")},
        {"integer too small", Doc("<integer>-9223372036854775809</integer>")},
        {"integer junk", Doc("<integer>12a</integer>")},
        {"integer empty", Doc("<integer></integer>")},
        {"integer fraction", Doc("<integer>1.5</integer>")},
        {"real junk", Doc("<real>1.5.2</real>")},
        {"real empty", Doc("<real/>")},
        {"real out of range", Doc("<real>1e999</real>")},
        {"base64 bad char", Doc("<data>AA*A</data>")},
        {"base64 truncated", Doc("<data>AAA</data>")},
        {"base64 data after pad", Doc("<data>AA==AAAA</data>")},
        {"base64 too much pad", Doc("<data>A===</data>")},
        {"base64 nonzero pad bits", Doc("<data>AB==</data>")},
        {"date no Z", Doc("<date>2020-01-01T00:00:00</date>")},
        {"date bad month", Doc("<date>2020-13-01T00:00:00Z</date>")},
        {"date Feb 30", Doc("<date>2021-02-29T00:00:00Z</date>")},
        {"date bad hour", Doc("<date>2020-01-01T24:00:00Z</date>")},
        {"date short", Doc("<date>2020-01-01</date>")},
        {"invalid UTF-8", Doc("<string>\xC3\x28</string>")},
        {"overlong UTF-8", Doc("<string>\xC0\xAF</string>")},
        {"encoded surrogate", Doc("<string>\xED\xA0\x80</string>")},
        {"NUL byte", Doc(std::string("<string>a\0b</string>", 20))},
        {"NUL character reference", Doc("<string>&#0;</string>")},
        {"declared UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><true/></plist>"},
        {"declared Latin-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>\xE9</string></plist>"},
        {"UTF-16 document with BOM", Utf16("<plist version=\"1.0\"><string>hi</string></plist>")},
        {"billion laughs", laughs},
        {"internal subset without entities",
         "<!DOCTYPE plist [ <!ELEMENT plist ANY> ]><plist><true/></plist>"},
        {"external entity",
         "<!DOCTYPE plist [ <!ENTITY x SYSTEM \"file:///etc/passwd\"> ]>"
         "<plist><string>&x;</string></plist>"},
        {"undeclared entity", Doc("<string>&x;</string>")},
        {"other doctype", "<!DOCTYPE html><plist><true/></plist>"},
        {"element after plist", Doc("<true/>") + "<plist><true/></plist>"},
        {"text after plist", Doc("<true/>") + "junk"},
        {"truncated", Doc("<string>abc").substr(0, 150)},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        CFDataRef data = CFDataCreate(NULL, (const UInt8 *)row.doc.data(), (CFIndex)row.doc.size());
        // NULL at the start, so the later check proves that the reader stored a message. The
        // message belongs to the caller.
        CFStringRef error = NULL;
        CFTypeRef v = CFPropertyListCreateFromXMLData(NULL, data, kCFPropertyListImmutable, &error);
        EXPECT_EQ(v, nullptr);
        EXPECT_NE(error, nullptr);
        if (getenv("CF_TEST_VERBOSE") && error != NULL)
            printf("%s: %s\n", row.name, StringText(error).c_str());
        if (v != NULL) CFRelease(v);
        if (error != NULL) CFRelease(error);
        CFRelease(data);
    }
}

TEST(CFPropertyList, NestingLimit) {
    // Puts arrays at even levels and dictionaries at odd ones: nested(3) is array, dict with key
    // k, array, then true. Closing tags are added from the innermost level outwards.
    auto nested = [](int levels) {
        std::string body;
        for (int i = 0; i < levels; i++) body += i % 2 ? "<dict><key>k</key>" : "<array>";
        body += "<true/>";
        for (int i = levels - 1; i >= 0; i--) body += i % 2 ? "</dict>" : "</array>";
        return Doc(body);
    };
    // 128 containers around the leaf are the deepest accepted nesting, and one more is refused.
    // The writer must accept the same depth, or the round trip below would fail.
    CFHolder ok(ParseText(nested(128)));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(CFEqual(ok.ref, CFHolder(ParseText(WriteText(ok.ref))).ref));
    EXPECT_FALSE(CFHolder(ParseText(nested(129))));
    // Far deeper than any stack: refused at the limit, in bounded work.
    std::string deep = std::string(kHead);
    for (int i = 0; i < 200000; i++) deep += "<array>";
    EXPECT_FALSE(CFHolder(ParseText(deep)));
}

TEST(CFPropertyList, ErrorStringAndReuse) {
    CFDataRef data = CFDataCreate(NULL, (const UInt8 *)"<plist><set/></plist>", 21);
    CFStringRef error = NULL;
    EXPECT_EQ(CFPropertyListCreateFromXMLData(NULL, data, 0, &error), nullptr);
    ASSERT_NE(error, nullptr);
    // Only part of the message is compared, so its other wording may change.
    EXPECT_NE(StringText(error).find("unknown element"), std::string::npos);
    CFRelease(error);
    CFRelease(data);
}
