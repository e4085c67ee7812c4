#include "session/sign_in/sign_in_account.h"

#include <fmt/format.h>

#include "account/account_service_client.h"
#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/crash_points.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/platform_words.h"
#include "providers/provider_owner_check.h"
#include "session/local_account_restore.h"
#include "session/sign_in/sign_in_candidate.h"
#include "session/sign_in/sign_in_finish.h"
#include "session/workspace_bootstrap.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/active_user_profile_id.h"
#include "workspace/workspace_paths.h"
#include "workspace/workspace_ready.h"

namespace orvel {
namespace {

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) return std::nullopt;
    return object.at(key).get<std::string>();
}

// Only a JSON integer above 0 names a durable account; 12.0, "12", 0 and -5 do not.
std::optional<std::int64_t> stable_account_id(const nlohmann::json& account) {
    if (!account.is_object() || !account.contains("id")) return std::nullopt;
    return json_positive_int64(account.at("id"));
}

Result<SignInPreflight> capture_sign_in_preflight(const std::filesystem::path& root) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    auto transaction = TRY(wrap_sign_in_authority_capture_error(db::Transaction::deferred(db)));
    auto owner = TRY(check_provider_owner_matches_account(db));
    auto state = TRY(read_account_state(db));
    TRY(wrap_sign_in_authority_capture_error(transaction.commit()));
    auto existing = TRY(check_existing_account_session_for_sign_in(state));
    return SignInPreflight{std::move(owner.state), std::move(owner.captured), std::move(state), std::move(existing)};
}

AccountState build_signed_in_state(const nlohmann::json& account, std::int64_t account_id,
                                   const std::string& identifier) {
    AccountState state;
    state.status = "active";
    state.account_id = account_id;
    state.email = string_member(account, "email").value_or(identifier);
    state.display_name = string_member(account, "username");
    state.session_credential_id = account_session_keyring_user();
    state.message = std::string(kSignedInAccountMessage);
    state.signed_in = true;
    state.updated_at = now_rfc3339_utc();
    return state;
}

Receipt build_sign_in_receipt(const AccountState& state) {
    Receipt receipt;
    receipt.id = new_prefixed_id("receipt");
    receipt.timestamp = now_rfc3339_utc();
    receipt.action = std::string(kSignInReceiptAction);
    receipt.target = state.email ? *state.email : "Vaskerune account";
    receipt.result = state.status;
    receipt.proof = "base_url=" + account_service_base_url() +
                    "\nlogin_endpoint=/api/v1/auth/login\nraw_tokens_logged=false";
    return receipt;
}

// Steps 14 to 23 of the sign-in: the local switch under the transition lock. Every
// error it returns is the input of the post-login abort.
struct LocalSwitchOutcome {
    CapturedAccountAuthority captured;
    bool cleanup_prepared = false;
    std::optional<std::string> release_error;
};

Result<LocalSwitchOutcome> switch_to_signed_in_account(const std::filesystem::path& root,
                                                       const SignInPreflight& preflight,
                                                       const AccountSessionSecret& session,
                                                       const AccountState& state, const Receipt& receipt,
                                                       const SignInCandidate& candidate, const SignInStates& states) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    TRY(ensure_provider_state_unchanged(db, preflight));
    std::optional<PreparedAccountSessionCleanup> prepared;
    if (auto superseded = find_superseded_session(preflight.existing_session, session))
        prepared = TRY(prepare_account_session_cleanup(db, *superseded, kReasonSupersededSession));

    auto committed = commit_account_sign_in(db, preflight, session, state, receipt, prepared, states);
    if (!committed) {
        auto failures =
            restore_local_account_after_failed_change(states.memory, preflight.account_state, preflight.existing_session);
        if (failures.empty() && prepared)
            if (auto cancelled = cancel_account_session_cleanup(db, *prepared); !cancelled)
                failures.push_back(cancelled.error());
        std::string error = committed.error();
        if (!failures.empty())
            error += fmt::format(" Previous local account authority restoration failed in {} step(s).", failures.size());
        return fail(std::move(error));
    }
    crash_point("sign_in_after_commit");

    if (!preflight.account_state.account_id || *preflight.account_state.account_id != session.account_id)
        discard_pending_provider_login(preflight.provider_state);
    LocalSwitchOutcome outcome{std::move(*committed), prepared.has_value(), std::nullopt};
    if (auto released = release_sign_in_candidate(candidate); !released) outcome.release_error = released.error();
    return outcome;
}

