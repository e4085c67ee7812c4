#include "vault/vault_entry_operations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/vault/api_vault_commands.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/scoped_environment.h"
#include "provider_setup/provider_verification.h"
#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/oauth_records/sealed_provider_oauth_storage.h"
#include "vault/vault_entry_store.h"
#include "vault/vault_provider_resolution.h"
#include "vault/vault_results.h"
#include "vault/vault_snapshot.h"
#include "vault/vault_verification.h"
#include "vault_test_support.h"

namespace orvel {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialOperation;
using testing::LoopbackHttpServer;
using testing::LoopbackResponse;

constexpr std::string_view kSecret = "sk-proj-entries-test-secret-0001";

class VaultEntries : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_.sign_in(42);
        device_id_ = open_vault_command_context_device(workspace_.db(), "account.42").value();
    }

    VaultCommandContext context() {
        return {"account.42", device_id_, workspace_.db(), *store_, {}};
    }

    Result<VaultMutationResult> create(std::string request_id, std::string label, bool is_default = false,
                                       std::string secret = std::string(kSecret)) {
        CreateVaultEntryInput input;
        input.request_id = std::move(request_id);
        input.friendly_label = std::move(label);
        input.secret = std::move(secret);
        input.is_default = is_default;
        input.provider = "openai";
        input.sync_policy = "desktop-only";
        auto c = context();
        return create_vault_entry(c, input);
    }

    VaultEntry entry(const std::string& id) {
        auto c = context();
        return read_vault_entry(c, id).value();
    }

    std::string only(const std::string& sql, const std::string& id) {
        return workspace_.db().query_scalar<std::string>(sql, id).value();
    }

    testing::VaultWorkspace workspace_;
    std::unique_ptr<VaultCredentialStore> store_ = make_os_vault_credential_store(workspace_.root());
    std::string device_id_;
};

TEST_F(VaultEntries, CreateKeepsTheSecretOnlyInTheStoreAndReplaysByRequestId) {
    auto created = create("request-create-1", "  Work key  ");
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_EQ(created->snapshot.local_entries.size(), 1u);
    const auto& view = created->snapshot.local_entries[0];
    EXPECT_EQ(view.provider_id, "openai");
    EXPECT_EQ(view.friendly_label, "Work key");
    EXPECT_EQ(view.status, "active");
    EXPECT_EQ(view.revision, 1);
    EXPECT_TRUE(view.is_default) << "the account's first key is its default";
    EXPECT_EQ(view.local_secret_state, "stored-unverified");
    EXPECT_EQ(view.secret_ref.size(), 45u);
    EXPECT_TRUE(workspace_.memory().contains(kVaultProviderSecretService, view.secret_ref));
    EXPECT_EQ(only("SELECT state FROM vault_cleanup_queue WHERE entry_id = ?1", view.entry_id), "complete");
    EXPECT_EQ(only("SELECT result || '/' || detail_code FROM vault_operation_receipts WHERE receipt_id = ?1",
                   created->receipt_id),
              "stored/vault_secret_stored_in_os_keyring");
    const auto encoded = encode_vault_mutation_result(*created);
    for (std::string_view hidden : {kSecret, std::string_view(view.secret_ref), std::string_view("secretRef"),
                                    std::string_view("requestHash")})
        EXPECT_EQ(encoded.find(hidden), std::string::npos) << hidden;

    // A repeat with another secret (even a blank one) is a replay of the first request.
    auto again = create("request-create-1", "Work key", false, "   ");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->idempotent);
    EXPECT_EQ(again->receipt_id, created->receipt_id);
    EXPECT_EQ(again->snapshot.local_entries.size(), 1u);
    EXPECT_EQ(create("request-create-1", "Other key").error(), "vault_request_id_reused_with_different_metadata");
}

