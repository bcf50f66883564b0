// TrelSecHelperTool: a helper tool's whole life in one call, so that every
// tool built on the framework starts the same hardened way.
#pragma once

#include "TrelSecurity.h"

// Runs the tool and returns its exit status (0 to 4); a tool's main is just
//     int main(int argc, char **argv) {
//         return TrelSecRunHelperTool(argc, argv, MyCommandProc);
//     }
// In order: copies the privileged authorization reference before anything
// inherited is touched; sanitizes the inherited state, keeping descriptors 0
// to 2 (the request channel and the diagnostics); ignores SIGPIPE; serves one
// request with TrelSecHelperToolMain(0, 1, ..., commandProc, argc, argv); maps
// the outcome with TrelSecErrorToHelperToolResult. argv[0] is replaced by the
// running executable's path. commandProc must not be NULL.
int TrelSecRunHelperTool(int argc, char **argv, TrelSecCommandProc commandProc);
