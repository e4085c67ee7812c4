#include "pellion/pellion_records.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "pellion/pellion_json_writer.h"
#include "pellion/pellion_record_reader.h"

namespace orvel {

namespace {


constexpr std::array<std::string_view, 6> attachment_fields = {"id", "name", "path", "kind", "mediaType",
                                                               "sizeBytes"};
constexpr std::array<std::string_view, 7> queued_turn_fields = {
    "requestId", "text", "attachments", "queuedAt", "workOrderId", "workOrderMode", "executionInstruction"};
constexpr std::array<std::string_view, 11> work_order_fields = {
    "id",      "sessionId", "mode",      "status",      "instruction", "modelId",
    "peerModelId", "createdAt", "updatedAt", "completedAt", "summary"};
constexpr std::array<std::string_view, 12> background_job_fields = {
    "id",       "label",          "command", "cwd",        "status",     "startedAt",
    "finishedAt", "exitCode", "timeoutMinutes", "logPath", "wakeOnExit", "requestedByRequestId"};
constexpr std::array<std::string_view, 5> job_request_fields = {"label", "command", "cwd", "timeoutMinutes",
                                                                "wakeOnExit"};
constexpr std::array<std::string_view, 17> coding_session_fields = {
    "id",        "title",     "projectPath", "sourceHost", "localPath",   "runtime",
    "modelId",   "modelPolicy", "pendingModelId", "status", "createdAt",  "updatedAt",
    "archivedAt", "lastLine", "queuedCount", "workOrderCount", "backgroundJobCount"};
constexpr std::array<std::string_view, 11> session_record_fields = {
    "ownerAccountRef", "continuityConversationId", "session", "events",     "nextSeq", "nativeSessions",
    "pendingTurns",    "inflightQueuedBatch",      "acceptedRequestIds", "workOrders", "backgroundJobs"};
constexpr std::array<std::string_view, 2> account_model_fields = {"activeModelId", "pendingModelId"};
constexpr std::array<std::string_view, 1> account_skill_fields = {"delegateEnabled"};
constexpr std::array<std::string_view, 7> store_fields = {
    "schemaVersion", "legacySessionsOwnerAccountRef", "activeModelId", "pendingModelId",
    "accountModels", "accountSkills", "sessions"};

template <class T, class Reader>
Result<std::vector<T>> read_list(const nlohmann::json& value, std::string_view field, Reader read) {
    if (!value.is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence for `{}`", pellion_json_type_text(value), field));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(TRY(read(element)));
    return out;
}

template <class T, class Reader>
Result<std::vector<T>> read_list_or_empty(const PellionRecordReader& reader, std::string_view field, Reader read) {
    const auto* found = reader.member(field);
    if (!found) return std::vector<T>();
    return read_list<T>(*found, field, read);
}

template <class T, class Reader>
Result<std::map<std::string, T>> read_map_or_empty(const PellionRecordReader& reader, std::string_view field,
                                                   Reader read) {
    std::map<std::string, T> out;
    const auto* found = reader.member(field);
    if (!found) return out;
    if (!found->is_object())
        return fail(fmt::format("invalid type: {}, expected a map for `{}`", pellion_json_type_text(*found), field));
    for (const auto& [key, element] : found->items()) out.emplace(key, TRY(read(element)));
    return out;
}

Result<std::string> read_text_value(const nlohmann::json& value) { return read_pellion_text(value, "element"); }

Result<nlohmann::json> read_event_value(const nlohmann::json& value) {
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected a map for `events`", pellion_json_type_text(value)));
    return value;
}

template <class T, class Reader>
Result<T> read_text_record(std::string_view text, Reader read) {
    auto value = TRY(parse_pellion_record_text(text));
    return read(value);
}

void write_attachments(PellionJsonWriter& writer, std::string_view key, const std::vector<PellionAttachment>& list) {
    writer.key(key);
    writer.begin_array();
    for (const auto& attachment : list) {
        writer.element();
        PellionAttachment_write_json(writer.out(), attachment);
    }
    writer.end_array();
}

void write_turns(PellionJsonWriter& writer, std::string_view key, const std::vector<QueuedTurn>& turns) {
    writer.key(key);
    writer.begin_array();
    for (const auto& turn : turns) {
        writer.element();
        QueuedTurn_write_json(writer.out(), turn);
    }
    writer.end_array();
}

// The value form is the text form read back, so the two can never differ.
template <class Record>
nlohmann::ordered_json as_value(void (*write)(std::string&, const Record&), const Record& record) {
    std::string text;
    write(text, record);
    return nlohmann::ordered_json::parse(text);
}

}  // namespace

Result<PellionAttachment> PellionAttachment_deserialize_value_object(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "PellionAttachment", attachment_fields));
    PellionAttachment a;
    a.id = TRY(r.text("id"));
    a.name = TRY(r.text("name"));
    a.path = TRY(r.text("path"));
    a.kind = TRY(r.text("kind"));
    a.media_type = TRY(r.optional_text("mediaType"));
    a.size_bytes = TRY(r.optional_u64("sizeBytes"));
    return a;
}

