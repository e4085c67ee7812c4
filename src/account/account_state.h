#pragma once
// Who is signed in: the one `account_state` row of the workspace database.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "core/time.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kDefaultAccountMessage =
    "Vaskerune account sign-in is required before normal ORVEL OS use.";

struct AccountState {
    std::string status;
    std::optional<std::int64_t> account_id;
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    std::optional<std::string> session_credential_id;
    std::string message;
    bool signed_in = false;
    std::string updated_at;
    // Read from the authority row, 0 when there is none; never written through here.
    std::int64_t authority_revision = 0;

    bool operator==(const AccountState&) const = default;
};

// Signed out, no account, the default message, now as updated_at, revision 0.
AccountState default_account_state(const Clock& clock = system_clock());

// The snapshot's account object: "status", "accountId", "email", "displayName",
// "sessionCredentialId", "message", "signedIn", "authorityRevision", "updatedAt".
nlohmann::ordered_json account_state_to_json(const AccountState& state);

// A missing row reads as the default state. signed_in is true only for a stored 1.
Result<AccountState> read_account_state(WorkspaceDatabase& db);
// Upserts the 'default' row; authority_revision is not written.
Status write_account_state(WorkspaceDatabase& db, const AccountState& state);
// Drops a signed-in row that has lost its credential reference (NULL or empty) or
// its durable account id.
Status purge_incomplete_account_state(WorkspaceDatabase& db);

}  // namespace orvel
