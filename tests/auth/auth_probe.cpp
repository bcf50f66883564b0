// Test program: calls the Authorization API as the tests ask and prints what
// happened, one "key=value" line each, on standard output.
//
//   auth_probe [--lower] [--limits] create
//   auth_probe [--lower] [--limits] fresh <right> <flags>
//   auth_probe [--lower] [--limits] rights <hex form> <right> <flags>
//   auth_probe [--lower] [--limits] aewp pipe|nopipe <program> [args...]
//   auth_probe [--lower] [--limits] aewp-form <hex form> pipe|nopipe <program> [args...]
//   auth_probe request check|auth|forget|garbage <uid> <hex session> <level> [<right>]
//   auth_probe forget-remembered
//   auth_probe check-policy [FILE]
//
// request: writes the authenticator's request record on standard output (for
// tests that run the authenticator by hand); "garbage" a record with a bad
// operation. forget-remembered: AuthorizationForgetRemembered.
//
// --lower: lower the effective user ID to the real one first (a set-user-ID
// copy then behaves like the tool during its command). --limits: the tool's
// soft resource limits (data 6 MiB, stack 512 KiB, 100 tasks, 256 files).
// --prompt TEXT: the kAuthorizationEnvironmentPrompt item of the rights calls.
// --message TEXT: the kAuthorizationEnvironmentMessage item of the rights calls.
// --files N: the rights calls run with soft and hard RLIMIT_NOFILE N (a
// caller starving the policy read of descriptors).
// --data BYTES: aewp and aewp-form set the soft and hard RLIMIT_DATA to BYTES
// just before the call (as a caller starving the privileged side would),
// with enough freed heap kept that the probe itself still works.
#include <errno.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "Authorization.h"
#include "AuthorizationInternal.h"

