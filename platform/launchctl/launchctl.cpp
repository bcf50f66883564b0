// launchctl: the small stand-in for launchd's control program that the daemon
// command runs on Linux ("/usr/bin/sudo /bin/launchctl load|unload PATH").
//
//   launchctl load PATH     read the job description, start the job detached,
//                           record it
//   launchctl unload PATH   stop the job the description names, forget it
//   launchctl remove LABEL  stop the job recorded under LABEL, forget it (for
//                           a job whose description is gone or changed)
//   launchctl list [LABEL]  "PID<TAB>Status<TAB>Label" for every recorded job,
//                           or for the one named (anyone may ask)
//
// Job descriptions are XML property lists (plist 1.0) read with the project's
// own CoreFoundation layer. Keys honoured (every other key is ignored):
//   Label                 string, required: the job's name (no "/" and no
//                         control character, not starting with ".", at most
//                         200 bytes)
//   Program               string: absolute path of the program to run
//   ProgramArguments      array of strings: the argument vector; when
//                         Program is absent its first element is the program
//   WorkingDirectory      string: the job's working folder (default "/")
//   StandardOutPath       string: file the job's output is appended to
//   StandardErrorPath     string: file its errors are appended to
//                         (both default to /dev/null; standard input is
//                         always /dev/null)
//   EnvironmentVariables  dictionary of strings added to the job's
//                         environment (which otherwise holds only PATH)
//   UserName              string: the user the job runs as (default root)
//
// Rules it keeps:
// - A description is read through the descriptor that was opened (no link
//   followed) and is used only when it is a regular file owned by root and
//   writable by nobody else, at most 1 MiB, as launchd also insists.
// - The job runs in a new session, leading its own process group, with only
//   descriptors 0-2, default signal dispositions, an empty signal mask, a
//   minimal environment, priority 0, umask 022 and the usual soft limits
//   (kJobLimits); it is not a child of this program, which returns as soon as
//   the job's program has been executed (or reports why it could not be). So
//   the job belongs to no terminal: it outlives the session that asked for it.
// - Only root loads and unloads; anyone may list, so that a user can see
//   whether a daemon runs without asking for a password.
// - Jobs are recorded in one folder (LAUNCHCTL_STATE_DIR) owned by root and
//   writable by root alone (mode 0755; its records 0644, readable by all:
//   they hold a process ID, a start time and a path, nothing secret), one
//   file per label holding the process ID and the kernel's start time of the
//   process, so a recycled process ID is never mistaken for the job. The
//   folder is locked while a command runs (shared while listing).
// - unload sends SIGTERM to the job's process group, waits up to 5 seconds,
//   then sends SIGKILL.
// - Jobs are never handed to systemd: this program starts and stops them
//   itself, the same way in a container as on a host. It does not restart a
//   job that ends (a job whose process has ended is listed with PID "-" and
//   may be loaded again).
// - Every failure prints exactly one line "launchctl: ..." on standard error,
//   saying what went wrong, and exits with its own code (kExit...):
//     0 done                          4 not a valid job description
//     1 cannot start, stop or record  5 already loaded
//     2 usage error                   6 not loaded
//     3 no such description file      7 not permitted (not root)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CoreFoundation.h"
#include "SystemCalls.h"
#include "TrelAssert.h"

