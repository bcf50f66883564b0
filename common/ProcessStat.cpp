/*
 * Turns one /proc stat line into a SysProcessStat. SysReadProcessStat fetches the text and hands
 * it to SysParseProcessStat, which takes the name, then the state, then the numbers up to field
 * 22. The helpers pass a cursor along, each leaving it at the start of the next field and moving
 * it only on success, so they must run in field order. Results gather in a local record that is
 * copied out once every check has passed.
 */
#include "ProcessStat.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "SystemCalls.h"
#include "TrelAssert.h"
#include "WholeFile.h"

namespace {

// Field numbers as proc(5) counts them (the pid is field 1).
enum StatField {
    kFieldState = 3,
    kFieldParent = 4,
    kFieldProcessGroup = 5,
    kFieldSession = 6,
    kFieldTerminal = 7,
    kFieldForegroundGroup = 8,
    kFieldFlags = 9,
    kFieldStartTime = 22,
    kLastFieldRead = kFieldStartTime,
};

// A stat line has 52 fields of at most 20 digits and a name of at most 64
// bytes: well under this.
const size_t kStatFileRoom = 2048;

// Parses one decimal field (tty_nr and tpgid may be negative) and moves past
// it and the blanks after it.
bool TakeNumber(const char **cursor, int64_t *value) {
    const char *p = *cursor;
    bool negative = *p == '-';
    if (negative) p++;
    uint64_t magnitude = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') {
        // Keeps the next step within 64 bits: the largest magnitude let through is
        // 1844674407370955160, and ten times that plus 9 still fits.
        if (magnitude > (UINT64_MAX - 9) / 10) return false;
        magnitude = magnitude * 10 + (uint64_t)(*p - '0');
        p++;
    }
    if (p == digits || (*p != ' ' && *p != '\n' && *p != '\0')) return false;
    // INT64_MIN is refused too, its magnitude being one above INT64_MAX, so the negation below
    // cannot overflow.
    if (magnitude > (uint64_t)INT64_MAX) return false;
    *value = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    while (*p == ' ') p++;
    *cursor = p;
    return true;
}

// The state: one character, then blanks.
bool TakeState(const char **cursor, char *state) {
    const char *p = *cursor;
    if (*p == '\0' || *p == ' ' || p[1] != ' ') return false;
    *state = *p++;
    while (*p == ' ') p++;
    *cursor = p;
    return true;
}

bool FitsProcessID(int64_t value, int64_t lowest) {
    return value >= lowest && value <= INT32_MAX;
}

// The name between the first '(' and the last ')', which a blank follows.
bool TakeName(const char *text, char (&name)[sizeof(SysProcessStat::name)], const char **rest) {
    const char *nameStart = strchr(text, '(');
    const char *nameEnd = strrchr(text, ')');
    // For "7 (a) b) S 1" the name is "a) b" and the rest starts at "S". A ')' before the first '('
    // would make the length below wrap around.
    if (nameStart == NULL || nameEnd == NULL || nameEnd < nameStart || nameEnd[1] != ' ') {
        return false;
    }
    size_t nameLength = (size_t)(nameEnd - nameStart - 1);
    if (nameLength >= sizeof(name)) return false;
    memcpy(name, nameStart + 1, nameLength);
    name[nameLength] = '\0';
    *rest = nameEnd + 2;
    return true;
}

}  // namespace

bool SysParseProcessStat(const char *text, SysProcessStat *stat) {
    TrelAssert(text != NULL);
    TrelAssert(stat != NULL);
    SysProcessStat parsed;
    // Indexed by field number, so slots 0 to 3 stay unused.
    int64_t numbers[kLastFieldRead + 1] = {};
    const char *cursor = NULL;

    memset(&parsed, 0, sizeof(parsed));
    if (!TakeName(text, parsed.name, &cursor)) return false;
    if (!TakeState(&cursor, &parsed.state)) return false;
    // Fields 10 to 21 are not kept but must still parse, since counting them is what finds field
    // 22.
    for (int field = kFieldState + 1; field <= kLastFieldRead; field++) {
        if (!TakeNumber(&cursor, &numbers[field])) return false;
    }
    // Ranges are checked on the 64-bit values, before the casts to pid_t could cut them down.
    if (!FitsProcessID(numbers[kFieldParent], 0) ||
        !FitsProcessID(numbers[kFieldProcessGroup], 0) ||
        !FitsProcessID(numbers[kFieldSession], 0) ||
        !FitsProcessID(numbers[kFieldForegroundGroup], -1) || numbers[kFieldFlags] < 0 ||
        numbers[kFieldStartTime] < 0) {
        return false;
    }
    parsed.parent = (pid_t)numbers[kFieldParent];
    parsed.processGroup = (pid_t)numbers[kFieldProcessGroup];
    parsed.session = (pid_t)numbers[kFieldSession];
    parsed.terminal = numbers[kFieldTerminal];
    parsed.foregroundGroup = (pid_t)numbers[kFieldForegroundGroup];
    parsed.flags = (uint64_t)numbers[kFieldFlags];
    parsed.startTime = (uint64_t)numbers[kFieldStartTime];
    *stat = parsed;
    return true;
}

OSStatus SysReadProcessStat(pid_t pid, SysProcessStat *stat) {
    TrelAssert(stat != NULL);
    char path[sizeof("/proc//stat") + sizeof("-2147483648")];
    char text[kStatFileRoom];
    size_t length = 0;
    SysProcessStat parsed;

    if (pid < 0) return EINVAL;
    if (pid == 0) {
        snprintf(path, sizeof(path), "/proc/self/stat");
    } else {
        snprintf(path, sizeof(path), "/proc/%ld/stat", (long)pid);
    }
    OSStatus err = SysReadWholeSmallFileAtPathInto(path, O_NOFOLLOW, text, sizeof(text), &length);
    // The parser stops at the first NUL, so one inside the text would hide whatever follows it.
    if (err == noErr &&
        (memchr(text, '\0', length) != NULL || !SysParseProcessStat(text, &parsed))) {
        err = EINVAL;
    }
    if (err == noErr) *stat = parsed;
    return err;
}
