/*
 * Converts the Teams records between JSON and C++ through one field table per record. A table
 * binds each key to a reference into a live record, along with functions to read, default and
 * write it; overloads chosen by member type do the work and go back to the tables for nested
 * records. Reading fills a local record that is handed out only on success. Writing the whole
 * state goes by a separate path, which takes each team's text from a process-wide cache guarded by
 * a mutex. The public templates are defined here, so the list at the end must name each record
 * they serve.
 */
#include "teams/teams_records.h"

#include <array>
#include <concepts>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/canonical_json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel {

namespace {

using nlohmann::json;

// Marks the types that have a field table. It keeps the record overloads below from competing for
// texts, lists and optionals, so a new record needs both static members as well as a `members`
// overload.
template <class T>
concept TeamsRecordType = requires {
    { T::record_name } -> std::convertible_to<std::string_view>;
    { T::refuses_unknown_keys } -> std::convertible_to<bool>;
};

// The position is the enum's number: readers cast the index to the enum and the writer indexes by
// it. Reordering the names would swap the meaning of stored statuses.
constexpr std::array<std::string_view, 2> kSnapshotStatusNames = {"done", "failed"};

std::unexpected<std::string> type_error(const json& found, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_json_found(found), expected));
}

// One member of a record's field table: how it is read from text and from a
// value, completed when absent, and written. Both readers and the writer come
// from the same table, so the forms cannot drift apart.
struct Member {
    // A view, not a copy: the tables pass string literals, which outlive any table.
    std::string_view key;
    FieldPresence presence;
    // The functions refer to the record the table was made from, so a table must not outlive that
    // record or be used after it has moved.
    std::function<Status(JsonTextReader&)> from_text;
    std::function<Status(const json&)> from_value;
    std::function<void()> set_default;
    std::function<void(JsonRecordWriter&)> write;
};

// Declared ahead of the templates because they could not find these later: lookup by argument type
// searches the record's namespace but not an unnamed namespace inside it. A new record needs its
// line here.
std::vector<Member> members(RoleContract& r);
std::vector<Member> members(TeamAgent& r);
std::vector<Member> members(TeamsOrchestrator& r);
std::vector<Member> members(TeamDelegation& r);
std::vector<Member> members(ExecutionState& r);
std::vector<Member> members(AgentSnapshotSummary& r);
std::vector<Member> members(SnapshotReceipt& r);
std::vector<Member> members(TeamAgentSnapshot& r);
std::vector<Member> members(TeamTaskRef& r);
std::vector<Member> members(JudgmentInterjection& r);
std::vector<Member> members(JudgmentRoomRecord& r);
std::vector<Member> members(TeamSynthesis& r);
std::vector<Member> members(TeamProposalSeat& r);
std::vector<Member> members(TeamProposalDraft& r);
std::vector<Member> members(TeamRecord& r);
std::vector<Member> members(DelegationOutcomeEntry& r);
std::vector<Member> members(DelegationOutcomeLedger& r);
std::vector<Member> members(RuntimePlan& r);
std::vector<Member> members(CapabilityIntake& r);
std::vector<Member> members(HostDispatchAcknowledgment& r);
std::vector<Member> members(TeamTaskExecutionRequest& r);
std::vector<Member> members(TeamsState& r);

// Takes the text half of each table entry and fills `out` in place. A failure can leave `out`
// partly filled, which is why the outermost callers read into a local record and drop it on error.
template <TeamsRecordType R>
Status record_from_text(JsonTextReader& reader, R& out) {
    auto table = members(out);
    std::vector<TextField> fields;
    fields.reserve(table.size());
    for (auto& m : table) fields.push_back({m.key, m.presence, std::move(m.from_text), std::move(m.set_default)});
    return read_text_record(reader, R::record_name, fields, R::refuses_unknown_keys);
}

// The twin of `record_from_text` for parsed JSON. It uses the same keys and defaults, so a change
// to a table reaches both readers.
template <TeamsRecordType R>
Status record_from_value(const json& value, R& out) {
    auto table = members(out);
    std::vector<ValueField> fields;
    fields.reserve(table.size());
    for (auto& m : table) fields.push_back({m.key, m.presence, std::move(m.from_value), std::move(m.set_default)});
    return read_value_record(value, R::record_name, fields, R::refuses_unknown_keys, true);
}

