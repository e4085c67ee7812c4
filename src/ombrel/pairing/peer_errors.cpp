/*
 * Turns the text of a failed phone request into a short code and a redacted message kept in the
 * sync state, and removes them again. Recording splits off the code, cuts the rest into words,
 * hides those that look like secrets, rejoins them and caps the length before anything is stored.
 * Both operations succeed without writing when there is no current account. Each reads the whole
 * sync state, changes the error fields and the update time, and saves it back, so other fields
 * pass through.
 */
#include "ombrel/pairing/peer_errors.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "account/account_authority.h"
#include "core/text.h"
#include "core/utf8.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {

namespace {

// The cast is needed because std::isalnum is undefined for negative values, and bytes of UTF-8
// text can be negative as char.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

Result<std::optional<std::string>> active_account(WorkspaceDatabase& db) {
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return std::optional<std::string>{};
    return std::optional<std::string>{authority->active_account_ref};
}

// The words between runs of Unicode white space: a code quoted beside a
// no-break or ideographic space is a word of its own, and so is hidden.
std::vector<std::string_view> white_space_words(std::string_view text) {
    // The words are views into the text, so the text must outlive them.
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = utf8::decode_at(text, at);
        if (decoded.valid && is_unicode_white_space(decoded.scalar)) {
            // Nothing is pushed when a space follows another or opens the text, so no word is
            // empty.
            if (at > start) words.push_back(text.substr(start, at - start));
            start = at + decoded.length;
        }
        // Bytes that do not decode stay part of the word. The length must be at least 1 even for
        // them, or the loop would not end.
        at += decoded.length;
    }
    if (start < text.size()) words.push_back(text.substr(start));
    return words;
}

}  // namespace

bool is_valid_peer_error_code(std::string_view code) {
    // Compares with plain ASCII ranges, so the locale has no say: "a_1" passes, "ab" is too short
    // and "Abc" fails on its capital.
    if (code.size() < 3 || code.size() > 64 || code[0] < 'a' || code[0] > 'z') return false;
    return std::ranges::all_of(code, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string redact_peer_error_word(std::string_view word) {
    auto is_core = [](char c) { return is_alnum(c) || c == '-' || c == '_'; };
    // Punctuation around the word is set aside before the tests, so a quoted code is still
    // recognised. A word with no core character gives an empty core and is returned as it came.
    const auto first = std::ranges::find_if(word, is_core) - word.begin();
    std::size_t last = word.size();
    while (last > static_cast<std::size_t>(first) && !is_core(word[last - 1])) --last;
    const auto core = word.substr(first, last - first);
    if (core.empty()) return std::string(word);
    // Three or more groups of four letters or digits: a setup code.
    std::size_t groups = 0;
    bool all_groups = true;
    for (std::size_t start = 0;;) {
        const auto dash = core.find('-', start);
        const auto part = core.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (part.size() != 4 || !std::ranges::all_of(part, is_alnum)) all_groups = false;
        ++groups;
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // ABCD-EFGH-JKLM is hidden, together with any punctuation around it; ABCD-EFGH has only two
    // groups and stays.
    if (groups >= 3 && all_groups) return "[REDACTED]";
    if (core.size() >= 32 && std::ranges::all_of(core, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return "[REDACTED]";
    // Length decides here: an unbroken run of 24 letters, digits, dashes or underscores is hidden,
    // one of 23 is kept.
    if (core.size() >= 24 && std::ranges::all_of(core, is_core)) return "[REDACTED]";
    return std::string(word);
}

Status record_ombrel_peer_error(WorkspaceDatabase& db, std::string_view error,
                                const std::optional<std::string>& device_id, const Clock& clock) {
    const auto trimmed = trim_unicode_whitespace(error);
    // This code stands unless the text before the first colon is a valid one. "Timed out: retry"
    // keeps it and the whole text as message, while "invalid_pairing_proof: signature encoding is
    // invalid" is split at the colon.
    std::string code = "peer_request_rejected";
    std::string_view message = trimmed;
    if (const auto colon = trimmed.find(':'); colon != std::string_view::npos) {
        const auto candidate = trim_unicode_whitespace(trimmed.substr(0, colon));
        if (is_valid_peer_error_code(candidate)) {
            code = std::string(candidate);
            message = trim_unicode_whitespace(trimmed.substr(colon + 1));
        }
    }
    std::string cleaned;
    for (const auto word : white_space_words(message)) {
        if (!cleaned.empty()) cleaned += ' ';
        cleaned += redact_peer_error_word(word);
    }
    if (cleaned.empty()) cleaned = "No further detail was returned to the phone.";
    // The cut comes after redaction, so it cannot shorten a secret until it no longer looks like
    // one. It counts whole scalars, never splitting a character, and the dots bring the longest
    // message to 243.
    if (const auto prefix = utf8_prefix_scalars(cleaned, 240); prefix.size() < cleaned.size())
        cleaned = std::string(prefix) + "...";
    // An id that is empty, over 128 bytes or holds other characters is dropped; the error is still
    // recorded, and any earlier device id is overwritten with none.
    std::optional<std::string> device;
    if (device_id) {
        const auto id = trim_unicode_whitespace(*device_id);
        if (!id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
                return is_alnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
            }))
            device = std::string(id);
    }
    const auto account = TRY(active_account(db));
    if (!account) return {};
    const auto now = now_rfc3339_utc(clock);
    auto state = TRY(read_ombrel_sync_state(db));
    state.last_peer_error_code = code;
    state.last_peer_error_message = cleaned;
    state.last_peer_error_at = now;
    state.last_peer_error_device_id = device;
    state.updated_at = now;
    return save_ombrel_sync_state(db, state);
}

Status clear_sync_state_peer_error(WorkspaceDatabase& db, const Clock& clock) {
    const auto account = TRY(active_account(db));
    if (!account) return {};
    auto state = TRY(read_ombrel_sync_state(db));
    // With nothing to clear, the state is not saved and its update time does not move.
    if (!state.last_peer_error_code && !state.last_peer_error_message && !state.last_peer_error_at &&
        !state.last_peer_error_device_id)
        return {};
    state.last_peer_error_code.reset();
    state.last_peer_error_message.reset();
    state.last_peer_error_at.reset();
    state.last_peer_error_device_id.reset();
    state.updated_at = now_rfc3339_utc(clock);
    return save_ombrel_sync_state(db, state);
}

}  // namespace orvel
