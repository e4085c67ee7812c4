#pragma once
// The arguments of one call as the decoder reads them: the JSON object the page
// sent (or raw bytes), with duplicate keys remembered per argument so a record
// given a field twice is refused instead of silently keeping one of them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel {

// What the shell hands over: JSON text, or a raw-bytes body.
struct CommandPayload {
    bool is_bytes = false;
    std::string json_text;
    std::vector<std::uint8_t> bytes;

    static CommandPayload json(std::string text) { return CommandPayload{false, std::move(text), {}}; }
    static CommandPayload raw_bytes(std::vector<std::uint8_t> body) { return CommandPayload{true, {}, std::move(body)}; }
};

class CommandArguments {
public:
    // Never fails: a payload that is not JSON keeps its reader error for the first argument read.
    static CommandArguments parse(const CommandPayload& payload);

    bool is_bytes() const { return is_bytes_; }
    const std::optional<std::string>& parse_error() const { return parse_error_; }
    // The member, or nullptr when absent (arguments that are not an object have no members).
    const nlohmann::json* member(std::string_view key) const;
    // The first key given twice inside this argument (or the argument's own key given twice).
    std::optional<std::string> duplicate_field(std::string_view key) const;

private:
    bool is_bytes_ = false;
    std::optional<std::string> parse_error_;
    nlohmann::json value_;
    std::set<std::string, std::less<>> top_level_duplicates_;
    std::map<std::string, std::string, std::less<>> nested_duplicates_;
};

}  // namespace orvel
