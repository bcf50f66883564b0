// The audit trail of privileged decisions, shared by the authenticator (each
// authorization decision) and the tool's commands (each privileged command).
#pragma once

// One line in the system log (facility authpriv, tag "tessaline"), shaped
// like sudo's: "USER : TTY=pts/3 ; RIGHT=... ; RESULT=granted[ ; COMMAND=...]".
// Every field is shown with each byte that is not printable ASCII replaced by
// '?'; NULL right, result or command fields are left out. A result starting
// with "granted" is logged at notice level, any other at warning level.
// Never fails the caller: without a log socket the line is lost.
void AuthAuditLog(const char *user, const char *tty, const char *right, const char *result,
                  const char *command);
