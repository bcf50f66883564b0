// The name service for the policy: the caller's user and group names, and
// whether a name in the policy exists. Uses getpwuid, getgrouplist and
// getgrgid, so it is linked only into programs that may use the name service
// (the authenticator and the tessaline client), never into the static
// set-user-ID tool or trampoline.
#pragma once

#include <sys/types.h>

#include "AuthorizationInternal.h"

// An identity with its own storage.
struct AuthNamedIdentity {
    AuthIdentity identity;
    char *storage;        // the names, NUL-terminated one after another
    const char **groups;  // into storage
};

// The user of `uid` with every group it belongs to (primary and
// supplementary) from the group database. ENOENT when the user is unknown,
// ENOMEM when memory is short. *out is set on success only.
OSStatus AuthLoadIdentity(uid_t uid, AuthNamedIdentity *out);
void AuthReleaseIdentity(AuthNamedIdentity *identity);

// Whether a user or a group of that name exists.
bool AuthUserNameExists(const char *name);
bool AuthGroupNameExists(const char *name);
