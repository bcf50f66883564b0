// launchctl: the small stand-in for launchd's control program that the daemon
// command runs on Linux ("/usr/bin/sudo /bin/launchctl load|unload PATH").
//
//   launchctl load PATH     read the job description, start the job detached,
//                           record it
//   launchctl unload PATH   stop the job the description names, forget it
//   launchctl remove LABEL  the same by the recorded label alone (for a job
//                           whose description was deleted or edited)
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
//                         environment (which otherwise holds only PATH and
//                         LAUNCHCTL_JOB_LABEL, the job's label)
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
//   they hold process IDs, a start time and a path, nothing secret), one file
//   per label (JobRecord.h), so a recycled process ID is never mistaken for
//   the job. load and unload hold the folder's lock (never inherited by a
//   job); list takes none, so nothing a job does can block it.
// - Whatever kills launchctl, sudo or their process group, a job is either
//   loaded and recorded, or not loaded with nothing of it running: load
//   records the job as "starting" before its program can run (the job waits
//   for the go-ahead, and ends unstarted if launchctl dies first); unload
//   records it as "stopping" before the first signal. Every command checks a
//   record against the live processes by process ID and start time.
// - A record that is damaged, lost or names another process is repaired by
//   load and unload from the running job, found by the label in its
//   environment (kJobLabelVariable), or removed when nothing of the job runs;
//   never is a second copy started. list reports a damaged record as an error
//   naming it.
// - unload sends SIGTERM to the job's process group, waits up to 5 seconds
//   for everything in it to end, then sends SIGKILL.
// - Jobs are never handed to systemd: this program starts and stops them
//   itself, the same way in a container as on a host. It does not restart a
//   job that ends (a job whose process has ended is listed with PID "-" and
//   may be loaded again).
// - Every failure prints exactly one line "launchctl: ..." on standard error,
//   saying what went wrong (a repair it made first says so on a line of its
//   own), and exits with its own code (kExit...):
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
#include "JobRecord.h"
#include "StartUpCleanUp.h"
#include "SystemCalls.h"
#include "TrelAssert.h"
#include "WholeFile.h"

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

// Opens the description without following a link (O_NONBLOCK: a FIFO must
// not hang load): kExitOK with *fd set, or the failure's exit code with its
// line printed.
int OpenDescription(const char *path, int *fd) {
    *fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (*fd >= 0) return kExitOK;
    int error = errno;  // printing may change errno
    if (error == ENOENT || error == ENOTDIR) {
        Fail("%s: No such file or directory: there is no job description of that name", path);
        return kExitNoDescription;
    }
    if (error == ELOOP) {
        Fail("%s: not a valid job description: a symbolic link", path);
        return kExitBadDescription;
    }
    Fail("%s: %s", path, strerror(error));
    return error == EACCES || error == EPERM ? kExitNotPermitted : kExitFailed;
}

// The rules a description file keeps, checked through its descriptor: a
// regular file owned by root, writable by nobody else, within the size bound.
int CheckDescriptionFile(int fd, const char *path) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        Fail("%s: %s", path, strerror(errno));
        return kExitFailed;
    }
    if (!S_ISREG(info.st_mode)) {
        Fail("%s: not a valid job description: not a regular file", path);
        return kExitBadDescription;
    }
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Fail(
            "%s: not a valid job description: dubious ownership (must be owned by root and "
            "writable only by root)",
            path);
        return kExitBadDescription;
    }
    if ((size_t)info.st_size > kMaxDescriptionSize) {
        Fail("%s: not a valid job description: larger than %zu bytes", path, kMaxDescriptionSize);
        return kExitBadDescription;
    }
    return kExitOK;
}

