#pragma once
// Member readers shared by the OAuth record decoders: the error names the member,
// never its value, since the records hold secrets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel::oauth_record_json {

// A parser's reason without the text it last read, which could be part of a secret.
std::string without_read_text(std::string reason);

Result<const nlohmann::json*> required(const nlohmann::json& object, std::string_view key);
Result<std::string> required_text(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, std::string_view key);
Result<std::int64_t> signed_or(const nlohmann::json& object, std::string_view key, std::int64_t fallback);
Result<std::uint64_t> unsigned_or(const nlohmann::json& object, std::string_view key, std::uint64_t fallback);
Result<std::optional<std::uint64_t>> optional_unsigned(const nlohmann::json& object, std::string_view key);
Result<bool> required_bool(const nlohmann::json& object, std::string_view key);
Result<std::vector<std::string>> required_texts(const nlohmann::json& object, std::string_view key);

}  // namespace orvel::oauth_record_json
