// Tessaline: run one privileged operation from an unprivileged application
// through a small set-user-ID-root helper tool. Include only this header:
//     #include <tessaline/tessaline.h>
// and link Tessaline::Tessaline (CMake) or `pkg-config --libs tessaline`.
//
// What it brings:
// - Status values and their names (Status.h).
// - The property-list objects, authorization and folder calls the interface
//   takes (CoreFoundation.h, Authorization.h, CoreServices.h).
// - The application side: TrelSecExecuteRequestInHelperTool,
//   TrelSecGetErrorFromResponse, TrelSecCopyHelperToolURLAndCheck... and the
//   reserved response keys (TrelSecurity.h).
// - The helper-tool side: TrelSecRunHelperTool (TrelSecHelperTool.h), the
//   command table (TrelSecCommandTable.h), and the helper-tool main, the
//   privilege operations and the result codes (TrelSecurity.h).
// - Descriptors in a response: added by a command, taken out by the
//   application (TrelSecResponseDescriptors.h); the tool's diagnostic lines,
//   collected for the application (TrelSecToolDiagnostics.h).
// - The POSIX helpers (TrelUNIX.h) and the property-list utilities (TrelCFQ.h).
// C++ applications and tools may include <tessaline/tessaline.hpp> instead:
// the same interface with owners, plain values and one call per request.
#pragma once

#include "Authorization.h"
#include "CoreFoundation.h"
#include "CoreServices.h"
#include "Status.h"
#include "TrelCFQ.h"
#include "TrelSecCommandTable.h"
#include "TrelSecHelperTool.h"
#include "TrelSecResponseDescriptors.h"
#include "TrelSecToolDiagnostics.h"
#include "TrelSecurity.h"
#include "TrelUNIX.h"
