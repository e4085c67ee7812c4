#pragma once
// The account session: its tokens live only in the OS credential store, under service
// "ORVEL_OS_ACCOUNT_SESSION" and one user name per workspace.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/credential_store.h"

namespace orvel {

struct AccountState;

inline constexpr std::string_view kAccountSessionService = "ORVEL_OS_ACCOUNT_SESSION";
inline constexpr std::string_view kAccountSessionUser = "account:vaskerune:session";

// Secret in every field but account_id and the two expiry times: never print it.
struct AccountSessionSecret {
    std::int64_t account_id = 0;
    std::string access_token;
    std::string refresh_token;
    std::string token_type;
    std::string expires_at;          // the access token's expiry, RFC 3339
    std::string refresh_expires_at;  // the refresh token's, and so the session's, expiry

    bool operator==(const AccountSessionSecret&) const = default;
};

// The stored form: compact JSON, members "accountId", "accessToken", "refreshToken",
// "tokenType", "expiresAt", "refreshExpiresAt" in this order.
std::string account_session_secret_to_json(const AccountSessionSecret& session);
// All six members are required (the first missing one is named); others are ignored.
// The error is the cause alone and never quotes the text.
Result<AccountSessionSecret> account_session_secret_from_json(std::string_view text);

// "account:vaskerune:session", with ":" and the profile id for a profile other than
// "default": the name an earlier build gave every workspace of the profile.
std::string profile_account_session_keyring_user();
// The profile's name, then ":workspace:" and a digest of the workspace folder: each
// workspace keeps its own session.
std::string account_session_keyring_user();
// Whether an account state's `session_credential_id` names this workspace's
// session: its own entry, or the profile's entry it stored before the workspace
// had one of its own (the session is read from there until it takes it over).
bool is_account_session_credential_id_of_this_workspace(std::string_view credential_id);

// A workspace without an entry of its own takes over its session from the
// profile's entry when its signed-in account state names that entry and its
// account (a session an earlier build stored).
Result<AccountSessionSecret> load_account_session_secret();
// A missing entry is success with nothing.
Result<std::optional<AccountSessionSecret>> load_account_session_secret_if_present();
Status store_account_session_secret(const AccountSessionSecret& session);
// A missing entry counts as deleted. The profile's entry goes too while it holds
// the very session deleted (the one this workspace took over).
Status delete_account_session_secret();

// The entries that hold this workspace's session: its own, and the profile's while
// that holds the session this workspace stored there (what a wipe removes).
std::vector<std::string> account_session_keyring_users_of_this_workspace();

// Whether a stored session may be carried into a new sign-in; nothing when nobody
// is signed in and none is stored, or only one that can be neither carried nor revoked.
Result<std::optional<AccountSessionSecret>> check_existing_account_session_for_sign_in(const AccountState& state);

}  // namespace orvel
