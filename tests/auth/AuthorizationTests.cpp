// The Authorization Services stand-in, tested through real processes: real
// users and passwords (PAM), prompts answered on a pseudo-terminal, the real
// set-user-ID authenticator and trampoline, set-user-ID test programs.
//
// Each test process works in a private mount namespace with tmpfs over the
// compiled-in libexec, policy and store folders, so the host and concurrent
// test runs never see what it installs. Needs root.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "AuthTestHarness.h"

namespace {

using namespace authtest;

// The private namespace and the installed programs, once per test process.
class AuthEnvironment : public testing::Environment {
   public:
    // The one extra program is a set-user-ID copy of the child. The false leaves /dev and its log
    // as they are, so DrainLog has nothing to read in these tests.
    void SetUp() override { SetUpPrivateRoot({{TESSALINE_TEST_CHILD, kChildSuid, "4755"}}, false); }
};

// GoogleTest takes ownership of the object and calls SetUp before the first test, not during
// static initialization. By then kLibexec and the other strings, which another source file builds,
// are ready.
testing::Environment *const gEnvironment = testing::AddGlobalTestEnvironment(new AuthEnvironment);

// One program run, as Execute takes it. `answers` and `onPrompt` count only with a terminal,
// `input` only without one.
struct Invocation {
    const char *user = NULL;  // NULL: root
    std::vector<std::string> argv;
    std::vector<std::string> answers;  // typed one per prompt, once echo is off
    bool terminal = true;
    std::vector<std::string> env;
    std::function<void(pid_t)> onPrompt;  // called at the first prompt
    std::string input;                    // standard input without a terminal
};

// Runs one program to its end and gathers its output, exit code and number of prompts. One loop
// serves both kinds of run: `fd` is the master of a pseudo-terminal or the read end of a pipe that
// carries standard output and error. The loop ends when the output does, and only then is the
// program reaped.
Result Execute(const Invocation &run) {
    Result result;
    struct passwd *pw = NULL;
    if (run.user != NULL) {
        pw = getpwnam(run.user);
        if (pw == NULL) {
            ADD_FAILURE() << "no user " << run.user;
            return result;
        }
    }
    int fd = -1;
    pid_t pid;
    if (run.terminal) {
        pid = forkpty(&fd, NULL, NULL, NULL);
        if (pid == 0) BecomeAndExec(pw, run.argv, run.env);
    } else {
        int fds[2];
        if (pipe(fds) != 0) return result;
        pid = fork();
        if (pid == 0) {
            setsid();  // no controlling terminal
            // Standard input holds `input`: it must never be read as a password.
            int in[2];
            if (pipe(in) != 0 ||
                write(in[1], run.input.data(), run.input.size()) != (ssize_t)run.input.size()) {
                _exit(125);
            }
            // Closed before the program starts, so that it reads end of file after `input`.
            // Nothing reads while the write above runs, so `input` has to fit into the pipe's
            // buffer.
            close(in[1]);
            dup2(in[0], 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            BecomeAndExec(pw, run.argv, run.env);
        }
        // With the parent's write end closed, read returns 0 once the program and all its children
        // have closed theirs, and the loop ends.
        close(fds[1]);
        fd = fds[0];
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    size_t answered = 0;
    bool notified = false;
    // A safety net against a hang, not a timing assertion.
    int idleRounds = 0;
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, 100);
        if (ready > 0) {
            char buffer[4096];
            ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got <= 0) break;  // EIO on the master: every slave closed
            for (ssize_t i = 0; i < got; i++) {
                if (buffer[i] != '\r') result.out += buffer[i];
            }
            // Any output starts the count again, so the limit is 1200 quiet rounds in a row of 100
            // ms each, about two minutes.
            idleRounds = 0;
        } else if (++idleRounds > 1200) {
            ADD_FAILURE() << "no progress; output so far:\n" << result.out;
            // On a terminal the child leads its own process group, so this reaches the programs it
            // started as well. The second kill reaches the child itself even if it has not become
            // a group leader yet.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        int prompts = CountPrompts(result.out);
        // Runs once, ahead of the typing step below, so the hook finds the program still waiting
        // at its first prompt. No output is read while the hook runs.
        if (run.terminal && prompts > 0 && !notified && run.onPrompt) {
            notified = true;
            run.onPrompt(pid);
        }
        struct termios mode;
        // One answer per prompt: at the first prompt 1 > 0 holds and the first answer is typed;
        // then 1 > 1 fails until a second prompt appears. An answer typed while echo is on would
        // also land in the output.
        if (run.terminal && answered < run.answers.size() && prompts > (int)answered &&
            tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ECHO) == 0) {
            const std::string &answer = run.answers[answered++];
            if (write(fd, answer.data(), answer.size()) != (ssize_t)answer.size()) {
                ADD_FAILURE() << "typing failed";
            }
        }
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.prompts = CountPrompts(result.out);
    return result;
}

// Has the probe create an authorization as `user` and returns the 64 characters it prints after
// form=. That probe has ended by the time the form is used, so tests can hand the form to later
// processes and see what is remembered between them.
std::string CreateForm(const char *user) {
    Invocation run;
    run.user = user;
    run.argv = {kProbe, "create"};
    run.terminal = false;
    Result r = Execute(run);
    std::string form = Value(r.out, "form");
    EXPECT_EQ(form.size(), 64u) << r.out;
    return form;
}

// Replaces the whole policy file. Owner and mode are set on each call, because O_TRUNC keeps those
// of a file that is already there, and tests rewrite it with different ones.
void WritePolicy(const std::string &text, mode_t mode, uid_t owner) {
    int fd = open(kPolicy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    ASSERT_EQ(fchown(fd, owner, 0), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

// Makes the grant of a form `seconds` older (by default: older than the
// default timeout of 5 minutes).
void AgeGrant(const std::string &form, uid_t uid, int64_t seconds = 301) {
    // A grant has one file per user and session: characters 16 to 47 of the form are the session,
    // so uid 1000 gives g-1000- followed by those 32 characters. The file exists only after a
    // request on this form was granted, so call this after one.
    std::string path = kRundir + "/g-" + std::to_string(uid) + "-" + form.substr(16, 32);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    int64_t time;
    ASSERT_EQ(pread(fd, &time, sizeof(time), 32),
              (ssize_t)sizeof(time));  // after magic, ids, session
    // Moving the stored time back takes the place of waiting: the default of 301 is one second
    // more than 5 * 60 = 300. Reading and writing at the same offset leaves the rest of the record
    // as it was.
    time -= seconds;
    ASSERT_EQ(pwrite(fd, &time, sizeof(time), 32), (ssize_t)sizeof(time));
    close(fd);
}

class Authorization : public testing::Test {
   protected:
    // Each test starts without a policy file, so rules written by an earlier test in the same
    // process can't reach it. A test that needs rules writes them before its first run.
    void SetUp() override { unlink(kPolicy.c_str()); }
};

// ---- Part one: prompts, rules, grants.

struct PromptCase {
    const char *name;
    std::vector<std::string> answers;
    int status;
    int prompts;
};

// Three wrong passwords end in -60005 after the third prompt, while end of input, an empty line
// and Ctrl-C each give up at the first prompt with -60006. The control characters are typed
// without a newline, since the terminal acts on them at once. The tests pick rows by index, so a
// new row needs a larger range in the instantiation below.
const PromptCase kPromptCases[] = {
    {"RightPassword", {std::string(kAdminPassword) + "\n"}, 0, 1},
    {"WrongThreeTimes", {"nope1\n", "nope2\n", "nope3\n"}, -60005, 3},
    {"EndOfInput", {"\x04"}, -60006, 1},
    {"EmptyLine", {"\n"}, -60006, 1},
    {"CtrlC", {"\x03"}, -60006, 1},
};

using PromptParam = std::tuple<int, bool, bool>;  // case, set-user-ID, tool limits

class AuthorizationPrompt : public Authorization,
                            public testing::WithParamInterface<PromptParam> {};

TEST_P(AuthorizationPrompt, AnswersGiveStatus) {
    const PromptCase &c = kPromptCases[std::get<0>(GetParam())];
    Invocation run;
    run.user = kAdmin;
    if (std::get<1>(GetParam())) {
        run.argv = {kProbeSuid, "--lower"};
    } else {
        run.argv = {kProbe};
    }
    if (std::get<2>(GetParam())) run.argv.push_back("--limits");
    // Options stand before the command word: the CtrlC_SetUID_ToolLimits case runs the set-user-ID
    // probe with --lower --limits fresh, then the right and the flags 3.
    run.argv.insert(run.argv.end(), {"fresh", kAdminRight, "3"});
    run.answers = c.answers;
    Result r = Execute(run);
    EXPECT_EQ(Value(r.out, "status"), std::to_string(c.status)) << r.out;
    EXPECT_EQ(r.prompts, c.prompts) << r.out;
    EXPECT_EQ(Value(r.out, "echo"), "on") << r.out;  // the terminal was restored
    // The probe exits with 0 for a refusal too; the result of the request is in its status line.
    // Another exit code would mean that the probe itself went wrong.
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

// 5 rows, with and without set-user-ID, with and without limits: 5 * 2 * 2 = 20 tests. The 5 has
// to match the length of kPromptCases.
INSTANTIATE_TEST_SUITE_P(Table, AuthorizationPrompt,
                         testing::Combine(testing::Range(0, 5), testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<PromptParam> &param) {
                             // Names the test after its row, such as
                             // WrongThreeTimes_Plain_NoLimits. GoogleTest needs these names to be
                             // unique and made of letters, digits and underscores.
                             return std::string(kPromptCases[std::get<0>(param.param)].name) +
                                    (std::get<1>(param.param) ? "_SetUID" : "_Plain") +
                                    (std::get<2>(param.param) ? "_ToolLimits" : "_NoLimits");
                         });

TEST_F(Authorization, NonAdminIsDeniedWithoutPrompt) {
    Invocation run;
    run.user = kUser;
    run.argv = {kProbeSuid, "--lower", "--limits", "fresh", kAdminRight, "3"};
    // Should not be used. If a prompt did appear, it would be answered and counted, and the test
    // would fail quickly instead of waiting for the idle limit.
    run.answers = {std::string(kUserPassword) + "\n"};
    Result r = Execute(run);
    EXPECT_EQ(Value(r.out, "status"), "-60005") << r.out;
    EXPECT_EQ(r.prompts, 0) << r.out;
}

TEST_F(Authorization, NoTerminalIsInteractionNotAllowed) {
    for (const std::string &probe : {kProbe, kProbeSuid}) {
        Invocation run;
        run.user = kAdmin;
        run.argv = {probe, "fresh", kAdminRight, "3"};
        run.terminal = false;
        // The right password lies ready on standard input. If it were read from there the status
        // would be 0, so -60007 shows that it was not taken as an answer.
        run.input = std::string(kAdminPassword) + "\n";
        Result r = Execute(run);
        EXPECT_EQ(Value(r.out, "status"), "-60007") << probe << "\n" << r.out;
    }
}

TEST_F(Authorization, RootHoldsEveryRightWithoutPrompt) {
    // The file denies test.deny, so status 0 for it below shows that root is not held to the rules
    // of the file.
    WritePolicy("test.deny deny\n", 0644, 0);
    for (const char *right : {kAdminRight, "test.deny"}) {
        Invocation run;
        run.argv = {kProbe, "fresh", right, "3"};
        Result r = Execute(run);
        EXPECT_EQ(Value(r.out, "status"), "0") << r.out;
        EXPECT_EQ(r.prompts, 0) << r.out;
    }
}

TEST_F(Authorization, RulesOfThePolicyFile) {
    // The lines separate right and rule by several spaces, a tab and a single space, and start
    // with a comment, so the parsing is tested along with the rules.
    WritePolicy(
        "# rules for the tests\n"
        "test.allow   allow\n"
        "test.deny\tdeny\n"
        "test.user authenticate-user\n",
        0644, 0);
    // The flags decide what happens when a password is needed: for test.user, 3 prompts, 0 gives
    // -60005 and 2 gives -60007, both without a prompt. test.deny has a good password at hand and
    // must still not ask for it. kAdminRight has no line in the file, so it keeps the admin rule,
    // which this user fails.
    const struct {
        const char *right;
        const char *flags;
        std::vector<std::string> answers;
        const char *status;
        int prompts;
    } kRows[] = {
        {"test.allow", "0", {}, "0", 0},
        {"test.deny", "3", {std::string(kUserPassword) + "\n"}, "-60005", 0},
        {"test.user", "3", {std::string(kUserPassword) + "\n"}, "0", 1},  // a non-admin may
        {"test.user", "0", {}, "-60005", 0},
        {"test.user", "2", {}, "-60007", 0},
        {kAdminRight, "3", {}, "-60005", 0},
    };
    for (const auto &row : kRows) {
        Invocation run;
        run.user = kUser;
        run.argv = {kProbeSuid, "--lower", "fresh", row.right, row.flags};
        run.answers = row.answers;
        Result r = Execute(run);
        EXPECT_EQ(Value(r.out, "status"), row.status) << row.right << " " << row.flags << "\n"
                                                      << r.out;
        EXPECT_EQ(r.prompts, row.prompts) << row.right << "\n" << r.out;
    }
}

TEST_F(Authorization, UnsafePolicyFileIsIgnored) {
    // Status 0 can only come from the rule in the file. When the file is ignored, test.allow falls
    // back to the admin rule, which kUser fails without being asked, so no row expects a prompt.
    const struct {
        mode_t mode;
        bool ownedByUser;
        const char *status;
    } kRows[] = {
        {0644, false, "0"},       // the control: a safe file is used
        {0666, false, "-60005"},  // writable by others
        {0664, false, "-60005"},  // writable by the group
        {0644, true, "-60005"},   // not owned by root
    };
    for (const auto &row : kRows) {
        WritePolicy("test.allow allow\n", row.mode, row.ownedByUser ? UidOf(kUser) : 0);
        Invocation run;
        run.user = kUser;
        run.argv = {kProbe, "fresh", "test.allow", "3"};
        Result r = Execute(run);
        EXPECT_EQ(Value(r.out, "status"), row.status) << std::oct << row.mode << "\n" << r.out;
        EXPECT_EQ(r.prompts, 0) << r.out;
    }
}

TEST_F(Authorization, GrantIsRememberedForItsSessionOnly) {
    std::string form = CreateForm(kAdmin);
    auto rights = [&](const char *user, const std::string &f, const char *right, const char *flags,
                      std::vector<std::string> answers) {
        // Each call is a new process, so nothing but the form and what is stored for it links one
        // request to the next.
        Invocation run;
        run.user = user;
        run.argv = {kProbeSuid, "--lower", "--limits", "rights", f, right, flags};
        run.answers = answers;
        return Execute(run);
    };
    // The one password typed in this test that grants anything; the requests after it live on this
    // grant or show where it ends.
    Result first = rights(kAdmin, form, kAdminRight, "3", {std::string(kAdminPassword) + "\n"});
    EXPECT_EQ(Value(first.out, "status"), "0") << first.out;
    EXPECT_EQ(first.prompts, 1);
    // Within the time: no prompt, for another right of the same authorization
    // too, and even without interaction.
    Result second = rights(kAdmin, form, kToolRight, "3", {"\x03"});
    // Had it prompted, the Ctrl-C given as the answer would have made this -60006.
    EXPECT_EQ(Value(second.out, "status"), "0") << second.out;
    EXPECT_EQ(second.prompts, 0);
    Result plain = rights(kAdmin, form, kAdminRight, "0", {});
    EXPECT_EQ(Value(plain.out, "status"), "0") << plain.out;
    // Another user cannot use the form.
    Result other = rights(kUser, form, kAdminRight, "0", {});
    // The status differs from the -60005 of a missing grant: the form itself is refused, whatever
    // was granted on it.
    EXPECT_EQ(Value(other.out, "status"), "-60002") << other.out;
    // A session without a record grants nothing.
    std::string fresh = CreateForm(kAdmin);
    // Same user, new session: the grant belongs to the session in the form and not to the user, so
    // the password typed for the first form counts for nothing here.
    Result none = rights(kAdmin, fresh, kAdminRight, "0", {});
    EXPECT_EQ(Value(none.out, "status"), "-60005") << none.out;
    // After the time, it prompts again.
    AgeGrant(form, UidOf(kAdmin));
    // Without interaction the aged grant is simply refused. The same form with flags 3 prompts
    // again below, so the authorization outlives its grant.
    Result late = rights(kAdmin, form, kAdminRight, "0", {});
    EXPECT_EQ(Value(late.out, "status"), "-60005") << late.out;
    Result again = rights(kAdmin, form, kAdminRight, "3", {"\x03"});
    EXPECT_EQ(Value(again.out, "status"), "-60006") << again.out;
    EXPECT_EQ(again.prompts, 1);
}

// The grant kept with an authorization counts as long as the policy's
// timeout says, as the timeout now in force says: 0 asks every time. Checked
// where the library reads the store itself (a set-user-ID caller) and where
// the authenticator reads it for an ordinary caller.
TEST_F(Authorization, GrantFollowsThePolicysTimeout) {
    // The age is held against the timeout in minutes: 30 s is within 60 s, 61 s is past it, and
    // 240 s is within the default of 300 s. In the two Lowered rows the grant was given under a
    // longer timeout and must still follow the shorter one, so the limit can't be fixed when the
    // password is typed. An empty policy has no timeout line and so gets the default.
    const struct {
        const char *name;
        const char *policy;       // when the password is typed
        const char *policyLater;  // at the second request
        int64_t age;              // seconds the grant is made older in between
        bool asked;               // the second request on the same authorization
    } kRows[] = {
        {"TimeoutZero", "timeout 0\n", "timeout 0\n", 0, true},
        {"OneMinuteWithin", "timeout 1\n", "timeout 1\n", 30, false},
        {"OneMinutePast", "timeout 1\n", "timeout 1\n", 61, true},
        {"LoweredToZeroSince", "", "timeout 0\n", 0, true},
        {"LoweredToOneMinuteSince", "timeout 10\n", "timeout 1\n", 61, true},
        {"DefaultFiveMinutes", "", "", 240, false},
    };
    for (bool setUid : {true, false}) {
        for (const auto &row : kRows) {
            std::string label = std::string(row.name) + (setUid ? " set-user-ID" : " plain");
            WritePolicy(row.policy, 0644, 0);
            // A new form for each row, since a grant left over from the row before could answer
            // the first request without a password.
            std::string form = CreateForm(kAdmin);
            Invocation run;
            run.user = kAdmin;
            run.argv = {kProbe, "rights", form, kAdminRight, "3"};
            if (setUid) run.argv = {kProbeSuid, "--lower", "rights", form, kAdminRight, "3"};
            run.answers = {std::string(kAdminPassword) + "\n"};
            Result first = Execute(run);
            ASSERT_EQ(Value(first.out, "status"), "0") << label << "\n" << first.out;
            if (row.age > 0) AgeGrant(form, UidOf(kAdmin), row.age);
            WritePolicy(row.policyLater, 0644, 0);
            // Ctrl-C tells the two outcomes apart: if the request prompts, it ends in -60006; if
            // the grant still counts, nothing is typed and the status is 0.
            run.answers = {"\x03"};
            Result second = Execute(run);
            EXPECT_EQ(second.prompts, row.asked ? 1 : 0) << label << "\n" << second.out;
            EXPECT_EQ(Value(second.out, "status"), row.asked ? "-60006" : "0") << label << "\n"
                                                                               << second.out;
        }
    }
}

// The authenticator prompting for `probe` (its child), or -1.
pid_t FindAuthenticator(pid_t probe) {
    // Goes through /proc for a process whose parent is `probe` and whose name fits. Entries
    // without a stat file are skipped, and one whose text does not have the four expected fields
    // fails the fscanf check.
    pid_t authenticator = -1;
    DIR *proc = opendir("/proc");
    struct dirent *entry;
    while (proc != NULL && (entry = readdir(proc)) != NULL) {
        std::string stat = std::string("/proc/") + entry->d_name + "/stat";
        FILE *f = fopen(stat.c_str(), "r");
        if (f == NULL) continue;
        int pid = 0, ppid = 0;
        char comm[64], state;
        // The kernel cuts the name to 15 characters, so tessaline-authenticator reads as
        // tessaline-authe; comparing the first 14 is enough. The width of 63 leaves room for the
        // terminator in comm.
        if (fscanf(f, "%d (%63[^)]) %c %d", &pid, comm, &state, &ppid) == 4 && ppid == probe &&
            strncmp(comm, "tessaline-auth", 14) == 0) {
            authenticator = pid;
        }
        fclose(f);
    }
    if (proc != NULL) closedir(proc);
    return authenticator;
}

TEST_F(Authorization, SignalDuringPromptCancels) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        Invocation run;
        run.user = kAdmin;
        run.argv = {kProbe, "fresh", kAdminRight, "3"};
        // The signal goes to the authenticator alone, not to the terminal's process group, so the
        // probe lives on to report the status and whether echo came back. No answer is given, so
        // the signal is what ends the prompt.
        run.onPrompt = [&](pid_t probe) {
            pid_t authenticator = FindAuthenticator(probe);
            ASSERT_GT(authenticator, 0);
            ASSERT_EQ(kill(authenticator, sig), 0);
        };
        Result r = Execute(run);
        EXPECT_EQ(Value(r.out, "status"), "-60006") << strsignal(sig) << "\n" << r.out;
        EXPECT_EQ(Value(r.out, "echo"), "on") << r.out;
    }
}

// Run by hand, the authenticator answers only for its real user. The
// request record comes from the probe on its standard input.
TEST_F(Authorization, AuthenticatorServesOnlyItsRealUser) {
    // No test was granted anything for this made-up session, so a check for it finds no grant.
    const std::string session(32, 'a');
    // With the admin's uid in the request, kUser gets -60002 whatever the operation. With its own
    // uid the request gets further: check finds no grant and auth meets a user who is not an
    // admin, both -60005. An unknown operation gives -60008.
    const struct {
        std::string uid;
        const char *op;
        int32_t verdict;
    } kRows[] = {
        {std::to_string(UidOf(kAdmin)), "auth", -60002},
        {std::to_string(UidOf(kAdmin)), "check", -60002},
        {std::to_string(UidOf(kUser)), "check", -60005},
        {std::to_string(UidOf(kUser)), "auth", -60005},  // not an admin: no prompt
        {std::to_string(UidOf(kUser)), "garbage", -60008},
    };
    for (const auto &row : kRows) {
        Invocation run;
        run.user = kUser;
        // sh puts the words after the script into $0, $1 and so on: $0 is the probe, $1 the
        // authenticator, $2 the operation, $3 the uid and $4 the session. Passed this way, they
        // need no quoting inside the script.
        run.argv = {"/bin/sh",
                    "-c",
                    "\"$0\" request \"$2\" \"$3\" \"$4\" 2 | \"$1\" 2>/dev/null",
                    kProbe,
                    kLibexec + "/tessaline-authenticator",
                    row.op,
                    row.uid,
                    session};
        run.terminal = false;
        Result r = Execute(run);
        // The answer is four raw bytes and nothing else, which is why the authenticator's standard
        // error is dropped. Execute leaves out bytes of value 13 (\r), so a verdict holding one
        // would arrive short; the ones expected here have none, for example -60005 is 9b 15 ff ff.
        ASSERT_EQ(r.out.size(), 4u) << row.op << " " << row.uid;
        int32_t verdict;
        memcpy(&verdict, r.out.data(), sizeof(verdict));  // little-endian, as the host
        EXPECT_EQ(verdict, row.verdict) << row.op << " " << row.uid;
    }
}

TEST_F(Authorization, AuthenticatorCannotBeTracedByItsUser) {
    // -2 is not an errno value, so if the hook never runs or stops early, the two checks at the
    // end fail instead of passing by chance.
    int attached = -2, memOpened = -2;
    Invocation run;
    run.user = kAdmin;
    run.argv = {kProbe, "fresh", kAdminRight, "3"};
    run.answers = {"\x03"};
    run.onPrompt = [&](pid_t probe) {
        pid_t authenticator = FindAuthenticator(probe);
        ASSERT_GT(authenticator, 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t tracer = fork();
        // The tracer takes the ids of the user who runs the probe, because root could attach and
        // the result would show nothing. It reports through the pipe, since a forked child can't
        // change this process's variables.
        if (tracer == 0) {
            struct passwd *pw = getpwnam(kAdmin);
            if (pw == NULL || setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
                setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0) {
                _exit(1);
            }
            int results[2];
            // errno is saved right after the call, before the open below can change it; 0 stands
            // for success.
            results[0] = ptrace(PTRACE_ATTACH, authenticator, NULL, NULL) == 0 ? 0 : errno;
            std::string mem = "/proc/" + std::to_string(authenticator) + "/mem";
            int fd = open(mem.c_str(), O_RDONLY);
            results[1] = fd >= 0 ? 0 : errno;
            (void)!write(fds[1], results, sizeof(results));
            _exit(0);
        }
        // If the tracer exits early without writing, read then returns 0 and the assertion fails;
        // with this end still open it would wait forever.
        close(fds[1]);
        int results[2] = {-1, -1};
        ASSERT_EQ(read(fds[0], results, sizeof(results)), (ssize_t)sizeof(results));
        close(fds[0]);
        waitpid(tracer, NULL, 0);
        attached = results[0];
        memOpened = results[1];
    };
    Result r = Execute(run);
    EXPECT_EQ(attached, EPERM);
    EXPECT_EQ(memOpened, EACCES);
    // The attempts did not disturb the prompt: the Ctrl-C typed after the hook still cancels it in
    // the normal way.
    EXPECT_EQ(Value(r.out, "status"), "-60006") << r.out;
}

// ---- Part two: privileged execution and the privileged reference.

// Processes of one user that stay until released: the user then has more
// tasks than the tool's soft RLIMIT_NPROC of 100.
struct Crowd {
    // `leader` is the parent of all the others, `release` the pipe end whose closing ends them,
    // and `count` how many were really made. The defaults describe no crowd at all, which
    // StopCrowd accepts.
    pid_t leader = -1;
    int release = -1;
    int count = 0;
};

// Forks a leader that becomes `user` and then forks `count` sleeping members. It returns after the
// leader has reported its number through a pipe, so the members exist by then. On failure count is
// 0 or below what was asked, so callers have to check it.
Crowd StartCrowd(const char *user, int count) {
    Crowd crowd;
    int ready[2], release[2];
    struct passwd *pw = getpwnam(user);
    if (pw == NULL || pipe(ready) != 0 || pipe(release) != 0) return crowd;
    crowd.leader = fork();
    if (crowd.leader == 0) {
        close(ready[0]);
        // The leader must not keep a write end of its own, or its read on `release` would never
        // see end of file. For the same reason the members, forked later, have none either.
        close(release[1]);
        // Done before the members are forked, since the process limit counts tasks by real user
        // id.
        if (setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
            setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0) {
            _exit(1);
        }
        std::vector<pid_t> members;
        for (int i = 0; i < count; i++) {
            pid_t member = fork();
            if (member == 0) {
                pause();
                _exit(0);
            }
            // Out of processes: the leader goes on with what it has, and the lower number it sends
            // tells the caller.
            if (member < 0) break;
            members.push_back(member);
        }
        int made = (int)members.size();
        (void)!write(ready[1], &made, sizeof(made));
        char c;
        (void)!read(release[0], &c, 1);  // end of file: released
        // All are killed first and then reaped one by one, so the leader ends only after its
        // members are gone.
        for (pid_t member : members) kill(member, SIGKILL);
        for (pid_t member : members) waitpid(member, NULL, 0);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    crowd.release = release[1];
    if (read(ready[0], &crowd.count, sizeof(crowd.count)) != (ssize_t)sizeof(crowd.count)) {
        crowd.count = 0;
    }
    close(ready[0]);
    return crowd;
}

// Closing the pipe is the signal, and it works through end of file, so the crowd also ends if the
// test process dies. Waiting for the leader means that the user's extra tasks are gone on return
// and don't count in the next case.
void StopCrowd(Crowd *crowd) {
    if (crowd->release >= 0) close(crowd->release);
    if (crowd->leader > 0) waitpid(crowd->leader, NULL, 0);
}

struct ExecCase {
    const char *name;
    bool root;        // root caller (direct) or the admin (trampoline)
    bool pipe;        // a communications pipe, or /dev/null
    bool toolLimits;  // the caller runs under the tool's limits
    bool crowded;     // the caller's user has more than 100 tasks
};

// The rows are picked by index 0 to 5 in the instantiation below, so a new row needs a larger
// range there. Only the last row sets `crowded`, and it needs `toolLimits` too, since without the
// limit a crowd changes nothing.
const ExecCase kExecCases[] = {
    {"RootPipe", true, true, false, false},
    {"RootNoPipe", true, false, false, false},
    {"UserPipe", false, true, false, false},
    {"UserNoPipe", false, false, false, false},
    {"UserPipeToolLimits", false, true, true, false},
    {"UserCrowdedToolLimits", false, true, true, true},
};

class AuthorizationExecute : public Authorization, public testing::WithParamInterface<int> {};

TEST_P(AuthorizationExecute, StartsTheProgramAsRoot) {
    const ExecCase &c = kExecCases[GetParam()];
    Crowd crowd;
    if (c.crowded) {
        // 101 members and their leader make 102 tasks, so the admin is over the limit of 100
        // before the probe starts. The program has to start all the same.
        crowd = StartCrowd(kAdmin, 101);
        ASSERT_EQ(crowd.count, 101);
    }
    Invocation run;
    run.user = c.root ? NULL : kAdmin;
    run.argv = {kProbe};
    if (c.toolLimits) run.argv.push_back("--limits");
    // An argument with a space and an empty one show that the arguments are passed on one by one,
    // without a shell splitting or dropping them. The program's own path comes first, so the child
    // counts 4.
    run.argv.insert(run.argv.end(),
                    {"aewp", c.pipe ? "pipe" : "nopipe", kChild, "first", "two words", ""});
    // Inherited copies of the variable never reach the program.
    run.env = {"TESSALINE_AUTHORIZATION_REFERENCE=" + std::string(64, '0')};
    // Root is not asked, so it gets no answer to type.
    if (!c.root) run.answers = {std::string(kAdminPassword) + "\n"};
    Result r = Execute(run);
    StopCrowd(&crowd);

    EXPECT_EQ(Value(r.out, "status"), "0") << r.out;
    std::string uid = c.root ? "0" : std::to_string(UidOf(kAdmin));
    // For the admin the first id stays the caller's own and the other two are 0; for a root caller
    // all three are 0.
    EXPECT_EQ(Value(r.out, "child:ids"), uid + ",0,0") << r.out;
    // The program is a direct child of the caller, also when it was started through the
    // trampoline, so the caller can wait for it.
    EXPECT_EQ(Value(r.out, "child:ppid"), Value(r.out, "self")) << r.out;
    EXPECT_EQ(Value(r.out, "child:argc"), "4");
    EXPECT_EQ(Value(r.out, "child:arg0"), "[" + kChild + "]");
    EXPECT_EQ(Value(r.out, "child:arg1"), "[first]");
    EXPECT_EQ(Value(r.out, "child:arg2"), "[two words]");
    EXPECT_EQ(Value(r.out, "child:arg3"), "[]");
    // Just the three standard descriptors: nothing the caller, the library or the trampoline had
    // open may reach the program.
    EXPECT_EQ(Value(r.out, "child:fds"), "0,1,2,") << r.out;
    // The communications pipe is a stream socket, so one object serves as both standard input and
    // standard output.
    const char *kind = c.pipe ? "stream-socket" : "null";
    EXPECT_EQ(Value(r.out, "child:stdin"), kind);
    EXPECT_EQ(Value(r.out, "child:stdout"), kind);
    if (c.pipe) {
        // The program waited for a line sent after the call returned.
        EXPECT_EQ(Value(r.out, "reply"), "ack:go") << r.out;
    }
    // The privileged reference: present, carrying the grant, one shot.
    EXPECT_EQ(Value(r.out, "child:privref"), "0") << r.out;
    EXPECT_EQ(Value(r.out, "child:rights"), "0") << r.out;
    // The second request for the reference fails although the first one worked, so a program has
    // to keep what the first call gives it.
    EXPECT_EQ(Value(r.out, "child:privref2"), "-60002") << r.out;
    EXPECT_EQ(Value(r.out, "child:variable"), "gone");
    // One password covers both starting the program and the right the program then finds granted.
    EXPECT_EQ(r.prompts, c.root ? 0 : 1) << r.out;
    EXPECT_EQ(Value(r.out, "child-exit"), "0") << r.out;
    // Once the program's exit is collected, no helper process may be left under the caller.
    EXPECT_EQ(Value(r.out, "children"), "none") << r.out;
}

// The range has to match the six rows of kExecCases.
INSTANTIATE_TEST_SUITE_P(Table, AuthorizationExecute, testing::Range(0, 6),
                         [](const testing::TestParamInfo<int> &param) {
                             return std::string(kExecCases[param.param].name);
                         });

TEST_F(Authorization, ExecuteFailuresStartNothing) {
    // For the admin the prompt count shows when a bad program is found: a path that is not
    // absolute fails before any prompt, while a missing or non-executable file fails after the
    // password was accepted. Cancelling and being refused keep their own statuses, -60006 and
    // -60005, and don't turn into -60031.
    const struct {
        const char *user;
        const char *program;
        std::vector<std::string> answers;
        const char *status;
        int prompts;
    } kRows[] = {
        {NULL, "/nonexistent/program", {}, "-60031", 0},
        {NULL, "/etc/passwd", {}, "-60031", 0},  // not executable
        {NULL, "auth_child", {}, "-60031", 0},   // not an absolute path
        {kAdmin, "/nonexistent/program", {std::string(kAdminPassword) + "\n"}, "-60031", 1},
        {kAdmin, "/etc/passwd", {std::string(kAdminPassword) + "\n"}, "-60031", 1},
        {kAdmin, "auth_child", {}, "-60031", 0},
        {kAdmin, kChild.c_str(), {"\x03"}, "-60006", 1},                            // cancelled
        {kAdmin, kChild.c_str(), {"\n"}, "-60006", 1},                              // cancelled
        {kAdmin, kChild.c_str(), {"no1\n", "no2\n", "no3\n"}, "-60005", 3},         // refused
        {kUser, kChild.c_str(), {std::string(kUserPassword) + "\n"}, "-60005", 0},  // not admin
    };
    for (const auto &row : kRows) {
        Invocation run;
        run.user = row.user;
        run.argv = {kProbe, "aewp", "pipe", row.program, "x"};
        run.answers = row.answers;
        Result r = Execute(run);
        std::string label = std::string(row.user ? row.user : "root") + " " + row.program;
        EXPECT_EQ(Value(r.out, "status"), row.status) << label << "\n" << r.out;
        EXPECT_EQ(r.prompts, row.prompts) << label << "\n" << r.out;
        // Lines of the program start with child:, so none may appear. The empty child-exit below
        // means that the probe printed no such line, as Value returns "" for a missing key.
        EXPECT_EQ(r.out.find("child:"), std::string::npos) << label << "\n" << r.out;
        EXPECT_EQ(Value(r.out, "child-exit"), "") << label << "\n" << r.out;
        EXPECT_EQ(Value(r.out, "children"), "none") << label << "\n" << r.out;
    }
}

TEST_F(Authorization, PrivilegedReferenceIsAbsentElsewhere) {
    // A real, granted authorization of the user, put in the variable by hand.
    std::string form = CreateForm(kAdmin);
    Invocation grant;
    grant.user = kAdmin;
    grant.argv = {kProbe, "rights", form, kAdminRight, "3"};
    grant.answers = {std::string(kAdminPassword) + "\n"};
    // The grant has to be good before the loop starts; otherwise the -60002 below could come from
    // a bad form and not from the way the program was started.
    ASSERT_EQ(Value(Execute(grant).out, "status"), "0");
    // kChild runs as the admin and kChildSuid with root's effective id. Neither was started
    // through an authorization, so even root's id gives no privileged reference.
    for (const std::string &program : {kChild, kChildSuid}) {
        for (bool forged : {false, true}) {
            Invocation run;
            run.user = kAdmin;
            run.argv = {program};
            if (forged) run.env = {"TESSALINE_AUTHORIZATION_REFERENCE=" + form};
            Result r = Execute(run);
            EXPECT_EQ(Value(r.out, "child:privref"), "-60002") << program << "\n" << r.out;
            EXPECT_EQ(Value(r.out, "child:rights"), "1") << r.out;  // never reached
            // The variable is gone after a refused request too, so a forged value is not left in
            // the environment.
            EXPECT_EQ(Value(r.out, "child:variable"), "gone") << r.out;
        }
    }
    // The trampoline run by hand with a form of another user does nothing.
    Invocation direct;
    // The form is the admin's and was granted, but kUser is the caller. The grant must not pass to
    // another user, so no program output, no prompt and a failing exit code are expected.
    direct.user = kUser;
    direct.argv = {kLibexec + "/tessaline-trampoline", form, kChild};
    Result r = Execute(direct);
    EXPECT_EQ(r.out.find("child:"), std::string::npos) << r.out;
    EXPECT_EQ(r.prompts, 0) << r.out;
    EXPECT_NE(r.exitCode, 0);
}

}  // namespace
