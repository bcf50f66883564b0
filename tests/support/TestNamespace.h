// Test users and groups exist only inside scripts/test-namespace.sh, whose
// private /etc takes them away with the namespace: no test may add one to the
// host's user database.
#pragma once

#include <string>

// Put before a shell line that adds users or groups: outside the test
// namespace the line stops at once (exit 97) with one line on standard error.
inline std::string OnlyInTestNamespace(const std::string &shellLine) {
    return "[ \"$TESSALINE_TEST_NAMESPACE\" = 1 ] || { echo 'test users are made only inside "
           "scripts/test-namespace.sh' >&2; exit 97; }; " +
           shellLine;
}