Result<QueuedTurn> QueuedTurn_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "QueuedTurn", queued_turn_fields));
    QueuedTurn t;
    t.request_id = TRY(r.text("requestId"));
    t.text = TRY(r.text("text"));
    t.attachments = TRY(read_list<PellionAttachment>(*TRY(r.value("attachments")), "attachments",
                                                     PellionAttachment_deserialize_value_object));
    t.queued_at = TRY(r.u64("queuedAt"));
    t.work_order_id = TRY(r.optional_text("workOrderId"));
    t.work_order_mode = TRY(r.optional_text("workOrderMode"));
    t.execution_instruction = TRY(r.optional_text("executionInstruction"));
    return t;
}

Result<PellionWorkOrder> PellionWorkOrder_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "PellionWorkOrder", work_order_fields));
    PellionWorkOrder o;
    o.id = TRY(r.text("id"));
    o.session_id = TRY(r.text("sessionId"));
    o.mode = TRY(r.text("mode"));
    o.status = TRY(r.text("status"));
    o.instruction = TRY(r.text("instruction"));
    o.model_id = TRY(r.text("modelId"));
    o.peer_model_id = TRY(r.optional_text("peerModelId"));
    o.created_at = TRY(r.u64("createdAt"));
    o.updated_at = TRY(r.u64("updatedAt"));
    o.completed_at = TRY(r.optional_u64("completedAt"));
    o.summary = TRY(r.optional_text("summary"));
    return o;
}

Result<BackgroundJob> BackgroundJob_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "BackgroundJob", background_job_fields));
    BackgroundJob j;
    j.id = TRY(r.text("id"));
    j.label = TRY(r.text("label"));
    j.command = TRY(r.text("command"));
    j.cwd = TRY(r.text("cwd"));
    j.status = TRY(r.text("status"));
    j.started_at = TRY(r.u64("startedAt"));
    j.finished_at = TRY(r.optional_u64("finishedAt"));
    j.exit_code = TRY(r.optional_i32("exitCode"));
    j.timeout_minutes = TRY(r.u64("timeoutMinutes"));
    j.log_path = TRY(r.text("logPath"));
    j.wake_on_exit = TRY(r.boolean_or("wakeOnExit", true));
    j.requested_by_request_id = TRY(r.optional_text("requestedByRequestId"));
    return j;
}

Result<JobRequestPayload> JobRequestPayload_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "JobRequestPayload", job_request_fields));
    JobRequestPayload p;
    p.label = TRY(r.text_or("label", ""));
    p.command = TRY(r.text("command"));
    p.cwd = TRY(r.text_or("cwd", "."));
    p.timeout_minutes = TRY(r.u64_or("timeoutMinutes", 90));
    p.wake_on_exit = TRY(r.boolean_or("wakeOnExit", true));
    return p;
}

