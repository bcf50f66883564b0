// The policy per user, through real users and groups of the tests' private
// namespace and the real set-user-ID authenticator: who= lines (a user, a
// group by supplementary and by primary membership, names that exist
// nowhere), the first matching line deciding, admin-groups replacing the
// administrators, `tessaline rights` (text and JSON) and check-policy's
// errors and warnings.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AuthTestHarness.h"
#include "TestNamespace.h"

namespace {

using namespace authtest;

// Runs probe and client programs as different real users against policy files written moments
// before, and compares the status, the number of password prompts and the text they print. The
// environment installs the programs and creates the accounts once; the fixture then clears the
// policy, the declared rights and the run directory before each test, so a test starts without
// rules or grants of its own. Within a test the order matters, because a policy file stays in
// force for the runs after it until it is overwritten. Expected places such as ":4" count lines in
// those written files, so adding a line to a policy shifts them.
const std::string kClient = kLibexec + "/tessaline";
const std::string kTool = kLibexec + "/QuarnHelperTool";
const std::string kDriver = kLibexec + "/auth_tool_driver";
// Members of group tsauth-ops (supplementary); tsauth-user's primary group
// is its own, tsauth-user.
const char *const kOps = "tsauth-ops";
const char *const kOpsPassword = "Tsauth-Ops-9";
// This account is created without a password, so the cases that run as it have to be settled
// without a prompt.
const char *const kOp2 = "tsauth-op2";
// Spelled exactly like the user above. In who= the '%' alone tells them apart: "tsauth-ops" is the
// user and "%tsauth-ops" the group.
const char *const kOpsGroup = "tsauth-ops";

// googletest runs this once, before the first test, so the accounts and installed programs are
// shared by all tests here.
class PolicyUserEnvironment : public testing::Environment {
   public:
    void SetUp() override {
        // The tool's mode 4555 carries the set-user-ID bit, which the other two lack.
        SetUpPrivateRoot({{TESSALINE_TEST_CLIENT, kClient, "0755"},
                          {TESSALINE_TEST_TOOL, kTool, "4555"},
                          {TESSALINE_TEST_DRIVER, kDriver, "0755"}},
                         false);
        // Inside the tests' namespace only (its /etc is a private overlay).
        const std::string kMake =
            std::string("getent group ") + kOpsGroup + " >/dev/null || groupadd " + kOpsGroup +
            "; id -u " + kOps + " >/dev/null 2>&1 || { useradd -M -N -g users -s /bin/sh -G " +
            kOpsGroup + " " + kOps + " && echo '" + kOps + ":" + kOpsPassword +
            "' | chpasswd; }; id -u " + kOp2 + " >/dev/null 2>&1 || useradd -M -s /bin/sh -G " +
            kOpsGroup + " " + kOp2;
        // The command creates just what is absent, so it can run again in a namespace that already
        // has the accounts. The group comes first because both useradd calls join it, and -N keeps
        // useradd from trying to make a second group named tsauth-ops. A fatal failure here makes
        // googletest skip the tests.
        ASSERT_EQ(Shell(OnlyInTestNamespace(kMake)), 0) << kMake;
    }
};

// Registered during static initialization, before the tests are run; googletest owns the object
// and deletes it.
testing::Environment *const gEnvironment =
    testing::AddGlobalTestEnvironment(new PolicyUserEnvironment);

// The newline is the Enter key that ends the typed line. The password must not be NULL, since
// std::string cannot be built from it; callers with an optional password test it first.
std::string Line(const char *password) {
    return std::string(password) + "\n";
}

class PolicyUser : public testing::Test {
   protected:
    // Leftover grants or remembered sessions in the run directory could answer a later request
    // without a prompt and upset the prompt counts.
    void SetUp() override {
        // The result is ignored because a test may have left no policy file.
        unlink(kPolicy.c_str());
        // With -f, a pattern that matches nothing is no error, so empty directories pass.
        ASSERT_EQ(Shell("rm -f " + kRightsdir + "/*.conf " + kRundir + "/*"), 0);
    }
};

TEST_F(PolicyUser, WhoLinesDecideForEachUser) {
    WriteFile(kPolicy,
              "test.who deny who=tsauth-ops\n"  // above the group line that also names it
              "test.who allow who=%tsauth-ops\n"
              "test.who authenticate-user\n"
              "test.primary allow who=%tsauth-user\n"
              "test.named allow who=tsauth-admin,tsauth-user\n"
              "test.ghost allow who=nosuchuser,%nosuchgroup\n",
              0644, 0);
    // The flags change the outcome of one rule. For tsauth-user on test.who, "3" allows a prompt
    // and ends in 0 after one password, "2" wants the right but forbids the prompt and gives
    // -60007, and "0" asks for neither and gives -60005. Rows that supply a password yet expect 0
    // prompts show that the refusal came before any question.
    const struct {
        const char *name;
        const char *user;
        const char *right;
        const char *flags;
        const char *password;  // typed at a prompt, when one comes
        const char *status;
        int prompts;
    } kRows[] = {
        {"first matching line decides: deny who=user above the group's allow", kOps, "test.who",
         "3", kOpsPassword, "-60005", 0},
        {"a member of the group", kOp2, "test.who", "3", NULL, "0", 0},
        {"a member of the group, no interaction", kOp2, "test.who", "0", NULL, "0", 0},
        {"a non-member takes the line for everyone", kUser, "test.who", "3", kUserPassword, "0", 1},
        {"a non-member without a grant, not extended", kUser, "test.who", "0", NULL, "-60005", 0},
        {"a non-member without interaction", kUser, "test.who", "2", NULL, "-60007", 0},
        {"primary group membership counts", kUser, "test.primary", "3", NULL, "0", 0},
        {"no line matches: the built-in rule", kOps, "test.primary", "3", kOpsPassword, "-60005",
         0},
        {"a user rule", kUser, "test.named", "3", NULL, "0", 0},
        {"a user rule names nobody else", kOp2, "test.named", "0", NULL, "-60005", 0},
        {"names that exist nowhere match nobody", kUser, "test.ghost", "3", kUserPassword, "-60005",
         0},
    };
    // The plain probe decides in the library; the set-user-ID one with its
    // effective user ID lowered, as the helper tool does.
    for (const std::string &probe : {kProbe, kProbeSuid}) {
        // The rows share one policy and the store is not cleared between them. An authentication
        // in one row must therefore not serve a later one, or the second probe would see no prompt
        // where one is expected.
        for (const auto &row : kRows) {
            std::vector<std::string> argv = {probe};
            if (probe == kProbeSuid) argv.push_back("--lower");
            argv.insert(argv.end(), {"fresh", row.right, row.flags});
            std::vector<std::string> answers;
            if (row.password != NULL) answers.push_back(Line(row.password));
            Result r = RunOnTerminal(row.user, argv, answers);
            EXPECT_EQ(Value(r.out, "status"), row.status) << probe << ": " << row.name << "\n"
                                                          << r.out;
            // The status alone would not tell a refusal made at once from one made after a
            // password was typed.
            EXPECT_EQ(r.prompts, row.prompts) << probe << ": " << row.name << "\n" << r.out;
        }
    }
}

TEST_F(PolicyUser, AdminGroupsReplaceTheAdministrators) {
    // By default tsauth-ops is no administrator and tsauth-admin (sudo) is.
    Result r = RunOnTerminal(kOps, {kProbe, "fresh", "test.admin", "3"}, {Line(kOpsPassword)});
    EXPECT_EQ(Value(r.out, "status"), "-60005") << r.out;
    EXPECT_EQ(r.prompts, 0) << r.out;

    // The list replaces the default groups instead of adding to them, so sudo no longer counts
    // unless it is named.
    WriteFile(kPolicy, "admin-groups tsauth-ops,wheel\n", 0644, 0);
    r = RunOnTerminal(kOps, {kProbe, "fresh", "test.admin", "3"}, {Line(kOpsPassword)});
    EXPECT_EQ(Value(r.out, "status"), "0") << "a group added\n" << r.out;
    // Membership makes the user eligible but grants nothing by itself: the password is still asked
    // for once.
    EXPECT_EQ(r.prompts, 1) << r.out;
    r = RunOnTerminal(kAdmin, {kProbe, "fresh", "test.admin", "3"}, {Line(kAdminPassword)});
    EXPECT_EQ(Value(r.out, "status"), "-60005") << "sudo dropped\n" << r.out;
    EXPECT_EQ(r.prompts, 0) << r.out;
    // The message takes its group names from the policy in force, written with ", " between them
    // where the file has a bare comma.
    EXPECT_NE(r.out.find("Tessaline: tsauth-admin is not an administrator on this machine; ask "
                         "one to add you to one of the groups tsauth-ops, wheel.\n"),
              std::string::npos)
        << r.out;
}

TEST_F(PolicyUser, RightsSaysWhatAppliesToTheCaller) {
    WriteFile(kPolicy,
              "timeout 10\n"
              "test.who deny who=tsauth-ops\n"
              "test.who allow who=%tsauth-ops\n"
              "test.who authenticate-user description=\"run the who test\"\n",
              0644, 0);
    WriteFile(kRightsdir + "/tool.conf",
              "test.declared authenticate-admin backend=terminal description=\"do declared "
              "things\"\n",
              0644, 0);
    // Authenticated once on this terminal: remembered for test.who (a user's
    // right), not for the administrator's one.
    Result r = RunOnTerminal(
        kUser, {"/bin/sh", "-c", kProbe + " fresh test.who 3 >/dev/null && " + kClient + " rights"},
        {Line(kUserPassword)});
    // The client runs only if the probe succeeded, so a zero exit code vouches for both commands.
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("test.who\n"
                         "    description: run the who test\n"
                         "    rule:        authenticate-user (backend auto)\n"
                         "    decided by:  " +
                         kPolicy +
                         ":4\n"
                         "    remembered:  yes, on this terminal session, 10 minutes left\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("test.declared\n"
                         "    description: do declared things\n"
                         "    rule:        authenticate-admin (backend terminal)\n"
                         "    decided by:  " +
                         kRightsdir +
                         "/tool.conf:1\n"
                         "    remembered:  no\n"),
              std::string::npos)
        << r.out;

