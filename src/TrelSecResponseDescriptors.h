// Descriptors in a response, one call each: the tool adds a descriptor it
// opened, the application takes one out and owns it.
#pragma once

#include "TrelSecurity.h"

// For a command procedure: lists fd under kTrelSecFileDescriptorsKey of
// *response, after those already listed. *response may be NULL (a new
// dictionary is made) or a dictionary the procedure made; it is replaced by
// a new dictionary holding the same entries plus the descriptor (the old one
// is released). fd belongs to the call on every path: on success the
// dispatcher sends and closes it with the response; on failure (the Status:
// coreFoundationUnknownErr when an object cannot be made, EINVAL when the key
// already holds something other than an array) it is closed here and
// *response is left as it was. fd must be >= 0.
OSStatus TrelSecResponseAddDescriptor(CFDictionaryRef *response, int fd);

// For the application: the descriptor at index of the response's list,
// handed to the caller, who closes it. *response (as returned by
// TrelSecExecuteRequestInHelperTool) is replaced by a new dictionary whose
// list no longer holds it, so that TrelSecReleaseResponseAndDescriptors
// leaves it open; the others keep their order. *fd must be -1 on entry and is
// set exactly on success. kCFQErrKeyNotFound when there is no such
// descriptor; coreFoundationUnknownErr when an object cannot be made (the
// response then still owns every descriptor).
OSStatus TrelSecResponseTakeDescriptor(CFDictionaryRef *response, CFIndex index, int *fd);
