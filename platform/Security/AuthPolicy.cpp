// The policy: which rule each right follows.
//
// The policy file is kAuthPolicyFolder/kAuthPolicyFileName. One right per
// line: "<right name> <rule>", rule one of allow, deny, authenticate-user,
// authenticate-admin; blank lines and lines starting with '#' are skipped;
// the first line naming a right decides it. Rights without a line get
// authenticate-admin.
//
// Fail closed: the whole file is ignored (built-in defaults, authenticate-admin
// for every right) when its folder or the file is not owned by root, is
// writable by group or others, is not a plain folder / regular file (links are
// not followed), cannot be read, is larger than kAuthMaxPolicyBytes, or holds a
// line that does not parse. The file is read through the descriptor whose
// owner and mode were checked.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AuthorizationInternal.h"

namespace {

bool SafeRootOwned(int fd, mode_t type) {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    return (info.st_mode & S_IFMT) == type && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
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
        if (strlen(row.name) == length && memcmp(row.name, word, length) == 0) {
            *rule = row.rule;
            return true;
        }
    }
    return false;
}

}  // namespace

bool AuthIsAdminGroupName(const char *name) {
    return strcmp(name, "sudo") == 0 || strcmp(name, "admin") == 0 || strcmp(name, "wheel") == 0;
}

// Every line is parsed even after a match, so that a malformed file is
// refused as a whole rather than half used.
AuthRule AuthPolicyRuleInText(const char *text, size_t length, const char *right) {
    AuthRule found = kAuthRuleAdmin;
    bool matched = false;
    size_t rightLength = strlen(right);
    size_t pos = 0;
    while (pos < length) {
        size_t end = pos;
        while (end < length && text[end] != '\n') end++;
        size_t p = pos;
        while (p < end && IsBlank(text[p])) p++;
        if (p < end && text[p] != '#') {
            size_t nameStart = p;
            while (p < end && !IsBlank(text[p])) p++;
            size_t nameLength = p - nameStart;
            while (p < end && IsBlank(text[p])) p++;
            size_t ruleStart = p;
            while (p < end && !IsBlank(text[p])) p++;
            size_t ruleLength = p - ruleStart;
            while (p < end && IsBlank(text[p])) p++;
            AuthRule rule;
            if (ruleLength == 0 || p != end || !ParseRule(text + ruleStart, ruleLength, &rule) ||
                memchr(text + nameStart, '\0', nameLength) != NULL) {
                return kAuthRuleAdmin;  // malformed: defaults for every right
            }
            if (!matched && nameLength == rightLength &&
                memcmp(text + nameStart, right, rightLength) == 0) {
                found = rule;
                matched = true;
            }
        }
        pos = end + 1;
    }
    return found;
}

AuthRule AuthPolicyRuleForRight(const char *right) {
    AuthRule rule = kAuthRuleAdmin;
    int dirFd = -1, fd = -1;
    char *text = NULL;
    size_t length = 0;

    dirFd = open(kAuthPolicyFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0 || !SafeRootOwned(dirFd, S_IFDIR)) goto out;
    // O_NONBLOCK: a FIFO planted by root by mistake must not hang the caller.
    fd = openat(dirFd, kAuthPolicyFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || !SafeRootOwned(fd, S_IFREG)) goto out;
    text = (char *)malloc(kAuthMaxPolicyBytes + 1);
    if (text == NULL) goto out;
    for (;;) {
        ssize_t got = read(fd, text + length, kAuthMaxPolicyBytes + 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) goto out;
        if (got == 0) break;
        length += (size_t)got;
        if (length > kAuthMaxPolicyBytes) goto out;  // too large: ignored
    }
    rule = AuthPolicyRuleInText(text, length, right);
out:
    free(text);
    if (fd >= 0) close(fd);
    if (dirFd >= 0) close(dirFd);
    return rule;
}
