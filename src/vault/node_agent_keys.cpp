/*
 * Mints, lists, revokes and regenerates agent keys whose secrets live in a credential store, while
 * the database holds a digest, a locator and a receipt for each request. An operation validates
 * its input, hashes the request's metadata and looks for an earlier receipt; a match is answered
 * from current data without repeating the change or showing the secret. Otherwise the key change
 * and its receipt commit in one transaction. New secrets are written to the store before that
 * transaction and removed if it fails, while old ones are deleted after the commit. The encoders
 * at the end turn the results into JSON text.
 */
#include "vault/node_agent_keys.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "core/base64url.h"
#include "core/json_record_writer.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/text.h"
#include "vault/vault_entry_store.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_secret_store.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// Marks the text as one of ours; the key is judged by the digest of all of it.
constexpr std::string_view kNodeAgentKeyPrefix = "orvel_node_";
// Guards the documented key length: 11 prefix characters plus 43 for 32 bytes in unpadded
// base64url give 54.
static_assert(kNodeAgentKeyPrefix.size() == 11);

// Spelled-out ASCII ranges keep the answer independent of the locale, and every byte of a
// multi-byte UTF-8 character fails.
bool is_agent_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// Holds a secret the operation made, wiping it whatever way the operation ends.
struct SecretText {
    std::string text;
    SecretText() = default;
    // Copying is deleted, which also leaves the type without a move, so the secret leaves this
    // holder only when code moves the text out explicitly.
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // Runs on every early return from TRY too. After answered() has moved the text out, the result
    // object owns the wiping of the key.
    ~SecretText() { wipe_secret_text(text); }
};

// The part of a stored receipt that a replay needs. The key id is empty for list receipts, which
// concern no single key.
struct KeyReceiptMatch {
    std::string receipt_id;
    std::optional<std::string> key_id;
};

// Has three outcomes: nothing when the request id is new to this owner, the receipt when the same
// request was made before, and an error when the id was used for something else. For example,
// minting with id R and one label, then again with R and another label, gives two hashes and
// therefore a conflict.
Result<std::optional<KeyReceiptMatch>> find_vault_agent_key_receipt(VaultCommandContext& context,
                                                                    std::string_view request_id,
                                                                    std::string_view request_hash,
                                                                    std::string_view action) {
    struct Row {
        std::string receipt_id, request_hash, action;
        std::optional<std::string> key_id;
    };
    auto row = context.db.query_optional(
        "SELECT receipt_id, request_hash, action, key_id FROM vault_agent_key_receipts "
        "WHERE owner_account_ref = ?1 AND request_id = ?2",
        [](const db::Statement& r) {
            return Row{r.column_text(0), r.column_text(1), r.column_text(2), r.column_optional_text(3)};
        },
        context.owner_account_ref, request_id);
    if (!row) return fail("Unable to inspect ORVEL Node key receipt: " + row.error());
    if (!*row) return std::optional<KeyReceiptMatch>();
    if ((*row)->request_hash != request_hash || (*row)->action != action)
        return fail("vault_agent_key_request_id_conflict");
    return std::optional<KeyReceiptMatch>(KeyReceiptMatch{(*row)->receipt_id, (*row)->key_id});
}

// Answers a repeated request with the first receipt's id and the key as it stands now, not as it
// was then. A mint replayed after a revocation therefore shows the entry as revoked at revision 2.
// The secret is never filled in here, so it cannot be shown a second time.
Result<NodeAgentKeyOperationResult> replayed(VaultCommandContext& context, std::string receipt_id,
                                             std::string_view key_id) {
    NodeAgentKeyOperationResult result;
    result.entry = TRY(read_vault_agent_key(context, key_id));
    result.receipt_id = std::move(receipt_id);
    result.idempotent = true;
    return result;
}

// Called after the commit, so the entry carries the stored revision and times. A null secret means
// the operation made none, as in a revocation.
Result<NodeAgentKeyOperationResult> answered(VaultCommandContext& context, std::string_view key_id,
                                             std::string receipt_id, SecretText* secret) {
    NodeAgentKeyOperationResult result;
    result.entry = TRY(read_vault_agent_key(context, key_id));
    // Comes after the read, so if the read fails the secret is still in the caller's SecretText
    // and is wiped there. Once moved, the result's destructor takes over that duty.
    if (secret) result.revealed_key = std::move(secret->text);
    result.receipt_id = std::move(receipt_id);
    return result;
}

