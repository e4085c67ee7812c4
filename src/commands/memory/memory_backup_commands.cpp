#include "commands/memory/memory_backup_commands.h"

#include <chrono>

#include "commands/command_input_records.h"
#include "core/time.h"
#include "memory/backup/memory_node_backup.h"
#include "memory/cipher/memory_field_cipher.h"
#include "memory/memory_command_state.h"
#include "memory/runtime_import/runtime_memory_discovery.h"
#include "memory/runtime_import/runtime_memory_import.h"
#include "quarn/store/quarn_command_result_forms.h"

namespace orvel {
namespace {

MemoryCommandState& backup_state_of(DecodedParameters& parameters) { return parameters.state<MemoryCommandState>(0); }

Result<std::string> runtime_import_binding(const ActiveMemorySession& session) {
    return derive_memory_opaque_value(*session.field_cipher, runtime_memory_candidate_purpose);
}

}  // namespace

std::shared_ptr<const RecordReader> runtime_memory_import_request_reader() {
    static const auto reader =
        record_reader("RuntimeMemoryImportRequest", &RuntimeMemoryImportRequest_deserialize_value);
    return reader;
}

Result<CommandValue> export_memory_node_backup_command(const CommandContext&, DecodedParameters& parameters) {
    const auto path = parameters.value(1).get<std::string>();
    const auto app_version = parameters.value(2).get<std::string>();
    if (path.empty()) return fail("Choose a destination for the ORVEL Node backup.");
    const auto result = TRY(with_active_memory_session(
        backup_state_of(parameters), [&](ActiveMemorySession& session) -> Result<MemoryNodeBackupExportResult> {
            // Taken inside the gate, after the authorization.
            const auto now = std::chrono::floor<std::chrono::milliseconds>(system_clock().now());
            return export_memory_node_backup_file(session.store, path, app_version, now.time_since_epoch().count());
        }));
    return CommandValue::json_text(write_memory_node_backup_export_result_json(result));
}

Result<CommandValue> import_memory_node_backup_command(const CommandContext&, DecodedParameters& parameters) {
    const auto path = parameters.value(1).get<std::string>();
    if (path.empty()) return fail("Choose an ORVEL Node backup to import.");
    const auto summary = TRY(with_active_memory_session(
        backup_state_of(parameters), [&](ActiveMemorySession& session) -> Result<NodeBackupImportSummary> {
            const BackupImportScope scope{session.account_ref, session.owner.device_id, session.owner.runtime_id,
                                          session.agent.agent_id};
            return import_memory_node_backup_file(session.store, path, scope);
        }));
    return CommandValue::json_text(NodeBackupImportSummary_write_json(summary));
}

Result<CommandValue> discover_runtime_memory_command(const CommandContext&, DecodedParameters& parameters) {
    const auto discovery = TRY(with_active_memory_session(
        backup_state_of(parameters), [&](ActiveMemorySession& session) -> Result<RuntimeMemoryDiscovery> {
            const auto binding = TRY(runtime_import_binding(session));
            const auto roots = TRY(resolve_runtime_memory_roots());
            // The section texts stay here: the answer carries the summaries alone.
            return summarize_runtime_import_candidates(TRY(discover_runtime_memory_candidates(roots, binding)));
        }));
    return CommandValue(runtime_memory_discovery_json(discovery));
}

Result<CommandValue> import_runtime_memory_candidates_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& ids = parameters.record<RuntimeMemoryImportRequest>(1).candidate_ids;
    const auto candidate_id = TRY(validate_runtime_import_candidate_ids(ids));
    const auto result = TRY(with_active_memory_session(
        backup_state_of(parameters), [&](ActiveMemorySession& session) -> Result<RuntimeMemoryImportResult> {
            const auto binding = TRY(runtime_import_binding(session));
            const auto roots = TRY(resolve_runtime_memory_roots());
            return import_runtime_memory_candidate(session.store, candidate_id, roots, binding, session.account_ref,
                                                   session.owner.device_id);
        }));
    return CommandValue::json_text(RuntimeMemoryImportResult_write_json(result));
}

}  // namespace orvel
