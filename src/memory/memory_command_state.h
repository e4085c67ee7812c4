#pragma once
// The shared state of the memory commands: the active memory session.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/poisonable_mutex.h"
#include "core/result.h"

namespace orvel {

using MemoryAuthorizationCallback = std::function<Status(std::string_view account_ref)>;
// Takes the process-wide account-authority transition lock.
using AuthorityTransitionLocker = std::function<Result<PoisonableMutex::Guard>()>;

struct MemoryCommandState {
    std::filesystem::path memory_folder;
    std::filesystem::path database_path;
    std::string device_id;
    std::string runtime_id;
    // The principal until an account session is switched in.
    std::string principal_id = "account.bootstrap";
    std::string agent_id = "quarn";
    AuthorityTransitionLocker lock_authority_transition;
    MemoryAuthorizationCallback authorize;

    std::mutex mutex;
    std::optional<std::int64_t> active_account_id;
    // Stream positions this process signed, with the content signed at each, so a
    // caller cannot mint two different envelopes for one position.
    std::map<std::pair<std::string, std::int64_t>, std::string> signed_stream_positions;
};

Result<std::shared_ptr<MemoryCommandState>> create_memory_command_state(
    std::filesystem::path memory_folder, std::filesystem::path database_path, std::string device_id,
    std::string runtime_id, AuthorityTransitionLocker lock_authority_transition, MemoryAuthorizationCallback authorize);

// Makes that account's memory the active session; a non-positive id is refused
// with "memory account authority requires a positive Vaskerune account id".
Status switch_memory_account_session(MemoryCommandState& state, std::int64_t account_id);

// Replaces the active memory session by an empty one: no account's memory is open.
Status reset_memory_command_state(MemoryCommandState& state);

// Completes the pending legacy memory claim of that account, if there is one.
Status claim_legacy_memory_for_account(MemoryCommandState& state, std::string_view account_ref);

}  // namespace orvel