Result<CodingSession> CodingSession_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "CodingSession", coding_session_fields));
    CodingSession s;
    s.id = TRY(r.text("id"));
    s.title = TRY(r.text("title"));
    s.project_path = TRY(r.text("projectPath"));
    s.source_host = TRY(r.optional_text("sourceHost"));
    s.local_path = TRY(r.optional_text("localPath"));
    s.runtime = TRY(r.text("runtime"));
    s.model_id = TRY(r.text("modelId"));
    s.model_policy = TRY(r.text_or("modelPolicy", "fixed"));
    s.pending_model_id = TRY(r.optional_text("pendingModelId"));
    s.status = TRY(r.text("status"));
    s.created_at = TRY(r.u64("createdAt"));
    s.updated_at = TRY(r.u64("updatedAt"));
    s.archived_at = TRY(r.optional_u64("archivedAt"));
    s.last_line = TRY(r.optional_text("lastLine"));
    s.queued_count = TRY(r.u64_or("queuedCount", 0));
    s.work_order_count = TRY(r.u64_or("workOrderCount", 0));
    s.background_job_count = TRY(r.u64_or("backgroundJobCount", 0));
    return s;
}

Result<SessionRecord> SessionRecord_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "SessionRecord", session_record_fields));
    SessionRecord s;
    s.owner_account_ref = TRY(r.text_or("ownerAccountRef", ""));
    s.continuity_conversation_id = TRY(r.optional_text("continuityConversationId"));
    s.session = TRY(CodingSession_from_json(*TRY(r.value("session"))));
    s.events = TRY(read_list_or_empty<nlohmann::json>(r, "events", read_event_value));
    s.next_seq = TRY(r.u64_or("nextSeq", 0));
    s.native_sessions = TRY(read_map_or_empty<std::string>(r, "nativeSessions", read_text_value));
    s.pending_turns = TRY(read_list_or_empty<QueuedTurn>(r, "pendingTurns", QueuedTurn_from_json));
    s.inflight_queued_batch = TRY(read_list_or_empty<QueuedTurn>(r, "inflightQueuedBatch", QueuedTurn_from_json));
    s.accepted_request_ids = TRY(read_list_or_empty<std::string>(r, "acceptedRequestIds", read_text_value));
    s.work_orders = TRY(read_list_or_empty<PellionWorkOrder>(r, "workOrders", PellionWorkOrder_from_json));
    s.background_jobs = TRY(read_list_or_empty<BackgroundJob>(r, "backgroundJobs", BackgroundJob_from_json));
    return s;
}

Result<AccountModelState> AccountModelState_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "AccountModelState", account_model_fields));
    AccountModelState m;
    m.active_model_id = TRY(r.text_or("activeModelId", default_pellion_model_id()));
    m.pending_model_id = TRY(r.optional_text("pendingModelId"));
    return m;
}

Result<AccountSkillState> AccountSkillState_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "AccountSkillState", account_skill_fields));
    AccountSkillState s;
    s.delegate_enabled = TRY(r.boolean_or("delegateEnabled", true));
    return s;
}

Result<PellionStore> PellionStore_from_json(const nlohmann::json& value) {
    auto r = TRY(PellionRecordReader::open(value, "PellionStore", store_fields));
    PellionStore s;
    s.schema_version = TRY(r.u32_or("schemaVersion", 1));
    s.legacy_sessions_owner_account_ref = TRY(r.optional_text("legacySessionsOwnerAccountRef"));
    s.active_model_id = TRY(r.text_or("activeModelId", default_pellion_model_id()));
    s.pending_model_id = TRY(r.optional_text("pendingModelId"));
    s.account_models = TRY(read_map_or_empty<AccountModelState>(r, "accountModels", AccountModelState_from_json));
    s.account_skills = TRY(read_map_or_empty<AccountSkillState>(r, "accountSkills", AccountSkillState_from_json));
    s.sessions = TRY(read_map_or_empty<SessionRecord>(r, "sessions", SessionRecord_from_json));
    return s;
}

