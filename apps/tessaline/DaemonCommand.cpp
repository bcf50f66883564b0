// load and unload: one request run in the helper tool.
//
// Guarantees:
// - One request per run: "CommandName" is the word ("load" or "unload"),
//   "DaemonPList" the daemon's name, passed on unchanged (the tool decides
//   what is a valid name and answers paramErr otherwise).
// - Quiet: on success one line ("loaded NAME"); the tool's lines (its
//   standard error, which sudo and launchctl share) are collected and shown
//   only with --verbose or after a failure, before the client's sentence, so
//   launchctl's reason comes first. The password prompt is on the terminal
//   itself and is not collected.
// - SIGPIPE is ignored, so a tool that goes away early shows as a Status.
// - Every descriptor the tool passes back is closed before returning.
// - A per-user copy that this run installed and that did not get repaired
//   is removed (UserCopy.cpp).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Authorization.h"
#include "Client.h"
#include "CoreFoundation.h"
#include "CoreServices.h"
#include "QuarnHelperTool.h"
#include "SystemCalls.h"
#include "TrelCFQ.h"
#include "TrelSecToolDiagnostics.h"
#include "TrelSecurity.h"
#include "TrelUNIX.h"

namespace {

const char *const kDefaultTool = TESSALINE_DEFAULT_TOOL;

// The URL of the tool to run: the one named by --tool; the installed tool
// when it has a socket (socket mode: no copy is looked for or made, none is
// run); otherwise a valid copy
// of the installed tool (kDefaultTool is its template) in the standard
// folders, or else a fresh copy installed into the user's application-support
// folder, sub-folder "Tessaline", which repairs itself (becomes set-user-ID
// root) on its first run.
OSStatus CopyToolURL(const ClientOptions *options, CFURLRef *toolURL) {
    OSStatus err;
    CFURLRef templateURL = NULL;

    if (options->toolPath != NULL) {
        *toolURL = CFURLCreateFromFileSystemRepresentation(
            kCFAllocatorDefault, (const UInt8 *)options->toolPath,
            (CFIndex)strlen(options->toolPath), false);
        return CFQError(*toolURL);
    }
    templateURL = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, (const UInt8 *)kDefaultTool, (CFIndex)strlen(kDefaultTool), false);
    err = CFQError(templateURL);
    if (err == noErr && TrelSecHelperToolHasSocket(kDefaultTool)) {
        *toolURL = templateURL;  // the caller's now
        templateURL = NULL;
    } else if (err == noErr) {
        err =
            TrelSecCopyHelperToolURLAndCheck(templateURL, kApplicationSupportFolderType,
                                             CFSTR("Tessaline"), CFSTR("QuarnHelperTool"), toolURL);
    }
    CFQRelease(templateURL);
    return err;
}

OSStatus CreateRequest(const char *word, const char *name, CFDictionaryRef *request) {
    OSStatus err;
    CFStringRef command = NULL;
    CFStringRef daemon = NULL;

    command = CFStringCreateWithCString(kCFAllocatorDefault, word, kCFStringEncodingUTF8);
    daemon = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
    err = CFQError(command);
    if (err == noErr) err = CFQError(daemon);
    if (err == noErr) {
        const void *keys[2] = {CFSTR("CommandName"), CFSTR("DaemonPList")};
        const void *values[2] = {command, daemon};
        *request =
            CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks);
        err = CFQError(*request);
    }
    CFQRelease(command);
    CFQRelease(daemon);
    return err;
}

// A plain sentence and its Status when the tool cannot even be started: it
// is missing, or is not a program. 0 when it looks runnable.
int CheckToolPresent(const char *toolPath) {
    if (access(toolPath, F_OK) != 0) {
        OSStatus status = SysErrno();
        fprintf(stderr, "tessaline: the tool was not found at %s.\n", toolPath);
        PrintStatusLine(status, -1);
        return kExitToolProblem;
    }
    struct stat info;
    if (stat(toolPath, &info) != 0 || !S_ISREG(info.st_mode) || access(toolPath, X_OK) != 0) {
        // What starting it would give: a folder or a file without execute
        // permission cannot be executed.
        fprintf(stderr, "tessaline: the tool at %s is not a program you may run.\n", toolPath);
        PrintStatusLine(EACCES, -1);
        return kExitToolProblem;
    }
    return kExitOK;
}

