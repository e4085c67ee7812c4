#include "provider_setup/provider_oauth_progress.h"

#include <algorithm>
#include <limits>

#include "account/account_authority.h"
#include "core/text.h"
#include "provider_setup/provider_oauth_completion.h"
#include "provider_setup/provider_oauth_navigation.h"
#include "provider_setup/provider_snapshot.h"
#include "providers/oauth_flow/provider_oauth_preset.h"
#include "providers/oauth_records/provider_oauth_callback_record.h"
#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/provider_login_helpers.h"
#include "snapshot/workspace_snapshot_json.h"
#include "snapshot/workspace_snapshot_reader.h"

namespace orvel {

namespace {

constexpr std::string_view kConnectedProgress = "OAuth token is securely persisted, readable, and ORVEL Core is ready.";
constexpr std::string_view kStoredUnverifiedProgress =
    "OAuth token is securely stored but has not passed live provider verification. Verify Provider before ORVEL "
    "Core can run.";
constexpr std::string_view kNoPendingTransaction = "There is no pending OAuth provider transaction.";

std::int64_t signed_expiry(std::uint64_t expiry) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(expiry, largest));
}

bool is_connected(const ProviderState& state) {
    return state.status == "oauth_connected" && state.configured && state.assistant_available;
}

Result<ProviderOAuthProgress> answer(const std::filesystem::path& root, const AccountBoundProviderState& bound,
                                     std::optional<std::int64_t> expiry, const std::optional<std::string>& error,
                                     std::string phase, std::string message, bool retryable) {
    auto snapshot = TRY(build_provider_oauth_progress_snapshot(root, bound, expiry, error));
    return ProviderOAuthProgress{std::move(snapshot), std::move(phase), std::move(message), retryable};
}

// The answer of the poll for a state that is not pending.
Result<ProviderOAuthProgress> settled_poll_answer(const std::filesystem::path& root,
                                                  const AccountBoundProviderState& bound) {
    const auto& state = bound.state;
    if (is_connected(state))
        return answer(root, bound, std::nullopt, std::nullopt, "connected", std::string(kConnectedProgress), false);
    if (state.status == "stored_unverified")
        return answer(root, bound, std::nullopt, std::nullopt, "stored_unverified",
                      std::string(kStoredUnverifiedProgress), false);
    if (state.status == "oauth_error")
        return answer(root, bound, std::nullopt, std::nullopt, "credential_error",
                      state.oauth_error.value_or(default_provider_oauth_disconnected_message()), true);
    return answer(root, bound, std::nullopt, std::nullopt, "idle", std::string(kNoPendingTransaction), false);
}

struct CommandStart {
    std::filesystem::path root;
    AccountBoundProviderState bound;
};

Result<CommandStart> start_command() {
    auto root = TRY(prepare_provider_workspace());
    auto bound = TRY(read_authorized_provider_state_at(root));
    return CommandStart{std::move(root), std::move(bound)};
}

}  // namespace

nlohmann::ordered_json provider_oauth_progress_to_json(const ProviderOAuthProgress& progress) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["state"] = to_ordered_json(progress.state);
    json["phase"] = progress.phase;
    json["message"] = progress.message;
    json["retryable"] = progress.retryable;
    return json;
}

std::string default_provider_oauth_connected_message() {
    return "OpenAI is securely connected. ORVEL Core is ready; Verify Provider remains available for diagnostics.";
}

std::string default_provider_oauth_disconnected_message() {
    return "OAuth provider is disconnected. Start a new ORVEL Core login.";
}

Result<WorkspaceSnapshot> build_provider_oauth_progress_snapshot(const std::filesystem::path& root,
                                                                 const AccountBoundProviderState& expected,
                                                                 std::optional<std::int64_t> expiry,
                                                                 const std::optional<std::string>& error) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    TRY(check_provider_state_unchanged(db, expected));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    snapshot.provider.oauth_expires_at_epoch_ms = expiry;
    if (error) snapshot.provider.oauth_error = error;
    snapshot.provider.oauth_listener_ready = false;
    return snapshot;
}

Status check_pending_provider_oauth_unchanged(const std::filesystem::path& root,
                                              const AccountBoundProviderState& expected,
                                              const ProviderOAuthPendingSecret& pending) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    auto checked = check_provider_state_unchanged(db, expected);
    if (!checked) discard_pending_provider_oauth(pending.provider, pending.owner_account_id, pending.state);
    return checked;
}