// The property list in the file: kExitOK with *plist set (the caller
// releases it), or the failure's exit code with its line printed.
int ReadPropertyList(int fd, const char *path, CFPropertyListRef *plist) {
    char *bytes = NULL;
    size_t length = 0;
    CFDataRef data = NULL;
    CFStringRef parseError = NULL;
    int result = kExitBadDescription;

    TrelAssert(*plist == NULL);
    if (SysReadWholeSmallFile(fd, kMaxDescriptionSize, &bytes, &length) != noErr) {
        Fail("%s: could not be read", path);
        result = kExitFailed;
        goto out;
    }
    data = CFDataCreate(kCFAllocatorDefault, (const UInt8 *)bytes, (CFIndex)length);
    if (data != NULL) {
        *plist = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data,
                                                 kCFPropertyListImmutable, &parseError);
    }
    if (*plist == NULL) {
        std::string reason;
        if (parseError == NULL || !GetString(parseError, &reason)) reason = "not a property list";
        Fail("%s: not a valid job description: %s", path, reason.c_str());
        goto out;
    }
    result = kExitOK;
out:
    if (parseError != NULL) CFRelease(parseError);
    if (data != NULL) CFRelease(data);
    free(bytes);
    return result;
}

// The steps that take the job from its description's dictionary, one key (or
// group of keys) each, in order. Each returns NULL, or what is wrong (said
// after "not a valid job description: ").
const char *TakeLabel(CFDictionaryRef dict, Job *job) {
    if (!GetString(CFDictionaryGetValue(dict, CFSTR("Label")), &job->label)) {
        return "Label is missing or not a string";
    }
    if (!IsValidLabel(job->label)) {
        return "Label is empty, too long, starts with \".\" or holds \"/\" or a control character";
    }
    return NULL;
}

const char *TakeArguments(CFDictionaryRef dict, Job *job) {
    CFTypeRef value = CFDictionaryGetValue(dict, CFSTR("ProgramArguments"));
    if (value == NULL) return NULL;
    if (CFGetTypeID(value) != CFArrayGetTypeID()) return "ProgramArguments is not an array";
    CFArrayRef array = (CFArrayRef)value;
    for (CFIndex i = 0; i < CFArrayGetCount(array); i++) {
        std::string argument;
        if (!GetString(CFArrayGetValueAtIndex(array, i), &argument)) {
            return "ProgramArguments holds something other than a string";
        }
        job->arguments.push_back(argument);
    }
    return NULL;
}

// Program, or else the first argument; the arguments default to the program.
const char *TakeProgram(CFDictionaryRef dict, Job *job) {
    CFTypeRef value = CFDictionaryGetValue(dict, CFSTR("Program"));
    if (value != NULL && !GetString(value, &job->program)) return "Program is not a string";
    if (job->program.empty()) {
        if (job->arguments.empty()) return "neither Program nor ProgramArguments names a program";
        job->program = job->arguments[0];
    }
    if (job->arguments.empty()) job->arguments.push_back(job->program);
    if (job->program[0] != '/') return "the program is not an absolute path";
    return NULL;
}

const char *TakeStringKeys(CFDictionaryRef dict, Job *job) {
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
        CFStringRef key = CFStringCreateWithCString(NULL, row.key, kCFStringEncodingUTF8);
        CFTypeRef value = key != NULL ? CFDictionaryGetValue(dict, key) : NULL;
        if (key != NULL) CFRelease(key);
        if (value != NULL && (!GetString(value, row.field) || row.field->empty())) {
            return "WorkingDirectory, StandardOutPath, StandardErrorPath or UserName is not a "
                   "non-empty string";
        }
    }
    return NULL;
}

const char *TakeEnvironment(CFDictionaryRef dict, Job *job) {
    CFTypeRef value = CFDictionaryGetValue(dict, CFSTR("EnvironmentVariables"));
    if (value == NULL) return NULL;
    if (CFGetTypeID(value) != CFDictionaryGetTypeID()) {
        return "EnvironmentVariables is not a dictionary";
    }
    CFDictionaryRef env = (CFDictionaryRef)value;
    CFIndex count = CFDictionaryGetCount(env);
    std::vector<const void *> keys((size_t)count), values((size_t)count);
    CFDictionaryGetKeysAndValues(env, keys.data(), values.data());
    for (CFIndex i = 0; i < count; i++) {
        std::string name, text;
        if (!GetString(keys[(size_t)i], &name) || !GetString(values[(size_t)i], &text) ||
            name.empty() || name.find('=') != std::string::npos) {
            return "EnvironmentVariables holds a bad name or a non-string value";
        }
        job->environment.push_back(name + "=" + text);
    }
    return NULL;
}

