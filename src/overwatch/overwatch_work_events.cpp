#include "overwatch/overwatch_work_events.h"

#include <array>
#include <set>

#include <sqlite3.h>

#include "account/account_reference.h"
#include "core/canonical_json.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"

namespace orvel {

namespace overwatch_work_events {

constexpr std::size_t kMaxEventTextBytes = 8192;
constexpr std::size_t kMaxFieldCharacters = 200;

struct BodyKind {
    std::string_view type;
    std::set<std::string_view> allowed;
    std::set<std::string_view> required;
};

const std::array<BodyKind, 8>& body_kinds() {
    static const std::array<BodyKind, 8> kinds = {{
        {"lifecycle_observed", {"type", "state", "detail"}, {"type", "state"}},
        {"observation_lost", {"type", "detail"}, {"type"}},
        {"observation_restored", {"type", "detail"}, {"type"}},
        {"interrupt_requested", {"type", "reason"}, {"type"}},
        {"interrupt_acknowledged", {"type", "cancelled", "detail"}, {"type", "cancelled"}},
        {"evidence_claimed", {"type", "summary", "proof"}, {"type", "summary", "proof"}},
        {"evidence_verdict",
         {"type", "verdict", "claim_event_id", "summary", "proof"},
         {"type", "verdict", "claim_event_id", "summary", "proof"}},
        {"terminal_reported", {"type", "outcome", "summary", "proof"}, {"type", "outcome", "summary", "proof"}},
    }};
    return kinds;
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> names) {
    for (auto name : names)
        if (value == name) return true;
    return false;
}

Result<std::optional<std::string>> body_text(const nlohmann::json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end()) return std::optional<std::string>();
    if (!found->is_string()) return fail(std::string("overwatch event ") + key + " must be a string");
    return std::optional<std::string>(found->get<std::string>());
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Characters of well-formed UTF-8: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (const unsigned char byte : text)
        if ((byte & 0xC0) != 0x80) ++count;
    return count;
}

Result<OverwatchWorkEventRecord> read_event_row(const db::Statement& row) {
    OverwatchWorkEventRecord record;
    record.owner_account_ref = row.column_text(0);
    record.work_id = row.column_text(1);
    record.event_id = row.column_text(2);
    record.idempotency_key = row.column_text(3);
    record.local_sequence = row.column_int64(4);
    record.occurred_at = row.column_text(5);
    record.received_at = row.column_text(6);
    record.body = TRY(WorkEventBody_from_json_value(TRY(parse_json_strict(row.column_text(7)))));
    const auto kind = overwatch_authority_kind_from_name(row.column_text(8));
    if (!kind) return fail("overwatch event has an unknown authority kind");
    record.authority_kind = *kind;
    record.authority_id = row.column_text(9);
    record.redaction_count = static_cast<std::uint64_t>(row.column_int64(10));
    if (const auto receipt = row.column_optional_text(11))
        record.terminal_receipt = TRY(TerminalReceipt_from_json_value(TRY(parse_json_strict(*receipt))));
    return record;
}

constexpr std::string_view kEventColumns =
    "owner_account_ref, work_id, event_id, idempotency_key, local_sequence, occurred_at, received_at, payload_json, "
    "authority_kind, authority_id, redaction_count, terminal_receipt_json";

// The derived ids of the log: "overwatch.<prefix>." and SHA-256 over the
// domain, NUL, the prefix and each part after a NUL.
std::string derive_overwatch_id(std::string_view prefix, std::initializer_list<std::string_view> parts) {
    std::string material = "orvel-overwatch-v1";
    material.push_back('\0');
    material.append(prefix);
    for (auto part : parts) {
        material.push_back('\0');
        material.append(part);
    }
    return "overwatch." + std::string(prefix) + "." + sha256_hex(material);
}

Status check_event_texts(const WorkEventBody& body) {
    for (const auto* text : {&body.detail, &body.reason, &body.summary})
        if (*text && (*text)->size() > kMaxEventTextBytes) return fail("overwatch event text is too long");
    return {};
}

// A write transaction of its own, or a savepoint inside the caller's.
class AppendScope {
public:
    static Result<AppendScope> begin(WorkspaceDatabase& db) {
        const bool nested = !sqlite3_get_autocommit(db.handle());
        TRY(db.execute(nested ? "SAVEPOINT overwatch_append" : "BEGIN IMMEDIATE"));
        return AppendScope(db, nested);
    }
    AppendScope(AppendScope&& other) noexcept : db_(other.db_), nested_(other.nested_), open_(other.open_) {
        other.open_ = false;
    }
    ~AppendScope() {
        if (!open_) return;
        if (nested_) {
            (void)db_.execute("ROLLBACK TO overwatch_append");
            (void)db_.execute("RELEASE overwatch_append");
        } else if (!sqlite3_get_autocommit(db_.handle())) {
            (void)db_.execute("ROLLBACK");
        }
    }
    Status commit() {
        TRY(db_.execute(nested_ ? "RELEASE overwatch_append" : "COMMIT"));
        open_ = false;
        return {};
    }

private:
    AppendScope(WorkspaceDatabase& db, bool nested) : db_(db), nested_(nested) {}
    WorkspaceDatabase& db_;
    bool nested_;
    bool open_ = true;
};

}  // namespace overwatch_work_events

