// The polkit backend over sd-bus (see AuthPolkit.h for the mapping and the
// verdicts).
//
// Rules kept here:
// - The bus is the compiled-in system bus socket, opened as a bus client by
//   address: no environment variable, no session bus, no autolaunch.
// - The process keeps effective user ID 0 for the call: polkitd then knows
//   the caller as root, the only caller it lets name another process (the
//   application) as the subject. The subject's user ID is given explicitly,
//   so polkitd does not read it from a racy /proc lookup.
// - Every reply is parsed by its signature; anything unexpected refuses.
// - One clean-up path: message, reply, error and bus are released at `out`.
// - libsystemd is loaded (by its soname, from the system's library folders:
//   the loader ignores the environment in a set-user-ID program) only when a
//   request reaches this backend, so that the far more common answers (a
//   remembered or session grant, a password) do not pay for mapping it and
//   the libraries it needs. When it cannot be loaded, polkit is treated as
//   absent: nobody can be asked (-60007).
#include "AuthPolkit.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include "TrelAssert.h"

namespace {

// Every sd-bus function used here, resolved from the loaded library.
#define AUTH_SD_BUS_CALLS(X)          \
    X(sd_bus_new)                     \
    X(sd_bus_set_address)             \
    X(sd_bus_set_bus_client)          \
    X(sd_bus_start)                   \
    X(sd_bus_unref)                   \
    X(sd_bus_flush_close_unref)       \
    X(sd_bus_call)                    \
    X(sd_bus_call_method)             \
    X(sd_bus_error_free)              \
    X(sd_bus_error_has_name)          \
    X(sd_bus_error_is_set)            \
    X(sd_bus_message_new_method_call) \
    X(sd_bus_message_append)          \
    X(sd_bus_message_open_container)  \
    X(sd_bus_message_close_container) \
    X(sd_bus_message_enter_container) \
    X(sd_bus_message_exit_container)  \
    X(sd_bus_message_read)            \
    X(sd_bus_message_read_strv)       \
    X(sd_bus_message_unref)

struct SdBusCalls {
#define AUTH_SD_BUS_FIELD(name) decltype(&::name) name;
    AUTH_SD_BUS_CALLS(AUTH_SD_BUS_FIELD)
#undef AUTH_SD_BUS_FIELD
};

SdBusCalls gSdCalls;
// Set once every function was found; the library then stays loaded.
const SdBusCalls *gSd = NULL;

// True when sd-bus is ready in gSd. A library without one of the functions
// counts as no library.
bool LoadSdBus(void) {
    static bool tried = false;
    if (gSd != NULL || tried) return gSd != NULL;
    tried = true;
    void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return false;
    bool complete = true;
#define AUTH_SD_BUS_RESOLVE(name)                                               \
    gSdCalls.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
    complete = complete && gSdCalls.name != NULL;
    AUTH_SD_BUS_CALLS(AUTH_SD_BUS_RESOLVE)
#undef AUTH_SD_BUS_RESOLVE
    if (!complete) {
        (void)dlclose(library);
        return false;
    }
    gSd = &gSdCalls;
    return true;
}

const char kPolkitName[] = "org.freedesktop.PolicyKit1";
const char kPolkitPath[] = "/org/freedesktop/PolicyKit1/Authority";
const char kPolkitInterface[] = "org.freedesktop.PolicyKit1.Authority";
const char kBusAddress[] = "unix:path=" kAuthPolkitSystemBusSocket;
const char kDismissedDetail[] = "polkit.dismissed";
const char kMessageDetail[] = "polkit.message";
const char kBusErrorPrefix[] = "org.freedesktop.DBus.Error.";
const char kPolkitCancelled[] = "org.freedesktop.PolicyKit1.Error.Cancelled";

enum : uint32_t { kCheckAllowUserInteraction = 1 };

// A person may take a while to answer the dialog; a question without
// interaction is answered at once.
const uint64_t kInteractiveTimeoutMicroseconds = 600ull * 1000 * 1000;
const uint64_t kQuickTimeoutMicroseconds = 10ull * 1000 * 1000;

// -60007 when there is no system bus to talk to. *bus is set on success only.
OSStatus OpenSystemBus(sd_bus **bus) {
    struct stat info;
    sd_bus *opened = NULL;
    int r;
    TrelAssert(*bus == NULL);
    if (stat(kAuthPolkitSystemBusSocket, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return errAuthorizationInteractionNotAllowed;
    }
    r = gSd->sd_bus_new(&opened);
    if (r < 0) return errAuthorizationInternal;
    r = gSd->sd_bus_set_address(opened, kBusAddress);
    if (r >= 0) r = gSd->sd_bus_set_bus_client(opened, 1);
    if (r >= 0) r = gSd->sd_bus_start(opened);
    if (r < 0) {
        gSd->sd_bus_unref(opened);
        return errAuthorizationInteractionNotAllowed;
    }
    *bus = opened;
    return noErr;
}

// A failed call: bus-level errors (no polkitd, no reply, disconnected) mean
// nobody could be asked; polkitd's own errors refuse.
OSStatus StatusForCallError(const sd_bus_error *error) {
    if (!gSd->sd_bus_error_is_set(error)) return errAuthorizationInteractionNotAllowed;
    if (gSd->sd_bus_error_has_name(error, kPolkitCancelled)) return errAuthorizationCanceled;
    if (strncmp(error->name, kBusErrorPrefix, sizeof(kBusErrorPrefix) - 1) == 0) {
        return errAuthorizationInteractionNotAllowed;
    }
    return errAuthorizationDenied;
}

OSStatus AppendCheckArguments(sd_bus_message *m, const char *action, const char *description,
                              pid_t pid, uint64_t startTime, uid_t uid, bool allowInteraction) {
    int r =
        gSd->sd_bus_message_append(m, "(sa{sv})s", "unix-process", 3, "pid", "u", (uint32_t)pid,
                                   "start-time", "t", startTime, "uid", "i", (int32_t)uid, action);
    if (r >= 0) r = gSd->sd_bus_message_open_container(m, 'a', "{ss}");
    if (r >= 0 && description != NULL) {
        r = gSd->sd_bus_message_append(m, "{ss}", kMessageDetail, description);
    }
    if (r >= 0) r = gSd->sd_bus_message_close_container(m);
    if (r >= 0) {
        r = gSd->sd_bus_message_append(m, "us", allowInteraction ? kCheckAllowUserInteraction : 0u,
                                       "");  // no cancellation ID
    }
    return r >= 0 ? noErr : errAuthorizationInternal;
}

// The result (bba{ss}): authorized, challenge, details.
OSStatus StatusForResult(sd_bus_message *reply) {
    int authorized = 0, challenge = 0, r;
    bool dismissed = false;
    r = gSd->sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    if (r > 0) r = gSd->sd_bus_message_read(reply, "bb", &authorized, &challenge);
    if (r > 0) r = gSd->sd_bus_message_enter_container(reply, 'a', "{ss}");
    while (r > 0) {
        const char *key = NULL, *value = NULL;
        r = gSd->sd_bus_message_read(reply, "{ss}", &key, &value);
        if (r > 0 && strcmp(key, kDismissedDetail) == 0 && strcmp(value, "true") == 0) {
            dismissed = true;
        }
    }
    if (r == 0) r = gSd->sd_bus_message_exit_container(reply);
    if (r >= 0) r = gSd->sd_bus_message_exit_container(reply);
    if (r < 0) return errAuthorizationDenied;  // not the reply polkit gives
    if (authorized) return noErr;
    if (dismissed) return errAuthorizationCanceled;
    if (challenge) return errAuthorizationInteractionNotAllowed;
    return errAuthorizationDenied;
}

char ActionByte(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') return c;
    if (c >= 'A' && c <= 'Z') return (char)(c - 'A' + 'a');
    return '-';
}

}  // namespace

bool AuthPolkitActionForRight(const char *right, char *out, size_t size) {
    size_t length = right == NULL ? 0 : strnlen(right, kAuthPolkitMaxRight + 1);
    size_t prefix = sizeof(kAuthPolkitActionPrefix) - 1;
    if (length == 0 || length > kAuthPolkitMaxRight || prefix + length + 1 > size) return false;
    memcpy(out, kAuthPolkitActionPrefix, prefix);
    for (size_t i = 0; i < length; i++) out[prefix + i] = ActionByte(right[i]);
    out[prefix + length] = '\0';
    return true;
}

bool AuthPolkitUsable(void) {
    sd_bus *bus = NULL;
    sd_bus_message *reply = NULL;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int owned = 0;
    char **names = NULL;
    bool usable = false;
    if (!LoadSdBus()) return false;
    if (OpenSystemBus(&bus) != noErr) goto out;
    if (gSd->sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                kPolkitName) < 0 ||
        gSd->sd_bus_message_read(reply, "b", &owned) <= 0) {
        goto out;
    }
    usable = owned != 0;
    if (usable) goto out;
    reply = gSd->sd_bus_message_unref(reply);
    if (gSd->sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "ListActivatableNames", &error, &reply,
                                "") < 0 ||
        gSd->sd_bus_message_read_strv(reply, &names) < 0) {
        goto out;
    }
    for (size_t i = 0; names != NULL && names[i] != NULL && !usable; i++) {
        usable = strcmp(names[i], kPolkitName) == 0;
    }
