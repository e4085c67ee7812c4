/*
 * Authenticates a node request by hashing the presented key and looking for that digest among the
 * account's stored key rows, then builds the principal from the matching row. Control runs through
 * a cheap scope check, a full scan of the rows, the state and scope checks on the kept row, and
 * last an update that stamps its use. Failures along that path mostly collapse into one
 * unauthorized code, so a caller cannot tell a missing key from a revoked one. The principal then
 * supplies the key id and owner account for the HTTP receipt. The metadata stream id is built
 * separately and needs no database.
 */
#include "vault/node_key_authentication.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "account/account_reference.h"
#include "core/column_types.h"
#include "core/continuity_identifier.h"
#include "core/hex.h"
#include "core/ids.h"
#include "core/sha256.h"
#include "vault/node_agent_keys.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

using Digest = Sha256Digest;

// A stored hash that is not 64 hex digits decodes as "matches nothing".
struct StoredDigest {
    // These bytes mean something only when valid is true; a failed decode leaves them at their
    // initial value, so a comparison has to take the flag into account.
    Digest bytes{};
    bool valid = false;
};

// Two hex digits stand for one byte, so a 32-byte digest needs exactly 64 characters. Text of 63
// or 66 characters is turned away before decoding, which also keeps the copy below within the
// fixed array.
StoredDigest decode_key_hash(std::string_view text) {
    StoredDigest out;
    if (text.size() != 2 * out.bytes.size()) return out;
    const auto decoded = hex_decode(text);
    if (!decoded) return out;
    std::copy(decoded->begin(), decoded->end(), out.bytes.begin());
    out.valid = true;
    return out;
}

// OpenSSL's comparison takes the same time wherever two digests first differ.
bool digests_equal(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// Holds copies of the matching row's text, because the scan goes on stepping the statement after
// the match and the row is used only once the statement has been reset.
struct KeptRow {
    std::string key_id, agent_id, label, scopes_json, state;
};

}  // namespace

