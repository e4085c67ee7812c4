/*
 * Parses JSON strictly into nlohmann values and writes them back as text. For the sorted type a
 * fast reader tries first and gives either the complete value or nothing; the full parser then
 * decides, and it alone words the errors. Ordered values go to the full parser at once. Both
 * readers must keep the same rules on depth and repeated keys, or the result would depend on which
 * one ran. The helpers at the end turn refused text into an empty value.
 */
#include "core/json.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"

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

    // The parser goes on while its handlers return true and stops at the first false, so a handler
    // that refuses sets error_ beforehand for parse_strict to report.
    bool null() { return add(BasicJson(nullptr)); }
    bool boolean(bool value) { return add(BasicJson(value)); }
    bool number_integer(number_integer_t value) { return add(BasicJson(value)); }
    bool number_unsigned(number_unsigned_t value) { return add(BasicJson(value)); }
    bool number_float(number_float_t value, const string_t&) { return add(BasicJson(value)); }
    bool string(string_t& value) { return add(BasicJson(std::move(value))); }
    // The SAX interface asks for this handler, though JSON text has no binary values.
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
        // Kept until the value's event, when place() uses it. One slot is enough, since a nested
        // container takes its key as it opens: in {"a":{"b":1}} "a" is used up at the inner brace,
        // before "b" arrives.
        pending_key_ = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
        std::string message = failure.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
        if (const auto end = message.find("] "); message.starts_with("[json.exception.") && end != std::string::npos)
            message.erase(0, end + 2);
        // The parser names the end of input as expected when text follows a complete value. Of its
        // message just the position is kept, from " at line " up to the first colon, or nothing
        // when that is not found.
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

    // Moves the value out, so call it once, after a successful parse.
    BasicJson take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    bool open(typename BasicJson::value_t kind) {
        // Checked before the container is made: with a limit of 1, "[1]" passes and "[[1]]" is
        // refused at its second bracket. A limit of 0 leaves only scalars.
        if (static_cast<int>(open_.size()) >= max_depth_) {
            error_ = fmt::format("nesting deeper than {} levels", max_depth_);
            return false;
        }
        BasicJson* slot = place(BasicJson(kind));
        // The address is where the container now sits in its parent, so its members are written in
        // place and closing it needs no copy.
        open_.push_back(slot);
        // Arrays get a set too, unused, so that close() can pop both stacks without asking which
        // kind ended.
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
        // With nothing open this is the outermost value, be it a scalar or a container.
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
            // Appending to the underlying vector keeps the order of the text and skips
            // ordered_map's search through the members, which would make wide objects quadratic.
            members.emplace_back(std::move(pending_key_), std::move(value));
            return &members.back().second;
        } else {
            // key() has refused repeats, so this makes a new member. A std::map node stays where
            // it is, so the returned address holds.
            auto& slot = object[std::move(pending_key_)];
            slot = std::move(value);
            return &slot;
        }
    }

    int max_depth_;
    BasicJson root_;
    // The path from the root to the innermost open container, its size being the current depth.
    // The pointers own nothing and lead into root_, so the builder must stay in place during a
    // parse.
    std::vector<BasicJson*> open_;
    // Runs level with open_ for the ordered type and stays empty for the sorted one.
    std::vector<std::unordered_set<string_t>> keys_;
    string_t pending_key_;
    std::string error_;
};

// The common texts read without the general parser, which takes its input a
// byte at a time: whole runs of plain string bytes, short integers, no \u
// escape, no float. Anything else it is not sure of (and every fault) it gives
// up on, and the general parser reads the text again, so what it reads is
// exactly what that one would.
class QuickReader {
public:
    // Keeps a view, so the text must outlive the reader. Position and depth are not reset, so one
    // reader serves one read.
    QuickReader(std::string_view text, int max_depth) : text_(text), remaining_depth_(max_depth) {}

