#pragma once
// The JSON the host answers the front end with, and the two request records it
// reads from it. Members are written in the listed order; "omitted" members are
// left out when they have no value, every other absent value is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct PellionTranscriptPage {
    std::vector<nlohmann::json> events;
    bool has_earlier = false;
    std::optional<std::uint64_t> active_context_start_seq;  // omitted
};

struct PellionProjectDiscovery {
    std::string host;
    std::vector<PellionDiscoveredProject> projects;
};

// 0 "ready", 1 "sign-in-required", every other value "not-installed".
enum class PellionReadinessState : std::uint8_t { ready = 0, sign_in_required = 1, not_installed = 2 };
std::string_view pellion_readiness_state_text(PellionReadinessState state);

struct PellionRuntimeConnection {
    std::string runtime;
    std::string label;
    bool installed = false;
    bool authenticated = false;
    PellionReadinessState state = PellionReadinessState::not_installed;
    std::string detail;
    std::string connect_label;
    std::string terminal_command;
    std::string verify_command;
    std::string agent_prompt;
    std::vector<std::string> available_model_ids;
};

struct PellionDelegateState {
    bool enabled = false;
    std::uint64_t ready_runtime_count = 0;
    std::string routing_summary;
};

struct PellionStatusSnapshot {
    bool online = false;
    std::string hud;
    std::string active_model_id;
    std::optional<std::string> pending_model_id;  // omitted
    std::vector<PellionRuntimeConnection> connections;
    PellionDelegateState delegate;
};

struct PellionRuntimeHost {
    std::string id;
    std::string label;
    std::optional<std::string> ssh_host;  // omitted
    bool local = false;
    bool reachable = false;
    std::string detail;
    std::vector<PellionRuntimeConnection> connections;
    // An answer older than the cache's minute, shown while the host is asked again:
    // when it was taken (RFC 3339, whole seconds); both omitted for a fresh answer.
    std::optional<std::string> checked_at;
    bool checking_again = false;
};

struct PellionRuntimeOption {
    std::string id;
    std::string label;
    bool installed = false;
    bool signed_in = false;
    bool execution_available = false;
    bool ready = false;
    std::string state;
    std::string detail;
    std::string fix_command;
    std::string verify_command;
    std::optional<std::string> model_id;     // omitted
    std::optional<std::string> model_label;  // omitted
    std::vector<std::string> available_model_ids;  // omitted when empty
};

struct PellionNativeSkill {
    std::string id;
    std::string name;
    bool enabled = false;
    std::string source;
    std::string managed_by;
    std::string trigger_description;
    std::string doctrine_version;
    std::string doctrine_hash;
    std::string doctrine_path;
    std::string markdown;
    std::vector<std::string> connected_runtimes;
    std::string routing_summary;
    std::vector<std::string> usage_summary;
};

std::string write_pellion_transcript_page(const PellionTranscriptPage& page);
std::string write_pellion_project_discovery(const PellionProjectDiscovery& discovery);
std::string write_pellion_runtime_connection(const PellionRuntimeConnection& connection);
std::string write_pellion_delegate_state(const PellionDelegateState& state);
std::string write_pellion_status_snapshot(const PellionStatusSnapshot& snapshot);
std::string write_pellion_runtime_host(const PellionRuntimeHost& host);
std::string write_pellion_runtime_option(const PellionRuntimeOption& option);
std::string write_pellion_usage_window(const PellionUsageWindow& window);
std::string write_pellion_model_entry(const PellionModelSpec& model);
std::string write_pellion_native_skill(const PellionNativeSkill& skill);

struct RuntimeHostRequest {
    std::string id;
    std::string label;
    std::string ssh_host;
    bool operator==(const RuntimeHostRequest&) const = default;
};

struct PellionNativeMessage {
    std::string role;
    std::string content;
    bool operator==(const PellionNativeMessage&) const = default;
};

Result<RuntimeHostRequest> RuntimeHostRequest_from_json(const nlohmann::json& value);
Result<PellionNativeMessage> PellionNativeMessage_from_json(const nlohmann::json& value);

// `machines`: absent or null is no list; anything but an array fails before any work.
Result<std::optional<std::vector<RuntimeHostRequest>>> read_pellion_machines_argument(const nlohmann::json* value);
// `messages`: required array.
Result<std::vector<PellionNativeMessage>> read_pellion_messages_argument(const nlohmann::json* value);

}  // namespace orvel
