// The one start-up clean-up of Tessaline's programs: each job a program does
// to the state it inherits from a caller it cannot trust (signals, timers,
// limits, standard descriptors, environment, folder, file mode mask) written
// once, checked, and run from the program's own table of steps.
//
// Used by the set-user-ID tool's start-up (whose stages keep their own lines),
// the authenticator, the trampoline, the child that starts a privileged
// program, and launchctl's job child.
//
// Rules kept here:
// - Every step returns a Status: 0, or the errno of the call that failed (a
//   step whose calls cannot fail always returns 0).
// - SysRunStartUpSteps runs a table in order and stops at the first failure:
//   nothing after a failed step runs.
// - Every step but SysClearEnvironment is async-signal-safe: a forked child
//   may run them before its exec.
#pragma once

#include <stddef.h>
#include <sys/resource.h>

#include "Status.h"

// One row of a program's clean-up table.
struct SysStartUpStep {
    const char *name;  // for the program's own failure message
    OSStatus (*run)(void);
};

// Runs steps[0 .. count-1] in order until one fails. On failure *failed (when
// given) is set to that step's index; on success it is left as it was.
OSStatus SysRunStartUpSteps(const SysStartUpStep *steps, size_t count, size_t *failed);

// Every signal up to the last real-time one back to its default action, then
// an empty signal mask. An ignored signal survives exec and a forked child
// keeps its parent's handlers until it execs, so both kinds are reset: the
// kernel lists them (/proc/self/status, read only from a real proc file
// system); without that list every signal is reset. The kernel is asked
// directly because the C library refuses the two signals it keeps for its
// threads, which a caller can still leave ignored.
OSStatus SysResetSignals(void);

// The three interval timers (real, virtual, profiling) disarmed.
OSStatus SysDisarmTimers(void);

// Descriptors 0, 1 and 2 each opened on /dev/null where closed, so that no
// file the program opens later becomes its standard input, output or error.
OSStatus SysOpenStandardDescriptors(void);

// No environment variable left (one call: an entry without "=" has no name
// that removing variables one by one could match).
OSStatus SysClearEnvironment(void);

// The working directory becomes "/".
OSStatus SysChangeToRootFolder(void);

// File mode creation mask 077 (files for the owner alone) or 022 (files
// others may read). umask cannot fail.
OSStatus SysUseOwnerOnlyMask(void);
OSStatus SysUseReadableMask(void);

// The soft limit of `resource` becomes `soft`, or the hard limit where that
// is lower (RLIM_INFINITY: as high as the hard limit); the hard limit stays.
// Nothing is set when the value is already in force.
OSStatus SysSetSoftLimit(int resource, rlim_t soft);

// A row of a limits table: the soft and hard values a program wants.
struct SysResourceLimit {
    int resource;
    rlim_t softValue;
    rlim_t hardValue;
};

// Applies each row in order, stopping at the first failure. With effective
// user ID 0 the hard value is applied too: set outright where the process
// may raise hard limits (CAP_SYS_RESOURCE), otherwise only where it lowers
// the inherited one. NOFILE's hard limit can never exceed fs.nr_open, so an
// unlimited NOFILE row never raises it. The soft value never exceeds the hard
// value in force. Without effective user ID 0 only soft values change.
OSStatus SysApplyResourceLimits(const SysResourceLimit *rows, size_t count);