Result<std::vector<std::string>> parse_stored_scopes(std::string_view text) {
    // With exceptions turned off, malformed JSON yields a discarded value. That is not an array,
    // so it ends in the same storage error as JSON of the wrong shape.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_array()) return fail("vault_agent_key_scopes_storage_invalid");
    std::vector<std::string> scopes;
    for (const auto& scope : value) {
        if (!scope.is_string()) return fail("vault_agent_key_scopes_storage_invalid");
        scopes.push_back(scope.get<std::string>());
    }
    return scopes;
}

// Where the credential store keeps one secret. The service is read from the row along with the
// reference, so a deletion uses the pair the row was stored with.
struct KeyLocator {
    std::string service;
    std::string ref;
};

// The SQL must select the service and the reference in that order, and must use ?3 exactly when a
// revision is passed. No matching row is an empty result, not an error, which lets each caller
// choose its own error code.
Result<std::optional<KeyLocator>> read_key_locator(VaultCommandContext& context, std::string_view sql,
                                                   std::string_view key_id, std::optional<std::int64_t> revision) {
    const auto read = [](const db::Statement& r) { return KeyLocator{r.column_text(0), r.column_text(1)}; };
    auto row = revision ? context.db.query_optional(sql, read, context.owner_account_ref, key_id, *revision)
                        : context.db.query_optional(sql, read, context.owner_account_ref, key_id);
    if (!row) return fail("Unable to read ORVEL Node key locator: " + row.error());
    return std::move(*row);
}

// What revoke and regenerate need before changing anything: the hash to store with the new
// receipt, and an earlier receipt if this is a replay.
struct OpeningChecks {
    std::string request_hash;
    std::optional<KeyReceiptMatch> earlier;
};

// Shared start of revoke and regenerate. It does not compare the expected revision with the row;
// the later UPDATE does that. The receipt lookup must come first because a successful change moves
// the revision: a retry that still expects 3 when the row is at 4 has to be answered as a replay,
// not refused as a conflict.
Result<OpeningChecks> open_key_mutation(VaultCommandContext& context, std::string_view action,
                                        std::string_view request_id, std::string_view key_id,
                                        std::int64_t expected_revision) {
    TRY(validate_vault_request_id(request_id));
    TRY(validate_vault_agent_key_id(key_id));
    // Minting starts at revision 1 and each change adds one, so a smaller number could match no
    // row.
    if (expected_revision < 1) return fail("vault_agent_key_revision_invalid");
    OpeningChecks checks;
    checks.request_hash = TRY(
        hash_vault_request_metadata({{"action", action}, {"keyId", key_id}, {"expectedRevision", expected_revision}}));
    checks.earlier = TRY(find_vault_agent_key_receipt(context, request_id, checks.request_hash, action));
    return checks;
}

}  // namespace

// Covers results that are dropped before being encoded. The encoder empties the optional itself,
// leaving nothing to do here.
NodeAgentKeyOperationResult::~NodeAgentKeyOperationResult() {
    if (revealed_key) wipe_secret_text(*revealed_key);
}

std::string generate_node_agent_key_secret() {
    std::array<std::uint8_t, 32> bytes{};
    fill_random(bytes);
    std::string secret(kNodeAgentKeyPrefix);
    secret += base64url_encode(std::span<const std::uint8_t>(bytes));
    // Writes through a volatile pointer are kept by the compiler, whereas a plain clear of a
    // buffer that is not read again could be removed.
    volatile std::uint8_t* wipe = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) wipe[i] = 0;
    return secret;
}

