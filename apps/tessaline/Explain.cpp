// One plain sentence for each way a request can fail: what happened and what
// to do, then the Status as the tool reported it (name, number, meaning).
// The sentences are the client's; the Status meanings come from the one
// table in common/StatusList.h.
#include <stdio.h>
#include <string.h>

#include <string>

#include "Client.h"

namespace {

// launchctl's exit codes (see its header) and what they mean to a person.
struct LaunchctlFailure {
    int exitCode;
    const char *sentence;  // %s: the daemon's name
};
const LaunchctlFailure kLaunchctlFailures[] = {
    {3, "there is no daemon description /Library/LaunchDaemons/%s.plist: check the name"},
    {4, "the description /Library/LaunchDaemons/%s.plist is not valid: fix or replace it"},
    {5, "the daemon %s is already loaded: unload it first to restart it"},
    {6, "the daemon %s is not loaded, so there is nothing to unload"},
    {7, "launchctl did not run as root: check the sudo configuration"},
};

struct Sentence {
    OSStatus status;
    int exit;
    const char *sentence;  // %s: the daemon's name, or the tool's path (kToolPath)
    bool namesTool;
};
const Sentence kSentences[] = {
    {paramErr, kExitUsage, "the daemon name may not be empty or contain '/'", false},
    {errAuthorizationDenied, kExitNotAuthorized,
     "you are not allowed to do this: you are not an administrator on this machine, the "
     "password was wrong, the password dialog was closed, or the policy file denies it",
     false},
    {errAuthorizationCanceled, kExitNotAuthorized,
     "authentication was cancelled, so nothing was done", false},
    {errAuthorizationInteractionNotAllowed, kExitNotAuthorized,
     "nobody could ask for your password: there is no terminal (run tessaline from a "
     "terminal, in the foreground) and no desktop password dialog (polkit agent) is running",
     false},
    {kDaemonErrCommandKilled, kExitFailed,
     "sudo or launchctl was killed before it finished: check with 'tessaline status %s'", false},
    {kDaemonErrCommandFailed, kExitFailed, "sudo or launchctl failed: see its message above",
     false},
    {kToolErrBadRequest, kExitToolProblem,
     "the helper tool at %s refused the request: is it the tool this client belongs to?", true},
    {kToolErrDenied, kExitNotAuthorized,
     "the helper tool at %s was refused the right to repair itself (an administrator's password "
     "is needed once, to install its privileged copy)",
     true},
    {kToolErrCanceled, kExitNotAuthorized,
     "the helper tool's repair was cancelled, so nothing was done", false},
    {kToolErrFailed, kExitToolProblem,
     "the helper tool at %s failed or could not be started: run with --verbose to see its lines",
     true},
    {EPIPE, kExitToolProblem, "the helper tool at %s ended without answering", true},
    {kToolErrUnsuitableFolder, kExitToolProblem,
     "your home folder's volume ignores ownership or set-user-ID, so the helper tool cannot be "
     "installed there: ask an administrator to install it system-wide",
     false},
};

// The sentence with its one "%s" replaced by value (the sentences are data,
// not format strings).
std::string Fill(const char *sentence, const char *value) {
    std::string text = sentence;
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace

int ReportFailure(const FailureReport *report) {
    std::string sentence =
        std::string("could not ") + report->word + " " + report->name + ": the request failed";
    int exit = kExitFailed;
    const char *name = StatusName(report->status);

    for (const Sentence &row : kSentences) {
        if (row.status != report->status) continue;
        exit = row.exit;
        sentence = Fill(row.sentence, row.namesTool ? report->toolPath : report->name);
    }
    if (report->status == kDaemonErrCommandFailed) {
        for (const LaunchctlFailure &row : kLaunchctlFailures) {
            if (row.exitCode == report->exitCode) sentence = Fill(row.sentence, report->name);
        }
    }
    fprintf(stderr, "tessaline: %s.\n", sentence.c_str());
    if (report->copyRemoved) {
        fprintf(stderr, "tessaline: the unrepaired copy at %s was removed.\n", report->toolPath);
    }
    fprintf(stderr, "tessaline: Status %d %s: %s", (int)report->status,
            name != NULL ? name : "(unnamed)", StatusMeaning(report->status));
    if (report->exitCode >= 0) fprintf(stderr, " (exit code %d)", report->exitCode);
    fprintf(stderr, "\n");
    return exit;
}