Result<PellionAttachment> PellionAttachment_deserialize_for_testing(std::string_view text) {
    return read_text_record<PellionAttachment>(text, PellionAttachment_deserialize_value_object);
}
Result<QueuedTurn> QueuedTurn_deserialize_for_testing(std::string_view text) {
    return read_text_record<QueuedTurn>(text, QueuedTurn_from_json);
}
Result<PellionWorkOrder> PellionWorkOrder_deserialize_for_testing(std::string_view text) {
    return read_text_record<PellionWorkOrder>(text, PellionWorkOrder_from_json);
}
Result<BackgroundJob> BackgroundJob_deserialize_for_testing(std::string_view text) {
    return read_text_record<BackgroundJob>(text, BackgroundJob_from_json);
}
Result<JobRequestPayload> JobRequestPayload_deserialize(std::string_view text) {
    return read_text_record<JobRequestPayload>(text, JobRequestPayload_from_json);
}
Result<PellionStore> PellionStore_deserialize(std::string_view text) {
    return read_text_record<PellionStore>(text, PellionStore_from_json);
}

void PellionAttachment_write_json(std::string& out, const PellionAttachment& a) {
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("id", a.id);
    w.text("name", a.name);
    w.text("path", a.path);
    w.text("kind", a.kind);
    if (a.media_type) w.text("mediaType", *a.media_type);
    if (a.size_bytes) w.u64("sizeBytes", *a.size_bytes);
    w.end_object();
}

void QueuedTurn_write_json(std::string& out, const QueuedTurn& t) {
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("requestId", t.request_id);
    w.text("text", t.text);
    write_attachments(w, "attachments", t.attachments);
    w.u64("queuedAt", t.queued_at);
    w.text_or_null("workOrderId", t.work_order_id);
    w.text_or_null("workOrderMode", t.work_order_mode);
    w.text_or_null("executionInstruction", t.execution_instruction);
    w.end_object();
}

void QueuedTurnView_write_json(std::string& out, const QueuedTurnView& v) {
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("requestId", v.request_id);
    w.text("text", v.text);
    write_attachments(w, "attachments", v.attachments);
    w.u64("queuedAt", v.queued_at);
    if (v.work_order_id) w.text("workOrderId", *v.work_order_id);
    if (v.work_order_mode) w.text("workOrderMode", *v.work_order_mode);
    w.end_object();
}

void PellionWorkOrder_write_json(std::string& out, const PellionWorkOrder& o) {
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("id", o.id);
    w.text("sessionId", o.session_id);
    w.text("mode", o.mode);
    w.text("status", o.status);
    w.text("instruction", o.instruction);
    w.text("modelId", o.model_id);
    if (o.peer_model_id) w.text("peerModelId", *o.peer_model_id);
    w.u64("createdAt", o.created_at);
    w.u64("updatedAt", o.updated_at);
    if (o.completed_at) w.u64("completedAt", *o.completed_at);
    if (o.summary) w.text("summary", *o.summary);
    w.end_object();
}

void BackgroundJob_write_json(std::string& out, const BackgroundJob& j) {
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("id", j.id);
    w.text("label", j.label);
    w.text("command", j.command);
    w.text("cwd", j.cwd);
    w.text("status", j.status);
    w.u64("startedAt", j.started_at);
    if (j.finished_at) w.u64("finishedAt", *j.finished_at); else w.null("finishedAt");
    if (j.exit_code) w.i64("exitCode", *j.exit_code); else w.null("exitCode");
    w.u64("timeoutMinutes", j.timeout_minutes);
    w.text("logPath", j.log_path);
    w.boolean("wakeOnExit", j.wake_on_exit);
    w.text_or_null("requestedByRequestId", j.requested_by_request_id);
    w.end_object();
}

void CodingSession_write_json(std::string& out, const CodingSession& s) {
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("id", s.id);
    w.text("title", s.title);
    w.text("projectPath", s.project_path);
    if (s.source_host) w.text("sourceHost", *s.source_host);
    if (s.local_path) w.text("localPath", *s.local_path);
    w.text("runtime", s.runtime);
    w.text("modelId", s.model_id);
    w.text("modelPolicy", s.model_policy);
    if (s.pending_model_id) w.text("pendingModelId", *s.pending_model_id);
    w.text("status", s.status);
    w.u64("createdAt", s.created_at);
    w.u64("updatedAt", s.updated_at);
    if (s.archived_at) w.u64("archivedAt", *s.archived_at);
    if (s.last_line) w.text("lastLine", *s.last_line);
    w.u64("queuedCount", s.queued_count);
    w.u64("workOrderCount", s.work_order_count);
    w.u64("backgroundJobCount", s.background_job_count);
    w.end_object();
}

