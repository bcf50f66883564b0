#include "TrelSecHelperTool.h"

#include "DiagnosticLine.h"
#include "TrelAssert.h"
#include "TrelSecSocketMode.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

// Rules kept here:
// - The authorization reference is copied first: it is handed over through
//   the environment and a record bound to this process, both of which the
//   sanitizing below destroys.
// - Nothing is read from descriptor 0 or written to descriptor 1 unless the
//   sanitizing and the SIGPIPE step both worked; a failure of either prints
//   its lines and becomes the exit status.
// - Socket mode (TrelSecSocketMode.h) only decides who the caller is; all
//   that follows is the same code in both modes.
// - The reference is owned by TrelSecHelperToolMain once it is called; when
//   it is not called, the process ends with the reference not released.

int TrelSecRunHelperTool(int argc, char **argv, TrelSecCommandProc commandProc) {
    OSStatus err;
    AuthorizationRef auth;

    TrelAssert(commandProc != NULL);

    auth = TrelSecHelperToolCopyAuthRef();

    // Keep descriptors 0 to 2: the request channel and the diagnostics.
    err = TrelSecDestroyInheritedEnvironment(kTrelSecKeepStandardDescriptorsMask, argv);
    if (err != noErr) {
        DiagnosticLineWriteError("TrelSecDestroyInheritedEnvironment", err);
    }
    if (err == noErr) {
        err = TrelUNIXIgnoreSIGPIPE();
    }
    if (err != noErr) {
        DiagnosticLineWriteError("TrelUNIXIgnoreSIGPIPE", err);
    }
    if (err == noErr) {
        // Started by the service manager for one connection: from here on
        // the process is what a set-user-ID start by the caller makes it.
        bool socketMode = false;
        err = TrelSecAdoptConnectedCaller(0, &socketMode);
    }
    if (err == noErr) {
        // Ownership of auth passes to the helper-tool main. argv[0] now holds
        // the running executable's path.
        err = TrelSecHelperToolMain(0, 1, auth, commandProc, argc, (const char **)argv);
    }
    return TrelSecErrorToHelperToolResult(err);
}
