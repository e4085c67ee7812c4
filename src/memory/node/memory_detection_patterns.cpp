/*
 * Turns a fixed set of expressions into shared RE2 objects and uses them to judge and reduce
 * memory text. Each expression passes through unicode_pattern_text and then compile_named_pattern,
 * which aborts on a bad one, so callers hold references that need no error check.
 * classify_sensitive_memory_text is the widest check: it falls through to contains_secret_marker,
 * which tries label, key, bearer and assignment patterns and lastly scans the text piece by piece
 * for credential-shaped tokens. The compiled objects are function-local statics, the only state
 * kept here, and do not change once built.
 */
#include "memory/node/memory_detection_patterns.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"

namespace orvel {

namespace {

// Unicode White_Space, spelled for a bracket class.
constexpr std::string_view unicode_space_members = "\\t-\\r\\x{85}\\p{Z}";

// RE2's own logging is off because a failure is reported here, under the pattern's name, before
// the process aborts. The result is therefore never null and never a pattern that failed to
// compile.
std::unique_ptr<const re2::RE2> compile_named_pattern(const char* name, std::string_view text) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_unique<const re2::RE2>(unicode_pattern_text(text), options);
    if (!compiled->ok()) {
        std::fprintf(stderr, "valid %s\n", name);
        std::abort();
    }
    return compiled;
}

// The provider secret-key form: "sk-", an optional "proj-" marker, then the key.
#define ORVEL_SK_KEY_FORM R"(\bsk-(?:proj-)?[A-Za-z0-9_\-]{8,}\b)"
// The outer parentheses are the only capture, so group 1 holds the whole name: a word of 1 to 41
// characters that starts with a letter, and at most one more such word. A capture added inside, or
// before this piece in a pattern, would shift the group that readers of the lists rely on.
#define ORVEL_NAME_WORDS R"(([A-Za-z][A-Za-z.'-]{0,40}(?:\s+[A-Za-z][A-Za-z.'-]{0,40})?))"

// Defines an accessor whose static is initialised on the first call, once even when several
// threads arrive together. "#name" puts the accessor's name into the abort message.
#define ORVEL_NAMED_PATTERN(name, text)                                   \
    const re2::RE2& name() {                                              \
        static const auto compiled = compile_named_pattern(#name, text);  \
        return *compiled;                                                 \
    }

}  // namespace

// One pass that remembers whether it is inside a bracket class, because a space class needs its
// own brackets outside and bare members inside. "\s+" becomes "[\t-\r\x{85}\p{Z}]+", while
// "[,\s]+" becomes "[,\t-\r\x{85}\p{Z}]+".
std::string unicode_pattern_text(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 32);
    bool in_class = false;
    std::size_t class_start = 0;  // index in `pattern` just after "[" or "[^"
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        const char c = pattern[at];
        // An escape is consumed as a pair, so "\[" does not open a class and an escaped backslash
        // followed by "s" is not misread as "\s". A lone backslash at the end fails the length
        // test and is copied as it is.
        if (c == '\\' && at + 1 < pattern.size()) {
            const char next = pattern[++at];
            if (next == 's') {
                if (in_class) out += unicode_space_members;
                else out += "[" + std::string(unicode_space_members) + "]";
            } else if (next == 'S' && !in_class) {
                // Only outside a class: a complement cannot be spelled as a list of members, so
                // "\S" between brackets takes the last branch and stays as written.
                out += "[^" + std::string(unicode_space_members) + "]";
            } else if (next == 'd') {
                // "\p{Nd}" is valid both inside and outside brackets, so this case needs no
                // in_class test.
                out += "\\p{Nd}";
            } else {
                out += c;
                out += next;
            }
            continue;
        }
        // A "[" met inside a class is an ordinary member; it does not nest and must not reset
        // class_start.
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            if (at + 1 < pattern.size() && pattern[at + 1] == '^') out += pattern[++at];
            // Set after a possible "^" has been copied, so the test on "]" below works for both
            // forms. In "[]a]" class_start is 1: the "]" at 1 is a member and the one at 3 closes
            // the class.
            class_start = at + 1;
            continue;
        }
        // A "]" right after the opening bracket is a member, not the end.
        if (in_class && c == ']' && at != class_start) in_class = false;
        out += c;
    }
    return out;
}

