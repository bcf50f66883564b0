// The external form, hex text, sessions, references and small process helpers
// shared by the library and its two programs.
//
// Guarantees: the form's check value only catches accidents (a truncated or
// garbled form); it is not a secret and grants nothing. Sessions come from
// getrandom. Pipe messages are whole 4-byte values or nothing.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AuthorizationInternal.h"
#include "SystemCalls.h"
#include "TrelAssert.h"
#include "WholeFile.h"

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

// Up to 256 bytes getrandom returns whole once the pool is ready; before
// that it may wait, and a signal may interrupt the wait.
OSStatus AuthNewSession(uint8_t session[kAuthSessionLength]) {
    ssize_t got;
    do {
        got = getrandom(session, kAuthSessionLength, 0);
    } while (got < 0 && errno == EINTR);
    return got == (ssize_t)kAuthSessionLength ? noErr : errAuthorizationInternal;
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
    // A pipe write of 4 bytes is atomic: all or nothing.
    return SysWriteFully(fd, bytes, sizeof(bytes), NULL) == noErr;
}

int AuthReadMessage(int fd, int32_t *message) {
    uint8_t bytes[4];
    size_t moved = 0;
    OSStatus err = SysReadFully(fd, bytes, sizeof(bytes), &moved);
    if (err == EPIPE && moved == 0) return 0;  // the writer closed between messages
    if (err != noErr) return -1;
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

// glibc's sigaction refuses the two real-time signals it keeps for itself (32
// and 33), so the kernel is asked directly: an ignored signal survives exec,
// and every one up to the last real-time signal must start at its default.
OSStatus AuthResetSignals(void) {
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)(void);
        uint64_t mask;  // the kernel's signal set: one bit per signal 1-64
    } action = {SIG_DFL, 0, NULL, 0};
    const int kLastSignal = NSIG - 1;  // SIGRTMAX, the kernel's 64
    sigset_t none;
    for (int sig = 1; sig <= kLastSignal; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (syscall(SYS_rt_sigaction, sig, &action, NULL, sizeof(action.mask)) != 0)
            return SysErrno();
    }
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, NULL) != 0) return SysErrno();
    return noErr;
}

OSStatus AuthCloseDescriptorsFrom(int lowest) {
    return SysCloseFrom(lowest);
}

// PF_EXITING is set before a dying task closes its descriptors, and an exec
// renames the task to its program's base name, which never holds '/'. The
// flags field is never masked for a caller's own child, so this holds for
// the trampoline too.
bool AuthDiedBeforeExec(pid_t pid) {
    const uint64_t kTaskExiting = 0x4;  // PF_EXITING
    SysProcessStat stat;
    if (SysReadProcessStat(pid, &stat) != noErr) return false;
    return strcmp(stat.name, kAuthStartingName) == 0 && (stat.flags & kTaskExiting) != 0;
}

bool AuthTerminalInjectionAllowed(void) {
    char text[16];
    // Anything but a clear "0" (unreadable, garbled, absent) counts as allowed.
    size_t length = 0;
    if (SysReadWholeSmallFileAtPathInto(kAuthLegacyTiocstiPath, O_NOFOLLOW, text, sizeof(text),
                                        &length) != noErr) {
        return true;
    }
    return !(text[0] == '0' && (text[1] == '\n' || text[1] == '\0'));
}

void AuthTerminalName(int64_t terminal, char *out, size_t size) {
    if (terminal == 0) {
        snprintf(out, size, "unknown");
        return;
    }
    unsigned devMajor = major((dev_t)terminal), devMinor = minor((dev_t)terminal);
    if (devMajor >= 136 && devMajor <= 143) {  // Unix98 pseudo-terminals
        snprintf(out, size, "pts/%u", (devMajor - 136) * 256 + devMinor);
    } else if (devMajor == 4 && devMinor < 64) {
        snprintf(out, size, "tty%u", devMinor);
    } else if (devMajor == 4) {
        snprintf(out, size, "ttyS%u", devMinor - 64);
    } else {
        snprintf(out, size, "%u:%u", devMajor, devMinor);
    }
}
