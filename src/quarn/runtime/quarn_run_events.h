#pragma once
// The progress records of a Quarn run, sent to the front end as the payload of
// "quarn://run", and the previews that keep tool arguments and receipts short
// and free of secrets before they leave the core.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

struct QuarnRunEvent {
    // In their fixed order.
    enum class Kind : std::uint8_t {
        run_started,
        iteration_started,
        token,
        assistant_draft,
        tool_call,
        tool_result,
        approval_pending,
        status,
        run_finished,
        run_error,
    };
    Kind kind = Kind::status;
    std::string run_id;
    std::uint64_t n = 0;   // iteration_started
    std::string text;      // delta, text, receiptPreview, approvalId, phase, outcome or message
    std::string name;      // tool_call: the tool id
    std::string args_preview;  // tool_call
};

using QuarnRunEventSink = std::function<void(const QuarnRunEvent&)>;

std::string_view quarn_run_event_type(QuarnRunEvent::Kind kind);

// Compact: "type", "runId", then the variant's own members.
std::string write_quarn_run_event_json(const QuarnRunEvent& event);

void emit_quarn_run_event(const QuarnRunEventSink& sink, const QuarnRunEvent& event);
void emit_quarn_run_phase(const QuarnRunEventSink& sink, std::string_view run_id, std::string_view phase);

// Only for "completed", "failed" and "cancelled".
std::optional<QuarnRunEvent> build_quarn_run_finished_event(std::string_view run_id, std::string_view status);

QuarnRunEvent quarn_run_text_event(QuarnRunEvent::Kind kind, std::string_view run_id, std::string text);

// Unicode scalar values of UTF-8 text; an ill-formed byte counts as one.
std::size_t quarn_scalar_count(std::string_view text);

// The first 240 characters, and "…" when there were more.
std::string truncate_preview_text(std::string_view text);
std::string build_redacted_text_preview(std::string_view text);
std::string render_json_value_preview(const nlohmann::json& value);
std::string build_json_value_preview(const nlohmann::json& value);

}  // namespace orvel
