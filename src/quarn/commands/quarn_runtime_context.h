#pragma once
// What every Quarn command body and worker thread is handed: where the Quarn
// tables live, the shared handles the store needs, how Quarn reaches the
// user's canonical memory, and whether a live maker session is demanded.
// Copied by value; the copies share the handles.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "core/result.h"
#include "quarn/store/quarn_command_result_forms.h"
#include "quarn/store/quarn_store.h"

namespace orvel {
class ProviderCredentialStore;
struct MemoryCommandState;
struct QuarnCommandState;
namespace platform {
class CredentialStore;
}
}  // namespace orvel

namespace orvel::quarn {

// A read of canonical memory on behalf of the agent "quarn".
struct QuarnMemoryReadRequest {
    std::string query;  // trimmed
    std::string principal_kind = "agent";
    std::string agent_id = "quarn";
    std::uint64_t limit = 4;  // 1 to 8
};

// Quarn's handle on the canonical memory of one owner. Every operation checks
// that its owner is the active memory session before it acts.
class QuarnMemoryPort {
public:
    virtual ~QuarnMemoryPort() = default;
    // "Canonical memory request has the wrong principal scope" for another
    // principal; "Canonical ORVEL Node memory denied or failed: " and the cause.
    virtual Result<QuarnMemoryReadResult> read_canonical_memory(const QuarnMemoryReadRequest& request) = 0;
};

struct QuarnRuntimeContext {
    std::filesystem::path database_path;   // <root>/system/orvel.db
    std::filesystem::path workspace_root;
    // The memory command state (setup always stores this form), or a ready port.
    std::variant<std::shared_ptr<MemoryCommandState>, std::shared_ptr<QuarnMemoryPort>> memory;
    // The field cipher, the continuity key store and the vault credential resolver.
    std::shared_ptr<QuarnSharedState> store;
    // Provider secrets by (service, account), handed to the provider clients.
    std::shared_ptr<ProviderCredentialStore> credential_store;
    // Environment values of MCP servers; nullptr is the process-wide credential store.
    std::shared_ptr<platform::CredentialStore> mcp_secret_store;
    bool require_session = true;

    platform::CredentialStore& mcp_secrets() const;
};

// Creates the system folder, opens orvel.db, runs the companion-store and Quarn
// migrations and closes it again, then builds the context.
Result<QuarnRuntimeContext> prepare_quarn_runtime(const std::filesystem::path& workspace_root,
                                                  std::shared_ptr<MemoryCommandState> memory);

// The context of a command, from the state registered at start-up (the
// migrations already ran there and run again on every store opening).
QuarnRuntimeContext quarn_runtime_context(const QuarnCommandState& state);

// The ready port whatever the owner; else a port over the memory command state for that owner.
std::shared_ptr<QuarnMemoryPort> open_quarn_memory_port(const QuarnRuntimeContext& context,
                                                        std::string_view owner_account_ref);

}  // namespace orvel::quarn
