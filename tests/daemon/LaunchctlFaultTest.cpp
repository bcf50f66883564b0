// The launchctl stand-in under kills and damaged state, inside the private
// namespace of DaemonCommandTest.cpp (its main): whatever is killed, and
// whenever, a job ends up either loaded and recorded, with exactly its one
// process running, or not loaded with nothing of it running; a damaged
// record is repaired or named, never answered falsely.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRun.h"

namespace {

const char *const kStateDir = "/run/tessaline-launchctl";
const char *const kRunRealFlag = "/run/tessaline-test/run-real-sudo";

// With plain reads: a /proc file whose process has just gone fails with
// ESRCH, which a stream would throw.
std::string ReadFile(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, (size_t)got);
    close(fd);
    return text;
}

void SleepMicroseconds(long microseconds) {
    struct timespec delay = {microseconds / 1000000, (microseconds % 1000000) * 1000};
    nanosleep(&delay, NULL);
}

// One daemon of the tests: its description runs /bin/sleep with an argument
// no other process has, so its processes can be counted from outside.
struct TestDaemon {
    std::string name;   // NAME of /Library/LaunchDaemons/NAME.plist
    std::string label;  // its Label
    std::string tag;    // the sleep argument that marks its processes

    std::string Path() const { return "/Library/LaunchDaemons/" + name + ".plist"; }

    void Write(const std::string &extraKeys = "") const {
        std::ofstream(Path()) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<plist version=\"1.0\"><dict><key>Label</key><string>"
                              << label
                              << "</string><key>ProgramArguments</key><array>"
                                 "<string>/bin/sleep</string><string>"
                              << tag << "</string></array>" << extraKeys << "</dict></plist>\n";
        chmod(Path().c_str(), 0644);
    }
};

// The process IDs whose command line is exactly argv (NUL-separated).
std::set<int> ProcessesWithCommandLine(const std::string &commandLine) {
    std::set<int> pids;
    DIR *dir = opendir("/proc");
    for (struct dirent *entry; dir != NULL && (entry = readdir(dir)) != NULL;) {
        int pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t end = stat.rfind(')');
        if (end == std::string::npos || stat.compare(end, 4, ") Z ") == 0) continue;
        if (ReadFile("/proc/" + std::to_string(pid) + "/cmdline") == commandLine) pids.insert(pid);
    }
    if (dir != NULL) closedir(dir);
    return pids;
}

