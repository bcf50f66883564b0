// UpTime alone in its own file: a test program that defines UpTime itself
// (to make probe-file names it can predict) keeps this one out of its link.
#include <time.h>

#include "CoreServices.h"

namespace {
AbsoluteTime gLastUpTime = 0;  // one thread per process
}

AbsoluteTime UpTime(void) {
    struct timespec now;
    AbsoluteTime result = gLastUpTime + 1;
    if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
        AbsoluteTime nanoseconds =
            (AbsoluteTime)now.tv_sec * 1000000000u + (AbsoluteTime)now.tv_nsec;
        if (nanoseconds > gLastUpTime) result = nanoseconds;
    }
    // Strictly increasing, so that two calls never give the same probe name.
    gLastUpTime = result;
    return result;
}
