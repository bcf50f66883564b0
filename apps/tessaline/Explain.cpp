// One plain sentence for each way a request can fail: what happened and what
// to do, then the Status as the tool reported it (name, number, meaning).
// The sentences are the client's; the Status meanings come from the one
// table in common/StatusList.h.
#include <errno.h>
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

// Which stage a sentence belongs to. The same number means different things:
// paramErr from the command is a name the tool refused, from the exchange an
// answer that was not a dictionary.
enum Source { kFromCommand, kFromExchange, kFromEither };

bool SourceMatches(Source source, FailureStage stage) {
    if (source == kFromCommand) return stage == kStageCommand;
    if (source == kFromExchange) return stage == kStageExchange;
    return true;
}

struct Sentence {
    OSStatus status;
    Source source;
    int exit;
    const char *sentence;  // %s: the daemon's name, or the tool's path (kToolPath)
    bool namesTool;
};
const Sentence kSentences[] = {
    {paramErr, kFromCommand, kExitUsage, "the daemon name may not be empty or contain '/'", false},
    {errAuthorizationDenied, kFromEither, kExitNotAuthorized,
     "you are not allowed to do this: you are not an administrator on this machine, the "
     "password was wrong, the password dialog was closed, or the policy file denies it",
     false},
    {errAuthorizationCanceled, kFromEither, kExitNotAuthorized,
     "authentication was cancelled, so nothing was done", false},
    {errAuthorizationInteractionNotAllowed, kFromEither, kExitNotAuthorized,
     "nobody could ask for your password: there is no terminal (run tessaline from a "
     "terminal, in the foreground) and no desktop password dialog (polkit agent) is running",
     false},
    {kDaemonErrCommandKilled, kFromCommand, kExitFailed,
     "sudo or launchctl was killed before it finished: check with 'tessaline status %s'", false},
    {kDaemonErrCommandFailed, kFromCommand, kExitFailed,
     "sudo or launchctl failed: see its message above", false},
    {kToolErrBadRequest, kFromExchange, kExitToolProblem,
     "the helper tool at %s refused the request: is it the tool this client belongs to?", true},
    {kToolErrDenied, kFromExchange, kExitNotAuthorized,
     "the helper tool at %s was refused the right to repair itself (an administrator's password "
     "is needed once, to install its privileged copy)",
     true},
    {kToolErrCanceled, kFromExchange, kExitNotAuthorized,
     "the helper tool's repair was cancelled, so nothing was done", false},
    {kToolErrFailed, kFromExchange, kExitToolProblem,
     "the helper tool at %s failed or could not be started: run with --verbose to see its lines",
     true},
    {EPIPE, kFromExchange, kExitToolProblem, "the helper tool at %s ended without answering", true},
    {kToolErrUnsuitableFolder, kFromEither, kExitToolProblem,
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

// What the exchange gives when the tool's answer arrived but could not be
// read: a length out of range, a body that is not a property list or not a
// dictionary, a descriptor list that does not match what followed.
const OSStatus kMalformedAnswer[] = {paramErr, memFullErr, coreFoundationUnknownErr, kCFQErrBadData,
                                     EINVAL};

}  // namespace

void PrintStatusLine(OSStatus status, int exitCode) {
    const char *name = StatusName(status);
    fprintf(stderr, "tessaline: Status %d %s: %s", (int)status, name != NULL ? name : "(unnamed)",
            StatusMeaning(status));
    if (exitCode >= 0) fprintf(stderr, " (exit code %d)", exitCode);
    fprintf(stderr, "\n");
}

int ReportFailure(const FailureReport *report) {
    std::string sentence =
        std::string("could not ") + report->word + " " + report->name + ": the request failed";
    int exit = kExitFailed;

    if (report->stage == kStageExchange) {
        // The tool's side failed, whatever the number: never a sentence
        // about the daemon or the command.
        exit = kExitToolProblem;
        sentence = Fill("the exchange with the helper tool at %s failed", report->toolPath);
        for (OSStatus status : kMalformedAnswer) {
            if (status != report->status) continue;
            sentence = Fill(
                "the helper tool at %s gave an answer that could not be read (it was malformed): "
                "is it the tool this client belongs to?",
                report->toolPath);
        }
    }
    for (const Sentence &row : kSentences) {
        if (row.status != report->status) continue;
        if (!SourceMatches(row.source, report->stage)) continue;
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
    PrintStatusLine(report->status, report->exitCode);
    return exit;
}
