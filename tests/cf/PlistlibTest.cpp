// One table of documents checked both ways against Python's plistlib:
// plistlib's output (which carries a DOCTYPE) parses to the expected objects,
// and our output of those objects (which carries none) loads in plistlib and
// in libplist (plistutil) to the same values (types compared too).
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "TestUtil.h"

namespace {

// Runs `python3 script args` and returns its standard output; status: exit code.
std::string RunPython(const std::string &script, const std::string &args, int *status) {
    // mkstemp replaces the X characters in place, so the path has to be a writable array rather
    // than a string literal.
    char path[] = "/tmp/cf_plistlib_XXXXXX";
    int fd = mkstemp(path);
    // The early returns leave status untouched, so the caller has to set it to a failing value
    // beforehand or check the output as well.
    if (fd < 0) return "";
    if (write(fd, script.data(), script.size()) != (ssize_t)script.size()) {
        close(fd);
        unlink(path);
        return "";
    }
    close(fd);
    // The command goes through a shell and args is not quoted, so it must not contain spaces or
    // shell characters. The test passes only a directory name made by mkdtemp.
    std::string command = "python3 " + std::string(path) + " " + args;
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    if (p != NULL) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        // The output has been read to its end by now, so the script can't be stuck on a full pipe.
        // pclose waits for it and gives a wait status, which still has to be decoded; a script
        // ended by a signal is reported as -1.
        int rc = pclose(p);
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    unlink(path);
    return out;
}

// Python treats True, 1 and 1.0 as equal, so canon pairs each plain value with its type name to
// tell them apart. Dictionary entries are sorted because their order doesn't matter here, while
// lists keep theirs.
const char kPrelude[] =
    "import datetime, plistlib, sys\n"
    "def canon(v):\n"
    "    if isinstance(v, dict):\n"
    "        return ('dict', sorted((k, canon(x)) for k, x in v.items()))\n"
    "    if isinstance(v, list):\n"
    "        return ('array', [canon(x) for x in v])\n"
    "    return (type(v).__name__, v)\n";

CFAbsoluteTime At(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, whatever the local time zone. 978307200 is the number of
    // seconds from 1970 to the start of 2001, so At(2001, 1, 1, 0, 0, 0) gives 0 and earlier dates
    // are negative.
    return (double)timegm(&tm) - 978307200.0;
}

// Takes over the caller's reference to each item: the array retains it and the original is
// released. Objects can thus be created right in the argument list, and the caller owns only the
// result.
CFTypeRef Array(std::initializer_list<CFTypeRef> items) {
    CFMutableArrayRef a = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    for (CFTypeRef v : items) {
        CFArrayAppendValue(a, v);
        CFRelease(v);
    }
    return a;
}

// Follows the same ownership rule as Array for the values, and makes the keys itself from UTF-8
// text. Nested calls to Array and Dict therefore leave a single object to release, the outermost
// one.
CFTypeRef Dict(std::initializer_list<std::pair<const char *, CFTypeRef>> items) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (const auto &kv : items) {
        CFStringRef k = Str(kv.first);
        CFDictionarySetValue(d, k, kv.second);
        CFRelease(k);
        CFRelease(kv.second);
    }
    return d;
}

// The length comes from the string object, not from a terminator, so zero bytes inside the data
// are kept.
CFTypeRef Bytes(const std::string &s) {
    return CFDataCreate(NULL, (const UInt8 *)s.data(), (CFIndex)s.size());
}

// A file that can't be opened gives the same empty string as an empty file; the test notices
// either one when it looks for the DOCTYPE.
std::string ReadFile(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
}

// It returns nothing because the ASSERT macros need a void function. A failed one leaves only this
// function, so the test itself goes on.
void WriteFile(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fclose(f);
}

// build makes a new object on each call, and its caller has to release it. It is a std::function
// because one row's lambda captures a string, which a plain function pointer can't do.
struct Row {
    const char *name;
    const char *python;  // the value as a Python expression
    std::function<CFTypeRef()> build;
};

}  // namespace

