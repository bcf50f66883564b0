#include "TrelSecurity.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CoreServices.h"
#include "SystemCalls.h"
#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

// ==== Transport: framed dictionaries and descriptors ============================================

// Rules kept here:
// - A frame is a 4-byte signed length L in the machine's byte order followed
//   by L bytes of XML property list whose top level is a dictionary.
// - A reader checks L against 1 .. kMaximumBodyLength before it allocates or
//   reads anything of the body, allocates exactly L bytes (one allocation per
//   message) and parses them in place.
// - Descriptors follow their frame one per descriptor message, in the order of
//   the array under kTrelSecFileDescriptorsKey.
// - On failure nothing is handed out: objects made during the call are
//   released, descriptors received during the call are closed.
// - Whatever a peer sends, the reader answers with a Status; it never aborts on
//   the contents of a message.

// The largest body a reader accepts (1 MiB); bounds what a peer can make us
// allocate.
static const int32_t kMaximumBodyLength = 1048576;

OSStatus WriteDictionaryToDescriptor(CFDictionaryRef dict, int fdOut) {
    OSStatus err = noErr;
    CFDataRef xmlData = NULL;
    unsigned char *frame = NULL;
    size_t frameSize = 0;

    TrelAssert(dict != NULL);
    TrelAssert(fdOut >= 0);

    xmlData = CFPropertyListCreateXMLData(NULL, dict);
    err = CFQError(xmlData);
    if (err == noErr) {
        CFIndex bodyLength = CFDataGetLength(xmlData);
        int32_t lengthField;

        // The length field cannot describe a body of 2 GiB or more.
        if ((bodyLength <= 0) || (bodyLength > (CFIndex)(INT32_MAX - sizeof(lengthField)))) {
            err = memFullErr;
        } else {
            lengthField = (int32_t)bodyLength;
            frameSize = sizeof(lengthField) + (size_t)bodyLength;
            frame = (unsigned char *)malloc(frameSize);
            if (frame == NULL) {
                err = memFullErr;
            } else {
                memcpy(frame, &lengthField, sizeof(lengthField));
                memcpy(frame + sizeof(lengthField), CFDataGetBytePtr(xmlData), (size_t)bodyLength);
            }
        }
    }
    if (err == noErr) err = TrelUNIXWrite(fdOut, frame, frameSize, NULL);

    free(frame);
    CFQRelease(xmlData);
    return err;
}

OSStatus CopyDictionaryFromDescriptor(int fdIn, CFDictionaryRef *dictResult) {
    OSStatus err = noErr;
    int32_t bodyLength = 0;
    UInt8 *body = NULL;
    CFDataRef bodyData = NULL;
    CFPropertyListRef propertyList = NULL;

    TrelAssert(fdIn >= 0);
    TrelAssert(dictResult != NULL);
    TrelAssert(*dictResult == NULL);

    err = TrelUNIXRead(fdIn, &bodyLength, sizeof(bodyLength), NULL);
    // Untrusted length: checked before anything is allocated or read.
    if (err == noErr) {
        if (bodyLength == 0) {
            err = paramErr;
        } else if ((bodyLength < 0) || (bodyLength > kMaximumBodyLength)) {
            err = memFullErr;
        }
    }
    if (err == noErr) {
        body = (UInt8 *)malloc((size_t)bodyLength);
        if (body == NULL) err = memFullErr;
    }
    if (err == noErr) err = TrelUNIXRead(fdIn, body, (size_t)bodyLength, NULL);
    if (err == noErr) {
        // The data object borrows the body; kCFAllocatorNull keeps it from
        // freeing it, which the clean-up below does.
        bodyData = CFDataCreateWithBytesNoCopy(NULL, body, bodyLength, kCFAllocatorNull);
        err = CFQError(bodyData);
    }
    if (err == noErr) {
        propertyList =
            CFPropertyListCreateFromXMLData(NULL, bodyData, kCFPropertyListImmutable, NULL);
        err = CFQError(propertyList);
    }
    if ((err == noErr) && (CFGetTypeID(propertyList) != CFDictionaryGetTypeID())) {
        err = paramErr;
    }
    if (err == noErr) {
        *dictResult = (CFDictionaryRef)propertyList;  // ownership passes to the caller
        propertyList = NULL;
    }

    CFQRelease(propertyList);
    CFQRelease(bodyData);  // before the bytes it refers to
    free(body);
    TrelAssert((err == noErr) == (*dictResult != NULL));
    return err;
}

OSStatus WriteDictionaryAndDescriptors(CFDictionaryRef dict, int fdOut) {
    OSStatus err = noErr;
    CFTypeRef descArray = NULL;

    TrelAssert(dict != NULL);
    TrelAssert(fdOut >= 0);

    err = WriteDictionaryToDescriptor(dict, fdOut);
    if (err == noErr) {
        descArray = CFDictionaryGetValue(dict, kTrelSecFileDescriptorsKey);
        if ((descArray != NULL) && (CFGetTypeID(descArray) != CFArrayGetTypeID())) {
            err = EINVAL;
        }
    }
    if ((err == noErr) && (descArray != NULL)) {
        CFIndex descCount = CFArrayGetCount((CFArrayRef)descArray);
        for (CFIndex descIndex = 0; (err == noErr) && (descIndex < descCount); descIndex++) {
            CFTypeRef element = CFArrayGetValueAtIndex((CFArrayRef)descArray, descIndex);
            int fd = -1;
            if ((element == NULL) || (CFGetTypeID(element) != CFNumberGetTypeID()) ||
                !CFNumberGetValue((CFNumberRef)element, kCFNumberIntType, &fd)) {
                err = EINVAL;
            } else {
                err = TrelUNIXWriteDescriptor(fdOut, fd);
            }
        }
    }
    return err;
}

// True when element is a number holding a non-negative int: what a conforming
// sender lists under kTrelSecFileDescriptorsKey.
static bool IsDescriptorNumber(CFTypeRef element) {
    int fd = -1;
    return (element != NULL) && (CFGetTypeID(element) == CFNumberGetTypeID()) &&
           CFNumberGetValue((CFNumberRef)element, kCFNumberIntType, &fd) && (fd >= 0);
}

