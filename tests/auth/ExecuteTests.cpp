// Privileged execution tells the truth: AuthorizationExecuteWithPrivileges
// reports a child that died before its exec as a failure and leaves no record
// behind; store records are whole under any file-size limit; the privileged
// child starts without the caller's supplementary groups or signal set-up; the
// trampoline's argv holds no session.
//
// Real processes only: the test probe as the caller (root, or a real user who
// types a real password on a pseudo-terminal), the real set-user-ID trampoline
// and authenticator, and a private mount namespace with tmpfs over the
// compiled-in libexec, policy and store folders. What a caller inherits
// (limits, groups, signals, a seccomp filter) is set by root in the caller's
// process before it becomes the user and executes the probe. Needs root.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "AuthTestHarness.h"
#include "KernelSignals.h"

namespace {

using namespace authtest;

const char *kExecuteRight = "system.privilege.admin";

const size_t kGrantRecordSize = 48;       // magic, user, level, session, time, lifetime
const size_t kRememberedRecordSize = 48;  // a remembered terminal session ("s-")

// Set once the store folder is this process's own tmpfs: only then do the
// tests empty it.
bool gPrivateStore = false;

class ExecuteEnvironment : public testing::Environment {
   public:
    void SetUp() override {
        SetUpPrivateRoot({{TESSALINE_TEST_REPORT, kReport, "0755"}}, false);
        gPrivateStore = !testing::Test::HasFatalFailure();
    }
};

testing::Environment *const gEnvironment =
    testing::AddGlobalTestEnvironment(new ExecuteEnvironment);

// One program run on a pseudo-terminal as root or as a user.
struct Program {
    const char *user = NULL;  // NULL: root
    std::vector<std::string> argv;
    const char *password = NULL;          // typed at the first prompt, once echo is off
    std::function<void()> inherit;        // in the child, as root, before becoming the user
    std::function<void(pid_t)> atPrompt;  // called at the first prompt with the program's ID
};

// As root, the inherited state first; then the user.
[[noreturn]] void InheritBecomeAndExec(const Program &run) {
    if (run.inherit) run.inherit();
    struct passwd *pw = run.user != NULL ? getpwnam(run.user) : NULL;
    if (run.user != NULL && pw == NULL) _exit(126);
    BecomeAndExec(pw, run.argv, {});
}

// Everything the program and its children wrote on the terminal.
std::string Execute(const Program &run) {
    std::string out;
    int fd = -1;
    pid_t pid = forkpty(&fd, NULL, NULL, NULL);
    if (pid == 0) InheritBecomeAndExec(run);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return out;
    }
    bool prompted = false;
    int idleRounds = 0;  // a safety net against a hang, not a timing assertion
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            char buffer[4096];
            ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got <= 0) break;  // EIO: every slave closed
            for (ssize_t i = 0; i < got; i++) {
                if (buffer[i] != '\r') out += buffer[i];
            }
            idleRounds = 0;
        } else if (++idleRounds > 1200) {
            ADD_FAILURE() << "no progress; output so far:\n" << out;
            kill(pid, SIGKILL);
            break;
        }
        struct termios mode;
        if (!prompted && out.find("Password for ") != std::string::npos &&
            tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ECHO) == 0) {
            prompted = true;
            if (run.atPrompt) run.atPrompt(pid);
            std::string answer = std::string(run.password != NULL ? run.password : "") + "\n";
            if (write(fd, answer.data(), answer.size()) != (ssize_t)answer.size()) {
                ADD_FAILURE() << "typing failed";
            }
        }
    }
    close(fd);
    waitpid(pid, NULL, 0);
    return out;
}

// The value of the first line "key=value", or "<absent>", which no expected
// value equals.
std::string Value(const std::string &out, const std::string &key) {
    return authtest::Value(out, key, "<absent>");
}

std::string CreateForm(const char *user) {
    Program run;
    run.user = user;
    run.argv = {kProbe, "create"};
    std::string form = Value(Execute(run), "form");
    EXPECT_EQ(form.size(), 64u) << form;
    return form;
}