namespace {

const char *const kStateDir = LAUNCHCTL_STATE_DIR;
const size_t kMaxDescriptionSize = 1048576;
const size_t kMaxLabelLength = 200;
const char *const kJobPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

enum {
    kExitOK = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNoDescription = 3,
    kExitBadDescription = 4,
    kExitAlreadyLoaded = 5,
    kExitNotLoaded = 6,
    kExitNotPermitted = 7,
};

struct Job {
    std::string label;
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // "NAME=value"
    std::string workingDirectory = "/";
    std::string standardOutPath = "/dev/null";
    std::string standardErrorPath = "/dev/null";
    std::string userName;
};

struct Record {
    pid_t pid = -1;
    unsigned long long startTime = 0;
    std::string descriptionPath;
};

void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("launchctl: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

// A CFString as UTF-8; false when it is not a string or does not convert.
bool GetString(CFTypeRef value, std::string *out) {
    if (value == NULL || CFGetTypeID(value) != CFStringGetTypeID()) return false;
    CFStringRef string = (CFStringRef)value;
    CFIndex length = CFStringGetLength(string);
    CFIndex byteCount = 0;
    CFIndex converted = CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0,
                                         false, NULL, 0, &byteCount);
    if (converted != length) return false;
    out->assign((size_t)byteCount, '\0');
    (void)CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                           (UInt8 *)out->data(), byteCount, NULL);
    return out->find('\0') == std::string::npos;
}

// A label names a record file and is one field of a "list" line, which
// scripts split at tabs and newlines: no control characters.
bool IsValidLabel(const std::string &label) {
    if (label.empty() || label.size() > kMaxLabelLength || label[0] == '.' ||
        label.find('/') != std::string::npos) {
        return false;
    }
    return std::none_of(label.begin(), label.end(),
                        [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

// Reads the description at path into job: kExitOK, or the failure's exit
// code with its one line printed.
int ReadJob(const char *path, Job *job) {
    int fd = -1;
    struct stat info;
    std::string bytes;
    CFDataRef data = NULL;
    CFPropertyListRef plist = NULL;
    CFStringRef parseError = NULL;
    int result = kExitBadDescription;
    const char *problem = NULL;

    fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            Fail("%s: No such file or directory: there is no job description of that name", path);
            result = kExitNoDescription;
        } else if (errno == ELOOP) {
            Fail("%s: not a valid job description: a symbolic link", path);
        } else {
            Fail("%s: %s", path, strerror(errno));
            result = errno == EACCES || errno == EPERM ? kExitNotPermitted : kExitFailed;
        }
        goto done;
    }
    if (fstat(fd, &info) != 0) {
        Fail("%s: %s", path, strerror(errno));
        result = kExitFailed;
        goto done;
    }
    if (!S_ISREG(info.st_mode)) {
        Fail("%s: not a valid job description: not a regular file", path);
        goto done;
    }
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Fail(
            "%s: not a valid job description: dubious ownership (must be owned by root and "
            "writable only by root)",
            path);
        goto done;
    }
    if ((size_t)info.st_size > kMaxDescriptionSize) {
        Fail("%s: not a valid job description: larger than %zu bytes", path, kMaxDescriptionSize);
        goto done;
    }
    bytes.resize((size_t)info.st_size);
    if (SysReadFully(fd, bytes.data(), bytes.size(), NULL) != noErr) {
        Fail("%s: could not be read", path);
        result = kExitFailed;
        goto done;
    }
    data = CFDataCreate(kCFAllocatorDefault, (const UInt8 *)bytes.data(), (CFIndex)bytes.size());
    if (data != NULL) {
        plist = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, kCFPropertyListImmutable,
                                                &parseError);
    }
    if (plist == NULL) {
        std::string reason;
        if (parseError == NULL || !GetString(parseError, &reason)) reason = "not a property list";
        Fail("%s: not a valid job description: %s", path, reason.c_str());
        goto done;
    }
    if (CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        problem = "the top level is not a dictionary";
    } else {
        CFDictionaryRef dict = (CFDictionaryRef)plist;
        CFTypeRef value;

        if (!GetString(CFDictionaryGetValue(dict, CFSTR("Label")), &job->label)) {
            problem = "Label is missing or not a string";
        } else if (!IsValidLabel(job->label)) {
            problem =
                "Label is empty, too long, starts with \".\" or holds \"/\" or a control character";
        }
        value = CFDictionaryGetValue(dict, CFSTR("ProgramArguments"));
        if (problem == NULL && value != NULL) {
            if (CFGetTypeID(value) != CFArrayGetTypeID()) {
                problem = "ProgramArguments is not an array";
            } else {
                CFArrayRef array = (CFArrayRef)value;
                for (CFIndex i = 0; problem == NULL && i < CFArrayGetCount(array); i++) {
                    std::string argument;
                    if (!GetString(CFArrayGetValueAtIndex(array, i), &argument)) {
                        problem = "ProgramArguments holds something other than a string";
                    } else {
                        job->arguments.push_back(argument);
                    }
                }
            }
        }
        value = CFDictionaryGetValue(dict, CFSTR("Program"));
        if (problem == NULL && value != NULL && !GetString(value, &job->program)) {
            problem = "Program is not a string";
        }
        if (problem == NULL && job->program.empty()) {
            if (job->arguments.empty()) {
                problem = "neither Program nor ProgramArguments names a program";
            } else {
                job->program = job->arguments[0];
            }
        }
        if (problem == NULL && job->arguments.empty()) job->arguments.push_back(job->program);
        if (problem == NULL && job->program[0] != '/')
            problem = "the program is not an absolute path";

        struct {
            const char *key;
            std::string *field;
        } const kStringKeys[] = {
            {"WorkingDirectory", &job->workingDirectory},
            {"StandardOutPath", &job->standardOutPath},
            {"StandardErrorPath", &job->standardErrorPath},
            {"UserName", &job->userName},
        };
        for (const auto &row : kStringKeys) {
            if (problem != NULL) break;
            CFStringRef key = CFStringCreateWithCString(NULL, row.key, kCFStringEncodingUTF8);
            value = key != NULL ? CFDictionaryGetValue(dict, key) : NULL;
            if (key != NULL) CFRelease(key);
            if (value != NULL && (!GetString(value, row.field) || row.field->empty())) {
                problem =
                    "WorkingDirectory, StandardOutPath, StandardErrorPath or UserName "
                    "is not a non-empty string";
            }
        }
        value = CFDictionaryGetValue(dict, CFSTR("EnvironmentVariables"));
        if (problem == NULL && value != NULL) {
            if (CFGetTypeID(value) != CFDictionaryGetTypeID()) {
                problem = "EnvironmentVariables is not a dictionary";
            } else {
                CFDictionaryRef env = (CFDictionaryRef)value;
                CFIndex count = CFDictionaryGetCount(env);
                std::vector<const void *> keys((size_t)count), values((size_t)count);
                CFDictionaryGetKeysAndValues(env, keys.data(), values.data());
                for (CFIndex i = 0; problem == NULL && i < count; i++) {
                    std::string name, text;
                    if (!GetString(keys[(size_t)i], &name) ||
                        !GetString(values[(size_t)i], &text) || name.empty() ||
                        name.find('=') != std::string::npos) {
                        problem = "EnvironmentVariables holds a bad name or a non-string value";
                    } else {
                        job->environment.push_back(name + "=" + text);
                    }
                }
            }
        }
    }
    if (problem != NULL) {
        Fail("%s: not a valid job description: %s", path, problem);
        goto done;
    }
    result = kExitOK;
