// The request the library sends to the authenticator, and the calls that
// only send one.
//
// The request travels on the authenticator's standard input as one
// fixed-size record, never in its argv or environment: /proc/PID/cmdline is
// readable by every user, and the session named here is what a grant is
// keyed on. The authenticator trusts none of it: the user ID must be its real
// one, the operation and level are checked against short tables, each length
// against its buffer, and the texts are only shown (sanitized) or looked up.
#include <string.h>
#include <unistd.h>

#include "AuthorizationInternal.h"

namespace {

const char kRequestMagic[8] = {'T', 's', 'A', 'R', 'e', 'q', '0', '1'};

}  // namespace

bool AuthRequestEncode(uint32_t op, const AuthForm *form, uint32_t level, const char *right,
                       const char *prompt, size_t promptLength, AuthRequest *request) {
    size_t rightLength = right != NULL ? strlen(right) : 0;
    if (rightLength > kAuthMaxRightBytes) return false;
    // A longer prompt is cut: it is extra text for the user, not a decision.
    if (prompt == NULL) promptLength = 0;
    if (promptLength > kAuthMaxPromptBytes) promptLength = kAuthMaxPromptBytes;
    if (promptLength > 0 && memchr(prompt, '\0', promptLength) != NULL) {
        promptLength = strlen(prompt);
    }
    memset(request, 0, sizeof(*request));
    memcpy(request->magic, kRequestMagic, sizeof(kRequestMagic));
    request->op = op;
    request->uid = form->uid;
    memcpy(request->session, form->session, kAuthSessionLength);
    request->level = level;
    request->requester = (int32_t)getpid();
    // Without /proc the start time stays 0, which names no process: the
    // authenticator then names nothing and asks nothing.
    (void)AuthProcessStartTime(&request->requesterStart);
    request->rightLength = (uint32_t)rightLength;
    if (rightLength > 0) memcpy(request->right, right, rightLength);
    request->promptLength = (uint32_t)promptLength;
    if (promptLength > 0) memcpy(request->prompt, prompt, promptLength);
    return true;
}

void AuthRequestSetMessage(AuthRequest *request, const char *message, size_t length) {
    if (message == NULL) length = 0;
    if (length > 0 && memchr(message, '\0', length) != NULL) length = strlen(message);
    if (length > kAuthMaxPromptBytes) {
        length = kAuthMaxPromptBytes;
        // Never half a UTF-8 character: back off continuation bytes.
        while (length > 0 && ((unsigned char)message[length] & 0xc0) == 0x80) length--;
    }
    memset(request->message, 0, sizeof(request->message));
    if (length > 0) memcpy(request->message, message, length);
    request->messageLength = (uint32_t)length;
}

bool AuthRequestValid(const AuthRequest *request) {
    bool knownOp = request->op == kAuthOpCheck || request->op == kAuthOpAuthenticate ||
                   request->op == kAuthOpForget || request->op == kAuthOpForgetRemembered ||
                   request->op == kAuthOpReportDenied || request->op == kAuthOpDecide ||
                   request->op == kAuthOpRememberedLeft;
    return memcmp(request->magic, kRequestMagic, sizeof(kRequestMagic)) == 0 && knownOp &&
           request->level <= kAuthLevelAdmin && request->rightLength <= kAuthMaxRightBytes &&
           request->promptLength <= kAuthMaxPromptBytes &&
           request->right[request->rightLength] == '\0' &&
           memchr(request->right, '\0', request->rightLength) == NULL &&
           request->prompt[request->promptLength] == '\0' &&
           memchr(request->prompt, '\0', request->promptLength) == NULL &&
           request->messageLength <= kAuthMaxPromptBytes &&
           request->message[request->messageLength] == '\0' &&
           memchr(request->message, '\0', request->messageLength) == NULL;
}

namespace {

const char *EnvironmentItem(const AuthorizationEnvironment *environment, const char *itemName,
                            size_t *length) {
    *length = 0;
    if (environment == NULL || environment->items == NULL) return NULL;
    for (UInt32 i = 0; i < environment->count; i++) {
        const AuthorizationItem *item = &environment->items[i];
        if (item->name != NULL && strcmp(item->name, itemName) == 0 && item->value != NULL &&
            item->valueLength > 0) {
            *length = item->valueLength;
            return (const char *)item->value;
        }
    }
    return NULL;
}

}  // namespace

const char *AuthEnvironmentPrompt(const AuthorizationEnvironment *environment, size_t *length) {
    return EnvironmentItem(environment, kAuthorizationEnvironmentPrompt, length);
}

const char *AuthEnvironmentMessage(const AuthorizationEnvironment *environment, size_t *length) {
    return EnvironmentItem(environment, kAuthorizationEnvironmentMessage, length);
}

OSStatus AuthorizationForgetRemembered(void) {
    AuthForm form;
    memset(&form, 0, sizeof(form));
    form.uid = (uint32_t)getuid();
    return AuthRunAuthenticator(kAuthOpForgetRemembered, &form, kAuthLevelNone, NULL, NULL, 0);
}