template <TeamsRecordType R>
std::string record_text(const R& record) {
    // The table only reads its targets when writing.
    auto table = members(const_cast<R&>(record));
    JsonRecordWriter writer;
    for (const auto& m : table) m.write(writer);
    return writer.finish();
}

// Member kinds, from text.
// A null where an optional member stands is none; whether it was one.
template <class T>
Result<bool> text_none_into(JsonTextReader& r, std::optional<T>& t) {
    // No JSON value but null starts with n, so one character decides and nothing is consumed when
    // the answer is no.
    if (r.peek() != 'n') return false;
    TRY(r.skip_value());
    t.reset();
    return true;
}
Status text_into(JsonTextReader& r, std::string& t) {
    t = TRY(r.read_text());
    return {};
}
Status text_into(JsonTextReader& r, std::optional<std::string>& t) {
    t = TRY(r.read_optional_text());
    return {};
}
Status text_into(JsonTextReader& r, bool& t) {
    t = TRY(r.read_bool());
    return {};
}
// The numbers as the core field readers read them.
Status text_into(JsonTextReader& r, std::uint32_t& t) { return u32_field({}, t).read(r); }
Status text_into(JsonTextReader& r, std::uint64_t& t) { return u64_field({}, t).read(r); }
Status text_into(JsonTextReader& r, std::optional<std::uint64_t>& t) { return optional_u64_field({}, t).read(r); }
Status text_into(JsonTextReader& r, std::optional<std::int64_t>& t) { return optional_i64_field({}, t).read(r); }
Status text_into(JsonTextReader& r, std::vector<std::string>& t) {
    t = TRY(r.read_text_list());
    return {};
}
// The members of this list are kept as raw JSON, with no check on their shape.
Status text_into(JsonTextReader& r, std::vector<json>& t) {
    // Needed because `read_value` takes any kind of value, and the iterators of an object walk its
    // values: {"a":1} would pass as the list [1].
    if (r.peek() != '[') return r.type_error("a sequence");
    auto list = TRY(r.read_value());
    t.assign(list.begin(), list.end());
    return {};
}
Status text_into(JsonTextReader& r, std::optional<RuntimeSnapshotStatus>& t) {
    // `read_variant` gives the index of the word in the names, which is the enum's number.
    if (!TRY(text_none_into(r, t))) t = static_cast<RuntimeSnapshotStatus>(TRY(r.read_variant(kSnapshotStatusNames)));
    return {};
}
template <TeamsRecordType R>
Status text_into(JsonTextReader& r, R& t) {
    return record_from_text(r, t);
}
template <TeamsRecordType R>
Status text_into(JsonTextReader& r, std::optional<R>& t) {
    if (TRY(text_none_into(r, t))) return {};
    // Read apart and moved in once complete, so a failure leaves the target as it was.
    R record;
    TRY(record_from_text(r, record));
    t = std::move(record);
    return {};
}
// One bad element fails the whole list, and the target is replaced only after the last element was
// read.
template <TeamsRecordType R>
Status text_into(JsonTextReader& r, std::vector<R>& t) {
    if (r.peek() != '[') return r.type_error("a sequence");
    TRY(r.begin_array());
    std::vector<R> out;
    // `next_element` must know whether it stands at the first element, and its own failure leaves
    // the function from inside the loop condition.
    for (bool first = true; TRY(r.next_element(first)); first = false) {
        R record;
        TRY(record_from_text(r, record));
        out.push_back(std::move(record));
    }
    // Pairs with `begin_array` above, once the elements have run out.
    r.leave();
    t = std::move(out);
    return {};
}
template <TeamsRecordType R>
Status text_into(JsonTextReader& r, SharedList<R>& t) {
    // Read as a plain vector first, so the shared list is set once, with complete contents.
    std::vector<R> items;
    TRY(text_into(r, items));
    t = std::move(items);
    return {};
}

