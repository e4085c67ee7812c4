/*
 * Turns run progress into compact JSON for the front end and shortens tool arguments and receipts
 * into previews. A JSON value is rendered with its strings redacted, sensitive members masked and
 * large parts replaced by counts, and the result is then cut to the preview length. Plain text is
 * redacted and cut in the same order. Nothing here keeps state; events go straight to the sink the
 * caller passes in.
 */
#include "quarn/runtime/quarn_run_events.h"

#include <array>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "quarn/provider/secret_redaction.h"

namespace orvel {

namespace {

constexpr std::size_t kRunEventPreviewScalars = 240;
constexpr std::size_t kRunEventShortStringScalars = 80;
constexpr std::size_t kRunEventObjectMembers = 8;
// The renderer stops once it has more than a preview can show: the cut preview
// is the same, and a deeply nested value cannot exhaust the stack.
constexpr std::size_t kRunEventRenderBudgetBytes = 4 * (kRunEventPreviewScalars + 1);

std::string run_event_json_string(std::string_view text) {
    return to_compact_json(nlohmann::json(std::string(text)));
}

// Matches by substring on the lowered key, so "accessToken" is masked through "token" and
// "X-Authorization" through "authorization". A masked member's value is never rendered, whatever
// its type.
bool run_event_key_is_masked(std::string_view key) {
    static constexpr std::array<std::string_view, 10> words = {
        "authorization", "credential", "password", "secret", "token",
        "api_key",       "apikey",     "private_key", "content", "body"};
    const std::string lowered = lower_ascii(key);
    for (auto word : words)
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

// Appends to one shared buffer, which lets the size check at the top bound the recursion. Only
// objects recurse, and each level adds at least four bytes (brace, two quotes, colon), so nesting
// stops after roughly 240 levels.
void render_run_event_preview(const nlohmann::json& value, std::string& out) {
    if (out.size() > kRunEventRenderBudgetBytes) return;
    if (value.is_string()) {
        const auto& original = value.get_ref<const std::string&>();
        const std::string redacted = quarn::redact_secret_values(original);
        // The redacted text decides whether the string is shown, but the count comes from the
        // original. A string of 81 characters with nothing to redact becomes "[81 chars]".
        if (quarn_scalar_count(redacted) <= kRunEventShortStringScalars)
            out += run_event_json_string(redacted);
        else
            out += run_event_json_string("[" + std::to_string(quarn_scalar_count(original)) + " chars]");
        return;
    }
    // Elements are not rendered, so nothing inside an array reaches the preview except their
    // number.
    if (value.is_array()) {
        out += "[" + std::to_string(value.size()) + " items]";
        return;
    }
    if (value.is_object()) {
        out += "{";
        std::size_t shown = 0;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // An object of 10 members shows the first 8 and then "...":"[2 more]"; one of exactly
            // 8 ends the loop without this entry.
            if (shown == kRunEventObjectMembers) {
                out += ",\"...\":" +
                       run_event_json_string("[" + std::to_string(value.size() - shown) + " more]");
                break;
            }
            if (shown > 0) out += ",";
            out += run_event_json_string(quarn::redact_secret_values(it.key()));
            out += ":";
            if (run_event_key_is_masked(it.key()))
                out += "\"[redacted]\"";
            else
                render_run_event_preview(it.value(), out);
            ++shown;
            // Leaves the object unclosed. The text is already longer than a preview, so the cut
            // drops the place where the brace would stand.
            if (out.size() > kRunEventRenderBudgetBytes) return;
        }
        out += "}";
        return;
    }
    out += to_compact_json(value);
}

}  // namespace

std::string_view quarn_run_event_type(QuarnRunEvent::Kind kind) {
    switch (kind) {
        case QuarnRunEvent::Kind::run_started: return "run_started";
        case QuarnRunEvent::Kind::iteration_started: return "iteration_started";
        case QuarnRunEvent::Kind::token: return "token";
        case QuarnRunEvent::Kind::assistant_draft: return "assistant_draft";
        case QuarnRunEvent::Kind::tool_call: return "tool_call";
        case QuarnRunEvent::Kind::tool_result: return "tool_result";
        case QuarnRunEvent::Kind::approval_pending: return "approval_pending";
        case QuarnRunEvent::Kind::status: return "status";
        case QuarnRunEvent::Kind::run_finished: return "run_finished";
        case QuarnRunEvent::Kind::run_error: return "run_error";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new kind is added without a name.
    return "status";
}

std::string write_quarn_run_event_json(const QuarnRunEvent& event) {
    // The ordered type keeps insertion order; the plain one would sort the members by name and
    // "type" would not come first.
    nlohmann::ordered_json out;
    out["type"] = quarn_run_event_type(event.kind);
    out["runId"] = event.run_id;
    switch (event.kind) {
        case QuarnRunEvent::Kind::run_started: break;
        case QuarnRunEvent::Kind::iteration_started: out["n"] = event.n; break;
        case QuarnRunEvent::Kind::token: out["delta"] = event.text; break;
        case QuarnRunEvent::Kind::assistant_draft: out["text"] = event.text; break;
        case QuarnRunEvent::Kind::tool_call:
            out["name"] = event.name;
            out["argsPreview"] = event.args_preview;
            break;
        case QuarnRunEvent::Kind::tool_result: out["receiptPreview"] = event.text; break;
        case QuarnRunEvent::Kind::approval_pending: out["approvalId"] = event.text; break;
        case QuarnRunEvent::Kind::status: out["phase"] = event.text; break;
        case QuarnRunEvent::Kind::run_finished: out["outcome"] = event.text; break;
        case QuarnRunEvent::Kind::run_error: out["message"] = event.text; break;
    }
    return to_compact_json(out);
}

void emit_quarn_run_event(const QuarnRunEventSink& sink, const QuarnRunEvent& event) {
    // Calling an empty std::function throws, so a run without a listener is let through quietly
    // here.
    if (sink) sink(event);
}

QuarnRunEvent quarn_run_text_event(QuarnRunEvent::Kind kind, std::string_view run_id, std::string text) {
    QuarnRunEvent event;
    event.kind = kind;
    event.run_id = std::string(run_id);
    event.text = std::move(text);
    return event;
}

void emit_quarn_run_phase(const QuarnRunEventSink& sink, std::string_view run_id, std::string_view phase) {
    emit_quarn_run_event(sink, quarn_run_text_event(QuarnRunEvent::Kind::status, run_id, std::string(phase)));
}

std::optional<QuarnRunEvent> build_quarn_run_finished_event(std::string_view run_id, std::string_view status) {
    // Any other status yields nothing, so a run that is still going cannot be announced as
    // finished.
    if (status != "completed" && status != "failed" && status != "cancelled") return std::nullopt;
    return quarn_run_text_event(QuarnRunEvent::Kind::run_finished, run_id, std::string(status));
}

std::size_t quarn_scalar_count(std::string_view text) {
    std::size_t count = 0;
    // Steps by the decoded length, so a two-byte letter such as "é" adds one to the count, not
    // two.
    for (std::size_t at = 0; at < text.size(); ++count) at += utf8::decode_at(text, at).length;
    return count;
}

std::string truncate_preview_text(std::string_view text) {
    const std::string_view head = utf8_prefix_scalars(text, kRunEventPreviewScalars);
    std::string out(head);
    // Compares bytes, which is enough because the head is a prefix: 240 characters stay as they
    // are, 241 become 240 and the ellipsis.
    if (head.size() < text.size()) out += "\xE2\x80\xA6";
    return out;
}

std::string build_redacted_text_preview(std::string_view text) {
    // Redaction comes before the cut. Cutting first could split a secret and leave a piece that is
    // no longer recognised.
    return truncate_preview_text(quarn::redact_secret_values(text));
}

// Returns the rendering before the 240-character cut; use build_json_value_preview for the bounded
// form.
std::string render_json_value_preview(const nlohmann::json& value) {
    std::string out;
    render_run_event_preview(value, out);
    return out;
}

std::string build_json_value_preview(const nlohmann::json& value) {
    return truncate_preview_text(render_json_value_preview(value));
}

}  // namespace orvel
