#include "quarn/tools/quarn_tool_arguments.h"

#include "core/text.h"
#include "core/utf8.h"

namespace orvel {

namespace {

constexpr std::size_t quarn_content_argument_bound = 524288;

const nlohmann::json* quarn_argument_member(const nlohmann::json& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    auto found = arguments.find(std::string(key));
    return found == arguments.end() ? nullptr : &*found;
}

std::string quarn_argument_exceeds(std::string_view key, std::size_t bound) {
    return "Tool argument " + std::string(key) + " exceeds " + std::to_string(bound) + " bytes";
}

}  // namespace

Utf8SequenceStart inspect_utf8_sequence(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    Utf8SequenceStart sequence{0, 1};
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
        sequence.expected = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        sequence.expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        sequence.expected = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        sequence.expected = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    while (sequence.valid < sequence.expected && at + sequence.valid < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[at + sequence.valid]);
        const bool second = sequence.valid == 1;
        if (next < (second ? low : 0x80) || next > (second ? high : 0xBF)) break;
        ++sequence.valid;
    }
    return sequence;
}

Result<std::string> required_string_argument(const nlohmann::json& arguments, std::string_view key, std::size_t bound) {
    const nlohmann::json* value = quarn_argument_member(arguments, key);
    std::string_view trimmed;
    if (value && value->is_string()) trimmed = trim_unicode_whitespace(value->get_ref<const std::string&>());
    if (trimmed.empty()) return fail("Tool arguments require a non-empty " + std::string(key));
    if (trimmed.size() > bound) return fail(quarn_argument_exceeds(key, bound));
    return std::string(trimmed);
}

Result<std::optional<std::string>> optional_string_argument(const nlohmann::json& arguments, std::string_view key,
                                                            std::size_t bound) {
    const nlohmann::json* value = quarn_argument_member(arguments, key);
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return fail("Tool argument " + std::string(key) + " must be a string");
    std::string_view trimmed = trim_unicode_whitespace(value->get_ref<const std::string&>());
    if (trimmed.size() > bound) return fail(quarn_argument_exceeds(key, bound));
    return std::optional<std::string>(std::string(trimmed));
}

std::optional<std::uint64_t> optional_u64_argument(const nlohmann::json& arguments, std::string_view key) {
    const nlohmann::json* value = quarn_argument_member(arguments, key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

Result<std::string> required_content_argument(const nlohmann::json& arguments) {
    const nlohmann::json* value = quarn_argument_member(arguments, "content");
    if (!value || !value->is_string()) return fail("Tool arguments require string field content");
    const auto& content = value->get_ref<const std::string&>();
    if (content.size() > quarn_content_argument_bound)
        return fail(quarn_argument_exceeds("content", quarn_content_argument_bound));
    return content;
}

std::string append_truncation_marker(std::string text, bool truncated) {
    if (truncated) text += quarn_truncation_marker;
    return text;
}

std::string decode_lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const utf8::Decoded decoded = utf8::decode_at(bytes, at);
        if (decoded.valid) {
            out.append(bytes.substr(at, decoded.length));
            at += decoded.length;
        } else {
            utf8::append(out, U'\uFFFD');
            at += inspect_utf8_sequence(bytes, at).valid;
        }
    }
    return out;
}

std::uint64_t quarn_tool_budget_millis(std::chrono::nanoseconds time_limit) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit).count();
    return millis < 100 ? 100 : static_cast<std::uint64_t>(millis);
}

}  // namespace orvel