    // JSON, for each kind of user, read back by a JSON parser.
    const struct {
        // Each expected string is "name rule source remembered|" per right, in the order the
        // client lists them. The last field is Python's False even for tsauth-user, who
        // authenticated above, because these runs have no terminal session to be remembered on.
        const char *user;
        std::string expected;
    } kRows[] = {
        {kOps, "test.who deny " + kPolicy + ":2 False|test.declared authenticate-admin " +
                   kRightsdir + "/tool.conf:1 False|"},
        {kOp2, "test.who allow " + kPolicy + ":3 False|test.declared authenticate-admin " +
                   kRightsdir + "/tool.conf:1 False|"},
        {kUser, "test.who authenticate-user " + kPolicy +
                    ":4 False|test.declared authenticate-admin " + kRightsdir +
                    "/tool.conf:1 False|"},
    };
    for (const auto &row : kRows) {
        int exitCode = -1;
        std::string json = RunWithoutTerminal(row.user, {kClient, "rights", "--json"}, &exitCode);
        EXPECT_EQ(exitCode, 0) << row.user << "\n" << json;
        // mkstemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char path[] = "/tmp/tessaline-rights-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, json.data(), json.size()), (ssize_t)json.size());
        close(fd);
        // The script sits inside single quotes for the shell, so its Python may use double quotes
        // only. A missing key fails the assert, or the lookup in the case of "remembered", and
        // either way Python exits with an error.
        std::string command =
            std::string(
                "python3 -c 'import json,sys\n"
                "for o in json.load(open(sys.argv[1])):\n"
                "    assert set(o) >= {\"name\",\"description\",\"rule\",\"backend\","
                "\"source\"}\n"
                "    print(o[\"name\"], o[\"rule\"], o[\"source\"], o[\"remembered\"], "
                "end=\"|\")' ") +
            path;
        FILE *parser = popen(command.c_str(), "r");
        ASSERT_NE(parser, nullptr);
        char buffer[4096];
        // The bytes are not NUL-terminated, so the string below is built from the count. Reading
        // goes on to end of file or a full buffer, which the short expected output does not
        // approach.
        size_t got = fread(buffer, 1, sizeof(buffer), parser);
        // Waits for Python and returns its wait status, which is 0 only after a clean exit; the
        // JSON file is removed after that.
        int status = pclose(parser);
        unlink(path);
        EXPECT_EQ(status, 0) << json;
        EXPECT_EQ(std::string(buffer, got), row.expected) << row.user << "\n" << json;
    }
}