void PrintVerboseStatus(const char *label, OSStatus status) {
    const char *name = StatusName(status);
    fprintf(stderr, "%-10s %d %s: %s\n", label, (int)status, name != NULL ? name : "(unnamed)",
            StatusMeaning(status));
}

// Which way the request went (--verbose).
void PrintRoute(TrelSecRequestRoute route, const char *toolPath) {
    if (route == kTrelSecRouteSocket) {
        fprintf(stderr,
                "tessaline: the request went to the tool's socket (socket mode: the service "
                "manager started the tool)\n");
    } else {
        fprintf(stderr, "tessaline: the request went to the set-user-ID tool %s\n", toolPath);
    }
}

// The privileged command's exit code from a response, -1 when absent.
int ExitCodeOf(CFDictionaryRef response) {
    CFTypeRef value = CFDictionaryGetValue(response, kDaemonCommandExitCodeKey);
    SInt32 code = -1;
    if (value == NULL || CFGetTypeID(value) != CFNumberGetTypeID() ||
        !CFNumberGetValue((CFNumberRef)value, kCFNumberSInt32Type, &code)) {
        return -1;
    }
    return code;
}

// Everything before the request is sent: the tool found and checked
// (viaSocket: only found). kExitOK with *err the Status so far, which the
// caller reports with the request's stage; any other value is the exit code
// of the plain sentence already printed.
int FindAndCheckTool(const ClientOptions *options, bool viaSocket, UserCopySnapshot *snapshot,
                     CFURLRef *toolURL, char *toolPath, size_t toolPathSize, OSStatus *err) {
    int result = kExitOK;
    if (!viaSocket) {
        result = CheckSetUIDPossibleForProcess(options->toolPath != NULL ? options->toolPath
                                                                         : kDefaultTool);
    }
    if (result == kExitOK && options->toolPath == NULL && !viaSocket) {
        TakeUserCopySnapshot(snapshot);
    }
    if (result == kExitOK) {
        *err = CopyToolURL(options, toolURL);
        if (*err != noErr && options->toolPath == NULL && access(kDefaultTool, F_OK) != 0) {
            OSStatus missing = SysErrno();
            fprintf(stderr, "tessaline: the tool was not found at %s: is Tessaline installed?\n",
                    kDefaultTool);
            PrintStatusLine(missing, -1);
            result = kExitToolProblem;
        }
    }
    if (result == kExitOK && *err == noErr) {
        *err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(*toolURL, true, (UInt8 *)toolPath,
                                                                (CFIndex)toolPathSize));
    }
    if (result == kExitOK && *err == noErr && !viaSocket) result = CheckToolPresent(toolPath);
    if (result == kExitOK && *err == noErr && !viaSocket) {
        result = CheckSetUIDPossibleForFile(toolPath);
    }
    return result;
}

// What one request came to, for the report.
struct DaemonOutcome {
    FailureStage stage;
    OSStatus err;         // the exchange's (or the set-up's) Status
    OSStatus commandErr;  // the command's, when the exchange worked
    int exitCode;         // the privileged program's, when it failed
    bool copyRemoved;
    const char *diagnostics;  // the tool's lines, or NULL
};

