// The tessaline program as a person runs it: its help, version and usage
// errors, a quiet success, and each failure's sentence and Status, against
// fake tools and against the real tool (run as root, and installed
// set-user-ID root and run by an unprivileged user).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "ProgramRun.h"
#include "TestNamespace.h"

namespace {

// Runs the client through the shell and judges it by exit code, standard output and standard
// error. Most tests go through RunSplit, which adds environment settings in front of the command
// and catches standard error in a temporary file. Fake-tool rows steer the tool through FAKE_TOOL_
// variables, so each outcome can be produced at will. The last two tests use the real tool with a
// daemon name it refuses, the second after installing a set-user-ID copy that an unprivileged
// account runs.
const char *const kTestUser = "tessaline-client";

std::string Client() {
    return std::string(CLIENT_PROGRAM);
}

// Runs the client with its standard output and standard error apart.
struct SplitRun {
    int exitCode;
    std::string out;
    std::string err;
};

// The environment text becomes assignments in front of the command, so the settings reach only
// this run of the client and the tool it starts. An empty text is fine.
SplitRun RunSplit(const std::string &environment, const std::string &arguments) {
    char errPath[] = "/tmp/tessaline-client-err.XXXXXX";
    int fd = mkstemp(errPath);
    SplitRun split = {-1, "", ""};
    // Without a temporary file nothing is run, and the exit code stays -1, which matches none of
    // the expected codes.
    if (fd < 0) return split;
    // Only the unique name is needed; the shell opens the file again for its redirection.
    close(fd);
    ProgramRun run = RunShell(environment + " " + Client() + " " + arguments + " 2>" + errPath);
    split.exitCode = run.exitCode;
    split.out = run.output;
    // Read back once the client has ended, and before the file is removed.
    split.err = RunShell(std::string("cat ") + errPath).output;
    unlink(errPath);
    return split;
}

// Looks for key phrases rather than the whole text, so the help can be reworded around them. Both
// spellings of the option must give the same help and exit with 0.
TEST(ClientProgramTest, HelpAndVersion) {
    for (const char *option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        ProgramRun run = RunShell(Client() + " " + option);
        EXPECT_EQ(run.exitCode, 0);
        for (const char *text :
             {"tessaline [OPTIONS] load NAME", "unload NAME", "status NAME", "--tool PATH",
              "--verbose", "--version", "/Library/LaunchDaemons/NAME.plist", "Exit status",
              "  3  status: the daemon is not loaded", "tessaline(1)"}) {
            EXPECT_NE(run.output.find(text), std::string::npos) << text;
        }
    }
    ProgramRun version = RunShell(Client() + " --version");
    EXPECT_EQ(version.exitCode, 0);
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with "tessaline ".
    EXPECT_EQ(version.output.rfind("tessaline ", 0), 0u) << version.output;
    // Exactly one line break means the version takes one line and ends it.
    EXPECT_EQ(std::count(version.output.begin(), version.output.end(), '\n'), 1);
}

struct UsageRow {
    const char *arguments;
    const char *message;
};

TEST(ClientProgramTest, UsageErrorsExitWith2SayWhyAndSendNothing) {
    // In "--tool load demo", load must not be swallowed as the tool's path; the complaint is about
    // the missing path, not about an unknown command demo. An empty value after "--tool=" counts
    // as missing too.
    const UsageRow rows[] = {
        {"", "no command given"},
        {"load", "load needs a NAME"},
        {"start demo", "unknown command start"},
        {"load a b", "too many arguments"},
        {"--bogus load demo", "unknown option --bogus"},
        {"--tool", "--tool needs the path of a helper tool"},
        {"--tool load demo", "--tool needs the path of a helper tool"},
        {"--tool= load demo", "--tool needs the path of a helper tool"},
    };
    for (const UsageRow &row : rows) {
        SCOPED_TRACE(row.arguments);
        // A recording that cannot be written fails the fake: nothing may run.
        SplitRun run = RunSplit("FAKE_TOOL_MODE=record FAKE_TOOL_RECORD=/dev/full",
                                std::string("--tool " FAKE_TOOL " ") + row.arguments);
        EXPECT_EQ(run.exitCode, 2);
        // Usage errors go to standard error alone, so a script that captures standard output gets
        // nothing.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("tessaline --help"), std::string::npos) << run.err;
    }
}

// One run of the client and what it should leave behind. Standard output is compared whole, while
// sentence and statusLine are pieces searched for in standard error.
struct OutcomeRow {
    const char *name;
    const char *environment;
    int exitCode;
    const char *out;         // all of standard output
    const char *sentence;    // "" when standard error must be empty
    const char *statusLine;  // follows the sentence
};

// Shared by the rows whose answer arrives but can't be read. Their Status differs with the way
// reading failed, but the sentence must stay the same.
const char *const kMalformed = "tessaline: the helper tool at " FAKE_TOOL
                               " gave an answer that could not be read (it was "
                               "malformed)";

// Quiet on success: one line, none of the tool's lines. On failure: the
// tool's lines first, then one sentence, then the Status with its name.
TEST(ClientProgramTest, QuietSuccessAndOneSentencePerFailure) {
    // The exit codes form groups: 4 when the right was refused or could not be obtained, 1 when
    // the tool's command failed or was killed, and 5 when the tool gave no usable answer. Only
    // success prints to standard output.
    const OutcomeRow rows[] = {
        {"success", "FAKE_TOOL_MODE=record FAKE_TOOL_ERROR=0", 0, "loaded demo\n", "", ""},
        {"cancelled", "FAKE_TOOL_MODE=record FAKE_TOOL_ERROR=-60006", 4, "",
         "tessaline: authentication was cancelled, so nothing was done.\n",
         "tessaline: Status -60006 errAuthorizationCanceled: "},
        {"denied", "FAKE_TOOL_MODE=record FAKE_TOOL_ERROR=-60005", 4, "",
         "you are not an administrator on this machine",
         "tessaline: Status -60005 errAuthorizationDenied: "},
        {"no terminal", "FAKE_TOOL_MODE=record FAKE_TOOL_ERROR=-60007", 4, "",
         "nobody could ask for your password: there is no terminal",
         "tessaline: Status -60007 errAuthorizationInteractionNotAllowed: "},
        {"launchctl: no such description",
         "FAKE_TOOL_MODE=record FAKE_TOOL_ERROR=5380 FAKE_TOOL_EXIT_CODE=3", 1, "",
         "there is no daemon description /Library/LaunchDaemons/demo.plist",
         "tessaline: Status 5380 kDaemonErrCommandFailed: "},
        {"launchctl: already loaded",
         "FAKE_TOOL_MODE=record FAKE_TOOL_ERROR=5380 FAKE_TOOL_EXIT_CODE=5", 1, "",
         "the daemon demo is already loaded", "(exit code 5)"},
        {"sudo killed", "FAKE_TOOL_MODE=record FAKE_TOOL_ERROR=5381 FAKE_TOOL_EXIT_CODE=137", 1, "",
         "was killed before it finished", "tessaline: Status 5381 kDaemonErrCommandKilled: "},
        {"tool exits 2", "FAKE_TOOL_MODE=exit2", 4, "", "was refused the right to repair itself",
         "tessaline: Status 5362 kToolErrDenied: "},
        {"tool answers nothing", "FAKE_TOOL_MODE=silent-exit0", 5, "", "ended without answering",
         "tessaline: Status 32 EPIPE: "},
        // An answer that cannot be read is the tool's fault, whatever number
        // the exchange gives: never a sentence about the daemon's name.
        {"answer too long", "FAKE_TOOL_MODE=answer-huge", 5, "", kMalformed,
         "tessaline: Status -108 memFullErr: "},
        {"answer not a dictionary", "FAKE_TOOL_MODE=answer-array", 5, "", kMalformed,
         "tessaline: Status -50 paramErr: "},
        {"answer not a property list", "FAKE_TOOL_MODE=answer-text", 5, "", kMalformed,
         "tessaline: Status -4960 coreFoundationUnknownErr: "},
        {"answer's descriptor missing", "FAKE_TOOL_MODE=answer-no-fd", 5, "", kMalformed,
         "tessaline: Status 22 EINVAL: "},
    };
    for (const OutcomeRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The record goes to /dev/null, so recording succeeds without leaving a file. The single
        // quotes keep the three words together as one value in the shell.
        std::string environment = std::string(row.environment) +
                                  " FAKE_TOOL_RECORD=/dev/null FAKE_TOOL_STDERR='tool says hello'";
        SplitRun run = RunSplit(environment, "--tool " FAKE_TOOL " load demo");
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
        EXPECT_EQ(run.out, row.out);
        // The fake writes its line in this row too, so an empty standard error proves that the
        // client held it back.
        if (row.sentence[0] == 0) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        // A line that is missing gives npos, the largest size_t, so the order check below fails by
        // itself for the tool's line. Sentence and status need their own checks, because npos
        // there could pass as "later".
        size_t toolLine = run.err.find("tool says hello\n");
        size_t sentence = run.err.find(row.sentence);
        size_t status = run.err.find(row.statusLine);
        EXPECT_NE(sentence, std::string::npos) << run.err;
        EXPECT_NE(status, std::string::npos) << run.err;
        EXPECT_LT(toolLine, sentence) << run.err;
        EXPECT_LT(sentence, status) << run.err;
        // These failures have sentences of their own, so neither the general wording nor the one
        // about a bad name may appear.
        EXPECT_EQ(run.err.find("the request failed"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("daemon name"), std::string::npos) << run.err;
    }
}

TEST(ClientProgramTest, VerboseShowsTheToolsLinesAndBothStatuses) {
    // The same kind of successful run as above, but with --verbose the tool's line is let through.
    // Standard output keeps its single line, so the extra detail does not disturb a script reading
    // it.
    SplitRun run = RunSplit(
        "FAKE_TOOL_MODE=record FAKE_TOOL_RECORD=/dev/null FAKE_TOOL_STDERR='tool says hello'",
        "--verbose --tool " FAKE_TOOL " unload demo");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "unloaded demo\n");
    // The exchange with the tool and the command it ran report separate statuses, and both are
    // shown even when both are 0.
    for (const char *text : {"tessaline: unload \"demo\" through " FAKE_TOOL, "tool says hello\n",
                             "transport: 0 noErr: success\n", "command:   0 noErr: success\n"}) {
        EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
    }
}

// A missing or unrunnable tool is named plainly, never as "exit code 4",
// followed by its Status as every failure is.
TEST(ClientProgramTest, MissingToolIsReportedPlainly) {
    // The second path exists but is a directory, which cannot be executed even by root; that gives
    // EACCES where the first gives ENOENT.
    struct {
        const char *path;
        const char *sentence;
    } const rows[] = {
        {"/nonexistent/QuarnHelperTool",
         "tessaline: the tool was not found at /nonexistent/QuarnHelperTool.\n"
         "tessaline: Status 2 ENOENT: No such file or directory\n"},
        {"/etc",
         "tessaline: the tool at /etc is not a program you may run.\n"
         "tessaline: Status 13 EACCES: Permission denied\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        SplitRun run = RunSplit("", std::string("--tool ") + row.path + " load demo");
        EXPECT_EQ(run.exitCode, 5);
        // Compares the whole of standard error, so an additional line would fail the test as well.
        EXPECT_EQ(run.err, row.sentence);
    }
}

// The real tool refuses a name holding "/" before asking for any right, so
// these runs start nothing and prompt for nothing.
TEST(ClientProgramTest, RealToolAnswersARequestRunAsRoot) {
    // The name a/b passes the client's own argument checks and is turned down by the tool, so
    // getting this answer shows that a request and its reply made the full trip.
    SplitRun run = RunSplit("", "--tool " REAL_TOOL " load a/b");
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tessaline: the daemon name may not be empty or contain '/'.\n"
              "tessaline: Status -50 paramErr: a parameter was not valid (the request was "
              "malformed)\n");
}

TEST(ClientProgramTest, RealSetUIDToolAnswersAnUnprivilegedUser) {
    // Creates the account only when id does not find it, so repeated runs work. It is a system
    // account without a home folder. Adding a user changes the machine, hence the command goes
    // through OnlyInTestNamespace.
    ASSERT_EQ(RunShell(OnlyInTestNamespace(std::string("id -u ") + kTestUser +
                                           " >/dev/null 2>&1 || useradd -M -r " + kTestUser))
                  .exitCode,
              0);
    char folder[] = "/tmp/tessaline-client-suid.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // mkdtemp makes a folder only its owner can enter, so it has to be opened up before the other
    // user can reach the tool inside.
    chmod(folder, 0755);
    std::string tool = std::string(folder) + "/QuarnHelperTool";
    // Ownership is set before the mode because chown can clear the set-user-ID bit. Mode 4555 is
    // that bit plus read and execute for everyone, so the copy runs as root whoever starts it.
    ASSERT_EQ(RunShell("cp " REAL_TOOL " " + tool + " && chown root:root " + tool +
                       " && chmod 4555 " + tool)
                  .exitCode,
              0);

    // setpriv drops to the test user and its groups before the client starts, so root rights can
    // come only from the tool's own mode. The two output streams are joined here, and the checks
    // below search the combined text.
    ProgramRun run =
        RunShell(std::string("setpriv --reuid=") + kTestUser + " --regid=" + kTestUser +
                 " --init-groups " + Client() + " --tool " + tool + " unload ../x 2>&1");

    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("may not be empty or contain '/'"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Status -50 paramErr: "), std::string::npos) << run.output;
    // The tool goes first, since rmdir removes only an empty folder.
    unlink(tool.c_str());
    rmdir(folder);
}

}  // namespace
