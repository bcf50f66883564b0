#include "QuarnHelperTool.h"

#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelUNIX.h"

#include <stdio.h>

// ==== The daemon command ==========================================================================



// ==== Tool entry ==================================================================================

// The tool's whole life: copy the privileged authorization reference before
// anything inherited is touched, sanitize the inherited state (descriptors 0
// to 2 stay: the protocol channel and the diagnostics), ignore SIGPIPE, then
// serve one request. The exit status is the result code of the outcome.
int main(int argc, char **argv) {
    OSStatus err;
    AuthorizationRef auth;

    auth = TrelSecHelperToolCopyAuthRef();

    err = TrelSecDestroyInheritedEnvironment(4, argv);
    if (err != 0) {
        fprintf(stderr, "TrelSecDestroyInheritedEnvironment error %d \n", (int)err);
    }
    if (err == 0) {
        err = TrelUNIXIgnoreSIGPIPE();
    }
    if (err != 0) {
        fprintf(stderr, "TrelUNIXIgnoreSIGPIPE error %d \n", (int)err);
    }
    if (err == 0) {
        // Ownership of auth passes to the helper-tool main. argv[0] now holds
        // the running executable's path.
        err = TrelSecHelperToolMain(0, 1, auth, CommandProc, argc, (const char **)argv);
    }
    return TrelSecErrorToHelperToolResult(err);
}