done:
    if (plist != NULL) CFRelease(plist);
    if (parseError != NULL) CFRelease(parseError);
    if (data != NULL) CFRelease(data);
    SysCloseOwned(&fd);
    return result;
}

// The kernel's start time of pid (field 22 of /proc/PID/stat), or 0 when
// there is no such process or it has ended (a zombie counts as ended).
unsigned long long ProcessStartTime(pid_t pid) {
    char path[64];
    char buffer[1024];
    unsigned long long startTime = 0;

    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    FILE *file = fopen(path, "re");
    if (file == NULL) return 0;
    size_t got = fread(buffer, 1, sizeof(buffer) - 1, file);
    fclose(file);
    buffer[got] = 0;
    const char *end = strrchr(buffer, ')');  // the command name may hold anything
    if (end == NULL) return 0;
    char state = 0;
    // After ")": state, then fields 4..21, then the start time (field 22).
    if (sscanf(end + 1,
               " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &state, &startTime) != 2) {
        return 0;
    }
    if (state == 'Z' || state == 'X') return 0;
    return startTime;
}

bool IsRunning(const Record &record) {
    return record.pid > 0 && record.startTime != 0 &&
           ProcessStartTime(record.pid) == record.startTime;
}

std::string RecordPath(const std::string &label) {
    return std::string(kStateDir) + "/" + label;
}

bool ReadRecord(const std::string &label, Record *record) {
    FILE *file = fopen(RecordPath(label).c_str(), "re");
    if (file == NULL) return false;
    int pid = -1;
    char path[PATH_MAX + 1] = "";
    bool ok = fscanf(file, "%d %llu ", &pid, &record->startTime) == 2;
    if (ok && fgets(path, sizeof(path), file) != NULL) path[strcspn(path, "\n")] = 0;
    fclose(file);
    record->pid = pid;
    record->descriptionPath = path;
    return ok;
}

bool WriteRecord(const std::string &label, const Record &record) {
    std::string path = RecordPath(label);
    std::string temporary = path + ".new";
    std::string text = std::to_string((int)record.pid) + " " + std::to_string(record.startTime) +
                       "\n" + record.descriptionPath + "\n";
    // Readable by all: "list" needs no privilege.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0644) == 0 && SysWriteFully(fd, text.data(), text.size(), NULL) == noErr;
    ok = SysClose(fd) == noErr && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// Opens and locks the state folder (exclusively, or shared when only
// reading), creating it when missing and allowed to. A folder that root does
// not own, or that others may write, is refused: its records would decide
// which process unload signals. -1 with *exitCode set when there is no
// usable folder (kExitOK when it just does not exist yet and was not made).
int LockStateDir(bool create, int lockType, int *exitCode) {
    int fd = -1;
    struct stat info;

    *exitCode = kExitFailed;
    if (create && mkdir(kStateDir, 0755) != 0 && errno != EEXIST) {
        Fail("%s: %s", kStateDir, strerror(errno));
        return -1;
    }
    fd = open(kStateDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !create) {
            *exitCode = kExitOK;
        } else {
            Fail("%s: %s", kStateDir, strerror(errno));
        }
        return -1;
    }
    if (fstat(fd, &info) != 0 || info.st_uid != 0 || (info.st_mode & 022) != 0) {
        Fail("%s: dubious ownership of the state folder", kStateDir);
        SysCloseOwned(&fd);
        return -1;
    }
    // A folder made by an earlier version was root-only: open it for "list".
    if (create && (info.st_mode & 0755) != 0755 && fchmod(fd, 0755) != 0) {
        Fail("%s: %s", kStateDir, strerror(errno));
        SysCloseOwned(&fd);
        return -1;
    }
    while (flock(fd, lockType) != 0) {
        if (errno != EINTR) {
            Fail("%s: cannot lock: %s", kStateDir, strerror(errno));
            SysCloseOwned(&fd);
            return -1;
        }
    }
    return fd;
}

// The limits a job starts with. launchctl runs below the helper tool, which
// keeps small soft limits for itself (6 MiB of data, 512 KiB of stack, 100
// processes, 256 files); a daemon gets the usual Linux defaults instead,
// within the hard limits.
struct JobLimit {
    int resource;
    rlim_t soft;  // RLIM_INFINITY: as high as the hard limit
};
const JobLimit kJobLimits[] = {
    {RLIMIT_DATA, RLIM_INFINITY},
    {RLIMIT_STACK, 8 * 1024 * 1024},
    {RLIMIT_NPROC, RLIM_INFINITY},
    {RLIMIT_NOFILE, 1024},
};

// Raises the soft limit of resource to soft (or to the hard limit, if lower).
int RaiseSoftLimit(int resource, rlim_t soft) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0) return errno;
    limit.rlim_cur = (soft == RLIM_INFINITY || soft > limit.rlim_max) ? limit.rlim_max : soft;
    return setrlimit(resource, &limit) == 0 ? 0 : errno;
}