OSStatus CopyDictionaryTranslatingDescriptors(int fdIn, CFDictionaryRef *response) {
    OSStatus err = noErr;
    CFDictionaryRef dictRead = NULL;
    CFTypeRef sentArray = NULL;
    CFMutableArrayRef receivedArray = NULL;
    CFMutableDictionaryRef translated = NULL;

    TrelAssert(fdIn >= 0);
    TrelAssert(response != NULL);
    TrelAssert(*response == NULL);

    err = CopyDictionaryFromDescriptor(fdIn, &dictRead);
    if (err == noErr) {
        sentArray = CFDictionaryGetValue(dictRead, kTrelSecFileDescriptorsKey);
        if (sentArray == NULL) {
            *response = dictRead;  // no descriptors follow: the dictionary as read
            dictRead = NULL;
        } else if (CFGetTypeID(sentArray) != CFArrayGetTypeID()) {
            err = kCFQErrBadData;
        } else {
            err = CFQArrayCreateMutable(&receivedArray);
            if (err == noErr) {
                translated = CFDictionaryCreateMutableCopy(NULL, 0, dictRead);
                err = CFQError(translated);
            }
        }
    }
    if ((err == noErr) && (receivedArray != NULL)) {
        CFIndex descCount = CFArrayGetCount((CFArrayRef)sentArray);

        // Every element is checked before anything is received. The peer's
        // numbers are only counted, but a list a conforming sender could not
        // have written is refused rather than trusted.
        for (CFIndex descIndex = 0; (err == noErr) && (descIndex < descCount); descIndex++) {
            if (!IsDescriptorNumber(CFArrayGetValueAtIndex((CFArrayRef)sentArray, descIndex))) {
                err = kCFQErrBadData;
            }
        }
        for (CFIndex descIndex = 0; (err == noErr) && (descIndex < descCount); descIndex++) {
            int fd = -1;
            CFNumberRef fdNumber = NULL;

            err = TrelUNIXReadDescriptor(fdIn, &fd);
            if (err == noErr) {
                fdNumber = CFNumberCreate(NULL, kCFNumberIntType, &fd);
                err = CFQError(fdNumber);
            }
            if (err == noErr) {
                // An append that could not grow the array leaves its count
                // unchanged; once appended, the array owns the descriptor.
                CFArrayAppendValue(receivedArray, fdNumber);
                err = CFQErrorBoolean(CFArrayGetCount(receivedArray) == descIndex + 1);
                if (err == noErr) fd = -1;
            }
            if (fd != -1) {  // received but not recorded
                int junk = close(fd);
                TrelAssert(junk == 0);
            }
            CFQRelease(fdNumber);
        }
    }
    if ((err == noErr) && (receivedArray != NULL)) {
        CFDictionarySetValue(translated, kTrelSecFileDescriptorsKey, receivedArray);
        err = CFQErrorBoolean(CFDictionaryGetValue(translated, kTrelSecFileDescriptorsKey) ==
                              receivedArray);
    }
    if ((err == noErr) && (receivedArray != NULL)) {
        *response = translated;  // ownership passes to the caller, with the descriptors
        translated = NULL;
    }

    if ((err != noErr) && (receivedArray != NULL)) TrelSecCloseDescriptorArray(receivedArray);
    CFQRelease(translated);
    CFQRelease(receivedArray);
    CFQRelease(dictRead);
    TrelAssert((err == noErr) == (*response != NULL));
    return err;
}

void TrelSecCloseDescriptorArray(CFArrayRef descArray) {
    if (descArray != NULL) {
        TrelAssert(CFGetTypeID(descArray) == CFArrayGetTypeID());
        CFIndex descCount = CFArrayGetCount(descArray);
        for (CFIndex descIndex = 0; descIndex < descCount; descIndex++) {
            CFTypeRef element = CFArrayGetValueAtIndex(descArray, descIndex);
            int fd = -1;
            int junk;
            TrelAssert(element != NULL);
            TrelAssert(CFGetTypeID(element) == CFNumberGetTypeID());
            TrelAssert(CFNumberGetValue((CFNumberRef)element, kCFNumberIntType, &fd));
            TrelAssert(fd >= 0);
            junk = close(fd);
            TrelAssert(junk == 0);
        }
    }
}

// A response owns its descriptors: closes them and releases the response
// (NULL: nothing to do).
static void ReleaseResponseAndDescriptors(CFDictionaryRef response) {
    if (response != NULL) {
        TrelSecCloseDescriptorArray(
            (CFArrayRef)CFDictionaryGetValue(response, kTrelSecFileDescriptorsKey));
        CFRelease(response);
    }
}

// ==== Start-up hardening of the inherited process state =========================================

// Every stage below treats the inherited state as hostile: the caller of a
// set-user-ID tool chooses all of it. The stages run in a fixed order, each
// with its fixed skip and error line; once one fails, the later ones only
// print their error lines.

// Closes fd; one that is not open (EBADF) is not an error.
static OSStatus CloseIfOpen(int fd) {
    OSStatus err = TrelUNIXErrno(close(fd));
    if (err == EBADF) {
        err = 0;
    }
    return err;
}

// Closes the open descriptors d with first <= d < limit, in increasing order,
// with the results the one-by-one loop would have (EBADF for a gap never
// counts; any other close error stops at that descriptor). Only the open ones
// are visited, listed by the kernel in /proc/self/fd (in increasing order),
// so the cost does not grow with the descriptor limit. Without a real proc
// file system there (or with no descriptor free to list it), close_range
// closes the same set; a kernel without close_range gets the plain loop, up
// to the descriptor table size.
static OSStatus CloseDescriptorsByLoop(int first, int limit) {
    OSStatus err = 0;
    int fd;

    for (fd = first; fd < limit; fd++) {
        err = CloseIfOpen(fd);
        if (err != 0) {
            break;
        }
    }
    return err;
}

static OSStatus ParseDescriptorName(const char *name, int *fdPtr) {
    OSStatus err = 0;
    long value = 0;
    const char *cursor;

    if (name[0] == 0) {
        err = EINVAL;
    }
    for (cursor = name; err == 0 && *cursor != 0; cursor++) {
        if (*cursor < '0' || *cursor > '9' || value > (INT_MAX - 9) / 10) {
            err = EINVAL;
        } else {
            value = value * 10 + (*cursor - '0');
        }
    }
    if (err == 0) {
        *fdPtr = (int)value;
    }
    return err;
}

static OSStatus CloseListedDescriptors(int dirFD, int first, int limit) {
    OSStatus err = 0;
    char buffer[8192];
    long byteCount;
    long offset;
    const struct dirent64 *entry;
    int fd;

    for (;;) {
        byteCount = (long)getdents64(dirFD, buffer, sizeof(buffer));
        if (byteCount <= 0) {
            if (byteCount < 0) {
                err = errno;
            }
            break;
        }
        for (offset = 0; err == 0 && offset < byteCount; offset += entry->d_reclen) {
            entry = (const struct dirent64 *)(buffer + offset);
            fd = -1;
            if (ParseDescriptorName(entry->d_name, &fd) != 0) {
                continue;  // "." and ".."
            }
            if (fd == dirFD || fd < first || fd >= limit) {
                continue;
            }
            err = CloseIfOpen(fd);
        }
        if (err != 0) {
            break;
        }
    }
    return err;
}

OSStatus CloseOpenFileDescriptorsInRange(int first, int limit) {
    OSStatus err = 0;
    int dirFD = -1;
    int junk;
    struct statfs fileSystem;

    if (first < limit) {
        dirFD = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFD >= 0 &&
            (fstatfs(dirFD, &fileSystem) != 0 || fileSystem.f_type != PROC_SUPER_MAGIC)) {
            junk = close(dirFD);
            TrelAssert(junk == 0);
            dirFD = -1;
        }
        if (dirFD >= 0) {
            err = CloseListedDescriptors(dirFD, first, limit);
        } else if (close_range((unsigned)first, (unsigned)(limit - 1), 0) == 0) {
            err = 0;
        } else if (errno != ENOSYS) {
            err = errno;
        } else {
            err =
                CloseDescriptorsByLoop(first, (limit < getdtablesize()) ? limit : getdtablesize());
        }
    }
    if (dirFD != -1) {
        junk = close(dirFD);
        TrelAssert(junk == 0);
    }
    return err;
}

// A row of kResourceLimits. Row 6 is RLIMIT_AS: RLIMIT_RSS has no effect on
// Linux.
struct ResourceLimit {
    int resource;
    rlim_t softValue;
    rlim_t hardValue;
};