// Group numbers are part of each pattern's contract, since a rewrite can put groups back. In
// assignment_pattern "token: abc" gives "token" as group 1 and ": " as group 2, so a rewrite can
// keep both and replace only the value. The two key patterns list lower-case letters only and need
// text that is already lowered; their "+" turns a whole run of other characters into one match.
ORVEL_NAMED_PATTERN(whitespace_pattern, R"(\s+)")
ORVEL_NAMED_PATTERN(signed_url_pattern, R"(https?://\S+\?\S+)")
ORVEL_NAMED_PATTERN(key_pattern, R"([^a-z0-9_\-]+)")
ORVEL_NAMED_PATTERN(analyzer_key_pattern, R"([^a-z0-9_.:\-]+)")
ORVEL_NAMED_PATTERN(name_cleanup_pattern, R"([^A-Za-z.'\-\s])")
ORVEL_NAMED_PATTERN(sk_key_pattern, ORVEL_SK_KEY_FORM)
ORVEL_NAMED_PATTERN(bearer_pattern, R"((?i)\bbearer\s+[A-Za-z0-9._~+/\-]+=*)")
ORVEL_NAMED_PATTERN(bearer_token_pattern, R"((?i)\bbearer\s+[A-Za-z0-9._-]{8,})")
ORVEL_NAMED_PATTERN(jwt_pattern, R"(\b[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}\b)")
ORVEL_NAMED_PATTERN(
    assignment_pattern,
    R"((?i)\b(api[_-]?key|access[_-]?token|refresh[_-]?token|oauth[_-]?token|session[_-]?token|token|authorization|pairing[_-]?code|setup[_-]?code|password|secret|private[_-]?key)\b(\s*[:=]\s*)["']?[^"',\s}]+)")
ORVEL_NAMED_PATTERN(
    sensitive_url_parameter_pattern,
    R"((?i)([?&](?:sig|signature|api[_-]?key|access[_-]?token|token|auth|authorization|code|secret)=)[^&#\s]+)")
ORVEL_NAMED_PATTERN(
    credential_label_pattern,
    R"((?i)\b(api[_ -]?key|access[_ -]?token|refresh[_ -]?token|oauth[_ -]?token|bearer[_ -]?token|secret[_ -]?key|private[_ -]?key|client[_ -]?secret|setup[_ -]?code|pairing[_ -]?code)\b)")
ORVEL_NAMED_PATTERN(credential_assignment_pattern,
                    R"((?i)\b(password|passwd|pwd|api[_ -]?key|secret|token|auth)\b\s*[:=]\s*\S{4,})")
ORVEL_NAMED_PATTERN(entropy_token_pattern, R"(^[A-Za-z0-9+_=-]+$)")
ORVEL_NAMED_PATTERN(
    secret_pattern,
    R"((?i)\b(api[_-]?key|access[_-]?token|refresh[_-]?token|oauth[_-]?token|token|authorization|bearer|password|secret|setup[_-]?code|pairing[_-]?code|private[_-]?key)\b|)" ORVEL_SK_KEY_FORM)
ORVEL_NAMED_PATTERN(
    sensitive_category_pattern,
    R"((?i)\b(ssn|social security|medical|health|diagnosed|diagnosis|medication|lawyer|lawsuit|criminal|arrested|felony|political|religion|religious|christian|muslim|jewish|democrat|republican|vote|voting|precise address|home address|i live at)\b)")
ORVEL_NAMED_PATTERN(report_marker_pattern,
                    R"((?i)(#{2,}|`{3,}|~{3,}|\|| preview published|preview published|reason\s*=|\bhttps?://|\br=\d))")
ORVEL_NAMED_PATTERN(echo_marker_pattern, R"((?i)(\(from |; high confidence\)|orvel node))")
ORVEL_NAMED_PATTERN(
    external_identity_claim_pattern,
    R"((?i)\b(my name is|call me|i am called|i'?m called|preferred name is|the name is|refer to me as|your name is)\b)")