// In the job's process, after the second fork: never returns. Reports a
// failure as 'E' and an errno on report (close-on-exec, so a successful
// execution closes it unwritten).
[[noreturn]] void RunJob(const Job &job, char *const argv[], char *const envp[], int report) {
    int err = 0;
    int fd;
    sigset_t none;

    // Its own process group, so that unload can stop everything it starts.
    if (setpgid(0, 0) != 0) err = errno;
    for (int sig = 1; sig < NSIG; sig++) (void)signal(sig, SIG_DFL);
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, NULL);
    umask(022);
    for (const JobLimit &row : kJobLimits) {
        if (err == 0) err = RaiseSoftLimit(row.resource, row.soft);
    }
    if (err == 0 && setpriority(PRIO_PROCESS, 0, 0) != 0) err = errno;

    // The report pipe moves to descriptor 3 (close-on-exec), clear of 0-2.
    if (err == 0 && report != 3) {
        if (dup3(report, 3, O_CLOEXEC) != 3) err = errno;
        report = 3;
    }
    struct {
        const char *path;
        int flags;
    } const standardFiles[] = {
        {"/dev/null", O_RDONLY},
        {job.standardOutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY},
        {job.standardErrorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY},
    };
    for (int target = 0; err == 0 && target < 3; target++) {
        fd = open(standardFiles[target].path, standardFiles[target].flags | O_CLOEXEC, 0644);
        if (fd < 0) {
            err = errno;
        } else if (fd == target) {
            // It landed on its own number (that one was closed): keep it open
            // across the execution.
            if (fcntl(fd, F_SETFD, 0) != 0) err = errno;
        } else {
            if (dup2(fd, target) != target) err = errno;
            OSStatus closeErr = SysClose(fd);
            if (err == 0) err = closeErr;
        }
    }
    // Only 0-2 and the report pipe (closed by the execution) stay open.
    if (err == 0) err = SysCloseFrom(4);
    if (err == 0 && !job.userName.empty()) {
        struct passwd *user = getpwnam(job.userName.c_str());
        if (user == NULL) {
            err = ENOENT;
        } else if (initgroups(user->pw_name, user->pw_gid) != 0 || setgid(user->pw_gid) != 0 ||
                   setuid(user->pw_uid) != 0) {
            err = errno;
        }
    }
    if (err == 0 && chdir(job.workingDirectory.c_str()) != 0) err = errno;
    if (err == 0) {
        execve(job.program.c_str(), argv, envp);
        err = errno;
    }
    char message[1 + sizeof(int)] = {'E'};
    memcpy(message + 1, &err, sizeof(int));
    (void)SysWriteFully(report, message, sizeof(message), NULL);  // exiting either way
    _exit(127);
}