void SessionRecord_write_json(std::string& out, const SessionRecord& s) {
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("ownerAccountRef", s.owner_account_ref);
    w.text_or_null("continuityConversationId", s.continuity_conversation_id);
    w.key("session");
    CodingSession_write_json(out, s.session);
    w.key("events");
    w.begin_array();
    for (const auto& event : s.events) {
        w.element();
        w.raw_value(event);
    }
    w.end_array();
    w.u64("nextSeq", s.next_seq);
    w.key("nativeSessions");
    w.begin_object();
    for (const auto& [runtime, id] : s.native_sessions) w.text(runtime, id);
    w.end_object();
    write_turns(w, "pendingTurns", s.pending_turns);
    write_turns(w, "inflightQueuedBatch", s.inflight_queued_batch);
    w.key("acceptedRequestIds");
    w.begin_array();
    for (const auto& id : s.accepted_request_ids) {
        w.element();
        w.string_value(id);
    }
    w.end_array();
    w.key("workOrders");
    w.begin_array();
    for (const auto& order : s.work_orders) {
        w.element();
        PellionWorkOrder_write_json(out, order);
    }
    w.end_array();
    w.key("backgroundJobs");
    w.begin_array();
    for (const auto& job : s.background_jobs) {
        w.element();
        BackgroundJob_write_json(out, job);
    }
    w.end_array();
    w.end_object();
}

void AccountModelState_write_json(std::string& out, const AccountModelState& m) {
    PellionJsonWriter w(out);
    w.begin_object();
    w.text("activeModelId", m.active_model_id);
    w.text_or_null("pendingModelId", m.pending_model_id);
    w.end_object();
}

void AccountSkillState_write_json(std::string& out, const AccountSkillState& s) {
    PellionJsonWriter w(out);
    w.begin_object();
    w.boolean("delegateEnabled", s.delegate_enabled);
    w.end_object();
}

void PellionStore_write_json(std::string& out, const PellionStore& s) {
    PellionJsonWriter w(out);
    w.begin_object();
    w.u64("schemaVersion", s.schema_version);
    w.text_or_null("legacySessionsOwnerAccountRef", s.legacy_sessions_owner_account_ref);
    w.text("activeModelId", s.active_model_id);
    w.text_or_null("pendingModelId", s.pending_model_id);
    w.key("accountModels");
    w.begin_object();
    for (const auto& [account, state] : s.account_models) {
        w.key(account);
        AccountModelState_write_json(out, state);
    }
    w.end_object();
    w.key("accountSkills");
    w.begin_object();
    for (const auto& [account, state] : s.account_skills) {
        w.key(account);
        AccountSkillState_write_json(out, state);
    }
    w.end_object();
    w.key("sessions");
    w.begin_object();
    for (const auto& [id, record] : s.sessions) {
        w.key(id);
        SessionRecord_write_json(out, record);
    }
    w.end_object();
    w.end_object();
}

nlohmann::ordered_json PellionAttachment_to_json_value(const PellionAttachment& attachment) {
    return as_value(PellionAttachment_write_json, attachment);
}

nlohmann::ordered_json QueuedTurnView_to_json_value(const QueuedTurnView& view) {
    return as_value(QueuedTurnView_write_json, view);
}

nlohmann::ordered_json PellionWorkOrder_to_json_value(const PellionWorkOrder& order) {
    return as_value(PellionWorkOrder_write_json, order);
}

nlohmann::ordered_json BackgroundJob_to_json_value(const BackgroundJob& job) {
    return as_value(BackgroundJob_write_json, job);
}

nlohmann::ordered_json CodingSession_to_json_value(const CodingSession& session) {
    return as_value(CodingSession_write_json, session);
}

Result<std::vector<PellionAttachment>> read_pellion_attachment_list_value(const nlohmann::json& value) {
    return read_list<PellionAttachment>(value, "attachments", PellionAttachment_deserialize_value_object);
}

