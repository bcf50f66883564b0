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
enum { kTrelSecKeepArg0Mask = 1 };
OSStatus TrelSecDestroyInheritedEnvironment(int keepMask, char **argv);

// ---- Helper-tool main and dispatch ----------------------------------------------------
typedef OSStatus (*TrelSecCommandProc)(AuthorizationRef auth, CFDictionaryRef request,
                                       CFDictionaryRef *result);

// Owns auth (may be NULL) and frees it on every path.
OSStatus TrelSecHelperToolMain(int fdIn, int fdOut, AuthorizationRef auth,
                               TrelSecCommandProc commandProc, int argc, const char *argv[]);
AuthorizationRef TrelSecHelperToolCopyAuthRef(void);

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
OSStatus TrelSecExecuteRequestInHelperTool(CFURLRef helperTool, AuthorizationRef auth,
                                           CFDictionaryRef request, CFDictionaryRef *response);
OSStatus TrelSecGetErrorFromResponse(CFDictionaryRef response);

OSStatus TrelSecCopyHelperToolURLAndCheckBundled(CFBundleRef inBundle, CFStringRef templateToolName,
                                                 OSType folderType, CFStringRef subFolderName,
                                                 CFStringRef toolName, CFURLRef *tool);
OSStatus TrelSecCopyHelperToolURLAndCheck(CFURLRef templateTool, OSType folderType,
                                          CFStringRef subFolderName, CFStringRef toolName,
                                          CFURLRef *tool);
OSStatus TrelSecIsFolderIgnoringOwnership(const struct FSRef *folder, Boolean *ignoringOwnership);
OSStatus TrelSecIsFolderIgnoringSetUID(const struct FSRef *folder, Boolean *ignoringSetUID);
