// QuarnHelperTool: the daemon-control tool (its main and its one command).
#pragma once

#include "Authorization.h"
#include "CoreFoundation.h"
#include "Status.h"

// Loads or unloads the daemon named by the request (keys "CommandName" and
// "DaemonPList"); never produces a response dictionary.
OSStatus CommandProc(AuthorizationRef auth, CFDictionaryRef request, CFDictionaryRef *result);
