#include "TrelAssert.h"

#include <stdio.h>
#include <stdlib.h>

void TrelAssertFailed(const char *file, unsigned line, const char *expression) {
    fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expression);
    fflush(stderr);
    abort();
}
