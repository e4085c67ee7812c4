/*
 * Builds the bindings under which the bridge's three sealed columns are sealed and opened, and
 * holds two small rules on activation status and error length. The three public binding functions
 * differ only in the domain and field they pass to one shared helper. Sealing and opening must
 * pass the same account, record id, revision and device, or they end up with different bindings.
 */
#include "ombrel/pellion/pellion_bridge_tables.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "ombrel/crypto/continuity_field_bindings.h"

namespace orvel {

namespace {

ProtectedFieldBinding bridge_binding(std::string_view account_ref, std::string_view record_id, std::string domain,
                                     std::int64_t revision, std::string_view device_id, std::string field) {
    auto binding = continuity_binding(std::string(record_id), std::move(domain), revision, std::string(device_id),
                                      std::move(field));
    // The account is set separately because continuity_binding is not given it.
    binding.account_ref = std::string(account_ref);
    return binding;
}

}  // namespace

bool is_positive_pellion_activation_status(std::string_view status) {
    using namespace pellion_activation_status;
    // Requested and rejected both give false, as does any unknown text, so false alone does not
    // mean a rejection.
    return status == accepted || status == duplicate || status == noop;
}

ProtectedFieldBinding pellion_remote_turn_request_binding(std::string_view account_ref, std::string_view request_id,
                                                          std::int64_t request_revision,
                                                          std::string_view source_device_id) {
    return bridge_binding(account_ref, request_id, "pellion.remote_turn", request_revision, source_device_id,
                          "request");
}

ProtectedFieldBinding pellion_remote_terminal_binding(std::string_view account_ref, std::string_view request_id,
                                                      std::int64_t request_revision,
                                                      std::string_view source_device_id) {
    // Shares its record id with the turn's request, so domain and field are what keep the two
    // bindings apart.
    return bridge_binding(account_ref, request_id, "pellion.remote_terminal", request_revision, source_device_id,
                          "terminal");
}

ProtectedFieldBinding pellion_activation_identity_binding(std::string_view account_ref,
                                                          std::string_view activation_id,
                                                          std::int64_t request_revision,
                                                          std::string_view source_device_id) {
    return bridge_binding(account_ref, activation_id, "pellion.activation", request_revision, source_device_id,
                          "identity");
}

std::string cut_pellion_error_summary(std::string_view text) {
    // A text of 1,200 characters keeps its first 1,000; the result is an owned copy that may
    // outlive the argument.
    return std::string(utf8_prefix_scalars(text, kPellionErrorSummaryCharacters));
}

}  // namespace orvel
