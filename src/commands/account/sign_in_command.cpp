#include "commands/account/sign_in_command.h"

#include "account/session_cleanup/cleanup_retry_worker.h"
#include "commands/blocking_operation.h"
#include "commands/snapshot_value.h"
#include "workspace/workspace_paths.h"

namespace orvel {

Result<std::optional<UserProfile>> find_profile_claimed_by_account(const Result<std::filesystem::path>& app_data_dir,
                                                                   std::int64_t account_id) {
    if (!app_data_dir) return fail(app_data_dir.error());
    return find_user_profile_for_account(*app_data_dir, account_id);
}

Result<std::optional<UserProfile>> profile_lookup_or_default(Result<std::optional<UserProfile>> lookup,
                                                             Result<std::optional<UserProfile>> fallback) {
    if (!lookup) return fallback;
    return lookup;
}

Status claim_active_profile_for_account(const std::optional<std::string>& active_profile_id, std::int64_t account_id,
                                        const std::optional<std::string>& email,
                                        const std::optional<std::string>& username) {
    if (!active_profile_id) return {};
    const auto app_data_dir = TRY(resolve_app_data_dir());
    return claim_user_profile_for_account(app_data_dir, *active_profile_id, account_id, email ? email : username);
}

Status start_cleanup_worker_after_sign_in(bool cleanup_pending, const std::filesystem::path& root) {
    if (!cleanup_pending) return {};
    return spawn_account_session_cleanup_worker(std::filesystem::path(root));
}

SignInServices command_sign_in_services(CommandRuntime& runtime) {
    auto error_text = [](const Status& status) -> std::optional<std::string> {
        if (status) return std::nullopt;
        return status.error();
    };
    SignInServices services;
    services.run_blocking = [&runtime](std::function<void()> job) -> Status {
        return runtime.run_blocking(std::move(job));
    };
    services.find_profile_claimed_by_account = [](std::int64_t account_id) -> std::optional<SignInClaimedProfile> {
        // A registry that cannot be read counts as no profile claimed by this account.
        auto found = profile_lookup_or_default(find_profile_claimed_by_account(resolve_app_data_dir(), account_id),
                                               std::optional<UserProfile>());
        if (!found || !*found) return std::nullopt;
        return SignInClaimedProfile{(*found)->id, (*found)->label};
    };
    services.claim_active_profile_for_account = [error_text](const std::optional<std::string>& active,
                                                             std::int64_t account_id,
                                                             const std::optional<std::string>& email,
                                                             const std::optional<std::string>& username) {
        return error_text(claim_active_profile_for_account(active, account_id, email, username));
    };
    services.start_cleanup_worker_after_sign_in = [error_text](bool pending, const std::filesystem::path& root) {
        return error_text(start_cleanup_worker_after_sign_in(pending, root));
    };
    return services;
}

Result<CommandValue> sign_in_account_command(const CommandContext& context, DecodedParameters& parameters) {
    // The sign-in runs on the blocking pool, its requests each in turn there, and the call is
    // answered once it ended: no task thread waits on the account service. The decoded
    // parameters go with it, and with them the states it changes.
    return run_body_on_blocking_pool(
        context, [parameters, &runtime = context.services.runtime]() -> Result<CommandValue> {
            const SignInStates states{parameters.state<MemoryCommandState>(1), parameters.state<QuarnCommandState>(2),
                                      parameters.state<PellionRuntime>(3)};
            return snapshot_value(
                sign_in_account(parameters.record<AccountInput>(0), states, command_sign_in_services(runtime)));
        });
}

}  // namespace orvel