static const ResourceLimit kResourceLimits[] = {
    {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_DATA, 6291456, RLIM_INFINITY},
    {RLIMIT_STACK, 524288, 67108864},
    {RLIMIT_CORE, 0, RLIM_INFINITY},
    {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_MEMLOCK, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_NPROC, 100, RLIM_INFINITY},
    {RLIMIT_NOFILE, 256, RLIM_INFINITY},
};

static void ResetEnvironment(void) {
    // One step: an entry without "=" has no name unsetenv could match, so
    // removing entries by name would never finish.
    int junk = clearenv();
    TrelAssert(junk == 0);
}

// The kernel's own sigaction record (x86_64 and the other 64-bit ABIs).
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    uint64_t mask;
};

// Every signal the kernel knows, real-time ones included, back to its
// default action, then an empty mask. A disposition of "ignored" survives
// exec, so a caller could otherwise leave any of them ignored in the tool.
// The system call itself is used because the C library refuses to touch the
// two signals it keeps for its own threads, which a caller can still ignore.
static OSStatus ResetAllSignalsToDefault(void) {
    OSStatus err = noErr;
    sigset_t emptySet;
    KernelSignalAction defaultAction;

    memset(&defaultAction, 0, sizeof(defaultAction));
    defaultAction.handler = SIG_DFL;
    for (int signalNumber = 1; err == noErr && signalNumber <= SIGRTMAX; signalNumber++) {
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP &&
            syscall(SYS_rt_sigaction, signalNumber, &defaultAction, NULL,
                    sizeof(defaultAction.mask)) != 0) {
            err = errno;
        }
    }
    if (err == noErr) {
        (void)sigemptyset(&emptySet);
        err = TrelUNIXErrno(sigprocmask(SIG_SETMASK, &emptySet, NULL));
    }
    return err;
}

static OSStatus Nice(void) {
    OSStatus err = 0;
    int result;

    errno = 0;
    result = nice(0);
    if (result != -1) {
        fprintf(stderr, "nice return value %d\n", result);
    } else if (errno != 0) {
        err = errno;
    }
    return err;
}

// Linux: raising a hard limit needs CAP_SYS_RESOURCE (containers, this one
// included, lack it even for root), NOFILE's hard limit cannot exceed
// fs.nr_open, and the default hard MEMLOCK is 8 MiB. So the table's hard
// value is taken only where the kernel accepts it for a process whose
// effective user ID is 0; otherwise the inherited hard value stays. The soft
// value never exceeds the hard value in force.
static rlim_t SmallerLimit(rlim_t a, rlim_t b) {
    return (a < b) ? a : b;
}

static OSStatus ApplyResourceLimit(const ResourceLimit *row) {
    OSStatus err;
    struct rlimit inherited;
    struct rlimit wanted;
    bool applied = false;

    err = TrelUNIXErrno(getrlimit(row->resource, &inherited));
    if (err == 0 && geteuid() == 0) {
        wanted.rlim_max = row->hardValue;
        wanted.rlim_cur = SmallerLimit(row->softValue, wanted.rlim_max);
        err = TrelUNIXErrno(setrlimit(row->resource, &wanted));
        applied = (err == 0);
        if (err == EPERM || err == EINVAL) {
            err = 0;  // the kernel refuses this hard value: keep the inherited one
        }
    }
    if (err == 0 && !applied) {
        wanted.rlim_max = inherited.rlim_max;
        wanted.rlim_cur = SmallerLimit(row->softValue, wanted.rlim_max);
        err = TrelUNIXErrno(setrlimit(row->resource, &wanted));
    }
    return err;
}

static OSStatus ResetAllResourceLimitsToDefault(void) {
    OSStatus err = 0;
    size_t rowIndex;

    for (rowIndex = 0; err == 0 && rowIndex < sizeof(kResourceLimits) / sizeof(kResourceLimits[0]);
         rowIndex++) {
        err = ApplyResourceLimit(&kResourceLimits[rowIndex]);
    }
    return err;
}

static OSStatus ResetAllTimers(void) {
    OSStatus err;
    struct itimerval disarmed;

    memset(&disarmed, 0, sizeof(disarmed));
    err = TrelUNIXErrno(setitimer(ITIMER_REAL, &disarmed, NULL));
    if (err == 0) {
        err = TrelUNIXErrno(setitimer(ITIMER_VIRTUAL, &disarmed, NULL));
    }
    if (err == 0) {
        err = TrelUNIXErrno(setitimer(ITIMER_PROF, &disarmed, NULL));
    }
    return err;
}

static OSStatus ReplaceArgumentZero(char **argv) {
    OSStatus err;
    char *pathToSelf = NULL;

    err = GetPathToSelf(&pathToSelf);
    if (err == 0) {
        argv[0] = pathToSelf;  // lives until the process ends
    } else {
        free(pathToSelf);
    }
    return err;
}

// Stages 1 to 9, in table order: the skip line (bit set, nothing failed yet)
// and the error line (an earlier stage failed).
enum StartUpStage {
    kStageResetEnvironment = 1,
    kStageCloseStandardDescriptors,
    kStageCloseOtherDescriptors,
    kStageResetSignals,
    kStageUmask,
    kStageNice,
    kStageResetLimits,
    kStageChdir,
    kStageResetTimers,
};

static const char *const kStageSkipLines[] = {
    NULL,
    "skipping ResetEnvironment\n",
    "skipping CloseOpenFileDescriptorsInRange(0, 3)\n",
    "skipping CloseOpenFileDescriptorsInRange(3,getdtablesize())\n",
    "skipping ResetAllSignalsToDefault\n",
    "skipping umask\n",
    "skipping nice\n",
    "skipping ResetAllResourceLimitsToDefault\n",
    "skipping chdir\n",
    "skipping ResetAllTimers\n",
};

// Printed as "<prefix> error <Status> \n".
static const char *const kStageErrorPrefixes[] = {
    NULL,
    "before ResetEnvironment(0, 3)",
    "before CloseOpenFileDescriptorsInRange(0, 3)",
    "before CloseOpenFileDescriptorsInRange(3,getdtablesize())",
    "before ResetAllSignalsToDefault",
    "before umask",
    "before nice",
    "before ResetAllResourceLimitsToDefault",
    "before chdir",
    "before ResetAllTimers",
};

static OSStatus RunStartUpStage(int stage) {
    OSStatus err = 0;

    switch ((StartUpStage)stage) {
        case kStageResetEnvironment:
            ResetEnvironment();
            break;
        case kStageCloseStandardDescriptors:
            err = CloseOpenFileDescriptorsInRange(0, 3);
            break;
        case kStageCloseOtherDescriptors:
            // Every descriptor from 3 up, whatever the limit: a caller can
            // lower the soft NOFILE limit below a descriptor it leaves open.
            err = CloseOpenFileDescriptorsInRange(3, INT_MAX);
            break;
        case kStageResetSignals:
            err = ResetAllSignalsToDefault();
            break;
        case kStageUmask:
            (void)umask(077);
            break;
        case kStageNice:
            err = Nice();
            break;
        case kStageResetLimits:
            err = ResetAllResourceLimitsToDefault();
            break;
        case kStageChdir:
            err = TrelUNIXErrno(chdir("/"));
            break;
        case kStageResetTimers:
            err = ResetAllTimers();
            break;
    }
    return err;
}