// A fresh grant of the admin level for the admin's form, obtained the real
// way: the password typed at the authenticator's prompt.
void GrantForm(const std::string &form) {
    Program run;
    run.user = kAdmin;
    run.argv = {kProbe, "rights", form, kExecuteRight, "3"};
    run.password = kAdminPassword;
    std::string out = Execute(run);
    ASSERT_EQ(Value(out, "status"), "0") << out;
}

struct StoreEntry {
    std::string name;
    off_t size;
};

std::vector<StoreEntry> StoreEntries() {
    std::vector<StoreEntry> entries;
    DIR *dir = opendir(kRundir.c_str());
    struct dirent *entry;
    while (dir != NULL && (entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        struct stat info;
        std::string path = kRundir + "/" + entry->d_name;
        entries.push_back({entry->d_name, lstat(path.c_str(), &info) == 0 ? info.st_size : -1});
    }
    if (dir != NULL) closedir(dir);
    return entries;
}

std::string Describe(const std::vector<StoreEntry> &entries) {
    std::string text;
    for (const auto &entry : entries) text += entry.name + " (" + std::to_string(entry.size) + ") ";
    return text.empty() ? "empty" : text;
}

// The store holds exactly `grants` whole grant records, beside each at most
// one whole remembered terminal session (a password typed on a terminal),
// and nothing else: no reference, no temporary, nothing empty or partial.
void ExpectStoreHoldsOnlyGrants(size_t grants, const std::string &label) {
    std::vector<StoreEntry> entries = StoreEntries();
    size_t whole = 0, remembered = 0;
    for (const auto &entry : entries) {
        if (entry.name.compare(0, 2, "g-") == 0 && entry.size == (off_t)kGrantRecordSize) whole++;
        if (entry.name.compare(0, 2, "s-") == 0 && entry.size == (off_t)kRememberedRecordSize) {
            remembered++;
        }
    }
    EXPECT_EQ(whole, grants) << label << ": " << Describe(entries);
    EXPECT_LE(remembered, grants) << label << ": " << Describe(entries);
    EXPECT_EQ(entries.size(), grants + remembered) << label << ": " << Describe(entries);
}

class PrivilegedExecution : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(gPrivateStore) << "no private store folder";
        ASSERT_EQ(Shell("rm -rf " + kRundir + "/*"), 0);
    }
};

