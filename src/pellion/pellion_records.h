#pragma once
// The records of the Pellion state file and their JSON forms. Records are written
// member by member in declaration order; free-form objects (session events) keep
// their keys in ascending byte order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

inline constexpr std::uint32_t pellion_state_schema_version = 7;
// The model a state without one, or an account without an entry, runs.
constexpr std::string_view default_pellion_model_id() { return "claude-fable-5"; }
inline constexpr std::size_t pellion_max_pending_turns = 64;
inline constexpr std::size_t pellion_accepted_request_id_capacity = 128;

struct PellionAttachment {
    std::string id;
    std::string name;
    std::string path;
    std::string kind;
    std::optional<std::string> media_type;
    std::optional<std::uint64_t> size_bytes;
    bool operator==(const PellionAttachment&) const = default;
};

struct QueuedTurn {
    std::string request_id;
    std::string text;
    std::vector<PellionAttachment> attachments;
    std::uint64_t queued_at = 0;
    std::optional<std::string> work_order_id;
    std::optional<std::string> work_order_mode;
    std::optional<std::string> execution_instruction;
    bool operator==(const QueuedTurn&) const = default;
};

// The queue as the front end sees it: never the execution instruction.
struct QueuedTurnView {
    std::string request_id;
    std::string text;
    std::vector<PellionAttachment> attachments;
    std::uint64_t queued_at = 0;
    std::optional<std::string> work_order_id;
    std::optional<std::string> work_order_mode;
    bool operator==(const QueuedTurnView&) const = default;
};

struct PellionWorkOrder {
    std::string id;
    std::string session_id;
    std::string mode;
    std::string status;
    std::string instruction;
    std::string model_id;
    std::optional<std::string> peer_model_id;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> completed_at;
    std::optional<std::string> summary;
    bool operator==(const PellionWorkOrder&) const = default;
};

struct BackgroundJob {
    std::string id;
    std::string label;
    std::string command;
    std::string cwd;
    std::string status;
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> finished_at;
    std::optional<std::int32_t> exit_code;
    std::uint64_t timeout_minutes = 0;
    std::string log_path;
    bool wake_on_exit = true;
    std::optional<std::string> requested_by_request_id;
    bool operator==(const BackgroundJob&) const = default;
};

// The content of a background-job request file written by a runtime.
struct JobRequestPayload {
    std::string label;
    std::string command;
    std::string cwd = ".";
    std::uint64_t timeout_minutes = 90;
    bool wake_on_exit = true;
    bool operator==(const JobRequestPayload&) const = default;
};

struct CodingSession {
    std::string id;
    std::string title;
    std::string project_path;
    std::optional<std::string> source_host;
    std::optional<std::string> local_path;
    std::string runtime;
    std::string model_id;
    std::string model_policy = "fixed";
    std::optional<std::string> pending_model_id;
    std::string status;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> archived_at;
    std::optional<std::string> last_line;
    std::uint64_t queued_count = 0;
    std::uint64_t work_order_count = 0;
    std::uint64_t background_job_count = 0;
    bool operator==(const CodingSession&) const = default;
};

struct SessionRecord {
    std::string owner_account_ref;
    std::optional<std::string> continuity_conversation_id;
    CodingSession session;
    // Each a JSON object carrying at least "seq", "sessionId" and "at".
    std::vector<nlohmann::json> events;
    std::uint64_t next_seq = 0;
    std::map<std::string, std::string> native_sessions;
    std::vector<QueuedTurn> pending_turns;
    std::vector<QueuedTurn> inflight_queued_batch;
    std::vector<std::string> accepted_request_ids;
    std::vector<PellionWorkOrder> work_orders;
    std::vector<BackgroundJob> background_jobs;
    bool operator==(const SessionRecord&) const = default;
};

struct AccountModelState {
    std::string active_model_id{default_pellion_model_id()};
    std::optional<std::string> pending_model_id;
    bool operator==(const AccountModelState&) const = default;
};

struct AccountSkillState {
    bool delegate_enabled = true;
    bool operator==(const AccountSkillState&) const = default;
};

struct PellionStore {
    std::uint32_t schema_version = pellion_state_schema_version;
    std::optional<std::string> legacy_sessions_owner_account_ref;
    std::string active_model_id{default_pellion_model_id()};
    std::optional<std::string> pending_model_id;
    std::map<std::string, AccountModelState> account_models;
    std::map<std::string, AccountSkillState> account_skills;
    std::map<std::string, SessionRecord> sessions;
    bool operator==(const PellionStore&) const = default;
};

