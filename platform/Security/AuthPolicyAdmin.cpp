// The administration calls of the policy, for the tessaline client:
// check-policy (like visudo -c) and rights (like sudo -l). Unlike the rest of
// the policy code they use the name service (AuthNames.h), so they live in
// their own file, which the static set-user-ID programs never link.
//
// rights reads the files itself: the policy file and the declared-rights
// files are world-readable (0644, as installed), and what they say about the
// calling user is no secret from that user. Only the remembered session is
// in the root-only store; the authenticator answers that one question
// (kAuthOpRememberedLeft) and never prompts.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AuthNames.h"
#include "AuthorizationInternal.h"
#include "SystemCalls.h"

namespace {

void Write(int fd, const std::string &text) {
    (void)SysWriteFully(fd, text.data(), text.size(), NULL);
}

std::string Where(const char *name, unsigned line) {
    return std::string(name) + ":" + std::to_string(line);
}

// Warnings for names that exist nowhere: such a name matches nobody, which
// is not a mistake (the account may come later) but likely a typo.
struct NameCheck {
    int fd;
    const char *fileName;
};

void WarnList(int fd, const std::string &where, const char *list, size_t length, bool groupsOnly) {
    for (size_t p = 0; p < length;) {
        size_t end = p;
        while (end < length && list[end] != ',') end++;
        std::string item(list + p, end - p);
        bool group = groupsOnly || item[0] == '%';
        std::string name = item[0] == '%' ? item.substr(1) : item;
        bool exists = group ? AuthGroupNameExists(name.c_str()) : AuthUserNameExists(name.c_str());
        if (!exists) {
            Write(fd, where + ": warning: there is no " + (group ? "group" : "user") + " \"" +
                          name + "\"; it matches nobody\n");
        }
        p = end + 1;
    }
}

bool WarnLine(const AuthPolicyLine *line, void *context) {
    NameCheck *check = (NameCheck *)context;
    if (line->who != NULL) {
        WarnList(check->fd, Where(check->fileName, line->line), line->who, line->whoLength, false);
    }
    return true;
}

void WarnNames(int fd, const char *name, const char *text, size_t length) {
    NameCheck check = {fd, name};
    AuthPolicySettings settings;
    if (!AuthPolicyParseLines(text, length, name, true, NULL, WarnLine, &check, &settings)) return;
    if (settings.adminGroupsLine != 0) {
        WarnList(fd, Where(name, settings.adminGroupsLine), settings.adminGroups,
                 strlen(settings.adminGroups), true);
    }
}

// A whole file of at most kAuthMaxPolicyBytes, for check-policy FILE.
bool ReadNamedFile(const char *path, int reportFd, std::string *text) {
    char buffer[4096];
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    if (fd < 0) {
        Write(reportFd, std::string(path) + ": cannot be opened: " + strerror(errno) + "\n");
        return false;
    }
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!ok) Write(reportFd, std::string(path) + ": is not a regular file\n");
    while (ok) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            Write(reportFd, std::string(path) + ": cannot be read: " + strerror(errno) + "\n");
            ok = false;
        }
        if (got <= 0) break;
        text->append(buffer, (size_t)got);
        if (text->size() > kAuthMaxPolicyBytes) {
            Write(reportFd, std::string(path) + ": is larger than " +
                                std::to_string((unsigned)kAuthMaxPolicyBytes) + " bytes\n");
            ok = false;
        }
    }
    SysCloseOwned(&fd);
    return ok;
}

const char *RuleName(AuthRule rule) {
    switch (rule) {
        case kAuthRuleAllow:
            return "allow";
        case kAuthRuleDeny:
            return "deny";
        case kAuthRuleUser:
            return "authenticate-user";
        case kAuthRuleAdmin:
            return "authenticate-admin";
    }
    return "deny";
}

const char *BackendName(AuthBackend backend) {
    switch (backend) {
        case kAuthBackendAuto:
            return "auto";
        case kAuthBackendTerminal:
            return "terminal";
        case kAuthBackendPolkit:
            return "polkit";
    }
    return "auto";
}

