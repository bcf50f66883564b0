// A tool built from the same framework as QuarnHelperTool, for the tests and
// the start-up benchmark. Its main has the real one's shape; its command
// procedure, steered by request keys, can:
//   "ReturnStatus"       (number)  return that Status (default 0)
//   "Echo"               (any)     put the whole request under "Echo"
//   "PresetErrorNumber"  (number)  put that value under the error-number key
//   "ReturnDescriptors"  (number)  list that many new descriptors (memfds
//                                  holding "descriptor <i>"), and check at exit
//                                  that the dispatcher closed them
//   "Report"             (any)     describe the process as the procedure sees it
//   "KillSelf"           (any)     end the process with SIGKILL
// Without any key that asks for a response, it leaves the response NULL.
// At exit, in every mode, it names each descriptor above 2 still open
// ("spine: descriptor N open at exit"), so that a leak shows on standard error.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecHelperTool.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

// Runs a command procedure under the helper-tool framework and lets request keys decide what it
// returns. Control passes from main to TrelSecRunHelperTool, which takes SpineCommandProc as its
// callback; that procedure builds one response dictionary, and AddReport and AddDescriptors fill
// it through small helpers that manage the CoreFoundation references. The numbers of new
// descriptors are also kept in static storage, so that an exit handler can probe them later. A
// destructor lists leftovers separately, from /proc/self/fd.
extern char **environ;

// Has to be set before the framework starts. It keeps the vector, not the string, so AddReport
// sees whatever pointer slot 0 holds by then.
static char **gArgv;
// Sixteen slots match the upper bound that AddDescriptors asserts on its count, so the two have to
// change together.
static int gReturnedDescriptors[16];
static int gReturnedDescriptorCount;

// F_GETFD fails on a closed number, so success counts as still open, even if the number was closed
// and then reused. An empty list prints the success line.
static void CheckReturnedDescriptorsClosed(void) {
    int index;
    int openCount = 0;

    for (index = 0; index < gReturnedDescriptorCount; index++) {
        if (fcntl(gReturnedDescriptors[index], F_GETFD) >= 0) {
            fprintf(stderr, "spine: descriptor %d still open\n", gReturnedDescriptors[index]);
            openCount++;
        }
    }
    if (openCount == 0) {
        fprintf(stderr, "spine: returned descriptors closed\n");
    }
}

// Runs on a return from main or on exit(), but not after _exit or a fatal signal. Without /proc it
// stays silent.
__attribute__((destructor)) static void ReportDescriptorsOpenAtExit(void) {
    DIR *dir = opendir("/proc/self/fd");
    struct dirent *entry;
    int fd;

    if (dir == NULL) return;
    while ((entry = readdir(dir)) != NULL) {
        fd = atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) {
            fprintf(stderr, "spine: descriptor %d open at exit\n", fd);
        }
    }
    closedir(dir);
}

static void SetString(CFMutableDictionaryRef dict, const char *key, const char *value) {
    CFStringRef keyString = CFStringCreateWithCString(NULL, key, kCFStringEncodingUTF8);
    CFStringRef valueString = CFStringCreateWithCString(NULL, value, kCFStringEncodingUTF8);
    TrelAssert(keyString != NULL && valueString != NULL);
    CFDictionarySetValue(dict, keyString, valueString);
    CFRelease(keyString);
    CFRelease(valueString);
}

// Takes over the caller's reference to value: pass a newly created object and do not release it
// afterwards.
static void SetValue(CFMutableDictionaryRef dict, const char *key, CFTypeRef value) {
    CFStringRef keyString = CFStringCreateWithCString(NULL, key, kCFStringEncodingUTF8);
    TrelAssert(keyString != NULL && value != NULL);
    CFDictionarySetValue(dict, keyString, value);
    CFRelease(keyString);
    CFRelease(value);
}

static CFNumberRef Number(int value) {
    CFNumberRef number = CFNumberCreate(NULL, kCFNumberIntType, &value);
    TrelAssert(number != NULL);
    return number;
}

static void AppendString(CFMutableArrayRef array, const char *text) {
    CFStringRef string = CFStringCreateWithCString(NULL, text, kCFStringEncodingUTF8);
    TrelAssert(string != NULL);
    CFArrayAppendValue(array, string);
    CFRelease(string);
}

static void AppendNumber(CFMutableArrayRef array, int value) {
    CFNumberRef number = Number(value);
    CFArrayAppendValue(array, number);
    CFRelease(number);
}

static CFMutableArrayRef NewArray(void) {
    CFMutableArrayRef array = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    TrelAssert(array != NULL);
    return array;
}

