#pragma once
// Small account-side helpers of the provider sign-in flows. They share no state.
#include <string>
#include <string_view>

#include "core/result.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/provider_state.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The text shown for a failed provider login: the expiry sentence for an expired
// login, a callback-port text unchanged, anything else with " Start a new provider login.".
std::string describe_provider_login_failure(std::string_view error);

// An OAuth setup in "stored_unverified" or "oauth_connected" must have a token
// reference whose payload loads and carries an access token; every other state passes.
Status check_connected_oauth_token_readable(const ProviderState& state);

// Ends the claim of the pending login only while the provider state is the one expected.
Status discard_pending_provider_oauth_if_state_unchanged(WorkspaceDatabase& db,
                                                         const AccountBoundProviderState& expected,
                                                         const ProviderOAuthPendingSecret& pending);

// "Unable to commit provider cleanup receipt: " + the database error.
std::string provider_cleanup_receipt_commit_error(std::string_view database_error);

// One byte per character: ASCII letters lower-cased, digits kept, anything else
// (each non-ASCII character included) one "_".
void append_snake_key_chars(std::string_view text, std::string& out);

}  // namespace orvel
