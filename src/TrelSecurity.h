// TrelSecurity: the helper-tool framework.
//
// The privileged side (start-up hardening, helper-tool main, dispatch, result
// codes, self-repair), the dictionary-and-descriptor transport, and the
// application's side (running a request, finding and installing the tool).
#pragma once

#include <stdint.h>

#include "Authorization.h"
#include "CoreFoundation.h"
#include "Status.h"

struct FSRef;

// ---- Reserved dictionary keys -------------------------------------------------------
// Descriptors passed after a response: an array of int numbers.
#define kTrelSecFileDescriptorsKey CFSTR("com.corvane.hsq.Tessaline.TrelSec.FDs")
// The command's own Status in a response: an SInt32 number.
#define kTrelSecErrorNumberKey CFSTR("com.corvane.hsq.Tessaline.TrelSec.ErrorNumber")

// ---- Start-up hardening ---------------------------------------------------------------
// keepMask bit n keeps the inherited state of stage n (bit 0: argv[0]).
enum {
    kTrelSecKeepArg0Mask = 1 << 0,
    kTrelSecKeepStandardDescriptorsMask = 1 << 2,  // descriptors 0 to 2 stay as inherited
};
// Empties the environment, closes descriptors, resets signals, umask,
// limits, working folder and timers, each unless its keepMask bit is set;
// argv[0] becomes the executable's path. Stops at the first failure.
OSStatus TrelSecDestroyInheritedEnvironment(int keepMask, char **argv);

// ---- Helper-tool main and dispatch ----------------------------------------------------
// A tool's command: called once per request with the effective user ID
// equal to the real one; may set *result to a dictionary it created (whose
// descriptors under kTrelSecFileDescriptorsKey are sent and closed for it).
// Its Status reaches the client inside the response.
typedef OSStatus (*TrelSecCommandProc)(AuthorizationRef auth, CFDictionaryRef request,
                                       CFDictionaryRef *result);

// Serves one request on fdIn/fdOut with commandProc (argc 1), or repairs
// the tool (argc 2, "--self-repair"); returns the transport Status. Owns auth
// (may be NULL) and frees it on every path. TrelSecRunHelperTool calls it.
OSStatus TrelSecHelperToolMain(int fdIn, int fdOut, AuthorizationRef auth,
                               TrelSecCommandProc commandProc, int argc, const char *argv[]);
// The authorization a privileged starter handed over, or NULL; call first.
AuthorizationRef TrelSecHelperToolCopyAuthRef(void);

// Effective user ID to the real one (root can be regained), back to 0, or
// all user IDs to the real one for good.
OSStatus TrelSecTemporarilySetNonPrivilegedEUID(void);
OSStatus TrelSecSetPrivilegedEUID(void);
OSStatus TrelSecPermanentlySetNonPrivilegedEUID(void);

// ---- Result codes -----------------------------------------------------------------------
enum {
    ToolResultOK = 0,
    ToolResultBadRequest = 1,
    ToolResultDenied = 2,
    ToolResultCanceled = 3,
    ToolResultFailed = 4,
};
// Status to exit code (0; 5361..5364 to 1..4; -60005 2; -60006 3; else 4),
// and exit code to Status (0; 1..4 to 5361..5364; else 5364).
int TrelSecErrorToHelperToolResult(OSStatus status);
OSStatus TrelSecHelperToolResultToError(int toolResult);

// Status of a child copy of the tool from its wait status: a signal (any of
// the low seven bits) gives kToolErrFailed, else the exit code mapped.
OSStatus TrelSecDecodeWaitStatus(int waitStatus);
// Folds an exchange with a child copy of the tool and the child's wait into
// one Status: the exchange's Status first, then the wait's; after a wait that
// worked, 0 or EPIPE gives way to the decoded wait status.
OSStatus TrelSecCombineExchangeAndWait(OSStatus exchangeStatus, OSStatus waitStatus,
                                       int waitStatusValue);

// ---- Transport ----------------------------------------------------------------------------
// Closes every descriptor listed in descArray (NULL does nothing).
void TrelSecCloseDescriptorArray(CFArrayRef descArray);
// A response owns the descriptors it lists: closes them, then releases the
// response (NULL does nothing).
void TrelSecReleaseResponseAndDescriptors(CFDictionaryRef response);

// ---- Application side ---------------------------------------------------------------------
// Runs one request in the tool at helperTool: sends auth's external form and
// request, receives the response and its descriptors, waits for the tool.
// 0 only when all worked and the tool exited 0; *response (NULL on entry)
// is then the caller's, with its descriptors. The command's Status is in it.
OSStatus TrelSecExecuteRequestInHelperTool(CFURLRef helperTool, AuthorizationRef auth,
                                           CFDictionaryRef request, CFDictionaryRef *response);
// Which way a request went: to a set-user-ID copy of the tool started by the
// caller, or to the tool's socket, where the service manager started a copy
// for the connection (/run/tessaline-tools/<tool name>.socket).
typedef enum { kTrelSecRouteSetUID = 0, kTrelSecRouteSocket = 1 } TrelSecRequestRoute;
// TrelSecExecuteRequestInHelperTool, also saying which way the request went
// (route may be NULL). The socket is used when it exists, is a socket and is
// owned by root, and accepts the connection; otherwise the tool at
// helperTool is started as in set-user-ID mode.
OSStatus TrelSecExecuteRequestInHelperToolReportingRoute(CFURLRef helperTool, AuthorizationRef auth,
                                                         CFDictionaryRef request,
                                                         CFDictionaryRef *response,
                                                         TrelSecRequestRoute *route);
// Whether the tool named by the last component of toolPath has a socket
// that requests would go to.
Boolean TrelSecHelperToolHasSocket(const char *toolPath);
// The command's Status from a response; -4960 when it holds none.
OSStatus TrelSecGetErrorFromResponse(CFDictionaryRef response);

// TrelSecCopyHelperToolURLAndCheck with the template taken from a bundle's
// auxiliary executable templateToolName.
OSStatus TrelSecCopyHelperToolURLAndCheckBundled(CFBundleRef inBundle, CFStringRef templateToolName,
                                                 OSType folderType, CFStringRef subFolderName,
                                                 CFStringRef toolName, CFURLRef *tool);
// A valid copy of templateTool (root's, mode 04555, same size and time)
// named toolName in folderType/subFolderName of the user, local or system
// domain; without one, a fresh copy in the user's folder, which repairs
// itself on its first run. kToolErrUnsuitableFolder for a volume that
// ignores ownership or set-user-ID.
OSStatus TrelSecCopyHelperToolURLAndCheck(CFURLRef templateTool, OSType folderType,
                                          CFStringRef subFolderName, CFStringRef toolName,
                                          CFURLRef *tool);
// Whether the folder's volume keeps no owners (probed with a file), or
// ignores set-user-ID (mounted nosuid).
OSStatus TrelSecIsFolderIgnoringOwnership(const struct FSRef *folder, Boolean *ignoringOwnership);
OSStatus TrelSecIsFolderIgnoringSetUID(const struct FSRef *folder, Boolean *ignoringSetUID);