// The job a description's property list describes: NULL, or the first thing
// wrong with it.
const char *JobFromPropertyList(CFPropertyListRef plist, Job *job) {
    using Step = const char *(*)(CFDictionaryRef, Job *);
    static const Step kSteps[] = {TakeLabel, TakeArguments, TakeProgram, TakeStringKeys,
                                  TakeEnvironment};
    if (CFGetTypeID(plist) != CFDictionaryGetTypeID()) return "the top level is not a dictionary";
    for (Step step : kSteps) {
        const char *problem = step((CFDictionaryRef)plist, job);
        if (problem != NULL) return problem;
    }
    return NULL;
}

// Reads the description at path into job: kExitOK, or the failure's exit
// code with its one line printed.
int ReadJob(const char *path, Job *job) {
    int fd = -1;
    CFPropertyListRef plist = NULL;
    const char *problem = NULL;
    int result = OpenDescription(path, &fd);
    if (result != kExitOK) goto out;
    result = CheckDescriptionFile(fd, path);
    if (result != kExitOK) goto out;
    result = ReadPropertyList(fd, path, &plist);
    if (result != kExitOK) goto out;
    problem = JobFromPropertyList(plist, job);
    if (problem != NULL) {
        Fail("%s: not a valid job description: %s", path, problem);
        result = kExitBadDescription;
    }
out:
    if (plist != NULL) CFRelease(plist);
    SysCloseOwned(&fd);
    return result;
}

// Opens the state folder, and locks it exclusively when asked (load and
// unload; readers never lock: records are replaced whole). It is created when
// missing and allowed to. A folder that root does not own, or that others may
// write, is refused: its records would decide which process unload signals.
// -1 with *exitCode set when there is no usable folder (kExitOK when it just
// does not exist yet and was not made). The descriptor is close-on-exec, and
// every process forked while it is held closes it first thing, so the lock
// never outlives this program.
int OpenStateDir(bool create, bool lock, int *exitCode) {
    int fd = -1, result = -1;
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
        goto out;
    }
    // A folder made by an earlier version was root-only: open it for "list".
    if (create && (info.st_mode & 0755) != 0755 && fchmod(fd, 0755) != 0) {
        Fail("%s: %s", kStateDir, strerror(errno));
        goto out;
    }
    while (lock && flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            Fail("%s: cannot lock: %s", kStateDir, strerror(errno));
            goto out;
        }
    }
    result = fd;  // the caller's now
    fd = -1;

out:
    SysCloseOwned(&fd);
    return result;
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

OSStatus UseJobLimits(void) {
    for (const JobLimit &row : kJobLimits) {
        OSStatus err = SysSetSoftLimit(row.resource, row.soft);
        if (err != noErr) return err;
    }
    return noErr;
}

OSStatus UseNormalPriority(void) {
    return setpriority(PRIO_PROCESS, 0, 0) == 0 ? noErr : SysErrno();
}

// What a job never inherits from launchctl's caller.
const SysStartUpStep kJobCleanUp[] = {
    {"signals", SysResetSignals},
    {"mask", SysUseReadableMask},
    {"limits", UseJobLimits},
    {"priority", UseNormalPriority},
};

// The job's user for good, with that user's own supplementary groups; the
// system-call base proves the IDs and that root cannot be regained.
OSStatus BecomeJobUser(const struct passwd *user) {
    std::vector<gid_t> groups(16);
    int count = (int)groups.size();
    while (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
        if ((size_t)count <= groups.size()) return ENOMEM;  // no larger count offered
        groups.resize((size_t)count);
    }
    return SysDropPrivilegesToGroups(user->pw_uid, user->pw_gid, groups.data(), (size_t)count);
}