// Lower-casing makes spellings that differ only in case the same agent: " Build.Bot-1 " and
// "build.bot-1" both become "build.bot-1".
Result<std::string> normalize_vault_agent_id(std::string_view agent_id) {
    const auto trimmed = trim_unicode_whitespace(agent_id);
    // The empty check is needed because all_of holds for an empty text. The length is measured
    // after trimming, so surrounding whitespace does not count towards the 80 bytes.
    if (trimmed.empty() || trimmed.size() > 80 || !std::ranges::all_of(trimmed, is_agent_id_byte) ||
        looks_like_secret(trimmed))
        return fail("vault_agent_id_invalid");
    return lower_ascii(trimmed);
}

// The set both sorts and removes duplicates: "node:write", " node:read ", "node:write" become
// "node:read", "node:write". Request hashes and stored JSON therefore do not depend on the order
// in which the caller listed the scopes. Reading a key applies the same rules to the stored list.
Result<std::vector<std::string>> normalize_vault_agent_key_scopes(const std::vector<std::string>& scopes) {
    if (scopes.empty()) return fail("vault_agent_key_scope_invalid");
    std::set<std::string> ordered;
    for (const auto& scope : scopes) {
        const auto trimmed = trim_unicode_whitespace(scope);
        // The comparison is case-sensitive, and one unknown scope rejects the whole list rather
        // than being dropped.
        if (trimmed != "node:read" && trimmed != "node:write" && trimmed != "node:health")
            return fail("vault_agent_key_scope_invalid");
        ordered.emplace(trimmed);
    }
    return std::vector<std::string>(ordered.begin(), ordered.end());
}

// Begins no transaction of its own. Callers run it inside theirs, so the receipt becomes permanent
// together with the change it describes.
Status insert_vault_agent_key_receipt(db::Connection& db, std::string_view owner, std::string_view request_hash,
                                      const NodeAgentKeyReceipt& receipt) {
    return require_step(
        db.run("INSERT INTO vault_agent_key_receipts (owner_account_ref, receipt_id, request_id, request_hash, action, "
               "key_id, result, detail_code, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
               owner, receipt.receipt_id, receipt.request_id, request_hash, receipt.action, receipt.key_id,
               receipt.result, receipt.detail_code, receipt.occurred_at),
        "Unable to store ORVEL Node key receipt: ");
}

// The order is validate, look for a replay, store the secret, then commit the row and receipt. The
// plain key leaves only through the result of the call that made it.
Result<NodeAgentKeyOperationResult> mint_vault_agent_key(VaultCommandContext& context, std::string_view request_id,
                                                         std::string_view agent_id, std::string_view label,
                                                         const std::vector<std::string>& scopes) {
    TRY(validate_vault_request_id(request_id));
    const auto agent = TRY(normalize_vault_agent_id(agent_id));
    const auto trimmed_label = TRY(validate_vault_text_field("agent_key_label", label, kNodeAgentKeyLabelMaxBytes));
    const auto normalized = TRY(normalize_vault_agent_key_scopes(scopes));
    // Hashes the normalized values, so a retry that differs only in the agent id's case or the
    // order of scopes still counts as the same request.
    const auto request_hash = TRY(hash_vault_request_metadata(
        {{"action", "agent-key.mint"}, {"agentId", agent}, {"label", trimmed_label}, {"scopes", normalized}}));
    // Must precede key generation, so that a retry creates neither a second secret nor a second
    // row.
    if (auto earlier = TRY(find_vault_agent_key_receipt(context, request_id, request_hash, "agent-key.mint"))) {
        // Mint receipts are stored with a key id, so one without it cannot be replayed.
        if (!earlier->key_id) return fail("vault_agent_key_receipt_invalid");
        return replayed(context, std::move(earlier->receipt_id), *earlier->key_id);
    }

    const auto key_id = new_vault_agent_key_id();
    const auto locator = new_vault_agent_secret_ref();
    SecretText secret;
    secret.text = generate_node_agent_key_secret();
    // The digest covers the whole text, prefix included. Anything that checks a presented key
    // against it must hash the same full text.
    const auto key_hash = sha256_hex(secret.text);
    const auto now = vault_timestamp();
    const auto receipt_id = new_vault_agent_receipt_id();
    // Written before the row, so a committed row does not point to a secret that was never stored.
    // If this write fails, the database has not been touched.
    TRY(context.store.write_secret(kNodeAgentKeyService, locator, secret.text));

    // The lambda gathers every failure of the database part into one status, so the cleanup below
    // sees them all. A bare TRY in the outer function would return past it.
    auto stored = [&]() -> Status {
        auto& db = context.db;
        auto transaction = db::Transaction::deferred(db);
        TRY(require_step(transaction, "Unable to begin ORVEL Node key mint: "));
        const auto scopes_json = nlohmann::json(normalized).dump();
        // A new key is active at revision 1, and ?9 is bound once for both the creation and the
        // update time.
        const auto inserted = db.run(
            "INSERT INTO vault_agent_keys (owner_account_ref, key_id, agent_id, label, scopes_json, key_hash, "
            "secret_service, secret_ref, state, revision, created_at, updated_at, revoked_at, last_used_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'active', 1, ?9, ?9, NULL, NULL)",
            context.owner_account_ref, key_id, agent, trimmed_label, scopes_json, key_hash, kNodeAgentKeyService,
            locator, now);
        if (!inserted) {
            // An error text that names the agent_id column is taken to mean that the agent already
            // has a key, and gets its own code. Other failures keep the database's message.
            if (inserted.error().find("agent_id") != std::string::npos)
                return fail("vault_agent_key_agent_already_exists");
            return fail("Unable to store ORVEL Node agent key metadata: " + inserted.error());
        }
        // Shares the transaction with the key row: a key without a receipt would make a retry mint
        // again, and a receipt without a key would replay something that does not exist.
        TRY(insert_vault_agent_key_receipt(db, context.owner_account_ref, request_hash,
                                           {receipt_id, std::string(request_id), "agent-key.mint", key_id, "minted",
                                            "vault_agent_key_secret_shown_once", now}));
        TRY(require_step(transaction->commit(), "Unable to commit ORVEL Node key mint: "));
        return {};
    }();
    // Removes the secret that no row refers to. The outcome of the deletion is ignored so that the
    // caller gets the original error.
    if (!stored) {
        (void)context.store.delete_secret(kNodeAgentKeyService, locator);
        return fail(stored.error());
    }
    return answered(context, key_id, receipt_id, &secret);
}

