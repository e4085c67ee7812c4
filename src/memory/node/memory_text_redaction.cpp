/*
 * Removes credentials from text in a chain of replacement passes, then collapses white space and
 * cuts the result to a character budget. Text that parses as a JSON object or array is rebuilt
 * value by value, with member names deciding how strictly each value is treated; other text goes
 * through the credential shapes as a whole. RedactionPasses carries the text from pass to pass
 * between two buffers, one of them shared by the calls on a thread. Redaction comes before the
 * cut, so a credential lying across the limit is still seen whole.
 */
#include "memory/node/memory_text_redaction.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/text.h"
#include "core/utf8.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_text.h"

namespace orvel {

namespace {

// Compared with the whole normalized name. Normalizing drops hyphens but keeps underscores, which
// is why both "credentialid" and "credential_id" are listed.
constexpr std::array<std::string_view, 17> exempt_member_names = {
    "hash",          "scope",          "scopes",         "provider",      "createdat",    "updatedat",
    "created_at",    "updated_at",     "fingerprint",    "credentialid",  "credentialref", "credential_id",
    "providerlabel", "credential_ref", "provider_label", "credentialreference", "credential_reference"};

// Matched anywhere in the normalized name, so "accessToken" is caught by "token". A short fragment
// added here also masks every longer name that contains it.
constexpr std::array<std::string_view, 15> sensitive_name_fragments = {
    "apikey",       "api_key",    "token",         "secret", "password",   "credential",  "pairingcode", "pairing_code",
    "setupcode",    "setup_code", "authorization", "bearer", "privatekey", "private_key", "session"};

constexpr std::string_view ellipsis = "\u2026";

// Lower-cases ASCII letters and drops hyphens: "X-Api-Key" becomes "xapikey", which contains
// "apikey". Entries in both name tables must be written in this form or they can't match.
std::string normalized_member_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (c == '-') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

enum class MemberNameKind { plain, exempt, sensitive };

// The exempt names must be tested first: "credentialid" contains the fragment "credential" and
// would otherwise be classed as sensitive.
MemberNameKind classify_member_name(std::string_view name) {
    const auto normalized = normalized_member_name(name);
    for (const auto exempt : exempt_member_names)
        if (normalized == exempt) return MemberNameKind::exempt;
    for (const auto fragment : sensitive_name_fragments)
        if (normalized.find(fragment) != std::string::npos) return MemberNameKind::sensitive;
    return MemberNameKind::plain;
}

// Deepest nesting of arrays and objects, counted outside strings; stops
// counting once past the cap.
std::size_t json_nesting_depth(std::string_view text) {
    // Brackets are only counted, not paired, since the text may not be JSON at all; a closer at
    // depth 0 is ignored so the unsigned count can't wrap. For {"a":"[["} the result is 1, because
    // the brackets in the string don't count.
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
            // Returns at most one more than the cap, which is enough for the caller's comparison.
            if (deepest > max_redacted_json_depth) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

bool is_ascii_space_or_path_separator(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '/' || c == '\\'; }

// Whole tokens of the credential shape that detection already flags (long
// mixed-case keys, base64 secrets) that no named shape catches.
void append_with_credential_shaped_tokens_redacted(std::string_view text, std::string& out) {
    // Splits at white space, slashes and backslashes and copies each separator through, so text
    // without a credential comes out byte for byte. In "a/b" the pieces are "a" and "b"; start
    // then becomes 4, past the size of 3, and the loop ends.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_ascii_space_or_path_separator(text[end])) ++end;
        const auto piece = text.substr(start, end - start);
        const auto core = credential_token_core(piece);
        if (is_credential_shaped_token(core)) {
            // The core has to be a view into piece for this subtraction to be valid. The bytes
            // around it are kept, and only the core is replaced.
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
}

// A thread's scratch buffer for the passes, kept between calls; a buffer
// larger than this is given back after the call.
constexpr std::size_t max_kept_scratch_bytes = 1 << 20;

// The flag marks the buffer as taken, so a second RedactionPasses alive on the same thread uses
// its own buffer instead of overwriting text the first still reads.
struct RedactionScratch {
    std::string buffer;
    bool is_in_use = false;
};

// The passes of one redaction, each reading the text the last one wrote and
// writing into the other of two buffers: the result and the thread's scratch.
// A long text then costs only its result's allocation, rather than a fresh
// copy per pass, whose page faults made the time grow faster than the text.
class RedactionPasses {
public:
    // Until the first pass runs, text_ views the caller's bytes, so they must outlive this object.
    explicit RedactionPasses(std::string_view text) : text_(text) {
        static thread_local RedactionScratch thread_scratch;
        if (!thread_scratch.is_in_use) {
            scratch_ = &thread_scratch;
            scratch_->is_in_use = true;
        } else {
            scratch_ = &own_scratch_;
        }
        // Leaves room for placeholders longer than what they replace: 1600 bytes reserve 1764.
        // Longer output still fits, at the price of a reallocation.
        const auto room = text.size() + text.size() / 16 + 64;
        result_.reserve(room);
        scratch_->buffer.reserve(room);
    }
    ~RedactionPasses() {
        // Swapping with an empty string gives the memory back; clear() would normally keep the
        // capacity.
        if (scratch_->buffer.capacity() > max_kept_scratch_bytes) std::string().swap(scratch_->buffer);
        scratch_->is_in_use = false;
    }
    // A copy's text_ would still point into the original's buffers, and both destructors would
    // release the same scratch.
    RedactionPasses(const RedactionPasses&) = delete;
    RedactionPasses& operator=(const RedactionPasses&) = delete;

    std::string_view text() const { return text_; }
    // Continues from a part of the current text.
    void narrow_to(std::string_view part) { text_ = part; }

    // The first pass writes result_, the second the scratch, and so on in turn, so a pass never
    // writes the buffer it reads. The pass must only append to out, which arrives empty but with
    // its capacity kept.
    template <class Pass>
    void run(Pass&& pass) {
        auto& out = writes_result_ ? result_ : scratch_->buffer;
        out.clear();
        pass(text_, out);
        text_ = out;
        writes_result_ = !writes_result_;
    }
    void replace_matches(const re2::RE2& pattern, std::string_view rewrite) {
        run([&](std::string_view in, std::string& out) { append_with_matches_replaced(pattern, in, rewrite, out); });
    }

    // Hands over the final text and must be the last call, since text_ is not valid afterwards.
    // After an even number of passes the text is in the scratch and is swapped across; after an
    // odd number it is already in result_. A copy is made only when no pass ran or the text was
    // narrowed after the last one.
    std::string take() {
        const auto is_whole = [&](const std::string& buffer) {
            return text_.data() == buffer.data() && text_.size() == buffer.size();
        };
        if (is_whole(scratch_->buffer)) result_.swap(scratch_->buffer);
        else if (!is_whole(result_)) result_.assign(text_);
        return std::move(result_);
    }

private:
    RedactionScratch* scratch_ = nullptr;
    RedactionScratch own_scratch_;
    std::string result_;
    std::string_view text_;
    bool writes_result_ = true;
};

// Each pattern sees the output of the one before, so the order matters. The \1 and \2 in a rewrite
// put back the captured groups, so that part of the match stays readable beside the placeholder.
void run_named_credential_shapes(RedactionPasses& passes) {
    passes.replace_matches(assignment_pattern(), "\\1\\2[REDACTED]");
    passes.replace_matches(credential_phrase_pattern(), "\\1\\2[REDACTED]");
    passes.replace_matches(sensitive_url_parameter_pattern(), "\\1[REDACTED]");
    passes.replace_matches(bearer_pattern(), "Bearer [REDACTED]");
    passes.replace_matches(sk_key_pattern(), "[REDACTED]");
    passes.replace_matches(jwt_pattern(), "[REDACTED]");
}

void run_credential_shapes(RedactionPasses& passes) {
    run_named_credential_shapes(passes);
    passes.run(append_with_credential_shaped_tokens_redacted);
}

// An object or array document redacted member by member and written
// compactly; nothing when the text is no such document.
std::optional<std::string> redacted_json_document(std::string_view trimmed) {
    // Needs non-empty text, which redact_text_or_json checks first. Depth is measured before
    // parsing because redact_json_value calls itself once per level.
    const char first = trimmed.front();
    if ((first != '{' && first != '[') || json_nesting_depth(trimmed) > max_redacted_json_depth) return std::nullopt;
    // With exceptions turned off, malformed input comes back as a discarded value, so text such as
    // "[note] call back" falls through to the plain-text rules.
    auto parsed = nlohmann::json::parse(trimmed, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
    try {
        // Invalid UTF-8 is written as replacement characters instead of throwing.
        return redact_json_value(parsed, std::nullopt).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Not writable as JSON: redact as plain text instead.
        return std::nullopt;
    }
}

// redact_text_or_json, then signed URLs removed and white space collapsed.
std::string redacted_and_collapsed(std::string_view text) {
    const auto redacted = redact_text_or_json(text);
    if (redacted.empty()) return {};
    // The passes view redacted, so it must stay alive until take(). Two passes run here, so the
    // result ends in the scratch and is swapped out.
    RedactionPasses passes(redacted);
    passes.replace_matches(signed_url_pattern(), "[REDACTED_URL]");
    passes.narrow_to(trim_unicode_whitespace(passes.text()));
    passes.run(append_collapsed_unicode_white_space);
    return passes.take();
}

}  // namespace

std::string redact_named_credential_shapes(std::string_view text) {
    RedactionPasses passes(text);
    run_named_credential_shapes(passes);
    return passes.take();
}

std::string redact_credential_shapes(std::string_view text) {
    RedactionPasses passes(text);
    run_credential_shapes(passes);
    return passes.take();
}

// A sensitive name masks its whole value, objects and numbers included, without descending. Array
// elements are passed on without a name, so an exemption covers only a string held directly by the
// member: the strings in a "scopes" array get the full rules.
nlohmann::json redact_json_value(const nlohmann::json& value, std::optional<std::string_view> name) {
    const auto name_kind = name ? classify_member_name(*name) : MemberNameKind::plain;
    if (name_kind == MemberNameKind::sensitive) return "[REDACTED]";
    if (value.is_string()) {
        // Hashes, fingerprints and credential references are identifiers by
        // design: they keep their long tokens and lose only the named shapes.
        const auto& text = value.get_ref<const std::string&>();
        return name_kind == MemberNameKind::exempt ? redact_named_credential_shapes(text) : redact_credential_shapes(text);
    }
    if (value.is_array()) {
        auto out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(redact_json_value(element, std::nullopt));
        return out;
    }
    if (value.is_object()) {
        auto out = nlohmann::json::object();
        for (const auto& [member, member_value] : value.items()) out[member] = redact_json_value(member_value, member);
        return out;
    }
    return value;
}

// Trimming comes first because the JSON test looks at the first character. For example,
// {"password":"x"} becomes {"password":"[REDACTED]"}.
std::string redact_text_or_json(std::string_view text) {
    const auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return {};
    if (auto json = redacted_json_document(trimmed)) return std::move(*json);
    return redact_credential_shapes(trimmed);
}

std::string limit_card_characters(std::string_view text, std::size_t n) {
    std::vector<std::size_t> starts;  // byte offset of each scalar value
    // Stops after n + 1 offsets, enough to know the text is too long without decoding the rest.
    for (std::size_t at = 0; at < text.size() && starts.size() <= n; at += utf8::decode_at(text, at).length)
        starts.push_back(at);
    if (starts.size() <= n) return std::string(text);
    // There is no room for both text and an ellipsis: n of 0 gives an empty string, n of 1 the
    // first character alone.
    if (n <= 1) return std::string(text.substr(0, starts[n]));

    // One character is held back for the ellipsis. With n of 10, "Hello. World again" has the
    // prefix "Hello. Wo" and becomes "Hello.…", while "red green blue" has no sentence end and
    // becomes "red…".
    const auto prefix = text.substr(0, starts[n - 1]);
    std::string_view kept = prefix;
    bool cut = false;
    for (std::size_t index = n - 1; index-- > 0;) {
        // Looking at the first byte is enough, since the three marks are single bytes in UTF-8 and
        // no multi-byte character starts with one.
        const char c = prefix[starts[index]];
        if (c == '.' || c == '!' || c == '?') {
            kept = prefix.substr(0, starts[index] + 1);
            cut = true;
            break;
        }
    }
    if (!cut) {
        // Stops at index 1, because a cut at the first character would keep nothing.
        for (std::size_t index = n - 1; index-- > 1;) {
            if (is_unicode_white_space(utf8::decode_at(prefix, starts[index]).scalar)) {
                kept = prefix.substr(0, starts[index]);
                cut = true;
                break;
            }
        }
    }
    if (cut) {
        // Only trailing white space goes; leading white space stays.
        auto end = kept.size();
        while (end > 0) {
            const auto before = utf8::decode_before(kept, end);
            if (!is_unicode_white_space(before.scalar)) break;
            end -= before.length;
        }
        kept = kept.substr(0, end);
    }
    std::string out(kept);
    out += ellipsis;
    return out;
}

std::string redact_memory_text(std::string_view text, std::size_t max_chars) {
    auto collapsed = redacted_and_collapsed(text);
    if (count_unicode_scalars(collapsed) <= max_chars) return collapsed;
    return limit_card_characters(collapsed, max_chars);
}

std::string redact_memory_text_prefix(std::string_view text, std::size_t max_chars) {
    const auto collapsed = redacted_and_collapsed(text);
    return std::string(utf8_prefix_scalars(collapsed, max_chars));
}

}  // namespace orvel
