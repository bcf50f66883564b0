/*
 * Builds a private mount namespace for process tests and runs programs in it, with or without a
 * terminal. SetUpPrivateRoot has to come first: it makes sure the users exist, splits off the
 * mount table, covers the compiled-in folders with tmpfs and installs the programs there. Programs
 * start through BecomeAndExec in a forked child, and their output comes back as text that Value,
 * CountPrompts and FindLine search. The log socket's descriptor is shared by the whole process:
 * PrivateDev opens it and DrainLog reads it.
 */
#include "AuthTestHarness.h"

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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "TestNamespace.h"

namespace authtest {

const std::string kLibexec = TESSALINE_TEST_LIBEXECDIR;
const std::string kSysconf = TESSALINE_TEST_SYSCONFDIR;
const std::string kRundir = TESSALINE_TEST_RUNDIR;
const std::string kRightsdir = TESSALINE_TEST_RIGHTSDIR;
// This string and those below are built from the ones above, so their order matters: objects in
// one source file are initialized from top to bottom. Static initializers in other source files
// can't count on them being ready.
const std::string kPolicy = kSysconf + "/authorization.conf";
const std::string kProbe = kLibexec + "/auth_probe";
const std::string kProbeSuid = kLibexec + "/auth_probe-suid";
const std::string kChild = kLibexec + "/auth_child";
const std::string kChildSuid = kLibexec + "/auth_child-suid";
const std::string kReport = kLibexec + "/auth_proc_report";
const std::string kTrampoline = kLibexec + "/tessaline-trampoline";
const char *const kAdmin = "tsauth-admin";
const char *const kAdminPassword = "Tsauth-Admin-9";
const char *const kUser = "tsauth-user";
const char *const kUserPassword = "Tsauth-User-9";
const char *const kAdminRight = "test.tessaline.admin-right";
const char *const kToolRight = "com.corvane.hsq.Tessaline.TrelSecurity.TestTool";

namespace {

// Stays -1 when SetUpPrivateRoot runs without a private log; DrainLog's recv then fails at once
// and it returns no lines.
int gLogFd = -1;
// The folder of the kernel's TIOCSTI switch (the authenticator's compiled-in
// path is this folder's legacy_tiocsti).
const char *const kTiocstiFolder = "/proc/sys/dev/tty";

void EnsureUser(const char *name, const char *password, bool admin) {
    // An account that id already knows is left as it is, password and groups included; useradd and
    // chpasswd run only when id fails.
    std::string create =
        std::string("id -u ") + name + " >/dev/null 2>&1 || { useradd -M -s /bin/sh " + name +
        (admin ? " -G sudo" : "") + " && echo '" + name + ":" + password + "' | chpasswd; }";
    ASSERT_EQ(Shell(OnlyInTestNamespace(create)), 0) << create;
}

// The deepest folder of `path` that exists.
std::string ExistingAncestor(std::string path) {
    struct stat info;
    while (stat(path.c_str(), &info) != 0) path = path.substr(0, path.rfind('/'));
    return path.empty() ? "/" : path;
}

// tmpfs over `dir` (or, when it does not exist, over its deepest existing
// folder, which must not be a system folder), so nothing reaches the host.
void PrivateFolder(const std::string &dir, const char *mode) {
    std::string base = ExistingAncestor(dir);
    // The check is on the mount point, not on `dir`: if nothing below /usr/local exists,
    // /usr/local/x/y comes out as /usr/local and is refused, because a tmpfs there would hide
    // everything else in it.
    for (const char *system : {"/", "/usr", "/etc", "/var", "/run", "/usr/local"}) {
        ASSERT_NE(base, system) << "refusing to hide " << base << " for " << dir;
    }
    // MS_NOSUID must stay out of these flags: with it the kernel would ignore the set-user-ID bit
    // of the programs installed here with mode 4755.
    ASSERT_EQ(mount("tmpfs", base.c_str(), "tmpfs", MS_NODEV, "mode=0755"), 0)
        << base << ": " << strerror(errno);
    ASSERT_EQ(Shell("mkdir -p " + dir + " && chmod " + mode + " " + dir), 0);
}

// A private /dev: the few devices the tests use, bound from the real one
// (reached through a descriptor opened before it was covered), and /dev/log
// a datagram socket of ours.
void PrivateDev() {
    int oldDev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(oldDev, 0);
    ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755"), 0) << strerror(errno);
    // mount takes paths, not descriptors, so the covered folder is named through its descriptor:
    // with descriptor 7, null is /proc/self/fd/7/null.
    std::string from = "/proc/self/fd/" + std::to_string(oldDev) + "/";
    // ptmx: a bound device node would not find its pts folder; the pts
    // folder's own ptmx (only root opens it: the tests) does.
    ASSERT_EQ(symlink("pts/ptmx", "/dev/ptmx"), 0);
    for (const char *name : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string to = std::string("/dev/") + name;
        struct stat info;
        ASSERT_EQ(fstatat(oldDev, name, &info, AT_SYMLINK_NOFOLLOW), 0) << name;
        if (S_ISLNK(info.st_mode)) {
            char target[256];
            ssize_t length = readlinkat(oldDev, name, target, sizeof(target) - 1);
            ASSERT_GT(length, 0);
            target[length] = '\0';
            ASSERT_EQ(symlink(target, to.c_str()), 0);
            continue;
        }
        // A device node can only be bound over an existing file, so an empty one is made as the
        // mount point.
        int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << to;
        close(fd);
        ASSERT_EQ(mount((from + name).c_str(), to.c_str(), NULL, MS_BIND, NULL), 0)
            << name << ": " << strerror(errno);
    }
    ASSERT_EQ(mkdir("/dev/pts", 0755), 0);
    ASSERT_EQ(mount((from + "pts").c_str(), "/dev/pts", NULL, MS_BIND, NULL), 0) << strerror(errno);
    ASSERT_EQ(mkdir("/dev/shm", 01777), 0);
    for (const auto &link : {std::pair<const char *, const char *>{"/proc/self/fd", "/dev/fd"},
                             {"/proc/self/fd/0", "/dev/stdin"},
                             {"/proc/self/fd/1", "/dev/stdout"},
                             {"/proc/self/fd/2", "/dev/stderr"}}) {
        ASSERT_EQ(symlink(link.first, link.second), 0);
    }
    close(oldDev);
    // Nonblocking, so that DrainLog can read until the queue is empty instead of waiting for
    // another line. Close-on-exec keeps the socket out of the programs under test.
    gLogFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(gLogFd, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    ASSERT_EQ(bind(gLogFd, (struct sockaddr *)&address, sizeof(address)), 0) << strerror(errno);
    // Sending to a Unix socket needs write permission on its file, and programs here also run as
    // ordinary users.
    ASSERT_EQ(chmod("/dev/log", 0666), 0);
}

}  // namespace

[[noreturn]] void BecomeAndExec(const struct passwd *pw, const std::vector<std::string> &argv,
                                const std::vector<std::string> &env) {
    if (pw != NULL) {
        // Groups first, the user last: after setresuid the process may no longer change its
        // groups. Real, effective and saved ids are all set, so no saved id leads back to root. A
        // failure exits with 126 rather than run the program as the wrong user; 127 below means
        // that execv failed.
        if (initgroups(pw->pw_name, pw->pw_gid) != 0 ||
            setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
            setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0) {
            _exit(126);
        }
    }
    clearenv();
    setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
    // Applied after PATH, so an entry of the caller's can replace it. putenv keeps the pointer it
    // gets, hence a copy that is not freed.
    for (const auto &entry : env) putenv(strdup(entry.c_str()));
    std::vector<char *> args;
    for (const auto &arg : argv) args.push_back(strdup(arg.c_str()));
    args.push_back(NULL);
    execv(args[0], args.data());
    _exit(127);
}

int Shell(const std::string &command) {
    // The raw wait status, not the exit code: 0 is success, but an exit code of 1 comes back as
    // 256.
    return system(command.c_str());
}

// The order matters. Users and the PAM file are set up before unshare, so they go into the file
// system the process started with. The tmpfs mounts come before the installs, so the programs land
// in them. The namespace belongs to this process and is inherited by the programs it starts.
void SetUpPrivateRoot(const std::vector<Install> &extra, bool privateLog) {
    ASSERT_EQ(geteuid(), 0u) << "these tests need root";
    EnsureUser(kAdmin, kAdminPassword, true);
    EnsureUser(kUser, kUserPassword, false);
    if (access("/etc/pam.d/tessaline", F_OK) != 0) {
        ASSERT_EQ(Shell("install -m 0644 -o root -g root " TESSALINE_TEST_SOURCE_DIR
                        "/platform/Security/pam/tessaline /etc/pam.d/tessaline"),
                  0);
    }
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    // A new mount namespace can still share mount events with the one it was copied from; without
    // this step the mounts below could spread back to the host.
    ASSERT_EQ(mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL), 0) << strerror(errno);
    PrivateFolder(kLibexec, "0755");
    PrivateFolder(kSysconf, "0755");
    PrivateFolder(kRundir, "0700");
    PrivateFolder(kRightsdir, "0755");
    if (privateLog) PrivateDev();
    // A tmpfs over the switch's folder: the test decides what it says.
    ASSERT_EQ(mount("tmpfs", kTiocstiFolder, "tmpfs", MS_NODEV | MS_NOSUID, "mode=0755"), 0)
        << strerror(errno);
    SetTerminalInjection("0");
    std::vector<Install> installs = {
        {TESSALINE_TEST_AUTHENTICATOR, kLibexec + "/tessaline-authenticator", "4755"},
        {TESSALINE_TEST_TRAMPOLINE, kTrampoline, "4755"},
        {TESSALINE_TEST_PROBE, kProbe, "0755"},
        {TESSALINE_TEST_PROBE, kProbeSuid, "4755"},
        {TESSALINE_TEST_CHILD, kChild, "0755"},
    };
    installs.insert(installs.end(), extra.begin(), extra.end());
    for (const auto &row : installs) {
        ASSERT_EQ(Shell(std::string("install -o root -g root -m ") + row.mode + " " + row.from +
                        " " + row.to),
                  0);
    }
}

void SetTerminalInjection(const char *value) {
    std::string path = std::string(kTiocstiFolder) + "/legacy_tiocsti";
    // Removing the file first is what makes NULL mean no file; that there is none yet on the first
    // call does no harm.
    unlink(path.c_str());
    if (value != NULL) WriteFile(path, std::string(value) + "\n", 0644, 0);
}

uid_t UidOf(const char *name) {
    struct passwd *pw = getpwnam(name);
    return pw == NULL ? (uid_t)-1 : pw->pw_uid;
}

void WriteFile(const std::string &path, const std::string &text, mode_t mode, uid_t owner) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    // The mode comes after the owner because a change of owner can clear the set-user-ID and
    // set-group-ID bits. fchmod also sets it free of the umask.
    ASSERT_EQ(fchown(fd, owner, 0), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

std::vector<std::string> DrainLog() {
    std::vector<std::string> lines;
    char buffer[4096];
    for (;;) {
        ssize_t got = recv(gLogFd, buffer, sizeof(buffer), 0);
        // An empty queue gives -1 and ends the loop. Each datagram becomes one element, cut at
        // 4096 bytes.
        if (got <= 0) break;
        lines.emplace_back(buffer, (size_t)got);
    }
    return lines;
}

std::string FindLine(const std::vector<std::string> &lines, const std::vector<std::string> &parts) {
    for (const auto &line : lines) {
        bool all = true;
        for (const auto &part : parts) all = all && line.find(part) != std::string::npos;
        if (all) return line;
    }
    return "";
}

int CountPrompts(const std::string &out) {
    int count = 0;
    for (size_t at = out.find("Password for "); at != std::string::npos;
         at = out.find("Password for ", at + 1)) {
        count++;
    }
    return count;
}

std::string Value(const std::string &out, const std::string &key, const std::string &absent) {
    std::string needle = key + "=";
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        // The key has to start the line and be followed by "=", so child:privref does not match
        // child:privref2=. With "self=7\nids=0,0\n" and the key ids, the first line ends at 6, the
        // match is at 7, and "0,0" is returned. An empty value looks the same as the default
        // `absent`.
        if (out.compare(at, needle.size(), needle) == 0) {
            return out.substr(at + needle.size(), end - at - needle.size());
        }
        at = end + 1;
    }
    return absent;
}

Pty::~Pty() {
    // Finish sets pid to -1, so a program already reaped is left alone. The kill comes first so
    // that Finish need not wait for a running program.
    if (pid > 0) {
        kill(pid, SIGKILL);
        (void)Finish();
    }
}

bool Pty::Start(const char *user, const std::vector<std::string> &argv,
                const std::vector<std::string> &env) {
    struct passwd *pw = NULL;
    if (user != NULL && (pw = getpwnam(user)) == NULL) return false;
    // forkpty makes the child the leader of a new session and process group, so pid also names the
    // group, which RunOnTerminal uses in kill(-pid).
    pid = forkpty(&fd, NULL, NULL, NULL);
    if (pid == 0) BecomeAndExec(pw, argv, env);
    return pid > 0;
}

bool Pty::Pump() {
    struct pollfd pfd = {fd, POLLIN, 0};
    // True means just that the output has not ended: 100 ms of silence gives true too, so callers
    // compare out.size() to see progress.
    if (poll(&pfd, 1, 100) <= 0) return true;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got <= 0) return false;  // EIO on the master: every slave closed
    for (ssize_t i = 0; i < got; i++) {
        if (buffer[i] != '\r') out += buffer[i];
    }
    return true;
}

