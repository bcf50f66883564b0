// /proc/PID/stat, read and parsed in one place.
//
// Rules kept here:
// - The command name lies between the first '(' and the last ')': a task may
//   name itself anything, ')' and blanks included, so every other field is
//   parsed after the last ')', by its position.
// - Each field the record holds is checked: the state is one character, the
//   numbers are decimal, in the range of the record's field, and end at a
//   blank (or at the end of the text). Anything else is not a stat line.
// - The file is read whole, once, through SysReadWholeSmallFileInto into a
//   buffer on the stack: no allocation.
// - pid 0 means this process (/proc/self/stat).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "Status.h"

struct SysProcessStat {
    char name[64];          // field 2 (comm), the command name as the task set it
    char state;             // field 3: R, S, D, Z, T, t, X, ...
    pid_t parent;           // field 4 (ppid)
    pid_t processGroup;     // field 5 (pgrp)
    pid_t session;          // field 6
    int64_t terminal;       // field 7 (tty_nr): the controlling terminal's device, 0 for none
    pid_t foregroundGroup;  // field 8 (tpgid): the terminal's foreground group, -1 for none
    uint64_t flags;         // field 9: the kernel's task flags
    uint64_t startTime;     // field 22: clock ticks after boot
};

// Reads and parses /proc/<pid>/stat. ENOENT when there is no such process,
// EINVAL for text that is not a stat line, EINVAL for a negative pid.
// *stat is set exactly on success.
OSStatus SysReadProcessStat(pid_t pid, SysProcessStat *stat);

// Parses the text of a stat file; false (and *stat untouched) when it is not
// a stat line.
bool SysParseProcessStat(const char *text, SysProcessStat *stat);