// Member kinds, from a value.
Status value_into(const json& v, std::string& t) {
    t = TRY(value_text(v));
    return {};
}
Status value_into(const json& v, std::optional<std::string>& t) {
    t = TRY(value_optional_text(v));
    return {};
}
Status value_into(const json& v, bool& t) {
    t = TRY(value_bool(v));
    return {};
}
Status value_into(const json& v, std::uint32_t& t) { return value_u32_field({}, t).read(v); }
Status value_into(const json& v, std::uint64_t& t) { return value_u64_field({}, t).read(v); }
Status value_into(const json& v, std::optional<std::uint64_t>& t) { return value_optional_u64_field({}, t).read(v); }
// Null is handled here, ahead of the integer reader.
Status value_into(const json& v, std::optional<std::int64_t>& t) {
    if (v.is_null()) t.reset();
    else t = TRY(value_i64(v));
    return {};
}
Status value_into(const json& v, std::vector<std::string>& t) {
    t = TRY(value_text_list(v));
    return {};
}
Status value_into(const json& v, std::vector<json>& t) {
    // Guards the same trap as in the text form: iterating an object or a lone number would quietly
    // give a list.
    if (!v.is_array()) return type_error(v, "a sequence");
    t.assign(v.begin(), v.end());
    return {};
}
// Null is turned into none by the called function, so there is no test for it here.
Status value_into(const json& v, std::optional<RuntimeSnapshotStatus>& t) {
    t = TRY(read_runtime_snapshot_status(v));
    return {};
}
template <TeamsRecordType R>
Status value_into(const json& v, R& t) {
    return record_from_value(v, t);
}
template <TeamsRecordType R>
Status value_into(const json& v, std::optional<R>& t) {
    // Null and an absent key both end as none, but by different ways: null comes through here,
    // while absence runs the table's `set_default`.
    if (v.is_null()) {
        t.reset();
        return {};
    }
    R record;
    TRY(record_from_value(v, record));
    t = std::move(record);
    return {};
}
// The text form's rule holds here too: all elements or none.
template <TeamsRecordType R>
Status value_into(const json& v, std::vector<R>& t) {
    if (!v.is_array()) return type_error(v, "a sequence");
    std::vector<R> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        R record;
        TRY(record_from_value(element, record));
        out.push_back(std::move(record));
    }
    t = std::move(out);
    return {};
}
template <TeamsRecordType R>
Status value_into(const json& v, SharedList<R>& t) {
    std::vector<R> items;
    TRY(value_into(v, items));
    t = std::move(items);
    return {};
}

// Member kinds, written.
void write_into(JsonRecordWriter& w, std::string_view k, const std::string& v) { w.text(k, v); }
void write_into(JsonRecordWriter& w, std::string_view k, const std::optional<std::string>& v) { w.optional_text(k, v); }
void write_into(JsonRecordWriter& w, std::string_view k, bool v) { w.boolean(k, v); }
void write_into(JsonRecordWriter& w, std::string_view k, std::uint32_t v) { w.unsigned_integer(k, v); }
void write_into(JsonRecordWriter& w, std::string_view k, std::uint64_t v) { w.unsigned_integer(k, v); }
void write_into(JsonRecordWriter& w, std::string_view k, const std::optional<std::uint64_t>& v) {
    w.optional_unsigned_integer(k, v);
}
// None is written as null, so the key stays in the output.
void write_into(JsonRecordWriter& w, std::string_view k, const std::optional<std::int64_t>& v) {
    if (v) w.integer(k, *v);
    else w.null(k);
}
void write_into(JsonRecordWriter& w, std::string_view k, const std::vector<std::string>& v) { w.text_list(k, v); }
void write_into(JsonRecordWriter& w, std::string_view k, const std::vector<json>& v) {
    w.value(k, json(v));
}
// None leaves the key out altogether, unlike the integer and record optionals, which write null.
// The status is defaulted in its table, so an absent key reads back as none.
void write_into(JsonRecordWriter& w, std::string_view k, const std::optional<RuntimeSnapshotStatus>& v) {
    if (v) w.text(k, runtime_snapshot_status_text(*v));
}
// The nested record is already JSON, so it goes in raw; written as text it would be quoted and
// escaped.
template <TeamsRecordType R>
void write_into(JsonRecordWriter& w, std::string_view k, const R& v) {
    w.raw(k, record_text(v));
}
template <TeamsRecordType R>
void write_into(JsonRecordWriter& w, std::string_view k, const std::optional<R>& v) {
    if (v) w.raw(k, record_text(*v));
    else w.null(k);
}
// An empty list still writes its key, with an empty array.
template <TeamsRecordType R>
void write_into(JsonRecordWriter& w, std::string_view k, const std::vector<R>& v) {
    std::vector<std::string> elements;
    elements.reserve(v.size());
    for (const auto& record : v) elements.push_back(record_text(record));
    w.raw(k, json_array_text(elements));
}
template <TeamsRecordType R>
void write_into(JsonRecordWriter& w, std::string_view k, const SharedList<R>& v) {
    write_into(w, k, v.items());
}

