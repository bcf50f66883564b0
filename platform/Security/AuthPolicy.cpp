// The policy: which rule, backend and description each right has for a
// caller, who counts as an administrator, and how long a terminal session is
// remembered.
//
// Files, one line grammar:
// - the policy file kAuthPolicyFolder/kAuthPolicyFileName (the machine's own);
// - declared rights kAuthRightsFolder/*.conf (installed by tools), read in
//   byte order of their names, at most kAuthMaxRightsFiles of them.
// Lines:
//     # comment, or blank
//     timeout MINUTES          (policy file only, at most once; 0..1440)
//     admin-groups LIST        (policy file only, at most once; LIST: group
//                               names joined by ',')
//     RIGHT RULE [who=LIST] [backend=auto|terminal|polkit] [description="TEXT"]
// RULE: allow, deny, authenticate-user, authenticate-admin. RIGHT: printable
// ASCII without blanks, at most kAuthMaxRightBytes. who= (policy file only):
// user names and %group names joined by ','. TEXT: printable ASCII except
// '"', at most kAuthMaxPromptBytes. Options in any order, each at most once.
// The words "timeout" and "admin-groups" name no right. A name is letters,
// digits, '.', '_', '-' and '@', not starting with '-', with an optional
// final '$' (as machine accounts have), at most kAuthMaxNameBytes.
//
// Lookup (AuthPolicyDecideIn, the one place a rule is chosen): the first
// policy-file line that names the right and whose who= matches the caller (a
// line without who= matches everyone); else the first declared-rights line
// naming it; else authenticate-admin, backend auto. A policy line without a
// description takes the declared one; without either, a built-in one. A
// caller whose names are not known here (the static programs, which never use
// the name service) cannot pass a who= line: the lookup then says
// kAuthPolicyUndecided and the authenticator decides.
//
// Fail closed:
// - A file that cannot be read for lack of memory, descriptors or an I/O
//   error refuses every request (kAuthPolicyUnreadable, -60008).
// - A policy file with a mistake (a line that does not parse, or the file or
//   its folder not owned by root, writable by group or others, a link, not a
//   regular file, too large) refuses every right to everyone but root
//   (kAuthPolicyBroken), as a broken sudoers does.
// - A declared-rights file with a mistake is ignored, and with it every
//   declared rule (another file cannot widen what the ignored one narrowed);
//   descriptions of the files that parsed still show (they grant nothing).
// Every problem is reported with its file (and line) to the caller's sink.
// Files are read through the descriptor whose owner and mode were checked.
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

#include <iterator>
#include <string_view>

#include "AuthorizationInternal.h"
#include "SystemCalls.h"
#include "WholeFile.h"

namespace {

// Descriptions of rights that the system itself asks for.
const struct {
    const char *right;
    const char *description;
} kBuiltInDescriptions[] = {
    {kAuthorizationRightExecute, "install a privileged (set-user-ID root) copy of its helper tool"},
};

const char kDefaultAdminGroups[] = "sudo,admin,wheel";

// What each kind of problem means for the request, said after the problem.
const char kPolicyBrokenConsequence[] =
    "; every right is refused to everyone but root until it is fixed (see tessaline "
    "check-policy)";
const char kDeclaredIgnoredConsequence[] = "; the file is ignored";
const char kUnreadableConsequence[] = "; the request is refused";

enum FileState { kFileAbsent, kFileMistake, kFileUnreadable, kFileNeedsPrivilege, kFileRead };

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

// Errors that say nothing about the file but about this moment (memory,
// descriptors, the disk): the request is refused, never decided without it.
FileState StateForError(OSStatus error) {
    if (error == EACCES || error == EPERM) return kFileNeedsPrivilege;
    return kFileUnreadable;
}

void Report(const AuthPolicySink *sink, const char *consequence, const char *name, unsigned line,
            const char *format, ...) __attribute__((format(printf, 5, 6)));

// One problem: "name:line: message" (line 0: "name: message"), then what it
// means for the request when the files are read to decide one.
void Report(const AuthPolicySink *sink, const char *consequence, const char *name, unsigned line,
            const char *format, ...) {
    char message[400], where[600], text[1200];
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
                   sink->ignoring && consequence != NULL ? consequence : "");
    if (sink->fd >= 0) {
        char output[1300];
        int length =
            snprintf(output, sizeof(output), "%s%s\n", sink->ignoring ? "Tessaline: " : "", text);
        if (length > 0) {
            size_t count = (size_t)length < sizeof(output) ? (size_t)length : sizeof(output) - 1;
            (void)SysWriteFully(sink->fd, output, count, NULL);
        }
    }
    if (sink->syslog) AuthSyslog(LOG_ERR, text);
}

// A file that cannot be read. One this process may not read is not reported
// while deciding: the authenticator, which may, reads and decides.
void ReportError(const AuthPolicySink *sink, FileState state, const char *name, const char *what,
                 OSStatus error) {
    if (state == kFileNeedsPrivilege && sink != NULL && sink->ignoring) return;
    Report(sink, state == kFileUnreadable ? kUnreadableConsequence : NULL, name, 0, "%s: %s", what,
           strerror(error));
}

