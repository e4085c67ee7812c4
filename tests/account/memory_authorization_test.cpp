/*
 * Checks when a stored account session may be used for memory access, at a fixed time of
 * 2030-01-01T00:00:00Z. Two tables drive the checks: one varies the stored session against a
 * matching account state, the other varies the state, active profile and reference against a fixed
 * session of account 12. Each table row builds its own workspace, stores its session in the
 * in-memory credential store, then asks for authorization. The remaining tests cover a missing or
 * malformed session and a workspace that cannot be opened.
 */
#include <gtest/gtest.h>

#include "account/memory_authorization.h"
#include "account_test_support.h"

namespace orvel {
namespace {

using testing::AccountWorkspace;
using testing::sample_session;

// 2030-01-01T00:00:00Z
const FixedClock kNow{std::chrono::system_clock::time_point(std::chrono::seconds(1893456000))};

// The expected texts are compared whole. They share the prefix "memory authorization denied",
// which the last test relies on to tell a refusal from a workspace error.
constexpr std::string_view kUnavailable = "memory authorization denied: Vaskerune session is unavailable";
constexpr std::string_view kIncomplete = "memory authorization denied: Vaskerune session is incomplete";
constexpr std::string_view kInvalidExpiry = "memory authorization denied: Vaskerune session expiry is invalid";
constexpr std::string_view kExpired = "memory authorization denied: Vaskerune session expired";
constexpr std::string_view kChanged = "memory authorization denied: active account changed";
constexpr std::string_view kNoId = "memory authorization denied: active account id is absent";

// Variations of a stored session of account 12 against a state signed in as 12.
struct SessionCase {
    const char* name;
    // Edits a valid session in place. The lambdas capture nothing, so they convert to this plain
    // function pointer.
    void (*change)(AccountSessionSecret&);
    std::string_view error;  // empty: authorized
};

// The token type matches "bearer" in any letter case but is not trimmed: "BEARER" passes, "Bearer
// " does not. Tokens made only of whitespace count as absent. Offsets are applied before
// comparing: 00:00:00+02:00 is 22:00Z the day before, so expired, while 00:00:00-00:30 is 00:30Z,
// still ahead.
const SessionCase session_cases[] = {
    {"complete", [](AccountSessionSecret&) {}, ""},
    {"bearer", [](AccountSessionSecret& s) { s.token_type = "bearer"; }, ""},
    {"BEARER", [](AccountSessionSecret& s) { s.token_type = "BEARER"; }, ""},
    {"Bearer and a blank", [](AccountSessionSecret& s) { s.token_type = "Bearer "; }, kIncomplete},
    {"bearer2", [](AccountSessionSecret& s) { s.token_type = "bearer2"; }, kIncomplete},
    {"empty token type", [](AccountSessionSecret& s) { s.token_type = ""; }, kIncomplete},
    {"mac", [](AccountSessionSecret& s) { s.token_type = "mac"; }, kIncomplete},
    {"blank access token", [](AccountSessionSecret& s) { s.access_token = "   "; }, kIncomplete},
    {"blank refresh token", [](AccountSessionSecret& s) { s.refresh_token = "\n"; }, kIncomplete},
    {"access token expired, refresh alive",
     [](AccountSessionSecret& s) {
         s.expires_at = "2029-12-31T00:00:00Z";
         // One second past kNow is enough, while an expiry equal to kNow is refused: the refresh
         // expiry must be strictly later. The access token's own expiry does not block
         // authorization.
         s.refresh_expires_at = "2030-01-01T00:00:01Z";
     },
     ""},
    {"expiry equal to now", [](AccountSessionSecret& s) { s.refresh_expires_at = "2030-01-01T00:00:00Z"; }, kExpired},
    {"expiry with offset, already past",
     [](AccountSessionSecret& s) { s.refresh_expires_at = "2030-01-01T00:00:00+02:00"; }, kExpired},
    {"expiry with offset, ahead",
     [](AccountSessionSecret& s) { s.refresh_expires_at = "2030-01-01T00:00:00-00:30"; }, ""},
    {"fractional expiry just ahead", [](AccountSessionSecret& s) { s.refresh_expires_at = "2030-01-01T00:00:00.5Z"; },
     ""},
    {"date without a time", [](AccountSessionSecret& s) { s.refresh_expires_at = "2030-01-01"; }, kInvalidExpiry},
    {"garbage expiry", [](AccountSessionSecret& s) { s.refresh_expires_at = "soon"; }, kInvalidExpiry},
    {"session of another account", [](AccountSessionSecret& s) { s.account_id = 13; }, kChanged},
};

TEST(MemoryAuthorization, SessionTable) {
    for (const auto& c : session_cases) {
        SCOPED_TRACE(c.name);
        // A new workspace per row keeps a session stored by an earlier row from answering for this
        // one.
        AccountWorkspace workspace;
        workspace.sign_in(12);
        AccountSessionSecret session = sample_session(12);
        c.change(session);
        ASSERT_TRUE(store_account_session_secret(session).has_value());
        auto checked = require_memory_authorization("account.12", kNow);
        // On a mismatch the ternary puts "<authorized>" in the failure message, so error() is not
        // read from a result that holds a value.
        if (c.error.empty())
            EXPECT_TRUE(checked.has_value()) << checked.error();
        else
            EXPECT_EQ(checked ? std::string("<authorized>") : checked.error(), c.error);
    }
}

TEST(MemoryAuthorization, MissingOrUnreadableSessionIsUnavailable) {
    AccountWorkspace workspace;
    workspace.sign_in(12);
    // sign_in writes database rows but no credential, so the lookup finds no session here.
    EXPECT_EQ(require_memory_authorization("account.12", kNow).error(), kUnavailable);
    // Written straight to the store, because store_account_session_secret takes a session struct
    // and could not plant malformed JSON.
    ASSERT_TRUE(workspace.credentials().store(kAccountSessionService, kAccountSessionUser, "{not json").has_value());
    EXPECT_EQ(require_memory_authorization("account.12", kNow).error(), kUnavailable);
}

// The account state and the reference against a stored session of account 12.
struct StateCase {
    const char* name;
    std::optional<std::int64_t> state_account;
    bool signed_in;
    std::optional<std::string> credential_id;
    std::optional<std::string> active_profile;
    std::string reference;
    std::string_view error;
};

// The credential id has to fit the active profile: p2 needs the ":p2" suffix, while no profile and
// "default" share the plain name. In "state says 13" the state and reference agree, but the stored
// session is still for 12. In the last row the absent account id is reported ahead of the other
// mismatches.
const StateCase state_cases[] = {
    {"all agree", 12, true, "account:vaskerune:session", std::nullopt, "account.12", ""},
    {"default profile", 12, true, "account:vaskerune:session", "default", "account.12", ""},
    {"profile p2 with the default entry name", 12, true, "account:vaskerune:session", "p2", "account.12", kChanged},
    {"profile p2 with its own entry", 12, true, "account:vaskerune:session:p2", "p2", "account.12", ""},
    {"reference of another account", 12, true, "account:vaskerune:session", std::nullopt, "account.13", kChanged},
    {"non-canonical reference", 12, true, "account:vaskerune:session", std::nullopt, "account.012", kChanged},
    {"state says 13", 13, true, "account:vaskerune:session", std::nullopt, "account.13", kChanged},
    {"signed out with stale id", 12, false, "account:vaskerune:session", std::nullopt, "account.12", kChanged},
    {"no credential id", 12, true, std::nullopt, std::nullopt, "account.12", kChanged},
    {"no account id", std::nullopt, false, std::nullopt, std::nullopt, "account.12", kNoId},
};

TEST(MemoryAuthorization, StateTable) {
    for (const auto& c : state_cases) {
        SCOPED_TRACE(c.name);
        AccountWorkspace workspace;
        // write_state is used instead of sign_in so that a row can hold a combination a sign-in
        // would not leave, such as account id 12 with signed_in false.
        workspace.write_state(c.state_account, c.signed_in, c.credential_id);
        // Set before the session is stored, so that storing and checking run under the same active
        // profile. The workspace clears it again on destruction.
        set_active_user_profile_id_for_testing(c.active_profile);
        ASSERT_TRUE(store_account_session_secret(sample_session(12)).has_value());
        auto checked = require_memory_authorization(c.reference, kNow);
        if (c.error.empty())
            EXPECT_TRUE(checked.has_value()) << checked.error();
        else
            EXPECT_EQ(checked ? std::string("<authorized>") : checked.error(), c.error);
    }
}

TEST(MemoryAuthorization, WorkspaceErrorsPassThroughUnchanged) {
    AccountWorkspace workspace;
    const auto missing_root = workspace.root() / "does-not-exist";
    // The authorization call takes no workspace argument, so this variable is what points it at
    // the absent folder. Declared after the workspace, the override is also destroyed before it.
    testing::ScopedEnvironment root("ORVEL_OS_WORKSPACE_ROOT", missing_root.string());
    // The session of that workspace is there; its folder is not.
    ASSERT_TRUE(store_account_session_secret(sample_session(12)).has_value());
    auto checked = require_memory_authorization("account.12", kNow);
    ASSERT_FALSE(checked.has_value());
    // A workspace failure must stay distinguishable from a denial, so only the absence of the
    // denial prefix is checked, not the exact text.
    EXPECT_FALSE(checked.error().starts_with("memory authorization denied")) << checked.error();
}

}  // namespace
}  // namespace orvel
