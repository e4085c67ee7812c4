/*
 * Decodes JSON command arguments into typed inputs, each paired with the authority intent the
 * caller states. A decoder lists field descriptors that write straight into an output struct, the
 * shared helper puts the two intent fields in front, and one record read fills them all. The order
 * of each list is part of the wire format, because an input may also arrive as an array of values.
 * Reordering or inserting a field therefore breaks array callers even when the object keys stay
 * the same.
 */
#include "vault/vault_command_inputs.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_secret_fields.h"
#include "core/json_text_reader.h"

namespace orvel {
namespace {

// Optional on the wire and never null: an absent key takes its default.
ValueField defaulted_i64_field(std::string_view key, std::int64_t& target, std::int64_t default_value) {
    // The lambdas write through a reference to the target, so the struct behind it must stay in
    // place until the record has been read. The default is captured by value because the parameter
    // ends with this call.
    return {key, FieldPresence::defaulted,
            [&target](const nlohmann::json& v) -> Status {
                // A value that is not a fitting integer returns its error here, before the
                // assignment, so the target is left as it was.
                target = TRY(value_i64(v));
                return {};
            },
            [&target, default_value] { target = default_value; }};
}

std::vector<ValueField> intent_fields(VaultAuthorityIntent& intent) {
    // These take array positions 0 and 1 in every command input, so a command's own fields start
    // at position 2.
    return {value_text_field("expectedAccountRef", intent.expected_account_ref),
            value_i64_field("expectedAuthorityRevision", intent.expected_authority_revision)};
}

// Elements are read before a surplus is judged. With holds_secret a found
// string is never echoed: a misaligned array would show the secret.
template <class Fields>
Result<WithVaultIntent<Fields>> decode_with_intent(
    const nlohmann::json& value, std::string_view name,
    const std::function<std::vector<ValueField>(Fields&)>& own_fields, bool holds_secret = false) {
    // The descriptors point into this object, so it is created before them and neither moved nor
    // replaced until the read is done.
    WithVaultIntent<Fields> out;
    auto fields = intent_fields(out.intent);
    // Own fields are appended after the intent, which keeps the array positions of the intent the
    // same for all commands.
    for (auto& field : own_fields(out.fields)) fields.push_back(std::move(field));
    // Redaction alters the descriptors, so it has to happen before the read that uses them. It
    // covers the intent fields too, since a shifted array can put the secret in any text or number
    // position.
    if (holds_secret) redact_found_strings(fields);
    TRY(read_value_record(value, name, fields, true, true));
    return out;
}

}  // namespace

// For commands that take nothing but the intent; as an array this is just the account reference
// and the revision.
Result<VaultAuthorityIntent> decode_vault_authority_intent(const nlohmann::json& value) {
    VaultAuthorityIntent intent;
    auto fields = intent_fields(intent);
    TRY(read_value_record(value, "VaultAuthorityIntent", fields, true, true));
    return intent;
}

Result<WithVaultIntent<CreateVaultEntryInput>> decode_create_vault_entry_input(const nlohmann::json& value) {
    // This is the decoder that turns on holds_secret, through the last argument. In array form the
    // secret sits at position 5: two intent values, then requestId, provider and friendlyLabel
    // come before it.
    return decode_with_intent<CreateVaultEntryInput>(
        value, "CreateApiVaultEntryCommandInput", [](CreateVaultEntryInput& f) {
            // Leaving out priority gives 0 and leaving out isDefault gives false, so a short
            // object still decodes to definite values.
            return std::vector<ValueField>{
                value_text_field("requestId", f.request_id),
                // An array may end before it (or leave it null): no provider.
                value_optional_record_field("provider", f.provider, value_text, FieldPresence::defaulted),
                value_text_field("friendlyLabel", f.friendly_label),
                value_text_field("secret", f.secret),
                defaulted_i64_field("priority", f.priority, 0),
                value_bool_field("isDefault", f.is_default, false),
                value_text_field("syncPolicy", f.sync_policy),
            };
        },
        true);
}

Result<WithVaultIntent<UpdateVaultEntryInput>> decode_update_vault_entry_input(const nlohmann::json& value) {
    // Unlike create, priority and isDefault are listed without a default, so an update does not
    // silently turn a missing value into 0 or false.
    return decode_with_intent<UpdateVaultEntryInput>(
        value, "UpdateApiVaultEntryCommandInput", [](UpdateVaultEntryInput& f) {
            // The expectedRevision here belongs to the entry and is separate from
            // expectedAuthorityRevision in the intent; one input carries both.
            return std::vector<ValueField>{
                value_text_field("requestId", f.request_id),
                value_text_field("entryId", f.entry_id),
                value_i64_field("expectedRevision", f.expected_revision),
                value_text_field("friendlyLabel", f.friendly_label),
                value_i64_field("priority", f.priority),
                value_bool_field("isDefault", f.is_default),
                value_text_field("syncPolicy", f.sync_policy),
            };
        });
}

Result<WithVaultIntent<EntryRevisionInput>> decode_entry_revision_input(const nlohmann::json& value) {
    // One shape for commands that need just an entry and the revision the caller last saw. As an
    // array it has five values, with expectedRevision at position 4.
    return decode_with_intent<EntryRevisionInput>(value, "EntryRevisionCommandInput", [](EntryRevisionInput& f) {
        return std::vector<ValueField>{
            value_text_field("requestId", f.request_id),
            value_text_field("entryId", f.entry_id),
            value_i64_field("expectedRevision", f.expected_revision),
        };
    });
}

Result<WithVaultIntent<RevealVaultEntryInput>> decode_reveal_vault_entry_input(const nlohmann::json& value) {
    // Carries no request id, unlike the other inputs with fields of their own, so an array holds
    // three values with entryId last.
    return decode_with_intent<RevealVaultEntryInput>(
        value, "RevealApiVaultEntryCommandInput", [](RevealVaultEntryInput& f) {
            return std::vector<ValueField>{value_text_field("entryId", f.entry_id)};
        });
}

Result<WithVaultIntent<RetryVaultCleanupInput>> decode_retry_vault_cleanup_input(const nlohmann::json& value) {
    // Names the entry without an expected revision, so this input gives the operation no entry
    // revision to compare.
    return decode_with_intent<RetryVaultCleanupInput>(
        value, "RetryApiVaultCleanupCommandInput", [](RetryVaultCleanupInput& f) {
            return std::vector<ValueField>{
                value_text_field("requestId", f.request_id),
                value_text_field("entryId", f.entry_id),
            };
        });
}

Result<WithVaultIntent<ClaimLegacyVaultEntryInput>> decode_claim_legacy_vault_entry_input(const nlohmann::json& value) {
    // The optional fields take the same defaults as in create. A userConfirmed of false decodes
    // without error, so the operation has to look at the flag itself.
    return decode_with_intent<ClaimLegacyVaultEntryInput>(
        value, "ClaimApiVaultLegacyCommandInput", [](ClaimLegacyVaultEntryInput& f) {
            return std::vector<ValueField>{
                value_text_field("requestId", f.request_id),
                value_text_field("quarantineId", f.quarantine_id),
                value_bool_field("userConfirmed", f.user_confirmed),
                value_text_field("friendlyLabel", f.friendly_label),
                defaulted_i64_field("priority", f.priority, 0),
                value_bool_field("isDefault", f.is_default, false),
                value_text_field("syncPolicy", f.sync_policy),
            };
        });
}

Result<WithVaultIntent<ListNodeAgentKeysInput>> decode_list_node_agent_keys_input(const nlohmann::json& value) {
    // The intent plus a request id; in array form the id is the third and last value.
    return decode_with_intent<ListNodeAgentKeysInput>(
        value, "ListNodeAgentKeysCommandInput", [](ListNodeAgentKeysInput& f) {
            return std::vector<ValueField>{value_text_field("requestId", f.request_id)};
        });
}

Result<WithVaultIntent<MintNodeAgentKeyInput>> decode_mint_node_agent_key_input(const nlohmann::json& value) {
    // Scopes are read as a list of texts without judging the names, so an unknown scope passes
    // this step. The same holds for an empty list.
    return decode_with_intent<MintNodeAgentKeyInput>(
        value, "MintNodeAgentKeyCommandInput", [](MintNodeAgentKeyInput& f) {
            return std::vector<ValueField>{
                value_text_field("requestId", f.request_id),
                value_text_field("agentId", f.agent_id),
                value_text_field("label", f.label),
                value_text_list_field("scopes", f.scopes),
            };
        });
}

Result<WithVaultIntent<MutateNodeAgentKeyInput>> decode_mutate_node_agent_key_input(const nlohmann::json& value) {
    // Names the key by keyId and carries the key's own expected revision, at array positions 3 and
    // 4 after the request id.
    return decode_with_intent<MutateNodeAgentKeyInput>(
        value, "MutateNodeAgentKeyCommandInput", [](MutateNodeAgentKeyInput& f) {
            return std::vector<ValueField>{
                value_text_field("requestId", f.request_id),
                value_text_field("keyId", f.key_id),
                value_i64_field("expectedRevision", f.expected_revision),
            };
        });
}

}  // namespace orvel
