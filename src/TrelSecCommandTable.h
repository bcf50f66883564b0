// TrelSecCommandTable: one tool, several commands. A command procedure is
// chosen by the request's "CommandName" string from a table of names.
#pragma once

#include "TrelSecurity.h"

// The request key that names the command: a string.
#define kTrelSecCommandNameKey CFSTR("CommandName")

// One row: the exact command name (UTF-8, at most 255 bytes) and the
// procedure that serves it. A table ends with a row whose commandName is NULL.
typedef struct {
    const char *commandName;
    TrelSecCommandProc proc;
} TrelSecCommandTableEntry;

// A command procedure over a table: calls the procedure of the first row
// whose name equals the request's "CommandName" exactly and returns its
// Status; paramErr (-50), with no response, when the key is missing, is not a
// string, or names no row. The contract of the row's procedure is that of
// any command procedure.
OSStatus TrelSecDispatchCommandTable(const TrelSecCommandTableEntry commandTable[],
                                     AuthorizationRef auth, CFDictionaryRef request,
                                     CFDictionaryRef *response);

// TrelSecRunHelperTool with TrelSecDispatchCommandTable over commandTable as
// the command procedure. The table must outlive the call (a static constant).
int TrelSecRunHelperToolWithCommandTable(int argc, char **argv,
                                         const TrelSecCommandTableEntry commandTable[]);
