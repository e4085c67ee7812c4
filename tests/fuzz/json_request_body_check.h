#pragma once
// The property the request-body harness checks and the corpus replay repeats: any
// bytes give either a value that writes, reads back equal and passes the screen
// again, or one of the known refusals; never anything else.
#include <exception>
#include <string_view>

#include "ombrel/device_server/request_body_screening.h"

namespace orvel::fuzzing {

inline bool json_request_body_input_is_consistent(std::string_view bytes) {
    const auto parsed = parse_json_request_body(bytes);
    if (!parsed)
        return parsed.error() == "invalid_json: request body is not valid JSON" ||
               parsed.error() == "invalid_wire_payload: credential-shaped keys are forbidden" ||
               // the vault payload check's codes and the texts of the rules it applies
               parsed.error().starts_with("vault_") || parsed.error().starts_with("Continuity vault") ||
               parsed.error().starts_with("account authority");
    try {
        const auto written = parsed->dump();
        const auto again = parse_json_request_body(written);
        return again.has_value() && *again == *parsed && again->dump() == written;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace orvel::fuzzing