std::string_view overwatch_authority_kind_name(OverwatchAuthorityKind kind) {
    return kind == OverwatchAuthorityKind::runtime_observer ? "runtime_observer" : "independent_verifier";
}

std::optional<OverwatchAuthorityKind> overwatch_authority_kind_from_name(std::string_view name) {
    if (name == "runtime_observer") return OverwatchAuthorityKind::runtime_observer;
    if (name == "independent_verifier") return OverwatchAuthorityKind::independent_verifier;
    return std::nullopt;
}

nlohmann::json WorkEventBody_to_json_value(const WorkEventBody& body) {
    nlohmann::json out = {{"type", body.type}};
    const auto put = [&](const char* key, const auto& member) {
        if (member) out[key] = *member;
    };
    put("state", body.state);
    put("detail", body.detail);
    put("reason", body.reason);
    put("cancelled", body.cancelled);
    put("summary", body.summary);
    put("proof", body.proof);
    put("verdict", body.verdict);
    put("claim_event_id", body.claim_event_id);
    put("outcome", body.outcome);
    return out;
}

Result<WorkEventBody> WorkEventBody_from_json_value(const nlohmann::json& value) {
    if (!value.is_object()) return fail("overwatch event body must be an object");
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return fail("overwatch event body requires type");
    const overwatch_work_events::BodyKind* kind = nullptr;
    for (const auto& candidate : overwatch_work_events::body_kinds())
        if (candidate.type == type->get_ref<const std::string&>()) kind = &candidate;
    if (!kind) return fail("overwatch event body type is invalid");
    for (const auto& [key, member] : value.items())
        if (!kind->allowed.contains(key)) return fail("overwatch event body contains an unknown field");
    for (const auto key : kind->required)
        if (!value.contains(std::string(key))) return fail("overwatch event body is missing a required field");

    WorkEventBody body;
    body.type = std::string(kind->type);
    body.state = TRY(overwatch_work_events::body_text(value, "state"));
    body.detail = TRY(overwatch_work_events::body_text(value, "detail"));
    body.reason = TRY(overwatch_work_events::body_text(value, "reason"));
    body.summary = TRY(overwatch_work_events::body_text(value, "summary"));
    body.verdict = TRY(overwatch_work_events::body_text(value, "verdict"));
    body.claim_event_id = TRY(overwatch_work_events::body_text(value, "claim_event_id"));
    body.outcome = TRY(overwatch_work_events::body_text(value, "outcome"));
    if (const auto cancelled = value.find("cancelled"); cancelled != value.end()) {
        if (!cancelled->is_boolean()) return fail("overwatch event cancelled must be a boolean");
        body.cancelled = cancelled->get<bool>();
    }
    if (const auto proof = value.find("proof"); proof != value.end()) body.proof = *proof;
    if (body.state && !overwatch_work_events::is_one_of(*body.state, {"never_started", "active", "waiting", "blocked",
                                                                      "succeeded", "failed", "cancelled"}))
        return fail("overwatch event lifecycle state is invalid");
    if (body.outcome && !overwatch_work_events::is_one_of(*body.outcome, {"succeeded", "failed", "cancelled"}))
        return fail("overwatch event outcome is invalid");
    if (body.verdict && !overwatch_work_events::is_one_of(*body.verdict, {"verified", "rejected"}))
        return fail("overwatch event verdict is invalid");
    return body;
}

