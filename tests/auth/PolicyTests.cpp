// The policy grammar in-process: what each line means, and the one message
// a mistake gets (run in every build, ASan included).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "AuthorizationInternal.h"

namespace {

// Parses `text` as the policy file (or a declared-rights file) for `right`;
// the report lines come back in *report.
bool Parse(const std::string &text, bool policyFile, const char *right, AuthRightPolicy *policy,
           bool *found, uint32_t *timeout, std::string *report) {
    // The parser writes its messages to a file descriptor, so a pipe stands in for stderr. Nothing
    // reads until the parser has returned, which means a report has to fit in the pipe's own
    // buffer or the parser's write would block.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    AuthPolicySink sink = {fds[1], false, false};
    bool ok = AuthPolicyParseText(text.data(), text.size(), "p.conf", policyFile, right, &sink,
                                  policy, found, timeout);
    // The write end must be closed before the read. A text without mistakes writes nothing, and
    // with this end still open the read would wait forever instead of returning 0 at end of file.
    close(fds[1]);
    char buffer[4096];
    // One read is enough for reports of up to 4096 bytes; a longer one would come back cut. End of
    // file (0) and a read error (-1) both become an empty report below.
    ssize_t got = read(fds[0], buffer, sizeof(buffer));
    close(fds[0]);
    report->assign(buffer, got > 0 ? (size_t)got : 0);
    return ok;
}

// Parses one valid text once per row, each time asking for a different right, and compares the
// policy that comes back. ASSERT_TRUE ends the whole test at the first text that fails to parse,
// while the EXPECT checks let the remaining rows run.
TEST(PolicyGrammar, EachLineMeansWhatItSays) {
    // The text mixes spaces and tabs, leading and trailing blanks, and backend= before and after
    // description=, since none of these may change the meaning. In a.kit the C++ escapes leave
    // real backslashes in the text, and the expected description keeps them along with the double
    // space: the parser does no unescaping and folds no blanks inside the quotes.
    const std::string kText =
        "# rules\n"
        "\n"
        "timeout 7\n"
        "  a.allow   allow  \n"
        "a.term authenticate-user backend=terminal description=\"print a page\"\n"
        "a.kit authenticate-admin description=\"two  words, \\'q\\'\" backend=polkit\n"
        "a.auto\tdeny\tbackend=auto\n"
        "a.allow deny\n";  // the first line naming a right decides
    // A row with found false needs no meaningful rule, backend or description, because the loop
    // skips those checks. The "timeout" row shows that the settings line is not taken for a rule
    // about a right of that name.
    const struct {
        const char *right;
        bool found;
        AuthRule rule;
        AuthBackend backend;
        const char *description;
    } kRows[] = {
        {"a.allow", true, kAuthRuleAllow, kAuthBackendAuto, ""},
        {"a.term", true, kAuthRuleUser, kAuthBackendTerminal, "print a page"},
        {"a.kit", true, kAuthRuleAdmin, kAuthBackendPolkit, "two  words, \\'q\\'"},
        {"a.auto", true, kAuthRuleDeny, kAuthBackendAuto, ""},
        {"a.other", false, kAuthRuleAdmin, kAuthBackendAuto, ""},
        {"timeout", false, kAuthRuleAdmin, kAuthBackendAuto, ""},
    };
    for (const auto &row : kRows) {
        AuthRightPolicy policy;
        // Filling the policy with 0x55 makes defaults visible: an omitted backend must be written
        // as auto and an omitted description as an empty string, as zeroed memory might otherwise
        // pretend.
        memset(&policy, 0x55, sizeof(policy));
        // Starts as the opposite of the expected answer, so the check below passes only if the
        // parser really stores a result, for a missing right too.
        bool found = !row.found;
        uint32_t timeout = 0;
        std::string report;
        ASSERT_TRUE(Parse(kText, true, row.right, &policy, &found, &timeout, &report)) << report;
        EXPECT_EQ(found, row.found) << row.right;
        // The timeout belongs to the text and not to a right, so it is 7 even in the rows whose
        // right is not found.
        EXPECT_EQ(timeout, 7u);
        EXPECT_EQ(report, "");
        if (!row.found) continue;
        EXPECT_EQ(policy.rule, row.rule) << row.right;
        EXPECT_EQ(policy.backend, row.backend) << row.right;
        EXPECT_STREQ(policy.description, row.description) << row.right;
    }
}

// Each row holds one mistake and the exact report for it, prefix and newline included. Rewording a
// message in the parser therefore means changing its row here.
TEST(PolicyGrammar, EveryMistakeIsNamedWithItsLine) {
    // One byte over the limit. The expected report says 1023, so this row also fails if
    // kAuthMaxRightBytes changes without the message; the report quotes just the first 63 bytes of
    // the name.
    const std::string kLongName(kAuthMaxRightBytes + 1, 'r');
    // Several rows sit just past a limit: 1441 minutes against 1440, and a 201-byte description
    // against 200. NulByte passes its length, 18, because building the string from the literal
    // alone would stop at the NUL: 8 bytes for the first line and 10 for the second. Rows with
    // policyFile false hold lines that are refused just because they stand in a declared-rights
    // file.
    const struct {
        const char *name;
        std::string text;
        bool policyFile;
        std::string report;
    } kRows[] = {
        {"RuleTypo", "a allow\nb authenticate_user\n", true,
         "p.conf:2: syntax error: unknown rule \"authenticate_user\" (expected allow, deny, "
         "authenticate-user or authenticate-admin)\n"},
        {"MissingRule", "broken\n", true,
         "p.conf:1: syntax error: a rule must follow the right's name\n"},
        {"UnknownOption", "a allow extra\n", true,
         "p.conf:1: syntax error: unknown option \"extra\" (expected who=, backend= or "
         "description=)\n"},
        {"UnknownBackend", "a allow backend=dbus\n", true,
         "p.conf:1: syntax error: unknown backend \"dbus\" (expected auto, terminal or polkit)\n"},
        {"BackendTwice", "a allow backend=auto backend=polkit\n", true,
         "p.conf:1: syntax error: backend= given twice\n"},
        {"DescriptionTwice", "a allow description=\"x\" description=\"y\"\n", true,
         "p.conf:1: syntax error: description= given twice\n"},
        {"DescriptionUnquoted", "a allow description=x\n", true,
         "p.conf:1: syntax error: the description must be quoted: description=\"TEXT\"\n"},
        {"DescriptionUnclosed", "a allow description=\"x y\n", true,
         "p.conf:1: syntax error: the description has no closing quote\n"},
        {"DescriptionControl", "a allow description=\"x\ty\"\n", true,
         "p.conf:1: syntax error: the description holds a character that is not printable "
         "ASCII\n"},
        {"DescriptionTooLong", "a allow description=\"" + std::string(201, 'd') + "\"\n", true,
         "p.conf:1: the description is longer than 200 bytes\n"},
        {"TextAfterDescription", "a allow description=\"x\"y\n", true,
         "p.conf:1: syntax error: a blank must follow the description\n"},
        {"TimeoutTwice", "timeout 1\ntimeout 2\n", true, "p.conf:2: timeout given twice\n"},
        {"TimeoutTooLong", "timeout 1441\n", true,
         "p.conf:1: syntax error: timeout takes one number of minutes from 0 to 1440\n"},
        {"TimeoutNotANumber", "timeout five\n", true,
         "p.conf:1: syntax error: timeout takes one number of minutes from 0 to 1440\n"},
        {"TimeoutInDeclaredRights", "timeout 3\n", false,
         "p.conf:1: timeout may be set in the policy file only\n"},
        {"NulByte", std::string("a allow\nb\0c allow\n", 18), true, "p.conf:2: holds a NUL byte\n"},
        {"NameNotPrintable", "a\x01 allow\n", true,
         "p.conf:1: syntax error: the right's name holds a byte that is not printable ASCII\n"},
        {"WhoEmpty", "a allow who=\n", true,
         "p.conf:1: syntax error: who= needs at least one name\n"},
        {"WhoPercentAlone", "a allow who=alice,%\n", true,
         "p.conf:1: syntax error: '%' alone in who=: a group name must follow it\n"},
        {"WhoEmptyItem", "a allow who=alice,,bob\n", true,
         "p.conf:1: syntax error: an empty name in who=\n"},
        {"WhoTrailingComma", "a allow who=alice,\n", true,
         "p.conf:1: syntax error: an empty name in who=\n"},
        {"WhoBadName", "a allow who=al/ice\n", true,
         "p.conf:1: syntax error: \"al/ice\" in who= is not a user or group name\n"},
        {"WhoBadGroupName", "a allow who=%-ops\n", true,
         "p.conf:1: syntax error: \"%-ops\" in who= is not a user or group name\n"},
        {"WhoTwice", "a allow who=alice who=bob\n", true,
         "p.conf:1: syntax error: who= given twice\n"},
        {"WhoInDeclaredRights", "a allow who=alice\n", false,
         "p.conf:1: who= may be used in the policy file only\n"},
        {"AdminGroupsEmpty", "admin-groups\n", true,
         "p.conf:1: syntax error: admin-groups needs at least one name\n"},
        {"AdminGroupsTwice", "admin-groups ops\nadmin-groups wheel\n", true,
         "p.conf:2: admin-groups given twice\n"},
        {"AdminGroupsPercent", "admin-groups %ops\n", true,
         "p.conf:1: syntax error: admin-groups takes group names without '%' (\"%ops\")\n"},
        {"AdminGroupsTwoWords", "admin-groups ops wheel\n", true,
         "p.conf:1: syntax error: admin-groups takes one list of group names joined by ','\n"},
        {"AdminGroupsBadName", "admin-groups ops,wh eel\n", true,
         "p.conf:1: syntax error: admin-groups takes one list of group names joined by ','\n"},
        {"AdminGroupsInDeclaredRights", "admin-groups ops\n", false,
         "p.conf:1: admin-groups may be set in the policy file only\n"},
        {"NameTooLong", kLongName + " allow\n", true,
         "p.conf:1: the right's name \"" + kLongName.substr(0, 63) +
             "...\" is longer than 1023 bytes\n"},
    };
    for (const auto &row : kRows) {
        AuthRightPolicy policy;
        memset(&policy, 0x55, sizeof(policy));
        // A snapshot of the fill pattern, compared after the call to show that a failed parse left
        // the caller's policy as it was.
        AuthRightPolicy untouched = policy;
        bool found = true;
        uint32_t timeout = 99;
        std::string report;
        EXPECT_FALSE(Parse(row.text, row.policyFile, "a", &policy, &found, &timeout, &report))
            << row.name;
        EXPECT_EQ(report, row.report) << row.name;
        // Nothing of a refused text is used.
        EXPECT_EQ(memcmp(&policy, &untouched, sizeof(policy)), 0) << row.name;
        EXPECT_TRUE(found) << row.name;
        EXPECT_EQ(timeout, 99u) << row.name;
        // AuthPolicyRuleInText has no argument to say which kind of file it reads, so the
        // declared-rights rows are left out. For a policy text with a mistake it must answer deny,
        // even where an earlier line allows "a".
        if (row.policyFile) {
            EXPECT_EQ(AuthPolicyRuleInText(row.text.data(), row.text.size(), "a"), kAuthRuleDeny)
                << row.name;
        }
    }
}

// The one lookup: the first policy line naming the right whose who= matches
// the caller decides; then the declared rights; then the built-in rule.
TEST(PolicyLookup, FirstMatchingLineDecides) {
    // Not const, because files takes a writable pointer into this string and into declared below.
    // Both must outlive files and stay unchanged while it is used. The numbers in the comments are
    // the ones expected in decision.source, so adding a line here shifts the rows.
    std::string policy =
        "admin-groups ops,wheel\n"
        "r.ops deny who=alice\n"                     // 2: alice, though in %ops
        "r.ops allow who=%ops\n"                     // 3
        "r.ops authenticate-user\n"                  // 4: everyone else
        "r.user authenticate-user who=bob,%staff\n"  // 5
        "r.only allow who=%nobody-has-this\n"        // 6: falls through to declared
        "r.any deny\n";                              // 7
    std::string declared = "r.only authenticate-user description=\"do it\"\n";
    AuthPolicyFiles files;
    // The order matters: clearing the struct after AuthPolicySettingsInit would wipe the settings
    // it had just set up.
    memset(&files, 0, sizeof(files));
    AuthPolicySettingsInit(&files.settings);
    files.policyText = &policy[0];
    files.policyLength = policy.size();
    // This pass fills files.settings, from which the lookup later takes the admin groups ops and
    // wheel. The name "p" is for this call alone; decisions name the configured policy path
    // instead.
    ASSERT_TRUE(AuthPolicyParseLines(policy.data(), policy.size(), "p", true, NULL, NULL, NULL,
                                     &files.settings));
    char declaredName[] = "d.conf";
    // The name given here is what a decision made by a declared line reports, as in "d.conf:1".
    AuthPolicyDeclared file = {declaredName, &declared[0], declared.size()};
    files.declared = &file;
    files.declaredCount = 1;
    const char *kAliceGroups[] = {"alice", "ops"};
    const char *kBobGroups[] = {"bob"};
    const char *kCarolGroups[] = {"carol", "staff"};  // staff as a supplementary group
    const char *kDaveGroups[] = {"wheel"};            // wheel as the primary group
    // Each identity is built by hand as uid, name, group names and group count, so the results do
    // not depend on the accounts of the machine running the test. Erin, with NULL and 0, covers a
    // caller with no groups.
    const AuthIdentity kAlice = {1001, "alice", kAliceGroups, 2};
    const AuthIdentity kBob = {1002, "bob", kBobGroups, 1};
    const AuthIdentity kCarol = {1003, "carol", kCarolGroups, 2};
    const AuthIdentity kDave = {1004, "dave", kDaveGroups, 1};
    const AuthIdentity kErin = {1005, "erin", NULL, 0};
    // Built from the same compile-time directory the build configures, so the expected sources
    // hold for whatever path was chosen.
    const std::string kPolicyFile = std::string(TESSALINE_AUTH_SYSCONFDIR) + "/authorization.conf";
    const struct {
        const char *right;
        const AuthIdentity *who;
        AuthPolicyVerdict verdict;
        AuthRule rule;
        std::string source;
        bool admin;
    } kRows[] = {
        {"r.ops", &kAlice, kAuthPolicyDecided, kAuthRuleDeny, kPolicyFile + ":2", true},
        {"r.ops", &kBob, kAuthPolicyDecided, kAuthRuleUser, kPolicyFile + ":4", false},
        {"r.ops", &kErin, kAuthPolicyDecided, kAuthRuleUser, kPolicyFile + ":4", false},
        {"r.user", &kBob, kAuthPolicyDecided, kAuthRuleUser, kPolicyFile + ":5", false},
        {"r.user", &kCarol, kAuthPolicyDecided, kAuthRuleUser, kPolicyFile + ":5", false},
        {"r.user", &kAlice, kAuthPolicyDecided, kAuthRuleAdmin, "built-in", true},
        {"r.only", &kDave, kAuthPolicyDecided, kAuthRuleUser, "d.conf:1", true},
        {"r.any", &kAlice, kAuthPolicyDecided, kAuthRuleDeny, kPolicyFile + ":7", true},
        // Without names (the static programs) a who= line cannot be passed.
        {"r.ops", NULL, kAuthPolicyUndecided, kAuthRuleAdmin, "", false},
        {"r.any", NULL, kAuthPolicyDecided, kAuthRuleDeny, kPolicyFile + ":7", false},
        {"r.none", NULL, kAuthPolicyDecided, kAuthRuleAdmin, "built-in", false},
    };
    for (const auto &row : kRows) {
        AuthDecision decision;
        memset(&decision, 0, sizeof(decision));
        std::string name = std::string(row.right) + " for " + (row.who ? row.who->name : "NULL");
        // ASSERT rather than EXPECT, since the fields checked below mean nothing if the verdict is
        // wrong.
        ASSERT_EQ(AuthPolicyDecideIn(&files, row.right, row.who, &decision), row.verdict) << name;
        // An undecided lookup offers no rule or source to compare; that row's values are only
        // fillers.
        if (row.verdict != kAuthPolicyDecided) continue;
        EXPECT_EQ(decision.policy.rule, row.rule) << name;
        EXPECT_EQ(decision.source, row.source) << name;
        // Membership needs an identity to look at. The settings come from the decision, which
        // shows that the lookup hands on the admin groups of the policy file.
        if (row.who != NULL) {
            EXPECT_EQ(AuthIdentityIsAdmin(row.who, &decision.settings), row.admin) << name;
        }
    }
    // The declared description shows for a right the policy decides.
    AuthDecision decision;
    ASSERT_EQ(AuthPolicyDecideIn(&files, "r.only", &kErin, &decision), kAuthPolicyDecided);
    EXPECT_STREQ(decision.policy.description, "do it");

    // A policy file with a mistake denies everything and says where.
    files.broken = true;
    snprintf(files.brokenAt, sizeof(files.brokenAt), "p:9");
    ASSERT_EQ(AuthPolicyDecideIn(&files, "r.any", &kAlice, &decision), kAuthPolicyBroken);
    EXPECT_EQ(decision.policy.rule, kAuthRuleDeny);
    EXPECT_STREQ(decision.source, "p:9");
    // One that could not be read refuses outright.
    files.broken = false;
    // With broken cleared first, this flag alone causes the verdict. Passing no files at all gives
    // the same refusal.
    files.unreadable = true;
    EXPECT_EQ(AuthPolicyDecideIn(&files, "r.any", &kAlice, &decision), kAuthPolicyUnreadable);
    EXPECT_EQ(AuthPolicyDecideIn(NULL, "r.any", &kAlice, &decision), kAuthPolicyUnreadable);
}

// The same settings variable goes through both parses, so the second shows that an admin-groups
// line replaces the default list instead of adding to it: sudo counts as admin before and no
// longer does after.
TEST(PolicyLookup, AdminGroupsDefaultAndReplace) {
    const char *kSudo[] = {"sudo"};
    const char *kOps[] = {"ops"};
    const AuthIdentity kSudoer = {1, "s", kSudo, 1};
    const AuthIdentity kOperator = {2, "o", kOps, 1};
    AuthPolicySettings settings;
    // An empty text is valid, and settings is not initialised here: the parse itself must fill in
    // the defaults.
    ASSERT_TRUE(AuthPolicyParseLines("", 0, "p", true, NULL, NULL, NULL, &settings));
    EXPECT_STREQ(settings.adminGroups, "sudo,admin,wheel");
    EXPECT_TRUE(AuthIdentityIsAdmin(&kSudoer, &settings));
    EXPECT_FALSE(AuthIdentityIsAdmin(&kOperator, &settings));
    const char kText[] = "admin-groups ops,wheel\n";
    // strlen leaves out the literal's closing NUL, which the parser would otherwise refuse as a
    // NUL byte in the text.
    ASSERT_TRUE(AuthPolicyParseLines(kText, strlen(kText), "p", true, NULL, NULL, NULL, &settings));
    // The line number of the setting is kept with it, counted from 1.
    EXPECT_EQ(settings.adminGroupsLine, 1u);
    EXPECT_FALSE(AuthIdentityIsAdmin(&kSudoer, &settings));
    EXPECT_TRUE(AuthIdentityIsAdmin(&kOperator, &settings));
}

TEST(PolicyGrammar, CheckFileReportsLikeVisudo) {
    // An array rather than a literal, because mkstemp writes the final name into it. The rows are
    // built after that call since an expected report contains the real path.
    char path[] = "/tmp/tessaline-policy-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const struct {
        std::string text;
        bool valid;
        std::string report;
    } kRows[] = {
        {"timeout 0\na allow\n", true, ""},
        {"a allow\n\nb authenticate_admin\n", false,
         std::string(path) +
             ":3: syntax error: unknown rule \"authenticate_admin\" (expected allow, deny, "
             "authenticate-user or authenticate-admin)\n"},
    };
    for (const auto &row : kRows) {
        // Emptying the file first keeps the tail of a longer earlier text from surviving. pwrite
        // at offset 0 then ignores the file position, and being unbuffered it is visible at once
        // to the checker, which is given the path and not this descriptor.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, row.text.data(), row.text.size(), 0), (ssize_t)row.text.size());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        EXPECT_EQ(AuthPolicyCheckFile(path, fds[1]), row.valid) << row.text;
        // As in Parse, the write end has to go before the read, because the valid row produces no
        // report.
        close(fds[1]);
        char buffer[4096];
        ssize_t got = read(fds[0], buffer, sizeof(buffer));
        close(fds[0]);
        EXPECT_EQ(std::string(buffer, got > 0 ? (size_t)got : 0), row.report);
    }
    close(fd);
    unlink(path);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A file that does not exist must count as a failed check. Whatever is reported is not
    // compared, so the pipe only gives the call somewhere to write.
    EXPECT_FALSE(AuthPolicyCheckFile("/nonexistent/policy", fds[1]));
    close(fds[1]);
    close(fds[0]);
}

