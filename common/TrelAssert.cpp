#include "TrelAssert.h"

#include <stdlib.h>

#include "DiagnosticLine.h"

// Written without stdio: an assertion may fail where stdio is in an unknown
// state, and a privileged program that reports this way links no stdio for it.
void TrelAssertFailed(const char *file, unsigned line, const char *expression) {
    DiagnosticLine text;
    DiagnosticLineBegin(&text, 2);
    DiagnosticLineAddText(&text, file);
    DiagnosticLineAddText(&text, ":");
    DiagnosticLineAddUnsigned(&text, line);
    DiagnosticLineAddText(&text, ": failed assertion `");
    DiagnosticLineAddText(&text, expression);
    DiagnosticLineAddText(&text, "'\n");
    DiagnosticLineWrite(&text);
    abort();
}
