// The audit trail of privileged decisions, shared by the authenticator (each
// authorization decision) and the tool's commands (each privileged command).
#pragma once

// One line in the system log (facility authpriv, tag "tessaline"), shaped
// like sudo's: "USER : TTY=pts/3 ; RIGHT=... ; RESULT=granted[ ; COMMAND=...]".
// Every field value is escaped: each byte that is not printable ASCII, and
// each ';', '=' and '\\', as \xHH, so that no text a caller chooses can forge
// a field or a line. NULL right, result or command fields are left out. A result starting
// with "granted" or "started", or "exited 0", is logged at notice level,
// any other at warning level.
// Never fails the caller: without a log socket the line is lost.
void AuthAuditLog(const char *user, const char *tty, const char *right, const char *result,
                  const char *command);

// The same line for a decision or command of the library itself, which runs
// inside set-user-ID programs where no name-service lookup is safe: the user
// is the real user ID as "#UID", the terminal is read from /proc.
void AuthAuditRealUser(const char *right, const char *result, const char *command);
// A privileged command as "PATH ARG..." (cut at the line's bound).
void AuthAuditCommand(const char *path, char *const *arguments, const char *result);