// Returns metadata only; the digest and the locator are not selected. A key of another owner gives
// the same "not found" as an unknown id.
Result<NodeAgentKeyMetadata> read_vault_agent_key(VaultCommandContext& context, std::string_view key_id) {
    TRY(validate_vault_agent_key_id(key_id));
    struct Row {
        NodeAgentKeyMetadata key;
        std::string scopes_json;
    };
    auto row = context.db.query_optional(
        "SELECT key_id, agent_id, label, scopes_json, state, revision, created_at, updated_at, revoked_at, "
        "last_used_at FROM vault_agent_keys WHERE owner_account_ref = ?1 AND key_id = ?2",
        [](const db::Statement& r) {
            Row row;
            row.key.key_id = r.column_text(0);
            row.key.agent_id = r.column_text(1);
            row.key.label = r.column_text(2);
            row.scopes_json = r.column_text(3);
            row.key.state = r.column_text(4);
            row.key.revision = r.column_int64(5);
            row.key.created_at = r.column_text(6);
            row.key.updated_at = r.column_text(7);
            row.key.revoked_at = r.column_optional_text(8);
            row.key.last_used_at = r.column_optional_text(9);
            return row;
        },
        context.owner_account_ref, key_id);
    if (!row) return fail("Unable to read ORVEL Node agent key: " + row.error());
    if (!*row) return fail("vault_agent_key_not_found");
    auto& found = **row;
    // Stored scopes pass the same check as incoming ones, so an empty list or an unknown scope in
    // the row fails the read instead of being returned.
    found.key.scopes = TRY(normalize_vault_agent_key_scopes(TRY(parse_stored_scopes(found.scopes_json))));
    return std::move(found.key);
}

