// The policy's names from the name service (see AuthNames.h).
#include "AuthNames.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Turns a user ID into the user's name and group names, and tells whether a given name exists. The
// group IDs are gathered first, each one's name is appended to a single block, and an array of
// pointers into that block is built last. A loaded identity owns both until it is released. The
// lookups share the C library's static buffers, so they must not run in several threads at once.
enum { kMaxGroups = 65536 };

// The group IDs of `pw`: *count of them in a new array.
bool GroupIds(const struct passwd *pw, gid_t **out, int *countOut) {
    int count = 64;
    gid_t *groups = NULL;
    bool found = false;
    for (;;) {
        gid_t *grown = (gid_t *)realloc(groups, (size_t)count * sizeof(gid_t));
        if (grown == NULL) goto out;
        groups = grown;
        int wanted = count;
        // A negative result means the array was too small, and wanted then holds the size needed:
        // with 100 groups the first pass offers 64 and the second 100.
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups, &wanted) >= 0) {
            count = wanted;
            break;
        }
        // Without growth the loop would never end, so that counts as failure.
        if (wanted <= count || wanted > kMaxGroups) goto out;
        count = wanted;
    }
    *out = groups;  // the caller's now
    *countOut = count;
    groups = NULL;
    found = true;

out:
    free(groups);
    return found;
}

}  // namespace

OSStatus AuthLoadIdentity(uid_t uid, AuthNamedIdentity *out) {
    gid_t *ids = NULL;
    int count = 0;
    size_t bytes, used = 0, named = 0;
    char *storage = NULL;
    const char **groups = NULL;
    OSStatus err = noErr;
    // getpwuid returns NULL both for an unknown user and for a failed lookup; only errno, cleared
    // beforehand, tells them apart.
    errno = 0;
    struct passwd *pw = getpwuid(uid);
    if (pw == NULL) return errno == 0 || errno == ENOENT ? ENOENT : errno;
    // The name is copied before any other lookup reuses getpwuid's buffer.
    size_t nameBytes = strlen(pw->pw_name) + 1;
    if (!GroupIds(pw, &ids, &count)) return ENOMEM;
    bytes = nameBytes;
    storage = (char *)malloc(bytes);
    groups = (const char **)calloc((size_t)count + 1, sizeof(char *));
    if (storage == NULL || groups == NULL) {
        err = ENOMEM;
        goto out;
    }
    memcpy(storage, pw->pw_name, nameBytes);
    used = nameBytes;
    for (int i = 0; i < count; i++) {
        struct group *gr = getgrgid(ids[i]);
        if (gr == NULL) continue;  // a group without a name matches no %name
        size_t length = strlen(gr->gr_name) + 1;
        char *grown = (char *)realloc(storage, used + length);
        if (grown == NULL) {
            err = ENOMEM;
            goto out;
        }
        storage = grown;
        memcpy(storage + used, gr->gr_name, length);
        used += length;
        named++;
    }
    // Pointers only once storage no longer moves.
    for (size_t i = 0, at = nameBytes; i < named; i++) {
        // With "root", "adm" and "sys" in storage, nameBytes is 5, so the pointers go to offsets 5
        // and 9.
        groups[i] = storage + at;
        at += strlen(storage + at) + 1;
    }
    out->storage = storage;  // the caller's now
    out->groups = groups;
    out->identity.uid = (uint32_t)uid;
    out->identity.name = storage;
    out->identity.groups = groups;
    out->identity.groupCount = named;
    // Cleared so that the shared exit below frees only what was not handed over.
    storage = NULL;
    groups = NULL;

out:
    free(ids);
    free(storage);
    free(groups);
    return err;
}

// identity.name and identity.groups still point into the freed blocks, so neither may be read
// afterwards.
void AuthReleaseIdentity(AuthNamedIdentity *identity) {
    free(identity->storage);
    free(identity->groups);
    identity->storage = NULL;
    identity->groups = NULL;
}

bool AuthUserNameExists(const char *name) {
    return getpwnam(name) != NULL;
}

bool AuthGroupNameExists(const char *name) {
    return getgrnam(name) != NULL;
}