// Whether root may raise a hard limit here (CAP_SYS_RESOURCE; some
// containers drop it from the bounding set).
bool RootCanRaiseHardLimits() {
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit none = {0, 0}, all = {RLIM_INFINITY, RLIM_INFINITY};
        _exit(setrlimit(RLIMIT_FSIZE, &none) == 0 && setrlimit(RLIMIT_FSIZE, &all) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Kills the process (and every process it starts: the filter is inherited
// through fork and exec) at its first rename: a store writer dies with its
// record written under the temporary name.
void KillAtRename() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    struct sock_fprog program = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
    // Installed by root (CAP_SYS_ADMIN), so no no-new-privileges: the
    // set-user-ID trampoline still runs as root under it.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) _exit(121);
}

// Supplementary groups of its own, and signals ignored and blocked, real-time
// ones included (32 and 33 through the kernel: glibc refuses them).
void CallerGroupsAndSignals(bool root) {
    if (root) {
        const gid_t kGroups[] = {4242, 4343};
        if (setgroups(2, kGroups) != 0) _exit(122);
    }
    for (int sig : {SIGHUP, SIGUSR1, 32, 33, SIGRTMIN + 3, SIGRTMAX}) {
        if (!SetKernelSignalHandler(sig, SIG_IGN)) _exit(123);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGTERM, SIGUSR2, SIGRTMIN + 5, SIGRTMAX - 1}) sigaddset(&blocked, sig);
    if (sigprocmask(SIG_BLOCK, &blocked, NULL) != 0) _exit(124);
}

// ---- A child that dies before its exec is a failure and leaves no record.

TEST_F(PrivilegedExecution, ChildKilledBeforeItsExecIsAFailure) {
    // Root runs the program directly: its child is killed while it renames
    // its one-shot reference record into place.
    Program direct;
    direct.argv = {kProbe, "aewp", "nopipe", kChild, "x"};
    direct.inherit = KillAtRename;
    std::string out = Execute(direct);
    EXPECT_EQ(Value(out, "status"), "-60031") << out;
    EXPECT_EQ(out.find("child:"), std::string::npos) << out;
    EXPECT_EQ(Value(out, "children"), "none") << out;
    ExpectStoreHoldsOnlyGrants(0, "root");

    // The admin, already authorized (so nothing but the trampoline writes):
    // the trampoline is killed after its authorization, at the same rename.
    std::string form = CreateForm(kAdmin);
    GrantForm(form);
    Program trampoline;
    trampoline.user = kAdmin;
    trampoline.argv = {kProbe, "aewp-form", form, "nopipe", kChild, "x"};
    trampoline.inherit = KillAtRename;
    out = Execute(trampoline);
    EXPECT_EQ(Value(out, "status"), "-60031") << out;
    EXPECT_EQ(out.find("child:"), std::string::npos) << out;
    EXPECT_EQ(Value(out, "children"), "none") << out;
    // No reference record (the caller, without privilege, cannot remove the
    // killed writer's temporary: the store's sweep does).
    for (const auto &entry : StoreEntries()) {
        EXPECT_NE(entry.name.compare(0, 2, "r-"), 0) << Describe(StoreEntries());
    }
}

// ---- Store records are whole under a file-size limit of 0.

// A soft limit of 0 is lifted for the write by anyone; a hard limit of 0 only
// by a writer that may raise hard limits. Without that the write fails
// cleanly: no writer is killed half-way, nothing empty or partial is left. A
// reference that cannot be written stops the start; a grant that cannot be
// kept does not undo the password just typed (the next request asks again).
TEST_F(PrivilegedExecution, RecordsAreWholeUnderFileSizeLimitZero) {
    const bool canRaiseHard = RootCanRaiseHardLimits();
    const struct {
        const char *name;
        const char *user;
        std::vector<std::string> argv;
        size_t grants;       // whole grant records left by a success
        bool needsTheWrite;  // fails (-60008) when no record can be written
    } kRows[] = {
        // The direct child writes the reference record, the program consumes it.
        {"RootRunsProgram", NULL, {kProbe, "aewp", "nopipe", kChild, "x"}, 0, true},
        // The authenticator writes the grant, the trampoline the reference.
        {"AdminRunsProgram", kAdmin, {kProbe, "aewp", "nopipe", kChild, "x"}, 1, true},
        // The authenticator writes the grant for the library.
        {"AdminObtainsRight",
         kAdmin,
         {kProbe, "fresh", "test.tessaline.admin-right", "3"},
         1,
         false},
    };
    const struct {
        const char *name;
        struct rlimit limit;
        bool succeeds;
    } kLimits[] = {{"SoftZero", {0, RLIM_INFINITY}, true}, {"HardZero", {0, 0}, canRaiseHard}};
    for (const auto &limit : kLimits) {
        for (const auto &row : kRows) {
            std::string label = std::string(row.name) + " " + limit.name;
            ASSERT_EQ(Shell("rm -rf " + kRundir + "/*"), 0);
            Program run;
            run.user = row.user;
            run.argv = row.argv;
            run.password = kAdminPassword;
            struct rlimit fileSize = limit.limit;
            run.inherit = [fileSize] {
                if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(120);
            };
            std::string out = Execute(run);
            bool succeeds = limit.succeeds || !row.needsTheWrite;
            EXPECT_EQ(Value(out, "status"), succeeds ? "0" : "-60008") << label << "\n" << out;
            if (row.argv[1] == "aewp") {
                EXPECT_EQ(Value(out, "child:privref"), limit.succeeds ? "0" : "<absent>")
                    << label << "\n"
                    << out;
                EXPECT_EQ(Value(out, "children"), "none") << label << "\n" << out;
            }
            ExpectStoreHoldsOnlyGrants(limit.succeeds ? row.grants : 0, label);
        }
    }
}

// ---- Short of descriptors, a start fails with a Status and leaves nothing.

// The caller's descriptor limit decides which of the call's descriptors (the
// checked program, the socket pair, the status pipe, the child's copies above
// 10) cannot be had. At every limit the call returns (a Status, or the
// program started), the probe ends normally, no child is left and no record
// is written but what the program consumes.
TEST_F(PrivilegedExecution, AtEveryDescriptorLimitTheCallReturnsAndLeavesNothing) {
    // From 5: the probe's loader needs one descriptor beside 0-3.
    for (rlim_t files = 5; files <= 24; files++) {
        std::string label = "RLIMIT_NOFILE " + std::to_string(files);
        ASSERT_EQ(Shell("rm -rf " + kRundir + "/*"), 0);
        Program run;
        run.argv = {kProbe, "aewp", "pipe", kChild, "x"};
        run.inherit = [files] {
            struct rlimit limit = {files, files};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(120);
        };
        std::string out = Execute(run);
        EXPECT_EQ(out.find("failed assertion"), std::string::npos) << label << "\n" << out;
        EXPECT_NE(Value(out, "status"), "<absent>") << label << "\n" << out;
        EXPECT_EQ(Value(out, "children"), "none") << label << "\n" << out;
        ExpectStoreHoldsOnlyGrants(0, label);
    }
}

// ---- The privileged child starts clean.

TEST_F(PrivilegedExecution, ChildStartsWithoutTheCallersGroupsOrSignals) {
    const struct {
        const char *name;
        const char *user;
        bool throughCall;  // false: the control, the reporter run by the caller itself
    } kRows[] = {
        {"RootDirect", NULL, true},
        {"AdminTrampoline", kAdmin, true},
        {"RootControl", NULL, false},
    };
    for (const auto &row : kRows) {
        Program run;
        run.user = row.user;
        if (row.throughCall) {
            run.argv = {kProbe, "aewp", "nopipe", kReport};
        } else {
            run.argv = {kReport};
        }
        run.password = kAdminPassword;
        bool root = row.user == NULL;
        run.inherit = [root] { CallerGroupsAndSignals(root); };
        std::string out = Execute(run);
        if (!row.throughCall) {
            // The set-up reaches what the caller runs itself.
            EXPECT_EQ(Value(out, "child:Groups"), "4242 4343") << out;
            EXPECT_NE(Value(out, "child:SigIgn"), "0000000000000000") << out;
            EXPECT_NE(Value(out, "child:SigBlk"), "0000000000000000") << out;
            continue;
        }
        EXPECT_EQ(Value(out, "status"), "0") << row.name << "\n" << out;
        EXPECT_EQ(Value(out, "child:Groups"), "") << row.name << "\n" << out;
        EXPECT_EQ(Value(out, "child:SigIgn"), "0000000000000000") << row.name << "\n" << out;
        EXPECT_EQ(Value(out, "child:SigBlk"), "0000000000000000") << row.name << "\n" << out;
    }
}

// ---- No session in the trampoline's argv.

// The first child of `parent`, or -1.
pid_t ChildOf(pid_t parent) {
    pid_t found = -1;
    DIR *proc = opendir("/proc");
    struct dirent *entry;
    while (proc != NULL && found < 0 && (entry = readdir(proc)) != NULL) {
        std::string path = std::string("/proc/") + entry->d_name + "/stat";
        FILE *file = fopen(path.c_str(), "r");
        if (file == NULL) continue;
        char line[1024];
        if (fgets(line, sizeof(line), file) != NULL) {
            const char *afterName = strrchr(line, ')');
            int ppid = 0;
            char state;
            if (afterName != NULL && sscanf(afterName + 1, " %c %d", &state, &ppid) == 2 &&
                ppid == parent) {
                found = atoi(entry->d_name);
            }
        }
        fclose(file);
    }
    if (proc != NULL) closedir(proc);
    return found;
}

std::string CommandLine(pid_t pid) {
    std::string text;
    FILE *file = fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
    if (file == NULL) return text;
    for (int c; (c = fgetc(file)) != EOF;) text += c == '\0' ? ' ' : (char)c;
    fclose(file);
    return text;
}

TEST_F(PrivilegedExecution, TrampolineArgvHoldsNoSession) {
    std::string form = CreateForm(kAdmin);
    std::string session = form.substr(16, 32);  // bytes 8-23 of the form
    std::string commandLine;
    Program run;
    run.user = kAdmin;
    run.argv = {kProbe, "aewp-form", form, "nopipe", kChild, "x"};
    run.password = kAdminPassword;
    // While the trampoline waits for the password, its argv is what every
    // user can read.
    run.atPrompt = [&](pid_t probe) { commandLine = CommandLine(ChildOf(probe)); };
    std::string out = Execute(run);
    EXPECT_NE(commandLine.find("tessaline-trampoline"), std::string::npos) << commandLine;
    EXPECT_EQ(commandLine.find(session), std::string::npos) << commandLine;
    // The form still reached the program, with its grant.
    EXPECT_EQ(Value(out, "status"), "0") << out;
    EXPECT_EQ(Value(out, "child:privref"), "0") << out;
    EXPECT_EQ(Value(out, "child:rights"), "0") << out;
}

// Run by hand, the trampoline takes a form only from its pipe, and only one
// that names its real user.
TEST_F(PrivilegedExecution, TrampolineByHandNeedsTheUsersOwnFormOnItsPipe) {
    std::string adminForm = CreateForm(kAdmin);
    const struct {
        const char *name;
        bool formOnPipe;
    } kRows[] = {{"AnotherUsersForm", true}, {"NoFormPipe", false}};
    for (const auto &row : kRows) {
        Program run;
        run.user = kUser;
        run.argv = {kTrampoline, kChild, "x"};
        run.password = kUserPassword;
        bool formOnPipe = row.formOnPipe;
        run.inherit = [&adminForm, formOnPipe] {
            int fds[2];
            char bytes[32];
            for (int i = 0; i < 32; i++) {
                bytes[i] = (char)std::stoi(adminForm.substr(2 * i, 2), nullptr, 16);
            }
            if (!formOnPipe) {
                close(4);
                return;
            }
            if (pipe(fds) != 0 || write(fds[1], bytes, sizeof(bytes)) != (ssize_t)sizeof(bytes) ||
                dup2(fds[0], 4) != 4) {
                _exit(125);
            }
        };
        std::string out = Execute(run);
        EXPECT_EQ(out.find("child:"), std::string::npos) << row.name << "\n" << out;
        EXPECT_EQ(out.find("Password for "), std::string::npos) << row.name << "\n" << out;
    }
}

// ---- A full or damaged store: every line says which folder and why.

// The store's folder in this child's own mount namespace: a tiny tmpfs full
// of bytes or of inodes, owned by another user, a file or a symbolic link.
enum class StoreState { kNoBytes, kNoInodes, kMissingOnAFullParent, kOwnedByUser, kFile, kLink };

void MakeStore(StoreState state) {
    std::string parent = kRundir.substr(0, kRundir.rfind('/'));
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
        _exit(121);
    }
    const char *options = state == StoreState::kNoBytes    ? "size=4k,nr_inodes=64,mode=0700"
                          : state == StoreState::kNoInodes ? "size=1m,nr_inodes=4,mode=0700"
                                                           : "mode=0700";
    bool replaced = state == StoreState::kFile || state == StoreState::kLink;
    bool missing = state == StoreState::kMissingOnAFullParent;
    // A file, a link or nothing in place of the folder: a tmpfs over its
    // parent (for nothing, one without a free inode).
    if (mount("tmpfs", replaced || missing ? parent.c_str() : kRundir.c_str(), "tmpfs", MS_NODEV,
              replaced  ? "mode=0755"
              : missing ? "nr_inodes=1,mode=0755"
                        : options) != 0) {
        _exit(122);
    }
    char filler[4096];
    memset(filler, 'x', sizeof(filler));
    switch (state) {
        case StoreState::kNoBytes: {
            int fd = open((kRundir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            while (fd >= 0 && write(fd, filler, sizeof(filler)) > 0) {
            }
            break;
        }
        case StoreState::kNoInodes:
            for (int i = 0; i < 16; i++) {
                int fd = open((kRundir + "/filler" + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0) break;
                close(fd);
            }
            break;
        case StoreState::kMissingOnAFullParent:
            break;
        case StoreState::kOwnedByUser:
            if (chown(kRundir.c_str(), UidOf(kUser), 0) != 0) _exit(123);
            break;
        case StoreState::kFile:
            if (close(open(kRundir.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) != 0) _exit(124);
            break;
        case StoreState::kLink:
            if (mkdir((parent + "/elsewhere").c_str(), 0700) != 0 ||
                symlink("elsewhere", kRundir.c_str()) != 0) {
                _exit(124);
            }
            break;
    }
}

// A full store (bytes or inodes) costs only what it cannot keep: the password
// just typed counts (it is not remembered), and a privileged program still
// starts, without a reference, so that stopping a daemon never needs space. A
// store that cannot be trusted refuses. Each says which folder and why.
TEST_F(PrivilegedExecution, FullOrDamagedStoreSaysWhichFolderAndWhy) {
    const std::string kFull = "Tessaline: the grant store " + kRundir +
                              " is full (no space left on its file system, bytes or inodes): ";
    const std::string kUnusable = "Tessaline: cannot use the grant store " + kRundir + ": ";
    const struct {
        const char *name;
        StoreState state;
        const char *status;    // of a right obtained with a password, and of a start by root
        std::string sentence;  // said by the authenticator
        std::string started;   // said by the privileged child
    } kRows[] = {
        {"NoBytes", StoreState::kNoBytes, "0", kFull + "this authentication is not remembered.\n",
         kFull + "the program's authorization reference cannot be kept.\nTessaline: " + kChild +
             " starts without its authorization reference.\n"},
        {"NoInodes", StoreState::kNoInodes, "0", kFull + "this authentication is not remembered.\n",
         kFull + "the program's authorization reference cannot be kept.\nTessaline: " + kChild +
             " starts without its authorization reference.\n"},
        // Nothing to read grants from, nothing kept: asked, and started.
        {"MissingOnAFullParent", StoreState::kMissingOnAFullParent, "0",
         kUnusable + "it cannot be created: no space left on its file system (bytes or inodes).\n",
         kUnusable +
             "it cannot be created: no space left on its file system (bytes or inodes).\n"
             "Tessaline: " +
             kChild + " starts without its authorization reference.\n"},
        {"OwnedByUser", StoreState::kOwnedByUser, "-60008",
         kUnusable + "it is owned by user " + std::to_string(UidOf(kUser)) + ", not by root.\n",
         kUnusable + "it is owned by user " + std::to_string(UidOf(kUser)) + ", not by root.\n"},
        {"File", StoreState::kFile, "-60008", kUnusable + "it is not a folder.\n",
         kUnusable + "it is not a folder.\n"},
        {"Link", StoreState::kLink, "-60008", kUnusable + "it is a symbolic link, not a folder.\n",
         kUnusable + "it is a symbolic link, not a folder.\n"},
    };
    for (const auto &row : kRows) {
        StoreState state = row.state;
        Program obtain;
        obtain.user = kAdmin;
        obtain.argv = {kProbe, "fresh", "test.tessaline.admin-right", "3"};
        obtain.password = kAdminPassword;
        obtain.inherit = [state] { MakeStore(state); };
        std::string out = Execute(obtain);
        EXPECT_EQ(Value(out, "status"), row.status) << row.name << "\n" << out;
        EXPECT_NE(out.find(row.sentence), std::string::npos) << row.name << "\n" << out;

        // Root starts a program directly: the privileged child writes the
        // reference (sudo starting launchctl to unload a daemon goes this way).
        Program start;
        start.argv = {kProbe, "aewp", "nopipe", kChild, "x"};
        start.inherit = [state] { MakeStore(state); };
        out = Execute(start);
        EXPECT_EQ(Value(out, "status"), row.status) << row.name << "\n" << out;
        EXPECT_NE(out.find(row.started), std::string::npos) << row.name << "\n" << out;
        if (std::string(row.status) == "0") {
            EXPECT_EQ(Value(out, "child:ids"), "0,0,0") << row.name << "\n" << out;
            EXPECT_EQ(Value(out, "child:privref"), "-60002") << row.name << "\n" << out;
            EXPECT_EQ(Value(out, "child:variable"), "gone") << row.name << "\n" << out;
        } else {
            EXPECT_EQ(Value(out, "child:ids"), "<absent>") << row.name << "\n" << out;
        }
    }
}

// ---- The store stays bounded: every write sweeps what no longer counts.

int64_t BootSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return (int64_t)now.tv_sec;
}

// Field 22 of /proc/PID/stat, 0 when the process is gone.
uint64_t StartTimeOf(pid_t pid) {
    std::string text;
    FILE *file = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == NULL) return 0;
    char buffer[1024];
    size_t got = fread(buffer, 1, sizeof(buffer) - 1, file);
    fclose(file);
    text.assign(buffer, got);
    const char *p = text.c_str() + text.rfind(')') + 2;
    for (int field = 3; field < 22; field++) p = strchr(p, ' ') + 1;
    return strtoull(p, NULL, 10);
}

// A session leader of its own that lives until killed: the test's own
// session may have no visible leader (CI runners start jobs from a leader
// that has exited or lives in another PID namespace).
pid_t LiveSessionLeader() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        close(ready[0]);
        close(ready[1]);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) < 0) byte = 0;  // EOF once the child has called setsid
    close(ready[0]);
    return pid;
}

