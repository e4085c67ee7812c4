/*
 * Prepares the database Quarn runs on and assembles the context its commands share: paths, store,
 * credential access and memory. prepare_quarn_runtime creates the folder and migrates the schema
 * before it builds a context, while quarn_runtime_context hands out a copy adjusted to one command
 * state and migrates nothing. Memory is reached through a port, either one supplied in the context
 * or one made here for a given account. That port turns a Quarn read into a memory retrieval and
 * the returned bundle into Quarn's own result form.
 */
#include "quarn/commands/quarn_runtime_context.h"

#include <mutex>
#include <system_error>

#include "platform/private_folder.h"
#include "core/time.h"
#include "memory/memory_command_state.h"
#include "memory/memory_continuity_commands.h"
#include "memory/session/captured_memory_services.h"
#include "memory/store/memory_record.h"
#include "memory/store/memory_principals.h"
#include "memory/store/memory_record_orderings.h"
#include "memory/store/memory_retrieval.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "platform/credential_store.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "quarn/migrations/quarn_migrations.h"
#include "quarn/quarn_command_state.h"
#include "vault/vault_provider_resolution.h"

namespace orvel::quarn {

namespace {

constexpr std::string_view kQuarnMemoryFailure = "Canonical ORVEL Node memory denied or failed: ";

// Puts the same prefix before a missing session and a failed retrieval, so both read as a refusal
// by canonical memory with its cause after it.
std::unexpected<std::string> canonical_memory_failure(std::string_view cause) {
    return fail(std::string(kQuarnMemoryFailure) + std::string(cause));
}

// Records pass through the read projection before they are copied, so the excerpts come from there
// and not straight from the bundle. The omitted ids and the receipt are carried over as they are.
QuarnMemoryReadResult quarn_memory_read_result_from_bundle(const MemoryRetrievalBundle& bundle) {
    QuarnMemoryReadResult result;
    result.query = bundle.query;
    result.scope = std::string(memory_scope_to_string(bundle.scope));
    result.agent_id = bundle.agent_id;
    for (auto& record : project_canonical_memory_read_records(bundle.records))
        result.records.push_back(CanonicalMemoryRecordSummary{record.memory_id, record.kind, record.title,
                                                              record.excerpt, record.tags, record.project_id,
                                                              record.revision, record.content_hash,
                                                              record.updated_at});
    result.omitted_memory_ids = bundle.omitted_memory_ids;
    result.receipt = CanonicalMemoryReceipt{bundle.receipt.receipt_id, bundle.receipt.action, bundle.receipt.status,
                                            bundle.receipt.input_hash, bundle.receipt.output_hash,
                                            bundle.receipt.proof, bundle.receipt.created_at};
    result.generated_at = bundle.generated_at;
    return result;
}

// The port over the memory command state: the owner's memory is read only while
// it is the active memory session, through the captured-account retrieval (the
// memory state lock alone, never the account-authority transition lock, which
// the calling frame already holds).
class MemorySessionQuarnPort final : public QuarnMemoryPort {
public:
    // Accepts a null state; the read reports it, so opening a port does not fail for lack of
    // memory. The owner is fixed for the port's lifetime.
    MemorySessionQuarnPort(std::shared_ptr<MemoryCommandState> state, std::string owner)
        : access_{std::move(state), std::move(owner)} {}

