// The one table of Status values used across Tessaline.
//
// A Status is a signed 32-bit value: 0 is success, positive values are errno
// values (Linux numbering, which matches the values the protocol names: EPERM 1,
// EINTR 4, EBADF 9, ECHILD 10, ENOMEM 12, EINVAL 22, EPIPE 32), negative values
// are the classic Mac OS status codes that travel on the wire and through the
// API, and 5361..5401 are the system's own values.
//
// Every named value lives in kStatusTable (Status.cpp); StatusName and
// StatusMeaning are the only way to print one. Add a row there when adding a
// value here.
#pragma once

#include <stdint.h>

typedef int32_t OSStatus;
typedef int16_t OSErr;

enum : OSStatus {
    noErr = 0,

    // Mac OS status codes (File Manager and general).
    nsvErr = -35,
    ioErr = -36,
    bdNamErr = -37,
    fnfErr = -43,
    wPrErr = -44,
    fLckdErr = -45,
    dupFNErr = -48,
    paramErr = -50,
    permErr = -54,
    wrPermErr = -61,
    memFullErr = -108,
    dirNFErr = -120,
    afpAccessDenied = -5000,
    coreFoundationUnknownErr = -4960,

    // Authorization Services.
    errAuthorizationInvalidSet = -60001,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationInvalidTag = -60003,
    errAuthorizationInvalidPointer = -60004,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationInternal = -60008,
    errAuthorizationExternalizeNotAllowed = -60009,
    errAuthorizationInternalizeNotAllowed = -60010,
    errAuthorizationInvalidFlags = -60011,
    errAuthorizationToolExecuteFailure = -60031,
    errAuthorizationToolEnvironmentError = -60032,
    errAuthorizationBadAddress = -60033,

    // The helper tool's own results (exit code + 5360).
    kToolErrBadRequest = 5361,
    kToolErrDenied = 5362,
    kToolErrCanceled = 5363,
    kToolErrFailed = 5364,
    kToolErrUnsuitableFolder = 5370,

    // Property-list utilities.
    kCFQErrKeyNotFound = 5400,
    kCFQErrBadData = 5401,
};

// Symbolic name of a Status ("errAuthorizationCanceled", "EPIPE"), or NULL
// when the value has none. Never allocates.
const char *StatusName(OSStatus status);

// A one-line meaning for a person ("the authentication was cancelled").
// Never NULL, never allocates.
const char *StatusMeaning(OSStatus status);
