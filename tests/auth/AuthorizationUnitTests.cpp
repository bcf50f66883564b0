// In-process checks of the authorization layer's parsers and of the calls
// that need no other process (run in every build, ASan included).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "AuthorizationInternal.h"

namespace {

// Exercises the authorization layer from its parsers up to its public calls, without starting
// another process. The form encoder and decoder, the hex codec and the policy reader are checked
// on fixed inputs first. The call tests then reuse the encoder and this sample form to build forms
// that are well made yet must be refused. Each call test creates and frees its own references, but
// the environment variable carrying a reference is shared by the whole process, so the test that
// uses it clears it first.
AuthForm SampleForm(uint32_t uid) {
    AuthForm form;
    form.uid = uid;
    // Gives neighbouring bytes different values (1, 38, 75, ...; the cast wraps 260 to 4 at i =
    // 7), so a shifted or repeated byte shows up in the comparison.
    for (uint32_t i = 0; i < kAuthSessionLength; i++) form.session[i] = (uint8_t)(i * 37 + 1);
    return form;
}

TEST(AuthorizationForm, RoundTripsAndRefusesEveryFlippedByte) {
    AuthForm form = SampleForm(1000), decoded;
    AuthorizationExternalForm extForm;
    AuthFormEncode(&form, &extForm);
    ASSERT_TRUE(AuthFormDecode(&extForm, &decoded));
    EXPECT_EQ(decoded.uid, 1000u);
    EXPECT_EQ(memcmp(decoded.session, form.session, kAuthSessionLength), 0);
    for (int i = 0; i < kAuthorizationExternalFormLength; i++) {
        // Each round starts from the intact form, so exactly one bit is wrong. Decoding must fail
        // even where the flip would only yield another user ID or session.
        AuthorizationExternalForm flipped = extForm;
        flipped.bytes[i] ^= 0x01;
        EXPECT_FALSE(AuthFormDecode(&flipped, &decoded)) << "byte " << i;
    }
}

TEST(AuthorizationForm, HexIsExactLowerCase) {
    // Three bytes need exactly six digits: five and seven are both refused, as are upper case and
    // a non-hex letter.
    const struct {
        const char *text;
        bool ok;
    } kRows[] = {{"00ff10", true},   {"00FF10", false}, {"00ff1", false},
                 {"00ff100", false}, {"00fg10", false}, {"", false}};
    for (const auto &row : kRows) {
        uint8_t bytes[3];
        EXPECT_EQ(AuthHexDecode(row.text, bytes, 3), row.ok) << row.text;
    }
}

TEST(AuthorizationPolicy, RulesInText) {
    // Covers what the reader must skip or accept: a comment, an empty line, spaces around the
    // words and a tab between them.
    const char *kText =
        "# comment\n"
        "\n"
        "  a.allow   allow  \n"
        "a.deny\tdeny\n"
        "a.user authenticate-user\n"
        "a.admin authenticate-admin\n"
        "a.allow deny\n";  // the first line naming a right decides
    // The last two rows have no line of their own and get the admin rule. "a" also shows that
    // names match whole, not as a prefix of "a.allow".
    const struct {
        const char *right;
        AuthRule rule;
    } kRows[] = {{"a.allow", kAuthRuleAllow}, {"a.deny", kAuthRuleDeny},
                 {"a.user", kAuthRuleUser},   {"a.admin", kAuthRuleAdmin},
                 {"a.other", kAuthRuleAdmin}, {"a", kAuthRuleAdmin}};
    for (const auto &row : kRows) {
        EXPECT_EQ(AuthPolicyRuleInText(kText, strlen(kText), row.right), row.rule) << row.right;
    }
}

// A policy with a mistake refuses every right (as a broken sudoers does),
// never the built-in rule that a grant the caller holds could satisfy.
TEST(AuthorizationPolicy, MalformedTextDeniesEveryRight) {
    // In the first three texts a valid line for "a.allow" comes before the mistake, so a reader
    // that stopped at its first match would wrongly allow. The mistakes are a missing rule, a
    // third word, an unknown rule and a capital letter.
    const char *kTexts[] = {
        "a.allow allow\nbroken\n",
        "a.allow allow\nb allow extra\n",
        "a.allow allow\nb maybe\n",
        "a.allow Allow\n",
    };
    for (const char *text : kTexts) {
        EXPECT_EQ(AuthPolicyRuleInText(text, strlen(text), "a.allow"), kAuthRuleDeny) << text;
    }
    // An array, so that sizeof counts past the embedded NUL: 24 bytes are passed, where strlen
    // would stop at 15.
    const char kWithNul[] = "a.allow allow\nb\0c allow\n";
    EXPECT_EQ(AuthPolicyRuleInText(kWithNul, sizeof(kWithNul) - 1, "a.allow"), kAuthRuleDeny);
}

TEST(AuthorizationCalls, ExternalFormBindsToTheRealUser) {
    AuthorizationRef auth = NULL, copy = NULL;
    AuthorizationExternalForm extForm, again;
    ASSERT_EQ(AuthorizationCreate(NULL, NULL, 0, &auth), 0);
    ASSERT_EQ(AuthorizationMakeExternalForm(auth, &extForm), 0);
    ASSERT_EQ(AuthorizationCreateFromExternalForm(&extForm, &copy), 0);
    // Exporting the imported copy must give identical bytes: both references stand for the same
    // session.
    ASSERT_EQ(AuthorizationMakeExternalForm(copy, &again), 0);
    EXPECT_EQ(memcmp(extForm.bytes, again.bytes, sizeof(extForm.bytes)), 0);
    EXPECT_EQ(AuthorizationFree(copy, 0), 0);
    EXPECT_EQ(AuthorizationFree(auth, 0), 0);

    // Properly encoded, so only the user ID, one above the caller's, can cause the refusal.
    AuthForm other = SampleForm((uint32_t)getuid() + 1);
    AuthFormEncode(&other, &extForm);
    // Still holds the freed reference; without the reset the null check below would prove nothing.
    copy = NULL;
    EXPECT_EQ(AuthorizationCreateFromExternalForm(&extForm, &copy), errAuthorizationInvalidRef);
    EXPECT_EQ(copy, nullptr);
    memset(extForm.bytes, 0, sizeof(extForm.bytes));
    EXPECT_EQ(AuthorizationCreateFromExternalForm(&extForm, &copy), errAuthorizationInvalidRef);
    EXPECT_EQ(copy, nullptr);
}

TEST(AuthorizationCalls, BadArguments) {
    AuthorizationRef auth = NULL;
    ASSERT_EQ(AuthorizationCreate(NULL, NULL, 0, &auth), 0);
    AuthorizationItem item = {"x", 0, NULL, 0};
    AuthorizationRights rights = {1, &item};
    // Claims one item but has no array to read it from.
    AuthorizationRights noItems = {1, NULL};
    EXPECT_EQ(AuthorizationCopyRights(NULL, &rights, NULL, 0, NULL), errAuthorizationInvalidRef);
    EXPECT_EQ(AuthorizationCopyRights(auth, NULL, NULL, 0, NULL), errAuthorizationInvalidSet);
    EXPECT_EQ(AuthorizationCopyRights(auth, &noItems, NULL, 0, NULL), errAuthorizationInvalidSet);
    EXPECT_EQ(AuthorizationCopyRights(auth, &rights, NULL, 1u << 20, NULL),
              errAuthorizationInvalidFlags);
    EXPECT_EQ(AuthorizationFree(NULL, 0), errAuthorizationInvalidRef);
    char *args[] = {NULL};
    // Each of these two calls has one bad argument: here the path is not absolute, below the
    // reference is null.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(auth, "relative", 0, args, NULL),
              errAuthorizationToolExecuteFailure);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(NULL, "/bin/true", 0, args, NULL),
              errAuthorizationInvalidRef);
    EXPECT_EQ(AuthorizationFree(auth, 0), 0);
}