// In the job's process, after the second fork: never returns. It leads its
// own process group, says so ('P' and its process ID on report), then waits
// for the go-ahead on go: a single byte, sent once its record is written. End
// of file instead means launchctl died before recording it: it ends without
// running anything. Reports a later failure as 'E' and an errno on report
// (close-on-exec, so a successful execution closes it unwritten).
[[noreturn]] void RunJob(const Job &job, char *const argv[], char *const envp[], int report,
                         int go) {
    OSStatus err = noErr;
    int fd;
    char message[1 + sizeof(int)] = {'P'};
    pid_t self = getpid();
    char answer = 0;

    // Its own process group, so that unload can stop everything it starts.
    if (setpgid(0, 0) != 0) _exit(127);
    memcpy(message + 1, &self, sizeof(pid_t));
    if (SysWriteFully(report, message, sizeof(message), NULL) != noErr) _exit(127);
    if (SysReadFully(go, &answer, 1, NULL) != noErr || answer != 'G') _exit(0);
    SysCloseOwned(&go);

    err = SysRunStartUpSteps(kJobCleanUp, sizeof(kJobCleanUp) / sizeof(kJobCleanUp[0]), NULL);

    // The report pipe moves to descriptor 3 (close-on-exec), clear of 0-2.
    if (err == noErr && report != 3) {
        if (dup3(report, 3, O_CLOEXEC) != 3) err = SysErrno();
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
    for (int target = 0; err == noErr && target < 3; target++) {
        fd = open(standardFiles[target].path, standardFiles[target].flags | O_CLOEXEC, 0644);
        if (fd < 0) {
            err = SysErrno();
        } else if (fd == target) {
            // It landed on its own number (that one was closed): keep it open
            // across the execution.
            if (fcntl(fd, F_SETFD, 0) != 0) err = SysErrno();
        } else {
            if (dup2(fd, target) != target) err = SysErrno();
            OSStatus closeErr = SysClose(fd);
            if (err == noErr) err = closeErr;
        }
    }
    // Only 0-2 and the report pipe (closed by the execution) stay open.
    if (err == noErr) err = SysCloseFrom(4);
    if (err == noErr && !job.userName.empty()) {
        struct passwd *user = getpwnam(job.userName.c_str());
        if (user == NULL) {
            err = ENOENT;
        } else {
            err = BecomeJobUser(user);
        }
    }
    if (err == noErr && chdir(job.workingDirectory.c_str()) != 0) err = SysErrno();
    if (err == noErr) {
        execve(job.program.c_str(), argv, envp);
        err = SysErrno();
    }
    message[0] = 'E';
    memcpy(message + 1, &err, sizeof(int));
    (void)SysWriteFully(report, message, sizeof(message), NULL);  // exiting either way
    _exit(127);
}

// A job on its way: the processes and pipes between forking it and knowing
// whether its program runs.
struct StartingJob {
    pid_t middle = -1;
    int report = -1;  // read end: 'P', then 'E' or end of file
    int go = -1;      // write end: 'G', or closed unwritten
    ProcessInfo process;
};

// The environment a job gets: PATH, its EnvironmentVariables, and its label
// (kJobLabelVariable, which the description cannot override).
std::vector<std::string> JobEnvironment(const Job &job) {
    std::vector<std::string> environment = {kJobPath};
    std::string marker = std::string(kJobLabelVariable) + "=";
    for (const std::string &entry : job.environment) {
        if (entry.rfind(marker, 0) != 0) environment.push_back(entry);
    }
    environment.push_back(marker + job.label);
    return environment;
}

// Forks the job in a new session, not as our child, and waits until it leads
// its own process group, waiting for the go-ahead. lock is closed in every
// forked process before anything else. true with *starting filled in; false
// with the reason printed (nothing runs then).
bool ForkJob(const Job &job, const std::vector<std::string> &environment, int lock,
             StartingJob *starting) {
    int report[2] = {-1, -1};
    int go[2] = {-1, -1};
    pid_t middle = -1;
    int forkErr = 0;
    char message[1 + sizeof(int)];  // messages of 5 bytes are written whole (below PIPE_BUF)
    pid_t jobPID = -1;
    bool started = false;
    std::vector<char *> argv;
    std::vector<char *> envp;

    for (const std::string &argument : job.arguments) argv.push_back((char *)argument.c_str());
    argv.push_back(NULL);
    for (const std::string &entry : environment) envp.push_back((char *)entry.c_str());
    envp.push_back(NULL);

    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
        Fail("%s: cannot start: %s", job.label.c_str(), strerror(errno));
        goto out;
    }
    middle = fork();
    if (middle == 0) {
        // Before anything that could block: the lock is launchctl's alone.
        SysCloseOwned(&lock);
        SysCloseOwned(&report[0]);
        SysCloseOwned(&go[1]);
        pid_t child = -1;
        if (setsid() >= 0) child = fork();
        if (child == 0) RunJob(job, argv.data(), envp.data(), report[1], go[0]);
        _exit(child > 0 ? 0 : 1);
    }
    forkErr = errno;
    SysCloseOwned(&report[1]);
    SysCloseOwned(&go[0]);
    starting->middle = middle;
    starting->report = report[0];  // the caller's now, to close on either result
    starting->go = go[1];
    report[0] = -1;
    go[1] = -1;
    if (middle < 0) {
        Fail("%s: cannot start: %s", job.label.c_str(), strerror(forkErr));
        goto out;
    }
    if (SysReadFully(starting->report, message, sizeof(message), NULL) == noErr &&
        message[0] == 'P') {
        memcpy(&jobPID, message + 1, sizeof(pid_t));
    }
    while (waitpid(middle, NULL, 0) < 0 && errno == EINTR) {
    }
    starting->middle = -1;
    if (jobPID <= 0 || !ReadProcessInfo(jobPID, &starting->process) ||
        starting->process.group != jobPID) {
        Fail("%s: cannot start: no new session or process", job.label.c_str());
        goto out;
    }
    started = true;

out:
    for (int *fd : {&report[0], &report[1], &go[0], &go[1]}) SysCloseOwned(fd);
    return started;
}