namespace {

const char *gPrompt = NULL;
const char *gMessage = NULL;
long gDataLimit = 0;
long gFileLimit = 0;

void Hex(const AuthorizationExternalForm &form, char *out) {
    for (int i = 0; i < kAuthorizationExternalFormLength; i++) {
        snprintf(out + 2 * i, 3, "%02x", (unsigned char)form.bytes[i]);
    }
}

bool Unhex(const char *text, AuthorizationExternalForm *form) {
    if (strlen(text) != 2 * kAuthorizationExternalFormLength) return false;
    for (int i = 0; i < kAuthorizationExternalFormLength; i++) {
        unsigned value;
        if (sscanf(text + 2 * i, "%2x", &value) != 1) return false;
        form->bytes[i] = (char)value;
    }
    return true;
}

void ToolLimits() {
    const struct {
        int resource;
        rlim_t soft;
    } kLimits[] = {{RLIMIT_DATA, 6291456},
                   {RLIMIT_STACK, 524288},
                   {RLIMIT_NPROC, 100},
                   {RLIMIT_NOFILE, 256},
                   {RLIMIT_CORE, 0}};
    for (const auto &row : kLimits) {
        struct rlimit limit;
        if (getrlimit(row.resource, &limit) != 0) exit(90);
        limit.rlim_cur = row.soft;
        if (setrlimit(row.resource, &limit) != 0) exit(91);
    }
}

// RLIMIT_DATA soft and hard at `bytes`; freed heap stays in the process (no
// trimming, no separate mappings), so its own allocations still succeed.
void StarveData(long bytes) {
    (void)mallopt(M_MMAP_THRESHOLD, 64 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
    free(malloc(16 << 20));
    struct rlimit limit = {(rlim_t)bytes, (rlim_t)bytes};
    if (setrlimit(RLIMIT_DATA, &limit) != 0) exit(96);
}

// Also reports whether the terminal's echo is on again afterwards.
OSStatus Rights(AuthorizationRef auth, const char *right, AuthorizationFlags flags) {
    AuthorizationItem item = {right, 0, NULL, 0};
    AuthorizationRights rights = {1, &item};
    AuthorizationItem items[2];
    UInt32 count = 0;
    if (gPrompt != NULL) {
        items[count++] = {kAuthorizationEnvironmentPrompt, strlen(gPrompt), (void *)gPrompt, 0};
    }
    if (gMessage != NULL) {
        items[count++] = {kAuthorizationEnvironmentMessage, strlen(gMessage), (void *)gMessage, 0};
    }
    AuthorizationEnvironment environment = {count, items};
    if (gFileLimit > 0) {
        struct rlimit files = {(rlim_t)gFileLimit, (rlim_t)gFileLimit};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) exit(97);
    }
    OSStatus status =
        AuthorizationCopyRights(auth, &rights, count > 0 ? &environment : NULL, flags, NULL);
    struct termios mode;
    if (tcgetattr(0, &mode) == 0) printf("echo=%s\n", (mode.c_lflag & ECHO) ? "on" : "off");
    return status;
}

int Request(char **argv) {
    static const struct {
        const char *name;
        uint32_t op;
    } kOps[] = {{"check", kAuthOpCheck},
                {"auth", kAuthOpAuthenticate},
                {"forget", kAuthOpForget},
                {"garbage", 99}};
    AuthForm form;
    AuthRequest request;
    uint32_t op = 0;
    for (const auto &row : kOps) {
        if (strcmp(argv[0], row.name) == 0) op = row.op;
    }
    form.uid = (uint32_t)strtoul(argv[1], NULL, 10);
    if (op == 0 || !AuthHexDecode(argv[2], form.session, kAuthSessionLength)) return 6;
    const char *right = argv[4] != NULL ? argv[4] : "test.by-hand";
    if (!AuthRequestEncode(op, &form, (uint32_t)atoi(argv[3]), right, NULL, 0, &request)) {
        return 7;
    }
    return fwrite(&request, sizeof(request), 1, stdout) == 1 ? 0 : 8;
}

// A fresh authorization, or the one of `formHex`.
int Aewp(char **argv, const char *formHex) {
    AuthorizationRef auth = NULL;
    AuthorizationExternalForm form;
    FILE *pipe = NULL;
    bool wantPipe = strcmp(argv[0], "pipe") == 0;
    printf("self=%d\n", (int)getpid());
    fflush(stdout);
    OSStatus status = 5;  // a form that is not hex
    if (formHex == NULL) {
        status = AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth);
    } else if (Unhex(formHex, &form)) {
        status = AuthorizationCreateFromExternalForm(&form, &auth);
    }
    if (status != 0) return 2;
    if (gDataLimit > 0) StarveData(gDataLimit);
    status =
        AuthorizationExecuteWithPrivileges(auth, argv[1], 0, argv + 2, wantPipe ? &pipe : NULL);
    printf("status=%d\n", (int)status);
    printf("returned\n");
    fflush(stdout);
    if (status == 0 && wantPipe) {
        // The child waits for this line: the call returned before it ended.
        fputs("go\n", pipe);
        fflush(pipe);
        char line[256];
        if (fgets(line, sizeof(line), pipe) != NULL) {
            line[strcspn(line, "\n")] = '\0';
            printf("reply=%s\n", line);
        }
        fclose(pipe);
    }
    int waitStatus;
    pid_t done;
    while ((done = wait(&waitStatus)) > 0) {
        printf("child-exit=%d\n", WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1);
    }
    printf("children=%s\n", errno == ECHILD ? "none" : "error");
    (void)AuthorizationFree(auth, kAuthorizationFlagDefaults);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int i = 1;
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--lower") == 0) {
            if (seteuid(getuid()) != 0) return 92;
        } else if (strcmp(argv[i], "--limits") == 0) {
            ToolLimits();
        } else if (strcmp(argv[i], "--prompt") == 0 && i + 1 < argc) {
            gPrompt = argv[++i];
        } else if (strcmp(argv[i], "--message") == 0 && i + 1 < argc) {
            gMessage = argv[++i];
        } else if (strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            gFileLimit = atol(argv[++i]);
        } else if (strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
            gDataLimit = atol(argv[++i]);
        } else {
            return 93;
        }
    }
    if (i >= argc) return 94;
    const char *command = argv[i++];
    if (strcmp(command, "create") == 0) {
        AuthorizationRef auth = NULL;
        AuthorizationExternalForm form;
        char hex[2 * kAuthorizationExternalFormLength + 1];
        if (AuthorizationCreate(NULL, NULL, 0, &auth) != 0) return 2;
        if (AuthorizationMakeExternalForm(auth, &form) != 0) return 3;
        Hex(form, hex);
        printf("form=%s\n", hex);
        return AuthorizationFree(auth, 0) == 0 ? 0 : 4;
    }
    if (strcmp(command, "fresh") == 0 && argc - i == 2) {
        AuthorizationRef auth = NULL, copy = NULL;
        AuthorizationExternalForm form;
        if (AuthorizationCreate(NULL, NULL, 0, &auth) != 0) return 2;
        if (AuthorizationMakeExternalForm(auth, &form) != 0) return 3;
        if (AuthorizationCreateFromExternalForm(&form, &copy) != 0) return 4;
        printf("status=%d\n", (int)Rights(copy, argv[i], (AuthorizationFlags)atoi(argv[i + 1])));
        (void)AuthorizationFree(copy, 0);
        (void)AuthorizationFree(auth, 0);
        return 0;
    }
    if (strcmp(command, "rights") == 0 && argc - i == 3) {
        AuthorizationRef auth = NULL;
        AuthorizationExternalForm form;
        if (!Unhex(argv[i], &form)) return 5;
        OSStatus status = AuthorizationCreateFromExternalForm(&form, &auth);
        if (status != 0) {
            printf("status=%d\n", (int)status);
            return 0;
        }
        printf("status=%d\n",
               (int)Rights(auth, argv[i + 1], (AuthorizationFlags)atoi(argv[i + 2])));
        (void)AuthorizationFree(auth, 0);
        return 0;
    }
    if (strcmp(command, "aewp") == 0 && argc - i >= 2) return Aewp(argv + i, NULL);
    if (strcmp(command, "aewp-form") == 0 && argc - i >= 3) return Aewp(argv + i + 1, argv[i]);
    if (strcmp(command, "request") == 0 && (argc - i == 4 || argc - i == 5)) {
        return Request(argv + i);
    }
    if (strcmp(command, "check-policy") == 0 && argc - i <= 1) {
        bool valid = AuthPolicyCheckFile(argc - i == 1 ? argv[i] : NULL, 1);
        printf("valid=%d\n", valid ? 1 : 0);
        return 0;
    }
    if (strcmp(command, "forget-remembered") == 0) {
        printf("forgotten=%d\n", (int)AuthorizationForgetRemembered());
        return 0;
    }
    return 95;
}
