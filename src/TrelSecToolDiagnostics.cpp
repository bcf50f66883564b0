/*
 * Swaps descriptor 2 for an in-memory file, then hands the captured text back as a string that can
 * be filtered down to its non-routine lines. Begin and End are a pair sharing one collector: Begin
 * stores a duplicate of the old standard error and the file in it, and End uses both to restore
 * and read back. The filter works on text alone and touches no descriptor.
 */
#include "TrelSecToolDiagnostics.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SystemCalls.h"
#include "TrelAssert.h"

namespace {

// What the tool's start-up reports on every run.
const char *const kRoutinePrefixes[] = {"skipping ", "nice return value "};

// The line is not zero-terminated, so its length is checked before the prefix is compared.
bool IsRoutineLine(const char *line, size_t length) {
    for (const char *prefix : kRoutinePrefixes) {
        size_t prefixLength = strlen(prefix);
        if (length >= prefixLength && memcmp(line, prefix, prefixLength) == 0) return true;
    }
    return false;
}

}  // namespace

void TrelSecBeginCollectingDiagnostics(TrelSecDiagnosticsCollector *collector) {
    TrelAssert(collector != NULL);
    collector->savedStderr = -1;
    collector->memoryFile = memfd_create("tessaline-tool-stderr", MFD_CLOEXEC);
    if (collector->memoryFile < 0) return;  // the lines then go straight to standard error
    // The duplicate gets number 3 or higher, clear of the standard descriptors, and closes on
    // exec; descriptor 2, set by dup2, stays open across exec, so started programs write into the
    // file.
    collector->savedStderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (collector->savedStderr < 0 || dup2(collector->memoryFile, 2) != 2) {
        if (collector->savedStderr >= 0) SysCloseOwned(&collector->savedStderr);
        SysCloseOwned(&collector->memoryFile);
    }
}

OSStatus TrelSecEndCollectingDiagnostics(TrelSecDiagnosticsCollector *collector, char **lines) {
    TrelAssert(collector != NULL);
    TrelAssert(lines != NULL);
    TrelAssert(*lines == NULL);
    struct stat info;
    size_t size = 0;
    size_t moved = 0;
    char *copy = NULL;

    if (collector->savedStderr >= 0) {
        // Standard error comes back first, so that nothing said below is lost.
        (void)dup2(collector->savedStderr, 2);
        SysCloseOwned(&collector->savedStderr);
        if (fstat(collector->memoryFile, &info) == 0 && info.st_size > 0)
            size = (size_t)info.st_size;
    }
    copy = (char *)malloc(size + 1);
    if (copy != NULL && size > 0) {
        // The tool's writes moved the shared offset to the end: read from the start.
        if (lseek(collector->memoryFile, 0, SEEK_SET) == 0) {
            (void)SysReadFully(collector->memoryFile, copy, size, &moved);
        }
    }
    if (collector->memoryFile >= 0) SysCloseOwned(&collector->memoryFile);
    if (copy == NULL) return memFullErr;
    // Terminated after the bytes really read, so a failed or short read still gives a valid
    // string.
    copy[moved] = 0;
    *lines = copy;
    return noErr;
}

OSStatus TrelSecCopyImportantDiagnostics(const char *lines, char **important) {
    TrelAssert(lines != NULL);
    TrelAssert(important != NULL);
    TrelAssert(*important == NULL);
    size_t length = strlen(lines);
    // Only an unterminated last line grows, by one newline: "abc" needs 3 + 1 bytes plus the final
    // zero.
    char *kept = (char *)malloc(length + 2);
    size_t used = 0;

    if (kept == NULL) return memFullErr;
    for (const char *line = lines; *line != 0;) {
        const char *end = strchr(line, '\n');
        size_t lineLength = end != NULL ? (size_t)(end - line) : strlen(line);
        if (!IsRoutineLine(line, lineLength)) {
            memcpy(kept + used, line, lineLength);
            used += lineLength;
            kept[used++] = '\n';
        }
        line += lineLength + (end != NULL ? 1 : 0);
    }
    kept[used] = 0;
    *important = kept;
    return noErr;
}
