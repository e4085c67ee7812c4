#pragma once
// The vault's read model: entries, receipts, legacy candidates and the snapshot
// the front end shows, as the operations build them. Locators stay inside the
// core: no encoder writes `secret_service` or `secret_ref`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel {

struct VaultEntry {
    std::string entry_id;
    std::string provider_id;
    std::string provider_label;
    std::string friendly_label;
    std::string credential_kind;
    std::string secret_service;  // never encoded
    std::string secret_ref;      // never encoded
    std::int64_t priority = 0;
    bool is_default = false;
    std::string health_state;
    std::vector<std::string> capabilities;
    std::string quota_state;
    std::optional<std::string> quota_detail;
    std::string device_id;
    std::string device_availability;
    std::string sync_policy;
    std::string secret_sync_state;
    std::string status;
    std::int64_t revision = 0;
    std::optional<std::string> last_verified_at;
    std::string created_at;
    std::string updated_at;
    std::string source;              // "local" or "remote-metadata"
    std::string local_secret_state;  // see local_secret_state_of
};

struct VaultOperationReceipt {
    std::string receipt_id;
    std::string request_id;
    std::string action;
    std::optional<std::string> entry_id;
    std::optional<std::string> provider_id;
    std::string result;
    std::string detail_code;
    std::string occurred_at;
};

struct VaultLegacyCandidate {
    std::string quarantine_id;
    std::string provider_id;
    std::string provider_label;
    std::string credential_kind;
    std::string ownership;
    std::string status;
    std::string updated_at;
};

struct VaultSnapshot {
    std::string account_ref;
    std::string device_id;
    std::vector<VaultEntry> local_entries;
    std::vector<VaultEntry> remote_metadata;
    std::vector<VaultOperationReceipt> receipts;
    std::vector<VaultLegacyCandidate> legacy_candidates;
    std::int64_t cleanup_pending_count = 0;
    std::string updated_at;
};

struct VaultMutationResult {
    VaultSnapshot snapshot;
    std::string receipt_id;
    bool idempotent = false;
};

struct VaultRevealedSecret {
    std::string entry_id;
    std::string provider_id;
    std::string value;  // the secret; wiped after encoding

    VaultRevealedSecret() = default;
    VaultRevealedSecret(VaultRevealedSecret&&) = default;
    VaultRevealedSecret& operator=(VaultRevealedSecret&&) = default;
    ~VaultRevealedSecret();
};

// "revoked", "cleanup-pending", else "available" when verified, else "stored-unverified".
std::string local_secret_state_of(const std::string& status, const std::string& health_state);

}  // namespace orvel