nlohmann::json TerminalReceipt_to_json_value(const TerminalReceipt& receipt) {
    return {{"receiptId", receipt.receipt_id},
            {"eventId", receipt.event_id},
            {"workId", receipt.work_id},
            {"localSequence", receipt.local_sequence},
            {"outcome", receipt.outcome},
            {"summary", receipt.summary},
            {"proof", receipt.proof},
            {"proofHash", receipt.proof_hash},
            {"redactionCount", receipt.redaction_count}};
}

Result<TerminalReceipt> TerminalReceipt_from_json_value(const nlohmann::json& value) {
    if (!value.is_object()) return fail("overwatch terminal receipt must be an object");
    try {
        return TerminalReceipt{value.at("receiptId").get<std::string>(),
                               value.at("eventId").get<std::string>(),
                               value.at("workId").get<std::string>(),
                               value.at("localSequence").get<std::int64_t>(),
                               value.at("outcome").get<std::string>(),
                               value.at("summary").get<std::string>(),
                               value.at("proof"),
                               value.at("proofHash").get<std::string>(),
                               value.at("redactionCount").get<std::uint64_t>()};
    } catch (const nlohmann::json::exception& error) {
        return fail(std::string("overwatch terminal receipt is invalid: ") + error.what());
    }
}

Result<std::string> normalize_overwatch_text_field(std::string_view label, std::string_view text) {
    const auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty() || overwatch_work_events::scalar_count(trimmed) > overwatch_work_events::kMaxFieldCharacters)
        return fail(std::string(label) + " must contain 1 to 200 characters");
    if (overwatch_work_events::has_control_character(trimmed))
        return fail(std::string(label) + " cannot contain control characters");
    return std::string(trimmed);
}

Result<std::vector<OverwatchWorkEventRecord>> read_overwatch_work_events(WorkspaceDatabase& db,
                                                                         std::string_view account_ref) {
    TRY(parse_account_authority_ref(account_ref));
    return db.query_all("SELECT " + std::string(overwatch_work_events::kEventColumns) +
                            " FROM overwatch_work_events WHERE owner_account_ref = ?1 ORDER BY local_sequence ASC",
                        overwatch_work_events::read_event_row, account_ref);
}