// Binds one field: the type of `target` picks the overloads for reading and writing. It stands
// after all of those overloads because the unnamed namespace hides later ones from it. The target
// is held by reference and the fallback by value, as the fallback's own lifetime ends with this
// call.
template <class T>
Member member(std::string_view key, T& target, FieldPresence presence, T fallback) {
    return {key, presence, [&target](JsonTextReader& r) { return text_into(r, target); },
            [&target](const json& v) { return value_into(v, target); },
            [&target, fallback = std::move(fallback)] { target = fallback; },
            [&target, key](JsonRecordWriter& w) { write_into(w, key, target); }};
}
// Required: an absent key fails.
template <class T>
Member required(std::string_view key, T& target) {
    // The `T{}` only fills the slot for a default.
    return member(key, target, FieldPresence::required, T{});
}
// Absent or null is none; the positional form still needs the element.
template <class T>
Member optional(std::string_view key, std::optional<T>& target) {
    return member(key, target, FieldPresence::optional, std::optional<T>{});
}
// Absent takes `fallback`, in both forms.
template <class T>
Member defaulted(std::string_view key, T& target, T fallback = T{}) {
    return member(key, target, FieldPresence::defaulted, std::move(fallback));
}

// In this table and those below, the order of the entries is the order of the written keys and the
// place of each element in the positional form. Moving an entry therefore changes the format, not
// just the layout of the code.
std::vector<Member> members(RoleContract& r) {
    return {required("roleId", r.role_id), required("title", r.title), required("mission", r.mission),
            required("allowedActions", r.allowed_actions), required("requiredProof", r.required_proof)};
}

std::vector<Member> members(TeamAgent& r) {
    return {required("agentId", r.agent_id),         required("name", r.name),
            required("role", r.role),                required("runtimeId", r.runtime_id),
            required("runtimeLabel", r.runtime_label), required("modelId", r.model_id),
            required("modelLabel", r.model_label)};
}

std::vector<Member> members(TeamsOrchestrator& r) {
    return {required("identityId", r.identity_id), required("runtimeId", r.runtime_id),
            required("modelId", r.model_id)};
}

std::vector<Member> members(TeamDelegation& r) {
    return {required("taskId", r.task_id),          required("agentId", r.agent_id),
            required("title", r.title),             required("state", r.state),
            optional("assignedAt", r.assigned_at),  optional("startedAt", r.started_at),
            optional("finishedAt", r.finished_at),  optional("blockedReason", r.blocked_reason)};
}

std::vector<Member> members(ExecutionState& r) {
    return {required("connected", r.connected), required("detail", r.detail)};
}

// Status is defaulted, so a summary without one reads as none, and it is written back without the
// key.
std::vector<Member> members(AgentSnapshotSummary& r) {
    return {defaulted("status", r.status), required("outcome", r.outcome), required("keyFindings", r.key_findings),
            required("openQuestions", r.open_questions)};
}

std::vector<Member> members(SnapshotReceipt& r) {
    return {required("receiptId", r.receipt_id), required("kind", r.kind), required("label", r.label),
            optional("locator", r.locator)};
}