// AddReport joins the soft and hard results: a soft limit of 1024 with an unlimited hard one reads
// "1024 inf".
static void FormatLimit(char *buffer, size_t size, rlim_t value) {
    if (value == RLIM_INFINITY) {
        snprintf(buffer, size, "inf");
    } else {
        snprintf(buffer, size, "%llu", (unsigned long long)value);
    }
}

static void AddReport(CFMutableDictionaryRef response) {
    static const struct {
        const char *name;
        int resource;
    } kLimits[] = {
        {"CPU", RLIMIT_CPU},         {"FSIZE", RLIMIT_FSIZE}, {"DATA", RLIMIT_DATA},
        {"STACK", RLIMIT_STACK},     {"CORE", RLIMIT_CORE},   {"AS", RLIMIT_AS},
        {"MEMLOCK", RLIMIT_MEMLOCK}, {"NPROC", RLIMIT_NPROC}, {"NOFILE", RLIMIT_NOFILE},
    };
    CFMutableArrayRef array;
    CFMutableDictionaryRef limits;
    char text[4096];
    char soft[32];
    char hard[32];
    char **entry;
    int fd;
    mode_t mask;
    struct rlimit limit;
    // Field order and sizes must match the record the kernel writes for rt_sigaction, which
    // differs from the C library's struct sigaction.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)(void);
        uint64_t mask;
    } action;
    sigset_t blocked;
    struct itimerval timer;
    uid_t ruid, euid, suid;
    size_t index;
    int signalNumber;
    int which;

    array = NewArray();
    for (entry = environ; entry != NULL && *entry != NULL; entry++) {
        AppendString(array, *entry);
    }
    SetValue(response, "Environment", array);

    // fcntl probes the whole table up to the hard limit; nothing else opens a
    // descriptor meanwhile.
    array = NewArray();
    getrlimit(RLIMIT_NOFILE, &limit);
    // The cap bounds the loop when the hard limit is huge or infinite: a hard limit of 4096 probes
    // 0 to 4095, one of 1048576 stops after 65535.
    for (fd = 0; fd < 65536 && (rlim_t)fd < limit.rlim_max; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) {
            AppendNumber(array, fd);
        }
    }
    SetValue(response, "OpenDescriptors", array);

    // umask returns the old mask only while setting a new one, so it is zero for a moment and then
    // put back. Octal 022 is reported as 18.
    mask = umask(0);
    umask(mask);
    SetValue(response, "Umask", Number((int)mask));

    if (getcwd(text, sizeof(text)) == NULL) {
        snprintf(text, sizeof(text), "?");
    }
    SetString(response, "WorkingDirectory", text);

    limits = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks);
    TrelAssert(limits != NULL);
    for (index = 0; index < sizeof(kLimits) / sizeof(kLimits[0]); index++) {
        // The call sits inside the assertion here and below, so TrelAssert has to evaluate its
        // argument in every build.
        TrelAssert(getrlimit(kLimits[index].resource, &limit) == 0);
        FormatLimit(soft, sizeof(soft), limit.rlim_cur);
        FormatLimit(hard, sizeof(hard), limit.rlim_max);
        snprintf(text, sizeof(text), "%s %s", soft, hard);
        SetString(limits, kLimits[index].name, text);
    }
    SetValue(response, "Limits", limits);

    // One entry per signal 1..64: 0 default, 1 ignored, 2 handled. Read
    // from the kernel itself: the C library hides the two signals it keeps.
    array = NewArray();
    for (signalNumber = 1; signalNumber <= 64; signalNumber++) {
        // The last argument is the size of the kernel's mask, and the kernel refuses any size but
        // its own. A failed read still adds an entry, so signal n stays at index n - 1: SIGPIPE,
        // 13, is at index 12.
        if (syscall(SYS_rt_sigaction, signalNumber, NULL, &action, sizeof(uint64_t)) != 0) {
            AppendNumber(array, -1);
        } else if (action.handler == SIG_DFL) {
            AppendNumber(array, 0);
        } else if (action.handler == SIG_IGN) {
            AppendNumber(array, 1);
        } else {
            AppendNumber(array, 2);
        }
    }
    SetValue(response, "SignalDispositions", array);

    array = NewArray();
    // With a NULL set this only reads the mask; SIG_BLOCK has no effect.
    TrelAssert(sigprocmask(SIG_BLOCK, NULL, &blocked) == 0);
    for (signalNumber = 1; signalNumber <= 64; signalNumber++) {
        if (sigismember(&blocked, signalNumber) == 1) {
            AppendNumber(array, signalNumber);
        }
    }
    SetValue(response, "BlockedSignals", array);

    array = NewArray();
    // 0 to 2 are ITIMER_REAL, ITIMER_VIRTUAL and ITIMER_PROF. A leftover interval counts as armed
    // even with no time remaining.
    for (which = 0; which < 3; which++) {
        TrelAssert(getitimer(which, &timer) == 0);
        AppendNumber(array, (timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0 ||
                             timer.it_interval.tv_sec != 0 || timer.it_interval.tv_usec != 0));
    }
    SetValue(response, "TimersArmed", array);

    // The saved ID matters too, because a process can switch its effective ID back to it.
    TrelAssert(getresuid(&ruid, &euid, &suid) == 0);
    array = NewArray();
    AppendNumber(array, (int)ruid);
    AppendNumber(array, (int)euid);
    AppendNumber(array, (int)suid);
    SetValue(response, "UserIDs", array);

    SetString(response, "Argv0", gArgv[0]);
}

