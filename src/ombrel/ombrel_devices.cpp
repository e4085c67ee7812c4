/*
 * Stores one device row per account and device id through a single upsert, so the same call pairs
 * a new device and refreshes a known one. The metadata is serialized first, and a failure there
 * leaves the table untouched.
 */
#include "ombrel/ombrel_devices.h"

#include "core/canonical_json.h"

namespace orvel {

// On a conflict the columns outside the key are all replaced, so callers pass the full record: a
// field left unset overwrites the stored value too.
Status upsert_ombrel_device(WorkspaceDatabase& db, const OmbrelDeviceRecord& device) {
    const auto metadata = TRY(canonical_json_text(device.metadata));
    return db.run(
        "INSERT INTO ombrel_devices (owner_account_ref, id, label, platform, device_fingerprint_hash, status, "
        "paired_at, last_seen_at, metadata_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (owner_account_ref, id) DO UPDATE SET label = excluded.label, platform = excluded.platform, "
        "device_fingerprint_hash = excluded.device_fingerprint_hash, status = excluded.status, "
        "paired_at = excluded.paired_at, last_seen_at = excluded.last_seen_at, metadata_json = excluded.metadata_json",
        device.account_ref, device.id, device.label, device.platform, device.device_fingerprint_hash, device.status,
        device.paired_at, device.last_seen_at, metadata);
}

}  // namespace orvel