// A process ID that names no process now.
pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, NULL, 0);
    return pid;
}

struct PlantedGrant {
    char magic[8] = {'T', 's', 'G', 'r', 'a', 'n', 't', '2'};
    uint32_t uid, level = 2;
    uint8_t session[16] = {};
    int64_t time;
    uint32_t lifetime, zero = 0;
};

struct PlantedRemembered {
    char magic[8] = {'T', 's', 'R', 'm', 'b', 'r', '0', '2'};
    uint32_t uid, level = 2;
    uint64_t tty = 34816;
    uint32_t sid, lifetime = 300;
    uint64_t leaderStart;
    int64_t time;
};

struct PlantedReference {
    char magic[8] = {'T', 's', 'R', 'e', 'f', '0', '0', '1'};
    uint32_t childUid = 1, authUid = 1;
    int32_t pid;
    uint32_t zero = 0;
    uint64_t startTime = 1;
    uint8_t session[16] = {};
    int64_t time;
};

template <typename Record>
void Plant(const std::string &name, const Record &record) {
    WriteFile(kRundir + "/" + name, std::string((const char *)&record, sizeof(record)), 0600, 0);
}

// Records of other users and sessions that no longer count are removed by
// the next write, whoever makes it; records that still count stay.
TEST_F(PrivilegedExecution, WritesSweepStaleRecordsOfOtherSessions) {
    const int64_t now = BootSeconds();
    const pid_t live = LiveSessionLeader(), dead = DeadPid();
    ASSERT_GT(live, 0);
    struct KillAtEnd {
        pid_t pid;
        ~KillAtEnd() {
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
        }
    } killLive{live};
    const uint64_t liveStart = StartTimeOf(live);
    ASSERT_GT(liveStart, 0u);
    PlantedGrant grant;
    grant.uid = 1;
    grant.time = now;
    grant.lifetime = 300;
    Plant("g-1-fresh", grant);  // stays
    grant.time = now - 400;
    Plant("g-1-expired", grant);
    grant.time = now - 120;
    grant.lifetime = 60;  // written under "timeout 1"
    Plant("g-1-past-its-own-timeout", grant);
    WriteFile(kRundir + "/g-1-damaged", "short", 0600, 0);
    PlantedRemembered remembered;
    remembered.uid = 1;
    remembered.sid = (uint32_t)live;
    remembered.leaderStart = liveStart;
    remembered.time = now;
    Plant("s-1-live-session", remembered);  // stays
    remembered.time = now - 400;
    Plant("s-1-expired", remembered);
    remembered.time = now;
    remembered.leaderStart = liveStart + 1;  // the session's pid, a later leader
    Plant("s-1-leader-replaced", remembered);
    remembered.sid = (uint32_t)dead;
    Plant("s-1-session-ended", remembered);
    remembered.magic[0] = 'X';
    Plant("s-1-damaged", remembered);
    // References: one for a process that has ended (sudo never consumes
    // its own), one expired, one for this living process (stays).
    const pid_t self = getpid();
    PlantedReference reference;
    reference.pid = self;
    reference.startTime = StartTimeOf(self);
    reference.time = now;
    Plant("r-" + std::to_string(self), reference);
    reference.time = now - 120;
    Plant("r-1", reference);
    reference.pid = dead;
    reference.time = now;
    Plant("r-" + std::to_string(dead), reference);
    // Temporaries: of a writer that has ended, one older than any write, and
    // one of a living writer (stays).
    WriteFile(kRundir + "/t-" + std::to_string(dead), "partial", 0600, 0);
    WriteFile(kRundir + "/t-" + std::to_string(self), "partial", 0600, 0);
    WriteFile(kRundir + "/t-1", "partial", 0600, 0);
    struct timespec old[2] = {{0, UTIME_OMIT}, {time(NULL) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (kRundir + "/t-1").c_str(), old, 0), 0);

    GrantForm(CreateForm(kAdmin));

    std::vector<std::string> left;
    for (const auto &entry : StoreEntries()) {
        if (entry.name.find("-1-") != std::string::npos || entry.name[0] == 'r' ||
            entry.name[0] == 't') {
            left.push_back(entry.name);
        }
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept = {"g-1-fresh", "r-" + std::to_string(self), "s-1-live-session",
                                     "t-" + std::to_string(self)};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept) << Describe(StoreEntries());
}

