/*
 * Checks vault metadata events and turns them into projections. A payload is first judged by
 * itself: its shape, its strings, then the rules for an index, upsert or tombstone event.
 * build_vault_event_batch runs that check on an envelope's payload, ties the content to the
 * envelope, the account and the sending device, and supplies the revision, which the data may not
 * carry. validate_inbound_vault_event takes the same path and adds the projection check. Nothing
 * here keeps state between calls.
 */
#include "vault/vault_sync_events.h"

#include <array>

#include "account/account_reference.h"
#include "core/continuity_identifier.h"
#include "core/sha256.h"
#include "core/text.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// The list has no "revision", because that number belongs to the envelope and is added to a copy
// just before decoding. A new member that senders put in the data must be listed here too, or
// check_upsert_data refuses the event.
constexpr std::array<std::string_view, 21> kUpsertDataMembers = {"vaultId",
                                                                 "entryId",
                                                                 "grantId",
                                                                 "metadataKind",
                                                                 "label",
                                                                 "status",
                                                                 "redacted",
                                                                 "provider",
                                                                 "keyKind",
                                                                 "priority",
                                                                 "selectionRole",
                                                                 "healthState",
                                                                 "capabilities",
                                                                 "quotaState",
                                                                 "ownerAccountRef",
                                                                 "ownerDeviceId",
                                                                 "availability",
                                                                 "syncPolicy",
                                                                 "secretSyncAuthorized",
                                                                 "authorizationReceiptId",
                                                                 "updatedAt"};
// Narrower than the upsert list: members that describe a usable credential, such as keyKind,
// priority or capabilities, make a tombstone invalid.
constexpr std::array<std::string_view, 11> kTombstoneDataMembers = {
    "vaultId",         "entryId",       "metadataKind",         "label",    "status", "redacted", "provider",
    "ownerAccountRef", "ownerDeviceId", "secretSyncAuthorized", "updatedAt"};

// Refuses unknown names but does not notice missing ones, so an empty object passes; a caller that
// needs all members must test for that itself, as check_index_event does with the size.
template <std::size_t N>
bool only_members(const nlohmann::json& object, const std::array<std::string_view, N>& allowed) {
    for (const auto& [name, value] : object.items())
        if (std::ranges::find(allowed, name) == allowed.end()) return false;
    return true;
}

// A missing key, a value of another type and a different text all give false, so one negated call
// is enough to refuse.
bool is_string(const nlohmann::json& object, std::string_view key, std::string_view expected) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get<std::string>() == expected;
}

bool is_bool(const nlohmann::json& object, std::string_view key, bool expected) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>() == expected;
}

// Whitespace alone counts as missing, but an accepted value is returned untrimmed: "  " under
// label fails with vault_sync_event_label_missing, while " a " keeps its spaces.
Result<std::string> read_required_event_string(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() || trim_unicode_whitespace(found->get<std::string>()).empty())
        return fail("vault_sync_event_" + std::string(key) + "_missing");
    return found->get<std::string>();
}

// Being resolvable is not enough: the text must already be the id the resolver returns, so that
// one provider is not stored under several spellings.
Status check_canonical_provider(std::string_view provider) {
    const auto resolved = TRY(resolve_vault_provider(provider));
    if (resolved.provider_id != provider) return fail("vault_sync_provider_not_canonical");
    return {};
}

Status check_index_event(std::string_view event_type, std::string_view entity_id, const nlohmann::json& data) {
    const auto refuse = [] { return fail("vault_sync_index_event_invalid"); };
    // Five members, all from a list of five and without repeats, means that each one is present.
    // The lookup of "label" below relies on this, since the const operator[] of nlohmann::json
    // requires an existing key.
    if (event_type != kVaultMetadataUpserted || data.size() != 5 ||
        !only_members(data,
                      std::array<std::string_view, 5>{"vaultId", "metadataKind", "label", "status", "redacted"}) ||
        !is_string(data, "vaultId", entity_id) || !is_string(data, "status", "active") ||
        !is_bool(data, "redacted", true))
        return refuse();
    TRY(validate_contract_identifier(entity_id, "vaultIndexId"));
    if (!data["label"].is_string()) return refuse();
    TRY(validate_vault_text_field("vault_index_label", data["label"].get<std::string>(),
                                  kVaultSyncedFriendlyLabelMaxBytes));
    return {};
}

