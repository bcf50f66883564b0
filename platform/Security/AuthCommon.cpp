// The external form, hex text, sessions, references and small process helpers
// shared by the library and its two programs.
//
// Guarantees: the form's check value only catches accidents (a truncated or
// garbled form); it is not a secret and grants nothing. Sessions come from
// getrandom. Pipe messages are whole 4-byte values or nothing.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AuthorizationInternal.h"
#include "TrelAssert.h"

namespace {

const uint8_t kFormMagic[4] = {'T', 's', 'A', '1'};
const uint32_t kRefMagic = 0x54734152;  // "TsAR"

uint32_t CheckValue(const uint8_t *bytes, size_t count) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < count; i++) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

void PutLE32(uint8_t *to, uint32_t value) {
    for (int i = 0; i < 4; i++) to[i] = (uint8_t)(value >> (8 * i));
}

uint32_t GetLE32(const uint8_t *from) {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) value |= (uint32_t)from[i] << (8 * i);
    return value;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case refused: one spelling per value
}

}  // namespace

// Layout: 0-3 magic "TsA1", 4-7 user ID (little-endian, a hint only),
// 8-23 session, 24-27 zero, 28-31 FNV-1a of bytes 0-27.
void AuthFormEncode(const AuthForm *form, AuthorizationExternalForm *extForm) {
    uint8_t *b = (uint8_t *)extForm->bytes;
    memset(b, 0, kAuthorizationExternalFormLength);
    memcpy(b, kFormMagic, 4);
    PutLE32(b + 4, form->uid);
    memcpy(b + 8, form->session, kAuthSessionLength);
    PutLE32(b + 28, CheckValue(b, 28));
}

bool AuthFormDecode(const AuthorizationExternalForm *extForm, AuthForm *form) {
    const uint8_t *b = (const uint8_t *)extForm->bytes;
    static const uint8_t kZero[4] = {0, 0, 0, 0};
    if (memcmp(b, kFormMagic, 4) != 0 || memcmp(b + 24, kZero, 4) != 0) return false;
    if (GetLE32(b + 28) != CheckValue(b, 28)) return false;
    form->uid = GetLE32(b + 4);
    memcpy(form->session, b + 8, kAuthSessionLength);
    return true;
}

void AuthHexEncode(const uint8_t *bytes, size_t count, char *out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * count] = '\0';
}

bool AuthHexDecode(const char *text, uint8_t *bytes, size_t count) {
    if (text == NULL || strlen(text) != 2 * count) return false;
    for (size_t i = 0; i < count; i++) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = (uint8_t)(hi * 16 + lo);
    }
    return true;
}

bool AuthParseUnsigned(const char *text, uint64_t maximum, uint64_t *value) {
    uint64_t v = 0;
    if (text == NULL || *text == '\0' || strlen(text) > 20) return false;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = (uint64_t)(*p - '0');
        if (v > (maximum - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

OSStatus AuthNewSession(uint8_t session[kAuthSessionLength]) {
    size_t done = 0;
    while (done < kAuthSessionLength) {
        ssize_t got = getrandom(session + done, kAuthSessionLength - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return errAuthorizationInternal;
        done += (size_t)got;
    }
    return noErr;
}

AuthorizationRef AuthRefCreate(const AuthForm *form) {
    AuthorizationOpaqueRef *ref = (AuthorizationOpaqueRef *)malloc(sizeof(AuthorizationOpaqueRef));
    if (ref == NULL) return NULL;
    ref->magic = kRefMagic;
    ref->form = *form;
    return ref;
}

bool AuthRefValid(AuthorizationRef authorization) {
    return authorization != NULL && authorization->magic == kRefMagic;
}

bool AuthWriteMessage(int fd, int32_t message) {
    uint8_t bytes[4];
    PutLE32(bytes, (uint32_t)message);
    for (;;) {
        // A pipe write of 4 bytes is atomic: all or nothing.
        ssize_t done = write(fd, bytes, sizeof(bytes));
        if (done < 0 && errno == EINTR) continue;
        return done == (ssize_t)sizeof(bytes);
    }
}

int AuthReadMessage(int fd, int32_t *message) {
    uint8_t bytes[4];
    size_t have = 0;
    while (have < sizeof(bytes)) {
        ssize_t got = read(fd, bytes + have, sizeof(bytes) - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) return have == 0 ? 0 : -1;
        have += (size_t)got;
    }
    *message = (int32_t)GetLE32(bytes);
    return 1;
}

pid_t AuthWaitChild(pid_t pid, int *waitStatus) {
    pid_t done;
    do {
        done = waitpid(pid, waitStatus, 0);
    } while (done < 0 && errno == EINTR);
    return done;
}

bool AuthRaiseSoftLimit(int resource, struct rlimit *saved) {
    if (getrlimit(resource, saved) != 0) return false;
    struct rlimit raised = *saved;
    raised.rlim_cur = raised.rlim_max;
    return setrlimit(resource, &raised) == 0;
}

void AuthRestoreLimit(int resource, const struct rlimit *saved) {
    // Lowering a soft limit to a value it had is always allowed.
    int junk = setrlimit(resource, saved);
    TrelAssert(junk == 0);
}

void AuthResetSignals(void) {
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) (void)signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, NULL);
}

void AuthCloseDescriptorsFrom(int lowest) {
    if (close_range((unsigned)lowest, ~0U, 0) != 0) {
        for (int fd = lowest; fd < 1024; fd++) (void)close(fd);
    }
}
