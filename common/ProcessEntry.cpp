// The first instructions of every privileged program: its ELF entry point
// (linked with -e TessalineEntry, see cmake/Hardening.cmake), which checks
// the resource limits the caller left before the C library starts.
//
// Why before the C library: a static program's start-up allocates (its TLS
// block, the loader's search paths) before any constructor or main runs, and
// fails on a small RLIMIT_DATA or RLIMIT_AS with a crash (SIGSEGV), not an
// error; a tiny RLIMIT_STACK ends it on its first deep call. None of that can
// be caught later. So a limit below what the program needs to start ends it
// here with one line on standard error and exit code 4, nothing else done.
//
// Rules kept here, because nothing is set up yet (no relocations applied in a
// static PIE, no thread pointer, so no stack protector, no C library):
// - Only raw system calls, position-independent code and data without
//   pointers (no relocations); no call into the C library, and the compiler
//   is kept from making any (see the flags in common/CMakeLists.txt).
// - It runs on a small stack of its own in .bss, so a tiny stack limit
//   cannot fault it; the kernel's stack pointer and %rdx (a dynamic loader's
//   finaliser) are handed to the C library's _start unchanged.
// - Below the size of the program's own writable pages (RLIMIT_DATA) or of
//   its image (RLIMIT_AS) the kernel cannot even finish the exec, and kills
//   the process before this runs: nothing a program can do about that.
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#if defined(__x86_64__)

namespace {

// What a privileged program needs to start and to reach the point where it
// sets its own limits (the tool's start-up applies 6 MiB of data, 512 KiB of
// stack and an unlimited address space): glibc's first allocation alone asks
// for 132 KiB beyond the program's own data.
struct LimitFloor {
    int resource;
    uint64_t minimum;
    char name[16];
};
const LimitFloor kLimitFloors[] = {
    {RLIMIT_DATA, 1024 * 1024, "RLIMIT_DATA"},
    {RLIMIT_STACK, 256 * 1024, "RLIMIT_STACK"},
    {RLIMIT_AS, 16 * 1024 * 1024, "RLIMIT_AS"},
};

enum { kExitFailed = 4, kLineSize = 256 };

long RawSyscall4(long number, long a, long b, long c, long d) {
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
}

struct Line {
    char text[kLineSize];
    size_t used;
};

void Append(Line *line, const char *text) {
    for (; *text != 0 && line->used < sizeof(line->text) - 1; text++) {
        line->text[line->used++] = *text;
    }
}

void AppendNumber(Line *line, uint64_t value) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && line->used < sizeof(line->text) - 1) {
        line->text[line->used++] = digits[--count];
    }
}

// The program's own name as the kernel keeps it (at most 15 bytes); what is
// not printable is shown as '?'.
void AppendProgramName(Line *line) {
    char name[17];
    for (size_t i = 0; i < sizeof(name); i++) name[i] = 0;
    if (RawSyscall4(SYS_prctl, 16 /* PR_GET_NAME */, (long)name, 0, 0) != 0) name[0] = 0;
    name[16] = 0;
    for (size_t i = 0; name[i] != 0; i++) {
        if (name[i] < 0x20 || name[i] > 0x7e) name[i] = '?';
    }
    Append(line, name[0] != 0 ? name : "tessaline");
}

[[noreturn]] void Refuse(const LimitFloor *floor, uint64_t soft) {
    // The kernel's sigaction record: SIG_IGN for the two signals that could
    // end the process while it says why (a closed pipe, a file past the
    // caller's file-size limit). It exits right after.
    struct {
        long handler, flags, restorer;
        uint64_t mask;
    } ignore = {1 /* SIG_IGN */, 0, 0, 0};
    Line line;
    line.used = 0;
    AppendProgramName(&line);
    Append(&line, ": cannot start safely: the ");
    Append(&line, floor->name);
    Append(&line, " soft limit it was given (");
    AppendNumber(&line, soft);
    Append(&line, " bytes) is below the ");
    AppendNumber(&line, floor->minimum);
    Append(&line, " it needs; nothing was done\n");
    line.text[sizeof(line.text) - 2] = '\n';  // kept even when the name made it long
    (void)RawSyscall4(SYS_rt_sigaction, SIGPIPE, (long)&ignore, 0, sizeof(ignore.mask));
    (void)RawSyscall4(SYS_rt_sigaction, SIGXFSZ, (long)&ignore, 0, sizeof(ignore.mask));
    (void)RawSyscall4(SYS_write, 2, (long)line.text, (long)line.used, 0);
    for (;;) (void)RawSyscall4(SYS_exit_group, kExitFailed, 0, 0, 0);
}

}  // namespace

// Called by TessalineEntry on its own stack; returns when every limit is
// enough.
extern "C" __attribute__((visibility("hidden"), used)) void TessalineCheckInheritedLimits(void) {
    for (const LimitFloor &floor : kLimitFloors) {
        struct {
            uint64_t soft, hard;
        } limit = {0, 0};
        // prlimit64(0, resource, NULL, &limit): this process's limits.
        if (RawSyscall4(SYS_prlimit64, 0, floor.resource, 0, (long)&limit) != 0) continue;
        if (limit.soft < floor.minimum) Refuse(&floor, limit.soft);
    }
}

// The entry point: switch to the stack below, check, then the C library's
// own entry with the kernel's stack pointer and %rdx as they came.
__asm__(
    "    .section .bss.TessalineEarlyStack,\"aw\",@nobits\n"
    "    .balign 16\n"
    "TessalineEarlyStack:\n"
    "    .skip 2048\n"
    "TessalineEarlyStackTop:\n"
    "    .text\n"
    "    .globl TessalineEntry\n"
    "    .type TessalineEntry,@function\n"
    "TessalineEntry:\n"
    "    endbr64\n"
    "    mov %rsp, %r12\n"
    "    mov %rdx, %r13\n"
    "    lea TessalineEarlyStackTop(%rip), %rsp\n"
    "    call TessalineCheckInheritedLimits\n"
    "    mov %r12, %rsp\n"
    "    mov %r13, %rdx\n"
    "    xor %r12d, %r12d\n"
    "    xor %r13d, %r13d\n"
    "    jmp _start\n"
    "    .size TessalineEntry, .-TessalineEntry\n");

#endif
