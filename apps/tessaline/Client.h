// The tessaline client's parts, shared between its files. One concern per
// file: main.cpp (command line and the table of subcommands),
// DaemonCommand.cpp (load and unload through the helper tool),
// DaemonStatus.cpp (status, without privilege), Explain.cpp (a plain sentence
// for a failure) and UserCopy.cpp (removing a per-user copy whose repair
// failed). The tool's standard error is collected by the library
// (TrelSecToolDiagnostics.h).
#pragma once

#include <stddef.h>

#include <string>

#include "Status.h"

// The client's exit codes, documented in --help and in tessaline(1).
enum ClientExit {
    kExitOK = 0,             // done; for status: the daemon is loaded
    kExitFailed = 1,         // the daemon command failed (sudo or launchctl said why)
    kExitUsage = 2,          // the command line was wrong; nothing was sent
    kExitNotLoaded = 3,      // status: the daemon is not loaded
    kExitNotAuthorized = 4,  // the right was refused, cancelled, or could not be asked for
    kExitToolProblem = 5,    // the helper tool is missing, could not start, or failed
};

struct ClientOptions {
    const char *toolPath;  // NULL: the installed tool
    bool verbose;          // show the tool's lines and both Statuses
};

// Subcommands: each gets the options and its operand (NULL when none was
// given) and returns the process's exit code.
int RunLoad(const ClientOptions *options, const char *name);
int RunUnload(const ClientOptions *options, const char *name);
int RunStatus(const ClientOptions *options, const char *name);

// True for a daemon name the tool accepts: not empty, no "/".
bool IsDaemonName(const char *name);

// ---- SetUIDCheck.cpp --------------------------------------------------------------------
// kExitOK when a set-user-ID start of the tool at toolPath can give it root:
// this process may gain privileges (no no_new_privs), and the tool's file
// system honours set-user-ID (not nosuid). Otherwise prints the one sentence
// that says why not and names socket mode, and returns kExitToolProblem.
int CheckSetUIDPossibleForProcess(const char *toolPath);
int CheckSetUIDPossibleForFile(const char *toolPath);

// ---- Explain.cpp -----------------------------------------------------------------------
enum FailureStage {
    kStageSetUp,     // in the client, before the tool ran
    kStageExchange,  // running the tool and reading its answer
    kStageCommand,   // the command's own Status, from a well-formed answer
};
struct FailureReport {
    FailureStage stage;
    const char *word;      // "load", "unload" or "status"
    const char *name;      // the daemon's name
    const char *toolPath;  // "" when not known
    OSStatus status;
    int exitCode;      // the privileged command's, -1 when none
    bool copyRemoved;  // an unrepaired per-user copy was removed
};
// Prints the failure's sentence and then its Status (name, number, meaning)
// to standard error, and returns the exit code it maps to.
int ReportFailure(const FailureReport *report);
// "tessaline: Status N NAME: meaning" with " (exit code C)" when exitCode >= 0.
void PrintStatusLine(OSStatus status, int exitCode);

// ---- UserCopy.cpp ----------------------------------------------------------------------
// What existed of the per-user copy's folders before this run, so that a copy
// this run installed, and whose repair then failed, leaves nothing behind.
struct UserCopySnapshot {
    bool taken;
    bool toolExisted;
    std::string appSupport;         // "" when the folder did not exist
    std::string home;               // the user's home folder
    std::string homeEntriesBefore;  // "\n"-separated names, when appSupport was ""
    bool subFolderExisted;
};
void TakeUserCopySnapshot(UserCopySnapshot *snapshot);
// True when path is a valid (repaired) copy: root-owned, set-user-ID 04555.
bool IsValidToolCopy(const char *path);
// When toolPath is not valid: removes it and every folder this run made for
// it. Returns true when it removed the copy.
bool RemoveUnrepairedUserCopy(const UserCopySnapshot *snapshot, const char *toolPath);