// From the service's answer on: every failure hands the new server session to a
// clean-up path (or revokes it) before it is returned.
Result<WorkspaceSnapshot> sign_in_with_answer(const std::filesystem::path& root, const SignInPreflight& preflight,
                                              const std::string& identifier, const nlohmann::json& answer,
                                              const std::string& access_token, const SignInStates& states,
                                              const SignInServices& services) {
    const nlohmann::json account =
        answer.is_object() && answer.contains("account") ? answer.at("account") : nlohmann::json();
    const auto account_id = stable_account_id(account);
    if (!account_id) return fail(abort_unbound_sign_in(root, answer, access_token, std::string(kSignInNoStableAccountId)));

    if (const auto active = read_active_user_profile_id()) {
        if (auto claimed = services.find_profile_claimed_by_account(*account_id); claimed && claimed->id != *active) {
            const std::string suffix = claimed->label ? " (" + *claimed->label + ")" : "";
            return fail(abort_sign_in_with_bound_token(root, *account_id, access_token,
                                                       platform::on_this_platform(
                                                           "This Vaskerune account already has a workspace on this PC") +
                                                           suffix + ". Open it from Users instead of adding it again."));
        }
    }

    auto session = parse_account_session_tokens(answer, *account_id, access_token);
    if (!session) return fail(abort_sign_in_with_bound_token(root, *account_id, access_token, session.error()));

    // The database must open before the escrow makes the session durable.
    Result<SignInCandidate> candidate = fail("not run");
    {
        auto db = open_workspace_db(root);
        if (!db) return fail(roll_back_sign_in(*session, db.error(), services));
        candidate = escrow_sign_in_candidate(*session, preflight.existing_session);
        if (!candidate) return fail(roll_back_sign_in(*session, candidate.error(), services));
    }
    crash_point("sign_in_after_escrow");

    const AccountState state = build_signed_in_state(account, *account_id, identifier);
    const Receipt receipt = build_sign_in_receipt(state);
    auto switched = switch_to_signed_in_account(root, preflight, *session, state, receipt, *candidate, states);
    if (!switched) return fail(abort_sign_in_candidate(root, *candidate, switched.error()));

    SignInWarnings warnings;
    if (switched->release_error) {
        warnings.committed_escrow = *switched->release_error;
        if (auto worker = services.start_cleanup_worker_after_sign_in(true, root))
            *warnings.committed_escrow += "; " + *worker;
    }
    if (switched->cleanup_prepared)
        warnings.previous_server_session = services.start_cleanup_worker_after_sign_in(true, root);
    warnings.users_list = services.claim_active_profile_for_account(read_active_user_profile_id(), *account_id,
                                                                    state.email, state.display_name);
    return finish_account_sign_in(root, switched->captured, warnings, states);
}

}  // namespace

Result<WorkspaceSnapshot> sign_in_account(const AccountInput& input, const SignInStates& states,
                                          const SignInServices& services) {
    // A second process, or one in repair mode, must not touch the account.
    if (!workspace_ready.load()) return fail(std::string(kAccountCommandsDisabled));
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());

    const std::string identifier(trim_unicode_whitespace(input.handle));
    const std::string password(trim_unicode_whitespace(input.password));
    if (identifier.empty() || password.empty()) return fail(std::string(kSignInCredentialsRequired));

    const SignInPreflight preflight = TRY(capture_sign_in_preflight(root));

    // No lock is held while the account service is asked.
    Result<nlohmann::json> answer = fail("not run");
    if (!services.run_blocking([&] { answer = request_account_sign_in(identifier, password); }))
        return fail("Vaskerune sign-in background worker stopped unexpectedly.");
    if (!answer) return fail(answer.error());
    const std::string access_token = TRY(require_account_response_field(*answer, "access_token"));

    auto signed_in = sign_in_with_answer(root, preflight, identifier, *answer, access_token, states, services);
    if (signed_in) return signed_in;
    // No path may show a token of the new session, whichever of them it knew.
    std::string error = redact_token(std::move(signed_in).error(), access_token);
    if (auto refresh = string_member(*answer, "refresh_token")) error = redact_token(std::move(error), *refresh);
    return fail(std::move(error));
}

}  // namespace orvel