std::vector<Member> members(TeamAgentSnapshot& r) {
    return {required("snapshotId", r.snapshot_id), required("teamId", r.team_id),   required("agentId", r.agent_id),
            required("taskId", r.task_id),         required("summary", r.summary),  required("receipts", r.receipts),
            required("createdAt", r.created_at)};
}

std::vector<Member> members(TeamTaskRef& r) { return {required("agentId", r.agent_id), required("taskId", r.task_id)}; }

std::vector<Member> members(JudgmentInterjection& r) {
    return {required("interjectionId", r.interjection_id), required("author", r.author), required("kind", r.kind),
            required("body", r.body), optional("seatId", r.seat_id), required("createdAt", r.created_at)};
}

// A room without `interjections` reads as a room with none.
std::vector<Member> members(JudgmentRoomRecord& r) {
    return {required("roomId", r.room_id), required("artifactSnapshotId", r.artifact_snapshot_id),
            required("reviewers", r.reviewers), defaulted("interjections", r.interjections),
            required("convenedAt", r.convened_at)};
}

std::vector<Member> members(TeamSynthesis& r) {
    return {required("batchId", r.batch_id),   required("tasks", r.tasks),
            required("requestedAt", r.requested_at), optional("summary", r.summary),
            optional("unavailableReason", r.unavailable_reason), optional("settledAt", r.settled_at)};
}

std::vector<Member> members(TeamProposalSeat& r) {
    return {required("agentId", r.agent_id),
            required("task", r.task),
            required("rationale", r.rationale),
            required("workload", r.workload),
            required("capacityExplanation", r.capacity_explanation),
            optional("resetAt", r.reset_at),
            required("heldUntilReset", r.held_until_reset)};
}

std::vector<Member> members(TeamProposalDraft& r) {
    return {required("objective", r.objective), required("assignments", r.assignments),
            required("createdAt", r.created_at)};
}

// The cache below compares whole teams, so a new member must take part in the equality of
// `TeamRecord`, or a change to it alone would return the earlier text. `snapshots` and `agents`
// are also matched there by key: renamed only here, they would still be written correctly, but
// would lose the reuse of their text. `rooms`, `synthesis` and `proposal` may be absent from the
// input.
std::vector<Member> members(TeamRecord& r) {
    return {required("teamId", r.team_id),
            required("name", r.name),
            required("packId", r.pack_id),
            required("orchestrator", r.orchestrator),
            required("agents", r.agents),
            required("delegations", r.delegations),
            required("snapshots", r.snapshots),
            required("execution", r.execution),
            defaulted("rooms", r.rooms),
            defaulted("synthesis", r.synthesis),
            defaulted("proposal", r.proposal),
            required("createdAt", r.created_at),
            required("updatedAt", r.updated_at)};
}

std::vector<Member> members(DelegationOutcomeEntry& r) {
    return {required("schemaVersion", r.schema_version),
            required("entryId", r.entry_id),
            required("teamId", r.team_id),
            required("agentId", r.agent_id),
            required("roleId", r.role_id),
            required("runtimeId", r.runtime_id),
            required("runtimeKind", r.runtime_kind),
            required("modelId", r.model_id),
            required("taskId", r.task_id),
            required("taskTitle", r.task_title),
            required("outcome", r.outcome),
            optional("assignedAt", r.assigned_at),
            optional("startedAt", r.started_at),
            required("finishedAt", r.finished_at),
            optional("wallTimeMs", r.wall_time_ms),
            required("retryCount", r.retry_count),
            optional("blockedReason", r.blocked_reason),
            optional("snapshotId", r.snapshot_id),
            required("receiptCount", r.receipt_count)};
}

std::vector<Member> members(DelegationOutcomeLedger& r) {
    return {required("schemaVersion", r.schema_version), required("entries", r.entries)};
}

std::vector<Member> members(RuntimePlan& r) {
    return {required("runtimeId", r.runtime_id),       required("label", r.label),
            required("included", r.included),          required("planName", r.plan_name),
            optional("rateLimit", r.rate_limit),       optional("quotaLimit", r.quota_limit),
            optional("quotaWindow", r.quota_window),   required("notes", r.notes)};
}