    std::optional<nlohmann::json> read() {
        nlohmann::json value;
        if (!value_into(value)) return std::nullopt;
        skip_space();
        // The value must be the whole text: "1 2" stops before the "2" and is given up.
        if (at_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    // Multiplying kOnes by a byte repeats that byte in all eight places; kHighs picks the top bit
    // of each, where the tests below leave their marks.
    static constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    static constexpr std::uint64_t kHighs = 0x8080808080808080ull;

    // Exactly the four space characters of JSON. A wider test such as isspace would let a vertical
    // tab through.
    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // Near the end substr gives a shorter piece, so "tru" differs from the word and fails without
    // reading past the text. "truex" passes here and leaves the "x" for the caller to refuse.
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    bool value_into(nlohmann::json& out) {
        skip_space();
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{': return object_into(out);
            case '[': return array_into(out);
            case '"': {
                std::string text;
                if (!string_into(text)) return false;
                out = std::move(text);
                return true;
            }
            // The value is set before the word is checked, which does no harm: on false read()
            // drops everything built so far.
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            default: return integer_into(out);
        }
    }

    bool object_into(nlohmann::json& out) {
        // Allows as many levels as the builder's open() does: a limit of 1 goes to 0 for the outer
        // container and below zero for one inside it. The count is given back on success alone,
        // because a failure ends the whole read. It also bounds the recursion.
        if (--remaining_depth_ < 0) return false;
        ++at_;
        out = nlohmann::json::object();
        auto& members = out.get_ref<nlohmann::json::object_t&>();
        skip_space();
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            ++remaining_depth_;
            return true;
        }
        for (;;) {
            skip_space();
            std::string key;
            // A quote is required after each comma as well, so {"a":1,} is given up.
            if (at_ >= text_.size() || text_[at_] != '"' || !string_into(key)) return false;
            skip_space();
            if (at_ >= text_.size() || text_[at_] != ':') return false;
            ++at_;
            // The member is made first, as null, and its value is then read straight into it.
            const auto [slot, added] = members.try_emplace(std::move(key));
            // A repeated key is the general parser's to refuse.
            if (!added || !value_into(slot->second)) return false;
            skip_space();
            if (at_ >= text_.size()) return false;
            // The position moves past the character first, so the next line looks at the same one
            // through at_ - 1.
            if (text_[at_++] == '}') break;
            if (text_[at_ - 1] != ',') return false;
        }
        ++remaining_depth_;
        return true;
    }

    bool array_into(nlohmann::json& out) {
        if (--remaining_depth_ < 0) return false;
        ++at_;
        out = nlohmann::json::array();
        auto& elements = out.get_ref<nlohmann::json::array_t&>();
        skip_space();
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            ++remaining_depth_;
            return true;
        }
        for (;;) {
            // The reference stays good while the element is filled, since nested reads grow the
            // element's own containers and not this array. In "[1,]" the bracket after the comma
            // begins no value, so the read fails.
            if (!value_into(elements.emplace_back())) return false;
            skip_space();
            if (at_ >= text_.size()) return false;
            if (text_[at_++] == ']') break;
            if (text_[at_ - 1] != ',') return false;
        }
        ++remaining_depth_;
        return true;
    }

