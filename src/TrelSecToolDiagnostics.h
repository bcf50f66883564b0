// The tool's diagnostic lines, collected for the application instead of
// shown: the tool (and whatever it starts) writes on the standard error it
// inherits, its start-up lines on every run. An application collects them
// around TrelSecExecuteRequestInHelperTool and shows them only after a
// failure, or when its user asks.
#pragma once

#include <stddef.h>

#include "Status.h"

// While collecting, descriptor 2 is an anonymous in-memory file (not a pipe:
// nobody reads while the tool runs, so a pipe could fill and stall it). A
// password prompt goes to the terminal itself and is not collected. Standard
// error is the process's: collect only around the call, on one thread.
typedef struct {
    int savedStderr;  // -1 when not collecting
    int memoryFile;
} TrelSecDiagnosticsCollector;

// Starts collecting. When the in-memory file cannot be made, nothing is
// collected and the lines go where standard error goes.
void TrelSecBeginCollectingDiagnostics(TrelSecDiagnosticsCollector *collector);

// Restores standard error and hands out what was written meanwhile: *lines
// (NULL on entry) is a zero-terminated copy the caller frees with free(), ""
// when nothing was collected. memFullErr, with *lines NULL, when there is no
// memory for the copy; standard error is restored on every path.
OSStatus TrelSecEndCollectingDiagnostics(TrelSecDiagnosticsCollector *collector, char **lines);

// The lines worth showing after a failure: all but the tool's routine
// start-up lines, which it writes on every run and which explain nothing.
// *important (NULL on entry) is a zero-terminated copy to free(); memFullErr
// when there is no memory.
OSStatus TrelSecCopyImportantDiagnostics(const char *lines, char **important);