// Starts the job in a new session, not as our child; its process ID on
// success, -1 (with the reason printed) on failure.
pid_t StartJob(const Job &job) {
    int report[2] = {-1, -1};
    std::vector<char *> argv;
    std::vector<char *> envp;
    pid_t jobPID = -1;
    int jobErr = 0;

    for (const std::string &argument : job.arguments) argv.push_back((char *)argument.c_str());
    argv.push_back(NULL);
    envp.push_back((char *)kJobPath);
    for (const std::string &entry : job.environment) envp.push_back((char *)entry.c_str());
    envp.push_back(NULL);

    if (pipe2(report, O_CLOEXEC) != 0) {
        Fail("%s: cannot start: %s", job.label.c_str(), strerror(errno));
        return -1;
    }
    pid_t middle = fork();
    if (middle == 0) {
        SysCloseOwned(&report[0]);
        char message[1 + sizeof(pid_t)] = {'P'};
        pid_t child = -1;
        if (setsid() >= 0) child = fork();
        if (child == 0) RunJob(job, argv.data(), envp.data(), report[1]);
        memcpy(message + 1, &child, sizeof(pid_t));
        (void)SysWriteFully(report[1], message, sizeof(message), NULL);  // exiting either way
        _exit(child > 0 ? 0 : 1);
    }
    int forkErr = errno;
    SysCloseOwned(&report[1]);
    if (middle < 0) {
        Fail("%s: cannot start: %s", job.label.c_str(), strerror(forkErr));
        SysCloseOwned(&report[0]);
        return -1;
    }
    // Messages of 5 bytes are written whole (below PIPE_BUF); read until
    // every writer has gone: the middle process exits, the job executes.
    char message[1 + sizeof(int)];
    while (SysReadFully(report[0], message, sizeof(message), NULL) == noErr) {
        if (message[0] == 'P') memcpy(&jobPID, message + 1, sizeof(pid_t));
        if (message[0] == 'E') memcpy(&jobErr, message + 1, sizeof(int));
    }
    SysCloseOwned(&report[0]);
    while (waitpid(middle, NULL, 0) < 0 && errno == EINTR) {
    }
    if (jobPID <= 0) {
        Fail("%s: cannot start: no new session or process", job.label.c_str());
        return -1;
    }
    if (jobErr != 0) {
        Fail("%s: cannot start %s: %s", job.label.c_str(), job.program.c_str(), strerror(jobErr));
        return -1;
    }
    return jobPID;
}

