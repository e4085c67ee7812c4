#include "providers/oauth_records/oauth_record_json.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace orvel::oauth_record_json {

namespace {

std::unexpected<std::string> invalid(std::string_view key) {
    return fail("invalid type for `" + std::string(key) + "`");
}

const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string without_read_text(std::string reason) {
    const auto at = reason.find("; last read:");
    if (at != std::string::npos) reason.erase(at);
    return reason;
}

Result<const nlohmann::json*> required(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    if (!value) return fail("missing field `" + std::string(key) + "`");
    return value;
}

Result<std::string> required_text(const nlohmann::json& object, std::string_view key) {
    const auto* value = TRY(required(object, key));
    if (!value->is_string()) return invalid(key);
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return invalid(key);
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::int64_t> signed_or(const nlohmann::json& object, std::string_view key, std::int64_t fallback) {
    const auto* value = find(object, key);
    if (!value) return fallback;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid(key);
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return invalid(key);
}

Result<std::uint64_t> unsigned_or(const nlohmann::json& object, std::string_view key, std::uint64_t fallback) {
    const auto* value = find(object, key);
    if (!value) return fallback;
    if (!value->is_number_unsigned()) return invalid(key);
    return value->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> optional_unsigned(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    if (!value || value->is_null()) return std::optional<std::uint64_t>();
    if (!value->is_number_unsigned()) return invalid(key);
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

Result<bool> required_bool(const nlohmann::json& object, std::string_view key) {
    const auto* value = TRY(required(object, key));
    if (!value->is_boolean()) return invalid(key);
    return value->get<bool>();
}

Result<std::vector<std::string>> required_texts(const nlohmann::json& object, std::string_view key) {
    const auto* value = TRY(required(object, key));
    if (!value->is_array()) return invalid(key);
    std::vector<std::string> texts;
    for (const auto& item : *value) {
        if (!item.is_string()) return invalid(key);
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

}  // namespace orvel::oauth_record_json
