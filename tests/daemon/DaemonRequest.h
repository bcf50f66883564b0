// The daemon command's request as the tests build it, shared by the
// in-process and the through-the-tool tests.
#pragma once

#include <vector>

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

// The requests both layers must refuse with paramErr before any prompt or
// execution. Owns the objects its rows refer to.
struct BadRequestTable {
    CFNumberRef number = NULL;
    CFStringRef nulName = NULL;
    std::vector<BadRequestRow> rows;

    BadRequestTable() {
        SInt32 one = 1;
        UniChar withNul[3] = {'a', 0, 'b'};
        number = CFNumberCreate(NULL, kCFNumberSInt32Type, &one);
        nulName = CFStringCreateWithCharacters(NULL, withNul, 3);
        rows = {
            {"command Load", CFSTR("Load"), CFSTR("demo")},
            {"command LOAD", CFSTR("LOAD"), CFSTR("demo")},
            {"command 'load '", CFSTR("load "), CFSTR("demo")},
            {"command a number", number, CFSTR("demo")},
            {"command missing", NULL, CFSTR("demo")},
            {"name missing", CFSTR("load"), NULL},
            {"name a number", CFSTR("unload"), number},
            {"name empty", CFSTR("load"), CFSTR("")},
            {"name a/b", CFSTR("load"), CFSTR("a/b")},
            {"name ../x", CFSTR("unload"), CFSTR("../x")},
            {"name /etc/x", CFSTR("load"), CFSTR("/etc/x")},
            {"name holding U+0000", CFSTR("load"), nulName},
        };
    }
    ~BadRequestTable() {
        CFRelease(nulName);
        CFRelease(number);
    }
    BadRequestTable(const BadRequestTable &) = delete;
    BadRequestTable &operator=(const BadRequestTable &) = delete;
};
