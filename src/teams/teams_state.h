#pragma once
// The per-account Teams state document: its records, decoder, writer and the
// invariants checked before every store. Teams, the capability intake and the
// ledger entries are kept as the JSON values the front end sent, so a document
// survives a save and a read whole; only the members this side acts on are read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct HostDispatchAcknowledgment {
    std::uint32_t schema_version = 1;
    std::string host_key;
    std::string host_label;
    std::optional<std::string> ssh_host;
    std::string acknowledged_at;

    bool operator==(const HostDispatchAcknowledgment&) const = default;
};

// What the command that would launch a runtime turns off; output only.
struct TeamDispatchAuthority {
    std::string runtime_kind;
    bool remote = false;
    bool approvals_disabled = false;
    bool sandbox_disabled = false;
    bool hook_review_disabled = false;

    bool operator==(const TeamDispatchAuthority&) const = default;
};

struct DelegationOutcomeLedger {
    std::uint32_t schema_version = 1;
    std::vector<nlohmann::json> entries;  // each an object or a positional array
};

struct TeamsState {
    std::uint32_t schema_version = 1;
    std::optional<std::string> active_team_id;
    nlohmann::json intake;              // null when there is none
    std::vector<nlohmann::json> teams;  // each an object or a positional array
    DelegationOutcomeLedger outcome_ledger;
    std::vector<TeamDispatchAuthority> dispatch_authorities;
    std::vector<HostDispatchAcknowledgment> dispatch_acknowledgments;
};

// The document of an account that has stored nothing yet.
TeamsState empty_teams_state();

// Object or positional form; a `dispatchAuthorities` member is never read.
Result<TeamsState> decode_teams_state(const nlohmann::json& value);
// The stored text, read by the same rules.
Result<TeamsState> decode_teams_state_text(std::string_view text);
Result<HostDispatchAcknowledgment> decode_host_dispatch_acknowledgment(const nlohmann::json& value);

// Compact JSON text, every key present, records' keys in declaration order.
// Fails only on text that is not UTF-8.
Result<std::string> encode_teams_state(const TeamsState& state);
std::string encode_team_dispatch_authority(const TeamDispatchAuthority& authority);

// "ssh:" and the trimmed SSH host in (full Unicode) lower case, or "local" without one.
std::string dispatch_host_key(const std::optional<std::string>& ssh_host);

// Nothing, or the message of the first failed check.
Status validate_teams_state(const TeamsState& state);

// A member of a record held as JSON, by key in the object form or by position
// in the array form; nothing when it is absent.
const nlohmann::json* teams_record_member(const nlohmann::json& record, std::string_view key, std::size_t position);
// The same member as a value, null when it is absent.
nlohmann::json teams_record_member_or_null(const nlohmann::json& record, std::string_view key, std::size_t position);

}  // namespace orvel
