// Self-repair, as the user sees it: a copy of the tool owned by an
// unprivileged user, without the set-user-ID bit, in a folder of that user.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "SpineHarness.h"

namespace {

const char kNormalLines[] = "skipping CloseOpenFileDescriptorsInRange(0, 3)\nnice return value 0\n";
const char kErrorKey[] = "com.corvane.hsq.Tessaline.TrelSec.ErrorNumber";

class SelfRepair : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(TestUser(&uid_, &gid_));
        // Copies of the tool that outlive their starter would come back to us.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        strcpy(folder_, "/tmp/selfrepair-XXXXXX");
        ASSERT_NE(mkdtemp(folder_), nullptr);
        ASSERT_EQ(chown(folder_, uid_, gid_), 0);
        ASSERT_EQ(chmod(folder_, 0755), 0);
        tool_ = std::string(folder_) + "/SpineTestTool";
        ASSERT_EQ(system(("cp " + BuiltProgram("../spine/SpineTestTool") + " " + tool_).c_str()),
                  0);
        ASSERT_EQ(chown(tool_.c_str(), uid_, gid_), 0);
        ASSERT_EQ(chmod(tool_.c_str(), 0755), 0);
        ASSERT_EQ(stat(tool_.c_str(), &before_), 0);
    }

    void TearDown() override {
        int status;
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a copy of the tool was left running";
        EXPECT_EQ(errno, ECHILD);
        unlink(tool_.c_str());
        rmdir(folder_);
    }

    void ExpectUntouched() {
        struct stat now;
        ASSERT_EQ(stat(tool_.c_str(), &now), 0);
        EXPECT_EQ(now.st_uid, before_.st_uid);
        EXPECT_EQ(now.st_gid, before_.st_gid);
        EXPECT_EQ(now.st_mode, before_.st_mode);
    }

    void ExpectRepaired() {
        struct stat now;
        ASSERT_EQ(stat(tool_.c_str(), &now), 0);
        EXPECT_EQ(now.st_uid, 0u);
        EXPECT_EQ(now.st_gid, before_.st_gid);  // the group is kept
        EXPECT_EQ(now.st_mode, (mode_t)0104555);
    }

    std::string PIDBytes(pid_t pid) { return std::string((const char *)&pid, sizeof(pid)); }

    std::string Request(const std::vector<std::pair<std::string, CFTypeRef>> &entries) {
        CFDictionaryRef dict = CreateRequest(entries);
        std::string framed = FrameDictionary(dict);
        CFRelease(dict);
        return framed;
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    char folder_[64];
    std::string tool_;
    struct stat before_;
};

TEST_F(SelfRepair, ByHandWithoutPrivilegeWritesOnlyItsProcessID) {
    ToolRun run;
    run.path = tool_;
    run.arguments = {"--self-repair"};
    run.input = MakeExternalForm() + Request({{"Echo", CreateNumber(1)}});
    run.inputFromFile = true;
    run.readResponse = false;
    uid_t uid = uid_;
    gid_t gid = gid_;
    run.childSetup = [uid, gid] { BecomeUser(uid, gid); };
    ToolResult result;
    RunTool(run, &result);
    EXPECT_EQ(result.ExitCode(), 1);
    EXPECT_EQ(result.rawOutput, PIDBytes(result.pid));
    EXPECT_EQ(result.inputConsumed, 0);
    EXPECT_EQ(result.standardError, kNormalLines);
    ExpectUntouched();
}

TEST_F(SelfRepair, PrivilegedButNotStartedByTheServiceTouchesNothing) {
    ToolRun run;
    run.path = tool_;
    run.arguments = {"--self-repair"};
    run.input = MakeExternalForm() + Request({{"Echo", CreateNumber(1)}});
    run.inputFromFile = true;
    run.readResponse = false;
    ToolResult result;
    RunTool(run, &result);  // as root: effective user ID 0, no authorization handed over
    EXPECT_EQ(result.ExitCode(), 1);
    EXPECT_EQ(result.rawOutput, PIDBytes(result.pid));
    EXPECT_EQ(result.inputConsumed, 0);
    EXPECT_EQ(result.standardError, kNormalLines);
    ExpectUntouched();
}

TEST_F(SelfRepair, OutputAlreadyClosedExitsWithFourAndTouchesNothing) {
    ToolRun run;
    run.path = tool_;
    run.arguments = {"--self-repair"};
    run.peerGoneBeforeStart = true;
    run.readResponse = false;
    ToolResult result;
    RunTool(run, &result);
    EXPECT_EQ(result.ExitCode(), 4);
    ExpectUntouched();
}

}  // namespace
