// The one table of Status values used across Tessaline.
//
// A Status is a signed 32-bit value: 0 is success, positive values are errno
// values (Linux numbering, which matches the values the protocol names: EPERM 1,
// EINTR 4, EBADF 9, ECHILD 10, ENOMEM 12, EINVAL 22, EPIPE 32), negative values
// are the classic Mac OS status codes that travel on the wire and through the
// API, and 5361..5401 are the system's own values.
//
// Every named value is one row of StatusList.h, which gives both this enum
// and the table of names and meanings; StatusName and StatusMeaning are the
// only way to print one.
#pragma once

#include <stdint.h>

typedef int32_t OSStatus;
typedef int16_t OSErr;

enum : OSStatus {
#define TESSALINE_STATUS(name, value, meaning) name = value,
#include "StatusList.h"
#undef TESSALINE_STATUS
};

// Symbolic name of a Status ("errAuthorizationCanceled", "EPIPE"), or NULL
// when the value has none. Never allocates.
const char *StatusName(OSStatus status);

// A one-line meaning for a person ("the authentication was cancelled").
// Never NULL, never allocates.
const char *StatusMeaning(OSStatus status);