// Processes (not zombies) whose command line holds text.
std::set<int> ProcessesMentioning(const std::string &text) {
    std::set<int> pids;
    DIR *dir = opendir("/proc");
    for (struct dirent *entry; dir != NULL && (entry = readdir(dir)) != NULL;) {
        int pid = atoi(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t end = stat.rfind(')');
        if (end == std::string::npos || stat.compare(end, 4, ") Z ") == 0) continue;
        if (ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos) {
            pids.insert(pid);
        }
    }
    if (dir != NULL) closedir(dir);
    return pids;
}

std::set<int> JobProcesses(const TestDaemon &daemon) {
    return ProcessesWithCommandLine(std::string("/bin/sleep\0", 11) + daemon.tag + '\0');
}

// Waits until nothing that works on the daemon's description (the client,
// the tool, sudo, launchctl, a job not yet executed) is left; false when
// something still is after 20 seconds. A process in the middle of an exec
// has no command line for a moment (sudo becoming launchctl, say), so one
// quiet look proves nothing: it takes five in a row, 10 ms apart.
bool Settle(const TestDaemon &daemon) {
    const int kQuietLooks = 5;
    int quiet = 0;
    for (int i = 0; i < 2000; i++) {
        bool none = ProcessesMentioning(daemon.Path()).empty() &&
                    ProcessesMentioning(std::string(1, '\0') + daemon.name).empty();
        quiet = none ? quiet + 1 : 0;
        if (quiet == kQuietLooks) return true;
        SleepMicroseconds(10000);
    }
    return false;
}

std::string Launchctl(const std::string &arguments, int *exitCode) {
    ProgramRun run = RunShell("/bin/launchctl " + arguments + " 2>&1");
    *exitCode = run.exitCode;
    return run.output;
}

// The one invariant: loaded (launchctl lists the one running process of the
// job, and the client says so) or not loaded (neither lists it and nothing
// of it runs). Returns "" when it holds, else what was seen.
std::string CheckLoadedOrNothing(const TestDaemon &daemon, bool *loaded) {
    std::ostringstream seen;
    if (!Settle(daemon)) return "processes of the command still run after 20 s";
    std::set<int> jobs = JobProcesses(daemon);
    int listCode = -1;
    std::string list = Launchctl("list " + daemon.label, &listCode);
    ProgramRun status = RunShell(std::string(CLIENT_PROGRAM) + " status " + daemon.name + " 2>&1");
    *loaded = listCode == 0;
    seen << "jobs running: " << jobs.size() << "; list (" << listCode << "): " << list
         << "; status (" << status.exitCode << "): " << status.output;
    if (listCode == 0 && jobs.size() == 1) {
        std::string pid = std::to_string(*jobs.begin());
        bool listed = list.find(pid + "\t-\t" + daemon.label + "\n") != std::string::npos;
        bool told = status.exitCode == 0 &&
                    status.output == daemon.name + " is loaded (process " + pid + ")\n";
        if (listed && told) return "";
    }
    if (listCode == 6 && jobs.empty() && status.exitCode == 3 &&
        status.output == daemon.name + " is not loaded\n") {
        return "";
    }
    return seen.str();
}

// After the invariant: the commands agree with it, and the job is unloaded
// (when `unload`) so the next round starts clean.
void CheckCommandsAgree(const TestDaemon &daemon, bool loaded, bool unload) {
    int exitCode = -1;
    std::string out;
    if (loaded) {
        out = Launchctl("load " + daemon.Path(), &exitCode);
        EXPECT_EQ(exitCode, 5) << out;  // never a second copy
        EXPECT_EQ(JobProcesses(daemon).size(), 1u);
        if (!unload) return;
        out = Launchctl("unload " + daemon.Path(), &exitCode);
        EXPECT_EQ(exitCode, 0) << out;
    } else {
        out = Launchctl("unload " + daemon.Path(), &exitCode);
        EXPECT_EQ(exitCode, 6) << out;
    }
    EXPECT_TRUE(JobProcesses(daemon).empty());
}

// The syscalls a command makes, in order, each with its invocation number
// among calls of the same name (strace counts injections per syscall).
std::vector<std::pair<std::string, int>> SyscallsOf(const std::string &command) {
    std::string trace = "/run/tessaline-test/strace.out";
    unlink(trace.c_str());
    RunShell("strace -qq -o " + trace + " " + command + " >/dev/null 2>&1");
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> counts;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
        size_t paren = line.find('(');
        if (paren == std::string::npos || line[0] == '+' || line[0] == '-') continue;
        std::string name = line.substr(0, paren);
        if (name.empty() || name.find(' ') != std::string::npos) continue;
        calls.push_back({name, ++counts[name]});
    }
    unlink(trace.c_str());
    return calls;
}

// Points worth a kill: every call that changes something, and a sample of
// the many that only read (the record, /proc).
std::vector<std::pair<std::string, int>> KillPoints(
    const std::vector<std::pair<std::string, int>> &calls) {
    const std::set<std::string> kReadOnly = {"read",
                                             "openat",
                                             "close",
                                             "newfstatat",
                                             "fstat",
                                             "lseek",
                                             "getdents64",
                                             "mmap",
                                             "munmap",
                                             "brk",
                                             "pread64",
                                             "fcntl",
                                             "mprotect",
                                             "rt_sigaction",
                                             "getpid",
                                             "getuid",
                                             "geteuid",
                                             "access",
                                             "prlimit64",
                                             "arch_prctl",
                                             "set_tid_address",
                                             "set_robust_list",
                                             "rseq",
                                             "getrandom",
                                             "futex",
                                             "readlink",
                                             "ioctl",
                                             "uname",
                                             "sysinfo",
                                             "getrlimit",
                                             "setrlimit"};
    std::vector<std::pair<std::string, int>> points;
    for (size_t i = 0; i < calls.size(); i++) {
        if (kReadOnly.count(calls[i].first) == 0 || i % 20 == 0) points.push_back(calls[i]);
    }
    return points;
}