void Pause() {
    struct timespec delay = {0, 50 * 1000 * 1000};
    nanosleep(&delay, NULL);
}

// Sends sig to the job's process group (the job leads its own group) while it
// is still the process recorded; true once it has ended within tries pauses.
bool SignalAndWait(const Record &record, int sig, int tries) {
    if (!IsRunning(record)) return true;
    (void)kill(-record.pid, sig);
    for (int i = 0; i < tries; i++) {
        if (!IsRunning(record)) return true;
        Pause();
    }
    return !IsRunning(record);
}

// Only root changes what runs; a plain user gets one clear line, not a
// failure somewhere in the state folder.
bool MayChangeJobs(const char *operation) {
    if (geteuid() == 0) return true;
    Fail("%s: not permitted: only root may load or unload a job", operation);
    return false;
}

int Load(const char *path) {
    Job job;
    Record record;
    int result;
    if (!MayChangeJobs("load")) return kExitNotPermitted;
    result = ReadJob(path, &job);
    if (result != kExitOK) return result;
    int lock = LockStateDir(true, LOCK_EX, &result);
    if (lock < 0) return result;
    result = kExitFailed;
    if (ReadRecord(job.label, &record) && IsRunning(record)) {
        Fail("%s: already loaded (process %d)", job.label.c_str(), (int)record.pid);
        result = kExitAlreadyLoaded;
    } else {
        pid_t pid = StartJob(job);
        if (pid > 0) {
            record.pid = pid;
            record.startTime = ProcessStartTime(pid);
            char resolved[PATH_MAX];
            record.descriptionPath = realpath(path, resolved) != NULL ? resolved : path;
            if (record.startTime == 0) {
                Fail("%s: the job ended at once", job.label.c_str());
            } else if (!WriteRecord(job.label, record)) {
                Fail("%s: cannot record the job in %s", job.label.c_str(), kStateDir);
                (void)SignalAndWait(record, SIGKILL, 40);
            } else {
                result = kExitOK;
            }
        }
    }
    SysCloseOwned(&lock);
    return result;
}

