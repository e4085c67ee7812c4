/*
 * Turns a call's JSON text into a value while noting which arguments repeat a key, something the
 * finished value no longer shows. The parse step feeds the library's events through
 * ArgumentReader, which passes them on to the DOM builder and writes repeats straight into the
 * CommandArguments being filled. A reading failure is stored as text instead of thrown, and later
 * lookups answer from what was kept.
 */
#include "commands/command_arguments.h"

#include <stdexcept>
#include <unordered_set>

namespace orvel {

namespace {

// Deeper nesting than any command takes is refused before it can exhaust the stack.
constexpr std::size_t max_argument_depth = 256;

// Not a json exception, so parse catches it separately. The 256 in the text is written by hand and
// has to follow max_argument_depth.
struct NestingTooDeep : std::runtime_error {
    NestingTooDeep() : std::runtime_error("arguments nest deeper than 256 levels") {}
};

// The reader's message without the library's bracketed prefix.
std::string reader_message(const char* what) {
    std::string_view text(what);
    if (text.starts_with("[json.exception.")) {
        auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Builds the value with the library's own DOM builder while remembering, per
// top-level argument, the first key any object inside it repeats.
class ArgumentReader {
public:
    using json = nlohmann::json;

    // The true makes the builder throw on a parse error, which parse relies on to catch it.
    ArgumentReader(json& root, std::set<std::string, std::less<>>& top_level_duplicates,
                   std::map<std::string, std::string, std::less<>>& nested_duplicates)
        : dom_(root, true), top_level_duplicates_(top_level_duplicates), nested_duplicates_(nested_duplicates) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) { return dom_.number_float(value, text); }
    bool string(json::string_t& value) { return dom_.string(value); }
    bool binary(json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) {
        push(true);
        return dom_.start_object(size);
    }
    bool key(json::string_t& key) {
        auto& frame = frames_.back();
        // Set only at depth one, so a repeat found deeper is booked under the argument that
        // contains it.
        if (frames_.size() == 1) top_key_ = key;
        if (!frame.keys.insert(key).second) {
            // {"a":{"x":1,"x":2}} records "x" under "a", and try_emplace keeps the first repeat
            // found there. Under a root array there is no argument to book it to.
            if (frames_.size() == 1)
                top_level_duplicates_.insert(key);
            else if (frames_.front().is_object)
                nested_duplicates_.try_emplace(top_key_, key);
        }
        return dom_.key(key);
    }
    bool end_object() {
        // Dropping the key set here lets sibling objects use the same key: [{"x":1},{"x":2}] holds
        // no repeat.
        frames_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        push(false);
        return dom_.start_array(size);
    }
    bool end_array() {
        frames_.pop_back();
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    struct Frame {
        bool is_object;
        std::unordered_set<std::string> keys;
    };
    void push(bool is_object) {
        // Checked before the push, so 256 open levels pass and the 257th throws.
        if (frames_.size() >= max_argument_depth) throw NestingTooDeep();
        frames_.push_back(Frame{is_object, {}});
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::set<std::string, std::less<>>& top_level_duplicates_;
    std::map<std::string, std::string, std::less<>>& nested_duplicates_;
    std::vector<Frame> frames_;
    std::string top_key_;
};

}  // namespace

CommandArguments CommandArguments::parse(const CommandPayload& payload) {
    CommandArguments out;
    if (payload.is_bytes) {
        out.is_bytes_ = true;
        return out;
    }

    // A call without an arguments object reads like an empty one.
    if (payload.json_text.find_first_not_of(" \t\r\n") == std::string::npos) return out;

    ArgumentReader reader(out.value_, out.top_level_duplicates_, out.nested_duplicates_);
    try {
        nlohmann::json::sax_parse(payload.json_text, &reader);
    } catch (const nlohmann::json::exception& error) {
        out.parse_error_ = reader_message(error.what());
        // The builder may have filled part of the value before the throw; clearing it keeps member
        // from returning half-read arguments.
        out.value_ = nullptr;
    } catch (const NestingTooDeep& error) {
        out.parse_error_ = error.what();
        out.value_ = nullptr;
    }
    return out;
}

// The pointer leads into value_, so it is good only while this object lives.
const nlohmann::json* CommandArguments::member(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto found = value_.find(key);
    return found == value_.end() ? nullptr : &*found;
}

std::optional<std::string> CommandArguments::duplicate_field(std::string_view key) const {
    // The argument's own repeat is reported ahead of one inside it.
    if (top_level_duplicates_.contains(key)) return std::string(key);
    auto found = nested_duplicates_.find(key);
    if (found != nested_duplicates_.end()) return found->second;
    return std::nullopt;
}

}  // namespace orvel
