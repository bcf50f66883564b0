// The policy: which rule, backend and description each right has, and how
// long a terminal session is remembered.
//
// Files, one line grammar:
// - the policy file kAuthPolicyFolder/kAuthPolicyFileName (the machine's own);
// - declared rights kAuthRightsFolder/*.conf (installed by tools), read in
//   byte order of their names, at most kAuthMaxRightsFiles of them.
// Lines:
//     # comment, or blank
//     timeout MINUTES                (policy file only, at most once; 0..1440)
//     RIGHT RULE [backend=auto|terminal|polkit] [description="TEXT"]
// RULE: allow, deny, authenticate-user, authenticate-admin. RIGHT: printable
// ASCII without blanks, at most kAuthMaxRightBytes. TEXT: printable ASCII
// except '"', at most kAuthMaxPromptBytes. Options in either order, each at
// most once. The word "timeout" names no right.
//
// Lookup of a right: the first policy-file line naming it; else the first
// declared-rights line naming it; else authenticate-admin, backend auto. A
// policy line without a description takes the declared one; without either,
// a built-in one (kAuthorizationRightExecute has one).
//
// Fail closed: a file is ignored as a whole when it or its folder is not
// owned by root, is writable by group or others, is not a plain folder /
// regular file (links are not followed), cannot be read, is larger than
// kAuthMaxPolicyBytes, or holds a line that does not parse. An ignored policy
// file means built-in rules for every right (and the default timeout); an
// ignored declared-rights file means no declared rule for any right, so that
// another file cannot widen what the ignored one narrowed. Descriptions of the
// files that parsed still show (they grant nothing). Every ignored file is
// reported with its reason (and line) to the caller's sink. Files are read
// through the descriptor whose owner and mode were checked.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "AuthorizationInternal.h"
#include "SystemCalls.h"

