// The daemon command's request as the tests build it, shared by the
// in-process and the through-the-tool tests.
#pragma once

#include "CoreFoundation.h"

// A request from up to two key/value pairs (a NULL key is left out).
inline CFDictionaryRef CreateRequest(CFTypeRef command, CFTypeRef name) {
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    if (command != NULL) CFDictionarySetValue(dict, CFSTR("CommandName"), command);
    if (name != NULL) CFDictionarySetValue(dict, CFSTR("DaemonPList"), name);
    return dict;
}

// One request that must be refused with paramErr.
struct BadRequestRow {
    const char *name;
    CFTypeRef command;
    CFTypeRef daemon;
};
