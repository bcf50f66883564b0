// Diagnostic lines without stdio: text and integers gathered in a small
// buffer on the caller's stack and written straight to a descriptor.
//
// Rules kept here:
// - Nothing allocates and nothing reaches stdio, the printf family or the
//   message catalogue, so a privileged program that writes its lines this way
//   links none of the character-set conversion code behind them, and a line
//   can be written where allocation is unsafe (a failed assertion).
// - The bytes are exactly those printf would give for "%s", "%d" and "%u".
//   A line longer than the buffer goes out in several writes, in order;
//   nothing is ever cut.
// - Writes go through SysWriteFully (EINTR repeated, short writes resumed).
//   A failure to write is not reported: there is nowhere left to report it.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int fd;
    size_t used;
    char buffer[256];
} DiagnosticLine;

// Starts an empty line for descriptor fd.
void DiagnosticLineBegin(DiagnosticLine *line, int fd);

void DiagnosticLineAddText(DiagnosticLine *line, const char *text);
void DiagnosticLineAddInteger(DiagnosticLine *line, long long value);
void DiagnosticLineAddUnsigned(DiagnosticLine *line, unsigned long long value);

// Writes whatever the buffer still holds; the line may then be reused.
void DiagnosticLineWrite(DiagnosticLine *line);

// One fixed text written on descriptor 2.
void DiagnosticLineWriteText(const char *text);

// The line of a failed step, on descriptor 2: "<subject> error <status> \n"
// (the space before the newline is part of the form).
void DiagnosticLineWriteError(const char *subject, long long status);

#ifdef __cplusplus
}
#endif
