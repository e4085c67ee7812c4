#pragma once
// Records that reach the desktop through the device routes beside the sync
// messages: a node's conversation excerpt (an artifact event's provenance is
// read by the artifact store's own reader). Readers check JSON types and presence only; the route or importer that
// receives the record judges its values.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

// One message of a context excerpt: a bare text, or an object with its text.
struct NodeContextWireMessage {
    std::string text;
    std::optional<std::string> role;
    std::optional<std::string> message_ref;
    bool is_bare_text = false;

    bool operator==(const NodeContextWireMessage&) const = default;
};

struct NodeContextRequest {
    std::string conversation_ref;
    std::vector<NodeContextWireMessage> messages;
    std::optional<std::string> text;
    std::optional<std::string> project_id;

    bool operator==(const NodeContextRequest&) const = default;
};

// "data did not match any variant of untagged enum NodeContextWireMessage" for
// anything but a string or a message object (text, role, messageRef) given as an
// object or as an array of one to three elements.
Result<NodeContextWireMessage> NodeContextWireMessage_deserialize_value(const nlohmann::json& value);
// Refuses members it does not define; an array needs at least conversationRef.
Result<NodeContextRequest> NodeContextRequest_deserialize_value(const nlohmann::json& value);

}  // namespace orvel