namespace {

// Descriptions of rights that the system itself asks for.
const struct {
    const char *right;
    const char *description;
} kBuiltInDescriptions[] = {
    {kAuthorizationRightExecute, "install a privileged (set-user-ID root) copy of its helper tool"},
};

enum FileState { kFileAbsent, kFileIgnored, kFileRead };

struct Text {
    char *bytes;
    size_t length;
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool IsPrintable(char c) {
    return c >= 0x20 && c < 0x7f;
}

bool WordIs(const char *word, size_t length, const char *name) {
    return strlen(name) == length && memcmp(word, name, length) == 0;
}

void Report(const AuthPolicySink *sink, const char *name, unsigned line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// One problem: "name:line: message" (line 0: "name: message").
void Report(const AuthPolicySink *sink, const char *name, unsigned line, const char *format, ...) {
    char message[400], where[600], text[1100];
    va_list args;
    if (sink == NULL) return;
    va_start(args, format);
    (void)vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (line > 0) {
        (void)snprintf(where, sizeof(where), "%s:%u", name, line);
    } else {
        (void)snprintf(where, sizeof(where), "%s", name);
    }
    (void)snprintf(text, sizeof(text), "%s: %s%s", where, message,
                   sink->ignoring ? "; the file is ignored (built-in defaults apply)" : "");
    if (sink->fd >= 0) {
        char output[1200];
        int length =
            snprintf(output, sizeof(output), "%s%s\n", sink->ignoring ? "Tessaline: " : "", text);
        if (length > 0) {
            size_t count = (size_t)length < sizeof(output) ? (size_t)length : sizeof(output) - 1;
            (void)SysWriteFully(sink->fd, output, count, NULL);
        }
    }
    if (sink->syslog) AuthSyslog(LOG_ERR, text);
}

// A word of the file as shown in a message.
void Show(const char *word, size_t length, char *out, size_t size) {
    AuthShowText(word, length, out, size);
}

bool ParseRule(const char *word, size_t length, AuthRule *rule) {
    static const struct {
        const char *name;
        AuthRule rule;
    } kRules[] = {{"allow", kAuthRuleAllow},
                  {"deny", kAuthRuleDeny},
                  {"authenticate-user", kAuthRuleUser},
                  {"authenticate-admin", kAuthRuleAdmin}};
    for (const auto &row : kRules) {
        if (WordIs(word, length, row.name)) {
            *rule = row.rule;
            return true;
        }
    }
    return false;
}

bool ParseBackend(const char *word, size_t length, AuthBackend *backend) {
    static const struct {
        const char *name;
        AuthBackend backend;
    } kBackends[] = {{"auto", kAuthBackendAuto},
                     {"terminal", kAuthBackendTerminal},
                     {"polkit", kAuthBackendPolkit}};
    for (const auto &row : kBackends) {
        if (WordIs(word, length, row.name)) {
            *backend = row.backend;
            return true;
        }
    }
    return false;
}

// One line that names a right, [p, end) after its name. Fills *policy; on a
// mistake reports it and returns false.
bool ParseRightLine(const char *text, size_t p, size_t end, const char *name, unsigned line,
                    const AuthPolicySink *sink, AuthRightPolicy *policy) {
    char shown[64];
    bool haveBackend = false, haveDescription = false;
    while (p < end && IsBlank(text[p])) p++;
    size_t ruleStart = p;
    while (p < end && !IsBlank(text[p])) p++;
    if (p == ruleStart) {
        Report(sink, name, line, "syntax error: a rule must follow the right's name");
        return false;
    }
    if (!ParseRule(text + ruleStart, p - ruleStart, &policy->rule)) {
        Show(text + ruleStart, p - ruleStart, shown, sizeof(shown));
        Report(sink, name, line,
               "syntax error: unknown rule \"%s\" (expected allow, deny, authenticate-user or "
               "authenticate-admin)",
               shown);
        return false;
    }
    for (;;) {
        while (p < end && IsBlank(text[p])) p++;
        if (p == end) return true;
        size_t wordStart = p;
        if (end - p > 8 && memcmp(text + p, "backend=", 8) == 0) {
            p += 8;
            size_t valueStart = p;
            while (p < end && !IsBlank(text[p])) p++;
            if (haveBackend) {
                Report(sink, name, line, "syntax error: backend= given twice");
                return false;
            }
            if (!ParseBackend(text + valueStart, p - valueStart, &policy->backend)) {
                Show(text + valueStart, p - valueStart, shown, sizeof(shown));
                Report(sink, name, line,
                       "syntax error: unknown backend \"%s\" (expected auto, terminal or polkit)",
                       shown);
                return false;
            }
            haveBackend = true;
        } else if (end - p >= 12 && memcmp(text + p, "description=", 12) == 0) {
            p += 12;
            if (haveDescription) {
                Report(sink, name, line, "syntax error: description= given twice");
                return false;
            }
            if (p == end || text[p] != '"') {
                Report(sink, name, line,
                       "syntax error: the description must be quoted: description=\"TEXT\"");
                return false;
            }
            size_t valueStart = ++p;
            while (p < end && text[p] != '"' && IsPrintable(text[p])) p++;
            if (p == end || text[p] != '"') {
                Report(sink, name, line,
                       p == end ? "syntax error: the description has no closing quote"
                                : "syntax error: the description holds a character that is not "
                                  "printable ASCII");
                return false;
            }
            if (p - valueStart > kAuthMaxPromptBytes) {
                Report(sink, name, line, "the description is longer than %u bytes",
                       (unsigned)kAuthMaxPromptBytes);
                return false;
            }
            memcpy(policy->description, text + valueStart, p - valueStart);
            policy->description[p - valueStart] = '\0';
            p++;  // the closing quote
            if (p < end && !IsBlank(text[p])) {
                Report(sink, name, line, "syntax error: a blank must follow the description");
                return false;
            }
            haveDescription = true;
        } else {
            while (p < end && !IsBlank(text[p])) p++;
            Show(text + wordStart, p - wordStart, shown, sizeof(shown));
            Report(sink, name, line,
                   "syntax error: unknown option \"%s\" (expected backend= or description=)",
                   shown);
            return false;
        }
    }
}

// Reads one file of the policy through the descriptor whose owner and mode
// were checked. kFileAbsent only when it does not exist.
FileState ReadChecked(int dirFd, const char *fileName, const char *shownName,
                      const AuthPolicySink *sink, Text *text) {
    FileState state = kFileIgnored;
    struct stat info;
    size_t moved = 0;
    OSStatus status;
    // O_NONBLOCK: a FIFO planted by root by mistake must not hang the caller.
    int fd = openat(dirFd, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) return kFileAbsent;
        if (error == ELOOP) {
            Report(sink, shownName, 0, "is a symbolic link");
        } else {
            Report(sink, shownName, 0, "cannot be opened: %s", strerror(error));
        }
        return kFileIgnored;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        Report(sink, shownName, 0, "is not a regular file");
        goto out;
    }
    if (info.st_uid != 0) {
        Report(sink, shownName, 0, "is not owned by root");
        goto out;
    }
    if ((info.st_mode & 022) != 0) {
        Report(sink, shownName, 0, "is writable by group or others (mode %04o)",
               (unsigned)(info.st_mode & 07777));
        goto out;
    }
    text->bytes = (char *)malloc(kAuthMaxPolicyBytes + 1);
    if (text->bytes == NULL) {
        Report(sink, shownName, 0, "cannot be read: out of memory");
        goto out;
    }
    // One byte more than allowed: a complete read means the file is too large.
    status = SysReadFully(fd, text->bytes, kAuthMaxPolicyBytes + 1, &moved);
    if (status == noErr) {
        Report(sink, shownName, 0, "is larger than %u bytes", (unsigned)kAuthMaxPolicyBytes);
    } else if (status != EPIPE) {
        Report(sink, shownName, 0, "cannot be read: %s", strerror(status));
    } else {
        text->length = moved;
        state = kFileRead;
    }
out:
    if (state != kFileRead) {
        free(text->bytes);
        text->bytes = NULL;
    }
    SysCloseOwned(&fd);
    return state;
}

// The folder of one kind of file: absent is fine, anything unsafe is reported.
FileState OpenFolder(const char *folder, const AuthPolicySink *sink, int *dirFd) {
    struct stat info;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) return kFileAbsent;
        if (error == ELOOP || error == ENOTDIR) {
            Report(sink, folder, 0, "is not a folder (or is a symbolic link)");
        } else {
            Report(sink, folder, 0, "cannot be opened: %s", strerror(error));
        }
        return kFileIgnored;
    }
    if (fstat(fd, &info) != 0 || info.st_uid != 0 || (info.st_mode & 022) != 0) {
        Report(sink, folder, 0, "folder is not owned by root or is writable by group or others");
        SysCloseOwned(&fd);
        return kFileIgnored;
    }
    *dirFd = fd;
    return kFileRead;
}

