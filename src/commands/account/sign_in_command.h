#pragma once
// The asynchronous command `sign_in_account` and the small operations the sign-in
// calls at fixed points: the authority-capture error text, the user-profile lookup
// and claim, and the start of the clean-up worker.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/command_runtime.h"
#include "commands/command_table.h"
#include "core/result.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "quarn/quarn_command_state.h"
#include "session/sign_in/sign_in_account.h"
#include "session/sign_in/sign_in_services.h"
#include "user_profiles/user_profile_registry.h"

namespace orvel {

// The profile that account claimed under the application data folder, or nothing;
// the folder's error is passed on.
Result<std::optional<UserProfile>> find_profile_claimed_by_account(const Result<std::filesystem::path>& app_data_dir,
                                                                   std::int64_t account_id);
// The fallback when the lookup failed (its text is dropped), else the lookup.
Result<std::optional<UserProfile>> profile_lookup_or_default(Result<std::optional<UserProfile>> lookup,
                                                             Result<std::optional<UserProfile>> fallback);
// Claims the active profile for the account, labelled with the e-mail, else the user
// name; nothing is done without an active profile.
Status claim_active_profile_for_account(const std::optional<std::string>& active_profile_id, std::int64_t account_id,
                                        const std::optional<std::string>& email,
                                        const std::optional<std::string>& username);
// Starts the clean-up worker for the root when a clean-up is pending.
Status start_cleanup_worker_after_sign_in(bool cleanup_pending, const std::filesystem::path& root);

// The services of a sign-in run by this layer: blocking jobs on the runtime's pool.
SignInServices command_sign_in_services(CommandRuntime& runtime);

// Parameters: input (AccountInput), memoryState, quarnState, pellionState.
Result<CommandValue> sign_in_account_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
