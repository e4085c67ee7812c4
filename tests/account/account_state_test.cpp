/*
 * Checks the two halves of a local sign-in: the account row in the workspace database and the
 * session secret in the credential store. Tests build an AccountWorkspace, which supplies both,
 * and then write, break or remove one half and look at what reading gives back. The last test
 * brings the halves together in the check made before a new sign-in. The active profile id and the
 * workspace folder are shared by the whole process and decide which entry is addressed, so tests
 * that change them set them back.
 */
#include <gtest/gtest.h>

#include "account/account_session.h"
#include "account/account_state.h"
#include "account_test_support.h"

namespace orvel {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialOperation;
using testing::AccountWorkspace;
using testing::sample_session;

TEST(AccountState, MissingRowReadsAsDefaultAndWritingItCreatesTheRow) {
    AccountWorkspace workspace;
    // Removes the row itself, so the values below come from the reading code and not from the
    // table.
    ASSERT_TRUE(workspace.db().execute("DELETE FROM account_state").has_value());
    const AccountState state = read_account_state(workspace.db()).value();
    EXPECT_EQ(state.status, "signed_out");
    EXPECT_FALSE(state.signed_in);
    EXPECT_EQ(state.message, "Vaskerune account sign-in is required before normal ORVEL OS use.");
    EXPECT_EQ(state.account_id, std::nullopt);
    // Twenty characters is the length of a time such as 2026-01-02T03:04:05Z; the value itself
    // depends on the clock.
    EXPECT_EQ(state.updated_at.size(), 20u);
    EXPECT_EQ(state.authority_revision, 1);  // the seeded authority row

    ASSERT_TRUE(write_account_state(workspace.db(), state).has_value());
    EXPECT_EQ(workspace.db().query_scalar<std::int64_t>("SELECT count(*) FROM account_state").value(), 1);
    // Full equality includes updated_at, so writing keeps the time it is given instead of stamping
    // a new one.
    EXPECT_EQ(read_account_state(workspace.db()).value(), state);
}

TEST(AccountState, RoundTripsEveryColumnAndOverwrites) {
    AccountWorkspace workspace;
    AccountState state{"signed_in", 12, "a@example.org", "Ann", "account:vaskerune:session", "Signed in.", true,
                       "2026-01-02T03:04:05Z", 0};
    ASSERT_TRUE(write_account_state(workspace.db(), state).has_value());
    // The state was written with revision 0 and reads back as 1: the revision comes from the
    // authority table, and writing the account state does not change it.
    state.authority_revision = 1;
    EXPECT_EQ(read_account_state(workspace.db()).value(), state);
    // An emptied optional has to clear the stored column. If the write skipped it, the old address
    // would come back.
    state.email = std::nullopt;
    state.signed_in = false;
    ASSERT_TRUE(write_account_state(workspace.db(), state).has_value());
    EXPECT_EQ(read_account_state(workspace.db()).value(), state);
}

TEST(AccountState, OnlyStoredOneIsSignedIn) {
    AccountWorkspace workspace;
    workspace.write_state(12);
    // Set by direct SQL, since a bool in AccountState cannot carry a 2. Reading compares with 1
    // instead of accepting any nonzero value.
    ASSERT_TRUE(workspace.db().run("UPDATE account_state SET signed_in = 2").has_value());
    EXPECT_FALSE(read_account_state(workspace.db()).value().signed_in);
}

// Goes through both stages in turn, first the row missing and then the whole table. Each reads as
// revision 0 and not as an error.
TEST(AccountState, AuthorityRevisionIsZeroWithoutTableOrRow) {
    AccountWorkspace workspace;
    workspace.remove_authority_row();
    EXPECT_EQ(read_account_state(workspace.db()).value().authority_revision, 0);
    ASSERT_TRUE(workspace.db().execute("DROP TABLE ombrel_account_authority").has_value());
    EXPECT_EQ(read_account_state(workspace.db()).value().authority_revision, 0);
}

TEST(AccountState, JsonFormHasTheMembersInOrder) {
    AccountState state{"signed_in", 12, std::nullopt, "Ann", "u", "m", true, "2026-01-02T03:04:05Z", 4};
    // The comparison is on text, so the order of the members counts, and a missing email has to
    // appear as null instead of being left out.
    EXPECT_EQ(account_state_to_json(state).dump(),
              R"({"status":"signed_in","accountId":12,"email":null,"displayName":"Ann","sessionCredentialId":"u",)"
              R"("message":"m","signedIn":true,"authorityRevision":4,"updatedAt":"2026-01-02T03:04:05Z"})");
}

// A row is dropped when it says signed in and lacks either half of what that needs: a non-empty
// credential reference or an account id other than 0. Signed-out rows stay whatever they lack.
TEST(AccountState, PurgeDropsOnlySignedInRowsWithoutCredentialReferenceOrDurableId) {
    struct Case {
        bool signed_in;
        std::optional<std::string> credential;
        bool purged;
        // Comes last with a default, so the rows about credentials can leave it out and have the
        // valid id 12.
        std::optional<std::int64_t> account_id = 12;
    };
    const Case cases[] = {
        {true, std::nullopt, true},  {true, "", true},           {true, "account:vaskerune:session", false},
        {false, "", false},          {false, std::nullopt, false},
        {true, "account:vaskerune:session", true, std::nullopt}, {true, "account:vaskerune:session", true, 0},
        {false, "account:vaskerune:session", false, std::nullopt},
    };
    for (const auto& c : cases) {
        AccountWorkspace workspace;
        workspace.write_state(c.account_id, c.signed_in, c.credential);
        ASSERT_TRUE(purge_incomplete_account_state(workspace.db()).has_value());
        EXPECT_EQ(workspace.db().query_scalar<std::int64_t>("SELECT count(*) FROM account_state").value(),
                  c.purged ? 0 : 1)
            << c.signed_in << " " << c.credential.value_or("<null>");
    }
}

TEST(AccountSession, KeyringUserFollowsTheActiveProfile) {
    AccountWorkspace workspace;
    EXPECT_EQ(profile_account_session_keyring_user(), "account:vaskerune:session");
    // The profile id "default" gives the same name as no id at all; other ids are appended, as in
    // ":p7".
    set_active_user_profile_id_for_testing("default");
    EXPECT_EQ(profile_account_session_keyring_user(), "account:vaskerune:session");
    set_active_user_profile_id_for_testing("p7");
    EXPECT_EQ(profile_account_session_keyring_user(), "account:vaskerune:session:p7");
    // The id outlives the test, and a later one would address the entries of p7.
    set_active_user_profile_id_for_testing(std::nullopt);
}

// Each workspace folder its own entry, the same whatever the folder's spelling.
TEST(AccountSession, KeyringUserNamesTheWorkspace) {
    AccountWorkspace workspace;
    const std::string own = account_session_keyring_user();
    EXPECT_TRUE(own.starts_with("account:vaskerune:session:workspace:")) << own;
    // The part after the prefix is 32 characters long, so the folder's path does not appear there
    // as it is.
    EXPECT_EQ(own.size(), std::string("account:vaskerune:session:workspace:").size() + 32);
    {
        // Leads down into a subfolder and back up, so the text differs while the folder is the
        // same.
        testing::ScopedEnvironment spelled("ORVEL_OS_WORKSPACE_ROOT", (workspace.root() / "system" / "..").string());
        EXPECT_EQ(account_session_keyring_user(), own);
    }
    {
        const auto link = workspace.root().string() + "-link";
        // A link has to be resolved to the folder it points to; tidying the path as text would not
        // be enough to give the same name.
        std::filesystem::create_directory_symlink(workspace.root(), link);
        testing::ScopedEnvironment linked("ORVEL_OS_WORKSPACE_ROOT", link);
        EXPECT_EQ(account_session_keyring_user(), own);
        // Removes the link itself and leaves the workspace behind it in place.
        std::filesystem::remove(link);
    }
    // Building a second workspace makes its folder the active one, so the name is now derived from
    // that folder.
    AccountWorkspace other;
    EXPECT_NE(account_session_keyring_user(), own);
    set_active_user_profile_id_for_testing("p7");
    // The profile part comes before the workspace part, so both separate the entries.
    EXPECT_TRUE(account_session_keyring_user().starts_with("account:vaskerune:session:p7:workspace:"));
    set_active_user_profile_id_for_testing(std::nullopt);
}

TEST(AccountSession, StoredFormIsCompactJsonInDeclaredOrder) {
    // Both the member names and their order are fixed here, because this text is what the
    // credential store keeps between runs.
    EXPECT_EQ(account_session_secret_to_json(sample_session(9)),
              R"({"accountId":9,"accessToken":"access-secret-1","refreshToken":"refresh-secret-1",)"
              R"("tokenType":"Bearer","expiresAt":"2026-03-01T10:15:30Z","refreshExpiresAt":"2099-01-01T00:00:00Z"})");
}

TEST(AccountSession, ReadingTable) {
    struct Case {
        std::string_view text;
        std::string_view error;  // empty: parses
    };
    // Unknown members such as deviceId are ignored. Missing fields are reported in declared order,
    // so a text with just refreshExpiresAt complains about accountId. An id of 9.0 is refused
    // although it is a whole number, and null is a wrong type and not a missing field. Broken JSON
    // gets a fixed text that repeats nothing of the input.
    const Case cases[] = {
        {R"({"accountId":9,"accessToken":"a","refreshToken":"r","tokenType":"Bearer","expiresAt":"e","refreshExpiresAt":"x","deviceId":"d"})",
         ""},
        {R"({"accountId":9,"accessToken":"a","refreshToken":"r","tokenType":"Bearer","expiresAt":"e"})",
         "missing field `refreshExpiresAt`"},
        {R"({"refreshExpiresAt":"x"})", "missing field `accountId`"},
        {R"({"accountId":"9","accessToken":"a","refreshToken":"r","tokenType":"Bearer","expiresAt":"e","refreshExpiresAt":"x"})",
         "invalid type for field `accountId`: expected a signed 64-bit integer"},
        {R"({"accountId":9.0,"accessToken":"a","refreshToken":"r","tokenType":"Bearer","expiresAt":"e","refreshExpiresAt":"x"})",
         "invalid type for field `accountId`: expected a signed 64-bit integer"},
        {R"({"accountId":9,"accessToken":null,"refreshToken":"r","tokenType":"Bearer","expiresAt":"e","refreshExpiresAt":"x"})",
         "invalid type for field `accessToken`: expected a string"},
        {R"([9,"a","r","Bearer","e","x"])", "invalid type: expected a JSON object"},
        {R"({"accessToken":"secret-in-broken-json)", "the stored text is not valid JSON"},
    };
    for (const auto& c : cases) {
        auto parsed = account_session_secret_from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.has_value()) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

TEST(AccountSession, StoreLoadDeleteAndMissingEntry) {
    AccountWorkspace workspace;
    // The two loading functions differ in how they treat a missing entry: this one returns an
    // empty value, and the one below returns an error.
    EXPECT_EQ(load_account_session_secret_if_present().value(), std::nullopt);
    auto missing = load_account_session_secret();
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Unable to load account session from OS credential store: "));
    EXPECT_TRUE(delete_account_session_secret().has_value());  // never stored: still success

    ASSERT_TRUE(store_account_session_secret(sample_session(9)).has_value());
    EXPECT_TRUE(workspace.credentials().contains("ORVEL_OS_ACCOUNT_SESSION", account_session_keyring_user()));
    EXPECT_EQ(load_account_session_secret().value(), sample_session(9));
    EXPECT_EQ(load_account_session_secret_if_present().value(), sample_session(9));

    // Another profile addresses another entry.
    set_active_user_profile_id_for_testing("p2");
    // The session of the first profile is still stored; it is just not visible under p2.
    EXPECT_EQ(load_account_session_secret_if_present().value(), std::nullopt);
    set_active_user_profile_id_for_testing(std::nullopt);

    ASSERT_TRUE(delete_account_session_secret().has_value());
    EXPECT_EQ(load_account_session_secret_if_present().value(), std::nullopt);
}

TEST(AccountSession, UnparsableEntryIsAParseErrorWithoutItsText) {
    AccountWorkspace workspace;
    // Written past the session functions, which would not produce a text that breaks off in the
    // middle of a string.
    ASSERT_TRUE(workspace.credentials()
                    .store("ORVEL_OS_ACCOUNT_SESSION", account_session_keyring_user(), R"({"accessToken":"leak-me)")
                    .has_value());
    auto loaded = load_account_session_secret_if_present();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().starts_with("Unable to parse account session: ")) << loaded.error();
    EXPECT_EQ(loaded.error().find("leak-me"), std::string::npos);
}

TEST(AccountSession, StoreFailuresAreWordedByWhereTheyHappened) {
    // An empty error text means that the call is not checked in that row, not that it has to
    // succeed.
    struct Case {
        CredentialOperation operation;
        CredentialErrorKind kind;
        std::string_view load_error, store_error, delete_error;
    };
    // A store that cannot be opened gives the same text for loading, saving and deleting. The last
    // row fails during a load as well, but its kind is entry_invalid and the text says "open", so
    // the wording depends on the kind of error and not just on the operation.
    const Case cases[] = {
        {CredentialOperation::open, CredentialErrorKind::store_unavailable,
         "Unable to initialize OS credential store: boom", "Unable to initialize OS credential store: boom",
         "Unable to initialize OS credential store: boom"},
        {CredentialOperation::load, CredentialErrorKind::read_failed,
         "Unable to load account session from OS credential store: boom", "", ""},
        {CredentialOperation::store, CredentialErrorKind::write_failed, "",
         "Unable to save account session in OS credential store: boom", ""},
        {CredentialOperation::remove, CredentialErrorKind::delete_failed, "", "",
         "Unable to delete account session from OS credential store: boom"},
        {CredentialOperation::load, CredentialErrorKind::entry_invalid, "Unable to open OS credential store: boom", "",
         ""},
    };
    for (const auto& c : cases) {
        AccountWorkspace workspace;
        ASSERT_TRUE(store_account_session_secret(sample_session(9)).has_value());
        // Injected after the session is stored, or the setup itself would fail in the rows for
        // open and store.
        workspace.credentials().inject_failure(c.operation, CredentialError{c.kind, "boom"});
        // Takes any result type, since the calls return different ones. The ASSERT leaves just
        // this lambda, so the remaining calls are still checked.
        auto check = [](auto result, std::string_view error) {
            if (error.empty()) return;
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), error);
        };
        check(load_account_session_secret(), c.load_error);
        // Expects the same failure as the load before it, so one injected error has to last for
        // more than one call.
        check(load_account_session_secret_if_present(), c.load_error);
        check(store_account_session_secret(sample_session(9)), c.store_error);
        check(delete_account_session_secret(), c.delete_error);
    }
}