static void AddDescriptors(CFMutableDictionaryRef response, int count) {
    CFMutableArrayRef array = NewArray();
    char text[64];
    int index;
    int fd;

    TrelAssert(count >= 0 && count <= 16);
    for (index = 0; index < count; index++) {
        fd = memfd_create("spine", MFD_CLOEXEC);
        TrelAssert(fd >= 0);
        // The text tells the files apart: index 2 writes "descriptor 2", 12 bytes. The file offset
        // then stands at the end, so a reader sharing it has to seek back or use pread.
        snprintf(text, sizeof(text), "descriptor %d", index);
        TrelAssert(write(fd, text, strlen(text)) == (ssize_t)strlen(text));
        AppendNumber(array, fd);
        gReturnedDescriptors[gReturnedDescriptorCount++] = fd;
    }
    SetValue(response, "com.corvane.hsq.Tessaline.TrelSec.FDs", array);
    TrelAssert(atexit(CheckReturnedDescriptorsClosed) == 0);
}

// Status and response are independent: a failing ReturnStatus still delivers the dictionary. The
// caller receives the response's only local reference through *result.
static OSStatus SpineCommandProc(AuthorizationRef auth, CFDictionaryRef request,
                                 CFDictionaryRef *result) {
    OSStatus err = 0;
    CFMutableDictionaryRef response = NULL;
    CFTypeRef value;
    int number;

    TrelAssert(auth != NULL);
    TrelAssert(request != NULL);
    TrelAssert(result != NULL && *result == NULL);

    if (CFDictionaryContainsKey(request, CFSTR("KillSelf"))) {
        // SIGKILL cannot be caught, so neither exit check runs and no response is returned.
        raise(SIGKILL);
    }
    value = CFDictionaryGetValue(request, CFSTR("ReturnStatus"));
    // A value that is not a number is ignored and leaves the status 0; a number too large for 32
    // bits stops on the assertion.
    if (value != NULL && CFGetTypeID(value) == CFNumberGetTypeID()) {
        TrelAssert(CFNumberGetValue((CFNumberRef)value, kCFNumberSInt32Type, &err));
    }

    // A key whose branch below writes to the response has to be listed here, because those
    // branches, Echo apart, use it without a NULL test.
    if (CFDictionaryContainsKey(request, CFSTR("Echo")) ||
        CFDictionaryContainsKey(request, CFSTR("PresetErrorNumber")) ||
        CFDictionaryContainsKey(request, CFSTR("ReturnDescriptors")) ||
        CFDictionaryContainsKey(request, CFSTR("Report"))) {
        response = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks);
        TrelAssert(response != NULL);
    }
    if (response != NULL && CFDictionaryContainsKey(request, CFSTR("Echo"))) {
        CFDictionarySetValue(response, CFSTR("Echo"), request);
    }
    value = CFDictionaryGetValue(request, CFSTR("PresetErrorNumber"));
    if (value != NULL) {
        // Stored as sent and kept apart from the returned status: ReturnStatus 5 with
        // PresetErrorNumber 7 returns 5 and a response holding 7.
        CFDictionarySetValue(response, kTrelSecErrorNumberKey, value);
    }
    // Runs before AddDescriptors, so when both keys are present the new memfds are missing from
    // OpenDescriptors.
    if (CFDictionaryContainsKey(request, CFSTR("Report"))) {
        AddReport(response);
    }
    value = CFDictionaryGetValue(request, CFSTR("ReturnDescriptors"));
    if (value != NULL) {
        number = 0;
        TrelAssert(CFNumberGetValue((CFNumberRef)value, kCFNumberIntType, &number));
        AddDescriptors(response, number);
    }
    *result = response;
    return err;
}

// The shipped tools' start-up, with the test command procedure.
int main(int argc, char **argv) {
    // TrelSecRunHelperTool replaces argv[0] in this same vector.
    gArgv = argv;
    return TrelSecRunHelperTool(argc, argv, SpineCommandProc);
}