void CloseStartingJob(StartingJob *starting) {
    SysCloseOwned(&starting->report);
    SysCloseOwned(&starting->go);
}

// Lets the job go on to execute its program, and waits until it has (0), or
// until it failed (its errno) or died (-1).
int ReleaseJob(StartingJob *starting) {
    char go = 'G';
    if (SysWriteFully(starting->go, &go, 1, NULL) != noErr) return -1;
    SysCloseOwned(&starting->go);
    char message[1 + sizeof(int)];
    int jobErr = 0;
    while (SysReadFully(starting->report, message, sizeof(message), NULL) == noErr) {
        if (message[0] == 'E') memcpy(&jobErr, message + 1, sizeof(int));
    }
    SysCloseOwned(&starting->report);
    return jobErr;
}

void Pause() {
    struct timespec delay = {0, 10 * 1000 * 1000};
    nanosleep(&delay, NULL);
}

// Sends sig to the job's process group while anything of the job still runs
// in it; true once nothing does, within tries pauses.
bool SignalAndWait(const Record &record, int sig, int tries) {
    if (LiveProcessOf(record) == 0) return true;
    (void)kill(-record.group, sig);
    for (int i = 0; i < tries; i++) {
        if (LiveProcessOf(record) == 0) return true;
        Pause();
    }
    return LiveProcessOf(record) == 0;
}