class LaunchctlFaultTest : public ::testing::Test {
   protected:
    void SetUp() override {
        mkdir("/run/tessaline-test", 0755);
        unlink(kRunRealFlag);
    }
};

// SIGKILL of launchctl just before each of its system calls (strace injects
// it), during load and during unload: after every one the invariant holds.
TEST_F(LaunchctlFaultTest, KillOfLaunchctlAtEverySystemCallLosesNothing) {
    const TestDaemon daemon = {"killpoint", "com.example.tessaline.killpoint", "7770001"};
    daemon.Write();
    int exitCode = -1;

    for (const char *word : {"load", "unload"}) {
        SCOPED_TRACE(word);
        bool unloading = strcmp(word, "unload") == 0;
        if (unloading) Launchctl("load " + daemon.Path(), &exitCode);
        std::string command = std::string("/bin/launchctl ") + word + " " + daemon.Path();
        std::vector<std::pair<std::string, int>> calls = SyscallsOf(command);
        if (unloading) Launchctl("unload " + daemon.Path(), &exitCode);
        ASSERT_GT(calls.size(), 20u);
        std::vector<std::pair<std::string, int>> points = KillPoints(calls);
        int killed = 0;
        for (const auto &point : points) {
            SCOPED_TRACE(point.first + " #" + std::to_string(point.second));
            if (unloading) {
                ASSERT_EQ(Launchctl("load " + daemon.Path(), &exitCode), "");
                ASSERT_EQ(exitCode, 0);
            }
            ProgramRun run = RunShell(
                "strace -qq -o /dev/null -e trace=" + point.first + " -e inject=" + point.first +
                ":signal=KILL:when=" + std::to_string(point.second) + " " + command + " 2>&1");
            if (run.exitCode == 128 + SIGKILL) killed++;
            bool loaded = false;
            std::string problem = CheckLoadedOrNothing(daemon, &loaded);
            ASSERT_EQ(problem, "");
            CheckCommandsAgree(daemon, loaded, true);
        }
        printf("%s: %zu system calls, %zu kill points, %d killed\n", word, calls.size(),
               points.size(), killed);
        // The kills really happened, at most points.
        EXPECT_GT(killed * 2, (int)points.size()) << killed << " of " << points.size();
    }
}