std::string Json(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

struct RightNames {
    std::vector<std::string> names;
};

bool CollectRight(const AuthPolicyLine *line, void *context) {
    RightNames *rights = (RightNames *)context;
    std::string name(line->right, line->rightLength);
    for (const auto &known : rights->names) {
        if (known == name) return true;
    }
    rights->names.push_back(name);
    return true;
}

// Seconds left of this terminal session's remembered authentication of at
// least `level` (0: none), asked of the authenticator.
uint32_t RememberedSecondsLeft(uint32_t level) {
    AuthForm form;
    int32_t answer = 0;
    memset(&form, 0, sizeof(form));
    form.uid = (uint32_t)getuid();
    if (AuthRunAuthenticatorAnswer(kAuthOpRememberedLeft, &form, level, NULL, NULL, 0, NULL, 0,
                                   &answer) != noErr ||
        answer < 0) {
        return 0;
    }
    return (uint32_t)answer;
}

// Every right the policy and the declared-rights files name, once each, in
// the order they first appear.
RightNames RightsNamed(const AuthPolicyFiles *files) {
    RightNames rights;
    char policyName[512];
    snprintf(policyName, sizeof(policyName), "%s/%s", kAuthPolicyFolder, kAuthPolicyFileName);
    if (files->policyText != NULL) {
        (void)AuthPolicyParseLines(files->policyText, files->policyLength, policyName, true, NULL,
                                   CollectRight, &rights, NULL);
    }
    for (size_t i = 0; i < files->declaredCount; i++) {
        const AuthPolicyDeclared *file = &files->declared[i];
        if (file->text == NULL) continue;
        (void)AuthPolicyParseLines(file->text, file->length, file->name, false, NULL, CollectRight,
                                   &rights, NULL);
    }
    return rights;
}

// What the authenticator said of each level, asked at most once a level.
struct RememberedTimes {
    uint32_t left[kAuthLevelAdmin + 1] = {0, 0, 0};
    bool asked[kAuthLevelAdmin + 1] = {false, false, false};
};

// One right as the listing shows it.
struct ShownRight {
    std::string name;
    AuthDecision decision;
    bool remembers;    // a rule that authenticates, decided (not broken)
    uint32_t seconds;  // left of the remembered authentication
};

// The decision for one right for the caller; false when the policy cannot
// decide it here (the right is then left out).
bool DecideShownRight(const AuthPolicyFiles *files, const std::string &right,
                      const AuthIdentity *identity, RememberedTimes *remembered,
                      ShownRight *shown) {
    AuthPolicyVerdict verdict =
        AuthPolicyDecideIn(files, right.c_str(), identity, &shown->decision);
    if (verdict != kAuthPolicyDecided && verdict != kAuthPolicyBroken) return false;
    AuthRule rule = shown->decision.policy.rule;
    uint32_t level = rule == kAuthRuleUser    ? kAuthLevelUser
                     : rule == kAuthRuleAdmin ? kAuthLevelAdmin
                                              : kAuthLevelNone;
    shown->name = right;
    shown->remembers = level != kAuthLevelNone && verdict == kAuthPolicyDecided;
    shown->seconds = 0;
    if (shown->remembers) {
        if (!remembered->asked[level]) {
            remembered->left[level] = RememberedSecondsLeft(level);
            remembered->asked[level] = true;
        }
        shown->seconds = remembered->left[level];
    }
    return true;
}

uint32_t MinutesLeft(const ShownRight &shown) {
    return (shown.seconds + 59) / 60;
}

void AppendRightJson(const ShownRight &shown, std::string *out) {
    const AuthRightPolicy &policy = shown.decision.policy;
    *out += "{\"name\": " + Json(shown.name) + ", \"description\": " + Json(policy.description) +
            ", \"rule\": " + Json(RuleName(policy.rule)) +
            ", \"backend\": " + Json(BackendName(policy.backend)) +
            ", \"source\": " + Json(shown.decision.source) +
            ", \"remembered\": " + (shown.seconds > 0 ? "true" : "false") +
            ", \"remembered_minutes_left\": " + std::to_string(MinutesLeft(shown)) + "}";
}

void AppendRightText(const ShownRight &shown, std::string *out) {
    const AuthRightPolicy &policy = shown.decision.policy;
    uint32_t minutes = MinutesLeft(shown);
    *out += shown.name + "\n";
    *out += std::string("    description: ") +
            (policy.description[0] != '\0' ? policy.description : "(none)") + "\n";
    *out += std::string("    rule:        ") + RuleName(policy.rule) + " (backend " +
            BackendName(policy.backend) + ")\n";
    *out += std::string("    decided by:  ") + shown.decision.source + "\n";
    if (shown.remembers) {
        *out += shown.seconds > 0
                    ? "    remembered:  yes, on this terminal session, " + std::to_string(minutes) +
                          (minutes == 1 ? " minute" : " minutes") + " left\n"
                    : std::string("    remembered:  no\n");
    }
}

}  // namespace

bool AuthPolicyCheckFile(const char *path, int reportFd) {
    AuthPolicySink sink = {reportFd, false, false};
    if (path == NULL) {
        AuthPolicyFiles *files = AuthPolicyLoad(&sink);
        bool valid = files != NULL && !files->unreadable && !files->broken &&
                     !files->needsPrivilege && !files->declaredIgnored;
        if (files != NULL && files->policyText != NULL) {
            char name[512];
            snprintf(name, sizeof(name), "%s/%s", kAuthPolicyFolder, kAuthPolicyFileName);
            WarnNames(reportFd, name, files->policyText, files->policyLength);
        }
        AuthPolicyFree(files);
        return valid;
    }
    std::string text;
    if (!ReadNamedFile(path, reportFd, &text)) return false;
    if (!AuthPolicyParseLines(text.data(), text.size(), path, true, &sink, NULL, NULL, NULL)) {
        return false;
    }
    WarnNames(reportFd, path, text.data(), text.size());
    return true;
}

int AuthorizationPrintRights(bool json, int fd, int reportFd) {
    AuthPolicySink sink = {reportFd, false, false};
    AuthNamedIdentity named;
    AuthPolicyFiles *files = NULL;
    RememberedTimes remembered;
    std::string listing = json ? "[" : "";
    bool first = true;
    int result = 1;
    OSStatus status = AuthLoadIdentity(getuid(), &named);
    if (status != noErr) {
        Write(reportFd, std::string("tessaline: cannot look up the calling user: ") +
                            (status == ENOENT ? "no such user" : strerror(status)) + "\n");
        return result;
    }
    files = AuthPolicyLoad(&sink);
    if (files == NULL || files->unreadable || files->needsPrivilege) {
        Write(reportFd, "tessaline: the policy cannot be read, so no right would be granted now\n");
        goto out;
    }
    for (const auto &right : RightsNamed(files).names) {
        ShownRight shown;
        if (!DecideShownRight(files, right, &named.identity, &remembered, &shown)) continue;
        if (json) {
            listing += std::string(first ? "" : ",") + "\n  ";
            AppendRightJson(shown, &listing);
        } else {
            AppendRightText(shown, &listing);
        }
        first = false;
    }
    if (json) {
        listing += first ? "]\n" : "\n]\n";
    } else if (first) {
        listing += "The policy names no right.\n";
    }
    Write(fd, listing);
    result = 0;
out:
    AuthPolicyFree(files);
    AuthReleaseIdentity(&named);
    return result;
}
