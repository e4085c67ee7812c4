/*
 * Connects the vault commands to the functions that do the work: a JSON argument becomes a typed
 * record, the record goes to the vault function, and the result is encoded as the reply. Configure
 * and sync answer through the snapshot helper, while the file and context package commands write
 * their JSON text themselves. An error at a step ends the command with that error, so later steps
 * do not run.
 */
#include "commands/memory/memory_vault_commands.h"

#include <nlohmann/json.hpp>

#include "commands/snapshot_value.h"
#include "memory/store/memory_command_inputs.h"
#include "memory_vault/memory_context_package.h"
#include "memory_vault/memory_file.h"
#include "memory_vault/memory_vault_configuration.h"
#include "memory_vault/memory_vault_records.h"
#include "memory_vault/memory_vault_sync.h"

namespace orvel {

namespace {

// The argument "input" read by its record's reader; a refusal is the interface's argument error.
template <class Record>
Result<Record> vault_command_input(const CommandContext& context, const DecodedParameters& parameters,
                                   Result<Record> (*read)(const nlohmann::json&)) {
    // Record is deduced from the reader passed in, so the caller names no type: passing
    // MemoryFileSaveInput_deserialize_value yields a MemoryFileSaveInput.
    auto record = read(parameters.value(0));
    // The reader's own error is kept as the detail, wrapped with the command's name and the
    // argument's name so the caller can tell which argument was refused.
    if (!record) return fail(invalid_args_text(context.command, "input", record.error()));
    return record;
}

}  // namespace

Result<CommandValue> configure_memory_vault_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(vault_command_input(context, parameters, &MemoryVaultInput_deserialize_value));
    return snapshot_value(configure_memory_vault(input));
}

Result<CommandValue> sync_memory_vault_command(const CommandContext&, DecodedParameters&) {
    return snapshot_value(sync_memory_vault());
}

Result<CommandValue> read_memory_file_command(const CommandContext&, DecodedParameters& parameters) {
    // The path is a plain string, not a record, so it skips the input helper. get<std::string>
    // throws on a JSON value of another type, where the record readers return their refusal as a
    // Result.
    const auto file = TRY(read_memory_file(parameters.value(0).get<std::string>()));
    return CommandValue::json_text(encode_memory_file_response(file));
}

Result<CommandValue> save_memory_file_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(vault_command_input(context, parameters, &MemoryFileSaveInput_deserialize_value));
    const auto saved = TRY(save_memory_file(input));
    // Two results are unwrapped in this command: the save itself, then the writing of its reply,
    // which can fail on its own after the save has returned.
    return CommandValue::json_text(TRY(MemoryFileSaveResult_write_json(saved.state, saved.file)));
}

Result<CommandValue> build_memory_context_package_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto request = TRY(vault_command_input(context, parameters, &MemoryContextRequest_deserialize_value));
    const auto package = TRY(build_memory_context_package(request));
    return CommandValue::json_text(MemoryContextPackage_write_json(package));
}

}  // namespace orvel