OSStatus TrelSecDestroyInheritedEnvironment(int keepMask, char **argv) {
    OSStatus err = 0;
    int stage;

    TrelAssert((argv != NULL) || (keepMask & kTrelSecKeepArg0Mask));

    if (!(keepMask & kTrelSecKeepArg0Mask)) {
        err = ReplaceArgumentZero(argv);
    }
    for (stage = kStageResetEnvironment; stage <= kStageResetTimers; stage++) {
        if (err != 0) {
            fprintf(stderr, "%s error %d \n", kStageErrorPrefixes[stage], (int)err);
        } else if (keepMask & (1 << stage)) {
            fputs(kStageSkipLines[stage], stderr);
        } else {
            err = RunStartUpStage(stage);
        }
    }
    if (err != 0) {
        fprintf(stderr, "ResetAllTimers error %d \n", (int)err);
    }
    return err;
}

// ==== Helper-tool main, dispatch, identity, result codes ========================================

// From the start of the helper-tool main on, the effective user ID equals the
// real user ID except between an explicit raise and the next lowering; the
// saved set-user-ID keeps root so that it can be regained.

// The two self-repair modes, defined in the next section.
static OSStatus RelayThroughPrivilegedCopy(AuthorizationRef auth, const char *pathToSelf, int fdIn,
                                           int fdOut);
static OSStatus RunSelfRepair(AuthorizationRef auth, bool startedPrivileged, const char *pathToSelf,
                              int fdIn, int fdOut, TrelSecCommandProc commandProc);

OSStatus TrelSecTemporarilySetNonPrivilegedEUID(void) {
    return TrelUNIXErrno(seteuid(getuid()));
}

OSStatus TrelSecSetPrivilegedEUID(void) {
    return TrelUNIXErrno(seteuid(0));
}

// Gives up root for good: real, effective and saved user IDs all become the
// real user ID (the group IDs likewise, no supplementary groups), and the
// drop is proved, root included: it cannot be regained. Only a caller at
// effective user ID 0 can change the saved ID, so anything else is a broken
// contract.
OSStatus TrelSecPermanentlySetNonPrivilegedEUID(void) {
    TrelAssert(geteuid() == 0);
    uid_t realUID = getuid();
    OSStatus err = SysDropPrivileges(realUID, getgid());
    TrelAssert(err != noErr || SysUserIDsAre(realUID));
    return err;
}

// Called first thing in main, before any inherited state is touched: the
// reference exists only in a copy started by the privileged-execution service.
AuthorizationRef TrelSecHelperToolCopyAuthRef(void) {
    AuthorizationRef auth = NULL;

    (void)AuthorizationCopyPrivilegedReference(&auth, kAuthorizationFlagDefaults);
    return auth;
}

int TrelSecErrorToHelperToolResult(OSStatus status) {
    int result;

    if (status == 0) {
        result = ToolResultOK;
    } else if (status >= kToolErrBadRequest && status <= kToolErrFailed) {
        result = (int)(status - 5360);
    } else if (status == errAuthorizationDenied) {
        result = ToolResultDenied;
    } else if (status == errAuthorizationCanceled) {
        result = ToolResultCanceled;
    } else {
        result = ToolResultFailed;
    }
    return result;
}

OSStatus TrelSecHelperToolResultToError(int toolResult) {
    OSStatus err;

    if (toolResult == ToolResultOK) {
        err = 0;
    } else if (toolResult >= ToolResultBadRequest && toolResult <= ToolResultFailed) {
        err = (OSStatus)(toolResult + 5360);
    } else {
        err = kToolErrFailed;
    }
    return err;
}

OSStatus TrelSecDecodeWaitStatus(int waitStatus) {
    OSStatus err;

    if ((waitStatus & 0x7f) != 0) {
        err = kToolErrFailed;  // did not exit by itself
    } else {
        err = TrelSecHelperToolResultToError((waitStatus >> 8) & 0xff);
    }
    return err;
}

// The relay (self-repair) and the client both end an exchange with a child
// copy of the tool this way: a child that went away early (EPIPE) or an
// exchange that worked report the child's own reason for exiting.
OSStatus TrelSecCombineExchangeAndWait(OSStatus exchangeStatus, OSStatus waitStatus,
                                       int waitStatusValue) {
    OSStatus err;

    err = exchangeStatus;
    if (err == 0) {
        err = waitStatus;
    }
    if (waitStatus == 0 && (err == 0 || err == EPIPE)) {
        err = TrelSecDecodeWaitStatus(waitStatusValue);
    }
    return err;
}

void CheckWaitForDebuggerInterference(OSStatus *waitErr, pid_t childPID, int *status) {
    TrelAssert(waitErr != NULL);
    TrelAssert(status != NULL);

    if (*waitErr == ECHILD) {
        fprintf(stderr, "TrelSecurity: You need to have a breakpoint set here.\n");
        *waitErr = TrelUNIXErrno(waitpid(childPID, status, 0));
    }
}

OSStatus GetPathToSelf(char **pathToSelfPtr) {
    OSStatus err;
    char scratch[1];
    uint32_t pathSize = 0;
    char *path = NULL;

    TrelAssert(pathToSelfPtr != NULL);
    TrelAssert(*pathToSelfPtr == NULL);

    // First ask for the size only: capacity 0, so the scratch byte is never
    // written.
    err = TrelGetExecutablePath(scratch, &pathSize);
    if (pathSize == 0) {
        TrelAssert(err != 0);
        err = -1;
    } else {
        pathSize += 1;
        path = (char *)malloc(pathSize);
        if (path == NULL) {
            err = ENOMEM;
        } else {
            err = TrelGetExecutablePath(path, &pathSize);
        }
    }
    if (err == 0) {
        *pathToSelfPtr = path;
    } else {
        free(path);
    }
    TrelAssert((err == 0) == (*pathToSelfPtr != NULL));
    return err;
}

// A command procedure's response must be a dictionary, and its descriptor
// list, when present, an array of numbers naming open descriptors of this
// process: anything else is a broken contract, not input.
static void CheckCommandResponse(CFDictionaryRef response) {
    CFTypeRef descArray;
    CFIndex descCount;
    CFIndex descIndex;
    CFTypeRef descNum;
    int fd;

    TrelAssert(CFGetTypeID(response) == CFDictionaryGetTypeID());
    descArray = CFDictionaryGetValue(response, kTrelSecFileDescriptorsKey);
    if (descArray != NULL) {
        TrelAssert(CFGetTypeID(descArray) == CFArrayGetTypeID());
        descCount = CFArrayGetCount((CFArrayRef)descArray);
        for (descIndex = 0; descIndex < descCount; descIndex++) {
            descNum = CFArrayGetValueAtIndex((CFArrayRef)descArray, descIndex);
            TrelAssert(descNum != NULL);
            TrelAssert(CFGetTypeID(descNum) == CFNumberGetTypeID());
            fd = -1;
            TrelAssert(CFNumberGetValue((CFNumberRef)descNum, kCFNumberIntType, &fd));
            TrelAssert(fd >= 0);
            TrelAssert(fcntl(fd, F_GETFD, 0) >= 0);
        }
    }
}