// A job held mid-start (its standard output is a FIFO nobody reads yet):
// launchctl is killed while it waits. Another daemon's list and status and
// load answer at once (no lock is left behind), the held job is loaded and
// recorded, and unload ends it whole.
TEST_F(LaunchctlFaultTest, JobHeldMidStartKeepsItsRecordAndBlocksNobody) {
    const TestDaemon held = {"heldjob", "com.example.tessaline.held", "7770002"};
    const TestDaemon other = {"otherjob", "com.example.tessaline.other", "7770003"};
    const std::string fifo = "/run/tessaline-test/held.fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    held.Write("<key>StandardOutPath</key><string>" + fifo + "</string>");
    other.Write();
    int exitCode = -1;

    for (bool releaseFirst : {true, false}) {
        SCOPED_TRACE(releaseFirst ? "FIFO opened, then unload" : "unload while still held");
        pid_t loader = fork();
        ASSERT_GE(loader, 0);
        if (loader == 0) {
            execl("/bin/launchctl", "/bin/launchctl", "load", held.Path().c_str(), (char *)NULL);
            _exit(127);
        }
        // Wait until the job is recorded and blocked opening the FIFO.
        bool recorded = false;
        for (int i = 0; i < 500 && !recorded; i++) {
            recorded = access((std::string(kStateDir) + "/" + held.label).c_str(), F_OK) == 0;
            if (!recorded) SleepMicroseconds(10000);
        }
        ASSERT_TRUE(recorded);
        SleepMicroseconds(100000);
        ASSERT_EQ(kill(loader, SIGKILL), 0);
        waitpid(loader, NULL, 0);

        // Nothing waits for the held job: a hang here fails, never blocks.
        ProgramRun list = RunShell("timeout 20 /bin/launchctl list " + other.label + " 2>&1");
        EXPECT_EQ(list.exitCode, 6) << list.output;
        ProgramRun status =
            RunShell("timeout 20 " + std::string(CLIENT_PROGRAM) + " status " + other.name);
        EXPECT_EQ(status.exitCode, 3) << status.output;
        ProgramRun load = RunShell("timeout 20 /bin/launchctl load " + other.Path() + " 2>&1");
        EXPECT_EQ(load.exitCode, 0) << load.output;
        Launchctl("unload " + other.Path(), &exitCode);
        EXPECT_EQ(exitCode, 0);

        // The held job counts as loaded, by its one process.
        ProgramRun heldList = RunShell("timeout 20 /bin/launchctl list " + held.label + " 2>&1");
        EXPECT_EQ(heldList.exitCode, 0) << heldList.output;
        EXPECT_EQ(
            Launchctl("load " + held.Path(), &exitCode).find("already loaded") != std::string::npos,
            true);
        EXPECT_EQ(exitCode, 5);
        int reader = -1;
        if (releaseFirst) {
            // Its program then runs, still as the recorded job.
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
            std::set<int> jobs;
            for (int i = 0; i < 500 && jobs.empty(); i++) {
                jobs = JobProcesses(held);
                if (jobs.empty()) SleepMicroseconds(10000);
            }
            ASSERT_EQ(jobs.size(), 1u);
            bool loaded = false;
            EXPECT_EQ(CheckLoadedOrNothing(held, &loaded), "");
            EXPECT_TRUE(loaded);
        }
        std::string out = Launchctl("unload " + held.Path(), &exitCode);
        EXPECT_EQ(exitCode, 0) << out;
        if (reader >= 0) close(reader);
        bool loaded = true;
        EXPECT_EQ(CheckLoadedOrNothing(held, &loaded), "");
        EXPECT_FALSE(loaded);
    }
    // Should a job still wait on the FIFO (a failure above), a reader lets it
    // go on rather than outlive the test.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (reader >= 0) close(reader);
    Launchctl("unload " + held.Path(), &exitCode);
    unlink(fifo.c_str());
}