ORVEL_NAMED_PATTERN(
    tier2_identity_claim_pattern,
    R"((?i)\b(my name is|call me|i am called|i'?m called|preferred name is|the name is|refer to me as|your name is|the user'?s name is|user is named)\b)")
ORVEL_NAMED_PATTERN(non_identity_chars_pattern, R"([^a-z0-9' ])")
ORVEL_NAMED_PATTERN(direct_address_pattern,
                    R"((?i)^(?:(?:hey|hi|hello|yo|ok|okay)[,\s]+)?(?:quarn|tosk|kesh|orvel|ombrel)?[,.;:!?\s]*(.+)$)")
ORVEL_NAMED_PATTERN(
    family_relationship_pattern,
    R"((?i)\bmy\s+(dad|father|mom|mother|parent|wife|husband|partner|son|daughter|brother|sister|grandfather|grandmother|grandpa|grandma)(?:'s|s)?\s+name\s+is\s+([A-Za-z][A-Za-z '\-]{0,60})(?:[.!?]|$))")
ORVEL_NAMED_PATTERN(self_email_pattern,
                    R"((?i)\bmy\s+(?:email|e-mail)\s+(?:is|=)\s+([A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,})\b)")
ORVEL_NAMED_PATTERN(friend_name_pattern,
                    R"((?i)\bmy\s+friend(?:'s|s)?\s+name\s+is\s+([A-Za-z][A-Za-z .'\-]{0,60})(?:[.!?]|$))")
ORVEL_NAMED_PATTERN(goal_pattern, R"((?i)\bmy\s+(?:goal|objective)\s+(?:is|=)\s+([^.!?\n]{2,120})(?:[.!?]|$))")
ORVEL_NAMED_PATTERN(task_pattern,
                    R"((?i)\bmy\s+(?:task|next task|todo|to do)\s+(?:is|=)\s+([^.!?\n]{2,120})(?:[.!?]|$))")
ORVEL_NAMED_PATTERN(
    issue_goal_pattern,
    R"((?i)\bi\s+(?:really\s+)?need\s+to\s+((?:fix|improve|change|resolve)\s+[^.!?\n]{2,150})(?:[.!?]|$))")
ORVEL_NAMED_PATTERN(
    operational_noise_pattern,
    R"((?i)\b(generated image|gpt-image|image generation|tool transparency|active thinking|bridge progress|bridge request|bridge seat|bridge seats|bridge topology|external bridge|durable bridge|runtime event|runtime status|runtime tool[-_\s]?send|tool[-_\s]?send|tool[-_\s]?call|codex work order|work order drafted|request accepted|final reply received|proof posted|task completed|failed action|old failed action|provider compute|memory injection trace|context card injected|status payload|debug payload|bridge payload)\b)")
ORVEL_NAMED_PATTERN(
    operational_subject_pattern,
    R"((?i)\b(bridge|topology|runtime|tool[-_\s]?send|tool[-_\s]?call|work order|operational|routing|route|seat|seats|pairing|adapter|queue|daemon|heartbeat|failure|failed action)\b)")
ORVEL_NAMED_PATTERN(
    credential_phrase_pattern,
    R"((?i)\b(api[ _-]?key|access[ _-]?token|refresh[ _-]?token|oauth[ _-]?token|session[ _-]?token|pairing[ _-]?code|setup[ _-]?code|password|secret|private[ _-]?key)\b(\s+(?:is\s+)?)["']?[^"',\s}:=][^"',\s}]*)")

CompiledPatternList compile_pattern_list(const std::vector<std::string_view>& texts) {
    CompiledPatternList out;
    out.reserve(texts.size());
    for (const auto text : texts) out.push_back(compile_named_pattern("pattern list", text));
    return out;
}