// Stops the job recorded under label and forgets it, with the state folder
// locked.
int StopAndForget(const std::string &label) {
    Record record;
    int result;
    int lock = LockStateDir(true, LOCK_EX, &result);
    if (lock < 0) return result;
    result = kExitFailed;
    if (!ReadRecord(label, &record)) {
        Fail("%s: not loaded", label.c_str());
        result = kExitNotLoaded;
    } else if (!SignalAndWait(record, SIGTERM, 100) && !SignalAndWait(record, SIGKILL, 40)) {
        Fail("%s: process %d did not stop", label.c_str(), (int)record.pid);
    } else if (unlink(RecordPath(label).c_str()) != 0) {
        Fail("%s: cannot forget the job: %s", label.c_str(), strerror(errno));
    } else {
        result = kExitOK;
    }
    SysCloseOwned(&lock);
    return result;
}

int Unload(const char *path) {
    Job job;
    if (!MayChangeJobs("unload")) return kExitNotPermitted;
    int result = ReadJob(path, &job);
    if (result != kExitOK) return result;
    return StopAndForget(job.label);
}

// By label alone: a job whose description was deleted or edited after it was
// loaded can still be stopped (the package's removal stops every job so).
int Remove(const char *label) {
    if (!MayChangeJobs("remove")) return kExitNotPermitted;
    if (!IsValidLabel(label)) {
        Fail("%s: not a valid label", label);
        return kExitUsage;
    }
    return StopAndForget(label);
}

void PrintJob(const std::string &label, const Record &record) {
    if (IsRunning(record)) {
        printf("%d\t-\t%s\n", (int)record.pid, label.c_str());
    } else {
        printf("-\t-\t%s\n", label.c_str());  // loaded, but its process has ended
    }
}

// Every recorded job, or only `only` (kExitNotLoaded when it is not).
int List(const char *only) {
    int result;
    std::vector<std::string> labels;
    int lock = LockStateDir(false, LOCK_SH, &result);
    if (lock < 0 && result != kExitOK) return result;
    if (lock >= 0) {
        int listFD = dup(lock);
        DIR *dir = listFD >= 0 ? fdopendir(listFD) : NULL;
        if (dir == NULL) SysCloseOwned(&listFD);
        for (struct dirent *entry; dir != NULL && (entry = readdir(dir)) != NULL;) {
            std::string name = entry->d_name;
            if (IsValidLabel(name) && !name.ends_with(".new")) labels.push_back(name);
        }
        if (dir != NULL) closedir(dir);
    }
    std::sort(labels.begin(), labels.end());
    result = kExitOK;
    printf("PID\tStatus\tLabel\n");
    if (only != NULL) {
        Record record;
        bool found = std::find(labels.begin(), labels.end(), only) != labels.end() &&
                     ReadRecord(only, &record);
        if (found) PrintJob(only, record);
        if (!found) result = kExitNotLoaded;
    } else {
        for (const std::string &label : labels) {
            Record record;
            if (ReadRecord(label, &record)) PrintJob(label, record);
        }
    }
    SysCloseOwned(&lock);
    if (fflush(stdout) != 0) return kExitFailed;
    if (result == kExitNotLoaded) Fail("%s: not loaded", only);
    return result;
}

void Usage() {
    fprintf(stderr,
            "usage: launchctl load PATH\n"
            "       launchctl unload PATH\n"
            "       launchctl remove LABEL\n"
            "       launchctl list [LABEL]\n");
}

}  // namespace

int main(int argc, char *argv[]) {
    // Started below the helper tool, it inherits a 6 MiB data limit; a job
    // description may be 1 MiB, so give the reading room.
    (void)RaiseSoftLimit(RLIMIT_DATA, RLIM_INFINITY);
    if (argc == 3 && strcmp(argv[1], "load") == 0) return Load(argv[2]);
    if (argc == 3 && strcmp(argv[1], "unload") == 0) return Unload(argv[2]);
    if (argc == 3 && strcmp(argv[1], "remove") == 0) return Remove(argv[2]);
    if (argc == 2 && strcmp(argv[1], "list") == 0) return List(NULL);
    if (argc == 3 && strcmp(argv[1], "list") == 0) return List(argv[2]);
    Usage();
    return kExitUsage;
}
