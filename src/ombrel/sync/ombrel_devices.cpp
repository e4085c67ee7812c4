/*
 * Writes one device row for the signed-in account, first refusing a record that names another
 * account and, in keep mode, carrying a stored revocation over the reported status.
 */
#include "ombrel/sync/ombrel_devices.h"

#include "account/account_authority.h"
#include "account/account_reference.h"
#include "core/canonical_json.h"
#include "core/text.h"

namespace orvel {

bool is_active_device_status(std::string_view status) {
    // An empty or unknown status counts as active, since the test is only for the one word.
    return lower_ascii(trim_unicode_whitespace(status)) != "revoked";
}

Status upsert_ombrel_device(WorkspaceDatabase& db, const OmbrelDeviceRecord& device, RevokedDeviceStatus revoked) {
    const auto authority = TRY(require_account_authority(db));
    TRY(parse_account_authority_ref(device.account_ref));
    if (device.account_ref != authority.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    const auto metadata = TRY(canonical_json_text(device.metadata));
    auto status = device.status;
    // With keep, a stored status wins only if it reads as revoked: stored "Revoked" and reported
    // "active" writes "Revoked" back, while the label and the other columns still take the
    // reported values. A device without a row takes its reported status.
    if (revoked == RevokedDeviceStatus::keep) {
        const auto stored = TRY(db.query_optional(
            "SELECT status FROM ombrel_devices WHERE owner_account_ref = ?1 AND id = ?2",
            [](const db::Statement& r) { return r.column_text(0); }, device.account_ref, device.id));
        if (stored && !is_active_device_status(*stored)) status = *stored;
    }
    // Nothing of the earlier row is merged, metadata included, so the record must be complete.
    return db.run(
        "INSERT INTO ombrel_devices (owner_account_ref, id, label, platform, device_fingerprint_hash, status, "
        "paired_at, last_seen_at, metadata_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (owner_account_ref, id) DO UPDATE SET label = excluded.label, platform = excluded.platform, "
        "device_fingerprint_hash = excluded.device_fingerprint_hash, status = excluded.status, "
        "paired_at = excluded.paired_at, last_seen_at = excluded.last_seen_at, metadata_json = excluded.metadata_json",
        device.account_ref, device.id, device.label, device.platform, device.device_fingerprint_hash, status,
        device.paired_at, device.last_seen_at, metadata);
}

}  // namespace orvel
