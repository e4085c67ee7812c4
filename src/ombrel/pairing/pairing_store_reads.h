#pragma once
// The single-row reads the pairing operations make of the pairing tables. Each
// binds the owning account as parameter 1 (every parameter as text), so no read
// sees another account's rows; each runs on the caller's connection, inside its
// transaction when it holds one. A missing row is absence, never an empty row, and
// a stored value of the wrong type fails the read with nothing returned.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ombrel/pairing/pairing_bootstrap.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct TrustedDeviceTrust {
    std::string trust_id;
    std::int64_t trust_revision = 0;
};

struct TrustedDeviceForRevocation {
    std::string trust_id;
    std::string runtime_id;
    std::string scopes_json;
    std::string state;
    std::int64_t trust_revision = 0;
    std::string trusted_at;
};

// A device-bound session joined with its trusted device of the same account.
struct DeviceSessionBinding {
    std::string device_id;
    std::string public_key_algorithm;
    std::string public_key_id;
    std::string public_key_value;
    std::string public_key_thumbprint;
    std::string device_scopes_json;
    std::string device_state;
    std::optional<std::string> device_revoked_at;
    std::string device_binding_key_id;
    std::string session_scopes_json;
    std::string session_expires_at;
    std::optional<std::string> session_revoked_at;
    std::string device_owner_account_ref;
    std::string session_owner_account_ref;
};

Result<std::optional<PairingBootstrap>> find_pairing_bootstrap_by_setup_code_hash(WorkspaceDatabase& db,
                                                                                  std::string_view account_ref,
                                                                                  std::string_view setup_code_hash);
// The most recently updated pending bootstrap.
Result<std::optional<PairingBootstrap>> find_pending_pairing_bootstrap(WorkspaceDatabase& db,
                                                                       std::string_view account_ref);
// Whether any bootstrap of the account already accepted this consume id.
Result<bool> find_consumed_pairing_bootstrap(WorkspaceDatabase& db, std::string_view account_ref,
                                             std::string_view consume_id);
Result<std::optional<TrustedDeviceTrust>> find_trusted_device_trust(WorkspaceDatabase& db, std::string_view account_ref,
                                                                    std::string_view device_id);
Result<std::optional<TrustedDeviceForRevocation>> find_trusted_device_for_revocation(WorkspaceDatabase& db,
                                                                                     std::string_view account_ref,
                                                                                     std::string_view device_id);
// Devices in any state but 'revoked'.
Result<std::int64_t> count_unrevoked_trusted_devices(WorkspaceDatabase& db, std::string_view account_ref);
Result<std::optional<DeviceSessionBinding>> read_device_session_binding(WorkspaceDatabase& db,
                                                                        std::string_view account_ref,
                                                                        std::string_view session_id);
Result<bool> signed_request_already_accepted(WorkspaceDatabase& db, std::string_view account_ref,
                                             std::string_view session_id, std::string_view request_id);
// The replay records the session, or the whole account, holds.
Result<std::int64_t> count_session_requests_of_session(WorkspaceDatabase& db, std::string_view account_ref,
                                                       std::string_view session_id);
Result<std::int64_t> count_session_requests_of_account(WorkspaceDatabase& db, std::string_view account_ref);
Result<std::optional<std::string>> read_signed_request_hash(WorkspaceDatabase& db, std::string_view account_ref,
                                                            std::string_view session_id, std::string_view request_id);

}  // namespace orvel
