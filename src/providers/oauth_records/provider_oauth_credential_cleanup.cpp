/*
 * Clears the OAuth secrets behind a provider state, in three ways: for the state's current
 * credential, for a login about to be replaced, and for the sealed rows of an owner and provider.
 * The first two read the pending record to learn the login's state and fall back to the reference
 * text when that fails. From owner, provider and state they then rebuild the callback and token
 * references. Steps do not stop at the first failure; failures are collected as texts or, in
 * clear_login, as a count.
 */
#include "providers/oauth_records/provider_oauth_credential_cleanup.h"

#include <set>

#include "core/database.h"
#include "core/text.h"
#include "providers/oauth_records/legacy_provider_oauth_secret.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/oauth_records/provider_oauth_callback_record.h"
#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/oauth_records/sealed_provider_oauth_storage.h"
#include "providers/provider_credential_ref.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

// Treats a missing, zero or negative owner alike, so callers need only one test before they build
// a reference or dereference the result.
std::optional<std::int64_t> exact_owner(const ProviderState& state) {
    if (state.owner_account_id && *state.owner_account_id > 0) return state.owner_account_id;
    return std::nullopt;
}

// For "account:7:provider:acme:oauth-pending:abc" this gives "abc". Text without a colon comes
// back whole, and text ending in a colon gives an empty string, which callers must handle.
std::string text_after_last_colon(std::string_view text) {
    const auto colon = text.rfind(':');
    return std::string(colon == std::string_view::npos ? text : text.substr(colon + 1));
}

void append_failure(std::vector<std::string>& failures, const Status& status) {
    if (!status) failures.push_back(status.error());
}

// Ends the claim, then removes the callback record, an early token and the
// pending record; all three run. Nothing when all three succeeded.
std::optional<std::string> clear_login(const std::filesystem::path& root, const ProviderState& state,
                                       std::int64_t owner, const std::string& login_state,
                                       const std::string& credential) {
    // The claim ends and the listener is told to stop before any record is deleted.
    discard_pending_provider_oauth(state.provider, owner, login_state);
    int failed = 0;
    // A failed Status adds 1, so a failed callback deletion and a failed pending deletion report
    // "2 step(s)". The separate reasons are dropped in favour of that one message.
    failed += !delete_provider_oauth_callback_record(root, state.provider, owner, login_state);
    failed += !delete_provider_oauth_token(root, oauth_token_credential_ref(state.provider, owner, login_state));
    // A reference that does not provably name the owner is never deleted in its
    // name; the step counts as failed so the user is told to disconnect.
    failed += !provider_state_credential_is_account_scoped(state) || !delete_pending_provider_oauth_secret(root, credential);
    if (failed == 0) return std::nullopt;
    return "ORVEL could not clear the previous provider login in " + std::to_string(failed) +
           " step(s). Disconnect the provider, then try again.";
}

}  // namespace

std::vector<std::string> clear_provider_oauth_credentials(const ProviderState& state) {
    auto root = resolve_workspace_root();
    if (!root) return {root.error()};
    return clear_provider_oauth_credentials(*root, state);
}

std::vector<std::string> clear_provider_oauth_credentials(const std::filesystem::path& root,
                                                          const ProviderState& state) {
    std::vector<std::string> failures;
    const auto credential = provider_state_credential(state);
    const auto owner = exact_owner(state);
    const bool scoped = provider_state_credential_is_account_scoped(state);
    // Without a pending login there is at most one secret, the token the credential refers to.
    // States that use another method or hold no credential return an empty list, which means
    // success.
    if (state.status != "oauth_pending") {
        if (state.method != "oauth" || !credential) return failures;
        if (!scoped)
            failures.push_back("Legacy OAuth credential cleanup requires explicit repair because account ownership "
                               "cannot be proven");
        else
            append_failure(failures, delete_provider_oauth_token(root, *credential));
        return failures;
    }

    // Prefers the state written in the pending record, since that is the value the callback and
    // token references were built from.
    std::optional<std::string> login_state;
    if (credential) {
        auto pending = load_pending_provider_oauth_secret(root, *credential);
        if (!pending)
            failures.push_back(pending.error());
        else if (owner && pending->owner_account_id == *owner && pending->provider == state.provider)
            login_state = pending->state;
        else
            failures.push_back("Provider cleanup refused an OAuth transaction with mismatched account ownership");
    }
    // Runs after an unreadable or mismatched record too: the failure is already noted, and a
    // reference scoped to the account still tells which login to clear. It relies on a scoped
    // state having a credential.
    if (!login_state && scoped) login_state = text_after_last_colon(*credential);
    // Both values are needed to build the claim key and the two references; with either one
    // missing, nothing is stopped or deleted by guesswork.
    if (owner && login_state) {
        discard_pending_provider_oauth(state.provider, *owner, *login_state);
        append_failure(failures, delete_provider_oauth_callback_record(root, state.provider, *owner, *login_state));
        append_failure(failures,
                       delete_provider_oauth_token(root, oauth_token_credential_ref(state.provider, *owner, *login_state)));
    } else {
        failures.push_back("Provider cleanup refused to stop listeners without an exact account owner and OAuth state");
    }
    // Does not depend on the record having been readable, so a damaged pending record with a
    // scoped reference is still removed.
    if (scoped)
        append_failure(failures, delete_pending_provider_oauth_secret(root, *credential));
    else if (credential)
        failures.push_back("Legacy provider credential cleanup requires explicit repair because account ownership "
                           "cannot be proven");
    return failures;
}