// The whole chain (client, tool, sudo, launchctl) with the real sudo: sudo
// is SIGKILLed, or the client's process group gets SIGINT (a Ctrl-C), after
// a delay that grows each round. After each the invariant holds.
TEST_F(LaunchctlFaultTest, KillOfSudoOrCtrlCOfTheClientLosesNothing) {
    const TestDaemon daemon = {"chainjob", "com.example.tessaline.chain", "7770004"};
    daemon.Write();
    std::ofstream(kRunRealFlag).close();
    const std::string sudoLine =
        std::string("/usr/bin/sudo\0/bin/launchctl\0", 29);  // the start of sudo's argv

    for (const char *how : {"SIGKILL to sudo", "SIGINT to the client's group"}) {
        bool interrupt = how[3] == 'I';
        for (const char *word : {"load", "unload"}) {
            int rounds = 0, hit = 0;
            for (long delay = 0; delay <= 60000; delay += 4000, rounds++) {
                SCOPED_TRACE(std::string(how) + ", " + word + ", after " + std::to_string(delay) +
                             " us");
                bool unloading = strcmp(word, "unload") == 0;
                int exitCode = -1;
                if (unloading) {
                    ASSERT_EQ(Launchctl("load " + daemon.Path(), &exitCode), "");
                }
                pid_t client = fork();
                ASSERT_GE(client, 0);
                if (client == 0) {
                    setpgid(0, 0);
                    int null = open("/dev/null", O_RDWR);
                    dup2(null, 1);
                    dup2(null, 2);
                    execl(CLIENT_PROGRAM, CLIENT_PROGRAM, "--tool", REAL_TOOL, word,
                          daemon.name.c_str(), (char *)NULL);
                    _exit(127);
                }
                setpgid(client, client);
                if (interrupt) {
                    SleepMicroseconds(delay);
                    if (kill(-client, SIGINT) == 0) hit++;
                } else {
                    // Find sudo, then kill it after the delay.
                    std::set<int> sudo;
                    for (int i = 0; i < 2000 && sudo.empty(); i++) {
                        for (int pid : ProcessesMentioning(daemon.Path())) {
                            std::string line =
                                ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
                            if (line.rfind(sudoLine, 0) == 0) sudo.insert(pid);
                        }
                        if (sudo.empty()) {
                            int status = 0;
                            if (waitpid(client, &status, WNOHANG) == client) {
                                client = -1;
                                break;
                            }
                            SleepMicroseconds(200);
                        }
                    }
                    SleepMicroseconds(delay);
                    for (int pid : sudo) {
                        if (kill(pid, SIGKILL) == 0) hit++;
                    }
                }
                if (client > 0) waitpid(client, NULL, 0);
                bool loaded = false;
                std::string problem = CheckLoadedOrNothing(daemon, &loaded);
                ASSERT_EQ(problem, "");
                CheckCommandsAgree(daemon, loaded, true);
            }
            EXPECT_GT(hit, 0) << how << " " << word;
        }
    }
    unlink(kRunRealFlag);
}

// ---- Damaged records ----------------------------------------------------------------

struct Damage {
    const char *name;
    void (*apply)(const std::string &recordPath);
};

void CutShort(const std::string &path) {
    std::string text = ReadFile(path);
    std::ofstream(path, std::ios::trunc) << text.substr(0, text.size() / 2);
}
void Empty(const std::string &path) {
    std::ofstream(path, std::ios::trunc).close();
}
void Garble(const std::string &path) {
    std::ofstream(path, std::ios::trunc) << "\x01\xff garbage \x7f\n12 34\n";
}
void ReplaceByFolder(const std::string &path) {
    unlink(path.c_str());
    mkdir(path.c_str(), 0755);
}
void ChangeStartTime(const std::string &path) {
    std::string text = ReadFile(path);
    size_t at = text.find("\nstart ");
    if (at == std::string::npos) return;
    at += 7;
    text.insert(at, "1");  // a start time that no live process has
    std::ofstream(path, std::ios::trunc) << text;
}
void ChangeProcessID(const std::string &path) {
    std::string text = ReadFile(path);
    size_t at = text.find("\npid ");
    size_t end = text.find('\n', at + 1);
    if (at == std::string::npos || end == std::string::npos) return;
    text.replace(at + 5, end - at - 5, "1");  // init: alive, and not the job
    std::ofstream(path, std::ios::trunc) << text;
}
void Remove(const std::string &path) {
    unlink(path.c_str());
}

const Damage kDamages[] = {
    {"cut short", CutShort},
    {"emptied", Empty},
    {"garbled", Garble},
    {"replaced by a folder", ReplaceByFolder},
    {"start time changed", ChangeStartTime},
    {"process ID changed", ChangeProcessID},
    {"removed", Remove},
};

