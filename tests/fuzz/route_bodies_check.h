#pragma once
// The property the route-body harness checks and the corpus replay repeats: the
// decoders that read a device route's body beyond the common screen (the pairing
// consume body with its legacy forms, the Node context record, the legacy sync
// import payload) take any bytes without a crash, and every refusal they give is
// an error string with its code before the first ":", as the routes answer it.
#include <exception>
#include <string>
#include <string_view>

#include "ombrel/device_server/pairing_consume_route.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/pairing/consume_request.h"
#include "ombrel/wire/node_route_records.h"
#include "ombrel/wire/sync_import_payload.h"

namespace orvel::fuzzing {

inline bool is_route_error(const std::string& error) {
    const auto colon = error.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (char c : error.substr(0, colon))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

inline bool pairing_body_is_consistent(std::string_view bytes) {
    const auto body = decode_pairing_request_body(bytes);
    if (!body)
        return body.error() == "invalid_pairing_request: body must be UTF-8" ||
               body.error() == "invalid_pairing_request: expected JSON or form fields";
    // The first byte picks whether the setup code also comes by the query.
    QueryParameters query;
    if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 1)) query["code"] = "ABCD-EFGH-JKLM";
    const auto normalized = normalize_consume_body(*body, query);
    if (!normalized) return is_route_error(normalized.error());
    const auto request = read_consume_request(*normalized);
    if (!request) return is_route_error(request.error());
    const auto checked = check_consume_request(*request);
    return checked || is_route_error(checked.error());
}

inline bool route_bodies_input_is_consistent(std::string_view bytes) {
    try {
        if (!pairing_body_is_consistent(bytes)) return false;
        const auto body = parse_json_request_body(bytes);
        if (!body) return is_route_error(body.error()) || body.error().starts_with("vault_") ||
                          body.error().starts_with("Continuity vault") || body.error().starts_with("account authority");
        if (const auto context = NodeContextRequest_deserialize_value(*body)) {
            // What the reader accepts it reads the same from its own parts again.
            nlohmann::json messages = nlohmann::json::array();
            for (const auto& message : context->messages) {
                if (message.is_bare_text) messages.push_back(message.text);
                else
                    messages.push_back({{"text", message.text},
                                        {"role", message.role ? nlohmann::json(*message.role) : nullptr},
                                        {"messageRef", message.message_ref ? nlohmann::json(*message.message_ref) : nullptr}});
            }
            const nlohmann::json rebuilt = {
                {"conversationRef", context->conversation_ref},
                {"messages", messages},
                {"text", context->text ? nlohmann::json(*context->text) : nullptr},
                {"projectId", context->project_id ? nlohmann::json(*context->project_id) : nullptr}};
            const auto again = NodeContextRequest_deserialize_value(rebuilt);
            if (!again || !(*again == *context)) return false;
        }
        const bool wrapped = body->is_object() && body->contains("payload");
        (void)OmbrelSyncImportPayload_deserialize(wrapped ? (*body)["payload"] : *body);
        return true;
    } catch (const std::exception&) {
        return false;  // a decoder let an exception out
    }
}

}  // namespace orvel::fuzzing