// A policy file with a mistake refuses every right to everyone but root, as
// sudo does with a broken sudoers: neither a held grant nor an allow line of
// the broken file counts, and the place of the mistake is said.
TEST_F(PolicyUser, BrokenPolicyRefusesEveryoneButRoot) {
    std::string form = Value(RunWithoutTerminal(kAdmin, {kProbe, "create"}), "form");
    ASSERT_EQ(form.size(), 64u);
    // The grant has to be obtained while no broken policy exists; the same form is presented again
    // below, to show that holding it no longer helps.
    Result r =
        RunOnTerminal(kAdmin, {kProbe, "rights", form, "test.admin", "3"}, {Line(kAdminPassword)});
    ASSERT_EQ(Value(r.out, "status"), "0") << r.out;
    WriteFile(kPolicy, "test.x allow\ntest.admin authenticate-admin who=\n", 0644, 0);
    const struct {
        const char *name;
        const char *user;
        std::vector<std::string> argv;
        const char *status;
    } kRows[] = {
        {"an administrator's held grant",
         kAdmin,
         {kProbe, "rights", form, "test.admin", "3"},
         "-60005"},
        {"the same, not asked", kAdmin, {kProbe, "rights", form, "test.admin", "0"}, "-60005"},
        {"an allow line of the broken file", kOp2, {kProbe, "fresh", "test.x", "3"}, "-60005"},
        {"through a set-user-ID program",
         kOp2,
         {kProbeSuid, "--lower", "fresh", "test.x", "3"},
         "-60005"},
        {"root", NULL, {kProbe, "fresh", "test.admin", "3"}, "0"},
    };
    for (const auto &row : kRows) {
        // The administrator's password is offered in every row, so a prompt that wrongly appeared
        // would be answered and counted.
        r = RunOnTerminal(row.user, row.argv, {Line(kAdminPassword)});
        EXPECT_EQ(Value(r.out, "status"), row.status) << row.name << "\n" << r.out;
        EXPECT_EQ(r.prompts, 0) << row.name << "\n" << r.out;
        // The explanation is expected where a refused caller permitted interaction. That leaves
        // out the "0" row, which may not be shown anything, and root, who is not refused.
        if (row.user != NULL && std::string(row.argv.back()) == "3") {
            EXPECT_NE(r.out.find("Tessaline: " + kPolicy +
                                 ":2: syntax error: who= needs at least one name; every right is "
                                 "refused to everyone but root"),
                      std::string::npos)
                << row.name << "\n"
                << r.out;
        }
    }
}

