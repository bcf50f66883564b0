// QuarnHelperTool: the daemon-control tool (its main and its one command).
#pragma once

#include "Authorization.h"
#include "CoreFoundation.h"
#include "Status.h"

// In a response: the privileged command's exit code (an SInt32; 128 + the
// signal when it was killed). Present only when the command's Status is
// kDaemonErrCommandFailed or kDaemonErrCommandKilled.
#define kDaemonCommandExitCodeKey CFSTR("PrivilegedCommandExitCode")

// Loads or unloads the daemon named by the request (keys "CommandName" and
// "DaemonPList") through "/usr/bin/sudo /bin/launchctl WORD PATH", and waits
// for it: 0 only when it exited with code 0.
OSStatus CommandProc(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *result);