// The check before sign-in, signed in as 9 or signed out, against what is stored.
TEST(AccountSession, CheckBeforeSignIn) {
    constexpr std::string_view kNoId =
        "Existing signed-in account has no durable account identifier.";
    constexpr std::string_view kUnavailable =
        "Existing signed-in account session is unavailable. Repair or sign out before signing in again.";
    constexpr std::string_view kMismatch =
        "Existing signed-in account session does not match durable account authority. Repair or sign out before "
        "signing in again.";
    // Starts from the sample session and replaces the id and both tokens, so the expiry times play
    // no part in the differences between the rows.
    auto with = [](std::int64_t id, std::string access, std::string refresh) {
        auto session = sample_session(id);
        session.access_token = std::move(access);
        session.refresh_token = std::move(refresh);
        return session;
    };
    struct Case {
        const char* name;
        bool signed_in;
        std::optional<std::int64_t> account_id;
        std::optional<AccountSessionSecret> stored;
        std::string_view error;  // empty: the stored session (or nothing) comes back
        bool carried = true;     // false: nothing comes back, the session is of no use
    };
    // When signed in, a flaw in the stored session is an error: a missing entry, another account
    // or a blank token, where a tab counts as blank. When signed out, nothing is refused. A
    // session with a blank refresh token is still handed back, while one with a blank access token
    // or account 0 is dropped and comes back as nothing.
    const Case cases[] = {
        {"signed in, matching", true, 9, with(9, "a", "r"), ""},
        {"signed in, no id", true, std::nullopt, with(9, "a", "r"), kNoId},
        {"signed in, nothing stored", true, 9, std::nullopt, kUnavailable},
        {"signed in, other account", true, 9, with(8, "a", "r"), kMismatch},
        {"signed in, blank refresh", true, 9, with(9, "a", " "), kMismatch},
        {"signed in, blank access", true, 9, with(9, "\t", "r"), kMismatch},
        {"signed out, nothing stored", false, std::nullopt, std::nullopt, ""},
        {"signed out, blank refresh", false, std::nullopt, with(9, "a", " "), ""},
        {"signed out, blank access", false, std::nullopt, with(9, " ", "r"), "", false},
        {"signed out, account 0", false, std::nullopt, with(0, "a", "r"), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountWorkspace workspace;
        if (c.stored) {
            ASSERT_TRUE(store_account_session_secret(*c.stored).has_value());
        }
        // Built in memory and not written to the database: the check judges the state it is handed
        // and looks up just the session itself.
        AccountState state = default_account_state();
        state.signed_in = c.signed_in;
        state.account_id = c.account_id;
        auto checked = check_existing_account_session_for_sign_in(state);
        if (c.error.empty()) {
            ASSERT_TRUE(checked.has_value()) << checked.error();
            // With carried false a session is stored and yet nothing may come back, which the
            // stored value alone could not express.
            EXPECT_EQ(*checked, c.carried ? c.stored : std::nullopt);
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace orvel
