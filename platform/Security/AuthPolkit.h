// The polkit backend of the authenticator: asks polkitd, over the system bus
// (sd-bus), whether the calling application may have a right. The desktop's
// authentication agent asks the person; polkitd decides.
//
// Built only into the authenticator program (dynamic, PAM already there; it
// loads libsystemd on first use, see AuthPolkit.cpp):
// never into the static tool or the trampoline.
//
// Right -> polkit action. Action IDs allow only a-z, 0-9, '.' and '-', so the
// right is lower-cased, every other byte becomes '-', and the prefix
// kAuthPolkitActionPrefix is put in front:
//   com.corvane.hsq.Tessaline.TrelSecurity.TestTool
//   -> tessaline.right.com.corvane.hsq.tessaline.trelsecurity.testtool
// The prefix keeps every right inside our own actions: a right named like
// another program's action (one whose defaults say yes) must never be granted
// through that action. Rights that differ only in case or in those other bytes
// share one action; give them the same rule. A right longer than
// kAuthPolkitMaxRight bytes has no action.
//
// Subject: the calling application as a unix-process (pid, start time, and the
// user ID given explicitly), found and verified by AuthFindCaller; polkitd
// refuses it when the pid now belongs to a process with another start time.
// Polkit 122 (Debian 12) takes no pidfd subject.
//
// Verdicts: authorized -> noErr; the detail polkit.dismissed -> -60006 (the
// person closed the dialog); not authorized -> -60005; a challenge that could
// not be put (no agent, or interaction not allowed), no system bus, no
// polkitd, or a bus error -> -60007; any error polkitd itself reports (an
// action that is not installed, a subject it refuses) -> -60005.
//
// The authenticator treats polkit's yes as it treats an accepted password: it
// writes the grant. A local polkit rule that says yes for one of these
// actions therefore grants the right without a password, as the
// administrator who wrote it asked.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "Status.h"

#define kAuthPolkitActionPrefix "tessaline.right."
// The system bus address is compiled in: the environment is never consulted.
#define kAuthPolkitSystemBusSocket "/run/dbus/system_bus_socket"

enum : size_t { kAuthPolkitMaxRight = 200 };

// The action ID of `right` into `out` (at least sizeof(kAuthPolkitActionPrefix)
// + kAuthPolkitMaxRight bytes). False when the right is empty or too long.
bool AuthPolkitActionForRight(const char *right, char *out, size_t size);

// True when a system bus answers on kAuthPolkitSystemBusSocket and
// org.freedesktop.PolicyKit1 is running or can be started by it.
bool AuthPolkitUsable(void);

// Asks polkitd whether the process (subjectPid, subjectStartTime) of
// subjectUid may have `right`. `description` (may be NULL) is handed to
// polkit as the message to show (the detail polkit.message, which polkitd
// takes from a caller running as root, as the authenticator does) in place
// of the installed action's; it must hold no "$(" (polkit expands those).
OSStatus AuthPolkitCheck(const char *right, const char *description, pid_t subjectPid,
                         uint64_t subjectStartTime, uid_t subjectUid, bool allowInteraction);