// Readers of parsed values. Unknown members are skipped; a record may also be a
// positional array. Errors name the member ("missing field `session`").
Result<PellionAttachment> PellionAttachment_deserialize_value_object(const nlohmann::json& value);
Result<QueuedTurn> QueuedTurn_from_json(const nlohmann::json& value);
Result<PellionWorkOrder> PellionWorkOrder_from_json(const nlohmann::json& value);
Result<BackgroundJob> BackgroundJob_from_json(const nlohmann::json& value);
Result<JobRequestPayload> JobRequestPayload_from_json(const nlohmann::json& value);
Result<CodingSession> CodingSession_from_json(const nlohmann::json& value);
Result<SessionRecord> SessionRecord_from_json(const nlohmann::json& value);
Result<AccountModelState> AccountModelState_from_json(const nlohmann::json& value);
Result<AccountSkillState> AccountSkillState_from_json(const nlohmann::json& value);
Result<PellionStore> PellionStore_from_json(const nlohmann::json& value);

// Readers of JSON text (strict: a repeated member or trailing text fails).
Result<PellionAttachment> PellionAttachment_deserialize_for_testing(std::string_view text);
Result<QueuedTurn> QueuedTurn_deserialize_for_testing(std::string_view text);
Result<PellionWorkOrder> PellionWorkOrder_deserialize_for_testing(std::string_view text);
Result<BackgroundJob> BackgroundJob_deserialize_for_testing(std::string_view text);
Result<JobRequestPayload> JobRequestPayload_deserialize(std::string_view text);
Result<PellionStore> PellionStore_deserialize(std::string_view text);

// Compact JSON writers (append to out).
void PellionAttachment_write_json(std::string& out, const PellionAttachment& attachment);
void QueuedTurn_write_json(std::string& out, const QueuedTurn& turn);
void QueuedTurnView_write_json(std::string& out, const QueuedTurnView& view);
void PellionWorkOrder_write_json(std::string& out, const PellionWorkOrder& order);
void BackgroundJob_write_json(std::string& out, const BackgroundJob& job);
void CodingSession_write_json(std::string& out, const CodingSession& session);
void SessionRecord_write_json(std::string& out, const SessionRecord& record);
void AccountModelState_write_json(std::string& out, const AccountModelState& state);
void AccountSkillState_write_json(std::string& out, const AccountSkillState& state);
void PellionStore_write_json(std::string& out, const PellionStore& store);

// The same forms as JSON values, members in declaration order.
nlohmann::ordered_json PellionAttachment_to_json_value(const PellionAttachment& attachment);
nlohmann::ordered_json QueuedTurnView_to_json_value(const QueuedTurnView& view);
nlohmann::ordered_json PellionWorkOrder_to_json_value(const PellionWorkOrder& order);
nlohmann::ordered_json BackgroundJob_to_json_value(const BackgroundJob& job);
nlohmann::ordered_json CodingSession_to_json_value(const CodingSession& session);

// Reads the `attachments` array of a command's arguments; the first failing
// element fails the whole list.
Result<std::vector<PellionAttachment>> read_pellion_attachment_list_value(const nlohmann::json& value);

std::vector<QueuedTurnView> collect_queued_turn_views(const std::vector<QueuedTurn>& turns);

// Counters of the session summary, by exact status text.
std::uint64_t count_active_pellion_work_orders(const std::vector<PellionWorkOrder>& orders);
std::uint64_t count_running_background_jobs(const std::vector<BackgroundJob>& jobs);
void refresh_pellion_session_counters(SessionRecord& record);

// Appends the id unless it is there; beyond 128 ids drops the oldest one that no
// pending or in-hand-off turn still carries.
void remember_accepted_pellion_request_id(SessionRecord& record, std::string_view request_id);

// Sets status, updatedAt, summary and completedAt of the listed work orders, then
// recounts the session's active work orders. An empty list changes nothing.
void set_pellion_work_order_status(SessionRecord& record, const std::vector<std::string>& ids,
                                   std::string_view status, std::optional<std::string> summary,
                                   std::uint64_t now_ms);

// One cancelled job of a bulk cancellation.
struct CancelledBackgroundJob {
    std::string id;
    std::string label;
    std::string log_path;
    std::uint64_t elapsed_ms = 0;
    bool operator==(const CancelledBackgroundJob&) const = default;
};
std::vector<CancelledBackgroundJob> cancel_matching_background_jobs(std::vector<BackgroundJob>& jobs,
                                                                   const std::vector<std::string>& ids,
                                                                   std::uint64_t now_ms);

// " wake-<uuid> " and "wake-restart-<uuid>" pass; anything not ending in a UUID fails
// with "Pellion queued-turn request identifier is invalid.".
Status check_pellion_queued_turn_request_id(std::string_view request_id);

// The canonical lower-case hyphenated form of a UUID written as 32 digits, hyphenated,
// in braces or as a "urn:uuid:" name, in either case; nothing for anything else.
std::optional<std::string> parse_pellion_uuid(std::string_view text);

}  // namespace orvel
