/*
 * Judges a single agent event without touching any state, stopping at the first rule it breaks.
 * Checks run from the outside in: domain and event type, then the set of keys, the identifiers,
 * the agreement about deletion, and last the values of a live event. Later checks lean on earlier
 * ones, so their order matters.
 */
#include "ombrel/bridges/agents_continuity_rules.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/continuity_identifier.h"
#include "core/text.h"

namespace orvel {
namespace agent_rules {

// The closed set of payload keys; one key outside it fails the event. A new field also needs its
// own value check below, and a place in the list of changed fields if it alone may justify an
// agent.customized.
constexpr std::array<std::string_view, 9> kAgentDataKeys = {
    "agentId", "displayName", "avatar", "voice", "personality", "runtimeId", "relationship", "capabilities", "deleted"};

// A text field and its greatest length in Unicode scalars, not bytes. The field may be absent; the
// rule applies once the key is present.
struct TextRule {
    std::string_view key;
    std::size_t max_scalars;
};
constexpr std::array<TextRule, 4> kTextRules = {
    {{"displayName", 80}, {"avatar", 160}, {"voice", 80}, {"personality", 400}}};

bool is_agent_event_type(std::string_view type) {
    return type == "agent.upserted" || type == "agent.customized" || type == "agent.deleted";
}

// Blank once trimmed fails; the length limit counts the untrimmed value.
bool meets_text_rule(const nlohmann::json& value, std::size_t max_scalars) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (trim_unicode_whitespace(text).empty()) return false;
    // The prefix is as long as the text only when nothing was cut off. With a limit of 80, 81
    // letters "a" give a prefix of 80 bytes against 81 and fail, while 80 two-byte letters give
    // 160 against 160 and pass.
    return utf8_prefix_scalars(text, max_scalars).size() == text.size();
}

// Accepts 3 to 80 bytes of lowercase ASCII letters, digits and "-", ".", ":" or "_". "fs:read"
// passes, "fs" is too short and "Read" fails at its capital.
bool is_capability(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() < 3 || text.size() > 80) return false;
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                             c == '_';
        if (!allowed) return false;
    }
    return true;
}

// Up to 64 entries, compared exactly for duplicates through the set; an empty array passes.
Status check_capabilities(const nlohmann::json& value) {
    if (!value.is_array() || value.size() > 64) return fail("continuity agent capabilities are invalid");
    std::set<std::string> seen;
    for (const auto& entry : value) {
        if (!is_capability(entry)) return fail("continuity agent capability is invalid");
        if (!seen.insert(entry.get<std::string>()).second) return fail("continuity agent capabilities must be unique");
    }
    return {};
}

}  // namespace agent_rules

// The prefix is added at most once: "nova" becomes "agent.nova" and "agent.nova" stays, so both
// agent ids share one entity id.
std::string agent_entity_id(std::string_view agent_id) {
    if (agent_id.starts_with("agent.")) return std::string(agent_id);
    return "agent." + std::string(agent_id);
}

Result<std::string> require_payload_agent_id(const nlohmann::json& data) {
    // Data that is not an object takes the same route as a missing key and ends in the same
    // failure.
    const auto found = data.is_object() ? data.find("agentId") : data.end();
    if (found != data.end() && found->is_string()) {
        const auto trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return fail("continuity agent requires payload.data.agentId");
}

// Checks shared by all event types come first, a deletion then returns early, and the rest applies
// to live events only.
Status validate_continuity_agent_event(const ContinuityEventEnvelope& envelope) {
    const auto& payload = envelope.payload;
    const auto& data = payload.data;
    if (payload.domain != "contacts.agents" || !agent_rules::is_agent_event_type(payload.event_type))
        return fail("continuity agent domain or eventType is invalid");
    if (!data.is_object()) return fail("continuity agent payload data must be an object");
    for (const auto& [key, value] : data.items()) {
        (void)value;
        if (std::ranges::find(agent_rules::kAgentDataKeys, key) == agent_rules::kAgentDataKeys.end())
            return fail("continuity agent payload contains an unknown field");
    }
    const auto agent_id = TRY(require_payload_agent_id(data));
    // The identifier is checked after trimming, and the entity ids below are compared with the
    // trimmed form too.
    TRY(validate_contract_identifier(agent_id, "payload.data.agentId"));
    if (payload.entity_id != envelope.entity_id ||
        (envelope.entity_id != agent_id && envelope.entity_id != agent_entity_id(agent_id)))
        return fail("continuity agent identifiers do not match");

    const bool deleting = payload.event_type == "agent.deleted";
    const auto deleted = data.find("deleted");
    // The event type, the envelope's tombstone and a boolean "deleted" must agree. A "deleted"
    // that is not a boolean passes this line and is caught in whichever branch follows.
    if (deleting != envelope.tombstone || (deleted != data.end() && deleted->is_boolean() && deleted->get<bool>() != deleting))
        return fail("continuity agent tombstone does not match eventType");
    if (deleting) {
        // agentId is already known to be present, so a size of two together with "deleted" leaves
        // no room for a third key.
        if (data.size() != 2 || deleted == data.end() || !deleted->is_boolean() || !deleted->get<bool>())
            return fail("agent.deleted requires exactly agentId and deleted=true");
        return {};
    }
    // A live event may omit "deleted" or send false. True was refused above, so this catches
    // values such as null or 0.
    if (deleted != data.end() && !(deleted->is_boolean() && !deleted->get<bool>()))
        return fail("live continuity agent events require deleted=false");

    for (const auto& rule : agent_rules::kTextRules) {
        const auto found = data.find(std::string(rule.key));
        if (found != data.end() && !agent_rules::meets_text_rule(*found, rule.max_scalars))
            return fail("continuity agent " + std::string(rule.key) + " is invalid");
    }
    // Presence is enough here, because the text rules above have already refused a blank or
    // overlong displayName.
    if (payload.event_type == "agent.upserted" && !data.contains("displayName"))
        return fail("agent.upserted requires displayName");
    if (const auto runtime = data.find("runtimeId"); runtime != data.end()) {
        if (!runtime->is_string()) return fail("continuity agent runtimeId is invalid");
        TRY(validate_contract_identifier(runtime->get_ref<const std::string&>(), "payload.data.runtimeId"));
    }
    if (const auto relationship = data.find("relationship"); relationship != data.end()) {
        const bool known = relationship->is_string() &&
                           (*relationship == "owner" || *relationship == "system" || *relationship == "external" ||
                            *relationship == "assistant");
        if (!known) return fail("continuity agent relationship is invalid");
    }
    if (const auto capabilities = data.find("capabilities"); capabilities != data.end())
        TRY(agent_rules::check_capabilities(*capabilities));
    if (payload.event_type == "agent.customized") {
        // agentId and "deleted" do not count as changes, so an agent.customized with only agentId
        // and deleted=false fails.
        constexpr std::array<const char*, 7> changed = {"displayName", "avatar",       "voice",       "personality",
                                                        "runtimeId",   "capabilities", "relationship"};
        if (std::ranges::none_of(changed, [&](const char* key) { return data.contains(key); }))
            return fail("agent.customized requires at least one changed field");
    }
    return {};
}

}  // namespace orvel
