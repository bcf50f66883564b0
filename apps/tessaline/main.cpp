// tessaline: loads or unloads a daemon through the Tessaline helper tool.
//
// Guarantees:
// - One request per run: "CommandName" is the word given ("load" or
//   "unload"), "DaemonPList" the daemon's name, passed on unchanged (the tool
//   decides what is a valid name and answers paramErr otherwise).
// - Prints the transport Status and then the command's Status, each as
//   "<number> <name>: <meaning>", and exits 0 only when both are 0 (1 when
//   either is not, 2 for a usage error, with nothing sent).
// - SIGPIPE is ignored, so a tool that goes away early shows as a Status.
// - Every descriptor the tool passes back is closed before the program ends.
// - The tool's location is decided in one place, CopyToolURL: --tool, or a
//   valid copy of the installed tool found or installed for the user.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "Authorization.h"
#include "CoreFoundation.h"
#include "CoreServices.h"
#include "Status.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelUNIX.h"

namespace {

const char *const kDefaultTool = TESSALINE_DEFAULT_TOOL;

enum {
    kExitOK = 0,
    kExitFailed = 1,
    kExitUsage = 2,
};

struct ClientOptions {
    const char *toolPath;    // NULL: the installed tool
    const char *command;     // "load" or "unload"
    const char *daemonName;  // as typed
    bool help;
};

void PrintUsage(FILE *stream) {
    fprintf(stream,
            "Usage: tessaline [--tool PATH] load NAME\n"
            "       tessaline [--tool PATH] unload NAME\n"
            "       tessaline --help\n"
            "\n"
            "Loads or unloads the daemon described by /Library/LaunchDaemons/NAME.plist.\n"
            "The request goes to the privileged helper tool, which asks for the right\n"
            "\"com.corvane.hsq.Tessaline.TrelSecurity.TestTool\" (you may be asked for your\n"
            "password on this terminal) and then runs, as root:\n"
            "    /usr/bin/sudo /bin/launchctl load|unload /Library/LaunchDaemons/NAME.plist\n"
            "NAME must not be empty and must not contain \"/\".\n"
            "\n"
            "Options:\n"
            "  --tool PATH  the helper tool to run. Default: a valid copy of\n"
            "                 %s\n"
            "               found in the standard folders, or else a copy installed into\n"
            "               ~/.local/share/Tessaline that repairs itself on its first run\n"
            "  --help       show this text\n"
            "\n"
            "Output: two lines, each \"<number> <name>: <meaning>\":\n"
            "  transport: whether the exchange with the tool worked: the tool started,\n"
            "             answered, and exited with code 0 (5361..5364 report its exit\n"
            "             code 1..4, or a crash);\n"
            "  command:   the command's own result, from the tool's answer; for example\n"
            "             -50 paramErr for a bad request, -60005 errAuthorizationDenied\n"
            "             when the right is refused, -60006 errAuthorizationCanceled when\n"
            "             the password prompt is cancelled. 0 means the daemon's load or\n"
            "             unload was started.\n"
            "\n"
            "Exit status: 0 when both are 0, 1 otherwise, 2 for a usage error.\n",
            kDefaultTool);
}

// Fills options from the command line; false for a usage error.
bool ParseArguments(int argc, char *argv[], ClientOptions *options) {
    int i = 1;

    *options = ClientOptions{NULL, NULL, NULL, false};
    while (i < argc && strncmp(argv[i], "--", 2) == 0) {
        if (strcmp(argv[i], "--help") == 0) {
            options->help = true;
            return true;
        } else if (strcmp(argv[i], "--tool") == 0 && i + 1 < argc) {
            options->toolPath = argv[i + 1];
            i += 2;
        } else if (strncmp(argv[i], "--tool=", 7) == 0) {
            options->toolPath = argv[i] + 7;
            i += 1;
        } else if (strcmp(argv[i], "--") == 0) {
            i += 1;
            break;
        } else {
            fprintf(stderr, "tessaline: unknown option %s\n", argv[i]);
            return false;
        }
    }
    if (options->toolPath != NULL && options->toolPath[0] == 0) {
        fprintf(stderr, "tessaline: --tool needs a path\n");
        return false;
    }
    if (argc - i != 2) {
        fprintf(stderr, "tessaline: expected \"load NAME\" or \"unload NAME\"\n");
        return false;
    }
    if (strcmp(argv[i], "load") != 0 && strcmp(argv[i], "unload") != 0) {
        fprintf(stderr, "tessaline: unknown command \"%s\" (expected load or unload)\n", argv[i]);
        return false;
    }
    options->command = argv[i];
    options->daemonName = argv[i + 1];
    return true;
}

// The URL of the tool to run: the one named by --tool; otherwise a valid copy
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
    if (err == 0) {
        err =
            TrelSecCopyHelperToolURLAndCheck(templateURL, kApplicationSupportFolderType,
                                             CFSTR("Tessaline"), CFSTR("QuarnHelperTool"), toolURL);
    }
    CFQRelease(templateURL);
    return err;
}

