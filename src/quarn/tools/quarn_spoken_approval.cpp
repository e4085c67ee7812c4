#include "quarn/tools/quarn_spoken_approval.h"

#include "core/text.h"

namespace orvel {

namespace {

std::string text_member(const nlohmann::json& preview, const char* name) {
    const auto found = preview.find(name);
    return found != preview.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Runs of whitespace read as one space; the ends as nothing.
std::string fold_spoken_whitespace(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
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

}  // namespace

QuarnSpokenPreview quarn_spoken_approval_preview(const nlohmann::json& preview) {
    if (!preview.is_object()) return {};
    const std::string kind = text_member(preview, "kind");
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
        const auto body = preview.find("bodyBytes");
        complete = kind == "network_consent" && body != preview.end() && body->is_number_integer() &&
                   body->get<std::int64_t>() == 0;
    } else if (!blank(command)) {
        whole = command;
        // Folded whitespace is a different command once quoted, so only an unchanged one counts.
        complete = kind == "shell_command" && fold_spoken_whitespace(command) == command;
    }
    QuarnSpokenPreview spoken;
    const std::string folded = fold_spoken_whitespace(whole);
    spoken.text = std::string(utf8_prefix_scalars(folded, kQuarnSpokenPreviewLimit));
    spoken.covers_effect = complete && spoken.text.size() == folded.size();
    return spoken;
}

Status check_quarn_spoken_approval(const nlohmann::json& preview) {
    if (!quarn_spoken_approval_preview(preview).covers_effect) return fail(std::string(kQuarnSpokenApprovalRefused));
    return {};
}

}  // namespace orvel