// Requests from many terminals, one after another: the store keeps one
// remembered session (the last; the others' sessions have ended) and the
// grants that still count, never a record per request forever.
TEST_F(PrivilegedExecution, ManyRequestsKeepTheStoreBounded) {
    const int kRequests = 20;
    for (int i = 0; i < kRequests; i++) {
        Program run;
        run.user = kAdmin;
        run.argv = {kProbe, "fresh", "test.tessaline.admin-right", "3"};
        run.password = kAdminPassword;
        ASSERT_EQ(Value(Execute(run), "status"), "0");
    }
    size_t grants = 0, remembered = 0;
    for (const auto &entry : StoreEntries()) {
        grants += entry.name.compare(0, 2, "g-") == 0;
        remembered += entry.name.compare(0, 2, "s-") == 0;
    }
    EXPECT_EQ(remembered, 1u) << Describe(StoreEntries());
    EXPECT_EQ(grants, (size_t)kRequests) << Describe(StoreEntries());  // all within the timeout
    // Once past their timeout, the next write removes them all.
    for (const auto &entry : StoreEntries()) {
        if (entry.name.compare(0, 2, "g-") != 0) continue;
        int fd = open((kRundir + "/" + entry.name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        int64_t time;
        ASSERT_EQ(pread(fd, &time, sizeof(time), 32), (ssize_t)sizeof(time));
        time -= 301;
        ASSERT_EQ(pwrite(fd, &time, sizeof(time), 32), (ssize_t)sizeof(time));
        close(fd);
    }
    GrantForm(CreateForm(kAdmin));
    grants = remembered = 0;
    for (const auto &entry : StoreEntries()) {
        grants += entry.name.compare(0, 2, "g-") == 0;
        remembered += entry.name.compare(0, 2, "s-") == 0;
    }
    EXPECT_EQ(grants, 1u) << Describe(StoreEntries());
    EXPECT_EQ(remembered, 1u) << Describe(StoreEntries());

    // Programs that never ask for their reference (sudo, say) each leave
    // one; the next start removes those whose process has ended.
    for (int i = 0; i < kRequests; i++) {
        Program start;
        start.argv = {kProbe, "aewp", "nopipe", "/bin/true"};
        ASSERT_EQ(Value(Execute(start), "status"), "0");
    }
    size_t references = 0;
    for (const auto &entry : StoreEntries()) references += entry.name.compare(0, 2, "r-") == 0;
    EXPECT_LE(references, 1u) << Describe(StoreEntries());
}

}  // namespace
