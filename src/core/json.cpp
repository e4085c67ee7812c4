#include "core/json.h"

#include <limits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace orvel {

namespace {

// Builds the value from parser events so that duplicate keys and excess depth
// stop the parse at once (nlohmann's own builder silently keeps the last key).
template <class BasicJson>
class StrictBuilder {
public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;

    explicit StrictBuilder(int max_depth) : max_depth_(max_depth) {}

    // ordered_map looks keys up linearly, so its objects' keys are kept in a set aside.
    static constexpr bool kOrdered = requires { typename BasicJson::object_t::Container; };

    bool null() { return add(BasicJson(nullptr)); }
    bool boolean(bool value) { return add(BasicJson(value)); }
    bool number_integer(number_integer_t value) { return add(BasicJson(value)); }
    bool number_unsigned(number_unsigned_t value) { return add(BasicJson(value)); }
    bool number_float(number_float_t value, const string_t&) { return add(BasicJson(value)); }
    bool string(string_t& value) { return add(BasicJson(std::move(value))); }
    bool binary(binary_t&) {
        error_ = "binary values are not JSON";
        return false;
    }

    bool start_object(std::size_t) { return open(BasicJson::value_t::object); }
    bool start_array(std::size_t) { return open(BasicJson::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        bool repeated;
        if constexpr (kOrdered) {
            repeated = !keys_.back().insert(key).second;
        } else {
            // A sorted object finds its own keys: the members before this one are all in it.
            repeated = open_.back()->template get_ref<typename BasicJson::object_t&>().contains(key);
        }
        if (repeated) {
            error_ = fmt::format("duplicate key `{}`", utf8_prefix_scalars(key, 64));
            return false;
        }
        pending_key_ = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
        std::string message = failure.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
        if (const auto end = message.find("] "); message.starts_with("[json.exception.") && end != std::string::npos)
            message.erase(0, end + 2);
        if (message.find("expected end of input") != std::string::npos) {
            std::string where;
            if (const auto at = message.find(" at line "), colon = message.find(':');
                at != std::string::npos && colon != std::string::npos && at < colon)
                where = message.substr(at, colon - at);
            message = "trailing characters after the JSON value" + where;
        }
        error_ = std::move(message);
        return false;
    }

    BasicJson take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    bool open(typename BasicJson::value_t kind) {
        if (static_cast<int>(open_.size()) >= max_depth_) {
            error_ = fmt::format("nesting deeper than {} levels", max_depth_);
            return false;
        }
        BasicJson* slot = place(BasicJson(kind));
        open_.push_back(slot);
        if constexpr (kOrdered) keys_.emplace_back();
        return true;
    }

    bool close() {
        open_.pop_back();
        if constexpr (kOrdered) keys_.pop_back();
        return true;
    }

    bool add(BasicJson&& value) {
        place(std::move(value));
        return true;
    }

    // Only the innermost open container grows, so pointers to the open ones stay valid.
    BasicJson* place(BasicJson&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        BasicJson& parent = *open_.back();
        if (parent.is_array()) {
            auto& array = parent.template get_ref<typename BasicJson::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        auto& object = parent.template get_ref<typename BasicJson::object_t&>();
        if constexpr (kOrdered) {
            // Keys are already known to be new.
            auto& members = static_cast<typename BasicJson::object_t::Container&>(object);
            members.emplace_back(std::move(pending_key_), std::move(value));
            return &members.back().second;
        } else {
            auto& slot = object[std::move(pending_key_)];
            slot = std::move(value);
            return &slot;
        }
    }

    int max_depth_;
    BasicJson root_;
    std::vector<BasicJson*> open_;
    std::vector<std::unordered_set<string_t>> keys_;
    string_t pending_key_;
    std::string error_;
};

template <class BasicJson>
Result<BasicJson> parse_strict(std::string_view text, int max_depth) {
    if (text.starts_with("\xEF\xBB\xBF")) return fail("byte order mark before the JSON value");
    // The parser reads a NUL byte as the end of input, which would let bytes after it pass.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(fmt::format("NUL byte at offset {} is not JSON", nul));
    try {
        StrictBuilder<BasicJson> builder(max_depth);
        const bool ok = BasicJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                             /*strict=*/true, /*ignore_comments=*/false);
        if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
        return builder.take_root();
    } catch (const std::exception& failure) {
        return fail(fmt::format("invalid JSON: {}", failure.what()));
    }
}

template <class BasicJson>
std::string dump(const BasicJson& value, int indent) noexcept {
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        // Unreachable with the replacing handler; an empty text is never valid JSON.
        return {};
    }
}

}  // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text, int max_depth) {
    return parse_strict<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> parse_json_strict_ordered(std::string_view text, int max_depth) {
    return parse_strict<nlohmann::ordered_json>(text, max_depth);
}

std::string to_pretty_json(const nlohmann::json& value) noexcept { return dump(value, 2) + '\n'; }
std::string to_pretty_json(const nlohmann::ordered_json& value) noexcept { return dump(value, 2) + '\n'; }
std::string to_compact_json(const nlohmann::json& value) noexcept { return dump(value, -1); }
std::string to_compact_json(const nlohmann::ordered_json& value) noexcept { return dump(value, -1); }

std::optional<std::int64_t> json_positive_int64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number == 0 || number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer() && value.get<std::int64_t>() > 0) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace orvel

namespace orvel {

nlohmann::ordered_json parse_json_text_or_empty_object(std::string_view text) {
    auto parsed = parse_json_strict_ordered(text);
    return parsed ? std::move(*parsed) : nlohmann::ordered_json::object();
}

std::vector<std::string> parse_string_list_json_or_empty(std::string_view text) {
    const auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> list;
    for (const auto& element : *parsed) {
        if (!element.is_string()) return {};
        list.push_back(element.get<std::string>());
    }
    return list;
}

}  // namespace orvel