TEST_F(VaultEntries, CreateRefusesBadInputBeforeWritingAnything) {
    struct Case {
        std::string label, policy, secret;
        std::int64_t priority;
        std::optional<std::string> provider;
        std::string error;
    };
    const Case cases[] = {
        {"Key", "mobile-only", "sk-x", 0, "openai", "vault_mobile_only_policy_cannot_store_desktop_secret"},
        {"Key", "desktop-only", "sk-x", 10001, "openai", "vault_priority_invalid"},
        {"Key", "desktop-only", "sk-x", -1, "openai", "vault_priority_invalid"},
        {"Key", "desktop-only", "   ", 0, "openai", "vault_secret_invalid"},
        {"Key", "desktop-only", std::string(32769, 'k'), 0, "openai", "vault_secret_invalid"},
        // With no provider named, a key without a known prefix asks the user to choose one.
        {"Key", "desktop-only", "plain-key", 0, std::nullopt, "vault_provider_auto_detection_failed_choose_provider"},
        {"Key", "desktop-only", "  SK-ANT-abc ", 0, std::nullopt, "vault_provider_auto_detection_failed_choose_provider"},
        {"Key", "desktop-only", "sk-x", 0, "Mistral", "vault_provider_unknown_choose_provider"},
        {"Key", "desktop-only", "sk-x", 0, " ", "vault_provider_unknown_choose_provider"},
        {"sk-proj-label", "desktop-only", "sk-x", 0, "openai", "vault_friendly_label_invalid_or_secret_shaped"},
        {"Key", "shared-orvel-devices", "sk-x", 0, "openai", "vault_sync_policy_invalid"},
    };
    int n = 0;
    for (const auto& c : cases) {
        CreateVaultEntryInput input;
        input.request_id = "request-bad-" + std::to_string(n++);
        input.friendly_label = c.label;
        input.secret = c.secret;
        input.priority = c.priority;
        input.provider = c.provider;
        input.sync_policy = c.policy;
        auto vault = context();
        EXPECT_EQ(create_vault_entry(vault, input).error(), c.error) << c.label << " " << c.policy;
    }
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_entries"), 0);
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_operation_receipts"), 0);
    EXPECT_EQ(workspace_.memory().entry_count(), 0u);
}

// "Detect from key": no provider sent, the key's published prefix names it; a
// named provider is taken as named, whatever the key looks like.
TEST_F(VaultEntries, CreateWithoutAProviderDetectsItFromTheKey) {
    struct Case {
        std::optional<std::string> provider;
        std::string secret;
        std::string stored;
    };
    const Case cases[] = {
        {std::nullopt, "  sk-ant-api03-detected  ", "anthropic"},
        {std::nullopt, "sk-or-v1-detected", "openrouter"},
        {std::nullopt, "sk-proj-detected", "openai"},
        {std::nullopt, "xai-detected", "grok"},
        {std::nullopt, "DG_detected", "deepgram"},
        {"openrouter", "sk-proj-named", "openrouter"},
    };
    int n = 0;
    for (const auto& c : cases) {
        CreateVaultEntryInput input;
        input.request_id = "request-detect-" + std::to_string(n++);
        input.friendly_label = "Key " + std::to_string(n);
        input.secret = c.secret;
        input.provider = c.provider;
        input.sync_policy = "desktop-only";
        auto vault = context();
        auto created = create_vault_entry(vault, input);
        ASSERT_TRUE(created.has_value()) << c.secret << ": " << created.error();
        const auto entry_id =
            workspace_.db()
                .query_scalar<std::string>("SELECT entry_id FROM vault_entries WHERE friendly_label = ?1",
                                           input.friendly_label)
                .value();
        EXPECT_EQ(entry(entry_id).provider_id, c.stored) << c.secret;
        // The same request again is a replay, not a second key under another provider.
        auto again = create_vault_entry(vault, input);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_TRUE(again->idempotent) << c.secret;
    }
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_entries"), static_cast<std::int64_t>(std::size(cases)));
}

