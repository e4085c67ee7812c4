/*
 * Carries redacted vault metadata between C++ records and JSON, and decides whether one device's
 * projection may be accepted for an account. Reading goes through tables of field descriptors
 * bound to a fresh record. Writing has two separate routes, one building nlohmann objects and one
 * building compact text. The readers apply none of the projection's rules, so a parsed record
 * counts as checked only after validate_vault_sync_projection has passed the projection that holds
 * it. A key added to the entry has to go into its field table and into both writers, because
 * nothing ties the three together.
 */
#include "vault/vault_sync_records.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/continuity_identifier.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// Overrides whatever presence the field's factory chose. The descriptor is taken by value, so the
// caller's own stays as it was.
template <class Field>
Field required(Field field) {
    field.presence = FieldPresence::required;
    return field;
}

// The descriptors refer to the members of e, which is how the reader fills it; e must therefore
// outlive the returned vector. The two lists are marked required so that a record lacking one is
// refused instead of passing as a record with an empty list.
std::vector<ValueField> entry_value_fields(VaultSyncMetadataEntry& e) {
    return {value_text_field("vaultId", e.vault_id),
            value_text_field("entryId", e.entry_id),
            value_optional_text_field("grantId", e.grant_id),
            value_text_field("metadataKind", e.metadata_kind),
            value_text_field("label", e.label),
            value_text_field("status", e.status),
            value_bool_field("redacted", e.redacted),
            value_text_field("provider", e.provider),
            value_text_field("keyKind", e.key_kind),
            value_i64_field("priority", e.priority),
            value_text_field("selectionRole", e.selection_role),
            value_text_field("healthState", e.health_state),
            required(value_text_list_field("capabilities", e.capabilities)),
            value_text_field("quotaState", e.quota_state),
            value_text_field("ownerAccountRef", e.owner_account_ref),
            value_text_field("ownerDeviceId", e.owner_device_id),
            required(value_text_list_field("availability", e.availability)),
            value_text_field("syncPolicy", e.sync_policy),
            value_bool_field("secretSyncAuthorized", e.secret_sync_authorized),
            value_optional_text_field("authorizationReceiptId", e.authorization_receipt_id),
            value_i64_field("revision", e.revision),
            value_text_field("updatedAt", e.updated_at)};
}

// Bound to d in the same way as the entry's table. The key names must match those
// VaultContinuityTombstoneData_serialize writes, or a written record no longer reads back.
std::vector<ValueField> tombstone_data_value_fields(VaultContinuityTombstoneData& d) {
    return {value_text_field("vaultId", d.vault_id),
            value_text_field("entryId", d.entry_id),
            value_text_field("metadataKind", d.metadata_kind),
            value_text_field("label", d.label),
            value_text_field("status", d.status),
            value_bool_field("redacted", d.redacted),
            value_text_field("provider", d.provider),
            value_text_field("ownerAccountRef", d.owner_account_ref),
            value_text_field("ownerDeviceId", d.owner_device_id),
            value_bool_field("secretSyncAuthorized", d.secret_sync_authorized),
            value_text_field("updatedAt", d.updated_at)};
}

// Exact, case-sensitive match: "Active" is not found among words that hold "active".
bool in(std::string_view value, std::initializer_list<std::string_view> set) {
    return std::ranges::find(set, value) != set.end();
}

