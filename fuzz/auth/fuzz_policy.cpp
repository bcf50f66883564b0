// Policy text, external forms and hex text as an attacker might shape them:
// nothing may crash, and a form that decodes must encode back to itself.
#include <stdint.h>
#include <string.h>

#include "AuthorizationInternal.h"
#include "TrelAssert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const kRights[] = {"a", "test.allow", "system.privilege.admin", ""};
    for (const char *right : kRights) (void)AuthPolicyRuleInText((const char *)data, size, right);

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
