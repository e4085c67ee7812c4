#pragma once
// The ordered parameters of a command and their decoding: shared state looked up
// by type, the shell handle, or an argument decoded by its camelCase key.
// The first failure is the reply; later parameters are not looked at.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/argument_kinds.h"
#include "commands/command_arguments.h"
#include "core/result.h"

namespace orvel {

class StateRegistry;
class CommandShell;

enum class ParameterSource { state, app, argument };

struct ParameterSpec {
    ParameterSource source = ParameterSource::argument;
    std::string key;                         // argument key, or the state key named in errors
    Kind kind;                               // argument
    std::optional<std::type_index> state_type;  // state
    std::string state_type_name;             // state, for readers of the table
};

// A shared state parameter.
template <class T>
ParameterSpec state(std::string key, std::string type_name) {
    return ParameterSpec{ParameterSource::state, std::move(key), {}, std::type_index(typeid(T)), std::move(type_name)};
}
ParameterSpec app();
ParameterSpec arg(std::string key, Kind kind);

using Parameters = std::vector<ParameterSpec>;

// One decoded parameter: a borrowed state object, the shell, or an argument value
// (absent optional arguments are null; byte lists are binary values), with the
// typed record of a record its owner reads (none when optional and not given).
struct DecodedParameter {
    std::shared_ptr<void> state;
    CommandShell* shell = nullptr;
    nlohmann::json value;
    std::shared_ptr<const void> record;
};

class DecodedParameters {
public:
    void push(DecodedParameter parameter) { items_.push_back(std::move(parameter)); }
    std::size_t size() const { return items_.size(); }

    template <class T>
    T& state(std::size_t index) const { return *static_cast<T*>(items_.at(index).state.get()); }
    CommandShell& shell(std::size_t index) const { return *items_.at(index).shell; }
    const nlohmann::json& value(std::size_t index) const { return items_.at(index).value; }
    nlohmann::json& value(std::size_t index) { return items_.at(index).value; }
    // T is the type the parameter's record_reader was made for.
    template <class T>
    const T& record(std::size_t index) const { return *static_cast<const T*>(items_.at(index).record.get()); }
    bool has_record(std::size_t index) const { return items_.at(index).record != nullptr; }

private:
    std::vector<DecodedParameter> items_;
};

// "invalid args `K` for command `C`: <reason>"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// "state not managed for field `K` on command `C`. You must call `.manage()` before using this command"
std::string state_not_managed_text(std::string_view command, std::string_view key);

// Decodes one argument of a command, with the full rejection text on failure;
// `record` receives the typed record of a kind::read_by argument.
Result<nlohmann::json> decode_argument(std::string_view command, const ParameterSpec& spec,
                                       const CommandArguments& arguments,
                                       std::shared_ptr<const void>* record = nullptr);

// Every parameter in order.
Result<DecodedParameters> decode_parameters(std::string_view command, const Parameters& parameters,
                                            const CommandArguments& arguments, const StateRegistry& states,
                                            CommandShell& shell);

bool has_arguments(const Parameters& parameters);

}  // namespace orvel