Result<NodeAgentKeyPrincipal> verify_node_agent_key(WorkspaceDatabase& db, std::string_view account_ref,
                                                    std::string_view presented_key, std::string_view required_scope,
                                                    const Clock& clock) {
    TRY(parse_account_authority_ref(account_ref));
    // The accepted scopes are a closed list, so a mistyped scope in a caller fails here whatever
    // the key holds.
    if (required_scope != "node:read" && required_scope != "node:write" && required_scope != "node:health")
        return fail("forbidden_node_scope");
    const auto presented = sha256(presented_key);
    Digest digest{};
    std::copy(presented.begin(), presented.end(), digest.begin());

    // One shared answer for database errors, unreadable rows, missing matches and inactive keys.
    const auto unauthorized = [] { return fail("unauthorized_node_key"); };
    auto statement = db.prepare_cached(
        "SELECT key_id, agent_id, label, scopes_json, key_hash, state\n"
        "             FROM vault_agent_keys\n"
        "             WHERE owner_account_ref = ?1\n"
        "             ORDER BY key_id");
    if (!statement || !statement->bind_all(account_ref)) return unauthorized();
    std::optional<KeptRow> kept;
    bool unreadable = false;
    while (true) {
        auto stepped = statement->step();
        if (!stepped) {
            // The statement comes from the connection's cache, so it is reset on this exit as well
            // as after the loop; a half-stepped statement would otherwise stay open for its next
            // user.
            statement->reset();
            return unauthorized();
        }
        if (!*stepped) break;
        using namespace account_columns;
        auto key_id = text(*statement, 0);
        auto agent_id = text(*statement, 1);
        auto label = text(*statement, 2);
        auto scopes = text(*statement, 3);
        auto hash = text(*statement, 4);
        auto state = text(*statement, 5);
        // One unreadable row refuses the whole verification, even if another row matches. The flag
        // is only noted here and judged after the loop, so the scan still reaches the remaining
        // rows.
        if (!key_id || !agent_id || !label || !scopes || !hash || !state) {
            unreadable = true;
            continue;
        }
        const auto stored = decode_key_hash(*hash);
        // The single & evaluates both sides, so a malformed stored hash goes through the same
        // comparison as a good one and is then ruled out by its flag.
        const bool match = digests_equal(stored.bytes, digest) & stored.valid;
        // The loop does not stop at a match, so its length does not depend on where the key sits.
        // If two rows carried the same digest, the one with the lower key_id would be kept, as the
        // query sorts by it.
        if (match && !kept) kept = KeptRow{*key_id, *agent_id, *label, *scopes, *state};
    }
    statement->reset();
    if (unreadable || !kept || kept->state != "active") return unauthorized();

    // With exceptions switched off, malformed JSON yields a discarded value, which is not an array
    // and so fails the next test.
    const auto parsed = nlohmann::json::parse(kept->scopes_json, nullptr, false);
    if (!parsed.is_array()) return unauthorized();
    std::vector<std::string> listed;
    for (const auto& scope : parsed) {
        if (!scope.is_string()) return unauthorized();
        listed.push_back(scope.get<std::string>());
    }
    // The minting rules: a stored list that is empty names no scope, never all of them.
    auto scopes = normalize_vault_agent_key_scopes(listed);
    if (!scopes) return unauthorized();
    // The key itself is genuine at this point, so a missing scope gets its own code instead of the
    // unauthorized one.
    if (std::ranges::find(*scopes, required_scope) == scopes->end()) return fail("forbidden_node_scope");

    // The state is tested again inside the update, so the check and the stamp are one atomic
    // statement. A key revoked after the scan changes zero rows.
    const auto stamped = db.run(
        "UPDATE vault_agent_keys\n"
        "         SET last_used_at=?3, updated_at=?3\n"
        "         WHERE owner_account_ref=?1 AND key_id=?2 AND state='active'",
        account_ref, kept->key_id, format_rfc3339_utc_millis(clock.now()));
    if (!stamped) return fail("node_key_usage_update_failed");
    // Revoked between the scan and the stamp: the request is not served.
    if (db.changes() == 0) return unauthorized();
    return NodeAgentKeyPrincipal{kept->key_id, kept->agent_id, kept->label, std::move(*scopes),
                                 std::string(account_ref)};
}

Result<std::string> record_node_key_http_receipt(WorkspaceDatabase& db, const NodeAgentKeyPrincipal& key,
                                                 std::string_view action, std::string_view result,
                                                 std::string_view detail_code, const Clock& clock) {
    // Both ids are new on each call, so two calls with the same arguments leave two receipts;
    // nothing here deduplicates.
    const auto receipt_id = "vault.agent.receipt." + new_uuid_v4_hex();
    const auto request_id = "request.node.http." + new_uuid_v4_hex();
    // The hash covers the receipt id, so it differs between calls too. The detail code is stored
    // in the row but is not part of the hash.
    const auto request_hash = TRY(hash_vault_request_metadata(
        {{"action", action}, {"keyId", key.key_id}, {"receiptId", receipt_id}, {"result", result}}));
    const auto occurred_at = format_rfc3339_utc_millis(clock.now());
    auto transaction = db::Transaction::deferred(db);
    if (!transaction) return fail("Unable to begin ORVEL Node HTTP receipt: " + transaction.error());
    TRY(insert_vault_agent_key_receipt(db, key.owner_account_ref, request_hash,
                                       {receipt_id, request_id, std::string(action), key.key_id, std::string(result),
                                        std::string(detail_code), occurred_at}));
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit ORVEL Node HTTP receipt: " + committed.error());
    return receipt_id;
}

Result<std::string> vault_metadata_stream_id(std::string_view account_ref, std::string_view device_id) {
    TRY(parse_account_authority_ref(account_ref));
    TRY(validate_vault_device_id(device_id));
    auto stream_id = "stream.vault.metadata." + std::string(account_ref) + "." + std::string(device_id);
    // The parts were checked one by one above; the joined text must also pass as a single
    // identifier.
    TRY(validate_contract_identifier(stream_id, "vaultStreamId"));
    return stream_id;
}

}  // namespace orvel