OSStatus CreateRequest(const ClientOptions *options, CFDictionaryRef *request) {
    OSStatus err;
    CFStringRef command = NULL;
    CFStringRef name = NULL;

    command =
        CFStringCreateWithCString(kCFAllocatorDefault, options->command, kCFStringEncodingUTF8);
    name =
        CFStringCreateWithCString(kCFAllocatorDefault, options->daemonName, kCFStringEncodingUTF8);
    err = CFQError(command);
    if (err == 0) err = CFQError(name);
    if (err == 0) {
        const void *keys[2] = {CFSTR("CommandName"), CFSTR("DaemonPList")};
        const void *values[2] = {command, name};
        *request =
            CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks);
        err = CFQError(*request);
    }
    CFQRelease(command);
    CFQRelease(name);
    return err;
}

void PrintStatus(const char *label, OSStatus status) {
    const char *name = StatusName(status);
    printf("%-10s %d %s: %s\n", label, (int)status, name != NULL ? name : "(unnamed)",
           StatusMeaning(status));
}

}  // namespace

int main(int argc, char *argv[]) {
    ClientOptions options;
    OSStatus err;
    OSStatus commandErr = 0;
    AuthorizationRef auth = NULL;
    CFURLRef toolURL = NULL;
    char toolPath[1024];
    CFDictionaryRef request = NULL;
    CFDictionaryRef response = NULL;
    int exitCode = kExitFailed;

    if (!ParseArguments(argc, argv, &options)) {
        fprintf(stderr, "Try 'tessaline --help' for more information.\n");
        return kExitUsage;
    }
    if (options.help) {
        PrintUsage(stdout);
        return kExitOK;
    }

    err = TrelUNIXIgnoreSIGPIPE();
    if (err == 0) err = CreateRequest(&options, &request);
    if (err == 0) err = CopyToolURL(&options, &toolURL);
    if (err == 0) err = AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth);
    if (err == 0)
        err = CFQErrorBoolean(
            CFURLGetFileSystemRepresentation(toolURL, true, (UInt8 *)toolPath, sizeof(toolPath)));
    if (err == 0) {
        printf("tessaline: %s \"%s\" through %s\n", options.command, options.daemonName, toolPath);
        fflush(stdout);  // before the tool's own lines on the shared terminal
        err = TrelSecExecuteRequestInHelperTool(toolURL, auth, request, &response);
        PrintStatus("transport:", err);
        if (err == 0) {
            commandErr = TrelSecGetErrorFromResponse(response);
            PrintStatus("command:", commandErr);
            if (commandErr == 0) exitCode = kExitOK;
        } else {
            printf("%-10s (no answer from the tool)\n", "command:");
        }
    } else {
        PrintStatus("setup:", err);
    }

    TrelSecReleaseResponseAndDescriptors(response);
    CFQRelease(request);
    CFQRelease(toolURL);
    if (auth != NULL) (void)AuthorizationFree(auth, kAuthorizationFlagDefaults);
    return exitCode;
}
