#pragma once
// The fixed regular expressions with which the memory node recognises secrets,
// sensitive topics, identity statements, goals, tasks and operational chatter,
// and the small classifiers and key canonicalisers built on them.
//
// Each pattern is compiled once per process on first use and shared read-only.
// The engine matches in linear time, so the patterns may run on untrusted text.
// "\s", "\S" and "\d" are rewritten to Unicode classes before compiling; "\b"
// stays the engine's ASCII word boundary, which only treats a keyword touching
// a non-ASCII letter ("étoken") as a word of its own, so it redacts and blocks
// more, never less.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace orvel {

// The pattern text with "\s", "\S" and "\d" spelled as Unicode classes (also
// inside bracket classes); every other construct unchanged.
std::string unicode_pattern_text(std::string_view pattern);

// The shared compiled patterns, by name.
const re2::RE2& whitespace_pattern();
const re2::RE2& signed_url_pattern();
const re2::RE2& key_pattern();
const re2::RE2& analyzer_key_pattern();
const re2::RE2& name_cleanup_pattern();
const re2::RE2& sk_key_pattern();
const re2::RE2& bearer_pattern();
const re2::RE2& bearer_token_pattern();
const re2::RE2& jwt_pattern();
const re2::RE2& assignment_pattern();
const re2::RE2& sensitive_url_parameter_pattern();
const re2::RE2& credential_label_pattern();
const re2::RE2& credential_assignment_pattern();
const re2::RE2& entropy_token_pattern();
const re2::RE2& secret_pattern();
const re2::RE2& sensitive_category_pattern();
const re2::RE2& report_marker_pattern();
const re2::RE2& echo_marker_pattern();
const re2::RE2& external_identity_claim_pattern();
const re2::RE2& tier2_identity_claim_pattern();
const re2::RE2& non_identity_chars_pattern();
const re2::RE2& direct_address_pattern();
const re2::RE2& family_relationship_pattern();
const re2::RE2& self_email_pattern();
const re2::RE2& friend_name_pattern();
const re2::RE2& goal_pattern();
const re2::RE2& task_pattern();
const re2::RE2& issue_goal_pattern();
const re2::RE2& operational_noise_pattern();
const re2::RE2& operational_subject_pattern();
const re2::RE2& credential_phrase_pattern();

using CompiledPatternList = std::vector<std::unique_ptr<const re2::RE2>>;
// Compiles each text in order.
CompiledPatternList compile_pattern_list(const std::vector<std::string_view>& texts);
// Group 1 of every entry is the name (one or two words).
const CompiledPatternList& name_correction_patterns();
const CompiledPatternList& no_its_correction_patterns();
const CompiledPatternList& self_introduction_patterns();

// Whether the pattern matches anywhere in the text.
bool pattern_found(const re2::RE2& pattern, std::string_view text);
// Every non-overlapping match replaced left to right ("\1" names group 1).
std::string replace_all_matches(const re2::RE2& pattern, std::string_view text, std::string_view rewrite);
// The same replacement appended to out, so a caller can reuse one buffer.
void append_with_matches_replaced(const re2::RE2& pattern, std::string_view text, std::string_view rewrite,
                                  std::string& out);

inline constexpr std::string_view secret_or_credential_category = "secret_or_credential";
inline constexpr std::string_view sensitive_profile_category = "sensitive_profile_category";

// "secret_or_credential", "sensitive_profile_category" or nothing.
std::optional<std::string_view> classify_sensitive_memory_text(std::string_view text);
// A credential label, provider key, bearer token, assignment or credential-shaped token.
bool contains_secret_marker(std::string_view text);
// A token of at least 24 bytes of [A-Za-z0-9+_=-] with an upper-case letter, a
// lower-case letter and a digit, or ending in "=".
bool is_credential_shaped_token(std::string_view token);
// A piece of text without the quotes, brackets and punctuation around it (a
// view into the piece).
std::string_view credential_token_core(std::string_view piece);
// Whether a piece between spaces, slashes and backslashes is credential-shaped once
// quotes, brackets and punctuation around it are stripped.
bool contains_credential_shaped_token(std::string_view text);

// ASCII lower-cased, runs outside [a-z0-9_-] as "_", "_" and "-" stripped from
// both ends, first 64 characters.
std::string canonicalize_memory_fact_key(std::string_view text);
// The same, also keeping "." and ":", first 80 characters.
std::string canonicalize_analyzer_key(std::string_view text);
// SHA-256 of the UTF-8 bytes, 64 lower-case hex digits.
std::string sha256_hex_of_text(std::string_view text);

}  // namespace orvel