// Holds the rules that need only one entry, its projection and the account. The form of the entry
// id, repeated ids and the number of defaults are left to the caller, which sees all entries. The
// order of the tests decides which code is reported when several rules are broken.
Status check_entry(const VaultSyncMetadataEntry& e, const VaultSyncProjection& p, std::string_view account_ref) {
    // Ties the entry to the account and the sending device: for account "acct1" the vault id must
    // be "vault.acct1", and the owner device must be the projection's own source device. An entry
    // owned by a third device is refused even if the account matches.
    if (e.vault_id != "vault." + std::string(account_ref) || e.metadata_kind != "api-key" || !e.redacted ||
        e.owner_account_ref != account_ref || e.owner_device_id != p.source_device_id)
        return fail("vault_sync_metadata_authority_invalid");
    if (e.grant_id) TRY(validate_contract_identifier(*e.grant_id, "vaultGrantId"));
    // Either sign is enough to refuse. A receipt id fails even when the flag is false, so an entry
    // that passes carries neither.
    if (e.secret_sync_authorized || e.authorization_receipt_id)
        return fail("vault_sync_secret_transfer_not_authorized");
    // A spelling that resolves to a different provider_id is refused instead of corrected, since
    // the entry is const here and would travel on with the spelling it came with.
    const auto provider = TRY(resolve_vault_provider(e.provider));
    if (provider.provider_id != e.provider) return fail("vault_sync_provider_not_canonical");
    // This label comes from the resolved provider, the next one from the entry; each has its own
    // byte limit.
    TRY(validate_vault_text_field("provider_label", provider.provider_label, kVaultProviderLabelMaxBytes));
    TRY(validate_vault_text_field("friendly_label", e.label, kVaultSyncedFriendlyLabelMaxBytes));
    // All five words share one code, so the answer does not tell which of them was unknown.
    if (!in(e.key_kind, {"api-key", "oauth-token"}) || !in(e.status, {"active", "expired", "revoked", "deleted"}) ||
        !in(e.selection_role, {"default", "standard", "fallback"}) ||
        !in(e.health_state, {"unverified", "degraded", "unknown", "healthy", "invalid", "revoked"}) ||
        !in(e.quota_state, {"available", "exhausted", "unknown", "limited"}))
        return fail("vault_sync_metadata_enum_invalid");
    TRY(validate_vault_priority(e.priority));
    // Revisions count from 1, so a record left at its default of 0 is refused.
    if (e.revision < 1) return fail("vault_sync_revision_invalid");
    TRY(validate_vault_timestamp(e.updated_at));
    // Only the counts are compared: if three names normalize to two, the entry is refused. Each
    // normalized name must then be one the provider offers.
    const auto capabilities = TRY(normalize_vault_capabilities(e.capabilities));
    if (capabilities.size() != e.capabilities.size()) return fail("vault_sync_provider_capability_mismatch");
    for (const auto& capability : capabilities)
        if (std::ranges::find(provider.capabilities, capability) == provider.capabilities.end())
            return fail("vault_sync_provider_capability_mismatch");
    // Needs one to four different words. Two times "this-device" gives a list of 2 but a set of 1,
    // and the difference in size exposes the repeat. An empty list would pass all_of, so it is
    // tested separately.
    const std::set<std::string> distinct(e.availability.begin(), e.availability.end());
    if (e.availability.empty() || e.availability.size() > 4 || distinct.size() != e.availability.size() ||
        !std::ranges::all_of(e.availability, [](const std::string& a) {
            return in(a, {"this-device", "trusted-desktop", "trusted-mobile", "shared-orvel-devices"});
        }))
        return fail("vault_sync_availability_invalid");
    // Called only for its verdict; the normalized policy is dropped and the entry keeps its own
    // text.
    TRY(normalize_vault_sync_policy(e.sync_policy));
    // An expired entry may be "standard" or "fallback" but not "default". Both words are already
    // known to be valid at this point.
    if (e.selection_role == "default" && e.status != "active") return fail("vault_sync_default_must_be_active");
    return {};
}

}  // namespace

// The descriptors point into the local entry, so they must not be kept beyond this call. On
// failure the half-filled entry is dropped. Success says nothing about check_entry's rules: a
// revision of 0 can still come back.
Result<VaultSyncMetadataEntry> VaultSyncMetadataEntry_deserialize_value_object(const nlohmann::json& value) {
    VaultSyncMetadataEntry entry;
    auto fields = entry_value_fields(entry);
    TRY(read_value_record(value, "VaultSyncMetadataEntry", fields, false));
    return entry;
}

