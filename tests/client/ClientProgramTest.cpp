// The tessaline program as a person runs it: its help, its usage errors, and
// the two Status lines it prints, against fake tools and against the real
// tool (run as root, and installed set-user-ID root and run by an
// unprivileged user).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ProgramRun.h"

namespace {

const char *const kTestUser = "tessaline-client";

std::string Client() {
    return std::string(CLIENT_PROGRAM);
}

TEST(ClientProgramTest, HelpExplainsTheCommandsAndTheOutput) {
    ProgramRun run = RunShell(Client() + " --help");
    EXPECT_EQ(run.exitCode, 0);
    for (const char *text :
         {"tessaline [--tool PATH] load NAME", "unload NAME", "--tool PATH",
          "/Library/LaunchDaemons/NAME.plist", "transport:", "command:", "Exit status"}) {
        EXPECT_NE(run.output.find(text), std::string::npos) << text;
    }
}

TEST(ClientProgramTest, UsageErrorsExitWith2AndSendNothing) {
    for (const char *arguments : {"", "load", "start demo", "load a b", "--bogus load demo",
                                  "--tool", "--tool= load demo"}) {
        SCOPED_TRACE(arguments);
        ProgramRun run = RunShell("FAKE_TOOL_MODE=record FAKE_TOOL_RECORD=/dev/full " + Client() +
                                  " --tool " FAKE_TOOL " " + arguments + " 2>&1");
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.output.find("tessaline --help"), std::string::npos);
    }
}

struct OutputRow {
    const char *mode;
    const char *errorNumber;
    int exitCode;
    const char *transportLine;
    const char *commandLine;
};

TEST(ClientProgramTest, PrintsBothStatusesWithNameAndMeaning) {
    const OutputRow rows[] = {
        {"record", "0", 0, "transport: 0 noErr: success", "command:   0 noErr: success"},
        {"record", "-60006", 1, "transport: 0 noErr: success",
         "command:   -60006 errAuthorizationCanceled: the authentication was cancelled"},
        {"exit2", "0", 1,
         "transport: 5362 kToolErrDenied: ", "command:   (no answer from the tool)"},
        {"silent-exit0", "0", 1, "transport: 32 EPIPE: ", "command:   (no answer from the tool)"},
    };
    for (const OutputRow &row : rows) {
        SCOPED_TRACE(row.mode);
        ProgramRun run = RunShell(std::string("FAKE_TOOL_MODE=") + row.mode +
                                  " FAKE_TOOL_RECORD=/dev/null FAKE_TOOL_ERROR=" + row.errorNumber +
                                  " " + Client() + " --tool " FAKE_TOOL " load demo");
        EXPECT_EQ(run.exitCode, row.exitCode) << run.output;
        EXPECT_NE(run.output.find(row.transportLine), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(row.commandLine), std::string::npos) << run.output;
    }
}

// The real tool refuses a name holding "/" before asking for any right, so
// these runs start nothing and prompt for nothing.
TEST(ClientProgramTest, RealToolAnswersARequestRunAsRoot) {
    ProgramRun run = RunShell(Client() + " --tool " REAL_TOOL " load a/b 2>&1");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("transport: 0 noErr: success"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("command:   -50 paramErr: "), std::string::npos) << run.output;
}

TEST(ClientProgramTest, RealSetUIDToolAnswersAnUnprivilegedUser) {
    ASSERT_EQ(RunShell(std::string("id -u ") + kTestUser + " >/dev/null 2>&1 || useradd -M -r " +
                       kTestUser)
                  .exitCode,
              0);
    char folder[] = "/tmp/tessaline-client-suid.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    chmod(folder, 0755);
    std::string tool = std::string(folder) + "/QuarnHelperTool";
    ASSERT_EQ(RunShell("cp " REAL_TOOL " " + tool + " && chown root:root " + tool +
                       " && chmod 4555 " + tool)
                  .exitCode,
              0);

    ProgramRun run =
        RunShell(std::string("setpriv --reuid=") + kTestUser + " --regid=" + kTestUser +
                 " --init-groups " + Client() + " --tool " + tool + " unload ../x 2>&1");

    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("transport: 0 noErr: success"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("command:   -50 paramErr: "), std::string::npos) << run.output;
    unlink(tool.c_str());
    rmdir(folder);
}

}  // namespace