TEST_F(VaultEntries, FailedSecretWriteIsNeverReplayedAsSuccess) {
    workspace_.memory().inject_failure(CredentialOperation::store,
                                       CredentialError{CredentialErrorKind::write_failed, "keyring said no"});
    EXPECT_EQ(create("request-write-fails", "Key").error(), "vault_secure_storage_write_failed");
    const auto entry_id = workspace_.db().query_scalar<std::string>("SELECT entry_id FROM vault_entries").value();
    EXPECT_EQ(only("SELECT status FROM vault_entries WHERE entry_id = ?1", entry_id), "cleanup_pending");
    EXPECT_EQ(only("SELECT state || '/' || attempts || '/' || last_error_code FROM vault_cleanup_queue "
                   "WHERE entry_id = ?1",
                   entry_id),
              "failed/1/vault_secure_storage_write_failed");

    // The same request again answers the stored failure, not `idempotent` success.
    workspace_.memory().clear_failures();
    EXPECT_EQ(create("request-write-fails", "Key").error(), "vault_secure_storage_write_failed");
    EXPECT_EQ(workspace_.memory().entry_count(), 0u);

    // The clean-up retry finishes the staged entry as a revision-1 tombstone.
    auto vault = context();
    auto retried = retry_vault_cleanup(vault, {"request-retry-1", entry_id});
    ASSERT_TRUE(retried.has_value()) << retried.error();
    EXPECT_EQ(only("SELECT status FROM vault_entries WHERE entry_id = ?1", entry_id), "tombstoned");
    EXPECT_EQ(only("SELECT CAST(revision AS TEXT) FROM vault_tombstones WHERE entry_id = ?1", entry_id), "1");
}

TEST_F(VaultEntries, SelectAndUpdateKeepOneDefault) {
    const auto first = create("request-first", "First").value().snapshot.local_entries[0].entry_id;
    const auto second_snapshot = create("request-second", "Second").value().snapshot;
    ASSERT_EQ(second_snapshot.local_entries.size(), 2u);
    const auto second = second_snapshot.local_entries[1].entry_id;
    EXPECT_FALSE(entry(second).is_default) << "a later key without the flag leaves the default alone";

    auto vault = context();
    EXPECT_EQ(select_vault_entry(vault, {"request-select-stale", second, 2}).error(),
              "vault_entry_revision_or_status_changed");
    auto selected = select_vault_entry(vault, {"request-select", second, 1});
    ASSERT_TRUE(selected.has_value()) << selected.error();
    EXPECT_TRUE(entry(second).is_default);
    EXPECT_EQ(entry(second).revision, 2);
    EXPECT_FALSE(entry(first).is_default);
    EXPECT_EQ(entry(first).revision, 2);

    UpdateVaultEntryInput update{"request-update", first, 2, " Renamed ", 5, true, "shared-metadata"};
    auto updated = update_vault_entry(vault, update);
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(entry(first).friendly_label, "Renamed");
    EXPECT_EQ(entry(first).secret_sync_state, "not-applicable");
    EXPECT_TRUE(entry(first).is_default);
    EXPECT_FALSE(entry(second).is_default);
    EXPECT_EQ(entry(second).revision, 3);
    // Surrounding spaces are trimmed before hashing: still the same request.
    update.friendly_label = "Renamed";
    EXPECT_TRUE(update_vault_entry(vault, update).value().idempotent);
    update.request_id = "request-update-2";
    EXPECT_EQ(update_vault_entry(vault, update).error(), "vault_entry_revision_or_status_changed");
    update.expected_revision = 3;
    update.sync_policy = "mobile-only";
    EXPECT_EQ(update_vault_entry(vault, update).error(), "vault_mobile_only_policy_cannot_own_desktop_secret");
}

