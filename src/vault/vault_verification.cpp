/*
 * Checks a stored secret against its provider in two database steps with the caller's probe
 * between them. The first step reads the entry and its secret into a ticket, or answers at once if
 * the request was already recorded. The second proves that authority, entry and secret are still
 * those of the ticket, then writes the new health and a receipt in one transaction. The ticket is
 * the only state passed between the steps, and the request id with its hash lets a repeated call
 * get the recorded answer.
 */
#include "vault/vault_verification.h"

#include <openssl/crypto.h>

#include "core/text.h"
#include "vault/vault_entry_store.h"
#include "vault/vault_results.h"
#include "vault/vault_secret_store.h"
#include "vault/vault_snapshot.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

constexpr std::string_view kChangedDuring = "vault_entry_changed_during_verification";

// The request id is not part of the hash; it is passed beside it in the receipt lookups. A
// different entry or expected revision gives a different hash.
Result<std::string> verification_request_hash(const EntryRevisionInput& input) {
    return hash_vault_request_metadata(
        {{"action", "verify"}, {"entryId", input.entry_id}, {"expectedRevision", input.expected_revision}});
}

// Compares where the secret is kept, not its content; the salted digest covers that. The older
// status needs no test because prepare refuses entries that are not active.
bool same_binding(const VaultEntry& now, const VaultEntry& then) {
    return now.status == "active" && now.revision == then.revision && now.secret_service == then.secret_service &&
           now.secret_ref == then.secret_ref;
}

Result<VaultVerificationStart> prepare_vault_entry_verification(VaultCommandContext& context,
                                                                const EntryRevisionInput& input) {
    TRY(validate_vault_request_id(input.request_id));
    TRY(validate_vault_entry_id(input.entry_id));
    VaultVerificationTicket ticket;
    ticket.input = input;
    ticket.request_hash = TRY(verification_request_hash(input));
    ticket.authority = context.authority;
    // Must come before the revision test. A recorded verification that expected revision 5 has
    // moved the entry to 6, so a retry of it would fail below instead of getting its answer.
    if (auto earlier = TRY(find_vault_operation_receipt(context, input.request_id, ticket.request_hash, "verify")))
        return VaultVerificationStart(encode_vault_mutation_result(TRY(replay_vault_operation(context, earlier->receipt_id))));
    ticket.entry = TRY(read_vault_entry(context, input.entry_id));
    if (ticket.entry.status != "active" || ticket.entry.revision != input.expected_revision)
        return fail("vault_entry_revision_or_status_changed");

    const auto again = TRY(read_vault_entry(context, input.entry_id));
    if (!same_binding(again, ticket.entry)) return fail("vault_entry_changed_before_verification");
    ticket.secret = TRY(context.store.read_secret(ticket.entry.secret_service, ticket.entry.secret_ref));
    // The ticket keeps the salt with the digest, so the commit can hash the secret it reads later
    // in the same way and compare.
    ticket.binding = new_salted_secret_digest(ticket.secret);
    return VaultVerificationStart(std::move(ticket));
}