TEST(CFPlistlib, DocumentsAgreeBothWays) {
    // The chunk is repeated to 180 bytes. Its length of 9 is given because it starts with a zero
    // byte, and the literal is split after \x01 because the b that follows would count as a hex
    // digit.
    std::string binary;
    for (int i = 0; i < 20; i++)
        binary += std::string(
            "\x00\x01"
            "binary\xff",
            9);
    // The Python text and build of a row have to describe the same value, including its type.
    // Backslashes are doubled in the Python text so that Python, not the C++ compiler, resolves
    // those escapes.
    const Row kRows[] = {
        {"string", "'hello'", [] { return (CFTypeRef)Str("hello"); }},
        {"escapes and non-ASCII", "'a & b < c > d \"q\" \\u00e9 \\u20ac \\U0001F600 \\t\\n'",
         [] {
             return (CFTypeRef)Str(
                 "a & b < c > d \"q\" \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \t\n");
         }},
        {"empty string", "''", [] { return (CFTypeRef)Str(""); }},
        {"integers", "[0, 1, -1, 2**31, -2**63, 2**63 - 1]",
         [] {
             return Array({Int64(0), Int64(1), Int64(-1), Int64(1LL << 31), Int64(INT64_MIN),
                           Int64(INT64_MAX)});
         }},
        // The platform writes unsigned 64-bit values as they are (a sample in
        // plistlib's own tests holds the second one).
        {"unsigned integers", "[2**63, 9223372036854775852, 2**64 - 1]",
         [] {
             return Array({TrelNumberCreateUInt64(NULL, 1ULL << 63),
                           TrelNumberCreateUInt64(NULL, 9223372036854775852ULL),
                           TrelNumberCreateUInt64(NULL, UINT64_MAX)});
         }},
        {"reals", "[0.5, -1e-300, 1.7976931348623157e308, 3.0, 0.1, float('inf')]",
         [] {
             // 3.0 has to stay a real when written. CFEqual also accepts the integer 3, so only
             // the type names compared in Python would show that loss.
             return Array({Double(0.5), Double(-1e-300), Double(1.7976931348623157e308),
                           Double(3.0), Double(0.1), Double(INFINITY)});
         }},
        {"booleans", "[True, False]",
         [] {
             // Array releases these two without a retain of their own, which the constant Booleans
             // ignore.
             return Array({(CFTypeRef)kCFBooleanTrue, (CFTypeRef)kCFBooleanFalse});
         }},
        {"data wrapped over lines", "b'\\x00\\x01binary\\xff' * 20",
         [binary] { return Bytes(binary); }},
        {"empty data", "b''", [] { return Bytes(""); }},
        {"data of every byte, several times", "[bytes(range(256)) * 4, b'tail']",
         [] {
             // 1024 bytes run through all 256 byte values four times, the same content as the
             // Python expression.
             std::string every;
             for (int i = 0; i < 1024; i++) every += (char)(i % 256);
             return Array({Bytes(every), Bytes("tail")});
         }},
        {"date", "datetime.datetime(2026, 12, 16, 14, 30, 5)",
         [] { return (CFTypeRef)CFDateCreate(NULL, At(2026, 12, 16, 14, 30, 5)); }},
        {"old date", "datetime.datetime(1901, 2, 28, 23, 59, 59)",
         [] { return (CFTypeRef)CFDateCreate(NULL, At(1901, 2, 28, 23, 59, 59)); }},
        {"daemon description",
         "{'Label': 'com.example.d', 'ProgramArguments': ['/bin/echo', 'hi'], "
         "'KeepAlive': {'SuccessfulExit': False}, 'Nice': 5, 'Throttle': 2.5}",
         [] {
             return Dict({{"Label", Str("com.example.d")},
                          {"ProgramArguments", Array({Str("/bin/echo"), Str("hi")})},
                          {"KeepAlive", Dict({{"SuccessfulExit", kCFBooleanFalse}})},
                          {"Nice", Int64(5)},
                          {"Throttle", Double(2.5)}});
         }},
        {"empty containers", "{'a': [], 'd': {}, 'n': [[], [{}]]}",
         [] {
             return Dict(
                 {{"a", Array({})}, {"d", Dict({})}, {"n", Array({Array({}), Array({Dict({})})})}});
         }},
        {"non-ASCII keys", "{'caf\\u00e9': 1, '\\U0001F600': 2, '&<>': 3}",
         [] {
             return Dict(
                 {{"caf\xC3\xA9", Int64(1)}, {"\xF0\x9F\x98\x80", Int64(2)}, {"&<>", Int64(3)}});
         }},
    };
    const size_t kCount = sizeof kRows / sizeof kRows[0];
    // Two Python runs for the whole table (starting Python is the slow part).
    char dir[] = "/tmp/cf_plistlib_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The same list text goes into both scripts, so index i means the same row in Python, in the
    // file names and in kRows.
    std::string values = "values = [\n";
    for (const Row &row : kRows) values += "    " + std::string(row.python) + ",\n";
    values += "]\n";
    // It starts as a failure, so a first script that could not even be written to disk doesn't
    // pass for a success.
    int status = -1;
    RunPython(std::string(kPrelude) + values +
                  "for i, v in enumerate(values):\n"
                  "    open('%s/theirs%d' % (sys.argv[1], i), 'wb').write(plistlib.dumps(v))\n",
              dir, &status);
    // Without the files from this run there is nothing to compare, so the test stops here.
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < kCount; i++) {
        SCOPED_TRACE(kRows[i].name);
        CFHolder expected(kRows[i].build());
        ASSERT_TRUE(expected);
        // plistlib -> us.
        std::string theirs = ReadFile(std::string(dir) + "/theirs" + std::to_string(i));
        EXPECT_NE(theirs.find("<!DOCTYPE plist"), std::string::npos);  // read, never fetched
        CFHolder parsed(ParseText(theirs));
        ASSERT_TRUE(parsed) << theirs;
        EXPECT_TRUE(CFEqual(parsed.ref, expected.ref)) << theirs;
        // us -> plistlib, checked below.
        std::string ours = WriteText(expected.ref);
        ASSERT_FALSE(ours.empty());
        WriteFile(std::string(dir) + "/ours" + std::to_string(i), ours);
    }
    // The second script prints two words per row, one for plistlib reading our file and one for
    // the same file passed through plistutil. check=True turns a plistutil failure into an
    // exception, so the script ends with a nonzero status.
    std::string verdicts =
        RunPython(std::string(kPrelude) + values +
                      "import os, subprocess\n"
                      "def verdict(got, v):\n"
                      "    return 'same' if canon(got) == canon(v) else 'differs: ' + repr(got)\n"
                      "for i, v in enumerate(values):\n"
                      "    ours = '%s/ours%d' % (sys.argv[1], i)\n"
                      "    got = plistlib.load(open(ours, 'rb'))\n"
                      "    # libplist's reader: converted to its binary form, loaded back.\n"
                      "    subprocess.run(['plistutil', '-i', ours, '-o', ours + '.bin', '-f', "
                      "'bin'], check=True)\n"
                      "    lib = plistlib.load(open(ours + '.bin', 'rb'))\n"
                      "    os.unlink(ours + '.bin')\n"
                      "    print(verdict(got, v), verdict(lib, v))\n",
                  dir, &status);
    // This check and the one on the verdicts only record a failure, so the clean-up below still
    // runs.
    EXPECT_EQ(status, 0);
    std::string expectedVerdicts;
    for (size_t i = 0; i < kCount; i++) expectedVerdicts += "same same\n";
    // Comparing the whole output also catches a script that stopped early, since its later lines
    // would be absent.
    EXPECT_EQ(verdicts, expectedVerdicts);
    // rmdir removes only an empty directory, so both files of each row go first; the script has
    // deleted its .bin files already.
    for (size_t i = 0; i < kCount; i++) {
        unlink((std::string(dir) + "/theirs" + std::to_string(i)).c_str());
        unlink((std::string(dir) + "/ours" + std::to_string(i)).c_str());
    }
    rmdir(dir);
}