std::vector<QueuedTurnView> collect_queued_turn_views(const std::vector<QueuedTurn>& turns) {
    std::vector<QueuedTurnView> views;
    views.reserve(turns.size());
    for (const auto& t : turns)
        views.push_back({t.request_id, t.text, t.attachments, t.queued_at, t.work_order_id, t.work_order_mode});
    return views;
}

std::uint64_t count_active_pellion_work_orders(const std::vector<PellionWorkOrder>& orders) {
    return static_cast<std::uint64_t>(std::count_if(orders.begin(), orders.end(), [](const auto& order) {
        return order.status == "running" || order.status == "queued";
    }));
}

std::uint64_t count_running_background_jobs(const std::vector<BackgroundJob>& jobs) {
    return static_cast<std::uint64_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const auto& job) { return job.status == "running"; }));
}

void refresh_pellion_session_counters(SessionRecord& record) {
    record.session.queued_count = record.pending_turns.size();
    record.session.work_order_count = count_active_pellion_work_orders(record.work_orders);
    record.session.background_job_count = count_running_background_jobs(record.background_jobs);
}

void remember_accepted_pellion_request_id(SessionRecord& record, std::string_view request_id) {
    auto& ids = record.accepted_request_ids;
    if (std::find(ids.begin(), ids.end(), request_id) != ids.end()) return;
    ids.emplace_back(request_id);
    auto carried = [&record](const std::string& id) {
        auto carries = [&id](const QueuedTurn& turn) { return turn.request_id == id; };
        return std::any_of(record.pending_turns.begin(), record.pending_turns.end(), carries) ||
               std::any_of(record.inflight_queued_batch.begin(), record.inflight_queued_batch.end(), carries);
    };
    while (ids.size() > pellion_accepted_request_id_capacity) {
        const auto oldest = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) { return !carried(id); });
        // Every id still belongs to a waiting turn: keep them all rather than forget one.
        if (oldest == ids.end()) break;
        ids.erase(oldest);
    }
}

void set_pellion_work_order_status(SessionRecord& record, const std::vector<std::string>& ids,
                                   std::string_view status, std::optional<std::string> summary,
                                   std::uint64_t now_ms) {
    if (ids.empty()) return;
    const bool terminal = status == "completed" || status == "failed" || status == "interrupted";
    for (auto& order : record.work_orders) {
        if (std::find(ids.begin(), ids.end(), order.id) == ids.end()) continue;
        order.status = std::string(status);
        order.updated_at = now_ms;
        order.summary = summary;
        order.completed_at = terminal ? std::optional<std::uint64_t>(now_ms) : std::nullopt;
    }
    record.session.work_order_count = count_active_pellion_work_orders(record.work_orders);
}

std::vector<CancelledBackgroundJob> cancel_matching_background_jobs(std::vector<BackgroundJob>& jobs,
                                                                   const std::vector<std::string>& ids,
                                                                   std::uint64_t now_ms) {
    std::vector<CancelledBackgroundJob> cancelled;
    for (auto& job : jobs) {
        if (job.status != "running" || std::find(ids.begin(), ids.end(), job.id) == ids.end()) continue;
        job.status = "cancelled";
        job.finished_at = now_ms;
        job.exit_code.reset();
        cancelled.push_back({job.id, job.label, job.log_path, now_ms > job.started_at ? now_ms - job.started_at : 0});
    }
    return cancelled;
}

std::optional<std::string> parse_pellion_uuid(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    else if (text.size() == 45 && lower_ascii(text.substr(0, 9)) == "urn:uuid:") text = text.substr(9);
    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_place != (text[i] == '-')) return std::nullopt;
            if (!dash_place) hex += text[i];
        }
    } else if (text.size() == 32) {
        hex = text;
    } else {
        return std::nullopt;
    }
    for (auto& c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

Status check_pellion_queued_turn_request_id(std::string_view request_id) {
    auto rest = trim_unicode_whitespace(request_id);
    if (rest.starts_with("wake-restart-")) rest.remove_prefix(13);
    else if (rest.starts_with("wake-")) rest.remove_prefix(5);
    if (!parse_pellion_uuid(rest)) return fail("Pellion queued-turn request identifier is invalid.");
    return {};
}

}  // namespace orvel
