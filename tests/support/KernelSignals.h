// Signals set up the way a hostile caller can leave them: through the kernel
// call itself, which also reaches the two real-time signals the C library
// keeps for its threads (32 and 33) and refuses to touch.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel's own sigaction record (x86_64 and the other 64-bit ABIs).
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    uint64_t mask;
};

// Sets the disposition of `signalNumber` to `handler` (SIG_IGN, SIG_DFL);
// false when the kernel refused.
inline bool SetKernelSignalHandler(int signalNumber, void (*handler)(int)) {
    KernelSignalAction action = {handler, 0, NULL, 0};
    return syscall(SYS_rt_sigaction, signalNumber, &action, NULL, sizeof(action.mask)) == 0;
}