// Although it reads, a first call also writes a receipt. A repeated request id reuses that receipt
// but still returns the current keys and receipts, so the content may differ between the two
// answers.
Result<NodeAgentKeyList> list_vault_agent_keys(VaultCommandContext& context, std::string_view request_id) {
    TRY(validate_vault_request_id(request_id));
    // The hash covers only the action and the account, so any repeat of a list request matches,
    // while an id already used for a mint conflicts.
    const auto request_hash =
        TRY(hash_vault_request_metadata({{"action", "agent-key.list"}, {"accountRef", context.owner_account_ref}}));
    NodeAgentKeyList list;
    list.account_ref = context.owner_account_ref;
    if (auto earlier = TRY(find_vault_agent_key_receipt(context, request_id, request_hash, "agent-key.list"))) {
        list.receipt_id = std::move(earlier->receipt_id);
        list.idempotent = true;
    } else {
        list.receipt_id = new_vault_agent_receipt_id();
        const auto now = vault_timestamp();
        auto& db = context.db;
        auto transaction = db::Transaction::deferred(db);
        TRY(require_step(transaction, "Unable to begin ORVEL Node key list: "));
        TRY(insert_vault_agent_key_receipt(db, context.owner_account_ref, request_hash,
                                           {list.receipt_id, std::string(request_id), "agent-key.list", std::nullopt,
                                            "read", "vault_agent_key_metadata_listed", now}));
        TRY(require_step(transaction->commit(), "Unable to commit ORVEL Node key list receipt: "));
    }

    // Ordering by the state text puts "active" before "revoked"; the key id at the end settles
    // ties.
    auto statement = context.db.prepare_cached(
        "SELECT key_id FROM vault_agent_keys WHERE owner_account_ref = ?1 ORDER BY state, label, agent_id, key_id");
    if (!statement) return fail("Unable to list ORVEL Node agent keys: " + statement.error());
    if (auto bound = statement->bind_all(context.owner_account_ref); !bound)
        return fail("Unable to list ORVEL Node agent keys: " + bound.error());
    // Ids are collected first and the statement reset before the keys are read, so this query is
    // not left half-stepped while read_vault_agent_key runs its own on the same connection.
    std::vector<std::string> key_ids;
    while (true) {
        auto stepped = statement->step();
        if (!stepped) return fail("Unable to read ORVEL Node agent key: " + stepped.error());
        if (!*stepped) break;
        key_ids.push_back(statement->column_text(0));
    }
    statement->reset();
    // One unreadable key fails the whole list rather than being left out silently.
    for (const auto& key_id : key_ids) list.keys.push_back(TRY(read_vault_agent_key(context, key_id)));

    // Running the query and reading one of its rows fail with different texts.
    auto receipts = context.db.prepare_cached(
        "SELECT receipt_id, request_id, action, key_id, result, detail_code, occurred_at FROM vault_agent_key_receipts "
        "WHERE owner_account_ref = ?1 ORDER BY occurred_at DESC, receipt_id DESC LIMIT ?2");
    if (!receipts) return fail("Unable to read ORVEL Node key receipts: " + receipts.error());
    // Caps the history at the 100 newest receipts, with the receipt id as tie-breaker for equal
    // times. On a first call the list's own receipt is already committed and can appear here.
    if (auto bound = receipts->bind_all(context.owner_account_ref, std::int64_t{100}); !bound)
        return fail("Unable to read ORVEL Node key receipts: " + bound.error());
    while (true) {
        auto stepped = receipts->step();
        if (!stepped) return fail("Unable to read ORVEL Node key receipt: " + stepped.error());
        if (!*stepped) break;
        const auto& r = *receipts;
        list.receipts.push_back(NodeAgentKeyReceipt{r.column_text(0), r.column_text(1), r.column_text(2),
                                                    r.column_optional_text(3), r.column_text(4), r.column_text(5),
                                                    r.column_text(6)});
    }
    receipts->reset();
    list.updated_at = vault_timestamp();
    return list;
}