TEST_F(VaultEntries, DeleteTombstonesOrLeavesARetryableCleanup) {
    const auto kept = create("request-a", "Alpha").value().snapshot.local_entries[0];
    auto vault = context();
    EXPECT_EQ(delete_vault_entry(vault, {"request-del-stale", kept.entry_id, 0}).error(),
              "vault_entry_revision_or_status_changed");
    EXPECT_EQ(entry(kept.entry_id).status, "active");

    auto deleted = delete_vault_entry(vault, {"request-del", kept.entry_id, 1});
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_TRUE(deleted->snapshot.local_entries.empty());
    EXPECT_FALSE(workspace_.memory().contains(kVaultProviderSecretService, kept.secret_ref));
    EXPECT_EQ(only("SELECT status || '/' || health_state || '/' || is_default FROM vault_entries WHERE entry_id = ?1",
                   kept.entry_id),
              "tombstoned/revoked/0");
    EXPECT_EQ(only("SELECT CAST(revision AS TEXT) || '/' || source_device_id FROM vault_tombstones WHERE entry_id = ?1",
                   kept.entry_id),
              "2/" + device_id_);
    EXPECT_TRUE(delete_vault_entry(vault, {"request-del", kept.entry_id, 1}).value().idempotent);

    // The store refuses: the command still succeeds and the receipt asks for a retry.
    const auto other = create("request-b", "Beta").value().snapshot.local_entries[0];
    workspace_.memory().inject_failure(CredentialOperation::remove,
                                       CredentialError{CredentialErrorKind::delete_failed, "busy"});
    auto pending = delete_vault_entry(vault, {"request-del-b", other.entry_id, 1});
    ASSERT_TRUE(pending.has_value()) << pending.error();
    EXPECT_EQ(pending->snapshot.cleanup_pending_count, 1);
    EXPECT_EQ(only("SELECT result || '/' || detail_code FROM vault_operation_receipts WHERE receipt_id = ?1",
                   pending->receipt_id),
              "cleanup_pending/vault_keyring_cleanup_retry_required");
    auto still = retry_vault_cleanup(vault, {"request-retry-b1", other.entry_id});
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(only("SELECT attempts || '/' || state FROM vault_cleanup_queue WHERE entry_id = ?1", other.entry_id),
              "2/failed");
    workspace_.memory().clear_failures();
    auto retried = retry_vault_cleanup(vault, {"request-retry-b2", other.entry_id});
    ASSERT_TRUE(retried.has_value()) << retried.error();
    EXPECT_EQ(only("SELECT detail_code FROM vault_operation_receipts WHERE receipt_id = ?1", retried->receipt_id),
              "vault_keyring_cleanup_completed");
    EXPECT_EQ(entry(other.entry_id).status, "tombstoned");
    EXPECT_FALSE(workspace_.memory().contains(kVaultProviderSecretService, other.secret_ref));

    const auto active = create("request-c", "Gamma").value().snapshot.local_entries[0];
    EXPECT_EQ(retry_vault_cleanup(vault, {"request-retry-c", active.entry_id}).error(),
              "vault_cleanup_target_not_pending");
    ASSERT_TRUE(workspace_.db()
                    .run("UPDATE vault_cleanup_queue SET secret_ref = 'vault.secret.other' WHERE entry_id = ?1",
                         active.entry_id)
                    .has_value());
    EXPECT_EQ(retry_vault_cleanup(vault, {"request-retry-c2", active.entry_id}).error(),
              "vault_cleanup_target_binding_invalid");
}

TEST_F(VaultEntries, DeleteLeavesACredentialThatOthersStillName) {
    // Two entries whose locators another row still names, as a claimed legacy credential is.
    const auto by_provider = create("request-p", "Provider's").value().snapshot.local_entries[0];
    const auto by_quarantine = create("request-q", "Quarantined").value().snapshot.local_entries[1];
    ASSERT_TRUE(workspace_.db()
                    .run("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, "
                         "credential_ref, status, assistant_available, state_revision, updated_at) VALUES "
                         "('default', 1, 'OpenAI', 'api_key', 42, ?1, 'verified', 1, 1, 't')",
                         by_provider.secret_ref)
                    .has_value());
    ASSERT_TRUE(workspace_.db()
                    .run("INSERT INTO vault_legacy_quarantine VALUES ('vault.legacy.00000000000000000000000000000001', "
                         "'openai', 'OpenAI', 'api_key', ?1, ?2, 'account.42', 'claimed', 'account.42', 1, 't', 't')",
                         kVaultProviderSecretService, by_quarantine.secret_ref)
                    .has_value());
    auto vault = context();
    for (const auto& e : {by_provider, by_quarantine}) {
        auto deleted = delete_vault_entry(vault, {"request-del-" + e.friendly_label.substr(0, 4), e.entry_id, e.revision});
        ASSERT_TRUE(deleted.has_value()) << deleted.error();
        EXPECT_EQ(entry(e.entry_id).status, "tombstoned");
        EXPECT_TRUE(workspace_.memory().contains(kVaultProviderSecretService, e.secret_ref)) << e.friendly_label;
    }
}

