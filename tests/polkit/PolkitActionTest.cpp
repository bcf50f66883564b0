// The right -> polkit action mapping: the authenticator's (AuthPolkit.cpp)
// and the generator's (cmake/TessalinePolkit.cmake) must give the same ID, or
// polkitd would never find the installed action for a right.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "AuthPolkit.h"

namespace {

// Checks the mapping from one table in two ways: by calling the authenticator's function directly,
// and by running the CMake generator on a rights file and searching the policy it writes. Action()
// turns a refusal into an empty string, so a row with an empty action expects a refusal and is
// left out of the generator's input. A last test gives the generator two rights of its own and
// checks the wording and defaults of the result.
struct MappingRow {
    const char *behaviour;
    std::string right;
    std::string action;  // empty: no action
};

// The two bytes of the last character in "caf\xc3\xa9" give two dashes, hence "caf--". The rows of
// kAuthPolkitMaxRight and kAuthPolkitMaxRight + 1 bytes hold the length limit from both sides.
const MappingRow kRows[] = {
    {"the shipped right is lower-cased under the prefix",
     "com.corvane.hsq.Tessaline.TrelSecurity.TestTool",
     "tessaline.right.com.corvane.hsq.tessaline.trelsecurity.testtool"},
    {"bytes outside a-z 0-9 . - become -", "Test_Right.User", "tessaline.right.test-right.user"},
    {"every byte of a multi-byte character becomes -", "caf\xc3\xa9", "tessaline.right.caf--"},
    {"another program's action stays inside our prefix", "org.freedesktop.login1.reboot",
     "tessaline.right.org.freedesktop.login1.reboot"},
    {"a right of the longest length maps", std::string(kAuthPolkitMaxRight, 'r'),
     "tessaline.right." + std::string(kAuthPolkitMaxRight, 'r')},
    {"an empty right has no action", "", ""},
    {"a right one byte too long has no action", std::string(kAuthPolkitMaxRight + 1, 'r'), ""},
};

std::string Action(const std::string &right) {
    char out[sizeof(kAuthPolkitActionPrefix) + kAuthPolkitMaxRight];
    if (!AuthPolkitActionForRight(right.c_str(), out, sizeof(out))) return "";
    return out;
}

TEST(PolkitAction, MapsEachRightAsDocumented) {
    for (const MappingRow &row : kRows) EXPECT_EQ(Action(row.right), row.action) << row.behaviour;
}

TEST(PolkitAction, RefusesABufferTooSmall) {
    // sizeof counts the prefix's terminating zero, so this is 16 + 1 + 3 = 20 bytes: "abc" fills
    // it exactly, while "abcd" would need 21.
    char out[sizeof(kAuthPolkitActionPrefix) + 3];
    EXPECT_TRUE(AuthPolkitActionForRight("abc", out, sizeof(out)));
    EXPECT_FALSE(AuthPolkitActionForRight("abcd", out, sizeof(out)));
}

// Every right that has an action gets the same ID from the generator.
TEST(PolkitAction, GeneratorAgreesWithTheAuthenticator) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/tessaline-polkit-action.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string rights = std::string(folder) + "/rights.conf";
    std::string policy = std::string(folder) + "/out.policy";
    {
        // The inner scope closes the stream, which flushes the rights to disk before the generator
        // reads them.
        std::ofstream file(rights);
        for (const MappingRow &row : kRows) {
            if (!Action(row.right).empty()) file << row.right << " authenticate-admin\n";
        }
    }
    // cmake needs the -D definitions before -P for the script to see them.
    std::string command = std::string(CMAKE_COMMAND) + " -DRIGHTS=" + rights +
                          " -DOUTPUT=" + policy + " -P " + GENERATOR;
    ASSERT_EQ(system(command.c_str()), 0);
    std::ifstream in(policy);
    std::stringstream text;
    text << in.rdbuf();
    for (const MappingRow &row : kRows) {
        std::string action = Action(row.right);
        if (action.empty()) continue;
        // The closing quote is part of the search, so a longer ID that merely starts with the
        // expected one does not count.
        EXPECT_NE(text.str().find("<action id=\"" + action + "\">"), std::string::npos)
            << row.behaviour;
    }
    EXPECT_EQ(text.str().find("DOCTYPE"), std::string::npos);
    unlink(rights.c_str());
    unlink(policy.c_str());
    rmdir(folder);
}

// The generated actions speak plainly (one sentence, no right's name, an
// icon) and leave who is an administrator to the policy's admin-groups: an
// administrator's right asks the person to prove who they are.
TEST(PolkitAction, GeneratedActionsSpeakPlainly) {
    char folder[] = "/tmp/tessaline-polkit-plain.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string rights = std::string(folder) + "/rights.conf";
    std::string policy = std::string(folder) + "/out.policy";
    {
        std::ofstream file(rights);
        // Only the first right has a description, so the output must show both the described
        // message and the general one.
        file << "x.admin.Right authenticate-admin description=\"restart the printer\"\n"
             << "x.user.right authenticate-user\n";
    }
    std::string command = std::string(CMAKE_COMMAND) + " -DRIGHTS=" + rights +
                          " -DOUTPUT=" + policy + " -P " + GENERATOR;
    ASSERT_EQ(system(command.c_str()), 0);
    std::ifstream in(policy);
    std::stringstream stream;
    stream << in.rdbuf();
    const std::string text = stream.str();
    const char *const kWanted[] = {
        "<message>Authentication is required to restart the printer</message>",
        "<message>Authentication is required to use a privileged operation</message>",
        "<icon_name>system-run</icon_name>",
        "<allow_active>auth_self_keep</allow_active>",
        "<allow_active>auth_self</allow_active>",
    };
    // Each string may match anywhere in the policy; which action carries it is not checked.
    for (const char *wanted : kWanted) {
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
    }
    // As a substring this also rules out auth_admin_keep.
    EXPECT_EQ(text.find("auth_admin"), std::string::npos) << text;
    EXPECT_EQ(text.find("(x.admin.Right)"), std::string::npos) << text;
    unlink(rights.c_str());
    unlink(policy.c_str());
    rmdir(folder);
}

}  // namespace