// Through the real set-user-ID tool: the prompt names the application that
// asked (not the tool's path) and says what the tool checked it would do.
TEST_F(PolicyUser, ToolPromptNamesTheApplicationAndTheDaemon) {
    for (const char *verb : {"load", "unload"}) {
        std::string form = Value(RunWithoutTerminal(kAdmin, {kProbe, "create"}), "form");
        ASSERT_EQ(form.size(), 64u);
        // Control-C at the prompt cancels the request, hence -60006: the wording is checked
        // without authorizing the load or unload.
        Result r = RunOnTerminal(
            kAdmin, {kDriver, std::to_string(64L << 20), kTool, form, verb, "DaemonPList", "demo"},
            {"\x03"});
        EXPECT_NE(r.out.find(std::string("Tessaline: auth_tool_driver wants to ") + verb +
                             " the system daemon \u201cdemo\u201d (right " + kToolRight + ").\n"),
                  std::string::npos)
            << r.out;
        // Guards against the prompt naming the set-user-ID tool, which makes the request, in place
        // of the driver that started it.
        EXPECT_EQ(r.out.find(kTool + " wants"), std::string::npos) << r.out;
        EXPECT_EQ(Value(r.out, "status"), "-60006") << r.out;
    }
}

// A policy that cannot be read for lack of descriptors refuses the request
// (-60008): even a right it allows, and never the built-in rule instead.
TEST_F(PolicyUser, UnreadablePolicyRefusesTheRequest) {
    WriteFile(kPolicy, "test.x allow\n", 0644, 0);
    // Descriptors 0 to 2 are normally taken, so a limit of 3 leaves none free and 4 leaves one,
    // enough for the folder but not for the file inside it.
    const struct {
        const char *files;
        const char *status;
    } kRows[] = {
        {"3", "-60008"},  // not even the policy's folder opens
        {"4", "-60008"},  // the folder opens, the file does not
        {"64", "0"},      // the control: room to read it
    };
    for (const auto &row : kRows) {
        for (const std::string &probe : {kProbe, kProbeSuid}) {
            // No terminal is needed, since an allow rule is settled without a prompt; the 64 row
            // would otherwise fail too.
            std::string out =
                RunWithoutTerminal(kOp2, {probe, "--files", row.files, "fresh", "test.x", "3"});
            EXPECT_EQ(Value(out, "status"), row.status) << probe << " " << row.files << "\n" << out;
        }
    }
}