TEST_F(VaultEntries, RevealReadsOnlyActiveLocalSecrets) {
    const auto view = create("request-r", "Reveal me").value().snapshot.local_entries[0];
    auto vault = context();
    auto revealed = reveal_vault_entry(vault, view.entry_id);
    ASSERT_TRUE(revealed.has_value()) << revealed.error();
    EXPECT_EQ(revealed->value, kSecret);
    const auto text = encode_vault_reveal_result(*revealed);
    EXPECT_NE(text.find(kSecret), std::string::npos);
    EXPECT_TRUE(revealed->value.empty()) << "the buffer is wiped once encoded";

    ASSERT_TRUE(workspace_.memory().remove(kVaultProviderSecretService, view.secret_ref).has_value());
    EXPECT_EQ(reveal_vault_entry(vault, view.entry_id).error(), "vault_secure_storage_read_failed");
    ASSERT_TRUE(workspace_.db()
                    .run("UPDATE vault_entries SET device_availability = 'remote_metadata_only' WHERE entry_id = ?1",
                         view.entry_id)
                    .has_value());
    EXPECT_EQ(reveal_vault_entry(vault, view.entry_id).error(), "vault_entry_not_revealable");
    EXPECT_EQ(reveal_vault_entry(vault, "vault.entry.00000000000000000000000000000009").error(),
              "vault_entry_not_found_for_account");
}

// Labels that paired devices synchronised may be longer than local ones; the
// snapshot must still read them, or one such label would block every vault read.
TEST_F(VaultEntries, RemoteLabelsAreReadUpToTheSyncedLimit) {
    auto put_remote = [&](const std::string& label) {
        ASSERT_TRUE(workspace_.db()
                        .run("INSERT OR REPLACE INTO vault_remote_metadata_projection VALUES ('account.42', "
                             "'orvel.desktop.0123456789abcdef0123456789abcdef', 'vault.entry.remote-1', 'openai', "
                             "'OpenAI', ?1, 'api_key', 0, 0, 'verified', '[]', 'unknown', 'remote_metadata_only', "
                             "'desktop-only', 'active', 3, '2026-02-03T04:05:06Z')",
                             label)
                        .has_value());
    };
    // A two-byte character straddles each limit, so bytes are counted, not characters.
    const std::string at_limit = std::string(158, 'a') + "\u00e9";
    put_remote(at_limit);
    auto vault = context();
    auto snapshot = read_vault_snapshot(vault);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    ASSERT_EQ(snapshot->remote_metadata.size(), 1u);
    EXPECT_EQ(snapshot->remote_metadata[0].friendly_label, at_limit);
    EXPECT_EQ(snapshot->remote_metadata[0].local_secret_state, "metadata-only");

    put_remote(std::string(159, 'a') + "\u00e9");
    EXPECT_EQ(read_vault_snapshot(vault).error(), "vault_friendly_label_invalid_or_secret_shaped");
}

class VaultLegacyClaim : public VaultEntries {
protected:
    // A provider connection of account 42 from before the vault, whose key sits at `reference`.
    std::string stage(std::string provider, std::string reference, std::int64_t owner = 42,
                      std::string method = "api_key") {
        const std::string status = method == "oauth" ? "oauth_connected" : "verified";
        EXPECT_TRUE(workspace_.db()
                        .run("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, "
                             "owner_account_id, credential_ref, status, assistant_available, state_revision, "
                             "updated_at) VALUES ('default', 1, ?1, ?4, ?2, ?3, ?5, 1, 1, 't')",
                             provider, owner, reference, method, status)
                        .has_value());
        workspace_.create_vault_schema_over_provider_state();
        return workspace_.db()
            .query_scalar<std::string>("SELECT quarantine_id FROM vault_legacy_quarantine WHERE secret_ref = ?1",
                                       reference)
            .value();
    }
    Result<VaultMutationResult> claim(std::string request_id, std::string quarantine_id, bool confirmed = true) {
        auto vault = context();
        return claim_vault_legacy_entry(
            vault, {std::move(request_id), std::move(quarantine_id), confirmed, "Old key", 0, false, "desktop-only"});
    }
};

