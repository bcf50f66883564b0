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
// A line of the start-up on standard error, printed with SIGXFSZ ignored:
// before the limits are reset, standard error may be a regular file already
// past the caller's file-size limit, and such a write must fail (EFBIG, the
// line lost) rather than end the tool.
void PrintStartUpLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
OSStatus ReadAndDispatchCommand(int fdIn, int fdOut, AuthorizationRef auth,
                                TrelSecCommandProc commandProc);
OSStatus GetPathToSelf(char **pathToSelfPtr);
void CheckWaitForDebuggerInterference(OSStatus *waitErr, pid_t childPID, int *status);

OSStatus CheckHelperTool(CFURLRef templateTool, CFURLRef tool, Boolean *looksOK);