// Both entries are anchored at each end, so the whole text must be the correction. "my name is Ann
// Lee, not Anna" gives "Ann Lee"; a plain "my name is Ann Lee" matches neither entry and belongs
// to self_introduction_patterns.
const CompiledPatternList& name_correction_patterns() {
    static const CompiledPatternList list = compile_pattern_list({
        R"((?i)^my name is\s+)" ORVEL_NAME_WORDS
        R"(,\s*not\s+[A-Za-z][A-Za-z.'-]{0,40}(?:\s+[A-Za-z][A-Za-z.'-]{0,40})?\.?$)",
        R"((?i)^correction:\s*my name is\s+)" ORVEL_NAME_WORDS R"(\.?$)",
    });
    return list;
}

// The comma is optional but the space is not: "no it's Ann" and "No, its Ann" both give "Ann".
// Text that does not open with "no" is left alone.
const CompiledPatternList& no_its_correction_patterns() {
    static const CompiledPatternList list =
        compile_pattern_list({R"((?i)^no,?\s+(?:it is|it's|its)\s+)" ORVEL_NAME_WORDS R"(\.?$)"});
    return list;
}

const CompiledPatternList& self_introduction_patterns() {
    static const CompiledPatternList list = compile_pattern_list({
        R"((?i)^i[' ]?m\s+)" ORVEL_NAME_WORDS R"(\.?$)",
        R"((?i)^i am\s+)" ORVEL_NAME_WORDS R"(\.?$)",
        R"((?i)^im\s+)" ORVEL_NAME_WORDS R"(\.?$)",
        R"((?i)^my name is\s+)" ORVEL_NAME_WORDS R"(\.?$)",
        R"((?i)^call me\s+)" ORVEL_NAME_WORDS R"(\.?$)",
    });
    return list;
}