Result<VaultContinuityTombstoneData> VaultContinuityTombstoneData_deserialize_value_object(
    const nlohmann::json& value) {
    VaultContinuityTombstoneData data;
    auto fields = tombstone_data_value_fields(data);
    TRY(read_value_record(value, "VaultContinuityTombstoneData", fields, false));
    return data;
}

nlohmann::json VaultSyncMetadataEntry_serialize(const VaultSyncMetadataEntry& e) {
    nlohmann::json out = {{"vaultId", e.vault_id},
                          {"entryId", e.entry_id},
                          {"metadataKind", e.metadata_kind},
                          {"label", e.label},
                          {"status", e.status},
                          {"redacted", e.redacted},
                          {"provider", e.provider},
                          {"keyKind", e.key_kind},
                          {"priority", e.priority},
                          {"selectionRole", e.selection_role},
                          {"healthState", e.health_state},
                          {"capabilities", e.capabilities},
                          {"quotaState", e.quota_state},
                          {"ownerAccountRef", e.owner_account_ref},
                          {"ownerDeviceId", e.owner_device_id},
                          {"availability", e.availability},
                          {"syncPolicy", e.sync_policy},
                          {"secretSyncAuthorized", e.secret_sync_authorized},
                          {"revision", e.revision},
                          {"updatedAt", e.updated_at}};
    // An absent id leaves no key at all, rather than a null. Adding these two late does not affect
    // their place, since the object sorts its keys.
    if (e.grant_id) out["grantId"] = *e.grant_id;
    if (e.authorization_receipt_id) out["authorizationReceiptId"] = *e.authorization_receipt_id;
    return out;
}

// The provider's key is "providerId" here, but "provider" in an entry and in the tombstone event
// data.
nlohmann::json VaultSyncTombstone_serialize(const VaultSyncTombstone& t) {
    return {
        {"entryId", t.entry_id}, {"providerId", t.provider_id}, {"revision", t.revision}, {"deletedAt", t.deleted_at}};
}

nlohmann::json VaultContinuityTombstoneData_serialize(const VaultContinuityTombstoneData& d) {
    return {{"vaultId", d.vault_id},
            {"entryId", d.entry_id},
            {"metadataKind", d.metadata_kind},
            {"label", d.label},
            {"status", d.status},
            {"redacted", d.redacted},
            {"provider", d.provider},
            {"ownerAccountRef", d.owner_account_ref},
            {"ownerDeviceId", d.owner_device_id},
            {"secretSyncAuthorized", d.secret_sync_authorized},
            {"updatedAt", d.updated_at}};
}

nlohmann::json VaultSyncProjection_value(const VaultSyncProjection& p) {
    // Made arrays explicitly: a default json value is null, so a projection without entries would
    // otherwise give null instead of [].
    nlohmann::json entries = nlohmann::json::array(), tombstones = nlohmann::json::array();
    for (const auto& entry : p.entries) entries.push_back(VaultSyncMetadataEntry_serialize(entry));
    for (const auto& tombstone : p.tombstones) tombstones.push_back(VaultSyncTombstone_serialize(tombstone));
    return {{"accountRef", p.account_ref},
            {"sourceDeviceId", p.source_device_id},
            {"entries", std::move(entries)},
            {"tombstones", std::move(tombstones)},
            {"generatedAt", p.generated_at}};
}

