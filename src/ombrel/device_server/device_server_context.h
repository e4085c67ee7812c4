#pragma once
// What every device-server route reads: the published listener record as the
// connection saw it when it was accepted, and the services of this process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "core/time.h"
#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/ledger/pushed_event_domains.h"
#include "platform/credential_store.h"

namespace orvel {

struct MemoryCommandState;
class NodeKeyRateLimiter;

struct DeviceServerState {
    ContinuityTransportState transport;
    std::uint16_t port = 0;
    std::string server_url;  // empty until a transport passed the final proof
    // HTTPS base URLs being proven: their proxies' Host is admitted while the probes run.
    std::vector<std::string> proof_candidates;
};

// A push the ledger accepted, for the desktop's status text and notifications.
struct PushAcceptedNotice {
    std::filesystem::path workspace_root;
    AccountAuthority authority;
    std::vector<ContinuityEventEnvelope> events;  // all of the push's
    std::vector<std::string> accepted_event_ids;
};

struct DeviceServerServices {
    std::function<Result<std::filesystem::path>()> resolve_workspace_root;
    // Holds the installation signing key; routes that need the identity fail without it.
    std::shared_ptr<platform::CredentialStore> credentials;
    // Holds the continuity data keys; the sync routes fail without it.
    std::shared_ptr<platform::CredentialStore> data_key_credentials;
    const Clock* clock = &system_clock();
    // Rewrites the workspace snapshot files after a pairing or an import; a
    // pairing ignores a failure, the legacy import answers with it.
    std::function<Status(db::Connection& db, const std::filesystem::path& root)> refresh_snapshot_files;
    // The owners that accepted pushed events are handed to, in order.
    std::vector<PushedEventDomain> pushed_event_domains = standard_pushed_event_domains();
    // Asks the remote-turn coordinator for a pass after a push was answered.
    std::function<void()> wake_remote_turns;
    // Called once the account authority lock is released, never under it: a slow
    // notification server must not hold up sign-in or the other routes.
    std::function<void(PushAcceptedNotice notice)> notify_push_accepted;
    // Tell the desktop front end that its message views should reload, and that a
    // pairing ended; outcomes are ignored, and nothing is told when not set.
    std::function<void(std::string_view reason)> notify_messages_refresh;
    std::function<void(std::string_view reason)> notify_pairing_revoked;
    // Creates the workspace folders and schemas before a blob transfer; skipped when not set.
    std::function<Status(const std::filesystem::path& root)> initialize_workspace;
    // The memory command state the node routes use; none until start-up installed it.
    std::function<std::shared_ptr<MemoryCommandState>()> memory_state;
    // The node key limiter; the process's own when null.
    NodeKeyRateLimiter* node_key_limiter = nullptr;
    // Starts the node lane's background run for an account; its outcome is ignored.
    std::function<void(std::string_view account_ref)> start_node_lane_run;
};

// The process's own: its workspace root, credential store and clock.
DeviceServerServices standard_device_server_services();

struct DeviceRouteContext {
    const DeviceServerState& state;
    const DeviceServerServices& services;
};

}  // namespace orvel