// Only root changes what runs; a plain user gets one clear line, not a
// failure somewhere in the state folder.
bool MayChangeJobs(const char *operation) {
    if (geteuid() == 0) return true;
    Fail("%s: not permitted: only root may load or unload a job", operation);
    return false;
}

// What load and unload find for a label once its record has been checked
// against the running processes (and repaired from them).
enum Finding {
    kNotLoaded,     // no record, or one whose start or stop finished
    kLoaded,        // recorded, and *live runs
    kLoadedEnded,   // recorded as running, but nothing of it runs any more
    kFindingFailed  // a record that could not be repaired (line printed)
};

// The user ID a job runs as: (uid_t)-1 when its user does not exist.
uid_t JobUser(const Job &job) {
    if (job.userName.empty()) return 0;
    struct passwd *user = getpwnam(job.userName.c_str());
    return user != NULL ? user->pw_uid : (uid_t)-1;
}

// Under the lock: reads the job's record and reconciles it with what runs.
// A record that does not name the running job (damaged, lost, changed) is
// rewritten from it; a damaged or finished record with nothing running is
// removed. *note gets a sentence about any repair ("" for none).
Finding FindJob(const Job &job, const char *path, Record *record, pid_t *live, std::string *note) {
    std::string damage;
    std::string recordPath = RecordPath(kStateDir, job.label);
    RecordRead read = ReadRecord(kStateDir, job.label, record, &damage);
    ProcessInfo running;

    *live = 0;
    note->clear();
    if (read == kRecordValid) {
        *live = LiveProcessOf(*record);
        if (*live > 0) return kLoaded;
    }
    if (FindRunningJob(job.label, JobUser(job), &running)) {
        Record repaired;
        repaired.state = kJobRunning;
        repaired.pid = running.pid;
        repaired.group = running.group;
        repaired.session = running.session;
        repaired.startTime = running.startTime;
        char resolved[PATH_MAX];
        repaired.descriptionPath = realpath(path, resolved) != NULL ? resolved : path;
        if (read == kRecordDamaged) {
            *note = "its record " + recordPath + " was damaged (" + damage + ")";
        } else if (read == kRecordAbsent) {
            *note = "it ran without a record in " + std::string(kStateDir);
        } else {
            *note = "its record " + recordPath + " named another process";
        }
        if (!WriteRecord(kStateDir, job.label, repaired)) {
            Fail("%s: %s, and it cannot be rewritten: %s", job.label.c_str(), note->c_str(),
                 strerror(errno));
            return kFindingFailed;
        }
        *note += "; repaired from the running process " + std::to_string((int)running.pid);
        *record = repaired;
        *live = running.pid;
        return kLoaded;
    }
    if (read == kRecordAbsent) return kNotLoaded;
    if (read == kRecordValid && record->state == kJobRunning) return kLoadedEnded;
    if (read == kRecordDamaged) {
        *note = "its record " + recordPath + " was damaged (" + damage + ")";
    }
    // A start or stop that never finished, or a damaged record, and nothing
    // of the job runs: nothing is loaded.
    if (!RemoveRecord(kStateDir, job.label)) {
        Fail("%s: %s%snothing of it runs, but the record cannot be removed: %s", job.label.c_str(),
             note->c_str(), note->empty() ? "" : "; ", strerror(errno));
        return kFindingFailed;
    }
    if (!note->empty()) *note += "; nothing of it ran, so the record was removed";
    return kNotLoaded;
}

void PrintNote(const Job &job, const std::string &note) {
    if (!note.empty()) Fail("%s: %s", job.label.c_str(), note.c_str());
}

