// The launchctl stand-in's records, and its view of running processes (see
// JobRecord.h).
#include "JobRecord.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "ProcessStat.h"
#include "SystemCalls.h"
#include "WholeFile.h"

// Stores one small checksummed text file per job label and matches what it says against the
// processes under /proc. Writing builds the body, appends a check line over it and renames a
// finished temporary file into place; reading vets the opened file, parses it strictly and
// rebuilds the same text to compare the check line. The process side turns /proc entries into
// ProcessInfo values, which decide whether a recorded job still runs or find a job by the label in
// its environment. A process is identified by its ID together with its start time, since an ID
// alone can be reused. Nothing here takes a lock, so callers that write must keep each other out.
const char *const kJobLabelVariable = "LAUNCHCTL_JOB_LABEL";

namespace {

const char *const kRecordHeading = "launchctl job record 1";
const size_t kMaxRecordSize = 8192;
// Indexed by JobState, so the order must follow the enum; ParseRecord turns the matching index
// back into a state.
const char *const kStateNames[] = {"starting", "running", "stopping"};

unsigned long long Checksum(const std::string &text) {
    unsigned long long hash = 14695981039346656037ULL;
    // The byte is unsigned so that values above 0x7f are not sign-extended into the upper bits.
    // The multiplication is meant to wrap at 64 bits.
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Every line above the check line.
std::string RecordBody(const Record &record) {
    std::string body = kRecordHeading;
    body += "\nstate ";
    body += kStateNames[record.state];
    body += "\npid " + std::to_string(record.pid);
    body += "\ngroup " + std::to_string(record.group);
    body += "\nsession " + std::to_string(record.session);
    body += "\nstart " + std::to_string(record.startTime);
    body += "\ndescription " + record.descriptionPath + "\n";
    return body;
}

std::string CheckLine(const std::string &body) {
    // The line takes 6 characters for the key, 16 hex digits, a newline and the terminator: 24 of
    // the 32 bytes.
    char line[32];
    snprintf(line, sizeof(line), "check %016llx\n", Checksum(body));
    return line;
}

// A decimal number in 1 .. max, written plainly (no sign, no leading zero).
bool ParseNumber(const std::string &text, unsigned long long max, unsigned long long *value) {
    if (text.empty() || text.size() > 20 || text[0] == '0') return false;
    unsigned long long result = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        unsigned long long digit = (unsigned long long)(ch - '0');
        // Tests for overflow before it can happen. With max 2147483647 and 214748364 read so far,
        // a next digit 7 gives a bound of 214748364 and passes, while 8 gives 214748363 and is
        // refused.
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// The record's text parsed strictly; false with what is wrong.
bool ParseRecord(const std::string &text, Record *record, std::string *damage) {
    if (text.empty()) {
        *damage = "empty";
        return false;
    }
    if (text.back() != '\n') {
        *damage = "cut short";
        return false;
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The keys stand in the order RecordBody writes them, with the check line last. A new field
    // has to be added in both places, or records just written are read back as damaged.
    const char *const kKeys[] = {"state ", "pid ",         "group ", "session ",
                                 "start ", "description ", "check "};
    const size_t kLines = 1 + sizeof(kKeys) / sizeof(kKeys[0]);
    // Fewer lines than a whole record, each starting as it should, means the end is missing; with
    // any wrong line the record counts as garbled instead.
    bool prefixOfValid = lines.size() < kLines && !lines.empty() && lines[0] == kRecordHeading;
    for (size_t i = 1; prefixOfValid && i < lines.size(); i++) {
        prefixOfValid = lines[i].rfind(kKeys[i - 1], 0) == 0;
    }
    if (prefixOfValid) {
        *damage = "cut short";
        return false;
    }
    *damage = "garbled";
    // From here on a plain false return leaves "garbled" as the reason.
    if (lines.size() != kLines || lines[0] != kRecordHeading) return false;
    std::string values[kLines - 1];
    for (size_t i = 1; i < kLines; i++) {
        if (lines[i].rfind(kKeys[i - 1], 0) != 0) return false;
        values[i - 1] = lines[i].substr(strlen(kKeys[i - 1]));
    }
    int state = -1;
    for (int i = 0; i < 3; i++) {
        if (values[0] == kStateNames[i]) state = i;
    }
    unsigned long long pid = 0, group = 0, session = 0, start = 0;
    const unsigned long long kMaxPID = 0x7fffffff;
    if (state < 0 || !ParseNumber(values[1], kMaxPID, &pid) ||
        !ParseNumber(values[2], kMaxPID, &group) || !ParseNumber(values[3], kMaxPID, &session) ||
        !ParseNumber(values[4], ~0ULL, &start) || values[5].empty() || values[5][0] != '/') {
        return false;
    }
    // The fields are filled in before the check line is compared, so after a false return the
    // record may hold unverified values and must not be used.
    record->state = (JobState)state;
    record->pid = (pid_t)pid;
    record->group = (pid_t)group;
    record->session = (pid_t)session;
    record->startTime = start;
    record->descriptionPath = values[5];
    // Rebuilding the text from the parsed values gives the same bytes only because ParseNumber
    // refuses other spellings of a number, such as "007" or "+7".
    if (CheckLine(RecordBody(*record)) != lines[kLines - 1] + "\n") {
        *damage = "changed: its check line does not match the rest";
        return false;
    }
    return true;
}

// The whole of a small file under /proc; empty when it cannot be read or is
// longer than limit.
std::string ReadSmallFile(const std::string &path, size_t limit) {
    char *bytes = NULL;
    size_t length = 0;
    if (SysReadWholeSmallFileAtPath(path.c_str(), 0, limit, &bytes, &length) != noErr) return "";
    std::string text(bytes, length);
    free(bytes);
    return text;
}

// The real user ID of pid (the "Uid:" line of its status), or -1.
uid_t RealUserOf(pid_t pid) {
    std::string status = ReadSmallFile("/proc/" + std::to_string(pid) + "/status", 65536);
    // The leading newline ties the match to the start of a line. The 5 skipped below is the length
    // of this pattern; strtoul then passes over the blank and stops after the first number, the
    // real user ID.
    size_t at = status.find("\nUid:");
    if (at == std::string::npos) return (uid_t)-1;
    return (uid_t)strtoul(status.c_str() + at + 5, NULL, 10);
}

// Every live process, in no order.
std::vector<ProcessInfo> AllProcesses() {
    std::vector<ProcessInfo> processes;
    DIR *dir = opendir("/proc");
    for (struct dirent *entry; dir != NULL && (entry = readdir(dir)) != NULL;) {
        char *end = NULL;
        long pid = strtol(entry->d_name, &end, 10);
        ProcessInfo info;
        // Only names that are numbers to their last character are processes. One that ends between
        // the listing and this read is left out.
        if (*end == 0 && pid > 0 && ReadProcessInfo((pid_t)pid, &info)) processes.push_back(info);
    }
    if (dir != NULL) closedir(dir);
    return processes;
}

}  // namespace

std::string RecordPath(const char *stateDir, const std::string &label) {
    return std::string(stateDir) + "/" + label;
}

RecordRead ReadRecord(const char *stateDir, const std::string &label, Record *record,
                      std::string *damage) {
    std::string path = RecordPath(stateDir, label);
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO from hanging the open.
    // Every later check uses this descriptor, so the file examined is the file read.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        if (errno == ENOENT) return kRecordAbsent;
        *damage =
            errno == ELOOP ? "a symbolic link" : std::string("unreadable: ") + strerror(errno);
        return kRecordDamaged;
    }
    RecordRead result = kRecordDamaged;
    std::string text;
    if (fstat(fd, &info) != 0) {
        *damage = std::string("unreadable: ") + strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        *damage = "a folder, not a file";
    } else if (!S_ISREG(info.st_mode)) {
        *damage = "not a regular file";
    } else if (info.st_uid != 0 || (info.st_mode & 022) != 0) {
        *damage = "not owned by root, or writable by others";
    } else if ((size_t)info.st_size > kMaxRecordSize) {
        *damage = "too large";
    } else {
        char *bytes = NULL;
        size_t length = 0;
        // The limit is passed again because the file may have grown since fstat.
        OSStatus err = SysReadWholeSmallFile(fd, kMaxRecordSize, &bytes, &length);
        if (err == EFBIG) {
            *damage = "too large";
        } else if (err != noErr) {
            *damage = std::string("unreadable: ") + strerror(err);
        } else {
            text.assign(bytes, length);
            free(bytes);
            if (ParseRecord(text, record, damage)) result = kRecordValid;
        }
    }
    SysCloseOwned(&fd);
    return result;
}

// The order makes the replacement durable: the contents reach the disk before the rename, so a
// crash cannot leave the record's name on a half-written file, and the folder is synced after it
// so that the new name lasts too.
bool WriteRecord(const char *stateDir, const std::string &label, const Record &record) {
    std::string path = RecordPath(stateDir, label);
    // A label never starts with ".": no record can have this name.
    std::string temporary = std::string(stateDir) + "/." + label + ".new";
    std::string body = RecordBody(record);
    std::string text = body + CheckLine(body);
    struct stat info;
    // Declared up here because a goto may not jump forward over an initialised variable.
    int fd = -1, dirFD = -1;
    int saved = 0;
    bool ok = false;

    (void)unlink(temporary.c_str());
    // O_EXCL insists on a new file, which is why a leftover of an interrupted write is unlinked
    // first. The temporary name is the same for each write of a label, so two writers at once
    // would disturb each other.
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Readable by all: "list" needs no privilege.
    ok = fchmod(fd, 0644) == 0 && SysWriteFully(fd, text.data(), text.size(), NULL) == noErr &&
         fsync(fd) == 0;
    saved = errno;
    ok = SysClose(fd) == noErr && ok;  // its result decides, so it is closed here
    // Keeps the clean-up at out from closing the same number again.
    fd = -1;
    if (!ok) goto out;
    // A damaged record may be a folder, which rename cannot replace.
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) (void)rmdir(path.c_str());
    ok = rename(temporary.c_str(), path.c_str()) == 0;
    saved = errno;
    if (!ok) goto out;
    dirFD = open(stateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The result is ignored: the new record is already in place for readers.
    if (dirFD >= 0) (void)fsync(dirFD);

out:
    SysCloseOwned(&fd);
    SysCloseOwned(&dirFD);
    if (!ok) (void)unlink(temporary.c_str());
    // The clean-up calls may change errno, and callers print it.
    errno = saved;
    return ok;
}

bool RemoveRecord(const char *stateDir, const std::string &label) {
    std::string path = RecordPath(stateDir, label);
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    // unlink refuses a folder with EISDIR on Linux and EPERM elsewhere. rmdir removes only an
    // empty one, so a folder with contents stays and the result is false.
    if (errno == EISDIR || errno == EPERM) return rmdir(path.c_str()) == 0;
    return false;
}

bool ReadProcessInfo(pid_t pid, ProcessInfo *info) {
    SysProcessStat stat;
    // pid 0 would read this process's own record.
    if (pid <= 0 || SysReadProcessStat(pid, &stat) != noErr) return false;
    if (stat.state == 'Z' || stat.state == 'X') return false;
    info->pid = pid;
    info->group = stat.processGroup;
    info->session = stat.session;
    info->startTime = stat.startTime;
    // A start time of 0 could not be recorded, as ParseNumber refuses it when the record is read
    // back.
    return info->startTime != 0;
}

pid_t LiveProcessOf(const Record &record) {
    ProcessInfo leader;
    if (ReadProcessInfo(record.pid, &leader) && leader.startTime == record.startTime) {
        return record.pid;
    }
    // The first process has gone; what it started may still run in its
    // group. While any process is in the group, its number cannot be reused.
    pid_t oldest = 0;
    unsigned long long oldestStart = 0;
    for (const ProcessInfo &process : AllProcesses()) {
        // For a record with group 500, session 499 and start 9000 whose first process has gone,
        // members started at 9100 and 9200 both pass, and the one from 9100 is returned. A process
        // that started before 9000 cannot belong to the job.
        if (process.group != record.group || process.session != record.session ||
            process.startTime < record.startTime) {
            continue;
        }
        if (oldest == 0 || process.startTime < oldestStart) {
            oldest = process.pid;
            oldestStart = process.startTime;
        }
    }
    return oldest;
}

bool FindRunningJob(const std::string &label, uid_t uid, ProcessInfo *job) {
    // Entries in environ are separated by zero bytes, so the label is searched for with one on
    // each side: "a.b" then does not match a job labelled "a.b.c", nor a variable whose name
    // merely ends in this one. The zero byte put before the environment below lets its first entry
    // match too.
    std::string entry(1, '\0');
    entry.append(kJobLabelVariable).append("=").append(label).push_back('\0');
    bool found = false;
    for (const ProcessInfo &process : AllProcesses()) {
        if (process.group != process.pid || process.session == process.pid) continue;
        // What a job starts inherits its environment and may lead a group of its own, so the
        // oldest match is kept. This test and the one above need no further reading of /proc and
        // therefore come first.
        if (found && process.startTime >= job->startTime) continue;
        if (RealUserOf(process.pid) != uid) continue;
        // Built by append: GCC 12 at -O3 misreads `std::string + std::string`
        // here as an overlapping copy (-Wrestrict).
        std::string environment(1, '\0');
        environment.append(
            ReadSmallFile("/proc/" + std::to_string(process.pid) + "/environ", 256 * 1024));
        if (environment.find(entry) == std::string::npos) continue;
        *job = process;
        found = true;
    }
    return found;
}