std::optional<std::string> clear_previous_provider_login(const ProviderState& state) {
    auto root = resolve_workspace_root();
    if (!root) return root.error();
    return clear_previous_provider_login(*root, state);
}

std::optional<std::string> clear_previous_provider_login(const std::filesystem::path& root,
                                                         const ProviderState& state) {
    constexpr std::string_view kMissing = "Pending OAuth credential reference is missing.";
    constexpr std::string_view kNoOwner = "Pending OAuth transaction has no exact account owner.";
    if (!state.credential_ref) return std::string(kMissing);
    const auto credential = provider_state_credential(state);
    const auto owner = exact_owner(state);
    // Keeps the reason the first attempt failed. It is returned at the very end, if the reference
    // alone is not enough for a second attempt.
    std::string message;
    if (!credential) {
        message = kMissing;
    } else {
        auto pending = load_pending_provider_oauth_secret(root, *credential);
        if (!pending)
            message = pending.error();
        else if (!owner)
            message = kNoOwner;
        else if (pending->provider != state.provider || pending->owner_account_id != *owner)
            message = "Pending OAuth transaction ownership changed before it could be replaced.";
        else
            return clear_login(root, state, *owner, pending->state, *credential);
    }
    // Second attempt from the reference alone.
    if (!credential) return std::string(kMissing);
    if (!owner) return std::string(kNoOwner);
    // With owner 7, "account:7:provider:acme:oauth-pending:abc" is enough to clear login "abc"
    // even if its record cannot be loaded. The segment test keeps a token reference from being
    // taken for a pending login.
    if (provider_state_credential_is_account_scoped(state) && credential->find(":oauth-pending:") != std::string::npos) {
        const auto login_state = text_after_last_colon(*credential);
        // A blank state names no login, so no callback or token reference is built from it.
        if (trim_unicode_whitespace(login_state).empty())
            return std::string("Pending OAuth credential reference has no transaction state.");
        return clear_login(root, state, *owner, login_state, *credential);
    }
    return message;
}

std::vector<std::string> purge_sealed_provider_oauth_rows(
    const std::filesystem::path& root, const ProviderState& state,
    const std::function<std::vector<std::string>()>& clear_state_credentials) {
    std::vector<std::string> failures;
    struct Row {
        std::string credential_id;
        std::string secret_kind;
    };
    std::vector<Row> rows;
    const auto owner = exact_owner(state);
    // Rows are read only for an exact owner, so wherever a row exists below, *owner is set.
    if (owner && !trim_unicode_whitespace(state.provider).empty()) {
        auto selected = [&]() -> Result<std::vector<Row>> {
            auto db = TRY(open_workspace_db(root));
            // Comes before the query so that a workspace that has not sealed any secret yet gives
            // no rows instead of an error about a missing table.
            TRY(create_provider_oauth_sealed_secrets_table(db));
            auto found = db.query_all(
                "SELECT credential_id, secret_kind FROM provider_oauth_sealed_secrets WHERE owner_account_id = ?1 "
                "AND provider = ?2",
                [](const db::Statement& row) { return Row{row.column_text(0), row.column_text(1)}; }, *owner,
                slugify_credential_segment(state.provider));
            if (!found) return fail("Unable to inspect encrypted provider credentials: " + found.error());
            return found;
        }();
        // A failed selection is reported but leaves rows empty, so the state's own credentials are
        // still cleared below.
        if (selected)
            rows = std::move(*selected);
        else
            failures.push_back(selected.error());
    }
    // Must run after the selection: it may delete a pending or callback row, and the token
    // belonging to that login could then no longer be worked out from the rows. An empty function
    // is skipped.
    if (clear_state_credentials)
        for (auto& failure : clear_state_credentials()) failures.push_back(std::move(failure));
    // Tokens live in the OS credential store, which cannot be listed: the token of
    // every login that left a pending or callback row goes with that row.
    std::set<std::string> sealed_tokens, login_tokens;
    for (const auto& row : rows) {
        const auto kind = provider_oauth_secret_kind_for_word(row.secret_kind);
        // A row with an unknown kind has no segment or service to delete by, so it is reported and
        // left in place while the loop goes on.
        if (!kind) {
            failures.push_back("Unsupported encrypted provider secret kind.");
            continue;
        }
        append_failure(failures, delete_provider_oauth_secret_everywhere(root, *owner, row.credential_id, kind->segment));
        if (kind->segment == kOAuthTokenSegment) {
            // The call above has already dealt with this reference, so it is remembered to avoid
            // deleting the same token again in the last loop.
            sealed_tokens.insert(row.credential_id);
        } else if (const auto parsed = parse_provider_oauth_credential_ref(row.credential_id, kind->segment);
                   parsed && parsed->owner_account_id == *owner) {
            // A row "account:7:provider:acme:oauth-callback:abc" leads to
            // "account:7:provider:acme:oauth-token:abc". The pending row of the same login gives
            // the same text, which the set keeps once. A reference that does not parse or names
            // another owner adds no token.
            login_tokens.insert("account:" + std::to_string(*owner) + ":provider:" + parsed->provider_slug + ":" +
                                std::string(kOAuthTokenSegment) + ":" + parsed->credential_id);
        }
    }
    for (const auto& token : login_tokens)
        if (!sealed_tokens.contains(token)) append_failure(failures, delete_provider_oauth_token(root, token));
    return failures;
}

}  // namespace orvel
