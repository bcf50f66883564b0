// The number of descriptors open in this process, for tests and fuzz targets
// that check nothing leaks. Header-only: the fuzz build has no test library.
#pragma once

#include <dirent.h>
#include <stdlib.h>

// Counted from /proc/self/fd, less the listing's own descriptor.
inline int OpenDescriptorCount() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL) abort();
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}
