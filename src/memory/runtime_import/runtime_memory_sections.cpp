/*
 * Cuts imported text into sections of bounded size and screens a section for content that looks
 * like a credential. Splitting first turns line breaks into '\n', then closes a section at a level
 * one or two heading or when the next line would make it too long. Screening goes from the whole
 * section to single lines: control characters, then token and key shapes, then the line rules,
 * ending with an entropy estimate. The first rule that matches supplies the reason, and no value
 * means that none matched. The compiled patterns are shared by all calls and do not change after
 * their first use.
 */
#include "memory/runtime_import/runtime_memory_sections.h"

#include <array>
#include <memory>

#include <re2/re2.h>

#include "core/text.h"
#include "memory/node/memory_detection_patterns.h"

namespace orvel {
namespace {

constexpr std::size_t runtime_section_line_bytes = 16000;
// The same minimum as in the entropy_token pattern. It is tested again because trimming can
// shorten a match: 23 letters and a full stop match as 24 bytes but leave 23.
constexpr std::size_t entropy_token_min_bytes = 24;

// The reason views a string literal, so it stays valid after the screening returns.
struct RuntimeSectionPattern {
    std::unique_ptr<const re2::RE2> pattern;
    std::string_view reason;
};

// "\s" and "\S" as Unicode white space: a no-break or ideographic space between a
// keyword and its value must not let the value through.
std::unique_ptr<const re2::RE2> compile_runtime_pattern(std::string_view text) {
    return std::make_unique<const re2::RE2>(unicode_pattern_text(text));
}

// Tried on the whole trimmed section, in order.
const std::array<RuntimeSectionPattern, 4>& runtime_section_patterns() {
    // Compiled once, on the first call; C++ makes the initialisation of a local static safe
    // between threads.
    static const std::array<RuntimeSectionPattern, 4> patterns = {
        RuntimeSectionPattern{compile_runtime_pattern(R"((?i)-----BEGIN(?: [A-Z0-9]+)* PRIVATE KEY-----)"),
                              "private key material"},
        RuntimeSectionPattern{compile_runtime_pattern(R"((?i)https?://[^\s/@:]+:[^\s/@]+@)"), "credential-bearing URL"},
        RuntimeSectionPattern{
            compile_runtime_pattern(
                R"(\b(?:sk-[A-Za-z0-9_-]{12,}|gh[pousr]_[A-Za-z0-9_]{20,}|github_pat_[A-Za-z0-9_]{20,})"
                R"(|xox[a-z]-[A-Za-z0-9-]{12,}|AKIA[A-Z0-9]{16})"
                R"(|eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})\b)"),
            "known token shape"},
        RuntimeSectionPattern{compile_runtime_pattern(R"((?i)Bearer\s+[A-Za-z0-9._~+/=-]{12,})"),
                              "authorization bearer value"}};
    return patterns;
}

// Filled by position in runtime_line_patterns. All fields have the same type, so a changed order
// would still compile but would swap the rules.
struct RuntimeLinePatterns {
    std::unique_ptr<const re2::RE2> secret_assignment;
    std::unique_ptr<const re2::RE2> sensitive_value;
    std::unique_ptr<const re2::RE2> hex_shape;
    std::unique_ptr<const re2::RE2> hash_proof;
    std::unique_ptr<const re2::RE2> sensitive_language;
    std::unique_ptr<const re2::RE2> entropy_token;
};

const RuntimeLinePatterns& runtime_line_patterns() {
    static const RuntimeLinePatterns patterns{
        compile_runtime_pattern(
            R"((?i)\b(api[_ -]?key|token|access[_ -]?token|refresh[_ -]?token|auth(?:orization)?[_ -]?token)"
            R"(|authorization|bridge[_ -]?token|password|passwd|passphrase|secret|client[_ -]?secret)"
            R"(|private[_ -]?key|credential|cookie|set-cookie|session[_ -]?key|seed|seed[_ -]?phrase|mnemonic))"
            R"(\b\s*[:=]\s*\S+)"),
        compile_runtime_pattern(
            R"((?i)\b(token|secret|authorization|passphrase|password|cookie|seed|mnemonic|credential)"
            R"(|api[_ -]?key|private[_ -]?key)\b\s+(?:is\s+|value\s+|bearer\s+)?["']?[A-Za-z0-9_+./=-]{8,})"),
        compile_runtime_pattern(R"((?i)\b(?:0x)?[0-9a-f]{24,}\b)"),
        // The verbose flag of the original form is dropped: the pattern holds no literal space or '#'.
        compile_runtime_pattern(
            R"((?i)^\s*(?:[-*]\s+)?(?:commit\s*(?::|=|\s)\s*[0-9a-f]{40}|sha(?:-?1)?\s*(?::|=|\s)\s*[0-9a-f]{40})"
            R"(|sha-?256\s*(?::|=|\s)\s*[0-9a-f]{64}|checksum\s*(?::|=|\s)\s*[0-9a-f]{64})"
            R"(|artifact[\s_-]+hash\s*(?::|=|\s)\s*[0-9a-f]{64})\s*$)"),
        compile_runtime_pattern(
            R"((?i)\b(token|secret|authorization|passphrase|password|cookie|seed|mnemonic|credential)"
            R"(|api[_ -]?key|private[_ -]?key)\b)"),
        compile_runtime_pattern(R"(([A-Za-z0-9_+./=-]{24,}))")};
    return patterns;
}

// Finds the pattern anywhere in the text; a rule that must cover a whole line carries its own ^
// and $.
bool runtime_pattern_found(const re2::RE2& pattern, std::string_view text) {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

bool has_control_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Tab, line feed and carriage return are ordinary text and pass.
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return true;
        if (byte == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Of these, only the full stop can occur in a token matched by entropy_token.
bool is_entropy_edge_character(char c) {
    return std::string_view(".,;:'\"()[]{}<>").find(c) != std::string_view::npos;
}

// Estimates whether a token looks random, from its length, the kinds of characters in it and how
// many different ones it has.
bool is_entropy_shaped(std::string_view token) {
    while (!token.empty() && is_entropy_edge_character(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_entropy_edge_character(token.back())) token.remove_suffix(1);
    if (token.size() < entropy_token_min_bytes) return false;
    bool lower = false, upper = false, digit = false, symbol = false, only_hex = true;
    std::array<bool, 256> seen{};
    std::size_t distinct = 0;
    for (char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        if (!seen[byte]) {
            seen[byte] = true;
            ++distinct;
        }
        lower = lower || (c >= 'a' && c <= 'z');
        upper = upper || (c >= 'A' && c <= 'Z');
        digit = digit || (c >= '0' && c <= '9');
        symbol = symbol || std::string_view("+-./=_").find(c) != std::string_view::npos;
        only_hex = only_hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    // Purely hexadecimal tokens belong to the hex rule, which lets labelled hashes through.
    // Judging them here could refuse such a hash after all.
    if (only_hex) return false;
    const int classes = int(lower) + int(upper) + int(digit) + int(symbol);
    // Three kinds of characters are enough from 24 bytes, two only from 40.
    // "docs/guides/getting-started" has 27 bytes of lower case and symbols, two kinds, and is not
    // reported.
    if (!(classes > 2 || (classes == 2 && token.size() >= 40))) return false;
    // At least 30 percent of the bytes must be different, with the division rounding down: in 24
    // bytes, 7 distinct ones give 29 and fail, 8 give 33 and pass.
    return distinct * 100 / token.size() > 29;
}

// The rules run from specific to general, so the reason names the most telling one: "token: abc"
// is an assignment however short its value.
std::optional<std::string_view> screen_runtime_memory_line(std::string_view line) {
    const auto& patterns = runtime_line_patterns();
    if (runtime_pattern_found(*patterns.secret_assignment, line)) return "credential-like assignment";
    if (runtime_pattern_found(*patterns.sensitive_value, line))
        return "generic credential language with a possible value";
    // A line such as "commit: " followed by 40 hex digits passes, because hash_proof must match
    // the whole line. With other words before it, the same hash is refused.
    if (runtime_pattern_found(*patterns.hex_shape, line) && !runtime_pattern_found(*patterns.hash_proof, line))
        return "unlabeled or malformed hexadecimal credential shape";
    // Changes only the wording of the reason. A sensitive word alone does not refuse a line.
    const bool sensitive_language = runtime_pattern_found(*patterns.sensitive_language, line);
    re2::StringPiece rest(line.data(), line.size());
    re2::StringPiece token;
    // Each match is consumed from rest, so a later token is still examined when an earlier one is
    // harmless.
    while (re2::RE2::FindAndConsume(&rest, *patterns.entropy_token, &token)) {
        if (is_entropy_shaped(std::string_view(token.data(), token.size())))
            return sensitive_language ? "sensitive language with entropy-shaped value" : "entropy-shaped value";
    }
    return std::nullopt;
}

}  // namespace

std::string normalize_import_line_breaks_cr(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c == '\r') c = '\n';
    return out;
}

std::string normalize_import_line_breaks(std::string_view text) {
    std::string pairs;
    pairs.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The '\r' of a pair is dropped before single ones are converted; otherwise "\r\n" would
        // become two breaks. "a\r\r\nb" gives "a\n\nb".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        pairs.push_back(text[i]);
    }
    return normalize_import_line_breaks_cr(pairs);
}

// Returns at most limit sections in text order. Blank stretches are not counted as sections, and
// stopped_at_limit is set only when text that is not blank remains.
RuntimeMemorySections split_runtime_memory_sections(std::string_view text, std::size_t limit) {
    RuntimeMemorySections out;
    if (limit == 0) {
        out.stopped_at_limit = !trim_unicode_whitespace(text).empty();
        return out;
    }
    const auto normalized = normalize_import_line_breaks(text);
    std::string current;
    // False once the limit is reached with more text to close.
    const auto close = [&]() {
        // Blank text is neither stored nor cleared, so it stays at the front of the next section.
        if (trim_unicode_whitespace(current).empty()) return true;
        if (out.sections.size() == limit) {
            out.stopped_at_limit = true;
            return false;
        }
        out.sections.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is emptied before lines are appended
        // again.
        current.clear();
        return true;
    };
    std::size_t position = 0;
    while (position < normalized.size()) {
        const auto end = normalized.find('\n', position);
        std::string_view line(normalized.data() + position,
                              (end == std::string::npos ? normalized.size() : end) - position);
        position = end == std::string::npos ? normalized.size() : end + 1;
        // Deeper headings such as "### " stay inside the current section.
        const bool heading = line.starts_with("# ") || line.starts_with("## ");
        if (heading && !close()) return out;
        // Closes before appending: 9,000 bytes held and a line of 7,000 reach 16,000 and start a
        // new section, while a line of 6,999 still fits together with its '\n'.
        if (line.size() + current.size() >= runtime_section_line_bytes && !close()) return out;
        // A single line above the limit is shortened to a UTF-8 prefix, and the rest of that line
        // is not kept.
        if (line.size() > runtime_section_line_bytes) line = utf8_prefix_within_bytes(line, runtime_section_line_bytes);
        current.append(line);
        current.push_back('\n');
    }
    // Stores the last section, which no heading follows. The result can be ignored because the
    // limit is already noted in out.
    close();
    return out;
}

std::optional<std::string_view> screen_runtime_memory_section(std::string_view trimmed_section) {
    if (has_control_characters(trimmed_section)) return "control characters";
    // These run on the whole section because white space in a pattern may span a line break, as
    // with "Bearer" on one line and its value on the next.
    for (const auto& rule : runtime_section_patterns())
        if (runtime_pattern_found(*rule.pattern, trimmed_section)) return rule.reason;
    std::size_t position = 0;
    // With <=, an empty section or an empty last line is screened as one empty line; the break
    // then ends the loop.
    while (position <= trimmed_section.size()) {
        const auto end = trimmed_section.find('\n', position);
        const auto line = trimmed_section.substr(position, end == std::string_view::npos ? std::string_view::npos
                                                                                          : end - position);
        if (const auto reason = screen_runtime_memory_line(line)) return reason;
        if (end == std::string_view::npos) break;
        position = end + 1;
    }
    return std::nullopt;
}

// Lower bounds are inclusive: 1,023 bytes are "under_1_kib", 1,024 are "1_to_4_kib" and 4,096 are
// "4_to_16_kib". The last bucket has no upper test and relies on the section limit.
std::string_view runtime_memory_size_bucket(std::size_t bytes) {
    if (bytes < 1024) return "under_1_kib";
    if (bytes < 4096) return "1_to_4_kib";
    return "4_to_16_kib";
}

}  // namespace orvel
