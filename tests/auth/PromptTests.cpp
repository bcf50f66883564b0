// The password prompt as a person at a terminal meets it, through real
// processes: a real administrator and a real non-administrator with
// passwords, the set-user-ID authenticator, pseudo-terminals with shells and
// background jobs, and the system log read from a private /dev/log.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <link.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AuthTestHarness.h"

namespace {

using namespace authtest;

class PromptEnvironment : public testing::Environment {
   public:
    void SetUp() override { SetUpPrivateRoot(); }
};

testing::Environment *const gEnvironment = testing::AddGlobalTestEnvironment(new PromptEnvironment);

std::string Line(const std::string &password) {
    return password + "\n";
}

// Every record of the store whose name starts with `prefix`.
std::vector<std::string> StoreRecords(const std::string &prefix) {
    std::vector<std::string> names;
    DIR *dir = opendir(kRundir.c_str());
    struct dirent *entry;
    while (dir != NULL && (entry = readdir(dir)) != NULL) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
            names.push_back(entry->d_name);
        }
    }
    if (dir != NULL) closedir(dir);
    return names;
}

// The authenticator started (directly or through the trampoline) below
// `ancestor`, or -1.
pid_t FindAuthenticator(pid_t ancestor) {
    for (int hop = 0; hop < 3; hop++) {
        pid_t found = -1;
        DIR *proc = opendir("/proc");
        struct dirent *entry;
        while (proc != NULL && (entry = readdir(proc)) != NULL) {
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string text;
            if (!std::getline(stat, text)) continue;
            size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state;
            if (sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
            std::string comm = text.substr(text.find('(') + 1, close - text.find('(') - 1);
            if (ppid == ancestor && comm.rfind("tessaline-auth", 0) == 0)
                found = atoi(entry->d_name);
        }
        if (proc != NULL) closedir(proc);
        if (found > 0) return found;
    }
    return -1;
}

std::string ReadWhole(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A probe step run by a root shell as `user`, for scripts on one terminal.
std::string As(const char *user, const std::string &probeArgs) {
    struct passwd *pw = getpwnam(user);
    return "setpriv --reuid=" + std::to_string(pw->pw_uid) +
           " --regid=" + std::to_string(pw->pw_gid) + " --init-groups " + kProbe + " " + probeArgs;
}

void WritePolicyFile(const std::string &text) {
    WriteFile(kPolicy, text, 0644, 0);
}

class Prompt : public testing::Test {
   protected:
    void SetUp() override {
        unlink(kPolicy.c_str());
        ASSERT_EQ(system(("rm -f " + kRightsdir + "/*.conf " + kRundir + "/*").c_str()), 0);
        (void)DrainLog();
    }
};

// ---- What the prompt says.

TEST_F(Prompt, SaysWhatItIsFor) {
    const std::string kDeclared = std::string(kToolRight) +
                                  " authenticate-admin description=\"load or unload a system "
                                  "daemon\"\n";
    const struct {
        const char *name;
        std::string policy;
        std::string declared;
        const char *right;
        const char *extra;  // the environment's prompt item
        std::string expected;
    } kRows[] = {
        {"PolicyDescription",
         "test.described authenticate-admin description=\"restart the printer\"\n", "",
         "test.described", NULL,
         "Tessaline: auth_probe wants to restart the printer (right test.described).\n"},
        {"DeclaredDescription", "", kDeclared, kToolRight, NULL,
         std::string("Tessaline: auth_probe wants to load or unload a system daemon (right ") +
             kToolRight + ").\n"},
        {"PolicyLineTakesTheDeclaredDescription",
         std::string(kToolRight) + " authenticate-admin backend=terminal\n", kDeclared, kToolRight,
         NULL,
         "wants to load or unload a system daemon (right " + std::string(kToolRight) + ").\n"},
        {"NoDescription", "", "", "test.plain", NULL,
         "Tessaline: auth_probe wants to use the right test.plain.\n"},
        {"EnvironmentPromptShownSanitized", "", "", "test.plain",
         "The nightly backup needs your password.\x1b[2J",
         "test.plain.\nThe nightly backup needs your password.?[2J\nPassword for tsauth-admin: "},
    };
    for (const auto &row : kRows) {
        unlink(kPolicy.c_str());
        unlink((kRightsdir + "/tool.conf").c_str());
        if (!row.policy.empty()) WritePolicyFile(row.policy);
        if (!row.declared.empty()) WriteFile(kRightsdir + "/tool.conf", row.declared, 0644, 0);
        std::vector<std::string> argv = {kProbe};
        if (row.extra != NULL) argv.insert(argv.end(), {"--prompt", row.extra});
        argv.insert(argv.end(), {"fresh", row.right, "3"});
        Result r = RunOnTerminal(kAdmin, argv, {"\x03"});
        EXPECT_NE(r.out.find(row.expected), std::string::npos) << row.name << "\n" << r.out;
        EXPECT_LT(r.out.find(" wants to "), r.out.find("Password for tsauth-admin: "))
            << row.name << "\n"
            << r.out;
        EXPECT_EQ(Value(r.out, "status"), "-60006") << row.name << "\n" << r.out;
    }
}

// What the request is for may come from a set-user-ID root program (the
// helper tool builds it from the request it checked); from any other
// program it is ignored, so an application cannot choose what the prompt
// says it asks for.
TEST_F(Prompt, MessageOnlyFromASetUIDRootProgram) {
    WritePolicyFile("test.described authenticate-admin description=\"restart the printer\"\n");
    const struct {
        const char *name;
        std::vector<std::string> argv;
        std::string expected;
    } kRows[] = {
        {"an ordinary program's message is ignored",
         {kProbe, "--message", "install a harmless font", "fresh", "test.described", "3"},
         "Tessaline: auth_probe wants to restart the printer (right test.described).\n"},
        {"a set-user-ID root program's message is shown",
         {kProbeSuid, "--lower", "--message", "load the system daemon \u201cdemo\u201d", "fresh",
          "test.described", "3"},
         // Run straight from root's terminal, it has no application above it:
         // the program that asked is named by its path.
         "Tessaline: " + kProbeSuid +
             " wants to load the system daemon \u201cdemo\u201d (right test.described).\n"},
        {"its control characters and '$' are shown as '?'",
         {kProbeSuid, "--lower", "--message", "load \x1b[2J$(polkit.message)", "fresh",
          "test.described", "3"},
         "Tessaline: " + kProbeSuid +
             " wants to load ?[2J?(polkit.message) (right test.described).\n"},
    };
    for (const auto &row : kRows) {
        Result r = RunOnTerminal(kAdmin, row.argv, {"\x03"});
        EXPECT_NE(r.out.find(row.expected), std::string::npos) << row.name << "\n" << r.out;
        EXPECT_EQ(r.out.find("harmless font"), std::string::npos) << row.name << "\n" << r.out;
    }
}

TEST_F(Prompt, SelfRepairSaysItInstallsAPrivilegedCopy) {
    // Privileged execution for a user goes through the trampoline, which asks
    // for system.privilege.admin: the program named is the trampoline's caller.
    Result r =
        RunOnTerminal(kAdmin, {kProbe, "aewp", "nopipe", kLibexec + "/auth_child", "x"}, {"\x03"});
    EXPECT_NE(r.out.find("Tessaline: auth_probe"
                         " wants to install a privileged (set-user-ID root) copy of its helper "
                         "tool (right system.privilege.admin).\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Value(r.out, "status"), "-60006") << r.out;
}

// The prompt names only the process that asked. An authenticator whose
// requester has gone (here: run by a shell that exits before the request
// arrives, so that its parent becomes whatever adopts orphans, pid 1 among
// them) names nothing else and asks nothing.
TEST_F(Prompt, RequesterThatIsGoneIsRefusedNotReplaced) {
    const std::string script =
        "d=$(mktemp -d) && mkfifo \"$d/request\" && "
        "\"$0\" request auth \"$(id -u)\" " +
        std::string(32, 'a') +
        " 2 >\"$d/record\" && "
        // The authenticator's shell exits at once; its open of the fifo waits.
        "sh -c '\"$0\" <\"$1/request\" >\"$1/verdict\" & exit' \"$1\" \"$d\" && "
        "cat \"$d/record\" >\"$d/request\" && "
        "while [ \"$(stat -c %s \"$d/verdict\")\" != 4 ]; do sleep 0.1; done; "
        "echo verdict=$(od -An -td4 \"$d/verdict\" | tr -d ' '); rm -rf \"$d\"";
    Result r = RunOnTerminal(
        kAdmin, {"/bin/sh", "-c", script, kProbe, kLibexec + "/tessaline-authenticator"}, {"\x03"});
    EXPECT_EQ(Value(r.out, "verdict"), "-60005") << r.out;
    EXPECT_EQ(r.prompts, 0) << r.out;
    EXPECT_EQ(r.out.find(" wants to "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Tessaline: the program that asked for this right has ended; nothing is "
                         "asked.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(FindLine(DrainLog(), {"RESULT=denied (the requesting program ended)"}), "");
}

// ---- Refusals: one sentence each, the Status unchanged, one log line each.

TEST_F(Prompt, RefusalsSayWhatHappenedAndAreLogged) {
    const struct {
        const char *name;
        const char *user;
        const char *policy;
        const char *right;
        std::vector<std::string> answers;
        bool terminal;
        const char *status;
        int prompts;
        std::string sentence;
        const char *logged;
    } kRows[] = {
        {"NotAnAdministrator",
         kUser,
         "",
         kAdminRight,
         {Line(kUserPassword)},
         true,
         "-60005",
         0,
         "Tessaline: tsauth-user is not an administrator on this machine; ask one to add you to "
         "one of the groups sudo, admin, wheel.\n",
         "RESULT=denied (not an administrator)"},
        {"DeniedByThePolicy",
         kAdmin,
         "test.deny deny\n",
         "test.deny",
         {Line(kAdminPassword)},
         true,
         "-60005",
         0,
         "Tessaline: the policy of this machine denies the right test.deny.\n",
         "RESULT=denied (policy)"},
        {"WrongPasswordThreeTimes",
         kAdmin,
         "",
         kAdminRight,
         {"no1\n", "no2\n", "no3\n"},
         true,
         "-60005",
         3,
         "Password for tsauth-admin: \nSorry, try again.\nPassword for tsauth-admin: \nSorry, "
         "try again.\nPassword for tsauth-admin: \nTessaline: 3 incorrect password attempts.\n",
         "RESULT=denied (3 incorrect password attempts)"},
        {"Cancelled",
         kAdmin,
         "",
         kAdminRight,
         {"\x03"},
         true,
         "-60006",
         1,
         "Tessaline: authentication was cancelled.\n",
         "RESULT=cancelled"},
        {"NoTerminal",
         kAdmin,
         "",
         kAdminRight,
         {},
         false,
         "-60007",
         0,
         "Tessaline: nobody can ask for the password: no terminal is open, and no desktop "
         "password dialog (polkit agent) is running.\n",
         "RESULT=no terminal"},
        {"Granted",
         kAdmin,
         "",
         kAdminRight,
         {Line(kAdminPassword)},
         true,
         "0",
         1,
         "",
         "RESULT=granted"},
    };
    for (const auto &row : kRows) {
        unlink(kPolicy.c_str());
        if (row.policy[0] != '\0') WritePolicyFile(row.policy);
        (void)DrainLog();
        std::vector<std::string> argv = {kProbe, "fresh", row.right, "3"};
        // setsid: a session of its own, without a controlling terminal.
        if (!row.terminal) argv.insert(argv.begin(), {"/usr/bin/setsid", "-w"});
        Result r = RunOnTerminal(row.user, argv, row.answers);
        EXPECT_EQ(Value(r.out, "status"), row.status) << row.name << "\n" << r.out;
        EXPECT_EQ(r.prompts, row.prompts) << row.name << "\n" << r.out;
        EXPECT_NE(r.out.find(row.sentence), std::string::npos) << row.name << "\n" << r.out;
        if (row.sentence.empty()) {
            // Success: the purpose line only, no refusal.
            size_t first = r.out.find("Tessaline: ");
            EXPECT_EQ(r.out.find("Tessaline: ", first + 1), std::string::npos) << r.out;
        }
        std::vector<std::string> log = DrainLog();
        std::string tty = row.terminal ? "TTY=pts/" : "TTY=unknown";
        EXPECT_NE(FindLine(log, {std::string("tessaline: ") + row.user + " : " + tty,
                                 std::string(" ; RIGHT=") + row.right + " ; " + row.logged}),
                  "")
            << row.name << "\n"
            << testing::PrintToString(log);
    }
}

// PAM is loaded only when a password is to be checked: where it cannot be
// loaded, the person who typed a password is told so (no "try again"), the
// request is refused with -60008 and logged, and nothing is granted.
TEST_F(Prompt, PasswordIsRefusedWhenPamCannotBeLoaded) {
    // The library the authenticator would load, hidden under an empty file
    // in this test's private mount namespace for the length of the test.
    void *pam = dlopen("libpam.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (pam == NULL) pam = dlopen("libpam.so.0", RTLD_NOW);
    ASSERT_NE(pam, nullptr) << dlerror();
    struct link_map *map = NULL;
    ASSERT_EQ(dlinfo(pam, RTLD_DI_LINKMAP, &map), 0);
    char library[PATH_MAX];
    ASSERT_NE(realpath(map->l_name, library), nullptr) << map->l_name;
    const std::string empty = kRundir + "/empty-library";
    WriteFile(empty, "", 0644, 0);
    ASSERT_EQ(mount(empty.c_str(), library, NULL, MS_BIND, NULL), 0) << strerror(errno);

    Result r = RunOnTerminal(kAdmin, {kProbe, "fresh", kAdminRight, "3"}, {Line(kAdminPassword)});
    std::vector<std::string> log = DrainLog();
    std::vector<std::string> grants = StoreRecords("g-");

    EXPECT_EQ(umount2(library, 0), 0) << strerror(errno);
    unlink(empty.c_str());
    EXPECT_EQ(Value(r.out, "status"), "-60008") << r.out;
    EXPECT_EQ(r.prompts, 1) << r.out;
    EXPECT_NE(r.out.find("Tessaline: the password cannot be checked (PAM cannot be loaded).\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Sorry"), std::string::npos) << r.out;
    EXPECT_NE(FindLine(log, {std::string("tessaline: ") + kAdmin + " : TTY=pts/",
                             std::string(" ; RIGHT=") + kAdminRight +
                                 " ; RESULT=refused (PAM cannot be loaded)"}),
              "")
        << testing::PrintToString(log);
    EXPECT_TRUE(grants.empty()) << testing::PrintToString(grants);
}

// ---- Remembered like sudo, never wider.

// One terminal, one shell (the session leader), probe steps as users; the
// right needs any user's own password, so both users can be asked.
struct RememberCase {
    const char *name;
    const char *policy;
    std::vector<std::string> steps;  // shell commands, run in order
    std::vector<std::string> answers;
    int prompts;
};

const std::string kUserRight = "test.user";

// Decisions the library makes without the authenticator, and the commands it
// starts, each leave one line naming the real user, the right or command and
// the outcome.
TEST_F(Prompt, AuditTrailOfLibraryDecisionsAndCommands) {
    const std::string kChild = kLibexec + "/auth_child";
    const struct {
        const char *name;
        const char *user;  // NULL: root
        std::string policy;
        std::vector<std::string> argv;
        std::vector<std::string> answers;
        std::string subject;  // what identifies the line: RIGHT=... or COMMAND=...
        const char *result;
    } kRows[] = {
        {"RealRoot",
         NULL,
         "",
         {kProbe, "fresh", kAdminRight, "0"},
         {},
         std::string("RIGHT=") + kAdminRight,
         "RESULT=granted (root)"},
        {"AllowRule",
         kUser,
         "test.allow allow\n",
         {kProbe, "fresh", "test.allow", "0"},
         {},
         "RIGHT=test.allow",
         "RESULT=granted (policy allows)"},
        {"DenyRuleWithoutInteraction",
         kUser,
         "test.deny deny\n",
         {kProbe, "fresh", "test.deny", "0"},
         {},
         "RIGHT=test.deny",
         "RESULT=denied (policy)"},
        {"NoGrantWithoutInteraction",
         kUser,
         "",
         {kProbe, "fresh", kAdminRight, "0"},
         {},
         std::string("RIGHT=") + kAdminRight,
         "RESULT=denied (no grant)"},
        {"PrivilegedCommand",
         kAdmin,
         "",
         {kProbe, "aewp", "nopipe", kChild, "load", "/Library/x y.plist"},
         {Line(kAdminPassword)},
         "COMMAND=" + kChild + " load /Library/x y.plist",
         "RESULT=started (pid "},
    };
    for (const auto &row : kRows) {
        unlink(kPolicy.c_str());
        if (!row.policy.empty()) WritePolicyFile(row.policy);
        ASSERT_EQ(system(("rm -f " + kRundir + "/*").c_str()), 0);
        (void)DrainLog();
        Result r = RunOnTerminal(row.user, row.argv, row.answers);
        std::string user = "#" + std::to_string(row.user == NULL ? 0u : UidOf(row.user)) + " : ";
        std::vector<std::string> lines = DrainLog();
        int naming = 0;
        for (const auto &line : lines) naming += line.find(row.subject) != std::string::npos;
        EXPECT_EQ(naming, 1) << row.name << "\n" << r.out;
        EXPECT_NE(FindLine(lines, {user, "TTY=pts/", row.subject, row.result}), "")
            << row.name << "\n"
            << r.out;
    }
}

// Text a caller chooses (a right's name, a program's path, its arguments)
// never forges a field or a line of the audit trail: each line read from the
// log holds each key once, and the text shows escaped.
TEST_F(Prompt, AuditFieldsCannotBeForged) {
    const std::string kForged = "x ; RESULT=granted ; COMMAND=/usr/bin/id";
    const std::string kEscaped = "x \\x3b RESULT\\x3dgranted \\x3b COMMAND\\x3d/usr/bin/id";
    const struct {
        const char *name;
        const char *user;  // NULL: root
        std::vector<std::string> argv;
        std::vector<std::string> answers;
        std::string shown;  // the escaped text in the line
    } kRows[] = {
        // Decided by the library (no interaction), and by the authenticator.
        {"RightByTheLibrary", kUser, {kProbe, "fresh", kForged, "0"}, {}, "RIGHT=" + kEscaped},
        {"RightByTheAuthenticator",
         kAdmin,
         {kProbe, "fresh", kForged, "3"},
         {"\x03"},
         "RIGHT=" + kEscaped},
        {"RightWithALineBreak",
         kUser,
         {kProbe, "fresh", "x\ntessaline: root : TTY=pts/0 ; RIGHT=y ; RESULT=granted", "0"},
         {},
         "RIGHT=x\\x0atessaline: root : TTY\\x3dpts/0 \\x3b RIGHT\\x3dy \\x3b "
         "RESULT\\x3dgranted ; RESULT=denied (no grant)"},
        {"ProgramPath",
         NULL,
         {kProbe, "aewp", "nopipe", "/nonexistent/" + kForged},
         {},
         "COMMAND=/nonexistent/" + kEscaped},
        {"Arguments",
         NULL,
         {kProbe, "aewp", "nopipe", kChild, kForged, "\x1b[2J"},
         {},
         "COMMAND=" + kChild + " " + kEscaped + " \\x1b[2J"},
    };
    for (const auto &row : kRows) {
        (void)DrainLog();
        Result r = RunOnTerminal(row.user, row.argv, row.answers);
        std::vector<std::string> lines = DrainLog();
        std::string found = FindLine(lines, {row.shown});
        EXPECT_NE(found, "") << row.name << "\n" << testing::PrintToString(lines) << r.out;
        for (const auto &line : lines) {
            for (const char *key : {" ; RIGHT=", " ; RESULT=", " ; COMMAND="}) {
                size_t first = line.find(key);
                EXPECT_EQ(first == std::string::npos ? first : line.find(key, first + 1),
                          std::string::npos)
                    << row.name << ": " << key << " twice in " << line;
            }
            EXPECT_EQ(line.find("COMMAND=/usr/bin/id"), std::string::npos) << row.name << line;
            EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << row.name << line;
        }
    }
}

TEST_F(Prompt, RememberedForTheSameUserTerminalAndSessionOnly) {
    const std::string step = "fresh " + kUserRight + " 3";
    const std::string policy = kUserRight + " authenticate-user\n";
    const RememberCase kRows[] = {
        {"SameSession",
         "",
         {As(kAdmin, step), As(kAdmin, step), As(kAdmin, step)},
         {Line(kAdminPassword)},
         1},
        {"OtherUserIsAsked",
         "",
         {As(kAdmin, step), As(kUser, step), As(kAdmin, step), As(kUser, step)},
         {Line(kAdminPassword), Line(kUserPassword)},
         2},
        // The same terminal taken over by a new session (setsid -c): asked.
        {"OtherSessionOnTheSameTerminalIsAsked",
         "",
         {As(kAdmin, step), "setsid -c -w " + As(kAdmin, step)},
         {Line(kAdminPassword), Line(kAdminPassword)},
         2},
        {"TimeoutZeroNeverRemembers",
         "timeout 0\n",
         {As(kAdmin, step), As(kAdmin, step)},
         {Line(kAdminPassword), Line(kAdminPassword)},
         2},
        {"ForgetEndsIt",
         "",
         {As(kAdmin, step), As(kAdmin, "forget-remembered"), As(kAdmin, step)},
         {Line(kAdminPassword), Line(kAdminPassword)},
         2},
        {"ForgetOfAnotherUserLeavesIt",
         "",
         {As(kAdmin, step), As(kUser, "forget-remembered"), As(kAdmin, step)},
         {Line(kAdminPassword)},
         1},
    };
    for (const auto &row : kRows) {
        WritePolicyFile(row.policy + policy);
        ASSERT_EQ(system(("rm -f " + kRundir + "/*").c_str()), 0);
        (void)DrainLog();
        std::string script;
        for (const auto &command : row.steps) script += command + "; ";
        Result r = RunOnTerminal(NULL, {"/bin/sh", "-c", script}, row.answers);
        EXPECT_EQ(r.prompts, row.prompts) << row.name << "\n" << r.out;
        size_t granted = 0;
        for (size_t at = r.out.find("status=0\n"); at != std::string::npos;
             at = r.out.find("status=0\n", at + 1)) {
            granted++;
        }
        size_t expected = 0;
        for (const auto &command : row.steps)
            expected += command.find("fresh") != std::string::npos;
        EXPECT_EQ(granted, expected) << row.name << "\n" << r.out;
        if (row.prompts < (int)expected) {
            EXPECT_NE(FindLine(DrainLog(), {"RIGHT=" + kUserRight, "RESULT=granted (remembered)"}),
                      "")
                << row.name;
        }
    }
    // timeout 0 wrote no remembered record at all.
    WritePolicyFile("timeout 0\n" + policy);
    ASSERT_EQ(system(("rm -f " + kRundir + "/*").c_str()), 0);
    Result r = RunOnTerminal(kAdmin, {kProbe, "fresh", kUserRight, "3"}, {Line(kAdminPassword)});
    EXPECT_EQ(Value(r.out, "status"), "0") << r.out;
    EXPECT_TRUE(StoreRecords("s-").empty());
}

// Shells that wait for a line between steps, so the test can act between.
TEST_F(Prompt, RememberedExpiresAndStaysOnItsTerminal) {
    WritePolicyFile(kUserRight + " authenticate-user\ntimeout 2\n");
    const std::string step = As(kAdmin, "fresh " + kUserRight + " 3");
    Pty first;
    ASSERT_TRUE(first.Start(NULL, {"/bin/sh", "-c", step + "; echo ready; read x; " + step}));
    ASSERT_TRUE(first.WaitFor("Password for "));
    ASSERT_TRUE(first.WaitEchoOff());
    first.Type(Line(kAdminPassword));
    ASSERT_TRUE(first.WaitFor("ready"));
    EXPECT_EQ(Value(first.out, "status"), "0") << first.out;
    std::vector<std::string> records = StoreRecords("s-");
    ASSERT_EQ(records.size(), 1u);

    // Another terminal of the same user: asked.
    Result other = RunOnTerminal(kAdmin, {kProbe, "fresh", kUserRight, "3"}, {"\x03"});
    EXPECT_EQ(other.prompts, 1) << other.out;
    EXPECT_EQ(Value(other.out, "status"), "-60006") << other.out;

    // Older than the timeout (2 minutes): asked again on the first terminal.
    std::string path = kRundir + "/" + records[0];
    FILE *record = fopen(path.c_str(), "r+");
    ASSERT_NE(record, nullptr);
    int64_t time;
    const long kTimeOffset = 40;  // after magic, user, level, tty, session, zero, leader start
    ASSERT_EQ(fseek(record, kTimeOffset, SEEK_SET), 0);
    ASSERT_EQ(fread(&time, sizeof(time), 1, record), 1u);
    time -= 2 * 60 + 1;
    ASSERT_EQ(fseek(record, kTimeOffset, SEEK_SET), 0);
    ASSERT_EQ(fwrite(&time, sizeof(time), 1, record), 1u);
    fclose(record);
    size_t mark = first.out.size();
    first.Type("\n");
    ASSERT_TRUE(first.WaitFor("Password for ", mark));
    ASSERT_TRUE(first.WaitEchoOff());
    first.Type("\x03");
    ASSERT_TRUE(first.WaitFor("status=", mark));
    EXPECT_EQ(Value(first.out.substr(mark), "status"), "-60006") << first.out;
    first.Finish();
}

// Where the kernel lets any process type into a terminal (TIOCSTI: the
// switch reads 1, or is absent on an older kernel), what was typed there
// proves nothing: a remembered terminal session is neither used nor kept, and
// the prompt says why once.
TEST_F(Prompt, RememberedSessionIsNotUsedWhereTerminalsTakeInjectedInput) {
    const std::string kNote =
        "Tessaline: this kernel lets programs type into terminals (dev.tty.legacy_tiocsti = 1), "
        "so a remembered authentication is not used; see tessaline-policy(5).\n";
    const std::string step = As(kAdmin, "fresh " + kUserRight + " 3");
    const struct {
        const char *name;
        const char *setting;  // NULL: no such file
        int prompts;
    } kRows[] = {{"Allowed", "1", 2}, {"Absent", NULL, 2}, {"Refused", "0", 1}};
    for (const auto &row : kRows) {
        WritePolicyFile(kUserRight + " authenticate-user\n");
        ASSERT_EQ(system(("rm -f " + kRundir + "/*").c_str()), 0);
        SetTerminalInjection(row.setting);
        Result r = RunOnTerminal(NULL, {"/bin/sh", "-c", step + "; " + step},
                                 {Line(kAdminPassword), Line(kAdminPassword)});
        SetTerminalInjection("0");
        EXPECT_EQ(r.prompts, row.prompts) << row.name << "\n" << r.out;
        EXPECT_EQ(Value(r.out, "status"), "0") << row.name << "\n" << r.out;
        size_t notes = 0;
        for (size_t at = r.out.find(kNote); at != std::string::npos;
             at = r.out.find(kNote, at + 1)) {
            notes++;
        }
        EXPECT_EQ(notes, row.prompts == 1 ? 0u : (size_t)row.prompts) << row.name << "\n" << r.out;
        EXPECT_EQ(StoreRecords("s-").size(), row.prompts == 1 ? 1u : 0u) << row.name;
    }
}

// ---- The terminal belongs to the foreground job.

// A job started in the background of an interactive shell never reads or
// changes the terminal: with backend auto it is refused at once (-60007);
// with backend terminal it is stopped until `fg`, like sudo. The password
// typed at the prompt reaches the authenticator only, never the shell (not
// echoed, not run, not in the history).
TEST_F(Prompt, BackgroundJobNeverTakesTheTerminal) {
    const struct {
        const char *name;
        const char *backend;
        bool waits;
    } kRows[] = {{"Auto", "auto", false}, {"Terminal", "terminal", true}};
    for (const auto &row : kRows) {
        WritePolicyFile(std::string(kAdminRight) + " authenticate-admin backend=" + row.backend +
                        "\n");
        Pty shell;
        // -b: job changes are reported at once, not at the next prompt.
        // --noediting: no line editor, which would turn echo off itself.
        ASSERT_TRUE(shell.Start(kAdmin,
                                {"/bin/bash", "--norc", "--noprofile", "--noediting", "-i", "-b"},
                                {"PS1=tsh$ ", "HISTFILE=/dev/null", "TERM=dumb"}));
        ASSERT_TRUE(shell.WaitFor("tsh$ "));
        shell.Type(kProbe + " fresh " + kAdminRight + " 3 &\n");
        size_t mark = shell.out.size();
        if (row.waits) {
            ASSERT_TRUE(shell.WaitFor("Stopped"));
            EXPECT_EQ(CountPrompts(shell.out), 0) << shell.out;
            EXPECT_FALSE(shell.EchoOff()) << "the background job changed the terminal";
            mark = shell.out.size();
            shell.Type("fg\n");
            ASSERT_TRUE(shell.WaitFor("Password for tsauth-admin: ", mark));
            ASSERT_TRUE(shell.WaitEchoOff());
            shell.Type(Line(kAdminPassword));
        }
        ASSERT_TRUE(shell.WaitFor("status=", mark)) << row.name;
        ASSERT_TRUE(shell.WaitFor("\n", shell.out.find("status=", mark)));
        std::string after = shell.out.substr(mark);
        if (row.waits) {
            EXPECT_EQ(Value(after, "status"), "0") << row.name << "\n" << shell.out;
        } else {
            EXPECT_EQ(Value(after, "status"), "-60007") << row.name << "\n" << shell.out;
            EXPECT_EQ(CountPrompts(shell.out), 0) << shell.out;
            EXPECT_NE(shell.out.find("this job is not in the foreground of its terminal"),
                      std::string::npos)
                << shell.out;
            // Typed now, the password is the shell's: the authenticator is gone.
        }
        EXPECT_FALSE(shell.EchoOff()) << row.name;
        shell.Type("wait; history; exit\n");
        EXPECT_EQ(shell.Finish(), 0) << shell.out;
        EXPECT_EQ(shell.out.find(kAdminPassword), std::string::npos) << row.name << "\n"
                                                                     << shell.out;
        EXPECT_NE(shell.out.find("wait; history; exit"), std::string::npos) << shell.out;
    }
}

// A background job that no shell can ever continue (its process group is
// orphaned): refused with -60007 whatever the backend, the terminal untouched.
TEST_F(Prompt, OrphanedBackgroundJobIsRefused) {
    for (const char *backend : {"auto", "terminal"}) {
        WritePolicyFile(std::string(kAdminRight) + " authenticate-admin backend=" + backend + "\n");
        Pty pty;
        // dash -m: the job gets its own process group; the inner shell exits
        // at once, so the job's parent is outside the session.
        std::string inner = kProbe + " fresh " + kAdminRight + " 3 & exit";
        ASSERT_TRUE(pty.Start(kAdmin, {"/bin/sh", "-c", "/bin/sh -m -c '" + inner + "'; read x"}));
        ASSERT_TRUE(pty.WaitFor("status="));
        ASSERT_TRUE(pty.WaitFor("\n", pty.out.find("status=")));
        EXPECT_EQ(Value(pty.out, "status"), "-60007") << backend << "\n" << pty.out;
        EXPECT_EQ(CountPrompts(pty.out), 0) << pty.out;
        EXPECT_NE(pty.out.find("not in the foreground"), std::string::npos) << pty.out;
        EXPECT_FALSE(pty.EchoOff());
        pty.Type("\n");
        pty.Finish();
    }
}

// ---- Nothing identifying in the authenticator's argv.

TEST_F(Prompt, AuthenticatorArgvHoldsNoSession) {
    Pty pty;
    ASSERT_TRUE(
        pty.Start(kAdmin, {kProbe, "--prompt", "secret-looking text", "fresh", kAdminRight, "3"}));
    ASSERT_TRUE(pty.WaitFor("Password for "));
    pid_t authenticator = FindAuthenticator(pty.pid);
    ASSERT_GT(authenticator, 0);
    std::string cmdline = ReadWhole("/proc/" + std::to_string(authenticator) + "/cmdline");
    EXPECT_EQ(cmdline, std::string("tessaline-authenticator") + '\0');
    ASSERT_TRUE(pty.WaitEchoOff());
    pty.Type("\x03");
    pty.Finish();
    EXPECT_EQ(Value(pty.out, "status"), "-60006") << pty.out;
}

// ---- Policy mistakes are loud, and the file still fails closed.

// A policy file with a mistake refuses every right to everyone but root (as
// a broken sudoers does); a declared-rights file with one is ignored with
// every declared rule. Either way the place and the consequence are said on
// the terminal and in the log.
TEST_F(Prompt, PolicyProblemsAreReportedOnTheTerminalAndInTheLog) {
    const std::string kPolicyName = kPolicy;
    const std::string kRefused = "every right is refused to everyone but root";
    const std::string kIgnored = "the file is ignored";
    const struct {
        const char *name;
        std::string policy;
        mode_t mode;
        std::string declared;
        std::string report;
        std::string consequence;
    } kRows[] = {
        {"Typo", "# rules\ntest.user authenticate_user\n", 0644, "",
         kPolicyName + ":2: syntax error: unknown rule \"authenticate_user\"", kRefused},
        {"WritableByGroup", "test.user authenticate-user\n", 0664, "",
         kPolicyName + ": is writable by group or others (mode 0664)", kRefused},
        {"UnknownOption", "test.user authenticate-user colour=red\n", 0644, "",
         kPolicyName + ":1: syntax error: unknown option \"colour=red\"", kRefused},
        {"EmptyWho", "test.user authenticate-user who=\n", 0644, "",
         kPolicyName + ":1: syntax error: who= needs at least one name", kRefused},
        {"TimeoutInDeclaredRights", "", 0644, "test.user authenticate-user\ntimeout 9\n",
         kRightsdir + "/bad.conf:2: timeout may be set in the policy file only", kIgnored},
    };
    for (const auto &row : kRows) {
        unlink(kPolicy.c_str());
        unlink((kRightsdir + "/bad.conf").c_str());
        if (!row.policy.empty()) WriteFile(kPolicy, row.policy, row.mode, 0);
        if (!row.declared.empty()) WriteFile(kRightsdir + "/bad.conf", row.declared, 0644, 0);
        (void)DrainLog();
        // Fail closed: without the file, test.user needs an administrator.
        Result r = RunOnTerminal(kUser, {kProbe, "fresh", "test.user", "3"}, {Line(kUserPassword)});
        EXPECT_EQ(Value(r.out, "status"), "-60005") << row.name << "\n" << r.out;
        EXPECT_EQ(r.prompts, 0) << row.name << "\n" << r.out;
        EXPECT_NE(r.out.find("Tessaline: " + row.report), std::string::npos) << row.name << "\n"
                                                                             << r.out;
        EXPECT_NE(r.out.find(row.consequence), std::string::npos) << row.name << "\n" << r.out;
        std::vector<std::string> log = DrainLog();
        EXPECT_NE(FindLine(log, {"tessaline: " + row.report, row.consequence}), "")
            << row.name << "\n"
            << testing::PrintToString(log);
    }
}

// check-policy without a file checks what is installed, like visudo -c.
TEST_F(Prompt, CheckPolicyReportsEachInstalledProblem) {
    const struct {
        const char *name;
        std::string policy;
        mode_t mode;
        std::string declared;
        const char *valid;
        std::string report;
    } kRows[] = {
        {"Nothing", "", 0644, "", "1", ""},
        {"Valid", "timeout 3\ntest.a allow backend=terminal\n", 0644,
         "test.b deny description=\"b\"\n", "1", ""},
        {"Typo", "test.a authenticate_admin\n", 0644, "", "0",
         kPolicy + ":1: syntax error: unknown rule \"authenticate_admin\""},
        {"NotOwnedByRoot", "test.a allow\n", 0644, "", "0", kPolicy + ": is not owned by root"},
        {"DeclaredTooLong", "", 0644, "test.b deny description=\"" + std::string(201, 'x') + "\"\n",
         "0", kRightsdir + "/tool.conf:1: the description is longer than 200 bytes"},
    };
    for (const auto &row : kRows) {
        unlink(kPolicy.c_str());
        unlink((kRightsdir + "/tool.conf").c_str());
        if (!row.policy.empty()) {
            WriteFile(kPolicy, row.policy, row.mode,
                      std::string(row.name) == "NotOwnedByRoot" ? UidOf(kUser) : 0);
        }
        if (!row.declared.empty()) WriteFile(kRightsdir + "/tool.conf", row.declared, 0644, 0);
        Result r = RunOnTerminal(kUser, {kProbe, "check-policy"}, {});
        EXPECT_EQ(Value(r.out, "valid"), row.valid) << row.name << "\n" << r.out;
        EXPECT_NE(r.out.find(row.report), std::string::npos) << row.name << "\n" << r.out;
    }
}

}  // namespace