OSStatus ReadAndDispatchCommand(int fdIn, int fdOut, AuthorizationRef auth,
                                TrelSecCommandProc commandProc) {
    OSStatus err;
    OSStatus commandErr;
    OSStatus junk;
    CFDictionaryRef request = NULL;
    CFDictionaryRef response = NULL;
    CFMutableDictionaryRef completed = NULL;
    CFNumberRef errorNumber = NULL;
    const void *key;
    const void *value;

    TrelAssert(fdIn >= 0);
    TrelAssert(fdOut >= 0);
    TrelAssert(auth != NULL);
    TrelAssert(commandProc != NULL);

    err = CopyDictionaryFromDescriptor(fdIn, &request);
    if (err == 0) {
        commandErr = commandProc(auth, request, &response);

        // Whatever the procedure left, privileges go down before anything
        // else happens.
        junk = TrelSecTemporarilySetNonPrivilegedEUID();
        TrelAssert(junk == 0);

        if (response != NULL) {
            CheckCommandResponse(response);
        }
        if (response == NULL || !CFDictionaryContainsKey(response, kTrelSecErrorNumberKey)) {
            errorNumber = CFNumberCreate(NULL, kCFNumberSInt32Type, &commandErr);
            err = CFQError(errorNumber);
            if (err == 0 && response == NULL) {
                key = kTrelSecErrorNumberKey;
                value = errorNumber;
                response = CFDictionaryCreate(NULL, &key, &value, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
                err = CFQError(response);
            } else if (err == 0) {
                completed = CFDictionaryCreateMutableCopy(NULL, 0, response);
                err = CFQError(completed);
                if (err == 0) {
                    CFDictionarySetValue(completed, kTrelSecErrorNumberKey, errorNumber);
                    CFRelease(response);
                    response = completed;
                    completed = NULL;
                    // A dictionary that could not grow is left unchanged.
                    err =
                        CFQErrorBoolean(CFDictionaryContainsKey(response, kTrelSecErrorNumberKey));
                }
            }
            CFQRelease(errorNumber);
        }
        if (err == 0) {
            err = WriteDictionaryAndDescriptors(response, fdOut);
        }
    }

    // The response owns its descriptors: closed whether or not it was sent.
    ReleaseResponseAndDescriptors(response);
    CFQRelease(request);
    return err;
}

// The protocol needs a byte stream that ends when the client is done: a
// connected stream socket, a pipe, a file or a terminal. A datagram socket
// never reports the end of its input and a listening socket carries no bytes
// at all, so either would leave the tool waiting for ever; they are refused
// before anything is read or written.
static OSStatus CheckStreamChannel(int fd) {
    OSStatus err = noErr;
    struct stat sb;
    int socketType = 0;
    int listening = 0;
    socklen_t optionLength = sizeof(socketType);
    struct sockaddr_storage peer;
    socklen_t peerLength = sizeof(peer);

    err = TrelUNIXErrno(fstat(fd, &sb));
    if (err == noErr && S_ISSOCK(sb.st_mode)) {
        bool connectedStream =
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &socketType, &optionLength) == 0 &&
            socketType == SOCK_STREAM;
        optionLength = sizeof(listening);
        connectedStream =
            connectedStream &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 &&
            listening == 0;
        connectedStream =
            connectedStream && getpeername(fd, (struct sockaddr *)&peer, &peerLength) == 0;
        if (!connectedStream) err = ENOTCONN;
    } else if (err == noErr && !S_ISREG(sb.st_mode) && !S_ISFIFO(sb.st_mode) &&
               !S_ISCHR(sb.st_mode)) {
        err = ENOTCONN;
    }
    if (err != noErr) {
        fprintf(stderr,
                "TrelSecurity: descriptor %d is not a connected stream socket, pipe or file "
                "(error %d)\n",
                fd, (int)err);
    }
    return err;
}

OSStatus TrelSecHelperToolMain(int fdIn, int fdOut, AuthorizationRef auth,
                               TrelSecCommandProc commandProc, int argc, const char *argv[]) {
    OSStatus err;
    OSStatus junk;
    bool startedPrivileged;
    char *pathToSelf = NULL;
    AuthorizationExternalForm extAuth;

    TrelAssert(fdIn >= 0);
    TrelAssert(fdOut >= 0);
    TrelAssert(commandProc != NULL);
    TrelAssert((argc == 1) || (argc == 2));
    TrelAssert(argv != NULL);
    TrelAssert(argv[0] != NULL);

    startedPrivileged = (geteuid() == 0);

    err = TrelSecTemporarilySetNonPrivilegedEUID();
    if (err == noErr) err = CheckStreamChannel(fdIn);
    if (err == noErr && fdOut != fdIn) err = CheckStreamChannel(fdOut);
    if (err == 0) {
        err = GetPathToSelf(&pathToSelf);
    }
    if (err == 0 && argc == 1) {
        // The authorization always comes from the client in this mode.
        if (auth != NULL) {
            junk = AuthorizationFree(auth, kAuthorizationFlagDefaults);
            TrelAssert(junk == noErr);
            auth = NULL;
        }
        err = TrelUNIXRead(fdIn, &extAuth, sizeof(extAuth), NULL);
        if (err == 0) {
            err = AuthorizationCreateFromExternalForm(&extAuth, &auth);
        }
        if (err == 0) {
            if (startedPrivileged) {
                err = ReadAndDispatchCommand(fdIn, fdOut, auth, commandProc);
            } else {
                err = RelayThroughPrivilegedCopy(auth, pathToSelf, fdIn, fdOut);
            }
        }
    } else if (err == 0) {
        // The whole string, terminating zero included.
        if (strcmp(argv[1], "--self-repair") != 0) {
            err = kToolErrBadRequest;
        } else {
            err = RunSelfRepair(auth, startedPrivileged, pathToSelf, fdIn, fdOut, commandProc);
        }
    }

    free(pathToSelf);
    if (auth != NULL) {
        junk = AuthorizationFree(auth, kAuthorizationFlagDefaults);
        TrelAssert(junk == noErr);
    }
    return err;
}

// ==== Self-repair: the relay and the privileged copy ============================================

// The relay runs unprivileged and trusts nothing the copy sends beyond what
// the transport checks; the copy repairs only the file it is running from,
// through the descriptor it opened on that path, and only when it really was
// started privileged with an authorization handed over by the
// privileged-execution service (never one read from its input).

static char kSelfRepairArgument[] = "--self-repair";
static char *const kSelfRepairArguments[] = {kSelfRepairArgument, NULL};

// The exchange with the copy, strictly in order: its process ID, the whole
// request (until the client's end of input), the half-close, the whole
// response with its descriptors, and the forwarding to the client.
static OSStatus ExchangeWithCopy(FILE *pipeFile, int fdIn, int fdOut, pid_t *childPID) {
    OSStatus err;
    int pipeFD;
    pid_t childPIDRead = -1;
    CFDictionaryRef response = NULL;

    pipeFD = fileno(pipeFile);
    err = TrelUNIXErrno(pipeFD);
    if (err == 0) {
        err = TrelUNIXRead(pipeFD, &childPIDRead, sizeof(childPIDRead), NULL);
        if (err == 0) {
            *childPID = childPIDRead;  // only once all four bytes are here
        }
    }
    if (err == 0) {
        err = TrelUNIXCopyDescriptorToDescriptor(fdIn, pipeFD);
    }
    if (err == 0) {
        err = TrelUNIXErrno(shutdown(pipeFD, SHUT_WR));
    }
    if (err == 0) {
        err = CopyDictionaryTranslatingDescriptors(pipeFD, &response);
    }
    if (err == 0) {
        err = WriteDictionaryAndDescriptors(response, fdOut);
    }
    ReleaseResponseAndDescriptors(response);
    return err;
}

