// Operations private to the TrelSecurity module. They have external linkage
// only so that the module's tests can reach them; nothing else includes this.
#pragma once

#include <sys/types.h>

#include "TrelSecurity.h"

OSStatus WriteDictionaryToDescriptor(CFDictionaryRef dict, int fdOut);
OSStatus CopyDictionaryFromDescriptor(int fdIn, CFDictionaryRef *dictResult);
OSStatus WriteDictionaryAndDescriptors(CFDictionaryRef dict, int fdOut);
OSStatus CopyDictionaryTranslatingDescriptors(int fdIn, CFDictionaryRef *response);
// True, with *fd set, when element descIndex of descArray is a number holding
// a non-negative int; false (and *fd untouched) for anything else.
bool GetDescriptorAtIndex(CFArrayRef descArray, CFIndex descIndex, int *fd);

OSStatus CloseOpenFileDescriptorsInRange(int first, int limit);
OSStatus ReadAndDispatchCommand(int fdIn, int fdOut, AuthorizationRef auth,
                                TrelSecCommandProc commandProc);
OSStatus GetPathToSelf(char **pathToSelfPtr);
void CheckWaitForDebuggerInterference(OSStatus *waitErr, pid_t childPID, int *status);

OSStatus CheckHelperTool(CFURLRef templateTool, CFURLRef tool, Boolean *looksOK);
