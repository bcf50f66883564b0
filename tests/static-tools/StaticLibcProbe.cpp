// Linked like the static set-user-ID programs (static PIE with their
// replacements of the C library's assertion handler and conversion-module
// loader). With no argument it checks that the conversions built into the
// library still work and that one needing a module fails cleanly; with
// "assert" it fails a C library assertion.
#undef NDEBUG  // the assertion must stay in every build type
#include <assert.h>
#include <errno.h>
#include <iconv.h>
#include <string.h>
#include <unistd.h>

namespace {

// Converts "caf\u00e9" from UTF-8 to `code`; the byte count out, or -1.
long ConvertedLength(const char *code) {
    iconv_t converter = iconv_open(code, "UTF-8");
    if (converter == (iconv_t)-1) return -1;
    char input[] = "caf\xc3\xa9";
    char output[64];
    char *in = input;
    char *out = output;
    size_t inLeft = strlen(input);
    size_t outLeft = sizeof(output);
    size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
    iconv_close(converter);
    return result == (size_t)-1 ? -1 : (long)(sizeof(output) - outLeft);
}

bool Say(const char *line) {
    return write(STDOUT_FILENO, line, strlen(line)) == (ssize_t)strlen(line);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "assert") == 0) {
        assert(argc == 3);  // fails: the line is compared with the library's own
        return 0;
    }
    bool ok = true;
    // Built in: UCS-2 and UCS-4 (UTF-16 and UTF-32 are modules).
    if (ConvertedLength("UCS-2") != 8 || ConvertedLength("UCS-4") != 16) {
        ok = false;
        (void)Say("a built-in conversion failed\n");
    }
    // Only a module converts to Latin-2: there is none to load, so it is refused.
    errno = 0;
    if (iconv_open("ISO-8859-2", "UTF-8") != (iconv_t)-1 || errno != EINVAL) {
        ok = false;
        (void)Say("a module conversion was not refused with EINVAL\n");
    }
    if (ok) (void)Say("conversions: built-in ones work, module ones are refused\n");
    return ok ? 0 : 1;
}