int CompareNames(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

bool IsRightsFileName(const char *name) {
    size_t length = strlen(name);
    return name[0] != '.' && length > 5 && strcmp(name + length - 5, ".conf") == 0;
}

// The names of the declared-rights files, sorted; *count of them. False (and
// reported) when there are too many or memory is short.
bool ListRightsFiles(int dirFd, const AuthPolicySink *sink, char ***names, size_t *count) {
    bool ok = false;
    size_t used = 0;
    char **list = (char **)calloc(kAuthMaxRightsFiles, sizeof(char *));
    int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = copy >= 0 ? fdopendir(copy) : NULL;
    struct dirent *entry;
    if (list == NULL || dir == NULL) {
        Report(sink, kAuthRightsFolder, 0, "cannot be listed");
        goto out;
    }
    while ((entry = readdir(dir)) != NULL) {
        if (!IsRightsFileName(entry->d_name)) continue;
        if (used == kAuthMaxRightsFiles) {
            Report(sink, kAuthRightsFolder, 0, "holds more than %u files",
                   (unsigned)kAuthMaxRightsFiles);
            goto out;
        }
        list[used] = strdup(entry->d_name);
        if (list[used] == NULL) goto out;
        used++;
    }
    qsort(list, used, sizeof(char *), CompareNames);
    ok = true;
out:
    if (dir != NULL) {
        (void)closedir(dir);  // closes the copy
    } else if (copy >= 0) {
        SysCloseOwned(&copy);
    }
    if (ok) {
        *names = list;
        *count = used;
    } else if (list != NULL) {
        for (size_t i = 0; i < used; i++) free(list[i]);
        free(list);
    }
    return ok;
}

// What the files say about one right (or only whether they are valid, for
// right NULL). Returns false when any file was ignored.
struct Findings {
    bool policyIgnored;
    bool policyFound;
    AuthRightPolicy policy;
    uint32_t timeoutMinutes;
    bool declaredIgnored;
    bool declaredFound;
    AuthRightPolicy declared;
    char declaredDescription[kAuthMaxPromptBytes + 1];
};

void ReadPolicyFile(const char *right, const AuthPolicySink *sink, Findings *findings) {
    char shownName[512];
    int dirFd = -1;
    Text text = {NULL, 0};
    (void)snprintf(shownName, sizeof(shownName), "%s/%s", kAuthPolicyFolder, kAuthPolicyFileName);
    FileState state = OpenFolder(kAuthPolicyFolder, sink, &dirFd);
    if (state == kFileRead) {
        state = ReadChecked(dirFd, kAuthPolicyFileName, shownName, sink, &text);
    }
    if (state == kFileRead && !AuthPolicyParseText(text.bytes, text.length, shownName, true, right,
                                                   sink, &findings->policy, &findings->policyFound,
                                                   &findings->timeoutMinutes)) {
        state = kFileIgnored;
    }
    findings->policyIgnored = state == kFileIgnored;
    free(text.bytes);
    if (dirFd >= 0) SysCloseOwned(&dirFd);
}

void ReadRightsFiles(const char *right, const AuthPolicySink *sink, Findings *findings) {
    int dirFd = -1;
    char **names = NULL;
    size_t count = 0;
    FileState state = OpenFolder(kAuthRightsFolder, sink, &dirFd);
    if (state == kFileIgnored) findings->declaredIgnored = true;
    if (state != kFileRead) return;
    if (!ListRightsFiles(dirFd, sink, &names, &count)) {
        findings->declaredIgnored = true;
        count = 0;
    }
    for (size_t i = 0; i < count; i++) {
        char shownName[1024];
        Text text = {NULL, 0};
        AuthRightPolicy policy;
        bool found = false;
        uint32_t unused = 0;
        (void)snprintf(shownName, sizeof(shownName), "%s/%s", kAuthRightsFolder, names[i]);
        FileState fileState = ReadChecked(dirFd, names[i], shownName, sink, &text);
        if (fileState == kFileRead && AuthPolicyParseText(text.bytes, text.length, shownName, false,
                                                          right, sink, &policy, &found, &unused)) {
            if (found && !findings->declaredFound) {
                findings->declaredFound = true;
                findings->declared = policy;
            }
            if (found && findings->declaredDescription[0] == '\0') {
                memcpy(findings->declaredDescription, policy.description,
                       sizeof(policy.description));
            }
        } else if (fileState != kFileAbsent) {
            findings->declaredIgnored = true;
        }
        free(text.bytes);
        free(names[i]);
    }
    free(names);
    SysCloseOwned(&dirFd);
}

// Reads every file; fills *out for `right` (when not NULL). False when any
// file was ignored.
bool LoadPolicy(const char *right, const AuthPolicySink *sink, AuthRightPolicy *out,
                uint32_t *timeoutMinutes) {
    Findings findings;
    memset(&findings, 0, sizeof(findings));
    findings.timeoutMinutes = kAuthDefaultTimeoutMinutes;
    ReadPolicyFile(right, sink, &findings);
    ReadRightsFiles(right, sink, &findings);

    AuthRightPolicy result;
    memset(&result, 0, sizeof(result));
    result.rule = kAuthRuleAdmin;
    result.backend = kAuthBackendAuto;
    if (findings.policyIgnored) {
        // built-in rules for every right
    } else if (findings.policyFound) {
        result.rule = findings.policy.rule;
        result.backend = findings.policy.backend;
        memcpy(result.description, findings.policy.description, sizeof(result.description));
    } else if (findings.declaredFound && !findings.declaredIgnored) {
        result.rule = findings.declared.rule;
        result.backend = findings.declared.backend;
    }
    if (result.description[0] == '\0') {
        memcpy(result.description, findings.declaredDescription, sizeof(result.description));
    }
    for (const auto &row : kBuiltInDescriptions) {
        if (result.description[0] == '\0' && right != NULL && strcmp(right, row.right) == 0) {
            (void)snprintf(result.description, sizeof(result.description), "%s", row.description);
        }
    }
    if (out != NULL) *out = result;
    if (timeoutMinutes != NULL) {
        *timeoutMinutes =
            findings.policyIgnored ? kAuthDefaultTimeoutMinutes : findings.timeoutMinutes;
    }
    return !findings.policyIgnored && !findings.declaredIgnored;
}

}  // namespace

