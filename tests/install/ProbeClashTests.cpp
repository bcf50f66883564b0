// The ownership probe's names and its 999-attempt limit. This program defines
// UpTime itself, so the library's clock stays out of its link and the probe
// names are known in advance.
#include <stdio.h>

#include <algorithm>
#include <string>

#include "CFBooleanLiterals.h"
#include "CoreServices.h"
#include "TestTree.h"
#include "TrelSecurity.h"

namespace {
AbsoluteTime gNextUpTime = 1;
}

AbsoluteTime UpTime(void) {
    return gNextUpTime++;
}

namespace {

std::string ProbeName(AbsoluteTime t) {
    char name[64];
    snprintf(name, sizeof(name), "TrelSecIsFolderIgnoringOwnership Temp %lx%lx",
             (unsigned long)(t >> 32), (unsigned long)(t & 0xFFFFFFFFu));
    return name;
}

struct ClashCase {
    const char *name;
    AbsoluteTime first;  // the first value the clock gives
    int taken;           // names already there, from the first on
    OSStatus expected;
};

const ClashCase kClashCases[] = {
    {"NineHundredNinetyNineClashesGiveUp", 1, 999, dupFNErr},
    {"TheNineHundredNinetyNinthAttemptStillCounts", 1, 998, noErr},
    {"HighAndLowHalvesInHexadecimal", 0x1000000ABull, 1, noErr},
};

class ProbeClashTest : public ::testing::TestWithParam<ClashCase> {};

TEST_P(ProbeClashTest, Table) {
    const ClashCase &c = GetParam();
    TempTree tree{"install"};
    std::vector<std::string> taken;
    for (int i = 0; i < c.taken; i++) {
        taken.push_back(ProbeName(c.first + (AbsoluteTime)i));
        WriteFileAt(tree.Path(taken.back()), "");
    }
    FSRef folder;
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)tree.root.c_str(), &folder, NULL), noErr);
    gNextUpTime = c.first;
    Boolean ignoring = TRUE;
    EXPECT_EQ(TrelSecIsFolderIgnoringOwnership(&folder, &ignoring), c.expected);
    if (c.expected == noErr) {
        EXPECT_FALSE(ignoring);
    }
    // Only the names that were there before remain: no probe survives, and
    // no attempt went past the 999th.
    std::vector<std::string> names = ListFolder(tree.root);
    std::sort(names.begin(), names.end());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(names, taken);
    EXPECT_EQ(gNextUpTime - c.first, (AbsoluteTime)std::min(c.taken + 1, 999));
}

INSTANTIATE_TEST_SUITE_P(Probe, ProbeClashTest, ::testing::ValuesIn(kClashCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(ProbeNameTest, Format) {
    EXPECT_EQ(ProbeName(0x1000000ABull), "TrelSecIsFolderIgnoringOwnership Temp 1ab");
}

}  // namespace
