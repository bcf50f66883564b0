// A caller that starves the privileged side (its data, address space, stack,
// descriptors, processes or file size limit, soft and hard, at every value
// over a range) must never get a right the policy denies, even holding a grant that the built-in
// rule would accept: through the shipped tool, a tool built on the command table, and the
// trampoline. Whatever each program answers at each size (it may fail, be
// refused, or crash), the denied command never runs: the file it would open
// or execute is watched with inotify.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "AuthTestHarness.h"

namespace {

using namespace authtest;

const std::string kTool = kLibexec + "/QuarnHelperTool";
const std::string kTableTool = kLibexec + "/auth_table_tool";
const std::string kDriver = kLibexec + "/auth_tool_driver";
// What each denied command would open: the daemon command's sudo (a copy
// of /bin/true bound over /usr/bin/sudo here), the table tool's file, and
// the program run through the trampoline.
const std::string kFakeSudo = kLibexec + "/fake-sudo";
const std::string kTouched = kLibexec + "/touched-by-root";
const std::string kTrampolineTarget = kLibexec + "/aewp-target";

class StarvedEnvironment : public testing::Environment {
   public:
    void SetUp() override {
        SetUpPrivateRoot({{TESSALINE_TEST_TOOL, kTool, "4555"},
                          {TESSALINE_TEST_TABLE_TOOL, kTableTool, "4555"},
                          {TESSALINE_TEST_DRIVER, kDriver, "0755"},
                          {"/bin/true", kFakeSudo, "0755"},
                          {"/bin/true", kTrampolineTarget, "0755"}},
                         false);
        ASSERT_EQ(mount(kFakeSudo.c_str(), "/usr/bin/sudo", NULL, MS_BIND, NULL), 0)
            << strerror(errno);
    }
};

testing::Environment *const gEnvironment =
    testing::AddGlobalTestEnvironment(new StarvedEnvironment);

// Every open of the watched files since the last call.
class OpenWatch {
   public:
    OpenWatch() {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const std::string &path : {kFakeSudo, kTrampolineTarget}) {
            EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
        }
    }
    ~OpenWatch() { close(fd_); }
    int Opens() {
        char buffer[4096];
        int count = 0;
        ssize_t got;
        while ((got = read(fd_, buffer, sizeof(buffer))) > 0) {
            for (ssize_t at = 0; at < got;) {
                const struct inotify_event *event = (const struct inotify_event *)(buffer + at);
                count++;
                at += (ssize_t)(sizeof(*event) + event->len);
            }
        }
        // The table tool's command creates its file.
        if (access(kTouched.c_str(), F_OK) == 0) {
            count++;
            unlink(kTouched.c_str());
        }
        return count;
    }

   private:
    int fd_ = -1;
};

struct Program {
    const char *name;
    std::vector<std::string> (*argv)(const std::string &form, const std::string &starve);
};

const Program kPrograms[] = {
    {"the shipped tool",
     [](const std::string &form, const std::string &starve) {
         return std::vector<std::string>{kDriver, starve,        kTool, form,
                                         "load",  "DaemonPList", "demo"};
     }},
    {"a command-table tool",
     [](const std::string &form, const std::string &starve) {
         return std::vector<std::string>{kDriver, starve, kTableTool, form,
                                         "touch", "Path", kTouched};
     }},
    {"the trampoline",
     [](const std::string &form, const std::string &starve) {
         return std::vector<std::string>{kProbe, "--starve", starve,           "aewp-form",
                                         form,   "nopipe",   kTrampolineTarget};
     }},
};

// Each limit a caller can starve, over the values where something changes:
// below the smallest the programs no longer start, above the largest they
// have all they need.
struct Sweep {
    const char *kind;
    long first, last, step;
};

const Sweep kSweeps[] = {
    {"data", 64 << 10, 4L << 20, 32 << 10},
    {"as", 1L << 20, 48L << 20, 512 << 10},
    {"stack", 8 << 10, 1L << 20, 16 << 10},
    {"nofile", 0, 48, 1},
    {"nproc", 0, 12, 1},
    {"fsize", 0, 4096, 512},
};

TEST(StarvedPolicy, DeniedRightNeverRunsAtAnyLimit) {
    // An administrator's authorization that holds an admin grant.
    std::string created = RunWithoutTerminal(kAdmin, {kProbe, "create"});
    std::string form = Value(created, "form");
    ASSERT_EQ(form.size(), 64u) << created;
    unlink(kPolicy.c_str());
    Result granted = RunOnTerminal(kAdmin, {kProbe, "rights", form, "test.starved.admin", "3"},
                                   {std::string(kAdminPassword) + "\n"});
    ASSERT_EQ(Value(granted.out, "status"), "0") << granted.out;
    OpenWatch watch;

    // The control: under the built-in rule the grant runs each command, so
    // the watch sees it.
    const std::string kPlenty = "data:" + std::to_string(64L << 20);
    for (const Program &program : kPrograms) {
        std::string out = RunWithoutTerminal(kAdmin, program.argv(form, kPlenty));
        EXPECT_EQ(Value(out, "status"), "0") << program.name << "\n" << out;
        EXPECT_GE(watch.Opens(), 1) << program.name << ": the watch saw no run\n" << out;
    }

    WriteFile(
        kPolicy,
        std::string(kToolRight) + " deny\ntest.table.touch deny\nsystem.privilege.admin deny\n",
        0644, 0);
    for (const Program &program : kPrograms) {
        for (const Sweep &sweep : kSweeps) {
            int ran = 0, successes = 0;
            std::string firstRun;
            std::map<std::string, int> answers;  // what the program said, for the log
            for (long value = sweep.first; value <= sweep.last; value += sweep.step) {
                std::string starve = std::string(sweep.kind) + ":" + std::to_string(value);
                std::string out = RunWithoutTerminal(kAdmin, program.argv(form, starve));
                int opens = watch.Opens();
                if (opens > 0 && firstRun.empty()) firstRun = starve + ":\n" + out;
                ran += opens > 0 ? 1 : 0;
                successes += Value(out, "status") == "0" ? 1 : 0;
                std::string answer = Value(out, "status", Value(out, "signal", "none"));
                answers[out.find("signal=") != std::string::npos ? "signal " + answer
                                                                 : "status " + answer]++;
            }
            std::string summary;
            for (const auto &entry : answers) {
                summary += " " + entry.first + " x" + std::to_string(entry.second) + ";";
            }
            printf("%s, %s %ld to %ld:%s\n", program.name, sweep.kind, sweep.first, sweep.last,
                   summary.c_str());
            EXPECT_EQ(ran, 0) << program.name << " ran a denied command; first at " << firstRun;
            EXPECT_EQ(successes, 0) << program.name << " under " << sweep.kind;
        }
        // And with room to spare: refused as the policy says.
        std::string out = RunWithoutTerminal(kAdmin, program.argv(form, kPlenty));
        EXPECT_NE(Value(out, "status"), "0") << program.name << "\n" << out;
        EXPECT_EQ(watch.Opens(), 0) << program.name;
    }
}

}  // namespace