// A word of the file as shown in a message.
void Show(const char *word, size_t length, char *out, size_t size) {
    AuthShowText(word, length, out, size);
}

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '@';
}

bool IsName(const char *name, size_t length) {
    if (length == 0 || length > kAuthMaxNameBytes || name[0] == '-') return false;
    size_t end = name[length - 1] == '$' ? length - 1 : length;
    if (end == 0) return false;
    for (size_t i = 0; i < end; i++) {
        if (!IsNameByte(name[i])) return false;
    }
    return true;
}

// Checks a LIST value: items joined by ',', each a name, or (allowGroups) a
// '%' and a group name. Reports the first bad item.
bool CheckList(const char *value, size_t length, bool allowGroups, const char *what,
               const AuthPolicySink *sink, const char *consequence, const char *name,
               unsigned line) {
    char shown[64];
    if (length == 0) {
        Report(sink, consequence, name, line, "syntax error: %s needs at least one name", what);
        return false;
    }
    for (size_t p = 0; p <= length;) {
        size_t end = p;
        while (end < length && value[end] != ',') end++;
        const char *item = value + p;
        size_t itemLength = end - p;
        if (itemLength == 0) {
            Report(sink, consequence, name, line, "syntax error: an empty name in %s", what);
            return false;
        }
        if (item[0] == '%' && !allowGroups) {
            Show(item, itemLength, shown, sizeof(shown));
            Report(sink, consequence, name, line,
                   "syntax error: %s takes group names without '%%' (\"%s\")", what, shown);
            return false;
        }
        if (item[0] == '%' && itemLength == 1) {
            Report(sink, consequence, name, line,
                   "syntax error: '%%' alone in %s: a group name must follow it", what);
            return false;
        }
        size_t skip = item[0] == '%' ? 1 : 0;
        if (!IsName(item + skip, itemLength - skip)) {
            Show(item, itemLength, shown, sizeof(shown));
            Report(sink, consequence, name, line,
                   "syntax error: \"%s\" in %s is not a user or group name", shown, what);
            return false;
        }
        p = end + 1;
    }
    return true;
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

// Where the parser reports: the sink, what a problem means, the file's name.
struct Reporter {
    const AuthPolicySink *sink;
    const char *consequence;
    const char *name;
    bool policyFile;
    unsigned *failedLine;  // where the first mistake is, when not NULL
};

// A right line while it is parsed: the text, where the line ends, where to
// report, and what the line says so far.
struct RightLine {
    const char *text;
    size_t end;
    unsigned line;
    const Reporter *r;
    AuthPolicyLine *parsed;
};

// The rule, the first word after the right's name; *p moves past it.
bool TakeRule(const RightLine *l, size_t *p) {
    char shown[64];
    while (*p < l->end && IsBlank(l->text[*p])) (*p)++;
    size_t ruleStart = *p;
    while (*p < l->end && !IsBlank(l->text[*p])) (*p)++;
    if (*p == ruleStart) {
        Report(l->r->sink, l->r->consequence, l->r->name, l->line,
               "syntax error: a rule must follow the right's name");
        return false;
    }
    if (!ParseRule(l->text + ruleStart, *p - ruleStart, &l->parsed->policy.rule)) {
        Show(l->text + ruleStart, *p - ruleStart, shown, sizeof(shown));
        Report(l->r->sink, l->r->consequence, l->r->name, l->line,
               "syntax error: unknown rule \"%s\" (expected allow, deny, authenticate-user or "
               "authenticate-admin)",
               shown);
        return false;
    }
    return true;
}

// The option parsers: each starts at the option's value (after "NAME=") and
// leaves *p after it; false (reported) on a mistake.
bool TakeWho(const RightLine *l, size_t *p) {
    const Reporter *r = l->r;
    size_t valueStart = *p;
    while (*p < l->end && !IsBlank(l->text[*p])) (*p)++;
    if (!r->policyFile) {
        Report(r->sink, r->consequence, r->name, l->line,
               "who= may be used in the policy file only");
        return false;
    }
    if (!CheckList(l->text + valueStart, *p - valueStart, true, "who=", r->sink, r->consequence,
                   r->name, l->line)) {
        return false;
    }
    l->parsed->who = l->text + valueStart;
    l->parsed->whoLength = *p - valueStart;
    return true;
}

bool TakeBackend(const RightLine *l, size_t *p) {
    char shown[64];
    size_t valueStart = *p;
    while (*p < l->end && !IsBlank(l->text[*p])) (*p)++;
    if (!ParseBackend(l->text + valueStart, *p - valueStart, &l->parsed->policy.backend)) {
        Show(l->text + valueStart, *p - valueStart, shown, sizeof(shown));
        Report(l->r->sink, l->r->consequence, l->r->name, l->line,
               "syntax error: unknown backend \"%s\" (expected auto, terminal or polkit)", shown);
        return false;
    }
    return true;
}

// A quoted TEXT of printable ASCII, followed by a blank or the line's end.
bool TakeDescription(const RightLine *l, size_t *p) {
    const Reporter *r = l->r;
    const char *text = l->text;
    char *description = l->parsed->policy.description;
    if (*p == l->end || text[*p] != '"') {
        Report(r->sink, r->consequence, r->name, l->line,
               "syntax error: the description must be quoted: description=\"TEXT\"");
        return false;
    }
    size_t valueStart = ++*p;
    while (*p < l->end && text[*p] != '"' && IsPrintable(text[*p])) (*p)++;
    if (*p == l->end || text[*p] != '"') {
        Report(r->sink, r->consequence, r->name, l->line,
               *p == l->end ? "syntax error: the description has no closing quote"
                            : "syntax error: the description holds a character that is not "
                              "printable ASCII");
        return false;
    }
    size_t length = *p - valueStart;
    if (length > kAuthMaxPromptBytes) {
        Report(r->sink, r->consequence, r->name, l->line, "the description is longer than %u bytes",
               (unsigned)kAuthMaxPromptBytes);
        return false;
    }
    memcpy(description, text + valueStart, length);
    description[length] = '\0';
    (*p)++;  // the closing quote
    if (*p < l->end && !IsBlank(text[*p])) {
        Report(r->sink, r->consequence, r->name, l->line,
               "syntax error: a blank must follow the description");
        return false;
    }
    return true;
}

// The options a right line may carry, each at most once. A bare "backend="
// (nothing after it on the line) is no backend option but an unknown one.
const struct RightOption {
    std::string_view prefix;
    size_t leastValueBytes;
    bool (*take)(const RightLine *l, size_t *p);
} kRightOptions[] = {
    {"who=", 0, TakeWho},
    {"backend=", 1, TakeBackend},
    {"description=", 0, TakeDescription},
};

// The option whose prefix starts at p, or NULL.
const RightOption *OptionAt(const RightLine *l, size_t p) {
    for (const RightOption &option : kRightOptions) {
        if (l->end - p >= option.prefix.size() + option.leastValueBytes &&
            memcmp(l->text + p, option.prefix.data(), option.prefix.size()) == 0) {
            return &option;
        }
    }
    return NULL;
}

// One line that names a right, [p, end) after its name. Fills *parsed; on a
// mistake reports it and returns false.
bool ParseRightLine(const char *text, size_t p, size_t end, unsigned line, const Reporter *r,
                    AuthPolicyLine *parsed) {
    RightLine l = {text, end, line, r, parsed};
    bool given[std::size(kRightOptions)] = {};
    char shown[64];
    if (!TakeRule(&l, &p)) return false;
    for (;;) {
        while (p < end && IsBlank(text[p])) p++;
        if (p == end) return true;
        const RightOption *option = OptionAt(&l, p);
        if (option == NULL) {
            size_t wordStart = p;
            while (p < end && !IsBlank(text[p])) p++;
            Show(text + wordStart, p - wordStart, shown, sizeof(shown));
            Report(r->sink, r->consequence, r->name, line,
                   "syntax error: unknown option \"%s\" (expected who=, backend= or "
                   "description=)",
                   shown);
            return false;
        }
        if (given[option - kRightOptions]) {
            Report(r->sink, r->consequence, r->name, line, "syntax error: %.*s given twice",
                   (int)option->prefix.size(), option->prefix.data());
            return false;
        }
        given[option - kRightOptions] = true;
        p += option->prefix.size();
        if (!option->take(&l, &p)) return false;
    }
}

// The value of a setting line ("timeout 5"): one word after the keyword.
bool SettingValue(const char *text, size_t p, size_t end, size_t *valueStart, size_t *valueEnd) {
    while (p < end && IsBlank(text[p])) p++;
    *valueStart = p;
    while (p < end && !IsBlank(text[p])) p++;
    *valueEnd = p;
    while (p < end && IsBlank(text[p])) p++;
    return *valueEnd > *valueStart && p == end;
}

// One setting line; false (reported) on a mistake.
bool ParseSetting(const char *text, size_t p, size_t end, const char *word, size_t wordLength,
                  unsigned line, const Reporter *r, AuthPolicySettings *settings) {
    size_t valueStart = 0, valueEnd = 0;
    bool haveValue = SettingValue(text, p, end, &valueStart, &valueEnd);
    if (!r->policyFile) {
        Report(r->sink, r->consequence, r->name, line, "%.*s may be set in the policy file only",
               (int)wordLength, word);
        return false;
    }
    if (WordIs(word, wordLength, "timeout")) {
        if (settings->timeoutLine != 0) {
            Report(r->sink, r->consequence, r->name, line, "timeout given twice");
            return false;
        }
        char value[16];
        uint64_t minutes = 0;
        bool ok = haveValue && valueEnd - valueStart < sizeof(value);
        if (ok) {
            memcpy(value, text + valueStart, valueEnd - valueStart);
            value[valueEnd - valueStart] = '\0';
            ok = AuthParseUnsigned(value, kAuthMaxTimeoutMinutes, &minutes);
        }
        if (!ok) {
            Report(r->sink, r->consequence, r->name, line,
                   "syntax error: timeout takes one number of minutes from 0 to %u",
                   (unsigned)kAuthMaxTimeoutMinutes);
            return false;
        }
        settings->timeoutMinutes = (uint32_t)minutes;
        settings->timeoutLine = line;
        return true;
    }
    // admin-groups
    if (settings->adminGroupsLine != 0) {
        Report(r->sink, r->consequence, r->name, line, "admin-groups given twice");
        return false;
    }
    if (!haveValue && valueEnd > valueStart) {
        Report(r->sink, r->consequence, r->name, line,
               "syntax error: admin-groups takes one list of group names joined by ','");
        return false;
    }
    if (!CheckList(text + valueStart, valueEnd - valueStart, false, "admin-groups", r->sink,
                   r->consequence, r->name, line)) {
        return false;
    }
    if (valueEnd - valueStart >= sizeof(settings->adminGroups)) {
        Report(r->sink, r->consequence, r->name, line,
               "the list of admin-groups is longer than %u bytes",
               (unsigned)(sizeof(settings->adminGroups) - 1));
        return false;
    }
    memcpy(settings->adminGroups, text + valueStart, valueEnd - valueStart);
    settings->adminGroups[valueEnd - valueStart] = '\0';
    settings->adminGroupsLine = line;
    return true;
}

// A right's name: printable ASCII, at most kAuthMaxRightBytes; false
// (reported) when it is not.
bool CheckRightName(const char *word, size_t length, unsigned line, const Reporter *r) {
    char shown[64];
    for (size_t i = 0; i < length; i++) {
        if (!IsPrintable(word[i])) {
            Report(r->sink, r->consequence, r->name, line,
                   "syntax error: the right's name holds a byte that is not printable ASCII");
            return false;
        }
    }
    if (length > kAuthMaxRightBytes) {
        Show(word, length, shown, sizeof(shown));
        Report(r->sink, r->consequence, r->name, line,
               "the right's name \"%s...\" is longer than %u bytes", shown,
               (unsigned)kAuthMaxRightBytes);
        return false;
    }
    return true;
}

// Walks every line; each right line goes to `visit` (which may be NULL) until
// it returns false. Every line is parsed even after that, so that a file with
// a mistake is refused as a whole rather than half used. *settings is set
// only when the whole text parsed.
bool ParseText(const char *text, size_t length, const Reporter *r, AuthPolicyVisitor visit,
               void *context, AuthPolicySettings *settingsOut) {
    AuthPolicySettings settings;
    bool visiting = visit != NULL, ok = true;
    unsigned line = 0;
    AuthPolicySettingsInit(&settings);
    for (size_t pos = 0; pos < length; line++) {
        size_t end = pos;
        while (end < length && text[end] != '\n') end++;
        size_t p = pos;
        pos = end + 1;
        if (memchr(text + p, '\0', end - p) != NULL) {
            Report(r->sink, r->consequence, r->name, line + 1, "holds a NUL byte");
            ok = false;
            break;
        }
        while (p < end && IsBlank(text[p])) p++;
        if (p == end || text[p] == '#') continue;
        size_t wordStart = p;
        while (p < end && !IsBlank(text[p])) p++;
        const char *word = text + wordStart;
        size_t wordLength = p - wordStart;
        if (WordIs(word, wordLength, "timeout") || WordIs(word, wordLength, "admin-groups")) {
            ok = ParseSetting(text, p, end, word, wordLength, line + 1, r, &settings);
            if (!ok) break;
            continue;
        }
        ok = CheckRightName(word, wordLength, line + 1, r);
        if (!ok) break;
        AuthPolicyLine parsed;
        memset(&parsed, 0, sizeof(parsed));
        parsed.policy.backend = kAuthBackendAuto;
        parsed.right = word;
        parsed.rightLength = wordLength;
        parsed.line = line + 1;
        ok = ParseRightLine(text, p, end, line + 1, r, &parsed);
        if (!ok) break;
        if (visiting) visiting = visit(&parsed, context);
    }
    if (!ok) {
        if (r->failedLine != NULL) *r->failedLine = line + 1;
        return false;
    }
    if (settingsOut != NULL) *settingsOut = settings;
    return true;
}

// The rules every file of the policy keeps, checked on what fstat said of
// the opened descriptor: a regular file owned by root, writable by nobody
// else, within the size bound. false (reported) when one is broken.
bool KeepsTheFileRules(const struct stat *info, const char *shownName, const Reporter *r) {
    if (!S_ISREG(info->st_mode)) {
        Report(r->sink, r->consequence, shownName, 0, "is not a regular file");
        return false;
    }
    if (info->st_uid != 0) {
        Report(r->sink, r->consequence, shownName, 0, "is not owned by root");
        return false;
    }
    if ((info->st_mode & 022) != 0) {
        Report(r->sink, r->consequence, shownName, 0, "is writable by group or others (mode %04o)",
               (unsigned)(info->st_mode & 07777));
        return false;
    }
    if (info->st_size > (off_t)kAuthMaxPolicyBytes) {
        Report(r->sink, r->consequence, shownName, 0, "is larger than %u bytes",
               (unsigned)kAuthMaxPolicyBytes);
        return false;
    }
    return true;
}

// Reads one file of the policy through the descriptor whose owner and mode
// were checked. kFileAbsent only when it does not exist.
FileState ReadChecked(int dirFd, const char *fileName, const char *shownName, const Reporter *r,
                      Text *text) {
    FileState state = kFileMistake;
    struct stat info;
    OSStatus status;
    const char *unreadable = kUnreadableConsequence;
    // O_NONBLOCK: a FIFO planted by root by mistake must not hang the caller.
    int fd = openat(dirFd, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        OSStatus error = SysErrno();
        if (error == ENOENT) return kFileAbsent;
        if (error == ELOOP) {
            Report(r->sink, r->consequence, shownName, 0, "is a symbolic link");
            return kFileMistake;
        }
        state = StateForError(error);
        ReportError(r->sink, state, shownName, "cannot be opened", error);
        return state;
    }
    if (fstat(fd, &info) != 0) {
        OSStatus error = SysErrno();
        state = StateForError(error);
        ReportError(r->sink, state, shownName, "cannot be read", error);
        goto out;
    }
    if (!KeepsTheFileRules(&info, shownName, r)) goto out;
    // No more than the size it has now: a file that grew while it was read is
    // refused for now rather than read in part.
    status = SysReadWholeSmallFile(fd, (size_t)info.st_size, &text->bytes, &text->length);
    if (status == ENOMEM) {
        state = kFileUnreadable;
        Report(r->sink, unreadable, shownName, 0, "cannot be read: out of memory");
    } else if (status == EFBIG) {
        state = kFileUnreadable;
        Report(r->sink, unreadable, shownName, 0, "changed while it was read");
    } else if (status != noErr) {
        state = StateForError(status);
        ReportError(r->sink, state, shownName, "cannot be read", status);
    } else {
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
FileState OpenFolder(const char *folder, const Reporter *r, int *dirFd) {
    struct stat info;
    FileState state = kFileRead;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        OSStatus error = SysErrno();
        if (error == ENOENT) return kFileAbsent;
        if (error == ELOOP || error == ENOTDIR) {
            Report(r->sink, r->consequence, folder, 0, "is not a folder (or is a symbolic link)");
            return kFileMistake;
        }
        state = StateForError(error);
        ReportError(r->sink, state, folder, "cannot be opened", error);
        return state;
    }
    if (fstat(fd, &info) != 0) {
        OSStatus error = SysErrno();
        Report(r->sink, kUnreadableConsequence, folder, 0, "cannot be read: %s", strerror(error));
        state = kFileUnreadable;
        goto out;
    }
    if (info.st_uid != 0 || (info.st_mode & 022) != 0) {
        Report(r->sink, r->consequence, folder, 0,
               "folder is not owned by root or is writable by group or others");
        state = kFileMistake;
        goto out;
    }
    *dirFd = fd;
    fd = -1;
out:
    SysCloseOwned(&fd);
    return state;
}

int CompareNames(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

bool IsRightsFileName(const char *name) {
    size_t length = strlen(name);
    return name[0] != '.' && length > 5 && strcmp(name + length - 5, ".conf") == 0;
}

// The names of the declared-rights files, sorted; *count of them.
FileState ListRightsFiles(int dirFd, const AuthPolicySink *sink, char ***names, size_t *count) {
    FileState state = kFileUnreadable;
    size_t used = 0;
    char **list = (char **)calloc(kAuthMaxRightsFiles, sizeof(char *));
    int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = copy >= 0 ? fdopendir(copy) : NULL;
    struct dirent *entry;
    if (list == NULL || dir == NULL) {
        Report(sink, kUnreadableConsequence, kAuthRightsFolder, 0, "cannot be listed: %s",
               strerror(list == NULL ? ENOMEM : errno));
        goto out;
    }
    for (;;) {
        errno = 0;
        entry = readdir(dir);
        if (entry == NULL) break;
        if (!IsRightsFileName(entry->d_name)) continue;
        if (used == kAuthMaxRightsFiles) {
            Report(sink, kDeclaredIgnoredConsequence, kAuthRightsFolder, 0,
                   "holds more than %u files", (unsigned)kAuthMaxRightsFiles);
            state = kFileMistake;
            goto out;
        }
        list[used] = strdup(entry->d_name);
        if (list[used] == NULL) {
            Report(sink, kUnreadableConsequence, kAuthRightsFolder, 0,
                   "cannot be listed: out of memory");
            goto out;
        }
        used++;
    }
    if (errno != 0) {
        Report(sink, kUnreadableConsequence, kAuthRightsFolder, 0, "cannot be listed: %s",
               strerror(errno));
        goto out;
    }
    qsort(list, used, sizeof(char *), CompareNames);
    state = kFileRead;
out:
    if (dir != NULL) {
        (void)closedir(dir);  // closes the copy
    } else if (copy >= 0) {
        SysCloseOwned(&copy);
    }
    if (state == kFileRead) {
        *names = list;
        *count = used;
    } else if (list != NULL) {
        for (size_t i = 0; i < used; i++) free(list[i]);
        free(list);
    }
    return state;
}

void ShownPolicyName(char *out, size_t size) {
    (void)snprintf(out, size, "%s/%s", kAuthPolicyFolder, kAuthPolicyFileName);
}

// The one file of the policy, read and checked.
void LoadPolicyFile(const AuthPolicySink *sink, AuthPolicyFiles *files) {
    char shownName[512];
    int dirFd = -1;
    Text text = {NULL, 0};
    unsigned failedLine = 0;
    Reporter r = {sink, kPolicyBrokenConsequence, shownName, true, &failedLine};
    ShownPolicyName(shownName, sizeof(shownName));
    FileState state = OpenFolder(kAuthPolicyFolder, &r, &dirFd);
    if (state == kFileRead) state = ReadChecked(dirFd, kAuthPolicyFileName, shownName, &r, &text);
    if (state == kFileRead &&
        !ParseText(text.bytes, text.length, &r, NULL, NULL, &files->settings)) {
        state = kFileMistake;
    }
    if (state == kFileMistake) {
        // The first mistake's place, for every refusal that follows.
        if (failedLine > 0) {
            (void)snprintf(files->brokenAt, sizeof(files->brokenAt), "%s:%u", shownName,
                           failedLine);
        } else {
            (void)snprintf(files->brokenAt, sizeof(files->brokenAt), "%s", shownName);
        }
    }
    if (state == kFileRead) {
        files->policyText = text.bytes;
        files->policyLength = text.length;
        text.bytes = NULL;
    }
    if (state == kFileMistake) files->broken = true;
    if (state == kFileUnreadable) files->unreadable = true;
    if (state == kFileNeedsPrivilege) files->needsPrivilege = true;
    free(text.bytes);
    if (dirFd >= 0) SysCloseOwned(&dirFd);
}

void LoadRightsFiles(const AuthPolicySink *sink, AuthPolicyFiles *files) {
    int dirFd = -1;
    char **names = NULL;
    size_t count = 0;
    Reporter folder = {sink, kDeclaredIgnoredConsequence, kAuthRightsFolder, false, NULL};
    FileState state = OpenFolder(kAuthRightsFolder, &folder, &dirFd);
    if (state == kFileRead) state = ListRightsFiles(dirFd, sink, &names, &count);
    if (state == kFileRead && count > 0) {
        files->declared = (AuthPolicyDeclared *)calloc(count, sizeof(AuthPolicyDeclared));
        if (files->declared == NULL) {
            Report(sink, kUnreadableConsequence, kAuthRightsFolder, 0,
                   "cannot be read: out of memory");
            state = kFileUnreadable;
        }
    }
    for (size_t i = 0; state == kFileRead && i < count; i++) {
        AuthPolicyDeclared *file = &files->declared[files->declaredCount];
        Text text = {NULL, 0};
        size_t nameBytes = strlen(kAuthRightsFolder) + 1 + strlen(names[i]) + 1;
        file->name = (char *)malloc(nameBytes);
        if (file->name == NULL) {
            Report(sink, kUnreadableConsequence, kAuthRightsFolder, 0,
                   "cannot be read: out of memory");
            state = kFileUnreadable;
            break;
        }
        (void)snprintf(file->name, nameBytes, "%s/%s", kAuthRightsFolder, names[i]);
        files->declaredCount++;
        Reporter r = {sink, kDeclaredIgnoredConsequence, file->name, false, NULL};
        FileState fileState = ReadChecked(dirFd, names[i], file->name, &r, &text);
        if (fileState == kFileRead && !ParseText(text.bytes, text.length, &r, NULL, NULL, NULL)) {
            fileState = kFileMistake;
        }
        if (fileState == kFileRead) {
            file->text = text.bytes;
            file->length = text.length;
            text.bytes = NULL;
        }
        free(text.bytes);
        if (fileState == kFileMistake) files->declaredIgnored = true;
        if (fileState == kFileUnreadable || fileState == kFileNeedsPrivilege) state = fileState;
    }
    if (state == kFileMistake) files->declaredIgnored = true;
    if (state == kFileUnreadable) files->unreadable = true;
    if (state == kFileNeedsPrivilege) files->needsPrivilege = true;
    for (size_t i = 0; i < count; i++) free(names[i]);
    free(names);
    if (dirFd >= 0) SysCloseOwned(&dirFd);
}

// The search of one text for a right: the first line naming it that matches.
struct Search {
    const char *right;
    size_t rightLength;
    const AuthIdentity *identity;  // NULL: who= lines cannot be decided
    bool undecided;
    bool found;
    AuthPolicyLine line;
    bool wantDescription;  // only the first description of a line naming it
    bool haveDescription;
    char description[kAuthMaxPromptBytes + 1];
};

bool SearchLine(const AuthPolicyLine *line, void *context) {
    Search *s = (Search *)context;
    if (line->rightLength != s->rightLength || memcmp(line->right, s->right, s->rightLength) != 0) {
        return true;
    }
    if (s->wantDescription) {
        if (line->policy.description[0] == '\0') return true;
        memcpy(s->description, line->policy.description, sizeof(s->description));
        s->haveDescription = true;
        return false;
    }
    if (line->who != NULL) {
        if (s->identity == NULL) {
            s->undecided = true;
            return false;
        }
        if (!AuthIdentityInList(s->identity, line->who, line->whoLength)) return true;
    }
    s->line = *line;
    s->found = true;
    return false;
}

bool NamesMatch(const char *a, size_t aLength, const char *b) {
    return strlen(b) == aLength && memcmp(a, b, aLength) == 0;
}

// A right's description when its deciding line gives none: the first one of
// any declared file that parsed (a description grants nothing), else a
// built-in one.
void DescribeRight(const AuthPolicyFiles *files, const char *right, AuthRightPolicy *policy) {
    Search described;
    memset(&described, 0, sizeof(described));
    described.right = right;
    described.rightLength = strlen(right);
    described.wantDescription = true;
    for (size_t i = 0; policy->description[0] == '\0' && i < files->declaredCount; i++) {
        const AuthPolicyDeclared *file = &files->declared[i];
        if (file->text == NULL) continue;
        (void)AuthPolicyParseLines(file->text, file->length, file->name, false, NULL, SearchLine,
                                   &described, NULL);
        if (described.haveDescription) {
            memcpy(policy->description, described.description, sizeof(policy->description));
        }
    }
    for (const auto &row : kBuiltInDescriptions) {
        if (policy->description[0] == '\0' && strcmp(right, row.right) == 0) {
            (void)snprintf(policy->description, sizeof(policy->description), "%s", row.description);
        }
    }
}

}  // namespace

void AuthPolicySettingsInit(AuthPolicySettings *settings) {
    memset(settings, 0, sizeof(*settings));
    settings->timeoutMinutes = kAuthDefaultTimeoutMinutes;
    memcpy(settings->adminGroups, kDefaultAdminGroups, sizeof(kDefaultAdminGroups));
}

bool AuthIdentityInList(const AuthIdentity *identity, const char *list, size_t length) {
    for (size_t p = 0; p < length;) {
        size_t end = p;
        while (end < length && list[end] != ',') end++;
        const char *item = list + p;
        size_t itemLength = end - p;
        if (itemLength > 1 && item[0] == '%') {
            for (size_t g = 0; g < identity->groupCount; g++) {
                if (NamesMatch(item + 1, itemLength - 1, identity->groups[g])) return true;
            }
        } else if (identity->name != NULL && NamesMatch(item, itemLength, identity->name)) {
            return true;
        }
        p = end + 1;
    }
    return false;
}

bool AuthIdentityIsAdmin(const AuthIdentity *identity, const AuthPolicySettings *settings) {
    const char *list = settings->adminGroups;
    size_t length = strlen(list);
    // admin-groups names groups without '%': match each as one.
    for (size_t p = 0; p < length;) {
        size_t end = p;
        while (end < length && list[end] != ',') end++;
        for (size_t g = 0; g < identity->groupCount; g++) {
            if (NamesMatch(list + p, end - p, identity->groups[g])) return true;
        }
        p = end + 1;
    }
    return false;
}

bool AuthPolicyParseLines(const char *text, size_t length, const char *name, bool policyFile,
                          const AuthPolicySink *sink, AuthPolicyVisitor visit, void *context,
                          AuthPolicySettings *settings) {
    Reporter r = {sink, policyFile ? kPolicyBrokenConsequence : kDeclaredIgnoredConsequence, name,
                  policyFile, NULL};
    return ParseText(text, length, &r, visit, context, settings);
}

AuthPolicyFiles *AuthPolicyLoad(const AuthPolicySink *sink) {
    AuthPolicyFiles *files = (AuthPolicyFiles *)calloc(1, sizeof(AuthPolicyFiles));
    if (files == NULL) {
        Report(sink, kUnreadableConsequence, kAuthPolicyFolder, 0,
               "the policy cannot be read: out of memory");
        return NULL;
    }
    AuthPolicySettingsInit(&files->settings);
    LoadPolicyFile(sink, files);
    LoadRightsFiles(sink, files);
    return files;
}

void AuthPolicyFree(AuthPolicyFiles *files) {
    if (files == NULL) return;
    free(files->policyText);
    for (size_t i = 0; i < files->declaredCount; i++) {
        free(files->declared[i].name);
        free(files->declared[i].text);
    }
    free(files->declared);
    free(files);
}

AuthPolicyVerdict AuthPolicyDecideIn(const AuthPolicyFiles *files, const char *right,
                                     const AuthIdentity *identity, AuthDecision *out) {
    AuthDecision decision;
    Search search;
    char shownName[512];
    memset(&decision, 0, sizeof(decision));
    decision.policy.rule = kAuthRuleAdmin;
    decision.policy.backend = kAuthBackendAuto;
    AuthPolicySettingsInit(&decision.settings);
    snprintf(decision.source, sizeof(decision.source), "built-in");
    if (files == NULL || files->unreadable) return kAuthPolicyUnreadable;
    if (files->broken) {
        decision.policy.rule = kAuthRuleDeny;
        snprintf(decision.source, sizeof(decision.source), "%s", files->brokenAt);
        *out = decision;
        return kAuthPolicyBroken;
    }
    if (files->needsPrivilege) return kAuthPolicyUndecided;
    decision.settings = files->settings;

    memset(&search, 0, sizeof(search));
    search.right = right;
    search.rightLength = strlen(right);
    search.identity = identity;
    ShownPolicyName(shownName, sizeof(shownName));
    if (files->policyText != NULL) {
        (void)AuthPolicyParseLines(files->policyText, files->policyLength, shownName, true, NULL,
                                   SearchLine, &search, NULL);
        if (search.undecided) return kAuthPolicyUndecided;
    }
    const char *sourceName = shownName;
    for (size_t i = 0; !search.found && !files->declaredIgnored && i < files->declaredCount; i++) {
        const AuthPolicyDeclared *file = &files->declared[i];
        if (file->text == NULL) continue;
        (void)AuthPolicyParseLines(file->text, file->length, file->name, false, NULL, SearchLine,
                                   &search, NULL);
        sourceName = file->name;
    }
    if (search.found) {
        decision.policy = search.line.policy;
        snprintf(decision.source, sizeof(decision.source), "%s:%u", sourceName, search.line.line);
    }
    if (decision.policy.description[0] == '\0') DescribeRight(files, right, &decision.policy);
    *out = decision;
    return kAuthPolicyDecided;
}

uint32_t AuthPolicyTimeoutSeconds(void) {
    AuthPolicyFiles *files = AuthPolicyLoad(NULL);
    bool usable = files != NULL && !files->unreadable && !files->broken && !files->needsPrivilege;
    uint32_t seconds = usable ? files->settings.timeoutMinutes * 60 : 0;
    AuthPolicyFree(files);
    return seconds;
}

AuthPolicyVerdict AuthPolicyDecide(const char *right, const AuthIdentity *identity,
                                   const AuthPolicySink *sink, AuthDecision *out) {
    AuthPolicyFiles *files = AuthPolicyLoad(sink);
    AuthPolicyVerdict verdict = AuthPolicyDecideIn(files, right, identity, out);
    AuthPolicyFree(files);
    return verdict;
}

// The first line naming the right, whoever it names: for tests and fuzzing
// of the grammar.
namespace {
struct FirstLine {
    const char *right;
    bool found;
    AuthRightPolicy policy;
};
bool FirstLineNaming(const AuthPolicyLine *line, void *context) {
    FirstLine *first = (FirstLine *)context;
    if (!NamesMatch(line->right, line->rightLength, first->right)) return true;
    first->policy = line->policy;
    first->found = true;
    return false;
}
}  // namespace

bool AuthPolicyParseText(const char *text, size_t length, const char *name, bool policyFile,
                         const char *right, const AuthPolicySink *sink, AuthRightPolicy *policy,
                         bool *found, uint32_t *timeoutMinutes) {
    FirstLine first;
    AuthPolicySettings settings;
    memset(&first, 0, sizeof(first));
    first.right = right;
    if (!AuthPolicyParseLines(text, length, name, policyFile, sink,
                              right != NULL ? FirstLineNaming : NULL, &first, &settings)) {
        return false;
    }
    if (policy != NULL && first.found) *policy = first.policy;
    if (found != NULL) *found = first.found;
    if (timeoutMinutes != NULL) *timeoutMinutes = settings.timeoutMinutes;
    return true;
}

AuthRule AuthPolicyRuleInText(const char *text, size_t length, const char *right) {
    AuthRightPolicy policy;
    bool found = false;
    if (!AuthPolicyParseText(text, length, "policy", true, right, NULL, &policy, &found, NULL)) {
        return kAuthRuleDeny;  // a policy with a mistake refuses every right
    }
    return found ? policy.rule : kAuthRuleAdmin;
}
