#pragma once
// One reader for every stored and front-end record of the host. A record is a
// JSON object whose members are matched by exact name (unknown names are skipped)
// or a JSON array read by position in declaration order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

// How a JSON value names itself in a type error: "integer `-1`", "string \"x\"", "map".
std::string pellion_json_type_text(const nlohmann::json& value);

class PellionRecordReader {
public:
    // record: "PellionWorkOrder" and so on; fields: the members in declaration order.
    static Result<PellionRecordReader> open(const nlohmann::json& value, std::string_view record,
                                            std::span<const std::string_view> fields);

    // The member's value, or nothing when it is missing.
    const nlohmann::json* member(std::string_view field) const;
    bool has(std::string_view field) const { return member(field) != nullptr; }

    // Required members: "missing field `x`" when absent.
    Result<std::string> text(std::string_view field) const;
    Result<std::uint64_t> u64(std::string_view field) const;
    Result<const nlohmann::json*> value(std::string_view field) const;

    // Missing (or null where said) reads as the default.
    Result<std::string> text_or(std::string_view field, std::string_view fallback) const;
    Result<std::uint64_t> u64_or(std::string_view field, std::uint64_t fallback) const;
    Result<std::uint32_t> u32_or(std::string_view field, std::uint32_t fallback) const;
    // null is refused: only a missing member takes the default.
    Result<bool> boolean_or(std::string_view field, bool fallback) const;
    // Missing or null reads as none.
    Result<std::optional<std::string>> optional_text(std::string_view field) const;
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view field) const;
    Result<std::optional<std::int32_t>> optional_i32(std::string_view field) const;

    const std::string& record() const { return record_; }

private:
    PellionRecordReader(std::string record, std::span<const std::string_view> fields)
        : record_(std::move(record)), fields_(fields), members_(fields.size(), nullptr) {}
    std::size_t index_of(std::string_view field) const;

    std::string record_;
    std::span<const std::string_view> fields_;
    std::vector<const nlohmann::json*> members_;
};

// The typed readers of single values, with the wording of the record reader.
Result<std::string> read_pellion_text(const nlohmann::json& value, std::string_view field);
Result<std::uint64_t> read_pellion_u64(const nlohmann::json& value, std::string_view field);
Result<std::int32_t> read_pellion_i32(const nlohmann::json& value, std::string_view field);

// Parses one record text strictly; a repeated member is "duplicate field `x`".
Result<nlohmann::json> parse_pellion_record_text(std::string_view text);

}  // namespace orvel