    Result<QuarnMemoryReadResult> read_canonical_memory(const QuarnMemoryReadRequest& request) override {
        // Comes before the memory state is touched: another principal kind or agent id is refused
        // whether or not a session exists.
        if (request.principal_kind != "agent" || request.agent_id != canonical_memory_agent_id)
            return fail("Canonical memory request has the wrong principal scope");
        if (!access_.state) return canonical_memory_failure(memory_no_session_text);
        MemoryRetrievalRequest retrieval;
        retrieval.query = request.query;
        // The scope is set here and not taken from the request, which the check above has already
        // limited to the one agent.
        retrieval.scope = MemoryScope::agent;
        retrieval.limit = request.limit;
        auto bundle = access_.retrieve_memory_bundle(std::move(retrieval));
        if (!bundle) return canonical_memory_failure(bundle.error());
        return quarn_memory_read_result_from_bundle(*bundle);
    }

private:
    CapturedMemoryAccess access_;
};

}  // namespace

// A store set in the context takes precedence over the operating system's. The caller gets a
// reference and does not own it.
platform::CredentialStore& QuarnRuntimeContext::mcp_secrets() const {
    return mcp_secret_store ? *mcp_secret_store : *platform::credential_store();
}

namespace {

// The credential the vault chooses for the built-in agent; the vault falls back to
// the account's older provider setup only while it holds no live entry of its own.
Result<std::optional<QuarnVaultCredential>> resolve_quarn_provider_credential(db::Connection& connection,
                                                                              std::string_view owner_account_ref) {
    auto resolved = TRY(resolve_vault_provider_credential(connection, owner_account_ref, std::nullopt));
    // Finding no credential is a success that holds an empty optional, so a caller can tell it
    // from a lookup that failed.
    if (!resolved) return std::optional<QuarnVaultCredential>();
    return std::optional<QuarnVaultCredential>(QuarnVaultCredential{
        std::move(resolved->provider_label), std::move(resolved->credential_kind), std::move(resolved->secret_ref),
        std::move(resolved->status)});
}

// Attaches the vault lookup to the shared state as a hook, before anything else can see that
// state.
std::shared_ptr<QuarnSharedState> make_quarn_runtime_store(const std::filesystem::path& workspace_root) {
    auto shared = make_quarn_shared_state(workspace_root);
    shared->vault_credentials = resolve_quarn_provider_credential;
    return shared;
}

// Only fills in fields; it neither opens nor migrates the database, which is the work of
// prepare_quarn_runtime.
QuarnRuntimeContext build_quarn_runtime_context(const std::filesystem::path& workspace_root,
                                                std::shared_ptr<MemoryCommandState> memory) {
    QuarnRuntimeContext context;
    // Must stay the same path that prepare_quarn_runtime migrates: a root of /w gives
    // /w/system/orvel.db in both places.
    context.database_path = workspace_root / "system" / "orvel.db";
    context.workspace_root = workspace_root;
    context.memory = std::move(memory);
    context.store = make_quarn_runtime_store(workspace_root);
    context.credential_store = std::make_shared<OsProviderCredentialStore>(workspace_root);
    context.require_session = true;
    return context;
}

}  // namespace

Result<QuarnRuntimeContext> prepare_quarn_runtime(const std::filesystem::path& workspace_root,
                                                  std::shared_ptr<MemoryCommandState> memory) {
    const auto database_path = workspace_root / "system" / "orvel.db";
    if (database_path.has_parent_path()) {
        // The folder has to exist before the database file in it can be opened.
        if (!platform::ensure_private_folder(database_path.parent_path()))
            return fail("Unable to create Quarn database directory");
    }
    {
        // The connection lives only in this block, so it is gone before the context is built.
        auto connection = db::Connection::open(database_path);
        if (!connection) return fail("Unable to open Quarn production database");
        (void)connection->set_busy_timeout(5000);
        // The ORVEL schema migrations run before Quarn's own; a failure in either returns its
        // error and no context is made.
        TRY(run_ombrel_schema_migrations(*connection, {.workspace_initialisation = false}));
        TRY(migrate_quarn_store(*connection, true));
    }
    return build_quarn_runtime_context(workspace_root, std::move(memory));
}

QuarnRuntimeContext quarn_runtime_context(const QuarnCommandState& state) {
    // A state the start made shares the context it prepared; one made by hand
    // gets one built alike.
    auto context = state.runtime ? *state.runtime : build_quarn_runtime_context(state.workspace_root, state.memory);
    // Changes the copy alone, so the context shared by the state keeps its own setting. It applies
    // to both sources, replacing the true that a newly built context starts with.
    context.require_session = state.requires_account_session;
    return context;
}

std::shared_ptr<QuarnMemoryPort> open_quarn_memory_port(const QuarnRuntimeContext& context,
                                                        std::string_view owner_account_ref) {
    // A supplied port is used as it is, and the owner argument then plays no part. A null port
    // pointer falls through and leaves state null as well, so the port made below answers reads
    // with the no-session failure.
    if (const auto* port = std::get_if<std::shared_ptr<QuarnMemoryPort>>(&context.memory); port && *port)
        return *port;
    std::shared_ptr<MemoryCommandState> state;
    if (const auto* memory = std::get_if<std::shared_ptr<MemoryCommandState>>(&context.memory)) state = *memory;
    return std::make_shared<MemorySessionQuarnPort>(std::move(state), std::string(owner_account_ref));
}

}  // namespace orvel::quarn