Result<std::string> commit_vault_entry_verification(VaultCommandContext& context, const VaultVerificationTicket& ticket,
                                                    const VaultVerificationProbeResult& probe) {
    // Tested even before the replay, so a ticket taken under one authority gets no answer under
    // another.
    if (ticket.authority != context.authority) return fail(kAccountAuthorityChangedRetry);
    const auto& quota = probe.quota_state;
    if (quota != "unknown" && quota != "available" && quota != "limited" && quota != "exhausted")
        return fail("vault_quota_state_invalid");
    // Looked up again because the same request may have been committed while the probe ran. That
    // result is then returned and this probe's outcome is dropped.
    if (auto earlier = TRY(find_vault_operation_receipt(context, ticket.input.request_id, ticket.request_hash, "verify")))
        return encode_vault_mutation_result(TRY(replay_vault_operation(context, earlier->receipt_id)));
    const auto now_entry = TRY(read_vault_entry(context, ticket.input.entry_id));
    if (!same_binding(now_entry, ticket.entry)) return fail(kChangedDuring);
    if (!ticket.binding) return fail("vault_verification_secret_binding_missing");
    // Read before the transaction opens: a keyring prompt must not hold the database's writers.
    // A secret gone or unreadable since the live check can no longer be tied to it: as changed as a replaced one.
    {
        auto secret = context.store.read_secret(ticket.entry.secret_service, ticket.entry.secret_ref);
        if (!secret) return fail("vault_entry_secret_changed_during_verification");
        const auto digest = salted_secret_digest(*secret, ticket.binding->salt);
        // Wiped before the comparison, so that neither the matching nor the failing path leaves
        // the text behind.
        wipe_secret_text(*secret);
        // Compares in constant time; any result other than 0 means the digests differ.
        if (CRYPTO_memcmp(digest.data(), ticket.binding->digest.data(), digest.size()) != 0)
            return fail("vault_entry_secret_changed_during_verification");
    }

    // One timestamp serves both the entry and the receipt, so their times agree.
    const auto now = vault_timestamp();
    const auto receipt_id = new_vault_receipt_id();
    auto& db = context.db;
    const auto& owner = context.owner_account_ref;
    auto transaction = db::Transaction::deferred(db);
    TRY(require_step(transaction, "Unable to begin Vault verification commit: "));
    // A failed probe is recorded too: it stores "degraded", sets last_verified_at and raises the
    // revision, say from 5 to 6. The WHERE clause repeats the revision and status tests because
    // the entry may have changed since it was read above.
    TRY(require_step(db.run("UPDATE vault_entries SET health_state = ?4, quota_state = ?5, quota_detail = NULL, "
                            "revision = revision + 1, last_verified_at = ?6, updated_at = ?6 "
                            "WHERE owner_account_ref = ?1 AND entry_id = ?2 AND revision = ?3 AND status = 'active'",
                            owner, ticket.entry.entry_id, ticket.entry.revision,
                            probe.passed ? "verified" : "degraded", quota, now),
                     "Unable to update Vault verification: "));
    // An UPDATE that matches no row is not an SQL error; only the row count shows that the entry
    // moved. Leaving here skips the receipt and the commit.
    if (db.changes() != 1) return fail(kChangedDuring);
    // Shares the transaction with the update, so an entry never shows a new revision without the
    // receipt that a retry looks for.
    TRY(insert_vault_operation_receipt(
        db, owner, ticket.request_hash,
        {receipt_id, ticket.input.request_id, "verify", ticket.entry.entry_id, ticket.entry.provider_id,
         probe.passed ? "verified" : "degraded",
         probe.passed ? "vault_provider_live_verification_succeeded" : "vault_provider_live_verification_failed", now}));
    TRY(require_step(transaction->commit(), "Unable to commit Vault verification: "));
    // Runs after the commit, so an error here does not undo the verification; a retry with the
    // same request id finds the receipt.
    return encode_vault_mutation_result(TRY(vault_mutation_result(context, receipt_id)));
}

}  // namespace

VaultVerificationTicket::~VaultVerificationTicket() { wipe_secret_text(secret); }

// The order of the tests matters. A pass ignores the detail, and "Rate limit: quota exceeded" is
// "exhausted" because quota is tested first. Matching is by plain substring after lowering:
// "rate-limited" has no "rate limit" in it and gives "unknown".
std::string classify_provider_quota_state(bool passed, std::string_view detail) {
    if (passed) return "available";
    const auto lowered = lower_ascii(detail);
    auto has = [&lowered](std::string_view word) { return lowered.find(word) != std::string::npos; };
    if (has("quota") && (has("exhaust") || has("exceed"))) return "exhausted";
    if (has("rate limit") || has("too many requests")) return "limited";
    return "unknown";
}

Result<VaultVerificationStart> begin_vault_entry_verification(const std::filesystem::path& root,
                                                              const VaultFrameServices& services,
                                                              const VaultAuthorityIntent& intent,
                                                              const EntryRevisionInput& input) {
    // The frame's callback can return only text, so the ticket leaves through this variable and
    // the empty string is a filler. The final dereference relies on the frame having run the
    // callback whenever it reports success.
    std::optional<VaultVerificationStart> start;
    TRY(run_vault_command_at(root, services, intent, VaultLockClass::manage,
                             [&](VaultCommandContext& context) -> Result<std::string> {
                                 start = TRY(prepare_vault_entry_verification(context, input));
                                 return std::string();
                             }));
    return std::move(*start);
}

Result<std::string> finish_vault_entry_verification(const std::filesystem::path& root,
                                                    const VaultFrameServices& services,
                                                    const VaultAuthorityIntent& intent,
                                                    const VaultVerificationTicket& ticket,
                                                    const VaultVerificationProbeResult& probe) {
    // The ticket is only borrowed: its secret stays in memory until the caller destroys it.
    return run_vault_command_at(root, services, intent, VaultLockClass::none,
                                [&](VaultCommandContext& context) -> Result<std::string> {
                                    return commit_vault_entry_verification(context, ticket, probe);
                                });
}

}  // namespace orvel
