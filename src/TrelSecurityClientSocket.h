// TrelSecurity, the application's side in socket mode (private to the
// module; TrelSecurity.h has the public calls).
#pragma once

#include <stddef.h>

#include "TrelSecurity.h"

// The socket of the tool at toolPath: <socket folder>/<last component of
// toolPath>.socket. True only when it exists, is a socket and is owned by
// root (lstat: a symbolic link there does not count).
bool TrelSecCopyHelperToolSocketPath(const char *toolPath, char *socketPath, size_t size);

// Runs one exchange over the tool's socket. *connected says whether the
// connection was made (when it was not, nothing was sent and the caller may
// start the set-user-ID tool instead). 0 exactly with a response.
OSStatus ExecuteRequestOverSocket(const char *socketPath, const AuthorizationExternalForm *extAuth,
                                  CFDictionaryRef request, CFDictionaryRef *response,
                                  bool *connected);
