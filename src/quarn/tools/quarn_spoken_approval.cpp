#include "quarn/tools/quarn_spoken_approval.h"

#include <algorithm>
#include <initializer_list>

#include "core/text.h"

namespace orvel {

namespace {

std::string text_member(const nlohmann::json& preview, const char* name) {
    const auto found = preview.find(name);
    return found != preview.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Runs of whitespace read as one space; the ends as nothing.
std::string fold_spoken_whitespace(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        if (is_space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

bool blank(std::string_view text) { return fold_spoken_whitespace(text).empty(); }

// Every printable ASCII sign, as the words a voice says for it.
std::string_view sign_word(char c) {
    switch (c) {
        case '!': return "exclamation mark";
        case '"': return "double quote";
        case '#': return "hash";
        case '$': return "dollar";
        case '%': return "percent";
        case '&': return "ampersand";
        case '\'': return "single quote";
        case '(': return "open parenthesis";
        case ')': return "close parenthesis";
        case '*': return "star";
        case '+': return "plus";
        case ',': return "comma";
        case '-': return "dash";
        case '.': return "dot";
        case '/': return "slash";
        case ':': return "colon";
        case ';': return "semicolon";
        case '<': return "less than";
        case '=': return "equals";
        case '>': return "greater than";
        case '?': return "question mark";
        case '@': return "at";
        case '[': return "open bracket";
        case '\\': return "backslash";
        case ']': return "close bracket";
        case '^': return "caret";
        case '_': return "underscore";
        case '`': return "backtick";
        case '{': return "open brace";
        case '|': return "pipe";
        case '}': return "close brace";
        case '~': return "tilde";
        default: return {};
    }
}

// Signs that make a shell run something other than its words: command lists and pipes,
// redirections, substitutions and expansions, globs, quotes and escapes, comments.
bool is_shell_syntax(char c) {
    constexpr std::string_view signs = ";&|<>()$`\\\"'*?[]{}~#!";
    return signs.find(c) != std::string_view::npos;
}

struct SpelledText {
    std::string words;
    bool whole = true;  // every character has its word
};

// Letters and digits stay as they are; each sign becomes its word between spaces.
// Anything else has no word every voice says alike, so the text is not whole: a
// character outside ASCII is kept as it is, a control character is left out.
SpelledText spell_for_speech(std::string_view text) {
    SpelledText spelled;
    auto separate = [&spelled] {
        if (!spelled.words.empty() && spelled.words.back() != ' ') spelled.words += ' ';
    };
    bool in_word = false;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Kept with its word, whole: a voice may say it, but not alike everywhere.
            if (!in_word) separate();
            spelled.words += c;
            spelled.whole = false;
            in_word = true;
            continue;
        }
        if (is_letter_or_digit(c)) {
            if (!in_word) separate();
            spelled.words += c;
            in_word = true;
            continue;
        }
        in_word = false;
        if (c == ' ') continue;
        separate();
        if (const auto word = sign_word(c); !word.empty()) {
            spelled.words += word;
            continue;
        }
        spelled.whole = false;
    }
    while (!spelled.words.empty() && spelled.words.back() == ' ') spelled.words.pop_back();
    return spelled;
}

// Each member of the preview is said, or fixed for its kind; any other member (a
// header, say) is more than the voice told.
bool has_only_members(const nlohmann::json& preview, std::initializer_list<std::string_view> members) {
    for (const auto& [name, value] : preview.items())
        if (std::find(members.begin(), members.end(), name) == members.end()) return false;
    return true;
}

bool integer_member_is(const nlohmann::json& preview, const char* name, std::int64_t expected) {
    const auto found = preview.find(name);
    return found != preview.end() && found->is_number_integer() && found->get<std::int64_t>() == expected;
}

// A promise the preview makes (no wildcard, no credentials, no redirects) may be left
// out, never broken.
bool not_set(const nlohmann::json& preview, const char* name) {
    const auto found = preview.find(name);
    return found == preview.end() || (found->is_boolean() && !found->get<bool>());
}

bool request_is_wholly_said(const nlohmann::json& preview) {
    return text_member(preview, "kind") == "network_consent" &&
           has_only_members(preview, {"kind", "toolId", "risk", "argumentHash", "method", "url", "host", "bodyBytes",
                                      "timeoutMs", "maxBytes", "credentialForwarding", "redirects"}) &&
           integer_member_is(preview, "bodyBytes", 0) && not_set(preview, "credentialForwarding") &&
           not_set(preview, "redirects");
}

bool command_is_wholly_said(const nlohmann::json& preview, const std::string& command) {
    // Folded whitespace is a different command once quoted, so only an unchanged one counts.
    return text_member(preview, "kind") == "shell_command" &&
           has_only_members(preview, {"kind", "toolId", "risk", "argumentHash", "command", "cwd", "timeoutMs",
                                      "environment", "wildcardApproval", "message"}) &&
           not_set(preview, "wildcardApproval") && fold_spoken_whitespace(command) == command &&
           std::none_of(command.begin(), command.end(), is_shell_syntax);
}

}  // namespace

QuarnSpokenPreview quarn_spoken_approval_preview(const nlohmann::json& preview) {
    if (!preview.is_object()) return {};
    const std::string path = text_member(preview, "path");
    const std::string url = text_member(preview, "url");
    const std::string command = text_member(preview, "command");
    std::string whole;
    bool complete = false;
    if (!blank(path)) {
        whole = path;
    } else if (!blank(url)) {
        const std::string method = text_member(preview, "method");
        whole = (method.empty() ? std::string("request") : method) + " " + url;
        complete = request_is_wholly_said(preview);
    } else if (!blank(command)) {
        whole = command;
        complete = command_is_wholly_said(preview, command);
    }
    const std::string folded = fold_spoken_whitespace(whole);
    const std::string_view said = utf8_prefix_scalars(folded, kQuarnSpokenPreviewLimit);
    const auto spelled = spell_for_speech(said);
    return {spelled.words, complete && spelled.whole && said.size() == folded.size()};
}

Status check_quarn_spoken_approval(const nlohmann::json& preview) {
    if (!quarn_spoken_approval_preview(preview).covers_effect) return fail(std::string(kQuarnSpokenApprovalRefused));
    return {};
}

}  // namespace orvel