out:
    if (names != NULL) {
        for (size_t i = 0; names[i] != NULL; i++) free(names[i]);
        free(names);
    }
    gSd->sd_bus_message_unref(reply);
    gSd->sd_bus_error_free(&error);
    gSd->sd_bus_flush_close_unref(bus);
    return usable;
}

OSStatus AuthPolkitCheck(const char *right, const char *description, pid_t subjectPid,
                         uint64_t subjectStartTime, uid_t subjectUid, bool allowInteraction) {
    char action[sizeof(kAuthPolkitActionPrefix) + kAuthPolkitMaxRight];
    sd_bus *bus = NULL;
    sd_bus_message *m = NULL, *reply = NULL;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    OSStatus status;
    if (!AuthPolkitActionForRight(right, action, sizeof(action)) || subjectPid <= 0) {
        return errAuthorizationDenied;
    }
    if (!LoadSdBus()) return errAuthorizationInteractionNotAllowed;
    status = OpenSystemBus(&bus);
    if (status != noErr) goto out;
    status = errAuthorizationInternal;
    if (gSd->sd_bus_message_new_method_call(bus, &m, kPolkitName, kPolkitPath, kPolkitInterface,
                                            "CheckAuthorization") < 0) {
        goto out;
    }
    status = AppendCheckArguments(m, action, description, subjectPid, subjectStartTime, subjectUid,
                                  allowInteraction);
    if (status != noErr) goto out;
    if (gSd->sd_bus_call(
            bus, m, allowInteraction ? kInteractiveTimeoutMicroseconds : kQuickTimeoutMicroseconds,
            &error, &reply) < 0) {
        status = StatusForCallError(&error);
        goto out;
    }
    status = StatusForResult(reply);
out:
    gSd->sd_bus_message_unref(reply);
    gSd->sd_bus_message_unref(m);
    gSd->sd_bus_error_free(&error);
    gSd->sd_bus_flush_close_unref(bus);
    return status;
}