// The search is unanchored, so patterns that must cover the whole text carry their own "^" and
// "$".
bool pattern_found(const re2::RE2& pattern, std::string_view text) {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// In the rewrite a backslash is special: "\1" inserts a group, and a literal backslash has to be
// doubled.
std::string replace_all_matches(const re2::RE2& pattern, std::string_view text, std::string_view rewrite) {
    std::string out(text);
    re2::RE2::GlobalReplace(&out, pattern, re2::StringPiece(rewrite.data(), rewrite.size()));
    return out;
}

// The text must not be a view into out: an append may move out's buffer while text and the groups
// still point at the old one.
void append_with_matches_replaced(const re2::RE2& pattern, std::string_view text, std::string_view rewrite,
                                  std::string& out) {
    // The search and the steps of RE2's own global replace, writing into the
    // caller's buffer instead of a fresh copy of the text per call.
    const re2::StringPiece rewrite_piece(rewrite.data(), rewrite.size());
    std::array<re2::StringPiece, 10> groups;
    // Asks only for the groups the rewrite names, plus the whole match in slot 0: a rewrite using
    // "\1" needs two. Ten slots suffice because a rewrite can name no group above "\9".
    const int group_count = std::min<int>(1 + re2::RE2::MaxSubmatch(rewrite_piece), groups.size());
    const re2::StringPiece whole(text.data(), text.size());
    // Everything before this offset has already been written to out. With pattern "x*", rewrite
    // "-" and text "ab", the loop replaces the empty match at 0, steps over "a", replaces at 1,
    // steps over "b", replaces at 2 and stops, giving "-a-b-".
    std::size_t at = 0;
    std::optional<std::size_t> last_end;
    while (at <= text.size() &&
           pattern.Match(whole, at, text.size(), re2::RE2::UNANCHORED, groups.data(), group_count)) {
        // The groups are views into text, so subtracting pointers gives the match's offset. The
        // search gets the whole text and a start offset, not a shortened copy, so "\b" and "^"
        // still see what precedes it.
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        out.append(text.substr(at, start - at));
        if (groups[0].empty() && last_end == start) {
            // No empty match right where the last one ended: step over a character.
            if (at == text.size()) break;
            // Copies a whole character rather than a byte, so that the next search does not start
            // within a multi-byte sequence.
            const auto step = utf8::decode_at(text, at).length;
            out.append(text.substr(at, step));
            at += step;
            continue;
        }
        pattern.Rewrite(&out, rewrite_piece, groups.data(), group_count);
        at = start + groups[0].size();
        last_end = at;
    }
    if (at < text.size()) out.append(text.substr(at));
}

// The secret test comes first, so text that fits both gets the stricter label: "my health app
// password" is secret_or_credential. The word "password" alone is enough here, with no value after
// it.
std::optional<std::string_view> classify_sensitive_memory_text(std::string_view text) {
    if (pattern_found(secret_pattern(), text) || contains_secret_marker(text)) return secret_or_credential_category;
    if (pattern_found(sensitive_category_pattern(), text)) return sensitive_profile_category;
    return std::nullopt;
}

bool is_credential_shaped_token(std::string_view token) {
    if (token.size() < 24) return false;
    if (!re2::RE2::FullMatch(re2::StringPiece(token.data(), token.size()), entropy_token_pattern())) return false;
    bool upper = false, lower = false, digit = false;
    for (const char c : token) {
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
        digit = digit || (c >= '0' && c <= '9');
    }
    // A lower-case hex digest has no upper-case letter and so does not count. The length test
    // above guarantees that back() has a character to read.
    return (upper && lower && digit) || token.back() == '=';
}

namespace {

bool is_token_separator(char c) { return c == ' ' || c == '/' || c == '\\'; }

// Lowering must come before the replacement, as the outside patterns treat capitals as foreign.
// "Preferred Name!" becomes "preferred_name_" and, once stripped, "preferred_name". Text with
// nothing to keep gives an empty key. The cut to the limit follows the stripping, so a shortened
// key may end in "_" or "-".
std::string canonical_key_with(std::string_view text, const re2::RE2& outside, std::size_t limit) {
    std::string key = replace_all_matches(outside, lower_ascii(text), "_");
    const auto first = key.find_first_not_of("_-");
    if (first == std::string::npos) return {};
    const auto last = key.find_last_not_of("_-");
    key = key.substr(first, last - first + 1);
    // Only ASCII is left, so bytes are characters.
    if (key.size() > limit) key.resize(limit);
    return key;
}

}  // namespace

// "=" is not among the stripped characters, because is_credential_shaped_token accepts a long
// token for its closing "=". A piece made only of wrapping gives an empty view at the piece's end,
// still inside the caller's buffer.
std::string_view credential_token_core(std::string_view piece) {
    constexpr std::string_view wrapping = "\"'()[]<>,.:;";
    const auto first = piece.find_first_not_of(wrapping);
    if (first == std::string_view::npos) return piece.substr(piece.size());
    const auto last = piece.find_last_not_of(wrapping);
    return piece.substr(first, last - first + 1);
}

// A label such as "api key" is enough alone, but an assignment needs at least four non-space
// characters after the sign: "password: abcd" counts here and "password: abc" does not.
bool contains_secret_marker(std::string_view text) {
    const auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return false;
    if (pattern_found(credential_label_pattern(), trimmed) || pattern_found(sk_key_pattern(), trimmed) ||
        pattern_found(bearer_token_pattern(), trimmed) || pattern_found(credential_assignment_pattern(), trimmed))
        return true;
    return contains_credential_shaped_token(trimmed);
}

// Walks the pieces between separators; end + 1 skips the separator, and after the last piece start
// passes text.size() and ends the loop. Doubled separators give empty pieces, which fail the
// length test.
bool contains_credential_shaped_token(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_token_separator(text[end])) ++end;
        if (is_credential_shaped_token(credential_token_core(text.substr(start, end - start)))) return true;
        start = end + 1;
    }
    return false;
}

std::string canonicalize_memory_fact_key(std::string_view text) { return canonical_key_with(text, key_pattern(), 64); }

// "Profile.Name: x" stays "profile.name:_x" here, while canonicalize_memory_fact_key makes it
// "profile_name_x". Only "_" and "-" are stripped, so a leading "." survives.
std::string canonicalize_analyzer_key(std::string_view text) {
    return canonical_key_with(text, analyzer_key_pattern(), 80);
}

std::string sha256_hex_of_text(std::string_view text) { return sha256_hex(text); }

}  // namespace orvel

#undef ORVEL_NAMED_PATTERN
#undef ORVEL_NAME_WORDS
#undef ORVEL_SK_KEY_FORM