TEST_F(VaultLegacyClaim, ClaimsAConfirmedCandidateOnceAndKeepsItsSecretOnDelete) {
    const std::string reference = "legacy-openrouter-ref";
    ASSERT_TRUE(workspace_.memory().store(kVaultProviderSecretService, reference, "sk-or-legacy").has_value());
    const auto quarantine_id = stage("OpenRouter", reference);
    EXPECT_EQ(claim("request-claim-0", quarantine_id, false).error(), "vault_legacy_claim_requires_user_confirmation");

    auto claimed = claim("request-claim-1", quarantine_id);
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    ASSERT_EQ(claimed->snapshot.local_entries.size(), 1u);
    const auto view = claimed->snapshot.local_entries[0];
    EXPECT_EQ(view.provider_id, "openrouter");
    EXPECT_TRUE(view.is_default);
    EXPECT_TRUE(claimed->snapshot.legacy_candidates.empty());
    EXPECT_TRUE(claim("request-claim-1", quarantine_id).value().idempotent);
    EXPECT_EQ(claim("request-claim-2", quarantine_id).error(), "vault_legacy_claim_not_pending");

    // The provider connection still names the locator: deleting the entry leaves its secret.
    auto vault = context();
    auto deleted = delete_vault_entry(vault, {"request-claim-delete", view.entry_id, 1});
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(entry(view.entry_id).status, "tombstoned");
    EXPECT_TRUE(workspace_.memory().contains(kVaultProviderSecretService, reference));
}

TEST_F(VaultLegacyClaim, RefusesUnknownProvidersOtherOwnersAndMissingSecrets) {
    ASSERT_TRUE(workspace_.memory().store(kVaultProviderSecretService, "proxy-ref", "proxy-secret").has_value());
    EXPECT_EQ(claim("request-proxy", stage("My Proxy", "proxy-ref")).error(), "vault_provider_unknown_choose_provider");
    EXPECT_EQ(claim("request-other", stage("OpenAI", "other-ref", 7)).error(),
              "vault_legacy_claim_owned_by_another_account");
    EXPECT_EQ(claim("request-missing", stage("Claude", "missing-ref")).error(), "vault_secure_storage_read_failed");
    EXPECT_EQ(claim("request-none", "vault.legacy.00000000000000000000000000000000").error(),
              "vault_legacy_claim_not_found");
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_entries"), 0);
}

// The claimed entry and the provider connection share one stored key: deleting the
// entry must leave the connection as it was, still passing its live check.
TEST_F(VaultLegacyClaim, ADeletedClaimLeavesTheProviderConnectionVerifying) {
    LoopbackHttpServer openrouter;
    openrouter.on("GET", "/api/v1/models", LoopbackResponse::json(200, R"({"data":[{"id":"openai/gpt-4.1-mini"}]})"));
    testing::ScopedEnvironment base_url{"ORVEL_OPENROUTER_BASE_URL", openrouter.base_url()};
    const std::string reference = "legacy-openrouter-shared";
    const std::string secret = "sk-or-v1-shared-by-vault-and-connection";
    ASSERT_TRUE(workspace_.memory().store(kVaultProviderSecretService, reference, secret).has_value());
    const auto claimed = claim("request-claim-shared", stage("OpenRouter", reference));
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    const auto view = claimed->snapshot.local_entries.at(0);
    auto vault = context();
    auto deleted = delete_vault_entry(vault, {"request-delete-shared", view.entry_id, view.revision});
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(only("SELECT status || '/' || health_state FROM vault_entries WHERE entry_id = ?1", view.entry_id),
              "tombstoned/revoked");
    EXPECT_EQ(only("SELECT result FROM vault_operation_receipts WHERE receipt_id = ?1", deleted->receipt_id), "deleted");
    EXPECT_EQ(workspace_.memory().load(kVaultProviderSecretService, reference).value(), secret);
    // A clean-up retry re-asserts the deletion, and still leaves the shared key alone.
    auto retried = retry_vault_cleanup(vault, {"request-retry-shared", view.entry_id});
    ASSERT_TRUE(retried.has_value()) << retried.error();
    EXPECT_EQ(only("SELECT detail_code FROM vault_operation_receipts WHERE receipt_id = ?1", retried->receipt_id),
              "vault_keyring_cleanup_completed");
    EXPECT_EQ(workspace_.memory().load(kVaultProviderSecretService, reference).value(), secret);

    // With nothing but a tombstone left, the built-in agent is back on the connection's key.
    EXPECT_EQ(resolve_vault_provider_credential(workspace_.db(), "account.42", std::nullopt).value(),
              (ResolvedProviderCredential{"OpenRouter", "api_key", reference, "legacy_verified", true}));
    auto verified = verify_quarn_provider();
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_TRUE(verified->ok) << verified->message;
    const auto sent = openrouter.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + secret);
    EXPECT_EQ(only("SELECT status FROM provider_state WHERE credential_ref = ?1", reference), "verified");
}

