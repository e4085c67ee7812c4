#pragma once
// The AI provider setup record of one account: the 'default' provider_state row
// of its owner, its revision rule and the optimistic commit every change uses.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "providers/provider_kept_route.h"
#include "workspace/receipts.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kProviderStateChanged =
    "provider_state_changed: provider setup changed while the operation was running";
inline constexpr std::string_view kProviderStateRevisionExhausted =
    "provider_state_revision_exhausted: provider state requires explicit repair";
inline constexpr std::string_view kProviderStateNotBound =
    "ORVEL Core provider setup is not bound to an Vaskerune account. Start a new ORVEL Core login.";
inline constexpr std::string_view kProviderStateOtherAccount =
    "ORVEL Core provider setup belongs to a different Vaskerune account. Start a new login for this account.";

struct ProviderState {
    bool configured = false;
    std::string provider;
    std::string method;
    std::optional<std::int64_t> owner_account_id;
    std::optional<std::string> credential_ref;
    std::optional<std::string> oauth_auth_url;
    std::optional<std::string> oauth_redirect_uri;
    std::vector<std::string> oauth_scopes;
    std::optional<std::string> oauth_error;
    bool oauth_listener_ready = false;
    // Milliseconds since the Unix epoch.
    std::optional<std::int64_t> oauth_expires_at_epoch_ms;
    std::string status = "not_configured";
    bool assistant_available = false;
    std::int64_t state_revision = 0;
    std::string updated_at;
    // Shown only, never stored: the connection that still serves ORVEL Core while
    // this state is a login replacing it (assistant_available is then true).
    std::optional<KeptProviderRoute> kept_route;

    bool operator==(const ProviderState&) const = default;
};

// A provider state together with the account authority it was read under: the
// "expected state" a later commit compares against.
struct AccountBoundProviderState {
    ProviderState state;
    AccountAuthority authority;
};

// The unconfigured state ("not_configured", nothing set) owned by that account.
ProviderState default_provider_state_for_owner(std::int64_t owner_account_id);

// The state's credential reference, unless it is missing or blank.
std::optional<std::string> provider_state_credential(const ProviderState& state);

// True when the state names an exact owner (above 0) and its credential reference
// is scoped to that owner and provider: only then may its secret be deleted.
bool provider_state_credential_is_account_scoped(const ProviderState& state);

// The owner's 'default' row, or the unconfigured state bound to that owner when
// there is none. An owner below 1 is refused. Scopes that are not a JSON list of
// texts read as an empty list.
Result<ProviderState> read_provider_state(WorkspaceDatabase& db, std::int64_t owner_account_id);

// Upserts the owner's 'default' row; a revision below 1 is stored as 1. Does not
// check the revision: commit_provider_state_with_receipt does.
Status write_provider_state(WorkspaceDatabase& db, const ProviderState& state);

// The signed-in account's state with the authority it was read under.
Result<AccountBoundProviderState> read_authorized_provider_state(WorkspaceDatabase& db);

// The read phase every provider command starts with: lock, open, read, close, release.
Result<AccountBoundProviderState> read_authorized_provider_state_at(const std::filesystem::path& root);

// revision + 1; a negative revision or one at the largest value is exhausted.
Result<std::int64_t> next_provider_state_revision(std::int64_t revision);

// The unconfigured state of that owner with the next revision, updated now.
Result<ProviderState> build_disconnected_provider_state(std::int64_t owner_account_id, std::int64_t revision);

// The captured authority is still current and the stored state has the same revision.
Status check_provider_state_unchanged(WorkspaceDatabase& db, const AccountBoundProviderState& expected);

// Further writes that must commit or fail together with the new state.
using ProviderCommitStep = std::function<Status(WorkspaceDatabase&)>;

// In one immediate transaction: owner checks, the unchanged check, the new state
// with revision expected + 1, the receipt, then `also`. Nothing is written on failure.
Result<ProviderState> commit_provider_state_with_receipt(WorkspaceDatabase& db,
                                                         const AccountBoundProviderState& expected,
                                                         ProviderState next, const Receipt& receipt,
                                                         const ProviderCommitStep& also = {});

// The fifteen members "configured" ... "updatedAt" in declared order.
nlohmann::ordered_json provider_state_to_json(const ProviderState& state);

}  // namespace orvel