// Load, once the job is known not to run: records it as starting before its
// program can run, lets it go, and records it as running once it does.
int StartAndRecord(const Job &job, const char *path, int *lock) {
    StartingJob starting;
    Record record;

    if (!ForkJob(job, JobEnvironment(job), *lock, &starting)) {
        CloseStartingJob(&starting);
        return kExitFailed;
    }
    record.state = kJobStarting;
    record.pid = starting.process.pid;
    record.group = starting.process.group;
    record.session = starting.process.session;
    record.startTime = starting.process.startTime;
    char resolved[PATH_MAX];
    record.descriptionPath = realpath(path, resolved) != NULL ? resolved : path;
    if (!WriteRecord(kStateDir, job.label, record)) {
        int err = errno;
        // Closing the go-ahead unwritten ends the job before it runs anything.
        CloseStartingJob(&starting);
        Fail("%s: cannot record the job in %s: %s", job.label.c_str(), kStateDir, strerror(err));
        return kExitFailed;
    }
    // The record names the job now: the lock is not needed while its program
    // starts (which may block, opening a FIFO say), and others may proceed.
    SysCloseOwned(lock);
    int jobErr = ReleaseJob(&starting);
    CloseStartingJob(&starting);

    int result;
    *lock = OpenStateDir(true, true, &result);
    if (*lock < 0) return result;
    Record now;
    std::string damage;
    bool stillOurs = ReadRecord(kStateDir, job.label, &now, &damage) == kRecordValid &&
                     now.pid == record.pid && now.startTime == record.startTime;
    bool runs = LiveProcessOf(record) > 0;
    if (!stillOurs) {
        Fail("%s: unloaded while it was starting", job.label.c_str());
        return kExitFailed;
    }
    if (jobErr != 0 || !runs) {
        if (runs) (void)SignalAndWait(record, SIGKILL, 200);
        (void)RemoveRecord(kStateDir, job.label);
        if (jobErr > 0) {
            Fail("%s: cannot start %s: %s", job.label.c_str(), job.program.c_str(),
                 strerror(jobErr));
        } else {
            Fail("%s: the job ended at once", job.label.c_str());
        }
        return kExitFailed;
    }
    record.state = kJobRunning;
    // Should this fail, the record still says "starting" with a live process,
    // which counts as loaded all the same.
    (void)WriteRecord(kStateDir, job.label, record);
    return kExitOK;
}

int Load(const char *path) {
    Job job;
    Record record;
    pid_t live = 0;
    std::string note;
    int result;
    if (!MayChangeJobs("load")) return kExitNotPermitted;
    result = ReadJob(path, &job);
    if (result != kExitOK) return result;
    int lock = OpenStateDir(true, true, &result);
    if (lock < 0) return result;
    switch (FindJob(job, path, &record, &live, &note)) {
        case kFindingFailed:
            result = kExitFailed;
            break;
        case kLoaded:
            Fail("%s: already loaded (process %d)%s%s", job.label.c_str(), (int)live,
                 note.empty() ? "" : "; ", note.c_str());
            result = kExitAlreadyLoaded;
            break;
        case kNotLoaded:
        case kLoadedEnded:
            PrintNote(job, note);
            result = StartAndRecord(job, path, &lock);
            break;
    }
    SysCloseOwned(&lock);
    return result;
}

// Under the lock: stops the job whole and forgets it. path is its
// description (used only to repair a record), "" when unknown.
int StopAndForget(const Job &job, const char *path) {
    Record record;
    pid_t live = 0;
    std::string note;
    int result;
    int lock = OpenStateDir(true, true, &result);
    if (lock < 0) return result;
    result = kExitFailed;
    switch (FindJob(job, path, &record, &live, &note)) {
        case kFindingFailed:
            break;
        case kNotLoaded:
            Fail("%s: not loaded%s%s", job.label.c_str(), note.empty() ? "" : "; ", note.c_str());
            result = kExitNotLoaded;
            break;
        case kLoaded:
            PrintNote(job, note);
            // Said before the first signal: should this program be killed
            // now, the job counts as loaded while anything of it runs, and
            // as unloaded once nothing does.
            record.state = kJobStopping;
            (void)WriteRecord(kStateDir, job.label, record);
            if (!SignalAndWait(record, SIGTERM, 500) && !SignalAndWait(record, SIGKILL, 200)) {
                Fail("%s: process %d did not stop", job.label.c_str(), (int)live);
                break;
            }
            [[fallthrough]];
        case kLoadedEnded:
            if (!RemoveRecord(kStateDir, job.label)) {
                Fail("%s: cannot forget the job: %s", job.label.c_str(), strerror(errno));
            } else {
                result = kExitOK;
            }
            break;
    }
    SysCloseOwned(&lock);
    return result;
}

