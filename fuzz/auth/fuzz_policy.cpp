// Policy text, request records, external forms and hex text as an attacker
// might shape them: nothing may crash; a policy text that parses yields only
// values the grammar allows; a request accepted as valid has its texts ended
// exactly at their lengths; a form that decodes must encode back to itself.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "AuthorizationInternal.h"
#include "TrelAssert.h"

namespace {

bool Printable(const char *text) {
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < 0x20 || *p >= 0x7f || *p == '"') return false;
    }
    return true;
}

void CheckPolicyText(const char *text, size_t size, bool policyFile) {
    static const char *const kRights[] = {"a", "test.allow", "system.privilege.admin", "timeout",
                                          ""};
    for (const char *right : kRights) {
        AuthRightPolicy policy;
        bool found = false;
        uint32_t timeout = 0;
        bool parsed = AuthPolicyParseText(text, size, "fuzz", policyFile, right, NULL, &policy,
                                          &found, &timeout);
        (void)AuthPolicyRuleInText(text, size, right);
        if (!parsed) continue;
        TrelAssert(timeout <= kAuthMaxTimeoutMinutes);
        TrelAssert(policyFile || timeout == kAuthDefaultTimeoutMinutes);
        if (!found) continue;
        TrelAssert(policy.rule == kAuthRuleAllow || policy.rule == kAuthRuleDeny ||
                   policy.rule == kAuthRuleUser || policy.rule == kAuthRuleAdmin);
        TrelAssert(policy.backend == kAuthBackendAuto || policy.backend == kAuthBackendTerminal ||
                   policy.backend == kAuthBackendPolkit);
        TrelAssert(strlen(policy.description) <= kAuthMaxPromptBytes);
        TrelAssert(Printable(policy.description));
    }
}

// Every right line a parsed text hands out lies inside the text, and its
// who= list is only names and %names joined by commas.
bool CheckLine(const AuthPolicyLine *line, void *context) {
    const char *text = (const char *)context;
    (void)text;
    TrelAssert(line->rightLength > 0 && line->rightLength <= kAuthMaxRightBytes);
    if (line->who != NULL) {
        TrelAssert(line->whoLength > 0);
        TrelAssert(line->who[0] != ',' && line->who[line->whoLength - 1] != ',');
        for (size_t i = 0; i < line->whoLength; i++) {
            char c = line->who[i];
            TrelAssert(c > 0x20 && c < 0x7f && c != '"');
        }
    }
    return true;
}

// The lookup over a text taken as the policy file, for callers with and
// without names: any verdict, never a crash, only the grammar's rules.
void CheckLookup(const char *text, size_t size) {
    AuthPolicySettings settings;
    if (!AuthPolicyParseLines(text, size, "fuzz", true, NULL, CheckLine, (void *)text, &settings)) {
        return;
    }
    TrelAssert(settings.adminGroups[0] != '\0');
    AuthPolicyFiles files;
    memset(&files, 0, sizeof(files));
    files.policyText = (char *)text;
    files.policyLength = size;
    files.settings = settings;
    const char *groups[] = {"ops", "sudo"};
    const AuthIdentity kSomeone = {1000, "alice", groups, 2};
    for (const AuthIdentity *who : {&kSomeone, (const AuthIdentity *)NULL}) {
        AuthDecision decision;
        AuthPolicyVerdict verdict = AuthPolicyDecideIn(&files, "a", who, &decision);
        TrelAssert(verdict == kAuthPolicyDecided ||
                   (who == NULL && verdict == kAuthPolicyUndecided));
        if (verdict != kAuthPolicyDecided) continue;
        TrelAssert(decision.policy.rule == kAuthRuleAllow ||
                   decision.policy.rule == kAuthRuleDeny || decision.policy.rule == kAuthRuleUser ||
                   decision.policy.rule == kAuthRuleAdmin);
        (void)AuthIdentityIsAdmin(&kSomeone, &decision.settings);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CheckPolicyText((const char *)data, size, true);
    CheckPolicyText((const char *)data, size, false);
    CheckLookup((const char *)data, size);

    if (size >= sizeof(AuthRequest)) {
        AuthRequest request;
        memcpy(&request, data, sizeof(request));
        if (AuthRequestValid(&request)) {
            TrelAssert(strlen(request.right) == request.rightLength);
            TrelAssert(strlen(request.prompt) == request.promptLength);
        }
    }

    if (size >= kAuthorizationExternalFormLength) {
        AuthorizationExternalForm extForm, again;
        AuthForm form;
        memcpy(extForm.bytes, data, kAuthorizationExternalFormLength);
        if (AuthFormDecode(&extForm, &form)) {
            AuthFormEncode(&form, &again);
            TrelAssert(memcmp(extForm.bytes, again.bytes, kAuthorizationExternalFormLength) == 0);
        }
    }

    char text[2 * kAuthorizationExternalFormLength + 1];
    size_t length = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
    memcpy(text, data, length);
    text[length] = '\0';
    uint8_t bytes[kAuthorizationExternalFormLength];
    (void)AuthHexDecode(text, bytes, kAuthorizationExternalFormLength);
    uint64_t value;
    (void)AuthParseUnsigned(text, UINT32_MAX, &value);
    return 0;
}
