#pragma once
// The input of queue_ombrel_messages_outbound as the command receives it: an
// object keyed by field name or an array of the fields in order. The four
// texts are required; the optional texts and the attachment ids may be left
// off the end of an array. Only presence and JSON kinds are checked here.
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "ombrel/messages/outbound_message_queue.h"

namespace orvel {

Result<OmbrelOutboundMessageInput> OmbrelOutboundMessageInput_deserialize_value(const nlohmann::json& value);

}  // namespace orvel
