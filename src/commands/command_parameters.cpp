/*
 * Turns a command's parameter list into the values its body receives, taking each from the managed
 * states, the shell or the call's arguments. decode_parameters walks the list in order and stops
 * at the first failure, and decode_argument does the checks for a single argument. The error texts
 * are built here too, so they all name the command and the key.
 */
#include "commands/command_parameters.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/state_registry.h"

namespace orvel {

ParameterSpec app() { return ParameterSpec{ParameterSource::app, "app", {}, std::nullopt, {}}; }

ParameterSpec arg(std::string key, Kind kind) {
    return ParameterSpec{ParameterSource::argument, std::move(key), std::move(kind), std::nullopt, {}};
}

namespace command_parameters {

// The records of these commands are read from the parsed arguments, where a key
// written twice keeps its last value; every other argument refuses the repeat.
constexpr std::array<std::string_view, 22> kLastRepeatedKeyWins{
    "claim_api_vault_legacy_entry", "complete_provider_oauth", "create_api_vault_entry", "create_schedule",
    "delete_api_vault_entry",       "import_ombrel_sync_payload", "list_node_agent_keys", "lock_api_vault",
    "mint_node_agent_key",          "pellion_runtime_hosts",   "read_api_vault",           "read_api_vault_lock_state",
    "read_api_vault_sync_projection", "regenerate_node_agent_key", "retry_api_vault_cleanup", "reveal_api_vault_entry",
    "revoke_node_agent_key",        "select_api_vault_entry",  "unlock_api_vault",         "update_api_vault_entry",
    "update_schedule",              "verify_api_vault_entry"};

// The match is on the whole name, so a renamed command must be renamed in the list as well or it
// starts refusing repeats.
bool keeps_last_repeated_key(std::string_view command) {
    return std::ranges::find(kLastRepeatedKeyWins, command) != kLastRepeatedKeyWins.end();
}

}  // namespace command_parameters

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed_text(std::string_view command, std::string_view key) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        command);
}

// The checks run from the payload as a whole down to the single value, so the broadest failure is
// the one reported. A record is filled only for a kind read by its own reader; for other kinds it
// is left untouched.
Result<nlohmann::json> decode_argument(std::string_view command, const ParameterSpec& spec,
                                       const CommandArguments& arguments, std::shared_ptr<const void>* record) {
    const auto& key = spec.key;
    if (arguments.is_bytes())
        return fail(invalid_args_text(
            command, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
    // Parsing kept this error aside; it surfaces under whichever argument is decoded first.
    if (arguments.parse_error()) return fail(invalid_args_text(command, key, *arguments.parse_error()));

    const nlohmann::json* member = arguments.member(key);
    if (!member) {
        // An absent optional argument decodes to JSON null.
        if (spec.kind.optional) return nullptr;
        return fail(invalid_args_text(command, key, fmt::format("command {} missing required key {}", command, key)));
    }
    // Asked before decoding because the parsed value holds one entry per key: {"id":1,"id":2}
    // would otherwise pass as 2 instead of failing with "duplicate field `id`".
    if (auto duplicate = arguments.duplicate_field(key); duplicate && !command_parameters::keeps_last_repeated_key(command))
        return fail(invalid_args_text(command, key, fmt::format("duplicate field `{}`", *duplicate)));
    // Null for an optional argument skips the reader and goes to decode_value; null for a required
    // one still reaches the reader, which decides.
    if (spec.kind.tag == KindTag::read_by && !(member->is_null() && spec.kind.optional)) {
        auto read = spec.kind.reader->read(*member);
        if (!read) return fail(invalid_args_text(command, key, read.error()));
        // The type is erased to const void, so whoever uses the record must know which type this
        // kind's reader makes.
        if (record) *record = std::move(*read);
        return *member;
    }
    auto decoded = decode_value(spec.kind, *member);
    if (!decoded) return fail(invalid_args_text(command, key, decoded.error()));
    return std::move(*decoded);
}

// One entry is pushed per spec, in the same order, so an entry's position matches its parameter's.
Result<DecodedParameters> decode_parameters(std::string_view command, const Parameters& parameters,
                                            const CommandArguments& arguments, const StateRegistry& states,
                                            CommandShell& shell) {
    DecodedParameters decoded;
    for (const auto& spec : parameters) {
        switch (spec.source) {
            case ParameterSource::state: {
                // A spec without a state type ends in the same refusal as a state that is not
                // registered. The shared pointer keeps the object alive as long as the decoded
                // parameters.
                std::shared_ptr<void> object = spec.state_type ? states.find(*spec.state_type) : nullptr;
                if (!object) return fail(state_not_managed_text(command, spec.key));
                decoded.push(DecodedParameter{std::move(object), nullptr, {}});
                break;
            }
            case ParameterSource::app:
                // A plain pointer, not ownership: the shell must outlive the decoded parameters.
                decoded.push(DecodedParameter{nullptr, &shell, {}});
                break;
            case ParameterSource::argument: {
                DecodedParameter parameter;
                parameter.value = TRY(decode_argument(command, spec, arguments, &parameter.record));
                decoded.push(std::move(parameter));
                break;
            }
        }
    }
    return decoded;
}

// False for an empty list or one of only app and state parameters; run_command then skips parsing,
// so malformed JSON raises no error there.
bool has_arguments(const Parameters& parameters) {
    for (const auto& spec : parameters)
        if (spec.source == ParameterSource::argument) return true;
    return false;
}

}  // namespace orvel
