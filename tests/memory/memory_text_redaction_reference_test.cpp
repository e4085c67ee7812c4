// The redaction writes its passes into two reused buffers; its output must be
// byte for byte what one fresh copy per pass produced.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_text.h"
#include "memory/node/memory_text_redaction.h"

namespace orvel {
namespace {

// The redaction as first written: RE2's global replace per pattern, each on a
// copy of the last result.
namespace reference {

std::size_t json_nesting_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > max_redacted_json_depth) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

bool is_ascii_space_or_path_separator(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '/' || c == '\\'; }

std::string redact_credential_shaped_tokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_ascii_space_or_path_separator(text[end])) ++end;
        const auto piece = text.substr(start, end - start);
        const auto core = credential_token_core(piece);
        if (is_credential_shaped_token(core)) {
            const auto before = static_cast<std::size_t>(core.data() - piece.data());
            out += piece.substr(0, before);
            out += "[REDACTED]";
            out += piece.substr(before + core.size());
        } else {
            out += piece;
        }
        if (end < text.size()) out += text[end];
        start = end + 1;
    }
    return out;
}

std::string redact_named_credential_shapes(std::string_view text) {
    std::string out = replace_all_matches(assignment_pattern(), text, "\\1\\2[REDACTED]");
    out = replace_all_matches(credential_phrase_pattern(), out, "\\1\\2[REDACTED]");
    out = replace_all_matches(sensitive_url_parameter_pattern(), out, "\\1[REDACTED]");
    out = replace_all_matches(bearer_pattern(), out, "Bearer [REDACTED]");
    out = replace_all_matches(sk_key_pattern(), out, "[REDACTED]");
    return replace_all_matches(jwt_pattern(), out, "[REDACTED]");
}

std::string redact_credential_shapes(std::string_view text) {
    return redact_credential_shaped_tokens(redact_named_credential_shapes(text));
}

std::string redact_text_or_json(std::string_view text) {
    const auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return {};
    const char first = trimmed.front();
    if ((first == '{' || first == '[') && json_nesting_depth(trimmed) <= max_redacted_json_depth) {
        auto parsed = nlohmann::json::parse(trimmed, nullptr, false);
        if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) {
            try {
                return redact_json_value(parsed, std::nullopt)
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            } catch (const std::exception&) {
            }
        }
    }
    return redact_credential_shapes(trimmed);
}

std::string collapse_white_space(std::string_view text) {
    const auto signed_urls_removed = replace_all_matches(signed_url_pattern(), text, "[REDACTED_URL]");
    return collapse_unicode_white_space(trim_unicode_whitespace(signed_urls_removed));
}

std::string redact_memory_text(std::string_view text, std::size_t max_chars) {
    auto collapsed = collapse_white_space(redact_text_or_json(text));
    if (count_unicode_scalars(collapsed) <= max_chars) return collapsed;
    return limit_card_characters(collapsed, max_chars);
}

std::string redact_memory_text_prefix(std::string_view text, std::size_t max_chars) {
    const auto collapsed = collapse_white_space(redact_text_or_json(text));
    return std::string(utf8_prefix_scalars(collapsed, max_chars));
}

}  // namespace reference

void expect_as_before(std::string_view text) {
    SCOPED_TRACE(std::string(text.substr(0, 200)));
    EXPECT_EQ(redact_named_credential_shapes(text), reference::redact_named_credential_shapes(text));
    EXPECT_EQ(redact_credential_shapes(text), reference::redact_credential_shapes(text));
    EXPECT_EQ(redact_text_or_json(text), reference::redact_text_or_json(text));
    for (const std::size_t max_chars : {std::size_t{0}, std::size_t{1}, std::size_t{120}, std::size_t{420},
                                        text.size() + 1}) {
        EXPECT_EQ(redact_memory_text(text, max_chars), reference::redact_memory_text(text, max_chars)) << max_chars;
        EXPECT_EQ(redact_memory_text_prefix(text, max_chars), reference::redact_memory_text_prefix(text, max_chars))
            << max_chars;
    }
}

// Secrets at the very start and end, touching each other, split by white
// space and line ends, beside multi-byte text, and one shape's output feeding
// the next shape's pattern.
constexpr std::array<std::string_view, 32> fragments = {
    "password: hunter2",
    "token=abc123",
    "api_key = 'xyz987'",
    "Authorization: Bearer abcdefghijklmnop.qrstuvwx",
    "bearer abc.def-ghi==",
    "my secret is opensesame",
    "setup code 4455-6677",
    "sk-proj-abcdEFGH1234",
    "sk-short",
    "aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc",
    "ghp_aB3dE5gH7jK9mN1pQ3sT5vW7",
    "dGhpcyBpcyBhIGJhc2U2NCBzZWNyZXQ=",
    "(\"aB3dE5gH7jK9mN1pQ3sT5vW7xY\")",
    "https://x.test/file?sig=abc&x=1",
    "https://x.test/plain/path",
    "?token=zzz&code=123#frag",
    "password:\n\thunter2",
    "token\u00a0=\u00a0nbsp",
    "Caf\u00e9 \u00e9token=\u00e9\u00e9",
    "\u2028line\u2029separators\u3000ideographic",
    "\xff\xfe broken bytes \xc3",
    "plain words that stay",
    "  leading and trailing  ",
    "{\"password\":\"p\",\"note\":\"token=abc\",\"hash\":\"aB3dE5gH7jK9mN1pQ3sT5vW7\"}",
    "[1,\"secret: abc\",{\"u\":\"https://x.test/a?b=1\"}]",
    "{not json password=x",
    "a/b\\c/aB3dE5gH7jK9mN1pQ3sT5vW7/d",
    "private-key: -----BEGIN",
    "refresh_token=",
    "=",
    "",
    "\u2026 ellipsis. Sentence! Question? end",
};

TEST(MemoryTextRedactionReference, EveryFragmentAndEveryPairAsBefore) {
    for (const auto fragment : fragments) expect_as_before(fragment);
    for (const auto first : fragments)
        for (const auto second : fragments)
            for (const std::string_view between : {"", " ", "\n", "/"}) {
                std::string text(first);
                text += between;
                text += second;
                expect_as_before(text);
            }
}

// Replacements that make the text more than twice as long, so a pass outgrows
// the room its buffer was given.
TEST(MemoryTextRedactionReference, OutputLongerThanTheInputAsBefore) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "token=x ";
    expect_as_before(text);
    std::string bearers;
    for (int i = 0; i < 500; ++i) bearers += "bearer abcdefgh ";
    expect_as_before(bearers);
}

TEST(MemoryTextRedactionReference, LongProseAsBefore) {
    std::string text;
    for (std::size_t index = 0; text.size() < 300 * 1024; ++index) {
        text += fragments[(index * 7) % fragments.size()];
        text += index % 5 == 0 ? "\n" : " ";
    }
    for (const std::size_t size : {std::size_t{64 * 1024}, std::size_t{256 * 1024}, text.size()}) {
        const std::string_view part = std::string_view(text).substr(0, size);
        EXPECT_EQ(redact_memory_text(part, part.size()), reference::redact_memory_text(part, part.size())) << size;
        EXPECT_EQ(redact_memory_text(part, 420), reference::redact_memory_text(part, 420)) << size;
    }
}

}  // namespace
}  // namespace orvel