// Only an active key at the expected revision is revoked. The row stays, so the key can still be
// listed and can be regenerated later.
Result<NodeAgentKeyOperationResult> revoke_vault_agent_key(VaultCommandContext& context, std::string_view request_id,
                                                           std::string_view key_id, std::int64_t expected_revision) {
    auto opening = TRY(open_key_mutation(context, "agent-key.revoke", request_id, key_id, expected_revision));
    if (opening.earlier) return replayed(context, std::move(opening.earlier->receipt_id), key_id);

    // Read without a revision, so a missing row means an unknown key. A stale revision is left to
    // the UPDATE, which reports it under another code.
    const auto locator = TRY(read_key_locator(
        context, "SELECT secret_service, secret_ref FROM vault_agent_keys WHERE owner_account_ref = ?1 AND key_id = ?2",
        key_id, std::nullopt));
    if (!locator) return fail("vault_agent_key_not_found");
    const auto receipt_id = new_vault_agent_receipt_id();
    const auto now = vault_timestamp();
    {
        auto& db = context.db;
        auto transaction = db::Transaction::deferred(db);
        TRY(require_step(transaction, "Unable to begin ORVEL Node key revocation: "));
        // The revision test and the change are one statement, so two callers who both expect
        // revision 3 cannot both succeed: the first moves the row to 4 and the second matches
        // nothing.
        TRY(require_step(db.run("UPDATE vault_agent_keys SET state='revoked', revision=revision+1, revoked_at=?4, "
                                "updated_at=?4 WHERE owner_account_ref=?1 AND key_id=?2 AND revision=?3 AND "
                                "state='active'",
                                context.owner_account_ref, key_id, expected_revision, now),
                         "Unable to revoke ORVEL Node key: "));
        // A stale revision and an already revoked key share this code. No receipt is stored on
        // this path, so the request id stays unused.
        if (db.changes() == 0) return fail("vault_agent_key_revision_conflict_or_revoked");
        TRY(insert_vault_agent_key_receipt(db, context.owner_account_ref, opening.request_hash,
                                           {receipt_id, std::string(request_id), "agent-key.revoke",
                                            std::string(key_id), "revoked", "vault_agent_key_revoked", now}));
        TRY(require_step(transaction->commit(), "Unable to commit ORVEL Node key revocation: "));
    }
    // Deleted only after the commit, because the credential store takes no part in the
    // transaction. Deleting earlier could leave an active row without its secret if the commit
    // failed.
    if (!context.store.delete_secret(locator->service, locator->ref)) {
        // The row is revoked, so the leftover secret authenticates nothing; the
        // receipt tells that the credential store still holds it.
        (void)context.db.run(
            "UPDATE vault_agent_key_receipts SET detail_code='vault_agent_key_revoked_keyring_cleanup_pending' "
            "WHERE owner_account_ref=?1 AND receipt_id=?2",
            context.owner_account_ref, receipt_id);
    }
    return answered(context, key_id, receipt_id, nullptr);
}

// Replaces the secret and keeps the key id, agent, label, scopes and creation time. There is no
// test on the state, so a revoked key becomes active again.
Result<NodeAgentKeyOperationResult> regenerate_vault_agent_key(VaultCommandContext& context,
                                                               std::string_view request_id, std::string_view key_id,
                                                               std::int64_t expected_revision) {
    auto opening = TRY(open_key_mutation(context, "agent-key.regenerate", request_id, key_id, expected_revision));
    if (opening.earlier) return replayed(context, std::move(opening.earlier->receipt_id), key_id);

    // Must be read before the UPDATE overwrites it, since the old secret is deleted through it at
    // the end. An unknown key and a stale revision both give the conflict code here.
    const auto old_locator = TRY(read_key_locator(context,
                                                  "SELECT secret_service, secret_ref FROM vault_agent_keys WHERE "
                                                  "owner_account_ref=?1 AND key_id=?2 AND revision=?3",
                                                  key_id, expected_revision));
    if (!old_locator) return fail("vault_agent_key_revision_conflict");
    // A fresh reference leaves the old secret in place while the new one is stored, so a failed
    // regeneration leaves the existing key intact.
    const auto locator = new_vault_agent_secret_ref();
    SecretText secret;
    secret.text = generate_node_agent_key_secret();
    const auto key_hash = sha256_hex(secret.text);
    TRY(context.store.write_secret(kNodeAgentKeyService, locator, secret.text));
    const auto now = vault_timestamp();
    const auto receipt_id = new_vault_agent_receipt_id();

    auto stored = [&]() -> Status {
        auto& db = context.db;
        auto transaction = db::Transaction::deferred(db);
        TRY(require_step(transaction, "Unable to begin ORVEL Node key regeneration: "));
        // Clearing the revocation and last-use times makes the row describe the new secret, not
        // the one it replaces.
        TRY(require_step(
            db.run("UPDATE vault_agent_keys SET key_hash=?4, secret_service=?5, secret_ref=?6, "
                   "state='active', revision=revision+1, revoked_at=NULL, last_used_at=NULL, "
                   "updated_at=?7 WHERE owner_account_ref=?1 AND key_id=?2 AND revision=?3",
                   context.owner_account_ref, key_id, expected_revision, key_hash, kNodeAgentKeyService, locator, now),
            "Unable to regenerate ORVEL Node key: "));
        // Catches a change made by another writer after the locator was read.
        if (db.changes() == 0) return fail("vault_agent_key_revision_conflict");
        TRY(insert_vault_agent_key_receipt(
            db, context.owner_account_ref, opening.request_hash,
            {receipt_id, std::string(request_id), "agent-key.regenerate", std::string(key_id), "regenerated",
             "vault_agent_key_secret_shown_once", now}));
        TRY(require_step(transaction->commit(), "Unable to commit ORVEL Node key regeneration: "));
        return {};
    }();
    // On failure the row still refers to the old secret, so only the new one is removed. The old
    // one is deleted below, once the commit has made the row point to the new one.
    if (!stored) {
        (void)context.store.delete_secret(kNodeAgentKeyService, locator);
        return fail(stored.error());
    }
    (void)context.store.delete_secret(old_locator->service, old_locator->ref);
    return answered(context, key_id, receipt_id, &secret);
}

