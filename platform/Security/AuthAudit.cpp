// The audit trail: one system-log line (facility authpriv, ident
// "tessaline") per authorization decision and per privileged command.
//
// Rules kept here:
// - Every field value is escaped: each byte that is not printable ASCII, and
//   each ';', '=' and '\\', is written as \xHH. A caller chooses the right's
//   name and the command's path and arguments; escaped, no such text can hold
//   a line break, a field separator " ; " or a "KEY=", so none can forge a
//   field or a line for the log's reader.
// - The line is bounded; a field too long is cut, never the process.
// - Logging never fails the caller: without a log socket the line is lost.
#include "AuthAudit.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "AuthorizationInternal.h"

namespace {

enum { kMaxField = 1024 };

// Escapes `value` into out (see the rules above), cut at a whole escape.
void Escape(const char *value, char *out, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    size_t used = 0;
    for (const char *p = value; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        bool plain = c >= 0x20 && c < 0x7f && c != ';' && c != '=' && c != '\\';
        size_t need = plain ? 1 : 4;
        if (used + need >= size) break;
        if (plain) {
            out[used++] = (char)c;
        } else {
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = kDigits[c >> 4];
            out[used++] = kDigits[c & 15];
        }
    }
    out[used] = '\0';
}

void Field(char *line, size_t size, const char *separator, const char *key, const char *value) {
    char shown[kMaxField + 1];
    size_t used = strlen(line);
    if (value == NULL || used >= size) return;
    Escape(value, shown, sizeof(shown));
    (void)snprintf(line + used, size - used, "%s%s%s", separator, key, shown);
}

}  // namespace

void AuthShowText(const char *text, size_t length, char *out, size_t size) {
    size_t count = length < size - 1 ? length : size - 1;
    for (size_t i = 0; i < count; i++) {
        char c = text[i];
        out[i] = c >= 0x20 && c < 0x7f ? c : '?';
    }
    out[count] = '\0';
}

void AuthSyslog(int priority, const char *text) {
    openlog("tessaline", LOG_NDELAY, LOG_AUTHPRIV);
    syslog(LOG_AUTHPRIV | priority, "%s", text);
    closelog();
}

void AuthAuditLog(const char *user, const char *tty, const char *right, const char *result,
                  const char *command) {
    char line[4 * kMaxField + 64];
    line[0] = '\0';
    Field(line, sizeof(line), "", "", user != NULL ? user : "?");
    Field(line, sizeof(line), " : ", "TTY=", tty != NULL ? tty : "unknown");
    Field(line, sizeof(line), " ; ", "RIGHT=", right);
    Field(line, sizeof(line), " ; ", "RESULT=", result);
    Field(line, sizeof(line), " ; ", "COMMAND=", command);
    bool granted =
        result != NULL && (strncmp(result, "granted", 7) == 0 ||
                           strncmp(result, "started", 7) == 0 || strcmp(result, "exited 0") == 0);
    AuthSyslog(granted ? LOG_NOTICE : LOG_WARNING, line);
}

void AuthAuditRealUser(const char *right, const char *result, const char *command) {
    char user[16], tty[32];
    SysProcessStat self;
    snprintf(user, sizeof(user), "#%u", (unsigned)getuid());
    AuthTerminalName(SysReadProcessStat(0, &self) == noErr ? self.terminal : 0, tty, sizeof(tty));
    AuthAuditLog(user, tty, right, result, command);
}

void AuthAuditCommand(const char *path, char *const *arguments, const char *result) {
    char command[kMaxField + 1];
    size_t used = 0;
    command[0] = '\0';
    for (size_t i = 0; path != NULL && used + 1 < sizeof(command); i++) {
        const char *word = i == 0 ? path : arguments != NULL ? arguments[i - 1] : NULL;
        if (word == NULL) break;
        int wrote =
            snprintf(command + used, sizeof(command) - used, "%s%s", i == 0 ? "" : " ", word);
        if (wrote < 0) break;
        used += (size_t)wrote;
    }
    AuthAuditRealUser(NULL, result, command);
}