TEST_F(PolicyUser, CheckPolicyErrorsAndWarnings) {
    // Warnings leave the exit code at 0 and errors make it 1. In the first row tsauth-user exists,
    // so three of the five names are reported, in file order. In the fourth, the space in "sys
    // admin" ends the list early and leaves a second word.
    const struct {
        const char *name;
        std::string policy;
        int exitCode;
        std::string report;
    } kRows[] = {
        {"names that exist nowhere are warnings",
         "test.a allow who=nosuchuser,%nosuchgroup,tsauth-user\nadmin-groups tsauth-ops,nogroup2\n",
         0,
         kPolicy + ":1: warning: there is no user \"nosuchuser\"; it matches nobody\n" + kPolicy +
             ":1: warning: there is no group \"nosuchgroup\"; it matches nobody\n" + kPolicy +
             ":2: warning: there is no group \"nogroup2\"; it matches nobody\n"},
        {"a % alone is an error", "test.a allow\ntest.b deny who=%\n", 1,
         kPolicy + ":2: syntax error: '%' alone in who=: a group name must follow it\n"},
        {"an empty who= is an error", "test.a allow who=\n", 1,
         kPolicy + ":1: syntax error: who= needs at least one name\n"},
        {"a bad name is an error", "admin-groups wheel,sys admin\n", 1,
         kPolicy + ":1: syntax error: admin-groups takes one list of group names joined by ','\n"},
        {"a valid file says nothing", "admin-groups tsauth-ops\ntest.a deny who=%tsauth-ops\n", 0,
         ""},
    };
    for (const auto &row : kRows) {
        WriteFile(kPolicy, row.policy, 0644, 0);
        // Naming the file and leaving it out must give the same report. The unnamed form can match
        // exactly because the fixture removed the declared-rights files, which it would check as
        // well.
        for (const bool named : {false, true}) {
            int exitCode = -1;
            std::vector<std::string> argv = {kClient, "check-policy"};
            if (named) argv.push_back(kPolicy);
            std::string out = RunWithoutTerminal(NULL, argv, &exitCode);
            EXPECT_EQ(exitCode, row.exitCode) << row.name << "\n" << out;
            // The whole output is compared, not searched, so an extra line fails the row and the
            // valid file has to print nothing.
            EXPECT_EQ(out, row.report) << row.name << (named ? " (named)" : "");
        }
    }
}

}  // namespace