// An intake without `capacityMeasurements` reads with the default for that member.
std::vector<Member> members(CapabilityIntake& r) {
    return {required("schemaVersion", r.schema_version),      required("runtimes", r.runtimes),
            required("workTypes", r.work_types),              required("workNotes", r.work_notes),
            optional("completedAt", r.completed_at),          defaulted("capacityMeasurements", r.capacity_measurements)};
}

// A missing version reads as 1. The fallback has to be spelled `std::uint32_t{1}`: a plain 1 is an
// int, and the compiler could not settle on one type for both target and fallback.
std::vector<Member> members(HostDispatchAcknowledgment& r) {
    return {defaulted("schemaVersion", r.schema_version, std::uint32_t{1}), required("hostKey", r.host_key),
            required("hostLabel", r.host_label), defaulted("sshHost", r.ssh_host),
            required("acknowledgedAt", r.acknowledged_at)};
}

// The contract's default never lets a short array through: `instruction` follows it.
std::vector<Member> members(TeamTaskExecutionRequest& r) {
    return {required("teamId", r.team_id),
            required("agentId", r.agent_id),
            required("taskId", r.task_id),
            required("taskTitle", r.task_title),
            required("runtimeId", r.runtime_id),
            required("runtimeKind", r.runtime_kind),
            required("runtimeLabel", r.runtime_label),
            required("modelId", r.model_id),
            defaulted("roleContract", r.role_contract),
            required("instruction", r.instruction),
            required("workingDirectory", r.working_directory),
            optional("sshHost", r.ssh_host)};
}

// `dispatchAuthorities` is no member: in the input it is skipped like any unknown key.
std::vector<Member> members(TeamsState& r) {
    return {required("schemaVersion", r.schema_version), optional("activeTeamId", r.active_team_id),
            optional("intake", r.intake),                 required("teams", r.teams),
            defaulted("outcomeLedger", r.outcome_ledger), defaulted("dispatchAcknowledgments", r.dispatch_acknowledgments)};
}

// Written by hand instead of from a table because authorities are output only: there is no reader
// to keep in step with it.
std::string authority_text(const TeamDispatchAuthority& authority) {
    return JsonRecordWriter()
        .text("runtimeKind", authority.runtime_kind)
        .boolean("remote", authority.remote)
        .boolean("approvalsDisabled", authority.approvals_disabled)
        .boolean("sandboxDisabled", authority.sandbox_disabled)
        .boolean("hookReviewDisabled", authority.hook_review_disabled)
        .finish();
}

}  // namespace

// Null is none and not an error; a word outside the two names fails.
Result<std::optional<RuntimeSnapshotStatus>> read_runtime_snapshot_status(const json& value) {
    if (value.is_null()) return std::optional<RuntimeSnapshotStatus>{};
    return std::optional(static_cast<RuntimeSnapshotStatus>(TRY(value_variant(value, kSnapshotStatusNames))));
}

// The reverse of the reader's cast: the enum's number picks the name.
std::string_view runtime_snapshot_status_text(RuntimeSnapshotStatus status) {
    return kSnapshotStatusNames[static_cast<std::size_t>(status)];
}

// On failure the local record is dropped, so a caller gets a complete record or an error text,
// never a half-filled one.
template <class Record>
Result<Record> read_teams_record(const json& value) {
    Record record;
    TRY(record_from_value(value, record));
    return record;
}

template <class Record>
Result<Record> read_teams_record_text(std::string_view text) {
    Record record;
    // A budget of 128 counted down before each level: 127 levels nest, the 128th fails.
    JsonTextReader reader(text, 127);
    TRY(record_from_text(reader, record));
    // Success needs this as well as a good record: the reader has its say on what follows the
    // record in the text.
    TRY(reader.finish());
    return record;
}

// A value that is not an array fails, null included; an empty array gives an empty list.
template <class Record>
Result<std::vector<Record>> read_teams_record_list(const json& value) {
    std::vector<Record> records;
    TRY(value_into(value, records));
    return records;
}

template <class Record>
std::string write_teams_record(const Record& record) {
    return record_text(record);
}

