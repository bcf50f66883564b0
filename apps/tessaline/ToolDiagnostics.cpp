// The tool's standard error, collected instead of shown: a person sees the
// tool's lines only with --verbose or after a failure. An in-memory file, not
// a pipe: nobody reads while the tool runs, so a pipe could fill and stall it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "Client.h"
#include "SystemCalls.h"

void BeginCollectingDiagnostics(DiagnosticsCollector *collector) {
    collector->savedStderr = -1;
    collector->memoryFile = memfd_create("tessaline-tool-stderr", MFD_CLOEXEC);
    if (collector->memoryFile < 0) return;  // the lines then go straight to the terminal
    collector->savedStderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (collector->savedStderr < 0 || dup2(collector->memoryFile, 2) != 2) {
        if (collector->savedStderr >= 0) SysCloseOwned(&collector->savedStderr);
        SysCloseOwned(&collector->memoryFile);
    }
}

std::string EndCollectingDiagnostics(DiagnosticsCollector *collector) {
    std::string lines;
    struct stat info;
    if (collector->savedStderr < 0) return lines;
    // Standard error comes back first, so that nothing said below is lost.
    (void)dup2(collector->savedStderr, 2);
    SysCloseOwned(&collector->savedStderr);
    // The tool's writes moved the shared offset to the end: read from the start.
    if (fstat(collector->memoryFile, &info) == 0 && info.st_size > 0 &&
        lseek(collector->memoryFile, 0, SEEK_SET) == 0) {
        lines.resize((size_t)info.st_size);
        size_t moved = 0;
        (void)SysReadFully(collector->memoryFile, lines.data(), lines.size(), &moved);
        lines.resize(moved);
    }
    SysCloseOwned(&collector->memoryFile);
    return lines;
}

std::string ImportantDiagnostics(const std::string &lines) {
    // The tool's start-up reports these on every run; they explain nothing.
    const char *const kRoutine[] = {"skipping ", "nice return value "};
    std::istringstream in(lines);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        bool routine = false;
        for (const char *prefix : kRoutine) routine = routine || line.rfind(prefix, 0) == 0;
        if (!routine) kept += line + "\n";
    }
    return kept;
}
