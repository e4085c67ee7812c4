/*
 * Validates a JSON argument object against a schema in passes that stop at the first violation.
 * The object-wide rules, unknown names and then missing ones, run before any value is examined, so
 * a misspelled name is reported ahead of a wrong type. Only the top level is read: nested objects
 * and array elements are not descended into.
 */
#include "quarn/runtime/quarn_tool_schema_check.h"

#include "quarn/store/quarn_tool_batches.h"

namespace orvel {

namespace {

// Integers satisfy "number" too, but a value parsed as 3.0 is stored as a float and fails
// "integer". An unlisted type name clears `checked` and returns true, so the caller lets the value
// through.
bool schema_check_type_matches(std::string_view type, const nlohmann::json& value, bool& checked) {
    checked = true;
    if (type == "null") return value.is_null();
    if (type == "boolean") return value.is_boolean();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "string") return value.is_string();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    checked = false;
    return true;
}

}  // namespace

Status check_tool_arguments_against_schema(const nlohmann::json& schema, const nlohmann::json& arguments) {
    if (!arguments.is_object()) return fail("Tool arguments must be a JSON object");
    const nlohmann::json* properties = nullptr;
    if (schema.is_object()) {
        auto found = schema.find("properties");
        if (found != schema.end() && found->is_object()) properties = &*found;
    }
    if (schema.is_object()) {
        auto additional = schema.find("additionalProperties");
        // Only a literal false closes the object; an absent member, true or a nested schema leaves
        // extra names allowed. With false and no usable `properties`, every argument is refused,
        // so just {} gets past this loop.
        if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>()) {
            for (auto it = arguments.begin(); it != arguments.end(); ++it)
                if (properties == nullptr || !properties->contains(it.key()))
                    return fail("Tool arguments contain unsupported property '" + it.key() + "'");
        }
        auto required = schema.find("required");
        if (required != schema.end() && required->is_array()) {
            for (const auto& name : *required)
                if (name.is_string() && !arguments.contains(name.get<std::string>()))
                    return fail("Tool arguments are missing required property '" + name.get<std::string>() + "'");
        }
    }
    if (properties == nullptr) return {};
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        auto property = properties->find(it.key());
        // An undeclared name gets this far only when extra names are allowed, and has nothing to
        // be checked against.
        if (property == properties->end() || !property->is_object()) continue;
        auto type = property->find("type");
        if (type != property->end() && type->is_string()) {
            bool checked = false;
            if (!schema_check_type_matches(type->get_ref<const std::string&>(), it.value(), checked) && checked)
                return fail("Tool property '" + it.key() + "' has the wrong JSON type");
        }
        auto allowed = property->find("enum");
        // An empty list matches nothing and so refuses every value, while a non-array `enum` is
        // ignored.
        if (allowed != property->end() && allowed->is_array()) {
            bool matched = false;
            for (const auto& candidate : *allowed)
                if (quarn_json_values_equal(candidate, it.value())) {
                    matched = true;
                    break;
                }
            if (!matched) return fail("Tool property '" + it.key() + "' is outside its allowed values");
        }
    }
    return {};
}

}  // namespace orvel