// Each damage × each command, with the daemon running: status and list give
// the truth or a clear error naming the record (never "not loaded"); load
// never starts a second copy; unload stops the daemon. Then, with the daemon
// not running, the damage never makes load refuse or unload pretend.
TEST_F(LaunchctlFaultTest, DamagedRecordGivesTheTruthOrAnErrorNamingIt) {
    const TestDaemon daemon = {"damaged", "com.example.tessaline.damaged", "7770005"};
    daemon.Write();
    const std::string record = std::string(kStateDir) + "/" + daemon.label;
    int exitCode = -1;

    for (const Damage &damage : kDamages) {
        for (const char *command : {"status", "list", "load", "unload"}) {
            SCOPED_TRACE(std::string(damage.name) + ", then " + command + " (running)");
            ASSERT_EQ(Launchctl("load " + daemon.Path(), &exitCode), "");
            std::set<int> jobs = JobProcesses(daemon);
            ASSERT_EQ(jobs.size(), 1u);
            std::string pid = std::to_string(*jobs.begin());
            damage.apply(record);

            std::string out;
            if (strcmp(command, "status") == 0 || strcmp(command, "list") == 0) {
                // As a plain user would ask, and as root.
                bool status = strcmp(command, "status") == 0;
                ProgramRun run = RunShell(status ? std::string(CLIENT_PROGRAM) + " status " +
                                                       daemon.name + " 2>&1"
                                                 : "/bin/launchctl list " + daemon.label + " 2>&1");
                out = run.output;
                bool truth = run.exitCode == 0 && out.find(pid) != std::string::npos;
                bool namedError = run.exitCode == 1 && out.find(record) != std::string::npos &&
                                  out.find("damaged") != std::string::npos;
                bool gone = strcmp(damage.name, "removed") == 0;  // no record left to name
                EXPECT_TRUE(
                    truth || namedError ||
                    (gone && run.exitCode != 0 && out.find("not loaded") != std::string::npos))
                    << out;
                // With no record at all, only load and unload (root) can
                // find the job; otherwise "not loaded" would be false.
                if (!gone) {
                    EXPECT_EQ(out.find("not loaded"), std::string::npos) << out;
                }
                // Repaired by the next root command, which then stops it.
                out = Launchctl("unload " + daemon.Path(), &exitCode);
                EXPECT_EQ(exitCode, 0) << out;
            } else if (strcmp(command, "load") == 0) {
                out = Launchctl("load " + daemon.Path(), &exitCode);
                EXPECT_EQ(exitCode, 5) << out;
                EXPECT_NE(out.find("already loaded (process " + pid + ")"), std::string::npos)
                    << out;
                EXPECT_EQ(JobProcesses(daemon), jobs);
                // The record was repaired: a plain list now tells the truth.
                ProgramRun list = RunShell("/bin/launchctl list " + daemon.label);
                EXPECT_NE(list.output.find(pid + "\t-\t" + daemon.label), std::string::npos);
                out = Launchctl("unload " + daemon.Path(), &exitCode);
                EXPECT_EQ(exitCode, 0) << out;
            } else {
                out = Launchctl("unload " + daemon.Path(), &exitCode);
                EXPECT_EQ(exitCode, 0) << out;
            }
            EXPECT_TRUE(JobProcesses(daemon).empty()) << out;
            bool loaded = true;
            EXPECT_EQ(CheckLoadedOrNothing(daemon, &loaded), "");
            EXPECT_FALSE(loaded);
        }
        for (const char *command : {"load", "unload"}) {
            SCOPED_TRACE(std::string(damage.name) + ", then " + command + " (not running)");
            ASSERT_EQ(Launchctl("load " + daemon.Path(), &exitCode), "");
            std::set<int> jobs = JobProcesses(daemon);
            ASSERT_EQ(jobs.size(), 1u);
            kill(*jobs.begin(), SIGKILL);
            while (!JobProcesses(daemon).empty()) SleepMicroseconds(10000);
            damage.apply(record);
            std::string out = Launchctl(std::string(command) + " " + daemon.Path(), &exitCode);
            if (strcmp(command, "load") == 0) {
                EXPECT_EQ(exitCode, 0) << out;
                EXPECT_EQ(JobProcesses(daemon).size(), 1u);
                Launchctl("unload " + daemon.Path(), &exitCode);
            } else {
                // Nothing ran: "not loaded" is the truth, or the record had
                // not been damaged past reading and unload forgets it.
                EXPECT_TRUE(exitCode == 6 || exitCode == 0) << out;
            }
            bool loaded = true;
            EXPECT_EQ(CheckLoadedOrNothing(daemon, &loaded), "");
            EXPECT_FALSE(loaded);
        }
    }
}

}  // namespace