namespace {

// Months of use leave 32 teams of 200 snapshots, some 3 MB, and each step of a
// dispatch writes the document twice (the store and its event) while it changes
// one team: a team equal to the one last written reuses its text. Bounded, as
// the teams of a few accounts fit.
class TeamTextCache {
public:
    // Looks the team up under the lock, writes its text outside the lock if it has changed, then
    // locks again to store it. Two threads may therefore write the same team at once; each returns
    // the text of the team it was given, and the later one stays in the cache. The result is
    // shared and constant, so it stays valid after its entry is replaced or evicted.
    std::shared_ptr<const std::string> text_of(const TeamRecord& team) {
        // A copy, not a reference: once the lock is released, another thread may replace or erase
        // the entry.
        std::optional<Entry> earlier;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = entries_.find(team.team_id); found != entries_.end()) {
                // The whole team is compared, not its id or a timestamp, so a hit is right even if
                // two different teams carry the same id.
                if (found->second.team == team) return found->second.text;
                earlier = found->second;
            }
        }
        // A step changes a delegation or files a snapshot: the lists it left as they
        // were (months of snapshots, most often) keep their text.
        Entry entry{team, nullptr, {}, {}};
        // Asks whether both teams hold the very same list, which is cheap however long the list
        // is. A list that was rebuilt with equal contents does not share, and is simply written
        // again.
        entry.snapshots = earlier && earlier->team.snapshots.shares_with(team.snapshots)
                              ? earlier->snapshots
                              : std::make_shared<const std::string>(list_text(team.snapshots.items()));
        entry.agents = earlier && earlier->team.agents.shares_with(team.agents)
                           ? earlier->agents
                           : std::make_shared<const std::string>(list_text(team.agents.items()));
        // The same table that `record_text` uses, so a team reads the same whether its text came
        // from here or was written directly.
        auto table = members(const_cast<TeamRecord&>(team));
        JsonRecordWriter writer;
        // The extra 4096 is a reserve for the other members, not a limit on them.
        writer.reserve(entry.snapshots->size() + entry.agents->size() + 4096);
        for (const auto& m : table) {
            // These two take the list texts prepared above; the other members are written afresh
            // each time the team has changed.
            if (m.key == "snapshots") writer.raw(m.key, *entry.snapshots);
            else if (m.key == "agents") writer.raw(m.key, *entry.agents);
            else m.write(writer);
        }
        entry.text = std::make_shared<const std::string>(writer.finish());
        // Taken before the entry is moved into the map below.
        auto text = entry.text;
        std::lock_guard lock(mutex_);
        // Evicts only when a new id would exceed the bound: at 128 entries, a known team replaces
        // its own entry, while an unknown one pushes another out. The one dropped is the first in
        // id order, not the oldest; losing it costs a rewrite and nothing else.
        if (entries_.size() >= kMostTeams && !entries_.contains(team.team_id)) entries_.erase(entries_.begin());
        entries_.insert_or_assign(team.team_id, std::move(entry));
        return text;
    }

private:
    // Must give the same text as `write_into` does for a list of records, since it stands in for
    // it.
    template <class R>
    static std::string list_text(const std::vector<R>& records) {
        std::vector<std::string> elements;
        elements.reserve(records.size());
        for (const auto& record : records) elements.push_back(record_text(record));
        return json_array_text(elements);
    }

    static constexpr std::size_t kMostTeams = 128;
    struct Entry {
        // The team as it was when the texts were written. Keeping it serves both tests: equality
        // for the full text and list sharing for the parts.
        TeamRecord team;
        // The text of the whole team; the two below are the arrays inside it, kept apart so that
        // either can outlast a change elsewhere in the team.
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const std::string> snapshots;
        std::shared_ptr<const std::string> agents;
    };
    // Guards the map alone. The texts are constant once stored and need no lock to be read.
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// One cache for the whole process, made at first use; C++ guarantees that concurrent first calls
// build it once.
TeamTextCache& team_text_cache() {
    static TeamTextCache cache;
    return cache;
}

