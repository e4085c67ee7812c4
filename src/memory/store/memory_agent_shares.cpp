/*
 * Keeps one sharing policy row per agent and changes it by compare and swap on its revision. An
 * update checks its input first, then reads, writes, reads back and records a receipt in a single
 * transaction, so the policy and its receipt are committed together. Loading, updating and the
 * access check share one select and one row reader, so they see a policy the same way.
 */
#include "memory/store/memory_agent_shares.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/column_types.h"
#include "core/continuity_identifier.h"
#include "core/json_text_reader.h"
#include "core/strict_utc_timestamp.h"
#include "memory/store/memory_row_readers.h"
#include "memory/store/memory_store_rows.h"

namespace orvel {

namespace {

// Columns are read by position, so the indexes must follow the column list in
// select_memory_agent_share. The INSERT below lists them in another order, which does not matter
// here.
Result<MemoryAgentShare> read_memory_agent_share_row(const db::Statement& row) {
    using namespace account_columns;
    MemoryAgentShare share;
    share.agent_id = TRY(text(row, 0));
    share.sharing_enabled = TRY(integer(row, 1)) != 0;
    const auto scopes_json = TRY(text(row, 2));
    // Scopes are stored as JSON text in one column. Text that does not parse as a list of strings
    // fails the whole read, so a damaged row is not taken for a policy without scopes.
    const auto read = read_whole_text(scopes_json, [&](JsonTextReader& reader) -> Status {
        share.scopes = TRY(reader.read_text_list());
        return {};
    });
    if (!read) return fail(memory_conversion_error(0, read.error()));
    share.policy_revision = TRY(integer(row, 3));
    share.updated_by_principal_id = TRY(text(row, 4));
    share.updated_by_device_id = TRY(text(row, 5));
    share.updated_at = TRY(text(row, 6));
    return share;
}

Result<std::optional<MemoryAgentShare>> select_memory_agent_share(db::Connection& connection,
                                                                  std::string_view agent_id) {
    return connection.query_optional(
        "SELECT agent_id, sharing_enabled, scopes_json, policy_revision, updated_by_principal_id, "
        "updated_by_device_id, updated_at FROM memory_agent_shares WHERE agent_id = ?1",
        read_memory_agent_share_row, agent_id);
}

}  // namespace

Result<std::optional<MemoryAgentShare>> load_memory_agent_share(db::Connection& connection,
                                                                std::string_view agent_id) {
    // A malformed id is reported as an error, while a well-formed id without a row gives an empty
    // optional.
    TRY(check_continuity_contract_identifier("share.agentId", agent_id));
    return select_memory_agent_share(connection, agent_id);
}

Result<MemoryAgentShare> update_memory_agent_share(db::Connection& connection, std::string_view agent_id,
                                                   const std::optional<MemoryPrincipal>& principal,
                                                   const MemoryPolicyMutationRequest& request,
                                                   std::string_view updated_at) {
    // The owner check, the identifier, the timestamp, the revision and the scopes are settled
    // before the transaction begins, so a refused request never takes the write lock.
    const auto owner = TRY(require_memory_owner_principal(principal));
    TRY(check_continuity_contract_identifier("share.agentId", agent_id));
    TRY(parse_strict_utc_timestamp("share.updatedAt", updated_at));
    if (request.expected_revision < 0) return fail("memory policy expectedRevision cannot be negative");
    const auto scopes = TRY(normalize_memory_share_scopes(request.sharing_enabled, request.scopes));

    // Immediate, so the write lock is held before the revision is read and no other writer can
    // change the row between that read and the write.
    auto transaction = TRY(db::Transaction::immediate(connection));
    const auto current = TRY(select_memory_agent_share(connection, agent_id));
    // A missing row counts as revision 0. The first change must therefore expect 0 and stores 1;
    // the next must expect 1 and stores 2. Expecting 0 again then fails with a mismatch.
    const std::int64_t current_revision = current ? current->policy_revision : 0;
    if (current_revision != request.expected_revision)
        return fail(fmt::format("memory policy revision mismatch: expected {}, current {}", request.expected_revision,
                                current_revision));
    const auto scopes_json = TRY(text_list_canonical_json_text(scopes));
    if (!current) {
        TRY(connection.run(
            "INSERT INTO memory_agent_shares (agent_id, sharing_enabled, scopes_json, updated_at, policy_revision, "
            "updated_by_principal_id, updated_by_device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            agent_id, request.sharing_enabled, scopes_json, updated_at, current_revision + 1, owner.principal_id,
            owner.device_id));
    } else {
        // The WHERE clause names the expected revision once more, so a row at any other revision
        // is left alone and the change count below shows it.
        TRY(connection.run(
            "UPDATE memory_agent_shares SET sharing_enabled = ?2, scopes_json = ?3, updated_at = ?4, "
            "policy_revision = ?5, updated_by_principal_id = ?6, updated_by_device_id = ?7 "
            "WHERE agent_id = ?1 AND policy_revision = ?8",
            agent_id, request.sharing_enabled, scopes_json, updated_at, current_revision + 1, owner.principal_id,
            owner.device_id, request.expected_revision));
    }
    // The count belongs to the latest statement, so this check must directly follow the INSERT or
    // UPDATE, before anything else writes on the connection.
    if (connection.changes() != 1) return fail("memory policy changed concurrently");
    // Read back inside the transaction, so the output hash and the returned policy describe the
    // row itself and not the request.
    auto stored = TRY(select_memory_agent_share(connection, agent_id));
    if (!stored) return fail("updated memory policy was not found");

    // The input hash covers the request as it was sent, with its scopes before normalization; the
    // output hash covers the stored policy.
    const auto input_hash = TRY(canonical_json_sha256_hex(memory_policy_mutation_request_to_json_value(request)));
    const auto output_hash = TRY(canonical_json_sha256_hex(MemoryAgentSharePolicy_serialize(*stored)));
    // Written before the commit: if the receipt fails, the function returns early and the policy
    // change is not committed either.
    TRY(record_memory_receipt(connection,
                              MemoryReceiptInput{.action = "memory.policy.update",
                                                 .status = "accepted",
                                                 .target_id = agent_id,
                                                 .input_hash = input_hash,
                                                 .output_hash = output_hash,
                                                 .proof = nlohmann::json{{"policyRevision", stored->policy_revision},
                                                                         {"sharingEnabled", stored->sharing_enabled},
                                                                         {"updatedByPrincipalId", owner.principal_id},
                                                                         {"updatedByDeviceId", owner.device_id}},
                                                 .created_at = updated_at}));
    TRY(transaction.commit());
    return std::move(*stored);
}

Result<MemoryAgentShare> require_enabled_agent_share(db::Connection& connection,
                                                     const std::optional<MemoryPrincipal>& principal) {
    // The agent id comes from the authenticated principal and not from a request, so an agent is
    // checked against its own policy only.
    const auto agent = TRY(require_authenticated_memory_agent(principal));
    auto share = TRY(load_memory_agent_share(connection, agent.agent_id));
    if (!share) return fail("memory access denied: agent share is missing");
    if (!share->sharing_enabled) return fail("memory access denied: agent share is disabled");
    return std::move(*share);
}

}  // namespace orvel