namespace {

// Keys appear in the order of the calls, so moving a call changes the text. The chain is broken
// around the optional ids to put each in its declared place, grantId directly after entryId.
std::string VaultSyncMetadataEntry_text(const VaultSyncMetadataEntry& e) {
    JsonRecordWriter out;
    out.text("vaultId", e.vault_id).text("entryId", e.entry_id);
    if (e.grant_id) out.text("grantId", *e.grant_id);
    out.text("metadataKind", e.metadata_kind)
        .text("label", e.label)
        .text("status", e.status)
        .boolean("redacted", e.redacted)
        .text("provider", e.provider)
        .text("keyKind", e.key_kind)
        .integer("priority", e.priority)
        .text("selectionRole", e.selection_role)
        .text("healthState", e.health_state)
        .text_list("capabilities", e.capabilities)
        .text("quotaState", e.quota_state)
        .text("ownerAccountRef", e.owner_account_ref)
        .text("ownerDeviceId", e.owner_device_id)
        .text_list("availability", e.availability)
        .text("syncPolicy", e.sync_policy)
        .boolean("secretSyncAuthorized", e.secret_sync_authorized);
    if (e.authorization_receipt_id) out.text("authorizationReceiptId", *e.authorization_receipt_id);
    return out.integer("revision", e.revision).text("updatedAt", e.updated_at).finish();
}

std::string VaultSyncTombstone_text(const VaultSyncTombstone& t) {
    return JsonRecordWriter()
        .text("entryId", t.entry_id)
        .text("providerId", t.provider_id)
        .integer("revision", t.revision)
        .text("deletedAt", t.deleted_at)
        .finish();
}

}  // namespace

// Holds the same data as VaultSyncProjection_value but not the same bytes: here sourceDeviceId
// follows accountRef, there entries does. Do not compare or hash one against the other.
std::string VaultSyncProjection_serialize(const VaultSyncProjection& p) {
    std::vector<std::string> entries, tombstones;
    for (const auto& entry : p.entries) entries.push_back(VaultSyncMetadataEntry_text(entry));
    for (const auto& tombstone : p.tombstones) tombstones.push_back(VaultSyncTombstone_text(tombstone));
    return JsonRecordWriter()
        .text("accountRef", p.account_ref)
        .text("sourceDeviceId", p.source_device_id)
        .raw("entries", json_array_text(entries))
        .raw("tombstones", json_array_text(tombstones))
        .text("generatedAt", p.generated_at)
        .finish();
}

// Whole-projection rules come first, then entries, then tombstones. The account is the caller's,
// never taken from the projection itself.
Status validate_vault_sync_projection(const VaultSyncProjection& p, std::string_view account_ref) {
    if (p.account_ref != account_ref) return fail("vault_sync_account_ref_mismatch");
    TRY(validate_vault_device_id(p.source_device_id));
    TRY(validate_vault_timestamp(p.generated_at));
    // The limit holds for each list separately: 1000 entries with 1000 tombstones pass, 1001 of
    // either fail. Testing it before the loops bounds their work.
    if (p.entries.size() > kVaultSyncBatchMaxItems || p.tombstones.size() > kVaultSyncBatchMaxItems)
        return fail("vault_sync_batch_too_large");
    // The views point into p's strings, which stay unchanged for the whole call.
    std::set<std::string_view> entry_ids;
    std::size_t defaults = 0;
    for (const auto& entry : p.entries) {
        TRY(validate_vault_sync_entry_id(entry.entry_id));
        if (!entry_ids.insert(entry.entry_id).second) return fail("vault_sync_duplicate_entry_id");
        TRY(check_entry(entry, p, account_ref));
        if (entry.selection_role == "default") ++defaults;
    }
    // No default at all is fine. Because the count is judged after the loop, a fault in any single
    // entry is reported before this one.
    if (defaults > 1) return fail("vault_sync_multiple_defaults");
    std::set<std::string_view> tombstone_ids;
    for (const auto& tombstone : p.tombstones) {
        TRY(validate_vault_sync_entry_id(tombstone.entry_id));
        if (!tombstone_ids.insert(tombstone.entry_id).second) return fail("vault_sync_duplicate_tombstone_id");
        // An id cannot be live and deleted in one projection. This needs the entry loop to have
        // finished, so that entry_ids is complete.
        if (entry_ids.contains(tombstone.entry_id)) return fail("vault_sync_entry_and_tombstone_conflict");
        const auto provider = TRY(resolve_vault_provider(tombstone.provider_id));
        if (provider.provider_id != tombstone.provider_id || tombstone.revision < 1)
            return fail("vault_sync_tombstone_invalid");
        TRY(validate_vault_timestamp(tombstone.deleted_at));
    }
    return {};
}

}  // namespace orvel