int Unload(const char *path) {
    Job job;
    if (!MayChangeJobs("unload")) return kExitNotPermitted;
    int result = ReadJob(path, &job);
    if (result != kExitOK) return result;
    return StopAndForget(job, path);
}

// By label alone: a job whose description was deleted or edited after it was
// loaded can still be stopped (the package's removal stops every job so).
int Remove(const char *label) {
    if (!MayChangeJobs("remove")) return kExitNotPermitted;
    if (!IsValidLabel(label)) {
        Fail("%s: not a valid label", label);
        return kExitUsage;
    }
    Job job;
    job.label = label;
    return StopAndForget(job, "");
}

// One job's line, or its record's damage (false, line printed). Readers
// never repair: that takes root and the lock (load or unload do it).
bool PrintJob(const std::string &label, bool *printed) {
    Record record;
    std::string damage;
    *printed = false;
    switch (ReadRecord(kStateDir, label, &record, &damage)) {
        case kRecordAbsent:
            return true;
        case kRecordDamaged:
            Fail(
                "%s: the record %s is damaged (%s): whether it runs is unknown until root runs "
                "'launchctl load' or 'launchctl unload' for it, which repairs the record",
                label.c_str(), RecordPath(kStateDir, label).c_str(), damage.c_str());
            return false;
        case kRecordValid:
            break;
    }
    pid_t live = LiveProcessOf(record);
    if (live > 0) {
        printf("%d\t-\t%s\n", (int)live, label.c_str());
        *printed = true;
    } else if (record.state == kJobRunning) {
        printf("-\t-\t%s\n", label.c_str());  // loaded, but its process has ended
        *printed = true;
    }
    // Otherwise a start or stop that never finished: not loaded.
    return true;
}

// Every recorded job, or only `only` (kExitNotLoaded when it is not).
int List(const char *only) {
    int result;
    std::vector<std::string> labels;
    int dirFD = OpenStateDir(false, false, &result);
    if (dirFD < 0 && result != kExitOK) return result;
    if (dirFD >= 0) {
        DIR *dir = fdopendir(dirFD);
        if (dir == NULL) SysCloseOwned(&dirFD);
        for (struct dirent *entry; dir != NULL && (entry = readdir(dir)) != NULL;) {
            std::string name = entry->d_name;
            if (IsValidLabel(name)) labels.push_back(name);
        }
        if (dir != NULL) closedir(dir);
    }
    std::sort(labels.begin(), labels.end());
    result = kExitOK;
    printf("PID\tStatus\tLabel\n");
    bool printed = false;
    if (only != NULL) {
        if (!IsValidLabel(only)) {
            result = kExitNotLoaded;
        } else if (!PrintJob(only, &printed)) {
            result = kExitFailed;
        } else if (!printed) {
            result = kExitNotLoaded;
        }
    } else {
        for (const std::string &label : labels) {
            if (!PrintJob(label, &printed)) result = kExitFailed;
        }
    }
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
    (void)SysSetSoftLimit(RLIMIT_DATA, RLIM_INFINITY);
    if (argc == 3 && strcmp(argv[1], "load") == 0) return Load(argv[2]);
    if (argc == 3 && strcmp(argv[1], "unload") == 0) return Unload(argv[2]);
    if (argc == 3 && strcmp(argv[1], "remove") == 0) return Remove(argv[2]);
    if (argc == 2 && strcmp(argv[1], "list") == 0) return List(NULL);
    if (argc == 3 && strcmp(argv[1], "list") == 0) return List(argv[2]);
    Usage();
    return kExitUsage;
}