static OSStatus RelayThroughPrivilegedCopy(AuthorizationRef auth, const char *pathToSelf, int fdIn,
                                           int fdOut) {
    OSStatus err;
    OSStatus waitErr;
    int junk;
    FILE *pipeFile = NULL;
    pid_t childPID = -1;
    int waitStatus = 0;

    TrelAssert(auth != NULL);
    TrelAssert(pathToSelf != NULL);

    fprintf(stderr, "TrelSecurity: Calling AEWP\n");
    err = AuthorizationExecuteWithPrivileges(auth, pathToSelf, kAuthorizationFlagDefaults,
                                             kSelfRepairArguments, &pipeFile);
    fprintf(stderr, "TrelSecurity: AEWP returned %d\n", (int)err);

    // When the call failed no copy was started and nothing is waited for.
    if (err == 0) {
        err = ExchangeWithCopy(pipeFile, fdIn, fdOut, &childPID);

        // Closing the pipe also ends the copy's input when the half-close
        // did not run.
        junk = fclose(pipeFile);
        TrelAssert(junk == 0);

        // No copy outlives the relay. Without its process ID (-1) this waits
        // for any child: the copy is the relay's only one.
        waitErr = TrelUNIXErrno(waitpid(childPID, &waitStatus, 0));
        CheckWaitForDebuggerInterference(&waitErr, childPID, &waitStatus);

        err = TrelSecCombineExchangeAndWait(err, waitErr, waitStatus);
    }
    return err;
}