bool AuthIsAdminGroupName(const char *name) {
    return strcmp(name, "sudo") == 0 || strcmp(name, "admin") == 0 || strcmp(name, "wheel") == 0;
}

// Every line is parsed even after a match, so that a malformed file is
// refused as a whole rather than half used. Out-parameters are set only when
// the whole text parsed.
bool AuthPolicyParseText(const char *text, size_t length, const char *name, bool policyFile,
                         const char *right, const AuthPolicySink *sink, AuthRightPolicy *policy,
                         bool *found, uint32_t *timeoutMinutes) {
    AuthRightPolicy match;
    bool matched = false, haveTimeout = false;
    uint32_t timeout = kAuthDefaultTimeoutMinutes;
    size_t rightLength = right != NULL ? strlen(right) : 0;
    unsigned line = 0;
    char shown[64];
    memset(&match, 0, sizeof(match));
    for (size_t pos = 0; pos < length; line++) {
        size_t end = pos;
        while (end < length && text[end] != '\n') end++;
        size_t p = pos;
        pos = end + 1;
        if (memchr(text + p, '\0', end - p) != NULL) {
            Report(sink, name, line + 1, "holds a NUL byte");
            return false;
        }
        while (p < end && IsBlank(text[p])) p++;
        if (p == end || text[p] == '#') continue;
        size_t wordStart = p;
        while (p < end && !IsBlank(text[p])) p++;
        const char *word = text + wordStart;
        size_t wordLength = p - wordStart;
        if (WordIs(word, wordLength, "timeout")) {
            if (!policyFile) {
                Report(sink, name, line + 1, "timeout may be set in the policy file only");
                return false;
            }
            if (haveTimeout) {
                Report(sink, name, line + 1, "timeout given twice");
                return false;
            }
            while (p < end && IsBlank(text[p])) p++;
            size_t valueStart = p;
            while (p < end && !IsBlank(text[p])) p++;
            size_t valueEnd = p;
            while (p < end && IsBlank(text[p])) p++;
            char value[16];
            uint64_t minutes = 0;
            bool ok = valueEnd > valueStart && valueEnd - valueStart < sizeof(value) && p == end;
            if (ok) {
                memcpy(value, text + valueStart, valueEnd - valueStart);
                value[valueEnd - valueStart] = '\0';
                ok = AuthParseUnsigned(value, kAuthMaxTimeoutMinutes, &minutes);
            }
            if (!ok) {
                Report(sink, name, line + 1,
                       "syntax error: timeout takes one number of minutes from 0 to %u",
                       (unsigned)kAuthMaxTimeoutMinutes);
                return false;
            }
            timeout = (uint32_t)minutes;
            haveTimeout = true;
            continue;
        }
        for (size_t i = 0; i < wordLength; i++) {
            if (!IsPrintable(word[i])) {
                Report(sink, name, line + 1,
                       "syntax error: the right's name holds a byte that is not printable ASCII");
                return false;
            }
        }
        if (wordLength > kAuthMaxRightBytes) {
            Show(word, wordLength, shown, sizeof(shown));
            Report(sink, name, line + 1, "the right's name \"%s...\" is longer than %u bytes",
                   shown, (unsigned)kAuthMaxRightBytes);
            return false;
        }
        AuthRightPolicy linePolicy;
        memset(&linePolicy, 0, sizeof(linePolicy));
        linePolicy.backend = kAuthBackendAuto;
        if (!ParseRightLine(text, p, end, name, line + 1, sink, &linePolicy)) return false;
        if (!matched && right != NULL && wordLength == rightLength &&
            memcmp(word, right, rightLength) == 0) {
            match = linePolicy;
            matched = true;
        }
    }
    if (policy != NULL && matched) *policy = match;
    if (found != NULL) *found = matched;
    if (timeoutMinutes != NULL) *timeoutMinutes = timeout;
    return true;
}

