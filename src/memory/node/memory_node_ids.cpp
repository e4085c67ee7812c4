/*
 * Builds ids by joining their inputs with colons and, where a digest is wanted, hashing the joined
 * text with SHA-256. No id takes in a time or a random part, so equal inputs give equal ids, and
 * the store's upserts and ignored inserts rely on that. Time stamps and vectors get their stored
 * text form here too.
 */
#include "memory/node/memory_node_ids.h"

#include <nlohmann/json.hpp>

#include "memory/node/local_lexical_vector.h"
#include "memory/node/memory_detection_patterns.h"

namespace orvel {

std::string profile_fact_memory_id(std::string_view key) { return "profile_fact:" + std::string(key); }

std::string agent_node_id(std::string_view agent_id) { return "agent:" + canonicalize_memory_fact_key(agent_id); }

// A changed value gives a new event id, while the same key and value give the old one again.
std::string profile_fact_event_id(std::string_view key, std::string_view value) {
    return "profile-fact:" + std::string(key) + ":" + sha256_hex_of_text(value);
}

std::string profile_fact_receipt_id(std::string_view event_id, std::string_view conversation_id,
                                    std::string_view agent_id) {
    const auto digest = sha256_hex_of_text(std::string(event_id) + ":" + std::string(conversation_id) + ":" +
                                           std::string(agent_id));
    return "orvel-receipt-" + digest.substr(0, 16);
}

std::string profile_memory_outcome_event_id(std::string_view prefix, std::string_view conversation_id,
                                            const std::optional<std::string>& source_message_id,
                                            std::string_view reason) {
    // The prefix is joined without a separator, so it has to bring its own. For conversation c1,
    // no message and reason r the digest is that of "c1::r", the same as for an empty message id.
    return std::string(prefix) + sha256_hex_of_text(std::string(conversation_id) + ":" +
                                                    source_message_id.value_or("") + ":" + std::string(reason));
}

std::string profile_fact_edge_id(std::string_view from_node_id, std::string_view to_node_id) {
    return sha256_hex_of_text(std::string(agent_recorded_profile_fact_edge) + ":" + std::string(from_node_id) + ":" +
                              std::string(to_node_id));
}

std::string profile_fact_embedding_id(std::string_view source_node_id) {
    return sha256_hex_of_text(std::string(source_node_id) + ":" + std::string(local_lexical_vector_provider) + ":" +
                              std::string(local_lexical_vector_version));
}

std::string normalize_turn_timestamp(std::string_view text, const Clock& clock) {
    // An offset is converted: 2024-05-01T12:00:00+02:00 becomes 2024-05-01T10:00:00.000Z.
    if (const auto parsed = parse_rfc3339(text)) return format_rfc3339_utc_millis(*parsed);
    return format_rfc3339_utc_millis(clock.now());
}

std::string lexical_vector_json(const std::vector<double>& vector) { return nlohmann::json(vector).dump(); }

}  // namespace orvel
