// The one list of named Status values. Status.h expands it into the enum and
// Status.cpp into the table of names and meanings, so a value can never have
// a number without a name and meaning, nor the other way round.
//
// Each row: TESSALINE_STATUS(name, value, "one-line meaning for a person").
// Errno values (positive, below the system's own 5361..5401 range) are named
// by the C library and are not listed here.
//
// No include guard: this file is meant to be included once per expansion,
// with TESSALINE_STATUS defined by the includer.

TESSALINE_STATUS(noErr, 0, "success")

// Mac OS status codes (File Manager and general).
TESSALINE_STATUS(nsvErr, -35, "no such volume")
TESSALINE_STATUS(ioErr, -36, "an input or output error occurred")
TESSALINE_STATUS(bdNamErr, -37, "the name is not valid")
TESSALINE_STATUS(fnfErr, -43, "the file or folder was not found")
TESSALINE_STATUS(wPrErr, -44, "the volume is write-protected")
TESSALINE_STATUS(fLckdErr, -45, "the file is locked")
TESSALINE_STATUS(dupFNErr, -48, "a file with that name already exists")
TESSALINE_STATUS(paramErr, -50, "a parameter was not valid (the request was malformed)")
TESSALINE_STATUS(permErr, -54, "permission was refused by the file system")
TESSALINE_STATUS(wrPermErr, -61, "write permission was refused")
TESSALINE_STATUS(memFullErr, -108, "out of memory, or a message larger than allowed")
TESSALINE_STATUS(dirNFErr, -120, "the folder was not found")
TESSALINE_STATUS(afpAccessDenied, -5000, "access to the file was denied")
TESSALINE_STATUS(coreFoundationUnknownErr, -4960,
                 "a property-list object could not be created or read")

// Authorization Services.
TESSALINE_STATUS(errAuthorizationInvalidSet, -60001, "the set of rights was not valid")
TESSALINE_STATUS(errAuthorizationInvalidRef, -60002,
                 "the authorization was not valid for this user or process")
TESSALINE_STATUS(errAuthorizationInvalidTag, -60003, "the authorization tag was not valid")
TESSALINE_STATUS(errAuthorizationInvalidPointer, -60004,
                 "a pointer given to the authorization service was not valid")
TESSALINE_STATUS(errAuthorizationDenied, -60005, "the right was denied")
TESSALINE_STATUS(errAuthorizationCanceled, -60006, "the authentication was cancelled")
TESSALINE_STATUS(errAuthorizationInteractionNotAllowed, -60007,
                 "the user would have to be asked, but no terminal or interaction was allowed")
TESSALINE_STATUS(errAuthorizationInternal, -60008, "the authorization service failed internally")
TESSALINE_STATUS(errAuthorizationExternalizeNotAllowed, -60009,
                 "the authorization cannot be passed to another process")
TESSALINE_STATUS(errAuthorizationInternalizeNotAllowed, -60010,
                 "the authorization cannot be taken from another process")
TESSALINE_STATUS(errAuthorizationInvalidFlags, -60011,
                 "the flags given to the authorization service were not valid")
TESSALINE_STATUS(errAuthorizationToolExecuteFailure, -60031,
                 "the privileged program could not be started")
TESSALINE_STATUS(errAuthorizationToolEnvironmentError, -60032,
                 "the privileged program's environment could not be set up")
TESSALINE_STATUS(errAuthorizationBadAddress, -60033, "an address given was not valid")

// The helper tool's own results (its exit code + 5360).
TESSALINE_STATUS(kToolErrBadRequest, 5361, "the helper tool refused the request (exit code 1)")
TESSALINE_STATUS(kToolErrDenied, 5362, "the helper tool was denied (exit code 2)")
TESSALINE_STATUS(kToolErrCanceled, 5363, "the helper tool was cancelled (exit code 3)")
TESSALINE_STATUS(kToolErrFailed, 5364,
                 "the helper tool failed, could not be started, or was killed (exit code 4)")
TESSALINE_STATUS(kToolErrUnsuitableFolder, 5370,
                 "the install folder's volume ignores ownership or set-user-ID")

// The daemon command's privileged command (sudo running launchctl), which the
// command waits for: its exit code travels in the response as well.
TESSALINE_STATUS(kDaemonErrCommandFailed, 5380,
                 "the privileged command (sudo or launchctl) ended with a non-zero exit code")
TESSALINE_STATUS(kDaemonErrCommandKilled, 5381,
                 "the privileged command (sudo or launchctl) was killed by a signal")

// Property-list utilities.
TESSALINE_STATUS(kCFQErrKeyNotFound, 5400, "a key along the path is absent")
TESSALINE_STATUS(kCFQErrBadData, 5401,
                 "a value had the wrong kind, or a string did not convert whole")