// Opens the file this process was started from, through the kernel's own
// record of it (/proc/self/exe), never through a name a user can change, and
// checks that pathToSelf still names that very file (same device and inode,
// not a symbolic link) so that the repaired file is the installed copy. The
// descriptor pins the running inode: whatever the path names later, the owner
// and mode changes reach only the tool itself.
static OSStatus OpenRunningExecutable(const char *pathToSelf, int *selfFD) {
    OSStatus err = noErr;
    int runningFD = -1;
    int pathFD = -1;
    struct stat runningSB;
    struct stat pathSB;

    TrelAssert(pathToSelf != NULL);
    TrelAssert(selfFD != NULL);
    TrelAssert(*selfFD == -1);

    runningFD = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    err = TrelUNIXErrno(runningFD);
    if (err == noErr) {
        pathFD = open(pathToSelf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        err = TrelUNIXErrno(pathFD);
    }
    if (err == noErr) err = TrelUNIXErrno(fstat(runningFD, &runningSB));
    if (err == noErr) err = TrelUNIXErrno(fstat(pathFD, &pathSB));
    if (err == noErr && (!S_ISREG(runningSB.st_mode) || runningSB.st_dev != pathSB.st_dev ||
                         runningSB.st_ino != pathSB.st_ino)) {
        err = kToolErrFailed;  // the path names another file now: repair nothing
    }
    if (err == noErr) {
        *selfFD = runningFD;  // ownership passes to the caller
        runningFD = -1;
    }
    SysCloseOwned(&pathFD);
    SysCloseOwned(&runningFD);
    return err;
}

// Root as owner, set-user-ID, through the descriptor only: never by path.
static OSStatus RepairRunningExecutable(int selfFD) {
    OSStatus err = TrelSecSetPrivilegedEUID();
    if (err == noErr) err = TrelUNIXErrno(fchown(selfFD, 0, (gid_t)-1));
    if (err == noErr) err = TrelUNIXErrno(fchmod(selfFD, 0104555));
    OSStatus junk = TrelSecTemporarilySetNonPrivilegedEUID();
    TrelAssert(junk == noErr);
    return err;
}

static OSStatus RunSelfRepair(AuthorizationRef auth, bool startedPrivileged, const char *pathToSelf,
                              int fdIn, int fdOut, TrelSecCommandProc commandProc) {
    OSStatus err = noErr;
    pid_t selfPID = getpid();
    int selfFD = -1;

    // First, whatever follows, so that the relay knows whom to wait for.
    err = TrelUNIXWrite(fdOut, &selfPID, sizeof(selfPID), NULL);
    if (err == noErr && !startedPrivileged) err = kToolErrBadRequest;
    if (err == noErr && auth == NULL) {
        err = kToolErrBadRequest;  // not started by the privileged-execution service
    }
    // Opened with the caller's own rights.
    if (err == noErr) err = OpenRunningExecutable(pathToSelf, &selfFD);
    if (err == noErr) err = RepairRunningExecutable(selfFD);
    SysCloseOwned(&selfFD);
    if (err == noErr) err = ReadAndDispatchCommand(fdIn, fdOut, auth, commandProc);
    return err;
}

// ==== Application side: running a request in the tool ===========================================

// Guarantees of the application side (the tool never calls these):
// - Both ends of the socket pair are closed on every path before the call
//   returns, and a started child is always reaped before it returns.
// - Between vfork and execl/_exit the child calls only dup2, close, the errno
//   conversion, the result mapping and execl: it shares our memory, so it
//   must not allocate, touch CoreFoundation or return.
// - Status 0 comes exactly with a response; any other Status leaves no
//   response and no descriptor received from the tool open.
// - A tool that exits with code 0 after going away without a response (the
//   exchange reported EPIPE) gives EPIPE: the exit code alone cannot stand for
//   an answer that never arrived.

namespace {

// The child of vfork: joins the child's end to standard input and output and
// runs the tool with its path as its only argument. Never returns.
[[noreturn]] void RunToolInChild(const char *toolPath, int childEnd, int appEnd) {
    OSStatus err;
    int junk;

    err = TrelUNIXErrno(dup2(childEnd, STDIN_FILENO));
    if (err == 0) err = TrelUNIXErrno(dup2(childEnd, STDOUT_FILENO));
    if (err == 0) {
        junk = close(childEnd);
        TrelAssert(junk == 0);
        junk = close(appEnd);
        TrelAssert(junk == 0);
        err = TrelUNIXErrno(execl(toolPath, toolPath, (char *)NULL));
    }
    TrelAssert(err != 0);
    _exit(TrelSecErrorToHelperToolResult(err));
}

// vfork in a frame of its own: the child leaves it only through execl or
// _exit, and the caller's locals stay out of vfork's reach (so the compiler
// cannot keep them in registers the child might clobber).
__attribute__((noinline)) pid_t StartTool(const char *toolPath, int childEnd, int appEnd) {
    pid_t pid = vfork();
    if (pid == 0) RunToolInChild(toolPath, childEnd, appEnd);
    return pid;
}

}  // namespace

OSStatus TrelSecExecuteRequestInHelperTool(CFURLRef helperTool, AuthorizationRef auth,
                                           CFDictionaryRef request, CFDictionaryRef *response) {
    OSStatus err;
    OSStatus waitErr;
    int junk;
    char toolPath[1024];
    AuthorizationExternalForm extAuth;
    int fdPair[2] = {-1, -1};  // [0] the child's end, [1] the application's end
    pid_t childPID = -1;
    int status = 0;

    TrelAssert(helperTool != NULL);
    TrelAssert(auth != NULL);
    TrelAssert(request != NULL);
    TrelAssert(response != NULL);
    TrelAssert(*response == NULL);

    err = CFQErrorBoolean(
        CFURLGetFileSystemRepresentation(helperTool, true, (UInt8 *)toolPath, sizeof(toolPath)));
    if (err == 0) {
        err = AuthorizationMakeExternalForm(auth, &extAuth);
        if (err == 0) err = TrelUNIXErrno(socketpair(AF_UNIX, SOCK_STREAM, 0, fdPair));
        if (err == 0) {
            childPID = StartTool(toolPath, fdPair[0], fdPair[1]);
            if (childPID < 0) {
                err = TrelUNIXErrno(childPID);
                childPID = -1;
            } else {
                TrelAssert(childPID > 0);
            }
            junk = close(fdPair[0]);
            TrelAssert(junk == 0);
            fdPair[0] = -1;
        }
        if (err == 0) err = TrelUNIXWrite(fdPair[1], &extAuth, sizeof(extAuth), NULL);
        if (err == 0) err = WriteDictionaryToDescriptor(request, fdPair[1]);
        if (err == 0) err = TrelUNIXErrno(shutdown(fdPair[1], SHUT_WR));
        if (err == 0) err = CopyDictionaryTranslatingDescriptors(fdPair[1], response);
        if (fdPair[1] != -1) {
            junk = close(fdPair[1]);
            TrelAssert(junk == 0);
            fdPair[1] = -1;
        }
        if (childPID != -1) {
            waitErr = TrelUNIXErrno(waitpid(childPID, &status, 0));
            CheckWaitForDebuggerInterference(&waitErr, childPID, &status);
            err = TrelSecCombineExchangeAndWait(err, waitErr, status);
        }
    }
    // Only an exchange that went away (EPIPE) can be decoded to 0 without a
    // response; the exit code cannot stand in for the missing answer.
    if (err == 0 && *response == NULL) err = EPIPE;
    if (err != 0 && *response != NULL) {
        ReleaseResponseAndDescriptors(*response);
        *response = NULL;
    }
    TrelAssert((err == 0) == (*response != NULL));
    return err;
}

// A value under the error-number key that is not a number gives
// kCFQErrBadData (a value of the wrong kind), so it can never read as 0.
OSStatus TrelSecGetErrorFromResponse(CFDictionaryRef response) {
    OSStatus err;
    CFTypeRef value;
    SInt32 number = 0;

    TrelAssert(response != NULL);

    value = CFDictionaryGetValue(response, kTrelSecErrorNumberKey);
    err = CFQError(value);
    if (err == 0 && CFGetTypeID(value) != CFNumberGetTypeID()) err = kCFQErrBadData;
    if (err == 0) {
        err = CFQErrorBoolean(CFNumberGetValue((CFNumberRef)value, kCFNumberSInt32Type, &number));
    }
    if (err == 0) err = number;
    return err;
}

// ==== Application side: finding, installing and validating the tool =============================

// Guarantees of this section:
// - A copy is valid only when stat shows owner root, st_mode exactly 0104555,
//   and the template's size and whole-second modification time.
// - Search order: the folder of the given type in the user, local, network
//   and system domains, then the user's temporary-items folder; a valid copy
//   in an earlier place hides the later ones. Looking never creates anything.
// - Installing goes only into the user domain, and only when the folder's
//   volume honours both ownership and set-user-ID (else 5370). The fresh copy
//   is not valid until it has run once and repaired itself.
// - The ownership probe file never outlives TrelSecIsFolderIgnoringOwnership.
//
// Linux adaptations: the probe's group change uses the caller's real group ID
// (group 20 is not a shared staff group on Linux); set-user-ID is known
// ignored by statvfs's ST_NOSUID; unlink of a folder fails with EISDIR on
// Linux where the platform gives EPERM, and both lead to rmdir; whatever
// stands at the copy's path is found with lstat, so a symbolic link there is
// removed rather than followed.

// Domains searched, in order, ended by 0.
static const FSVolumeRefNum kFolderDomains[] = {kUserDomain, kLocalDomain, kNetworkDomain,
                                                kSystemDomain, 0};

enum : UInt32 { kPermissionsUnknownGroupID = kFSUnknownGroupID };

enum { kPathBufferSize = 1024 };

// The URL where the tool lives in one place, with the folders made when
// createFolder is set.
static OSStatus CopyHelperToolURL(FSVolumeRefNum domain, OSType folderType,
                                  CFStringRef subFolderName, CFStringRef toolName,
                                  Boolean createFolder, CFURLRef *tool) {
    TrelAssert(toolName != NULL);
    TrelAssert(tool != NULL);
    TrelAssert(*tool == NULL);
    OSStatus err;
    FSRef folderRef;
    FSRef parentRef;
    CFURLRef folderURL = NULL;

    err = FSFindFolder(domain, folderType, createFolder, &folderRef);
    if (err == noErr && subFolderName != NULL) {
        UniChar subFolderNameUnicode[255];
        CFIndex length = CFStringGetLength(subFolderName);
        TrelAssert(length <= 255);
        CFStringGetCharacters(subFolderName, CFRangeMake(0, length), subFolderNameUnicode);

        parentRef = folderRef;
        err = FSMakeFSRefUnicode(&parentRef, (UniCharCount)length, subFolderNameUnicode,
                                 kTextEncodingUnknown, &folderRef);
        if (err != noErr && createFolder) {
            err = FSCreateDirectoryUnicode(&parentRef, (UniCharCount)length, subFolderNameUnicode,
                                           kFSCatInfoNone, NULL, &folderRef, NULL, NULL);
        }
    }
    if (err == noErr) {
        folderURL = CFURLCreateFromFSRef(NULL, &folderRef);
        err = CFQError(folderURL);
    }
    if (err == noErr) {
        *tool = CFURLCreateCopyAppendingPathComponent(NULL, folderURL, toolName, FALSE);
        err = CFQError(*tool);
    }
    CFQRelease(folderURL);
    TrelAssert((err == noErr) == (*tool != NULL));
    return err;
}

OSStatus CheckHelperTool(CFURLRef templateTool, CFURLRef tool, Boolean *looksOK) {
    TrelAssert(templateTool != NULL);
    TrelAssert(tool != NULL);
    TrelAssert(looksOK != NULL);
    OSStatus err;
    char templatePath[kPathBufferSize];
    char toolPath[kPathBufferSize];
    struct stat templateSB;
    struct stat toolSB;

    err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(
        templateTool, TRUE, (UInt8 *)templatePath, sizeof(templatePath)));
    if (err == noErr) err = TrelUNIXErrno(stat(templatePath, &templateSB));
    if (err == noErr) {
        err = CFQErrorBoolean(
            CFURLGetFileSystemRepresentation(tool, TRUE, (UInt8 *)toolPath, sizeof(toolPath)));
    }
    if (err == noErr) {
        // A copy that cannot be stat'ed is no error: it just is not valid.
        *looksOK = (stat(toolPath, &toolSB) == 0) && (toolSB.st_uid == 0) &&
                   (toolSB.st_mode == (S_IFREG | 04555)) &&
                   (toolSB.st_size == templateSB.st_size) &&
                   (toolSB.st_mtim.tv_sec == templateSB.st_mtim.tv_sec);
    }
    return err;
}

// The URL of a valid copy in one place, or NULL. Errors only mean that this
// place holds no valid copy.
static CFURLRef CreateURLToValidHelperToolInFolder(FSVolumeRefNum domain, OSType folderType,
                                                   CFStringRef subFolderName, CFStringRef toolName,
                                                   CFURLRef templateTool) {
    TrelAssert(toolName != NULL);
    TrelAssert(templateTool != NULL);
    OSStatus err;
    CFURLRef tool = NULL;
    Boolean looksOK = FALSE;

    err = CopyHelperToolURL(domain, folderType, subFolderName, toolName, kDontCreateFolder, &tool);
    if (err == noErr) err = CheckHelperTool(templateTool, tool, &looksOK);
    if (err != noErr || !looksOK) {
        CFQRelease(tool);
        tool = NULL;
    }
    TrelAssert((tool != NULL) == (err == noErr && looksOK));
    return tool;
}

