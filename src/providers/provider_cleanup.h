#pragma once
// Clean-up of the secrets a replaced, skipped or disconnected provider setup
// points to. A clean-up is staged in provider_cleanup_status before anything is
// deleted and its outcome recorded afterwards, so a half-done clean-up stays visible.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "providers/provider_state.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Upserts (owner, reference) as 'pending' / 'account_scoped_cleanup_queued'. Nothing
// to do without a credential reference. Runs on the caller's connection, inside the
// caller's transaction when it has one.
Status stage_provider_cleanup(WorkspaceDatabase& db, const ProviderState& state);

// Finishes the staged row: "cleaned" when no step failed, else "cleanup_failed"
// with the number of failed steps. A row that was never staged is refused.
Status record_provider_cleanup_outcome(WorkspaceDatabase& db, const ProviderState& state, std::size_t failed_steps);

// Deletes what the state's credential reference leads to, only when the reference
// provably belongs to the state's owner. Every step runs; the failures are returned.
std::vector<std::string> clear_provider_credentials(const ProviderState& state);

// Everything the owner holds for the state's provider, the state's own credential
// included; the failed steps are returned, the purge itself never fails.
std::vector<std::string> purge_provider_oauth_secrets(const std::filesystem::path& root, const ProviderState& state);

// Stage (under the transition lock), clear, record the outcome (under the lock).
// A staging failure is the only entry; a failure to record is appended.
std::vector<std::string> clean_up_provider_credentials(const std::filesystem::path& root,
                                                       const AccountBoundProviderState& bound);

}  // namespace orvel
