#pragma once
// What the sign-in needs from the layer that runs it: a blocking pool for the requests
// to the account service, and the user-profile and clean-up-worker steps of the command
// layer. The command layer fills it; tests may replace single members.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace orvel {

// The user profile on this computer that an account already claimed.
struct SignInClaimedProfile {
    std::string id;
    std::optional<std::string> label;
};

struct SignInServices {
    // Runs one blocking job on the blocking pool and waits for it; an error when the
    // job could not be run to its end.
    std::function<Status(std::function<void()>)> run_blocking;
    // The profile claimed by that account; nothing when none is, or when the profile
    // registry cannot be read.
    std::function<std::optional<SignInClaimedProfile>(std::int64_t account_id)> find_profile_claimed_by_account;
    // Claims the active profile (when there is one) for the signed-in account; the
    // failure text, or nothing.
    std::function<std::optional<std::string>(const std::optional<std::string>& active_profile_id,
                                             std::int64_t account_id, const std::optional<std::string>& email,
                                             const std::optional<std::string>& username)>
        claim_active_profile_for_account;
    // Starts the clean-up worker when a clean-up is pending; the failure text, or nothing.
    std::function<std::optional<std::string>(bool cleanup_pending, const std::filesystem::path& root)>
        start_cleanup_worker_after_sign_in;
};

}  // namespace orvel