AuthRule AuthPolicyRuleInText(const char *text, size_t length, const char *right) {
    AuthRightPolicy policy;
    bool found = false;
    if (!AuthPolicyParseText(text, length, "policy", true, right, NULL, &policy, &found, NULL)) {
        return kAuthRuleAdmin;  // malformed: defaults for every right
    }
    return found ? policy.rule : kAuthRuleAdmin;
}

bool AuthPolicyLookupReporting(const char *right, const AuthPolicySink *sink, AuthRightPolicy *out,
                               uint32_t *timeoutMinutes) {
    if (right == NULL || out == NULL) return false;
    (void)LoadPolicy(right, sink, out, timeoutMinutes);
    return true;
}

bool AuthPolicyLookup(const char *right, AuthRightPolicy *out) {
    return AuthPolicyLookupReporting(right, NULL, out, NULL);
}

AuthRule AuthPolicyRuleForRight(const char *right) {
    AuthRightPolicy policy;
    if (!AuthPolicyLookup(right, &policy)) return kAuthRuleAdmin;
    return policy.rule;
}

bool AuthPolicyCheckFile(const char *path, int reportFd) {
    AuthPolicySink sink = {reportFd, false, false};
    bool valid = false;
    struct stat info;
    size_t moved = 0;
    OSStatus status;
    char *bytes = NULL;
    int fd = -1;
    if (path == NULL) return LoadPolicy(NULL, &sink, NULL, NULL);
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Report(&sink, path, 0, "cannot be opened: %s", strerror(errno));
        goto out;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        Report(&sink, path, 0, "is not a regular file");
        goto out;
    }
    bytes = (char *)malloc(kAuthMaxPolicyBytes + 1);
    if (bytes == NULL) {
        Report(&sink, path, 0, "cannot be read: out of memory");
        goto out;
    }
    status = SysReadFully(fd, bytes, kAuthMaxPolicyBytes + 1, &moved);
    if (status == noErr) {
        Report(&sink, path, 0, "is larger than %u bytes", (unsigned)kAuthMaxPolicyBytes);
    } else if (status != EPIPE) {
        Report(&sink, path, 0, "cannot be read: %s", strerror(status));
    } else {
        valid = AuthPolicyParseText(bytes, moved, path, true, NULL, &sink, NULL, NULL, NULL);
    }
out:
    free(bytes);
    if (fd >= 0) SysCloseOwned(&fd);
    return valid;
}