std::string encode_node_agent_key_metadata(const NodeAgentKeyMetadata& key) {
    return JsonRecordWriter()
        .text("keyId", key.key_id)
        .text("agentId", key.agent_id)
        .text("label", key.label)
        .text_list("scopes", key.scopes)
        .text("state", key.state)
        .integer("revision", key.revision)
        .text("createdAt", key.created_at)
        .text("updatedAt", key.updated_at)
        .optional_text("revokedAt", key.revoked_at)
        .optional_text("lastUsedAt", key.last_used_at)
        .finish();
}

// Takes the result by non-const reference because it empties the key: a second call on the same
// result gives JSON without "revealedKey". Replays and revocations leave that member out as well,
// so its presence tells that a secret was made.
std::string encode_node_agent_key_operation_result(NodeAgentKeyOperationResult& result) {
    JsonRecordWriter writer;
    writer.raw("entry", encode_node_agent_key_metadata(result.entry));
    if (result.revealed_key) writer.text("revealedKey", *result.revealed_key);
    auto text = writer.text("receiptId", result.receipt_id).boolean("idempotent", result.idempotent).finish();
    if (result.revealed_key) {
        // The bytes are wiped before the reset, which alone would release the memory without
        // clearing it.
        wipe_secret_text(*result.revealed_key);
        result.revealed_key.reset();
    }
    return text;
}

// Built from the inside out: each key and receipt becomes its own JSON text, and the joined arrays
// are inserted raw so they are not quoted again as strings. The outer "receiptId" belongs to this
// list request, unlike those inside "receipts".
std::string encode_node_agent_key_list(const NodeAgentKeyList& list) {
    std::vector<std::string> keys, receipts;
    for (const auto& key : list.keys) keys.push_back(encode_node_agent_key_metadata(key));
    for (const auto& receipt : list.receipts)
        receipts.push_back(JsonRecordWriter()
                               .text("receiptId", receipt.receipt_id)
                               .text("requestId", receipt.request_id)
                               .text("action", receipt.action)
                               .optional_text("keyId", receipt.key_id)
                               .text("result", receipt.result)
                               .text("detailCode", receipt.detail_code)
                               .text("occurredAt", receipt.occurred_at)
                               .finish());
    return JsonRecordWriter()
        .text("accountRef", list.account_ref)
        .raw("keys", json_array_text(keys))
        .raw("receipts", json_array_text(receipts))
        .text("receiptId", list.receipt_id)
        .boolean("idempotent", list.idempotent)
        .text("updatedAt", list.updated_at)
        .finish();
}

}  // namespace orvel
