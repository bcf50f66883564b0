// Test programs: a caller that starves the privileged side by one resource
// limit, set (soft and hard) just before the request. "KIND:VALUE" with KIND
// one of data, as, stack, nofile, nproc, fsize; a bare number is data.
#pragma once

#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

// False for a spec it cannot parse or a limit the kernel refused.
inline bool StarveLimit(const char *spec) {
    struct Kind {
        const char *name;
        int resource;
    };
    static const Kind kKinds[] = {{"data", RLIMIT_DATA},   {"as", RLIMIT_AS},
                                  {"stack", RLIMIT_STACK}, {"nofile", RLIMIT_NOFILE},
                                  {"nproc", RLIMIT_NPROC}, {"fsize", RLIMIT_FSIZE}};
    int resource = RLIMIT_DATA;
    const char *colon = strchr(spec, ':');
    if (colon != NULL) {
        resource = -1;
        for (const Kind &kind : kKinds) {
            if (std::string(spec, (size_t)(colon - spec)) == kind.name) resource = kind.resource;
        }
        if (resource < 0) return false;
        spec = colon + 1;
    }
    char *end = NULL;
    unsigned long long value = strtoull(spec, &end, 10);
    if (end == spec || *end != 0) return false;
    if (resource == RLIMIT_DATA || resource == RLIMIT_AS) {
        // Freed heap stays ours, so the caller's own side still finds memory.
        (void)mallopt(M_MMAP_THRESHOLD, 64 << 20);
        (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
        free(malloc(16 << 20));
    }
    struct rlimit limit = {(rlim_t)value, (rlim_t)value};
    return setrlimit(resource, &limit) == 0;
}