Result<ProviderOAuthProgress> read_provider_oauth_progress(const std::filesystem::path& root) {
    auto bound = TRY(read_authorized_provider_state_at(root));
    const auto& state = bound.state;
    std::string phase = "idle";
    std::string message(kNoPendingTransaction);
    bool retryable = false;
    if (is_connected(state)) {
        phase = "connected";
        message = kConnectedProgress;
    } else if (state.status == "stored_unverified") {
        phase = "stored_unverified";
        message = kStoredUnverifiedProgress;
    } else if (state.status == "oauth_error") {
        phase = "exchange_error";
        message = state.oauth_error.value_or(default_provider_oauth_disconnected_message());
        retryable = true;
    } else if (state.status == "oauth_pending") {
        phase = "waiting";
        message = "OAuth callback received. ORVEL is securely completing the provider connection.";
    }
    return answer(root, bound, state.oauth_expires_at_epoch_ms, std::nullopt, phase, message, retryable);
}

Result<ProviderOAuthProgress> poll_provider_oauth_callback() {
    auto [root, bound] = TRY(start_command());
    if (bound.state.status != "oauth_pending") return settled_poll_answer(root, bound);

    auto pending = recover_pending_provider_oauth(root, bound.state, now_epoch_millis());
    if (!pending) {
        auto described = describe_provider_login_failure(pending.error());
        return answer(root, bound, bound.state.oauth_expires_at_epoch_ms, described, "credential_error", described,
                      true);
    }
    if (auto unchanged = check_pending_provider_oauth_unchanged(root, bound, *pending); !unchanged) {
        auto derived = read_provider_oauth_progress(root);
        if (derived && (derived->phase == "stored_unverified" || derived->phase == "exchange_error" ||
                        derived->phase == "connected"))
            return derived;
        return fail(unchanged.error());
    }
    if (is_provider_oauth_completion_claimed(*pending)) return read_provider_oauth_progress(root);

    const auto expiry = signed_expiry(pending->expires_at_epoch_ms);
    auto record = load_provider_oauth_callback_record(root, *pending);
    if (!record) {
        discard_pending_provider_oauth(pending->provider, pending->owner_account_id, pending->state);
        auto message = "OAuth callback credential-store read failed: " + record.error() + " Start a new provider login.";
        return answer(root, bound, expiry, message, "credential_error", message, true);
    }
    if (!*record)
        return answer(root, bound, expiry, std::nullopt, "waiting",
                      "Waiting for the in-app provider callback or pasted callback URL.", false);

    if (!TRY(claim_provider_oauth_completion(*pending))) return read_provider_oauth_progress(root);
    const auto& captured = **record;
    std::optional<ProviderOAuthCompletion> completed;
    if (captured.error) {
        (void)record_provider_oauth_failure(root, bound, *pending,
                                            {ProviderOAuthFailureKind::callback_error, *captured.error});
    } else if (!captured.callback_url) {
        (void)record_provider_oauth_failure(
            root, bound, *pending,
            {ProviderOAuthFailureKind::callback_error, "The OAuth callback record was incomplete."});
    } else if (auto outcome = complete_pending_provider_oauth(root, bound, *pending, *captured.callback_url)) {
        completed = std::move(*outcome);
    }
    discard_pending_provider_oauth(pending->provider, pending->owner_account_id, pending->state);

    if (!completed) return read_provider_oauth_progress(root);
    auto message = completed->warning.value_or(default_provider_oauth_connected_message());
    return ProviderOAuthProgress{std::move(completed->snapshot), "connected", std::move(message), false};
}

Result<ProviderOAuthProgress> open_provider_oauth_authorization(CommandShell& app) {
    auto [root, bound] = TRY(start_command());
    const auto& state = bound.state;
    if (state.status != "oauth_pending")
        return answer(root, bound, std::nullopt, std::nullopt, "credential_error",
                      state.oauth_error.value_or("There is no pending ORVEL Core provider login to resume."), true);
    if (!state.credential_ref) return fail("Pending OAuth credential reference is unavailable.");
    auto pending = TRY(load_pending_provider_oauth_secret(root, *state.credential_ref));
    TRY(check_pending_provider_oauth_unchanged(root, bound, pending));
    if (!non_empty_trimmed(state.oauth_auth_url)) return fail("Pending OAuth authorization URL is unavailable.");

    const auto expiry = signed_expiry(pending.expires_at_epoch_ms);
    if (auto opened = open_provider_oauth_window(app, pending, *state.oauth_auth_url); !opened)
        return answer(root, bound, expiry, std::nullopt, "browser_error",
                      opened.error() + " Resume in-app sign-in or paste the callback URL to recover.", true);
    const auto message =
        is_openai_oauth_provider(pending.provider)
            ? "An OpenAI sign-in window is ready. ORVEL clears cookies for the provider sign-in origin first, but "
              "this shared browser profile may still already be signed in. Complete login, two-step verification, "
              "and consent; ORVEL will securely return after the token is persisted."
            : "An xAI sign-in window is ready. ORVEL clears cookies for the provider sign-in origin first, but this "
              "shared browser profile may still already be signed in. ORVEL will intercept the callback before it "
              "reaches the loopback address.";
    return answer(root, bound, expiry, std::nullopt, "waiting", message, false);
}

}  // namespace orvel
