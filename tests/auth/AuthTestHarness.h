// What the process tests of the authorization layer share: a private root
// (tmpfs over the compiled-in folders, a private /dev whose /dev/log is a
// socket the tests read), real users with passwords, and programs run on a
// pseudo-terminal whose prompts are answered as a person would.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace authtest {

extern const std::string kLibexec, kSysconf, kRundir, kRightsdir, kPolicy;
extern const std::string kProbe, kProbeSuid, kChild, kChildSuid, kReport, kTrampoline;
extern const char *const kAdmin;
extern const char *const kAdminPassword;
extern const char *const kUser;
extern const char *const kUserPassword;
extern const char *const kAdminRight;  // no entry anywhere: authenticate-admin
extern const char *const kToolRight;   // the shipped tool's right

// A program installed into the private root beside the common ones.
struct Install {
    const char *from;
    std::string to;
    const char *mode;
};

// Once per test process (from a testing::Environment): the users, a private
// mount namespace with the authenticator, the trampoline, the probe (plain
// and set-user-ID), the child and `extra` installed. With `privateLog`, also
// a private /dev whose /dev/log is read by DrainLog; without, the log lines
// go to the host's log as they would from any program.
void SetUpPrivateRoot(const std::vector<Install> &extra = {}, bool privateLog = true);

// What the kernel's TIOCSTI switch reads as in the private root: "0", "1",
// or NULL for no such file (an older kernel). SetUpPrivateRoot sets "0", so
// that remembered terminal sessions count unless a test says otherwise.
void SetTerminalInjection(const char *value);

int Shell(const std::string &command);
// In a forked child: becomes `pw`'s user (NULL: stays root) with its groups,
// then executes argv with a clean environment plus `env`. Never returns.
[[noreturn]] void BecomeAndExec(const struct passwd *pw, const std::vector<std::string> &argv,
                                const std::vector<std::string> &env);

uid_t UidOf(const char *name);
// Writes a file owned by `owner` (group root) with `mode`.
void WriteFile(const std::string &path, const std::string &text, mode_t mode, uid_t owner);
// Every log line received since the last call.
std::vector<std::string> DrainLog();
// The first of `lines` that holds every one of `parts`, or "".
std::string FindLine(const std::vector<std::string> &lines, const std::vector<std::string> &parts);
int CountPrompts(const std::string &out);
// The value of the first line "key=value", or `absent`.
std::string Value(const std::string &out, const std::string &key, const std::string &absent = "");

// Runs argv as `user` (NULL: root) in a session of its own without a
// terminal, standard input /dev/null; its standard output and error, and
// "signal=N" when a signal ended it. *exitCode (when not NULL) as Pty::Finish.
std::string RunWithoutTerminal(const char *user, const std::vector<std::string> &argv,
                               int *exitCode = nullptr);

// One program on a fresh pseudo-terminal (its own session), run as `user`
// (NULL: root) with a clean environment plus `env`.
class Pty {
   public:
    ~Pty();
    bool Start(const char *user, const std::vector<std::string> &argv,
               const std::vector<std::string> &env = {});
    // Reads until `needle` appears in out at or after `from`. False at end of
    // output, or after a long time without any (a safety net, not a timing).
    bool WaitFor(const std::string &needle, size_t from = 0);
    // Reads what is there now (waiting briefly for more).
    bool Pump();
    bool EchoOff();
    // Reads until the program turned echo off (false at the end of output).
    bool WaitEchoOff();
    void Type(const std::string &text);
    // Reads to the end and reaps; the exit code (128+signal).
    int Finish();
    std::string out;
    pid_t pid = -1;
    int fd = -1;
};

struct Result {
    int exitCode = -1;
    std::string out;
    int prompts = 0;
};

// Runs a program on its own terminal, typing one answer per password prompt
// once echo is off.
Result RunOnTerminal(const char *user, const std::vector<std::string> &argv,
                     const std::vector<std::string> &answers,
                     const std::vector<std::string> &env = {});

}  // namespace authtest