// Judges the payload against the owner and device it names itself; whether these are the receiving
// account and the sending device is settled in build_vault_event_batch.
Status check_upsert_data(std::string_view entity_id, const nlohmann::json& data) {
    if (data.contains("revision") || !only_members(data, kUpsertDataMembers))
        return fail("vault_sync_event_metadata_shape_invalid");
    // The decoded entry has a revision, which the payload lacks. 1 is the lowest number the
    // envelope check admits; it serves this check only and is then dropped with the copy.
    auto copy = data;
    copy["revision"] = 1;
    auto entry = VaultSyncMetadataEntry_deserialize_value_object(copy);
    if (!entry) return fail("vault_sync_event_metadata_shape_invalid");
    if (entry->entry_id != entity_id) return fail("vault_sync_event_entity_id_mismatch");
    // Only metadata travels this way: an authorization receipt is refused even when the flag is
    // false.
    if (entry->secret_sync_authorized || entry->authorization_receipt_id)
        return fail("vault_sync_secret_transfer_not_authorized");
    // Deletion has its own event type. As an upsert it would leave no tombstone to hold back older
    // entries.
    if (entry->status == "deleted") return fail("vault_sync_upsert_cannot_delete");
    VaultSyncProjection batch{entry->owner_account_ref, entry->owner_device_id, {*entry}, {}, entry->updated_at};
    return validate_vault_sync_projection(batch, entry->owner_account_ref);
}

Status check_tombstone_data(std::string_view entity_id, const nlohmann::json& data) {
    if (!only_members(data, kTombstoneDataMembers)) return fail("vault_sync_tombstone_event_shape_invalid");
    auto decoded = VaultContinuityTombstoneData_deserialize_value_object(data);
    if (!decoded) return fail("vault_sync_tombstone_event_shape_invalid");
    const auto& d = *decoded;
    // The vault id is not free text: it must be "vault." followed by the owner reference, the
    // value export_entry builds.
    if (d.entry_id != entity_id || d.vault_id != "vault." + d.owner_account_ref || d.metadata_kind != "revocation" ||
        d.status != "deleted" || !d.redacted || d.secret_sync_authorized)
        return fail("vault_sync_tombstone_event_invalid");
    TRY(parse_account_authority_ref(d.owner_account_ref));
    TRY(validate_vault_device_id(d.owner_device_id));
    TRY(validate_vault_text_field("friendly_label", d.label, kVaultSyncedFriendlyLabelMaxBytes));
    TRY(check_canonical_provider(d.provider));
    TRY(validate_vault_timestamp(d.updated_at));
    // A batch with one tombstone at revision 1 lets the shared projection rules run on a payload
    // that has no revision.
    VaultSyncProjection batch{
        d.owner_account_ref, d.owner_device_id, {}, {{d.entry_id, d.provider, 1, d.updated_at}}, d.updated_at};
    return validate_vault_sync_projection(batch, d.owner_account_ref);
}

// Rebuilds the object form so that one validator serves both raw payloads and envelopes; the four
// names must stay the ones it looks for.
nlohmann::json payload_value(const ContinuityDomainEvent& payload) {
    return {{"domain", payload.domain},
            {"eventType", payload.event_type},
            {"entityId", payload.entity_id},
            {"data", payload.data}};
}

}  // namespace

// Iterating over a JSON object yields its member values, so one loop covers arrays and objects at
// any depth.
Status scan_vault_event_strings(const nlohmann::json& value) {
    if (value.is_string()) {
        if (looks_like_secret(value.get<std::string>())) return fail("vault_sync_event_public_string_secret_shaped");
    } else if (value.is_array() || value.is_object()) {
        for (const auto& element : value) TRY(scan_vault_event_strings(element));
    }
    return {};
}

Status validate_vault_event_payload(const nlohmann::json& payload) {
    // The size and the four presence tests together shut out extra members and make the const
    // lookups below valid.
    if (!payload.is_object() || payload.size() != 4 || !payload.contains("domain") || !payload.contains("eventType") ||
        !payload.contains("entityId") || !payload.contains("data"))
        return fail("vault_sync_event_payload_shape_invalid");
    if (!is_string(payload, "domain", kVaultMetadataDomain)) return fail("vault_sync_event_domain_invalid");
    if (!payload["eventType"].is_string()) return fail("vault_sync_event_type_missing");
    if (!payload["entityId"].is_string()) return fail("vault_sync_event_entity_id_missing");
    const auto& data = payload["data"];
    if (!data.is_object()) return fail("vault_sync_event_data_invalid");
    // Runs before the kind of event is considered, so index, upsert and tombstone data are all
    // scanned.
    TRY(scan_vault_event_strings(data));
    const auto event_type = payload["eventType"].get<std::string>();
    const auto entity_id = payload["entityId"].get<std::string>();
    // Has to come before the entry id check, because the entity id of an index event is its vault
    // id and follows another rule.
    if (is_string(data, "metadataKind", "index")) return check_index_event(event_type, entity_id, data);
    TRY(validate_vault_sync_entry_id(entity_id));
    if (event_type == kVaultMetadataTombstoned) return check_tombstone_data(entity_id, data);
    if (event_type == kVaultMetadataUpserted) return check_upsert_data(entity_id, data);
    return fail("vault_sync_event_type_invalid");
}