// Success is one line on standard output; a failure is the tool's important
// lines (all of them with --verbose) and one sentence. Returns the exit code.
int ReportOutcome(const ClientOptions *options, const char *word, const char *name,
                  const char *toolPath, const DaemonOutcome *outcome) {
    char *important = NULL;
    int result;
    if (options->verbose) {
        if (outcome->diagnostics != NULL) fputs(outcome->diagnostics, stderr);
        PrintVerboseStatus("transport:", outcome->err);
        if (outcome->err == noErr) PrintVerboseStatus("command:", outcome->commandErr);
    }
    if (outcome->err == noErr && outcome->commandErr == noErr) {
        printf("%sed %s\n", word, name);
        return kExitOK;
    }
    if (!options->verbose && outcome->diagnostics != NULL &&
        TrelSecCopyImportantDiagnostics(outcome->diagnostics, &important) == noErr) {
        fputs(important, stderr);
    }
    FailureReport report = {outcome->stage,
                            word,
                            name,
                            toolPath,
                            outcome->err != noErr ? outcome->err : outcome->commandErr,
                            outcome->exitCode,
                            outcome->copyRemoved};
    result = ReportFailure(&report);
    free(important);
    return result;
}

int RunDaemonCommand(const ClientOptions *options, const char *word, const char *name) {
    OSStatus err;
    int result = kExitFailed;
    AuthorizationRef auth = NULL;
    CFURLRef toolURL = NULL;
    char toolPath[1024] = "";
    CFDictionaryRef request = NULL;
    CFDictionaryRef response = NULL;
    UserCopySnapshot snapshot = {false, false, "", "", "", false};
    TrelSecDiagnosticsCollector collector = {-1, -1};
    char *diagnostics = NULL;
    DaemonOutcome outcome = {kStageSetUp, noErr, noErr, -1, false, NULL};
    bool viaSocket = false;
    TrelSecRequestRoute route = kTrelSecRouteSetUID;
    int toolProblem = kExitOK;

    err = TrelUNIXIgnoreSIGPIPE();
    if (err == noErr) err = CreateRequest(word, name, &request);
    // A socket needs no copy of the tool: nothing to find, install or remove.
    viaSocket =
        TrelSecHelperToolHasSocket(options->toolPath != NULL ? options->toolPath : kDefaultTool);
    if (err == noErr) {
        toolProblem = FindAndCheckTool(options, viaSocket, &snapshot, &toolURL, toolPath,
                                       sizeof(toolPath), &err);
    }
    if (err == noErr && toolProblem == kExitOK) {
        err = AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth);
    }
    if (err == noErr && toolProblem == kExitOK) {
        if (options->verbose)
            fprintf(stderr, "tessaline: %s \"%s\" through %s\n", word, name, toolPath);
        TrelSecBeginCollectingDiagnostics(&collector);
        outcome.stage = kStageExchange;
        err = TrelSecExecuteRequestInHelperToolReportingRoute(toolURL, auth, request, &response,
                                                              &route);
        if (err == noErr) outcome.stage = kStageCommand;
        // Without memory for the lines, they are lost, not the request's result.
        (void)TrelSecEndCollectingDiagnostics(&collector, &diagnostics);
        if (options->verbose) PrintRoute(route, toolPath);
        if (err == noErr) outcome.commandErr = TrelSecGetErrorFromResponse(response);
        if (err == noErr) outcome.exitCode = ExitCodeOf(response);
        if (options->toolPath == NULL && snapshot.taken) {
            outcome.copyRemoved = RemoveUnrepairedUserCopy(&snapshot, toolPath);
        }
    }

    if (toolProblem != kExitOK) {
        result = toolProblem;  // its sentence is printed already
    } else {
        outcome.err = err;
        outcome.diagnostics = diagnostics;
        result = ReportOutcome(options, word, name, toolPath, &outcome);
    }

    free(diagnostics);
    TrelSecReleaseResponseAndDescriptors(response);
    CFQRelease(request);
    CFQRelease(toolURL);
    if (auth != NULL) (void)AuthorizationFree(auth, kAuthorizationFlagDefaults);
    return result;
}

}  // namespace

bool IsDaemonName(const char *name) {
    return name[0] != 0 && strchr(name, '/') == NULL;
}

int RunLoad(const ClientOptions *options, const char *name) {
    return RunDaemonCommand(options, "load", name);
}

int RunUnload(const ClientOptions *options, const char *name) {
    return RunDaemonCommand(options, "unload", name);
}
