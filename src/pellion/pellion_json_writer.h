#pragma once
// Appends compact JSON member by member, in the order the caller writes them.
// Strings are escaped as the system's JSON writer does (ill-formed UTF-8 becomes U+FFFD).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

class PellionJsonWriter {
public:
    explicit PellionJsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Before each array element; writes the comma when needed.
    void element();
    // A member name; the value follows.
    void key(std::string_view name);

    void text(std::string_view name, std::string_view value);
    void text_or_null(std::string_view name, const std::optional<std::string>& value);
    void u64(std::string_view name, std::uint64_t value);
    void i64(std::string_view name, std::int64_t value);
    void boolean(std::string_view name, bool value);
    void null(std::string_view name);

    void string_value(std::string_view value);
    void raw_value(const nlohmann::json& value);
    void raw_value(const nlohmann::ordered_json& value);

    std::string& out() { return out_; }

private:
    void separate();
    std::string& out_;
    std::vector<bool> first_;
};

void append_pellion_json_string(std::string& out, std::string_view value);

}  // namespace orvel
