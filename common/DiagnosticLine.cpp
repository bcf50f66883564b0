/*
 * Gathers text and decimal integers in a caller-owned buffer and sends them to a descriptor. A
 * line must be begun before anything is added. Text and numbers pass through one byte copier,
 * which empties a full buffer with the same write step that ends a line, so bytes added after the
 * last write stay unsent.
 */
#include "DiagnosticLine.h"

#include <signal.h>
#include <string.h>

#include "SystemCalls.h"

namespace {

void AddBytes(DiagnosticLine *line, const char *bytes, size_t count) {
    for (size_t index = 0; index < count; index++) {
        // Room is made before storing, which relies on the write resetting used to 0 even if it
        // fails. Of 300 bytes, 256 go out when the 257th arrives and 44 stay buffered.
        if (line->used == sizeof(line->buffer)) DiagnosticLineWrite(line);
        line->buffer[line->used++] = bytes[index];
    }
}

}  // namespace

void DiagnosticLineBegin(DiagnosticLine *line, int fd) {
    line->fd = fd;
    line->used = 0;
}

void DiagnosticLineAddText(DiagnosticLine *line, const char *text) {
    size_t length = 0;
    while (text[length] != 0) length++;
    AddBytes(line, text, length);
}

void DiagnosticLineAddUnsigned(DiagnosticLine *line, unsigned long long value) {
    char digits[20];  // 2^64 - 1 has 20 decimal digits
    size_t first = sizeof(digits);
    // Filled from the end, and at least once so that 0 gives "0": 407 puts 7, 4 and 0 between at
    // indices 19 to 17, leaving first at 17.
    do {
        digits[--first] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    AddBytes(line, digits + first, sizeof(digits) - first);
}

void DiagnosticLineAddInteger(DiagnosticLine *line, long long value) {
    if (value < 0) {
        AddBytes(line, "-", 1);
        // Negated in unsigned arithmetic, so that the most negative value
        // does not overflow.
        DiagnosticLineAddUnsigned(line, 0ULL - (unsigned long long)value);
    } else {
        DiagnosticLineAddUnsigned(line, (unsigned long long)value);
    }
}

// SIGXFSZ is ignored around the write: standard error may be a file and the
// inherited file-size limit 0, and a diagnostic must never kill the process.
void DiagnosticLineWrite(DiagnosticLine *line) {
    if (line->used > 0) {
        struct sigaction ignore, previous;
        memset(&ignore, 0, sizeof(ignore));
        ignore.sa_handler = SIG_IGN;
        // Restored below only if this succeeded, since otherwise previous was never filled.
        bool ignored = sigaction(SIGXFSZ, &ignore, &previous) == 0;
        (void)SysWriteFully(line->fd, line->buffer, line->used, NULL);
        if (ignored) (void)sigaction(SIGXFSZ, &previous, NULL);
    }
    line->used = 0;
}

void DiagnosticLineWriteText(const char *text) {
    DiagnosticLine line;
    DiagnosticLineBegin(&line, 2);
    DiagnosticLineAddText(&line, text);
    DiagnosticLineWrite(&line);
}

void DiagnosticLineWriteError(const char *subject, long long status) {
    DiagnosticLine line;
    DiagnosticLineBegin(&line, 2);
    DiagnosticLineAddText(&line, subject);
    DiagnosticLineAddText(&line, " error ");
    DiagnosticLineAddInteger(&line, status);
    DiagnosticLineAddText(&line, " \n");
    DiagnosticLineWrite(&line);
}
