// TrelSecCommandTable: one tool, several commands. A command procedure is
// chosen by the request's "CommandName" string from a table of names.
#pragma once

#include "TrelSecurity.h"

// The request key that names the command: a string.
#define kTrelSecCommandNameKey CFSTR("CommandName")

// One row: the exact command name (UTF-8, at most 255 bytes), the procedure
// that serves it, and the right it needs (NULL: the procedure checks rights
// itself, or needs none). A table ends with a row whose commandName is NULL.
// Rows written before the right existed ({name, proc}) keep working: their
// right is NULL.
typedef struct {
    const char *commandName;
    TrelSecCommandProc proc;
    const char *rightName;
} TrelSecCommandTableEntry;

// A command procedure over a table: finds the first row whose name equals the
// request's "CommandName" exactly; when the row names a right, obtains it
// (TrelSecCheckCommandRight) and answers its Status, with no response and
// without calling the procedure, when that fails; then calls the procedure and
// returns its Status. paramErr (-50), with no response, when the key is
// missing, is not a string, or names no row. The contract of the row's
// procedure is that of any command procedure.
OSStatus TrelSecDispatchCommandTable(const TrelSecCommandTableEntry commandTable[],
                                     AuthorizationRef auth, CFDictionaryRef request,
                                     CFDictionaryRef *response);

// Obtains one right for auth as a command needs it: the user may be asked
// (kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights), and
// the prompt shows the right's declared description. 0 when granted;
// otherwise the Authorization Services Status (-60005 denied, -60006
// cancelled, -60007 nobody could be asked...). rightName must not be NULL.
OSStatus TrelSecCheckCommandRight(AuthorizationRef auth, const char *rightName);

// TrelSecRunHelperTool with TrelSecDispatchCommandTable over commandTable as
// the command procedure. The table must outlive the call (a static constant).
int TrelSecRunHelperToolWithCommandTable(int argc, char **argv,
                                         const TrelSecCommandTableEntry commandTable[]);