    // At the opening quote.
    bool string_into(std::string& out) {
        ++at_;
        // The first byte not yet copied. Plain bytes are merely stepped over and are appended in
        // one piece at an escape or the closing quote.
        std::size_t run = at_;
        for (;;) {
            // Eight bytes at a time while none is below U+0020, '"', '\\' or above U+007F.
            for (std::uint64_t word; text_.size() - at_ >= sizeof word; at_ += sizeof word) {
                // Copied because the text may start at any address, and a direct eight-byte load
                // needs alignment.
                std::memcpy(&word, text_.data() + at_, sizeof word);
                // Marks a zero byte: 0x00 - 0x01 wraps to 0xFF, whose top bit survives, while 0x01
                // gives 0x00. A borrow can mark the byte above as well, but only beside a real
                // match, and the byte loop below looks again anyway.
                const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
                // The same idea for control characters: 0x1F - 0x20 wraps and sets the top bit,
                // while 0x20 gives zero. Bytes from 0x80 up are left to the next test.
                const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
                // The exclusive or turns each byte equal to the quote or backslash into zero,
                // which has_zero then finds. Byte order does not matter, as the question is only
                // whether there is a mark at all.
                if ((below_space | (word & kHighs) | has_zero(word ^ (kOnes * '"')) |
                     has_zero(word ^ (kOnes * '\\'))) != 0)
                    break;
            }
            if (at_ >= text_.size()) return false;
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                out.append(text_.data() + run, at_ - run);
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                // A valid character is stepped over whole and stays in the run; ill-formed UTF-8
                // goes to the general parser.
                const auto decoded = utf8::decode_at(text_, at_);
                if (!decoded.valid) return false;
                at_ += decoded.length;
                continue;
            }
            if (c != '\\') {
                ++at_;
                continue;
            }
            out.append(text_.data() + run, at_ - run);
            // A backslash as the last byte has no letter after it to read.
            if (at_ + 1 >= text_.size()) return false;
            switch (text_[at_ + 1]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default: return false;  // \u and faults
            }
            // The run starts again behind the escape, so its two source characters are not copied:
            // ab\ncd is put together from "ab", a line feed and "cd".
            at_ += 2;
            run = at_;
        }
    }

    // Up to 18 digits, which no integer type overflows; a fraction or exponent is a float.
    bool integer_into(nlohmann::json& out) {
        // Characters that begin no value at all arrive here too and are refused for having no
        // digits.
        const bool negative = text_[at_] == '-';
        std::size_t end = at_ + (negative ? 1 : 0);
        const std::size_t first = end;
        while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
        const std::size_t digits = end - first;
        // The largest value taken is 999999999999999999, below the signed limit of about 9.22e18;
        // longer numbers go to the general parser. "007" is refused, while "0" and "-0" pass.
        if (digits == 0 || digits > 18 || (digits > 1 && text_[first] == '0')) return false;
        if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) return false;
        std::uint64_t value = 0;
        for (std::size_t i = first; i < end; ++i) value = value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
        // Stored signed only with a minus sign, which is how the general parser types its
        // integers.
        if (negative)
            out = -static_cast<std::int64_t>(value);
        else
            out = value;
        at_ = end;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    int remaining_depth_;
};

template <class BasicJson>
Result<BasicJson> parse_strict(std::string_view text, int max_depth) {
    // nlohmann's lexer would skip this mark without a word, so it has to be refused beforehand.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("byte order mark before the JSON value");
    // The parser reads a NUL byte as the end of input, which would let bytes after it pass.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(fmt::format("NUL byte at offset {} is not JSON", nul));
    if constexpr (std::is_same_v<BasicJson, nlohmann::json>) {
        try {
            // An empty result says nothing about whether the text is valid; the full parse below
            // finds out.
            if (auto quick = QuickReader(text, max_depth).read()) return std::move(*quick);
        } catch (const std::exception&) {
            // Out of memory or the like: the general parser says what.
        }
    }
    try {
        StrictBuilder<BasicJson> builder(max_depth);
        const bool ok = BasicJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                             /*strict=*/true, /*ignore_comments=*/false);
        // False covers syntax errors and the builder's own refusals alike, both of which leave
        // their text in error().
        if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
        return builder.take_root();
    } catch (const std::exception& failure) {
        return fail(fmt::format("invalid JSON: {}", failure.what()));
    }
}

template <class BasicJson>
std::string dump(const BasicJson& value, int indent) noexcept {
    try {
        // Other characters than ASCII are written as they are, and ill-formed UTF-8 becomes U+FFFD
        // instead of throwing. An indent of -1 puts everything on one line.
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
    // Asked first because is_number_integer() is true of unsigned values too, and reading
    // 9223372036854775808 as signed would turn it negative. That number is refused here;
    // 9223372036854775807 is the largest one returned.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number == 0 || number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    // Reached by values stored as signed, such as a positive one set from a signed integer in
    // code. Floats fall through, even 1.0.
    if (value.is_number_integer() && value.get<std::int64_t>() > 0) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace orvel

namespace orvel {

nlohmann::ordered_json parse_json_text_or_empty_object(std::string_view text) {
    auto parsed = parse_json_strict_ordered(text);
    // The empty object stands in for refused text only: "[1]" is valid and comes back as an array,
    // so a caller that needs an object has to check.
    return parsed ? std::move(*parsed) : nlohmann::ordered_json::object();
}

std::vector<std::string> parse_string_list_json_or_empty(std::string_view text) {
    const auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> list;
    for (const auto& element : *parsed) {
        // One element of another type empties the whole result: ["a",1] gives no strings at all,
        // and the caller cannot tell that from "[]".
        if (!element.is_string()) return {};
        list.push_back(element.get<std::string>());
    }
    return list;
}

}  // namespace orvel
