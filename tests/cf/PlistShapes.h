// Property-list documents of about 1 MiB in the shapes the tool must serve
// (used by the memory test and the benchmark), laid out as Python's plistlib
// writes them but without a DOCTYPE, as this layer writes them.
// Deterministic: the same bytes every run.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace plist_shapes {

// The common start of a document. It leaves the plist element open, so whoever uses it has to add
// one value and the closing tag.
inline const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n";

const size_t kBodyLimit = 1048576;  // largest request body the transport accepts

// A small xorshift generator with a fixed seed. The state must never be 0, since shifts and XORs
// would then yield 0 forever.
struct Rng {
    uint64_t s = 0x9E3779B97F4A7C15ULL;
    uint64_t Next() {
        // The shift amounts and their order define the sequence; changing them changes the bytes
        // of each document that draws from it.
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// Wraps items (each produced by `item`) in <open> ... <close> until the
// document would pass `limit` bytes.
template <typename F>
std::string Fill(const char *open, const char *close, size_t limit, F item) {
    std::string doc = kHead;
    doc += open;
    // The closing tags are prepared first so that their size counts in the limit check, which
    // keeps the finished document at or below limit.
    std::string tail = std::string(close) + "</plist>\n";
    // A new generator for each document keeps its bytes independent of which documents were built
    // before.
    Rng rng;
    for (size_t i = 0;; i++) {
        // The item that no longer fits has been generated already and is dropped whole, so the
        // document is never cut inside an element. Items must not stay empty, or the loop would
        // not end.
        std::string next = item(i, rng);
        if (doc.size() + next.size() + tail.size() > limit) break;
        doc += next;
    }
    return doc + tail;
}

inline std::string Num(long long v) {
    return std::to_string(v);
}

// Keys are all different, so the parsed dictionary keeps every entry, while values repeat after
// 97: entry 100 has key k100 and value v3.
inline std::string DictEntries(size_t limit) {
    return Fill("<dict>\n", "</dict>\n", limit, [](size_t i, Rng &) {
        return "\t<key>k" + Num((long long)i) + "</key>\n\t<string>v" + Num((long long)i % 97) +
               "</string>\n";
    });
}

inline std::string Integers(size_t limit) {
    return Fill("<array>\n", "</array>\n", limit, [](size_t, Rng &rng) {
        // The arithmetic shift by 0 to 62 bits spreads the numbers over all lengths and keeps the
        // sign; a shift by 62 leaves only -2 to 1. Two draws are used, the value first, as C++17
        // evaluates the left operand of a shift before the right one.
        int64_t v = (int64_t)rng.Next() >> (rng.Next() % 63);
        return "\t<integer>" + Num((long long)v) + "</integer>\n";
    });
}

// The densest form: no white space at all.
inline std::string Booleans(size_t limit) {
    // Every third item, starting with the first, is false: false, true, true, false and so on.
    return Fill("<array>", "</array>\n", limit,
                [](size_t i, Rng &) { return std::string(i % 3 ? "<true/>" : "<false/>"); });
}

inline std::string LongStrings(size_t limit) {
    return Fill("<array>\n", "</array>\n", limit, [](size_t i, Rng &rng) {
        std::string s = "\t<string>";
        // The pieces mix plain ASCII, escaped entities, UTF-8 sequences of two, three and four
        // bytes, and a line break. The euro sign is split from its 5 because a hex escape would
        // otherwise swallow the digit.
        static const char *const kPieces[] = {"plain words ",
                                              "&amp; ",
                                              "&lt;tag&gt; ",
                                              "caf\xC3\xA9 ",
                                              "\xE2\x82\xAC"
                                              "5 ",
                                              "\xF0\x9F\x98\x80 ",
                                              "\"quoted\" ",
                                              "line\n"};
        // The target grows from 2000 to 3999 bytes and then starts over. It counts the opening tag
        // and the escaped form, and the last piece may run past it because pieces are added whole.
        size_t length = 2000 + i % 2000;
        while (s.size() < length) s += kPieces[rng.Next() % 8];
        return s + "</string>\n";
    });
}

inline std::string Base64Data(size_t limit) {
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return Fill("<array>\n", "</array>\n", limit, [](size_t, Rng &rng) {
        std::string s = "\t<data>\n";
        for (int line = 0; line < 200; line++) {  // 200 lines of 76: 11,400 bytes each
            s += "\t";
            // 76 is a multiple of 4, so each line is complete base64 for 57 bytes and the element
            // needs no padding at its end.
            for (int c = 0; c < 76; c++) s += kB64[rng.Next() % 64];
            s += "\n";
        }
        return s + "\t</data>\n";
    });
}

// Builds one dictionary with nested containers and most value types. The index decides the names
// and RunAtLoad (true for odd i); the three random numbers are drawn in separate statements, so
// their order is fixed.
inline std::string Daemon(size_t i, Rng &rng) {
    std::string n = Num((long long)i);
    std::string s = "\t<dict>\n";
    s += "\t\t<key>Label</key>\n\t\t<string>com.example.daemon" + n + "</string>\n";
    s += "\t\t<key>ProgramArguments</key>\n\t\t<array>\n";
    s += "\t\t\t<string>/usr/local/libexec/daemon" + n + "</string>\n";
    s += "\t\t\t<string>--config</string>\n\t\t\t<string>/etc/daemon" + n + ".conf</string>\n";
    s += "\t\t\t<string>--verbose</string>\n\t\t</array>\n";
    s += "\t\t<key>RunAtLoad</key>\n\t\t<" + std::string(i % 2 ? "true" : "false") + "/>\n";
    s += "\t\t<key>KeepAlive</key>\n\t\t<dict>\n\t\t\t<key>SuccessfulExit</key>\n\t\t\t<false/>\n";
    s += "\t\t\t<key>NetworkState</key>\n\t\t\t<true/>\n\t\t</dict>\n";
    s += "\t\t<key>Nice</key>\n\t\t<integer>" + Num((long long)(rng.Next() % 20)) + "</integer>\n";
    s += "\t\t<key>StartInterval</key>\n\t\t<integer>" + Num((long long)(rng.Next() % 86400)) +
         "</integer>\n";
    s += "\t\t<key>EnvironmentVariables</key>\n\t\t<dict>\n";
    s += "\t\t\t<key>PATH</key>\n\t\t\t<string>/usr/bin:/bin:/usr/sbin:/sbin</string>\n";
    s += "\t\t\t<key>LANG</key>\n\t\t\t<string>en_US.UTF-8</string>\n\t\t</dict>\n";
    s += "\t\t<key>StandardOutPath</key>\n\t\t<string>/var/log/daemon" + n + ".log</string>\n";
    s += "\t\t<key>ThrottleInterval</key>\n\t\t<real>" + Num((long long)(rng.Next() % 100)) +
         ".5</real>\n";
    s += "\t</dict>\n";
    return s;
}

inline std::string Daemons(size_t limit) {
    return Fill("<array>\n", "</array>\n", limit,
                [](size_t i, Rng &rng) { return Daemon(i, rng); });
}

// Nothing but empty containers: the most objects a body can ask for.
inline std::string EmptyContainers(size_t limit, const char *item) {
    // The line is built once and captured by reference, which is fine because Fill runs the lambda
    // before this function returns. For an empty dictionary a line is 9 bytes, so a 1 MiB document
    // holds 116,498 of them.
    std::string line = std::string("\t") + item + "\n";
    return Fill("<array>\n", "</array>\n", limit, [&line](size_t, Rng &) { return line; });
}

// One typical request of about 1 KiB.
inline std::string Request() {
    // This document is put together by hand, not through Fill, so no limit is applied and the
    // closing tags are written out at the end.
    std::string s = kHead;
    s += "<dict>\n\t<key>CommandName</key>\n\t<string>load</string>\n";
    s += "\t<key>DaemonPList</key>\n\t<string>com.example.backupd</string>\n";
    s += "\t<key>Options</key>\n\t<dict>\n";
    s += "\t\t<key>Arguments</key>\n\t\t<array>\n\t\t\t<string>--foreground</string>\n"
         "\t\t\t<string>--log-level=debug</string>\n\t\t\t<string>--config=/etc/backupd.conf"
         "</string>\n\t\t</array>\n";
    s += "\t\t<key>Nice</key>\n\t\t<integer>5</integer>\n";
    s += "\t\t<key>Timeout</key>\n\t\t<real>30.5</real>\n";
    s += "\t\t<key>RunAtLoad</key>\n\t\t<true/>\n";
    // The base64 text is broken over two indented lines, so the reader has to skip white space
    // inside it.
    s += "\t\t<key>Token</"
         "key>\n\t\t<data>\n\t\tAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKiss\n"
         "\t\tLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZ\n\t\t</data>\n";
    s += "\t\t<key>Requested</key>\n\t\t<date>2026-12-16T14:00:00Z</date>\n";
    s += "\t\t<key>Comment</key>\n\t\t<string>Nightly backup of /Users &amp; /Library "
         "(caf\xC3\xA9 \xE2\x82\xAC)</string>\n";
    s += "\t</dict>\n";
    s += "\t<key>com.corvane.hsq.Tessaline.TrelSec.ErrorNumber</key>\n\t<integer>0</integer>\n";
    s += "</dict>\n</plist>\n";
    return s;
}

// make is a plain function pointer, so the lambdas in All can't capture anything and each has its
// limit written into its body.
struct Shape {
    const char *name;
    std::string (*make)();
};

// The table is built on the first call and lives until the program ends, so the returned reference
// and the shapes in it stay valid. Documents are not stored: each make call builds a new one.
inline const std::vector<Shape> &All() {
    static const std::vector<Shape> kShapes = {
        {"dict_entries", [] { return DictEntries(kBodyLimit); }},
        {"integers", [] { return Integers(kBodyLimit); }},
        {"booleans", [] { return Booleans(kBodyLimit); }},
        {"long_strings", [] { return LongStrings(kBodyLimit); }},
        {"base64_data", [] { return Base64Data(kBodyLimit); }},
        {"daemons", [] { return Daemons(kBodyLimit); }},
        {"empty_dicts", [] { return EmptyContainers(kBodyLimit, "<dict/>"); }},
        {"empty_arrays", [] { return EmptyContainers(kBodyLimit, "<array/>"); }},
        {"request_1k", [] { return Request(); }},
    };
    return kShapes;
}

}  // namespace plist_shapes