OSStatus TrelSecIsFolderIgnoringOwnership(const struct FSRef *folder, Boolean *ignoringOwnership) {
    TrelAssert(folder != NULL);
    TrelAssert(ignoringOwnership != NULL);
    // Stands for the platform's staff group (20): on Linux a group the user
    // is certainly in, so that the chown below is allowed.
    const gid_t kPermissionsStaffGroupID = getgid();
    OSStatus err;
    OSStatus junk;
    FSRef probeRef;
    bool probeCreated = false;
    int attempts = 0;
    Boolean ignoring = FALSE;
    FSCatalogInfo catInfo;
    char probePath[kPathBufferSize];

    do {
        AbsoluteTime now = UpTime();
        UniChar probeNameUnicode[255];
        CFStringRef probeName = CFStringCreateWithFormat(
            NULL, NULL, CFSTR("TrelSecIsFolderIgnoringOwnership Temp %lx%lx"),
            (unsigned long)(now >> 32), (unsigned long)(now & 0xFFFFFFFFu));
        err = CFQError(probeName);
        if (err == noErr) {
            CFIndex length = CFStringGetLength(probeName);
            TrelAssert(length <= 255);
            CFStringGetCharacters(probeName, CFRangeMake(0, length), probeNameUnicode);
            err = FSCreateFileUnicode(folder, (UniCharCount)length, probeNameUnicode,
                                      kFSCatInfoNone, NULL, &probeRef, NULL);
        }
        CFQRelease(probeName);
        attempts += 1;
    } while (err == dupFNErr && attempts < 999);
    probeCreated = (err == noErr);

    if (err == noErr) {
        err = FSGetCatalogInfo(&probeRef, kFSCatInfoPermissions, &catInfo, NULL, NULL, NULL);
    }
    if (err == noErr && catInfo.permissions.groupID == kPermissionsUnknownGroupID) {
        UInt32 userID = catInfo.permissions.userID;
        catInfo.permissions.groupID = (UInt32)kPermissionsStaffGroupID;
        err = FSSetCatalogInfo(&probeRef, kFSCatInfoPermissions, &catInfo);
        if (err == noErr) err = FSRefMakePath(&probeRef, (UInt8 *)probePath, sizeof(probePath));
        if (err == noErr) {
            err = TrelUNIXErrno(chown(probePath, (uid_t)userID, kPermissionsStaffGroupID));
        }
        if (err == noErr) {
            err = FSGetCatalogInfo(&probeRef, kFSCatInfoPermissions, &catInfo, NULL, NULL, NULL);
        }
        // A volume is expected to show the new group (honoured) or still 99
        // (ignored); any other group is counted as ignored, never as a crash.
        if (err == noErr) {
            ignoring = (catInfo.permissions.groupID != (UInt32)kPermissionsStaffGroupID);
        }
    }

    if (probeCreated) {
        junk = FSDeleteObject(&probeRef);
        TrelAssert(junk == noErr);
    }
    if (err == noErr) *ignoringOwnership = ignoring;
    return err;
}

OSStatus TrelSecIsFolderIgnoringSetUID(const struct FSRef *folder, Boolean *ignoringSetUID) {
    TrelAssert(folder != NULL);
    TrelAssert(ignoringSetUID != NULL);
    OSStatus err;
    char folderPath[kPathBufferSize];
    struct statvfs sfs;

    err = FSRefMakePath(folder, (UInt8 *)folderPath, sizeof(folderPath));
    if (err == noErr) err = TrelUNIXErrno(statvfs(folderPath, &sfs));
    if (err == noErr) *ignoringSetUID = ((sfs.f_flag & ST_NOSUID) != 0);
    return err;
}

OSStatus TrelSecCopyHelperToolURLAndCheck(CFURLRef templateTool, OSType folderType,
                                          CFStringRef subFolderName, CFStringRef toolName,
                                          CFURLRef *tool) {
    TrelAssert(templateTool != NULL);
    TrelAssert(toolName != NULL);
    TrelAssert(tool != NULL);
    TrelAssert(*tool == NULL);
    OSStatus err = noErr;
    CFURLRef found = NULL;
    FSRef folderRef;
    Boolean ignoring = FALSE;
    Boolean looksOK = FALSE;
    char templatePath[kPathBufferSize];
    char toolPath[kPathBufferSize];
    struct stat sb;

    for (size_t i = 0; kFolderDomains[i] != 0 && found == NULL; i++) {
        found = CreateURLToValidHelperToolInFolder(kFolderDomains[i], folderType, subFolderName,
                                                   toolName, templateTool);
    }
    if (found == NULL) {
        found = CreateURLToValidHelperToolInFolder(kUserDomain, kTemporaryFolderType, subFolderName,
                                                   toolName, templateTool);
    }
    if (found != NULL) goto done;

    // No valid copy anywhere: install one into the user's folder.
    err = FSFindFolder(kUserDomain, folderType, kCreateFolder, &folderRef);
    if (err == noErr) err = TrelSecIsFolderIgnoringOwnership(&folderRef, &ignoring);
    if (err == noErr && ignoring) err = kToolErrUnsuitableFolder;
    if (err == noErr) err = TrelSecIsFolderIgnoringSetUID(&folderRef, &ignoring);
    if (err == noErr && ignoring) err = kToolErrUnsuitableFolder;
    if (err == noErr) {
        err = CopyHelperToolURL(kUserDomain, folderType, subFolderName, toolName, kCreateFolder,
                                &found);
        TrelAssert(err != noErr || found != NULL);
    }
    if (err == noErr) err = CheckHelperTool(templateTool, found, &looksOK);
    if (err == noErr && looksOK) goto done;
    if (err == noErr) {
        err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(
            templateTool, TRUE, (UInt8 *)templatePath, sizeof(templatePath)));
    }
    if (err == noErr) {
        err = CFQErrorBoolean(
            CFURLGetFileSystemRepresentation(found, TRUE, (UInt8 *)toolPath, sizeof(toolPath)));
    }
    if (err == noErr && lstat(toolPath, &sb) == 0) {
        err = TrelUNIXErrno(unlink(toolPath));
        if (err == EPERM || err == EISDIR) err = TrelUNIXErrno(rmdir(toolPath));
    }
    if (err == noErr) err = TrelUNIXCopyFile(templatePath, toolPath);

done:
    if (err == noErr) {
        *tool = found;  // the caller releases it
    } else {
        CFQRelease(found);
    }
    TrelAssert((err == noErr) == (*tool != NULL));
    return err;
}

OSStatus TrelSecCopyHelperToolURLAndCheckBundled(CFBundleRef inBundle, CFStringRef templateToolName,
                                                 OSType folderType, CFStringRef subFolderName,
                                                 CFStringRef toolName, CFURLRef *tool) {
    TrelAssert(inBundle != NULL);
    TrelAssert(templateToolName != NULL);
    TrelAssert(toolName != NULL);
    TrelAssert(tool != NULL);
    TrelAssert(*tool == NULL);
    OSStatus err;
    CFURLRef templateTool = CFBundleCopyAuxiliaryExecutableURL(inBundle, templateToolName);

    err = CFQError(templateTool);
    if (err == noErr) {
        err = TrelSecCopyHelperToolURLAndCheck(templateTool, folderType, subFolderName, toolName,
                                               tool);
    }
    CFQRelease(templateTool);
    TrelAssert((err == noErr) == (*tool != NULL));
    return err;
}