// The document writes its output-only authorities between the ledger and the acknowledgments.
std::string document_text(const TeamsState& state, bool with_teams) {
    // Built by hand, not from the table of `TeamsState`, so a member added to that table must be
    // written here too or it would be read but not stored.
    std::vector<std::string> authorities;
    for (const auto& authority : state.dispatch_authorities) authorities.push_back(authority_text(authority));
    // Holds the texts alive while `team_texts` merely points at them. Without it, another thread
    // could evict a team between the loop and the write, and its view would dangle. Growing this
    // vector moves the pointers, not the strings.
    std::vector<std::shared_ptr<const std::string>> teams;
    std::vector<std::string_view> team_texts;
    // An estimate to avoid regrowth: 4096 for everything but the teams, then each team's text plus
    // one byte for its comma.
    std::size_t size = 4096;
    if (with_teams)
        for (const auto& team : state.teams) {
            teams.push_back(team_text_cache().text_of(team));
            team_texts.push_back(*teams.back());
            size += teams.back()->size() + 1;
        }
    JsonRecordWriter writer;
    writer.reserve(size);
    write_into(writer, "schemaVersion", state.schema_version);
    write_into(writer, "activeTeamId", state.active_team_id);
    write_into(writer, "intake", state.intake);
    // Without teams the key is missing, not empty. As `teams` is required on reading, that form
    // can't be read back as a `TeamsState`.
    if (with_teams) writer.raw_array("teams", team_texts);
    write_into(writer, "outcomeLedger", state.outcome_ledger);
    writer.raw("dispatchAuthorities", json_array_text(authorities));
    write_into(writer, "dispatchAcknowledgments", state.dispatch_acknowledgments);
    return writer.finish();
}

}  // namespace

// Replaces the general writer for the state, which would leave out the authorities and bypass the
// cache. It has to stand before the instantiations at the end, which would otherwise use the
// general one.
template <>
std::string write_teams_record(const TeamsState& state) {
    return document_text(state, true);
}

// Hands out the cached text itself, without a copy, and it is the same text the full document
// embeds for that team.
std::shared_ptr<const std::string> write_teams_team_text(const TeamRecord& team) {
    return team_text_cache().text_of(team);
}

std::string write_teams_state_without_teams(const TeamsState& state) { return document_text(state, false); }

// The template bodies are in this source file, so other files can link only against the
// instantiations made here.
#define ORVEL_TEAMS_RECORD(Record)                                                          \
    template Result<Record> read_teams_record<Record>(const json&);                         \
    template Result<Record> read_teams_record_text<Record>(std::string_view);               \
    template Result<std::vector<Record>> read_teams_record_list<Record>(const json&);       \
    template std::string write_teams_record<Record>(const Record&);

// A record missing from this list compiles where it is used and then fails at link time.
ORVEL_TEAMS_RECORD(RoleContract)
ORVEL_TEAMS_RECORD(TeamAgent)
ORVEL_TEAMS_RECORD(TeamsOrchestrator)
ORVEL_TEAMS_RECORD(TeamDelegation)
ORVEL_TEAMS_RECORD(ExecutionState)
ORVEL_TEAMS_RECORD(AgentSnapshotSummary)
ORVEL_TEAMS_RECORD(SnapshotReceipt)
ORVEL_TEAMS_RECORD(TeamAgentSnapshot)
ORVEL_TEAMS_RECORD(TeamTaskRef)
ORVEL_TEAMS_RECORD(JudgmentInterjection)
ORVEL_TEAMS_RECORD(JudgmentRoomRecord)
ORVEL_TEAMS_RECORD(TeamSynthesis)
ORVEL_TEAMS_RECORD(TeamProposalSeat)
ORVEL_TEAMS_RECORD(TeamProposalDraft)
ORVEL_TEAMS_RECORD(TeamRecord)
ORVEL_TEAMS_RECORD(DelegationOutcomeEntry)
ORVEL_TEAMS_RECORD(DelegationOutcomeLedger)
ORVEL_TEAMS_RECORD(RuntimePlan)
ORVEL_TEAMS_RECORD(CapabilityIntake)
ORVEL_TEAMS_RECORD(HostDispatchAcknowledgment)
ORVEL_TEAMS_RECORD(TeamTaskExecutionRequest)
ORVEL_TEAMS_RECORD(TeamsState)

#undef ORVEL_TEAMS_RECORD

}  // namespace orvel