Result<OverwatchWorkEventRecord> append_overwatch_work_event_record(WorkspaceDatabase& db, std::string_view account_ref,
                                                                    const AppendWorkEventRequest& request,
                                                                    const OverwatchAuthority& authority,
                                                                    const Clock& clock) {
    TRY(parse_account_authority_ref(account_ref));
    const auto work_id = TRY(normalize_overwatch_text_field("workId", request.work_id));
    const auto idempotency_key = TRY(normalize_overwatch_text_field("idempotencyKey", request.idempotency_key));
    TRY(overwatch_work_events::check_event_texts(request.event));
    if (request.event.claim_event_id)
        TRY(normalize_overwatch_text_field("claimEventId", *request.event.claim_event_id));
    if (request.occurred_at && !parse_rfc3339(*request.occurred_at))
        return fail("occurredAt must be an RFC 3339 timestamp");
    const auto body = WorkEventBody_to_json_value(request.event);
    TRY(WorkEventBody_from_json_value(body));
    const nlohmann::json fingerprint_value = {{"schema", "orvel.overwatch.append.v1"},
                                              {"ownerAccountRef", account_ref},
                                              {"workId", work_id},
                                              {"idempotencyKey", idempotency_key},
                                              {"occurredAt", request.occurred_at.value_or("")},
                                              {"authorityKind", overwatch_authority_kind_name(authority.kind)},
                                              {"authorityId", authority.id},
                                              {"event", body}};
    const auto fingerprint = TRY(canonical_json_sha256_hex(fingerprint_value));
    const auto event_id = overwatch_work_events::derive_overwatch_id("event", {account_ref, idempotency_key});

    auto scope = TRY(overwatch_work_events::AppendScope::begin(db));
    const auto held = TRY(db.query_optional(
        "SELECT request_hash FROM overwatch_work_events WHERE owner_account_ref = ?1 AND idempotency_key = ?2",
        [](const db::Statement& row) { return row.column_text(0); }, account_ref, idempotency_key));
    if (held) {
        if (*held != fingerprint)
            return fail("overwatch_idempotency_conflict: key was already used for a different event");
        auto stored = TRY(db.query_one("SELECT " + std::string(overwatch_work_events::kEventColumns) +
                                           " FROM overwatch_work_events WHERE owner_account_ref = ?1 AND event_id = ?2",
                                       overwatch_work_events::read_event_row, account_ref, event_id));
        TRY(scope.commit());
        return stored;
    }

    const auto received_at = now_rfc3339_utc(clock);
    const auto sequence = TRY(db.query_scalar<std::int64_t>(
        "INSERT INTO overwatch_account_sequences (owner_account_ref, last_sequence, updated_at) VALUES (?1, 1, ?2) "
        "ON CONFLICT(owner_account_ref) DO UPDATE SET last_sequence = last_sequence + 1, updated_at = "
        "excluded.updated_at "
        "RETURNING last_sequence",
        account_ref, received_at));
    OverwatchWorkEventRecord record{.owner_account_ref = std::string(account_ref),
                                    .work_id = work_id,
                                    .event_id = event_id,
                                    .idempotency_key = idempotency_key,
                                    .local_sequence = sequence,
                                    .occurred_at = request.occurred_at.value_or(received_at),
                                    .received_at = received_at,
                                    .body = request.event,
                                    .authority_kind = authority.kind,
                                    .authority_id = authority.id,
                                    .redaction_count = 0,
                                    .terminal_receipt = std::nullopt};
    std::optional<std::string> receipt_text;
    if (request.event.type == "terminal_reported") {
        const auto proof = request.event.proof.value_or(nullptr);
        const auto proof_hash = TRY(canonical_json_sha256_hex(proof));
        record.terminal_receipt =
            TerminalReceipt{overwatch_work_events::derive_overwatch_id(
                                "terminal-receipt", {event_id, work_id, std::to_string(sequence), proof_hash}),
                            event_id,
                            work_id,
                            sequence,
                            request.event.outcome.value_or(""),
                            request.event.summary.value_or(""),
                            proof,
                            proof_hash,
                            0};
        receipt_text = TRY(canonical_json_text(TerminalReceipt_to_json_value(*record.terminal_receipt)));
    }
    TRY(
        db.run("INSERT INTO overwatch_work_events (owner_account_ref, work_id, event_id, idempotency_key, "
               "local_sequence, occurred_at, received_at, event_kind, payload_json, authority_kind, authority_id, "
               "request_hash, terminal_receipt_json, redaction_count) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0)",
               account_ref, work_id, event_id, idempotency_key, sequence, record.occurred_at, received_at,
               request.event.type, TRY(canonical_json_text(body)), overwatch_authority_kind_name(authority.kind),
               authority.id, fingerprint, receipt_text));
    TRY(scope.commit());
    return record;
}

}  // namespace orvel
