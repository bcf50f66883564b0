// Two entry points of the static C library, replaced in the static
// set-user-ID programs so that no code able to load a shared object is linked
// into them.
//
// The static C library reaches its dynamic loader (dlopen and the rest)
// through one path: the character-set conversions load their modules as
// shared objects. Every static program links those conversions, a program
// that does nothing included: the start-up code refers to the C library's
// assertion handler, which translates its message through the message
// catalogue, and malloc refers to fprintf, whose wide-character directives
// convert. Neither can be avoided from here, so the path is cut at its two
// ends:
// - the assertion handler below writes the library's own line without the
//   catalogue or stdio (the bytes are the C library's, untranslated);
// - the conversion modules' loader below finds no module. The conversions
//   then have only the ones built into the library (ASCII, UTF-8, UCS-2,
//   UCS-4), which are all a program in the C locale ever uses; asking for
//   another (iconv_open) fails with EINVAL, as when the module is missing.
//   These programs never convert: they run in the C locale and call no
//   iconv.
// tests/static-tools checks that the dynamic loader stays out.
#include <errno.h>
#include <stdlib.h>

#include "DiagnosticLine.h"

extern "C" {

// The C library's declaration (from its assert.h, which declares nothing
// when NDEBUG is defined).
[[noreturn]] void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                const char *function) noexcept;

// "<program>: <file>:<line>: <function>: Assertion `<expression>' failed.\n",
// then abort(), as the C library does.
void __assert_fail(const char *assertion, const char *file, unsigned int line,
                   const char *function) noexcept {
    DiagnosticLine text;
    DiagnosticLineBegin(&text, 2);
    if (program_invocation_short_name[0] != 0) {
        DiagnosticLineAddText(&text, program_invocation_short_name);
        DiagnosticLineAddText(&text, ": ");
    }
    DiagnosticLineAddText(&text, file);
    DiagnosticLineAddText(&text, ":");
    DiagnosticLineAddUnsigned(&text, line);
    DiagnosticLineAddText(&text, ": ");
    if (function != NULL) {
        DiagnosticLineAddText(&text, function);
        DiagnosticLineAddText(&text, ": ");
    }
    DiagnosticLineAddText(&text, "Assertion `");
    DiagnosticLineAddText(&text, assertion);
    DiagnosticLineAddText(&text, "' failed.\n");
    DiagnosticLineWrite(&text);
    abort();
}

// The C library's own record of a loaded module; never made here.
struct __gconv_loaded_object;

// No conversion module is ever loaded: the caller treats NULL as a module
// that could not be opened.
struct __gconv_loaded_object *__gconv_find_shlib(const char *name) {
    (void)name;
    return NULL;
}

// Only ever given what __gconv_find_shlib returned, and that is never a module.
void __gconv_release_shlib(struct __gconv_loaded_object *handle) {
    (void)handle;
}

}  // extern "C"
