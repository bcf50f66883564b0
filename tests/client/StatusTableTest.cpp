// The table of Status values a person reads (the client prints a name and a
// meaning for every Status it reports): each listed value has a name and a
// meaning of its own, and StatusName/StatusMeaning give exactly those.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "Status.h"

namespace {

struct ListedStatus {
    OSStatus value;
    const char *name;
    const char *meaning;
};

// The list expanded here on its own, so the test sees every row the enum and
// the table are made from.
const ListedStatus kListed[] = {
#define TESSALINE_STATUS(name, value, meaning) {value, #name, meaning},
#include "StatusList.h"
#undef TESSALINE_STATUS
};

TEST(StatusTableTest, EveryValueHasItsOwnNameAndMeaning) {
    std::set<OSStatus> values;
    std::set<std::string> names, meanings;
    for (const ListedStatus &row : kListed) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(values.insert(row.value).second) << "value listed twice";
        EXPECT_TRUE(names.insert(row.name).second) << "name used twice";
        EXPECT_TRUE(meanings.insert(row.meaning).second) << "meaning used twice";
        EXPECT_STRNE(row.meaning, "");
        ASSERT_NE(StatusName(row.value), nullptr);
        EXPECT_STREQ(StatusName(row.value), row.name);
        EXPECT_STREQ(StatusMeaning(row.value), row.meaning);
    }
}

// Errno values keep the C library's names; a value nobody named says so.
TEST(StatusTableTest, ErrnoValuesAndUnnamedValues) {
    EXPECT_STREQ(StatusName(32), "EPIPE");
    EXPECT_EQ(StatusName(-12345), nullptr);
    EXPECT_STREQ(StatusMeaning(-12345), "an unnamed status");
}

// The README's table for users is this list, row for row: a value added to
// the list without its row there (or a meaning changed in one place only)
// fails here.
TEST(StatusTableTest, TheReadmeTableIsTheList) {
    std::ifstream readme(README_PATH);
    std::stringstream text;
    text << readme.rdbuf();
    for (const ListedStatus &row : kListed) {
        SCOPED_TRACE(row.name);
        std::string line =
            "| " + std::to_string(row.value) + " | `" + row.name + "` | " + row.meaning + " |\n";
        EXPECT_NE(text.str().find(line), std::string::npos) << line;
    }
}

}  // namespace
