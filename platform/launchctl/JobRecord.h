// The launchctl stand-in's records of loaded jobs, and what the kernel says
// about the processes they name. One file per label in the state folder:
//
//   launchctl job record 1
//   state starting|running|stopping
//   pid N            the job's first process
//   group N          its process group (the job leads it: the same number)
//   session N        its session (made for it; no other job shares it)
//   start N          the kernel's start time of pid (field 22 of stat)
//   description PATH the job description it was loaded from
//   check HEX        FNV-1a (64 bits) of every line above
//
// A record is written whole (a temporary file beside it, then rename), so a
// reader never needs a lock: it sees the old record or the new one. The check
// line catches a record changed or damaged by anything but this program.
//
// What the states mean, whatever became of the processes:
//   starting  written before the job's program is executed. With a live
//             process the job is loaded; with none, the load never finished
//             (launchctl was killed, or the program could not start) and
//             nothing is loaded.
//   running   the load finished. With no live process the job is loaded but
//             has ended, as with launchd.
//   stopping  written before unload signals the job. With a live process the
//             job is still loaded; with none, the unload is done.
#pragma once

#include <sys/types.h>

#include <string>

enum JobState { kJobStarting, kJobRunning, kJobStopping };

struct Record {
    JobState state = kJobStarting;
    pid_t pid = -1;
    pid_t group = -1;
    pid_t session = -1;
    unsigned long long startTime = 0;
    std::string descriptionPath;
};

enum RecordRead { kRecordAbsent, kRecordValid, kRecordDamaged };

// The record of label in stateDir. kRecordDamaged comes with what is wrong
// ("cut short", "a folder", ...) in *damage.
RecordRead ReadRecord(const char *stateDir, const std::string &label, Record *record,
                      std::string *damage);

// Replaces the record of label, durably; false with errno set.
bool WriteRecord(const char *stateDir, const std::string &label, const Record &record);

// Removes whatever stands at the record's name (a file, a link, an empty
// folder); true when nothing is left there.
bool RemoveRecord(const char *stateDir, const std::string &label);

std::string RecordPath(const char *stateDir, const std::string &label);

// What the kernel says of one live process (a zombie counts as ended).
struct ProcessInfo {
    pid_t pid = -1;
    pid_t group = -1;
    pid_t session = -1;
    unsigned long long startTime = 0;
};
bool ReadProcessInfo(pid_t pid, ProcessInfo *info);

// A live process of the recorded job: its first process while that is the
// one recorded (same pid and start time), otherwise the oldest process still
// in its process group and session that started no earlier; 0 when none.
pid_t LiveProcessOf(const Record &record);

// The environment entry every job gets, naming its label, so that a job
// whose record was lost or damaged can be found again (by root, who alone may
// read another user's environment).
extern const char *const kJobLabelVariable;

// The job of label found among the running processes: a process group leader
// that is not a session leader (the shape this program starts jobs in), owned
// by uid (the job's user), whose environment names label. The oldest such
// process; false when there is none.
bool FindRunningJob(const std::string &label, uid_t uid, ProcessInfo *job);