// An OAuth connection's token lives in the OS store like every vault secret; a
// workspace of an earlier build holds it sealed, and the claim's read moves it
// over. The verification sends its access token alone.
TEST_F(VaultLegacyClaim, AnOAuthConnectionIsClaimedFromItsSealedToken) {
    const std::string reference = "account:42:provider:xai:oauth-token:state-claim";
    const nlohmann::json token{{"access_token", "xai-oauth-access-0001"}, {"refresh_token", "xai-oauth-refresh"}};
    ASSERT_TRUE(write_sealed_provider_oauth_secret(workspace_.root(), 42, reference, kOAuthTokenSegment,
                                                   token.dump(), open_provider_oauth_cipher(42).value())
                    .has_value());
    const auto quarantine_id = stage("Grok / xAI", reference, 42, "oauth");
    EXPECT_EQ(only("SELECT secret_service FROM vault_legacy_quarantine WHERE quarantine_id = ?1", quarantine_id),
              kProviderOAuthTokenService);
    const auto claimed = claim("request-claim-oauth", quarantine_id);
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    const auto view = claimed->snapshot.local_entries.at(0);
    EXPECT_EQ(view.provider_id, "grok");
    EXPECT_EQ(view.credential_kind, "oauth");
    EXPECT_EQ(nlohmann::json::parse(workspace_.memory().load(kProviderOAuthTokenService, reference).value()), token);
    EXPECT_EQ(only("SELECT CAST(count(*) AS TEXT) FROM provider_oauth_sealed_secrets WHERE credential_id = ?1", reference), "0");

    LoopbackHttpServer xai;
    xai.on("GET", "/v1/models", LoopbackResponse::json(200, R"({"data":[{"id":"grok-4"}]})"));
    testing::ScopedEnvironment base_url{"ORVEL_XAI_BASE_URL", xai.base_url()};
    const auto intent = workspace_.intent();
    ASSERT_TRUE(set_vault_owner_unlocked(intent.expected_account_ref, intent.expected_authority_revision, true));
    const auto services = workspace_.services(store_.get());
    auto started = begin_vault_entry_verification(workspace_.root(), services, intent,
                                                  {"request-verify-oauth", view.entry_id, view.revision});
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& ticket = std::get<VaultVerificationTicket>(*started);
    const auto probe = probe_vault_provider_credential(ticket.entry.provider_id, ticket.entry.credential_kind,
                                                       ticket.secret);
    auto finished = finish_vault_entry_verification(workspace_.root(), services, intent, ticket, probe);
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_EQ(only("SELECT health_state || '/' || quota_state FROM vault_entries WHERE entry_id = ?1", view.entry_id),
              "verified/available");
    const auto sent = xai.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer xai-oauth-access-0001");
}

}  // namespace
}  // namespace orvel
