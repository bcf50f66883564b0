// The assertion convention: stays in every build (NDEBUG has no effect),
// writes "<file>:<line>: failed assertion `<expression>'\n" on standard error
// in one unbuffered line (no stdio) and aborts. Preconditions, post-conditions and clean-up calls
// that must not fail are all checked with it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void TrelAssertFailed(const char *file, unsigned line, const char *expression);

#ifdef __cplusplus
}
#endif

#define TrelAssert(expression) \
    ((expression) ? (void)0 : TrelAssertFailed(__FILE_NAME__, (unsigned)__LINE__, #expression))
