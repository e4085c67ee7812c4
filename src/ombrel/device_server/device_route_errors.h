#pragma once
// How the device server turns an error string into an HTTP status, and how a
// route step's error gets its public code.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

std::uint16_t status_for_route_error(std::string_view message);

// Messages that already carry a signed-request code pass unchanged; the
// ledger's idempotency texts become "idempotency_conflict: ..."; the rest get
// "<code>: " in front.
std::string qualify_route_error(std::string_view code, std::string_view message);

// The reason phrase after the status code; every unlisted code is "OK".
std::string_view device_reason_phrase(std::uint16_t status);

}  // namespace orvel