bool Pty::WaitFor(const std::string &needle, size_t from) {
    // 1200 quiet rounds of up to 100 ms are about two minutes. New output starts the count again,
    // so a slow program that keeps printing is not cut off.
    for (int idle = 0; idle < 1200; idle++) {
        if (out.find(needle, from) != std::string::npos) return true;
        size_t before = out.size();
        if (!Pump()) return out.find(needle, from) != std::string::npos;
        if (out.size() != before) idle = 0;
    }
    ADD_FAILURE() << "no \"" << needle << "\"; output so far:\n" << out;
    return false;
}

bool Pty::EchoOff() {
    struct termios mode;
    // On the master, tcgetattr reports the settings the program made on its side. A failure counts
    // as echo still on.
    return tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ECHO) == 0;
}

bool Pty::WaitEchoOff() {
    for (int idle = 0; idle < 1200; idle++) {
        if (EchoOff()) return true;
        if (!Pump()) return EchoOff();
    }
    ADD_FAILURE() << "echo stayed on; output so far:\n" << out;
    return false;
}

void Pty::Type(const std::string &text) {
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) ADD_FAILURE() << "typing";
}

int Pty::Finish() {
    for (int idle = 0; fd >= 0 && idle < 1200; idle++) {
        size_t before = out.size();
        if (!Pump()) break;
        if (out.size() != before) idle = 0;
    }
    // Closing the master hangs up the terminal, so a program that outlasted the loop gets SIGHUP
    // before waitpid waits for it.
    if (fd >= 0) close(fd);
    fd = -1;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) != pid) status = 0;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string RunWithoutTerminal(const char *user, const std::vector<std::string> &argv,
                               int *exitCode) {
    struct passwd *pw = user != NULL ? getpwnam(user) : NULL;
    int fds[2];
    if ((user != NULL && pw == NULL) || pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        BecomeAndExec(pw, argv, {});
    }
    // While the parent held its own write end open, the read loop would never see the end of the
    // output.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, (size_t)got);
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) out += "signal=" + std::to_string(WTERMSIG(status)) + "\n";
    if (exitCode != nullptr) {
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return out;
}

Result RunOnTerminal(const char *user, const std::vector<std::string> &argv,
                     const std::vector<std::string> &answers, const std::vector<std::string> &env) {
    Result result;
    Pty pty;
    if (!pty.Start(user, argv, env)) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return result;
    }
    size_t answered = 0;
    bool ended = false;
    // A safety net against a hang, not a timing assertion.
    for (int idle = 0; idle < 1200 && !ended; idle++) {
        size_t before = pty.out.size();
        ended = !pty.Pump();
        if (pty.out.size() != before) idle = 0;
        // Waiting for echo to go off keeps the answer from being typed before the program is ready
        // to read it unseen, and from showing up in `out`.
        if (answered < answers.size() && CountPrompts(pty.out) > (int)answered && pty.EchoOff()) {
            pty.Type(answers[answered++]);
        }
    }
    if (!ended) {
        ADD_FAILURE() << "no progress; output so far:\n" << pty.out;
        kill(-pty.pid, SIGKILL);
    }
    result.exitCode = pty.Finish();
    result.out = pty.out;
    result.prompts = CountPrompts(result.out);
    return result;
}

}  // namespace authtest
