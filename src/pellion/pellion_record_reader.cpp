#include "pellion/pellion_record_reader.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace orvel {

namespace {

std::string for_field(std::string_view field) { return fmt::format(" for `{}`", field); }

Status type_error(const nlohmann::json& value, std::string_view expected, std::string_view field) {
    return fail(fmt::format("invalid type: {}, expected {}{}", pellion_json_type_text(value), expected,
                            for_field(field)));
}

}  // namespace

std::string pellion_json_type_text(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + to_compact_json(value);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

Result<std::string> read_pellion_text(const nlohmann::json& value, std::string_view field) {
    if (!value.is_string()) return std::unexpected(type_error(value, "a string", field).error());
    return value.get<std::string>();
}

Result<std::uint64_t> read_pellion_u64(const nlohmann::json& value, std::string_view field) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return fail(fmt::format("invalid value: {}, expected u64{}", pellion_json_type_text(value), for_field(field)));
    return std::unexpected(type_error(value, "u64", field).error());
}

Result<std::int32_t> read_pellion_i32(const nlohmann::json& value, std::string_view field) {
    if (!value.is_number_integer()) return std::unexpected(type_error(value, "i32", field).error());
    bool in_range = false;
    if (value.is_number_unsigned()) {
        in_range = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    } else {
        const auto number = value.get<std::int64_t>();
        in_range = number >= std::numeric_limits<std::int32_t>::min() &&
                   number <= std::numeric_limits<std::int32_t>::max();
    }
    if (!in_range)
        return fail(fmt::format("invalid value: {}, expected i32{}", pellion_json_type_text(value), for_field(field)));
    return static_cast<std::int32_t>(value.get<std::int64_t>());
}

Result<PellionRecordReader> PellionRecordReader::open(const nlohmann::json& value, std::string_view record,
                                                      std::span<const std::string_view> fields) {
    PellionRecordReader reader(std::string(record), fields);
    if (value.is_object()) {
        for (std::size_t index = 0; index < fields.size(); ++index) {
            const auto found = value.find(std::string(fields[index]));
            if (found != value.end()) reader.members_[index] = &*found;
        }
        return reader;
    }
    if (value.is_array()) {
        if (value.size() > fields.size())
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record,
                                    fields.size()));
        for (std::size_t index = 0; index < value.size(); ++index) reader.members_[index] = &value[index];
        return reader;
    }
    return fail(fmt::format("invalid type: {}, expected struct {}", pellion_json_type_text(value), record));
}

std::size_t PellionRecordReader::index_of(std::string_view field) const {
    for (std::size_t index = 0; index < fields_.size(); ++index)
        if (fields_[index] == field) return index;
    return fields_.size();
}

const nlohmann::json* PellionRecordReader::member(std::string_view field) const {
    const auto index = index_of(field);
    return index < members_.size() ? members_[index] : nullptr;
}

Result<const nlohmann::json*> PellionRecordReader::value(std::string_view field) const {
    const auto* found = member(field);
    if (!found) return fail(fmt::format("missing field `{}`", field));
    return found;
}

Result<std::string> PellionRecordReader::text(std::string_view field) const {
    return read_pellion_text(*TRY(value(field)), field);
}

Result<std::uint64_t> PellionRecordReader::u64(std::string_view field) const {
    return read_pellion_u64(*TRY(value(field)), field);
}

Result<std::string> PellionRecordReader::text_or(std::string_view field, std::string_view fallback) const {
    const auto* found = member(field);
    if (!found) return std::string(fallback);
    return read_pellion_text(*found, field);
}

Result<std::uint64_t> PellionRecordReader::u64_or(std::string_view field, std::uint64_t fallback) const {
    const auto* found = member(field);
    if (!found) return fallback;
    return read_pellion_u64(*found, field);
}

Result<std::uint32_t> PellionRecordReader::u32_or(std::string_view field, std::uint32_t fallback) const {
    const auto* found = member(field);
    if (!found) return fallback;
    const auto number = TRY(read_pellion_u64(*found, field));
    if (number > std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("invalid value: integer `{}`, expected u32{}", number, for_field(field)));
    return static_cast<std::uint32_t>(number);
}

Result<bool> PellionRecordReader::boolean_or(std::string_view field, bool fallback) const {
    const auto* found = member(field);
    if (!found) return fallback;
    if (!found->is_boolean()) return std::unexpected(type_error(*found, "a boolean", field).error());
    return found->get<bool>();
}

Result<std::optional<std::string>> PellionRecordReader::optional_text(std::string_view field) const {
    const auto* found = member(field);
    if (!found || found->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_pellion_text(*found, field)));
}

Result<std::optional<std::uint64_t>> PellionRecordReader::optional_u64(std::string_view field) const {
    const auto* found = member(field);
    if (!found || found->is_null()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(TRY(read_pellion_u64(*found, field)));
}

Result<std::optional<std::int32_t>> PellionRecordReader::optional_i32(std::string_view field) const {
    const auto* found = member(field);
    if (!found || found->is_null()) return std::optional<std::int32_t>();
    return std::optional<std::int32_t>(TRY(read_pellion_i32(*found, field)));
}

Result<nlohmann::json> parse_pellion_record_text(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) {
        auto message = std::move(parsed).error();
        if (message.starts_with("duplicate key ")) message.replace(0, 13, "duplicate field");
        return fail(std::move(message));
    }
    return parsed;
}

}  // namespace orvel