TEST(AuthorizationCalls, PrivilegedReferenceWithoutStarterIsRefused) {
    AuthorizationRef auth = NULL;
    unsetenv(kAuthReferenceVariable);
    EXPECT_EQ(AuthorizationCopyPrivilegedReference(&auth, 0), errAuthorizationInvalidRef);
    EXPECT_EQ(auth, nullptr);
    // A well-formed variable for this process and user, but no store record.
    AuthForm form = SampleForm((uint32_t)getuid());
    AuthorizationExternalForm extForm;
    AuthFormEncode(&form, &extForm);
    // Two digits for each byte and the terminating NUL.
    char hex[2 * kAuthorizationExternalFormLength + 1];
    AuthHexEncode((const uint8_t *)extForm.bytes, kAuthorizationExternalFormLength, hex);
    setenv(kAuthReferenceVariable, hex, 1);
    EXPECT_EQ(AuthorizationCopyPrivilegedReference(&auth, 0), errAuthorizationInvalidRef);
    EXPECT_EQ(auth, nullptr);
    // The variable is removed even when the reference is refused, so programs started later do not
    // inherit it.
    EXPECT_EQ(getenv(kAuthReferenceVariable), nullptr);
}

TEST(AuthorizationCalls, GrantedSetNamesEachRight) {
    // Real root holds every right: the granted set names each one.
    if (getuid() != 0) GTEST_SKIP() << "needs real user ID 0";
    AuthorizationRef auth = NULL;
    ASSERT_EQ(AuthorizationCreate(NULL, NULL, 0, &auth), 0);
    AuthorizationItem items[] = {{"one", 0, NULL, 0}, {"two", 0, NULL, 0}};
    AuthorizationRights rights = {2, items};
    AuthorizationRights *granted = NULL;
    ASSERT_EQ(
        AuthorizationCopyRights(auth, &rights, NULL, kAuthorizationFlagExtendRights, &granted), 0);
    ASSERT_NE(granted, nullptr);
    // Fatal on a mismatch, because the lines below index both items.
    ASSERT_EQ(granted->count, 2u);
    EXPECT_STREQ(granted->items[0].name, "one");
    EXPECT_STREQ(granted->items[1].name, "two");
    // The caller owns the returned set and frees it separately from the reference, after the last
    // look at its names.
    EXPECT_EQ(AuthorizationFreeItemSet(granted), 0);
    EXPECT_EQ(AuthorizationFree(auth, 0), 0);
}

}  // namespace
