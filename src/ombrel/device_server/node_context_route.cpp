#include <limits>
#include <optional>

#include "account/account_authority.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/session/captured_memory_services.h"
#include "ombrel/device_server/node_key_authentication.h"
#include "ombrel/device_server/node_route_support.h"
#include "ombrel/device_server/node_routes.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/wire/node_route_records.h"
#include "workspace/workspace_db.h"

namespace orvel {

namespace node_context_route {

constexpr std::string_view kContractError = "invalid_node_context: body does not match the Node context contract";

struct Message {
    std::string text;  // as sent
    std::optional<std::string> reference;
};

struct ContextRequest {
    std::string conversation_ref;
    std::optional<std::string> project_id;
    std::vector<Message> messages;
};

bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = utf8::decode_at(text, at);
        if (decoded.scalar < 0x20 || (decoded.scalar >= 0x7f && decoded.scalar <= 0x9f)) return true;
        at += decoded.length;
    }
    return false;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The record first (any mismatch is the contract text), then its texts in order.
Result<ContextRequest> read_contract(const nlohmann::json& body) {
    auto record = NodeContextRequest_deserialize_value(body);
    if (!record) return fail(kContractError);
    ContextRequest request;
    request.conversation_ref = TRY(check_node_context_text("conversationRef", record->conversation_ref, 160));
    if (record->project_id) request.project_id = TRY(check_node_context_text("projectId", *record->project_id, 120));
    for (auto& message : record->messages) {
        if (message.role) {
            const auto word = lower_ascii(trim_unicode_whitespace(*message.role));
            if (word != "user" && word != "agent" && word != "assistant" && word != "observation")
                return fail("invalid_node_context: message role is invalid");
        }
        std::optional<std::string> reference;
        if (message.message_ref) reference = TRY(check_node_context_text("messageRef", *message.message_ref, 160));
        request.messages.push_back({std::move(message.text), std::move(reference)});
    }
    if (record->text) request.messages.push_back({*record->text, std::nullopt});
    if (request.messages.empty() || request.messages.size() > 32)
        return fail("invalid_node_context: provide 1 to 32 messages");
    std::size_t total = 0;
    for (const auto& message : request.messages) {
        const auto count = node_route_support::scalar_count(message.text);
        if (count > 1200 || trim_unicode_whitespace(message.text).empty())
            return fail("invalid_node_context: each message must be 1 to 1200 characters");
        total = total > std::numeric_limits<std::size_t>::max() - count ? std::numeric_limits<std::size_t>::max()
                                                                        : total + count;
    }
    if (total > 16000) return fail("invalid_node_context: message content exceeds 16000 characters");
    return request;
}

}  // namespace node_context_route

Result<std::string> check_node_context_text(std::string_view key, std::string_view value, std::size_t max_chars) {
    const auto trimmed = trim_unicode_whitespace(value);
    if (trimmed.empty() || node_route_support::scalar_count(trimmed) > max_chars ||
        node_context_route::has_control_character(trimmed) || contains_secret_marker(trimmed))
        return fail("invalid_node_context: " + std::string(key) + " is invalid");
    return std::string(trimmed);
}

std::string derive_external_message_ref(std::string_view conversation_ref, std::size_t index,
                                        std::string_view redacted_text) {
    const auto material = std::string(conversation_ref) + ":" + std::to_string(index) + ":" + std::string(redacted_text);
    return "external-message-" + sha256_hex(material).substr(0, 24);
}

Result<RouteResponse> serve_node_context(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context) {
    using namespace node_route_support;
    // Measured on the raw bytes, before anything is parsed.
    if (request.body.size() > kNodeContextBodyLimit) return fail("invalid_node_context: request body exceeds 64 KiB");
    const auto body = TRY(parse_json_request_body(request.body));
    const auto contract = TRY(node_context_route::read_contract(body));
    const auto& services = context.services;
    const auto root = TRY(services.resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(require_account_authority(db));
    const auto& account = authority.active_account_ref;
    const auto key = TRY(
        authenticate_node_agent_request(db, account, headers_of(request), "node:write", limiter_of(services), *services.clock));
    const auto memory = memory_state_of(services);
    if (!memory) return fail(node_repair_required_error());
    std::uint64_t accepted = 0, rejected = 0, candidates = 0;
    for (std::size_t i = 0; i < contract.messages.size(); ++i) {
        const auto& message = contract.messages[i];
        // A dropped message keeps its index, so the references of the rest stay the same on a retry.
        if (classify_sensitive_memory_text(message.text) || contains_secret_marker(message.text)) {
            ++rejected;
            continue;
        }
        const auto redacted = redact_memory_text(message.text, 1200);
        const auto reference =
            message.reference ? *message.reference : derive_external_message_ref(contract.conversation_ref, i, redacted);
        TurnProfileFactInput turn;
        turn.agent_name = key.agent_id;
        turn.conversation_id = contract.conversation_ref;
        turn.source_message_id = reference;
        turn.source_kind = "orvel_node.external_agent_key";
        turn.text = redacted;
        const auto outcome = TRY(capture_external_agent_profile_facts_for_account(*memory, account, turn));
        if (outcome.status == CaptureOutcomeStatus::accepted) ++candidates;
        CognitionTaskInput task;
        task.activity_id = "external-activity-" +
                           sha256_hex(key.key_id + ":" + contract.conversation_ref + ":" + reference).substr(0, 24);
        task.role = "agent";
        task.project_id = contract.project_id.value_or("");
        task.agent_id = key.agent_id;
        task.conversation_id = contract.conversation_ref;
        task.content = redacted;
        task.source_message_id = reference;
        TRY(enqueue_memory_node_cognition_task(*memory, account, task));
        ++accepted;
    }
    TRY(require_unchanged_account_authority(db, authority));
    if (services.start_node_lane_run) services.start_node_lane_run(account);
    const auto receipt = TRY(record_node_key_http_receipt(db, key, "node.context", "accepted",
                                                          "node_context_validated_and_queued", *services.clock));
    return RouteResponse{202,
                         {{"acceptedCount", accepted},
                          {"immediateCandidateCount", candidates},
                          {"ok", true},
                          {"queuedCount", accepted},
                          {"receiptId", receipt},
                          {"rejectedCount", rejected}}};
}

}  // namespace orvel