Result<std::optional<VaultSyncProjection>> build_vault_event_batch(const ContinuityEventEnvelope& envelope,
                                                                   std::string_view account_ref,
                                                                   std::string_view device_id) {
    using None = std::optional<VaultSyncProjection>;
    // Returns before any validation, so events of other domains count as nothing to do, not as
    // errors.
    if (envelope.payload.domain != kVaultMetadataDomain) return None();
    TRY(validate_vault_event_payload(payload_value(envelope.payload)));
    // Compares the envelope's claimed origin with the account and device given by the caller, so
    // that an event cannot speak for another device.
    if (envelope.origin.account_ref != account_ref || envelope.origin.device_id != device_id ||
        envelope.payload.entity_id != envelope.entity_id)
        return fail("vault_sync_event_authority_invalid");
    const auto& data = envelope.payload.data;
    if (is_string(data, "metadataKind", "index")) {
        if (envelope.tombstone) return fail("vault_sync_index_event_invalid");
        TRY(validate_vault_timestamp(envelope.occurred_at));
        return None();
    }
    TRY(validate_vault_sync_entry_id(envelope.entity_id));
    // The payload check ran with a revision of 1, so this is where the envelope's real number is
    // first tested.
    if (envelope.revision < 1) return fail("vault_sync_revision_invalid");
    TRY(validate_vault_timestamp(envelope.occurred_at));
    if (!data.is_object()) return fail("vault_sync_event_data_invalid");
    const auto entry_id = TRY(read_required_event_string(data, "entryId"));
    const auto owner = TRY(read_required_event_string(data, "ownerAccountRef"));
    const auto owner_device = TRY(read_required_event_string(data, "ownerDeviceId"));
    // An explicit null is treated like an absent receipt; any other value is refused.
    const auto receipt = data.find("authorizationReceiptId");
    if (entry_id != envelope.entity_id || owner != account_ref || owner_device != device_id ||
        !is_bool(data, "redacted", true) || !is_bool(data, "secretSyncAuthorized", false) ||
        (receipt != data.end() && !receipt->is_null()))
        return fail("vault_sync_event_metadata_authority_invalid");

    VaultSyncProjection batch;
    batch.account_ref = std::string(account_ref);
    batch.source_device_id = std::string(device_id);
    // Taken from the event, not the clock, so a second delivery of the same event builds the same
    // batch and the importer's request hash stays the same.
    batch.generated_at = envelope.occurred_at;
    // Flag and event type have to agree: a flagged envelope with an upserted event fails in this
    // block, an unflagged one with a tombstoned event at the type check after it.
    if (envelope.tombstone) {
        if (envelope.payload.event_type != kVaultMetadataTombstoned) return fail("vault_sync_tombstone_event_invalid");
        const auto status = read_required_event_string(data, "status");
        if (!status || *status != "deleted") return fail("vault_sync_tombstone_event_invalid");
        const auto kind = read_required_event_string(data, "metadataKind");
        if (!kind || *kind != "revocation") return fail("vault_sync_tombstone_event_invalid");
        TRY(validate_vault_text_field("friendly_label", TRY(read_required_event_string(data, "label")),
                                      kVaultSyncedFriendlyLabelMaxBytes));
        const auto provider = TRY(read_required_event_string(data, "provider"));
        TRY(check_canonical_provider(provider));
        const auto updated_at = TRY(read_required_event_string(data, "updatedAt"));
        TRY(validate_vault_timestamp(updated_at));
        batch.tombstones.push_back({envelope.entity_id, provider, envelope.revision, updated_at});
        return std::optional(std::move(batch));
    }
    if (envelope.payload.event_type != kVaultMetadataUpserted) return fail("vault_sync_upsert_event_invalid");
    // The envelope is const, so its revision goes into a copy. apply_entry later compares this
    // number with stored rows.
    auto copy = data;
    copy["revision"] = envelope.revision;
    auto entry = VaultSyncMetadataEntry_deserialize_value_object(copy);
    if (!entry) return fail("vault_sync_event_metadata_shape_invalid");
    if (entry->status == "deleted") return fail("vault_sync_upsert_cannot_delete");
    batch.entries.push_back(std::move(*entry));
    return std::optional(std::move(batch));
}

// Refuses another domain, where build_vault_event_batch returns an empty result; an empty batch
// here therefore means an accepted index event.
Status validate_inbound_vault_event(const ContinuityEventEnvelope& envelope, std::string_view account_ref,
                                    std::string_view device_id) {
    if (envelope.payload.domain != kVaultMetadataDomain) return fail("vault_sync_event_domain_invalid");
    const auto batch = TRY(build_vault_event_batch(envelope, account_ref, device_id));
    if (!batch) return {};
    return validate_vault_sync_projection(*batch, account_ref);
}

// The same inputs give the same id, while an upsert and a tombstone at revision 3 differ in the
// last part of the hashed text. Changing the order or the separators would change the ids, and
// importers, which derive request ids from them, would no longer recognise a re-delivery.
std::string vault_metadata_event_id(std::string_view account_ref, std::string_view device_id, std::string_view entry_id,
                                    std::int64_t revision, bool tombstone) {
    const auto material = std::string(account_ref) + ":" + std::string(device_id) + ":" + std::string(entry_id) + ":" +
                          std::to_string(revision) + ":" + (tombstone ? "tombstone" : "upsert");
    return "event.vault.metadata." + sha256_hex(material).substr(0, 32);
}

}  // namespace orvel