// Covers both ends of a request: what the encoder refuses or shortens, and what the validator
// rejects in a request whose fields disagree with each other.
TEST(AuthorizationRequest, LengthsAreCheckedBeforeUse) {
    AuthForm form;
    memset(&form, 0, sizeof(form));
    form.uid = 1000;
    AuthRequest request;
    // One byte too many is refused and not cut, unlike the prompt below: a shortened name would be
    // a different right.
    const std::string kLongRight(kAuthMaxRightBytes + 1, 'r');
    EXPECT_FALSE(AuthRequestEncode(kAuthOpAuthenticate, &form, kAuthLevelAdmin, kLongRight.c_str(),
                                   NULL, 0, &request));
    // A prompt longer than the limit is cut, not refused.
    const std::string kLongPrompt(kAuthMaxPromptBytes + 50, 'p');
    ASSERT_TRUE(AuthRequestEncode(kAuthOpAuthenticate, &form, kAuthLevelAdmin, "a.right",
                                  kLongPrompt.data(), kLongPrompt.size(), &request));
    EXPECT_EQ(request.promptLength, (uint32_t)kAuthMaxPromptBytes);
    // The spoiled copies prove something only if the request they start from is valid.
    ASSERT_TRUE(AuthRequestValid(&request));
    // Each entry changes one field and leaves the rest valid, so a rejection points to that check.
    // RightNotEnded overwrites the NUL that must stand right after the name, while the two WithNul
    // entries put a NUL inside the stated length, where the text would seem to end early.
    const struct {
        const char *name;
        void (*spoil)(AuthRequest *);
    } kSpoils[] = {
        {"Magic", [](AuthRequest *r) { r->magic[0] ^= 1; }},
        {"Operation", [](AuthRequest *r) { r->op = 77; }},
        {"Level", [](AuthRequest *r) { r->level = kAuthLevelAdmin + 1; }},
        {"RightLength", [](AuthRequest *r) { r->rightLength = kAuthMaxRightBytes + 1; }},
        {"RightNotEnded", [](AuthRequest *r) { r->right[r->rightLength] = 'x'; }},
        {"RightWithNul", [](AuthRequest *r) { r->right[0] = '\0'; }},
        {"PromptLength", [](AuthRequest *r) { r->promptLength = kAuthMaxPromptBytes + 1; }},
        {"PromptWithNul", [](AuthRequest *r) { r->prompt[3] = '\0'; }},
    };
    for (const auto &spoil : kSpoils) {
        // A fresh copy each time keeps one entry's damage from hiding a missing check for the
        // next.
        AuthRequest copy = request;
        spoil.spoil(&copy);
        EXPECT_FALSE(AuthRequestValid(&copy)) << spoil.name;
    }
}

TEST(AuthorizationRequest, EnvironmentPromptItem) {
    const char kText[] = "Backing up /home";
    // The prompt is the second item, so it has to be found by name and not by position.
    AuthorizationItem items[] = {{"other", 3, (void *)"abc", 0},
                                 {kAuthorizationEnvironmentPrompt, 6, (void *)kText, 0}};
    AuthorizationEnvironment environment = {2, items};
    size_t length = 99;
    // Compares addresses: the result points into the caller's own value and is no copy, so it
    // lives only as long as that value. With a length of 6 it covers "Backin".
    EXPECT_EQ(AuthEnvironmentPrompt(&environment, &length), kText);
    EXPECT_EQ(length, 6u);  // valueLength bytes, not up to the NUL
    // Lowering the count hides the prompt item although it is still in the array, so the search
    // must stop at count. A miss also has to reset the length, which still holds 6 from the call
    // before.
    environment.count = 1;
    EXPECT_EQ(AuthEnvironmentPrompt(&environment, &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(AuthEnvironmentPrompt(NULL, &length), nullptr);
}

}  // namespace
