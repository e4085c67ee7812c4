#include "quarn/store/quarn_history_repair.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_provider_tool_call_metadata.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel {

namespace {

constexpr std::string_view kQuarnQuarantineTable = "quarn_messages.provider_history";

struct QuarnHistoryRow {
    std::string message_id;
    std::string conversation_id;
    std::optional<std::string> run_id;
    std::string sealed;
    std::string created_at;
    std::int64_t provider_order = 0;
    MessagePayload payload;
    bool is_open = false;  // payload read from the sealed text
};

// A call id is unique only within its assistant message: providers that number
// calls per answer ("call_0") repeat one in a later turn, so every announcing
// message's order is kept.
using QuarnCallIndex = std::map<std::pair<std::string, std::string>, std::set<std::int64_t>>;

Status queue_quarn_quarantine(QuarnStore& store, QuarnHistoryRepairPlan& plan, const QuarnHistoryRow& row,
                              std::string_view short_reason) {
    auto sealed = TRY(build_quarn_quarantine_payload(store, row.message_id, row.payload, short_reason));
    plan.quarantines.push_back({row.message_id, std::move(sealed), "relationship_" + std::string(short_reason)});
    return {};
}

}  // namespace

// What the scans need of one message's sealed payload: its announced calls, or
// the call it answers. An open would otherwise read and decrypt the account's
// whole history every time; these are kept per database, owner and message
// with a hash of the sealed text, so only messages written or changed since the
// last open are decrypted. Outside the file's own names: the proof's
// messages hold it.
struct QuarnMessageRelations {
    std::size_t sealed_hash = 0;
    std::size_t sealed_size = 0;
    bool calls_readable = true;                   // assistant: "providerToolCalls" read
    std::vector<std::string> call_ids;            // assistant
    std::optional<std::string> provider_call_id;  // tool: by the rule of the metadata reader
    bool names_provider_tool_call_id = false;     // tool: the current key is present
    std::string local_tool_call_id;               // tool: "toolCallId" when it is text
};

// A history row as a proof of the whole store read it (see ProvenQuarnMessages::add).
struct QuarnProvenHistoryRow {
    std::int64_t rowid = 0;
    bool is_tool = false;
    std::string message_id;
    std::string conversation_id;
    std::optional<std::string> run_id;
    std::string sealed;
    std::string created_at;
    std::int64_t provider_order = 0;
};

namespace {

using QuarnRelationsByMessage = std::unordered_map<std::string, QuarnMessageRelations>;

// An owner's assistant and tool rows as the start's proof read them, in rowid
// order, with each conversation's count of message writes then, by name.
struct QuarnProvenHistory {
    std::vector<QuarnProvenHistoryRow> rows;
    std::vector<std::pair<std::string, std::int64_t>> counts;
};

// Per conversation, the count of message writes at which this process last
// found it sound; a write by any connection raises the count.
using QuarnSoundConversations = std::unordered_map<std::string, std::int64_t>;

struct QuarnKeptHistory {
    QuarnRelationsByMessage relations;
    QuarnSoundConversations sound;
    // A scan found every conversation sound, so `sound` is all of them, even none.
    bool judged = false;
    std::optional<QuarnProvenHistory> proven;
};

// Bounded: past this many messages nothing more is kept.
constexpr std::size_t kKeptRelations = 200000;

struct QuarnKeptRelations {
    std::mutex mutex;
    std::map<std::string, QuarnKeptHistory> by_database_and_owner;
};

QuarnKeptRelations& kept_relations() {
    static QuarnKeptRelations* kept = new QuarnKeptRelations;
    return *kept;
}

std::string relations_key(db::Connection& connection, std::string_view owner) {
    const char* file = sqlite3_db_filename(connection.handle(), "main");
    return std::string(file ? file : "") + "\n" + std::string(owner);
}

std::string relations_key(QuarnStore& store) { return relations_key(store.connection, store.owner_account_ref); }

QuarnMessageRelations read_relations(std::string_view sealed, const nlohmann::json& metadata, bool is_tool) {
    QuarnMessageRelations relations;
    relations.sealed_hash = std::hash<std::string_view>{}(sealed);
    relations.sealed_size = sealed.size();
    if (!is_tool) {
        auto calls = read_persisted_provider_tool_calls(metadata);
        relations.calls_readable = calls.has_value();
        if (calls)
            for (const auto& call : *calls) relations.call_ids.push_back(call.id);
        return relations;
    }
    if (auto id = read_tool_message_provider_call_id(metadata)) relations.provider_call_id = std::move(*id);
    relations.names_provider_tool_call_id = metadata.contains("providerToolCallId");
    auto local_id = metadata.find("toolCallId");
    if (local_id != metadata.end() && local_id->is_string()) relations.local_tool_call_id = local_id->get<std::string>();
    return relations;
}

class QuarnHistoryScan {
public:
    explicit QuarnHistoryScan(QuarnStore& store) : store_(store), key_(relations_key(store)) {
        auto& kept = kept_relations();
        std::lock_guard lock(kept.mutex);
        // Taken, not copied: an open running beside this one simply reads everything.
        if (auto found = kept.by_database_and_owner.find(key_); found != kept.by_database_and_owner.end()) {
            earlier_ = std::move(found->second);
            kept.by_database_and_owner.erase(found);
        }
    }

    // The conversations to read again, as a JSON array; empty when none changed.
    // Nothing known yet reads every conversation of the owner (null).
    Result<std::optional<std::string>> changed_conversations() {
        counts_ = TRY(store_.connection.query_all(
            "SELECT conversation_id, change_count FROM quarn_history_changes WHERE owner_account_ref = ?1",
            [](const db::Statement& row) -> Result<std::pair<std::string, std::int64_t>> {
                return std::pair{TRY(quarn_text_column(row, 0)), TRY(quarn_integer_column(row, 1))};
            },
            store_.owner_account_ref));
        if (!earlier_.judged) return std::optional<std::string>();
        nlohmann::json changed = nlohmann::json::array();
        for (const auto& [conversation, count] : counts_) {
            auto sound = earlier_.sound.find(conversation);
            if (sound == earlier_.sound.end() || sound->second != count) changed.push_back(conversation);
        }
        if (changed.empty()) return std::optional<std::string>(std::string());
        return std::optional<std::string>(changed.dump());
    }

    // The whole history as the start's proof read it, when every conversation's
    // count of message writes is still the one read then (read by
    // changed_conversations): no message was written, moved or removed since.
    std::optional<std::vector<QuarnProvenHistoryRow>> take_proven_history() {
        if (!earlier_.proven) return std::nullopt;
        auto proven = std::move(*earlier_.proven);
        earlier_.proven.reset();
        auto now = counts_;
        std::ranges::sort(now);
        if (now != proven.counts) return std::nullopt;
        return std::move(proven.rows);
    }

    // Opens the row's payload unless the same sealed text was read before.
    Result<const QuarnMessageRelations*> relations_of(QuarnHistoryRow& row, bool is_tool) {
        auto earlier = earlier_.relations.find(row.message_id);
        if (earlier != earlier_.relations.end() && earlier->second.sealed_size == row.sealed.size() &&
            earlier->second.sealed_hash == std::hash<std::string_view>{}(row.sealed)) {
            auto kept = seen_.insert(earlier_.relations.extract(earlier)).position;
            return &kept->second;
        }
        TRY(open_payload(row));
        auto& kept = seen_[row.message_id] = read_relations(row.sealed, row.payload.metadata, is_tool);
        return &kept;
    }

    Status open_payload(QuarnHistoryRow& row) {
        if (row.is_open) return {};
        row.payload =
            TRY(open_quarn_message_payload(store_.cipher(), store_.owner_account_ref, row.message_id, row.sealed));
        row.is_open = true;
        return {};
    }

    // What this scan read is what the next open starts from, with what was kept
    // of conversations not read again. The counts were read before the scan, so
    // a conversation written meanwhile is read again next time; a repair that
    // writes leaves every count unrecorded, its writes being read back next time.
    void keep(bool found_sound) {
        QuarnKeptHistory next;
        // An open that found nothing changed read no row: taking the whole map is
        // the same as merging it into an empty one, without touching each entry.
        if (seen_.empty())
            seen_.swap(earlier_.relations);
        else
            seen_.merge(earlier_.relations);
        next.relations = std::move(seen_);
        next.judged = found_sound;
        if (found_sound)
            for (auto& [conversation, count] : counts_) next.sound[std::move(conversation)] = count;
        auto& kept = kept_relations();
        std::lock_guard lock(kept.mutex);
        std::size_t total = 0;
        for (const auto& [key, history] : kept.by_database_and_owner)
            if (key != key_) total += history.relations.size();
        // Messages written while this scan ran were kept apart; they are newer than what it read.
        if (auto written = kept.by_database_and_owner.find(key_); written != kept.by_database_and_owner.end())
            for (auto& [message_id, relations] : written->second.relations)
                next.relations.insert_or_assign(message_id, std::move(relations));
        if (total + next.relations.size() > kKeptRelations) kept.by_database_and_owner.clear();
        kept.by_database_and_owner[key_] = std::move(next);
    }

    // Leaves what was kept as this scan found it, for an opening that reads the changes.
    void put_back() {
        auto& kept = kept_relations();
        std::lock_guard lock(kept.mutex);
        auto [at, placed] = kept.by_database_and_owner.try_emplace(key_);
        if (!placed)
            for (auto& [message_id, relations] : at->second.relations)
                earlier_.relations.insert_or_assign(message_id, std::move(relations));
        at->second = std::move(earlier_);
    }

private:
    QuarnStore& store_;
    std::string key_;
    QuarnKeptHistory earlier_;
    QuarnRelationsByMessage seen_;
    std::vector<std::pair<std::string, std::int64_t>> counts_;
};

// The scans' condition on the conversations read again, named in ?2: a
// statement of its own, apart from the whole history's ("?2 IS NULL OR
// conversation_id IN ..." kept the planner from the conversation index, so the
// scan of one changed conversation read every message of the account).
constexpr std::string_view kInConversations = " AND conversation_id IN (SELECT value FROM json_each(?2))";

// The whole history's assistant messages and tool results, each read as its
// role's scan reads it, the results in conversation and provider order.
struct QuarnHistoryRows {
    std::vector<QuarnHistoryRow> assistant, tool;
    std::optional<std::string> tool_failure;  // the first tool result that did not read
};

constexpr std::string_view kHistoryColumns =
    "message_id, conversation_id, run_id, payload_ciphertext, created_at, provider_order";

// Both roles' messages are read in the columns of kHistoryColumns; an
// assistant's run and time are not read.
Result<QuarnHistoryRow> read_assistant_row(const db::Statement& row) {
    QuarnHistoryRow out;
    out.message_id = TRY(quarn_text_column(row, 0));
    out.conversation_id = TRY(quarn_text_column(row, 1));
    out.sealed = TRY(read_quarn_sealed_column(row, 3));
    out.provider_order = TRY(quarn_integer_column(row, 5));
    return out;
}

Result<QuarnHistoryRow> read_tool_row(const db::Statement& row) {
    QuarnHistoryRow out;
    out.message_id = TRY(quarn_text_column(row, 0));
    out.conversation_id = TRY(quarn_text_column(row, 1));
    out.run_id = TRY(quarn_optional_text_column(row, 2));
    out.sealed = TRY(read_quarn_sealed_column(row, 3));
    out.created_at = TRY(quarn_text_column(row, 4));
    out.provider_order = TRY(quarn_integer_column(row, 5));
    return out;
}

// The rows of named conversations, each role's through the conversation index.
Result<std::vector<QuarnHistoryRow>> read_named_assistant_rows(QuarnStore& store, const std::string& conversations) {
    return store.connection.query_all("SELECT " + std::string(kHistoryColumns) +
                                          " FROM quarn_messages WHERE owner_account_ref = ?1 AND role = 'assistant'" +
                                          std::string(kInConversations),
                                      read_assistant_row, store.owner_account_ref, conversations);
}

Result<std::vector<QuarnHistoryRow>> read_named_tool_rows(QuarnStore& store, const std::string& conversations) {
    return store.connection.query_all("SELECT " + std::string(kHistoryColumns) +
                                          " FROM quarn_messages WHERE owner_account_ref = ?1 AND role = 'tool'" +
                                          std::string(kInConversations) + " ORDER BY conversation_id, provider_order",
                                      read_tool_row, store.owner_account_ref, conversations);
}

// The whole history in one pass over the table in its own order: through the
// index on the owner, each message was a seek of its own, once for each role.
// An assistant's row that does not read is returned here, before any payload
// is judged; a tool result's is kept for after the assistants are, where the
// scan of each role on its own would meet it.
Result<QuarnHistoryRows> read_whole_quarn_history(QuarnStore& store) {
    struct Read {
        bool is_tool = false;
        Result<QuarnHistoryRow> row;
    };
    auto read = TRY(store.connection.query_all(
        "SELECT " + std::string(kHistoryColumns) + ", role = 'tool' FROM quarn_messages NOT INDEXED WHERE "
        "owner_account_ref = ?1 AND role IN ('assistant', 'tool')",
        [](const db::Statement& row) -> Result<Read> {
            const bool is_tool = row.column_int64(6) != 0;
            return Read{is_tool, is_tool ? read_tool_row(row) : read_assistant_row(row)};
        },
        store.owner_account_ref));
    QuarnHistoryRows rows;
    for (auto& each : read) {
        if (!each.row) {
            if (!each.is_tool) return std::unexpected(std::move(each.row).error());
            if (!rows.tool_failure) rows.tool_failure = std::move(each.row).error();
            continue;
        }
        (each.is_tool ? rows.tool : rows.assistant).push_back(std::move(*each.row));
    }
    if (rows.tool_failure) rows.tool.clear();
    // Text as SQLite's binary collation orders it, then the provider order.
    std::ranges::stable_sort(rows.tool, [](const QuarnHistoryRow& a, const QuarnHistoryRow& b) {
        return std::tie(a.conversation_id, a.provider_order) < std::tie(b.conversation_id, b.provider_order);
    });
    return rows;
}

// The proof's rows in the form read_whole_quarn_history returns: every row read.
QuarnHistoryRows proven_quarn_history(std::vector<QuarnProvenHistoryRow> proven) {
    QuarnHistoryRows rows;
    for (auto& each : proven) {
        QuarnHistoryRow row;
        row.message_id = std::move(each.message_id);
        row.conversation_id = std::move(each.conversation_id);
        row.sealed = std::move(each.sealed);
        row.provider_order = each.provider_order;
        if (each.is_tool) {
            row.run_id = std::move(each.run_id);
            row.created_at = std::move(each.created_at);
        }
        (each.is_tool ? rows.tool : rows.assistant).push_back(std::move(row));
    }
    std::ranges::stable_sort(rows.tool, [](const QuarnHistoryRow& a, const QuarnHistoryRow& b) {
        return std::tie(a.conversation_id, a.provider_order) < std::tie(b.conversation_id, b.provider_order);
    });
    return rows;
}

Status scan_quarn_assistant_messages(QuarnStore& store, QuarnHistoryScan& scan, QuarnHistoryRepairPlan& plan,
                                     QuarnCallIndex& index, std::vector<QuarnHistoryRow>& rows) {
    for (auto& row : rows) {
        const auto* relations = TRY(scan.relations_of(row, false));
        if (!relations->calls_readable) {
            TRY(scan.open_payload(row));
            TRY(queue_quarn_quarantine(store, plan, row, "malformed_assistant_tool_metadata"));
            continue;
        }
        for (const auto& id : relations->call_ids) index[{row.conversation_id, id}].insert(row.provider_order);
    }
    return {};
}

struct QuarnDurableToolCall {
    std::string tool_call_id;
    std::string tool_id;
    std::string sealed;
};

Status scan_quarn_tool_messages(QuarnStore& store, QuarnHistoryScan& scan, QuarnHistoryRepairPlan& plan,
                                QuarnCallIndex& index, std::vector<QuarnHistoryRow>& rows) {
    // Every payload is read before any row is decided, so a payload that does not open stops the repair first.
    std::vector<const QuarnMessageRelations*> relations;
    relations.reserve(rows.size());
    for (auto& row : rows) relations.push_back(TRY(scan.relations_of(row, true)));

    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& row = rows[i];
        if (!row.run_id) {
            TRY(scan.open_payload(row));
            TRY(queue_quarn_quarantine(store, plan, row, "tool_message_run_missing"));
            continue;
        }
        const auto& provider_call_id = relations[i]->provider_call_id;
        if (!provider_call_id) {
            TRY(scan.open_payload(row));
            TRY(queue_quarn_quarantine(store, plan, row, "tool_result_provider_call_missing"));
            continue;
        }
        if (!relations[i]->names_provider_tool_call_id) {
            TRY(scan.open_payload(row));
            row.payload.metadata.erase("providerCallId");
            row.payload.metadata["providerToolCallId"] = *provider_call_id;
            auto sealed = TRY(seal_quarn_message_payload(store.cipher(), store.owner_account_ref, row.message_id,
                                                         row.payload));
            plan.rewrites.push_back({row.message_id, std::move(sealed)});
        }
        auto announced = index.find({row.conversation_id, *provider_call_id});
        if (announced != index.end() && !announced->second.empty() &&
            *announced->second.begin() < row.provider_order)
            continue;

        const std::string& tool_call_id = relations[i]->local_tool_call_id;
        auto durable = TRY(store.connection.query_optional(
            "SELECT tool_call_id, tool_id, payload_ciphertext FROM quarn_tool_calls WHERE owner_account_ref = ?1 "
            "AND run_id = ?2 AND (provider_call_id = ?3 OR tool_call_id = ?4) ORDER BY requested_at LIMIT 1",
            [](const db::Statement& found) -> Result<QuarnDurableToolCall> {
                return QuarnDurableToolCall{TRY(quarn_text_column(found, 0)), TRY(quarn_text_column(found, 1)),
                                            TRY(read_quarn_sealed_column(found, 2))};
            },
            store.owner_account_ref, *row.run_id, *provider_call_id, tool_call_id));
        const std::int64_t order = row.provider_order - 1;
        // The rebuilt message takes the order just below its result; when another
        // message holds that order it could never be inserted, so the result is
        // quarantined instead of failing every later open.
        auto order_taken = TRY(store.connection.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM quarn_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2 "
            "AND provider_order = ?3",
            store.owner_account_ref, row.conversation_id, order));
        if (!durable || order_taken > 0) {
            TRY(scan.open_payload(row));
            TRY(queue_quarn_quarantine(store, plan, row, "durable_tool_call_missing"));
            continue;
        }
        auto call_payload =
            TRY(open_quarn_tool_call_payload(store.cipher(), store.owner_account_ref, durable->tool_call_id, durable->sealed));
        const std::string message_id = "quarn.message.repair." + sha256_hex(row.message_id);
        nlohmann::json metadata = {
            {"providerContentWasNull", true},
            {"providerToolCalls",
             nlohmann::json::array(
                 {{{"id", *provider_call_id}, {"name", durable->tool_id}, {"arguments", call_payload.arguments}}})},
            {"historyRepair", "legacy_orphan_tool_result"}};
        auto sealed = TRY(seal_quarn_message_payload(store.cipher(), store.owner_account_ref, message_id,
                                                     MessagePayload{"", metadata}));
        index[{row.conversation_id, *provider_call_id}].insert(order);
        plan.synthesized.push_back({row.message_id, row.conversation_id, *row.run_id, *provider_call_id, message_id,
                                    std::move(sealed), row.created_at, order});
    }
    return {};
}

Status apply_quarn_history_repair(QuarnStore& store, const QuarnHistoryRepairPlan& plan) {
    for (const auto& rewrite : plan.rewrites)
        TRY(store.connection.run(
            "UPDATE quarn_messages SET payload_ciphertext = ?1 WHERE owner_account_ref = ?2 AND message_id = ?3",
            rewrite.sealed_payload, store.owner_account_ref, rewrite.message_id));
    for (const auto& quarantine : plan.quarantines) {
        TRY(store.connection.run(
            "UPDATE quarn_messages SET role = 'assistant', run_id = NULL, request_id = NULL, status = 'failed', "
            "content = '', metadata_json = '{}', payload_ciphertext = ?1 WHERE owner_account_ref = ?2 "
            "AND message_id = ?3",
            quarantine.sealed_payload, store.owner_account_ref, quarantine.message_id));
        TRY(store.connection.run(
            "INSERT OR IGNORE INTO quarn_account_quarantine (source_table, source_key, reason, quarantined_at) "
            "VALUES (?1, ?2, ?3, ?4)",
            kQuarnQuarantineTable, quarantine.message_id, quarantine.reason, quarn_timestamp_now()));
    }
    for (const auto& message : plan.synthesized) {
        TRY(store.connection.run(
            "INSERT OR IGNORE INTO quarn_messages (owner_account_ref, message_id, conversation_id, run_id, request_id, "
            "role, content, status, metadata_json, created_at, payload_ciphertext, provider_order) VALUES (?1, ?2, ?3, "
            "?4, NULL, 'assistant', '', 'completed', '{}', ?5, ?6, ?7)",
            store.owner_account_ref, message.message_id, message.conversation_id, message.run_id, message.created_at,
            message.sealed_payload, message.provider_order));
        TRY(store.connection.run(
            "INSERT OR IGNORE INTO quarn_provider_history_repairs (owner_account_ref, tool_message_id, "
            "assistant_message_id, provider_call_id, repaired_at) VALUES (?1, ?2, ?3, ?4, ?5)",
            store.owner_account_ref, message.tool_message_id, message.message_id, message.provider_call_id,
            quarn_timestamp_now()));
    }
    return {};
}

}  // namespace

Result<std::string> build_quarn_quarantine_payload(QuarnStore& store, const std::string& message_id,
                                                   const MessagePayload& payload, std::string_view short_reason) {
    nlohmann::json metadata = {{"legacyRelationshipQuarantined", short_reason},
                               {"originalMetadataSha256", sha256_hex_of_json_value(payload.metadata)}};
    return seal_quarn_message_payload(store.cipher(), store.owner_account_ref, message_id,
                                      MessagePayload{payload.content, metadata});
}

void remember_written_quarn_message(QuarnStore& store, std::string_view message_id, std::string_view role,
                                    std::string_view sealed, const nlohmann::json& metadata) {
    // The scans read only these two roles.
    if (role != "assistant" && role != "tool") return;
    QuarnMessageRelations relations = read_relations(sealed, metadata, role == "tool");
    const std::string key = relations_key(store);
    auto& kept = kept_relations();
    std::lock_guard lock(kept.mutex);
    auto& history = kept.by_database_and_owner[key];
    if (history.relations.size() >= kKeptRelations) return;
    history.relations.insert_or_assign(std::string(message_id), std::move(relations));
}

struct ProvenQuarnMessages::Message {
    std::string owner;
    std::string message_id;
    QuarnMessageRelations relations;
};

struct ProvenQuarnMessages::Row {
    std::string owner;
    QuarnProvenHistoryRow row;
};

void ProvenQuarnMessages::add(std::string_view owner, std::string_view message_id, bool is_tool,
                              std::string_view sealed, std::string_view plaintext, std::int64_t rowid,
                              const db::Statement& row, int first_column) {
    // Read as read_whole_quarn_history reads each role's row; a column that does
    // not read leaves the repair to read the table and meet it there.
    const auto read_row = [&]() -> Result<QuarnProvenHistoryRow> {
        QuarnProvenHistoryRow read{.rowid = rowid, .is_tool = is_tool, .message_id = std::string(message_id)};
        read.conversation_id = TRY(quarn_text_column(row, first_column));
        if (is_tool) {
            read.run_id = TRY(quarn_optional_text_column(row, first_column + 1));
            read.created_at = TRY(quarn_text_column(row, first_column + 2));
        }
        read.provider_order = TRY(quarn_integer_column(row, first_column + 3));
        read.sealed = std::string(sealed);
        return read;
    };
    auto read = read_row();
    auto payload = read_message_payload(plaintext);
    std::optional<Message> message;
    if (payload)
        message = Message{std::string(owner), std::string(message_id), read_relations(sealed, payload->metadata, is_tool)};
    std::lock_guard lock(mutex_);
    if (message) messages_.push_back(std::move(*message));
    if (!read) rows_whole_ = false;
    if (rows_whole_) rows_.push_back({std::string(owner), std::move(*read)});
}

void ProvenQuarnMessages::keep_change_counts(db::Connection& connection) {
    auto counts = connection.query_all(
        "SELECT owner_account_ref, conversation_id, change_count FROM quarn_history_changes",
        [](const db::Statement& row) -> Result<std::tuple<std::string, std::string, std::int64_t>> {
            return std::tuple{TRY(quarn_text_column(row, 0)), TRY(quarn_text_column(row, 1)),
                              TRY(quarn_integer_column(row, 2))};
        });
    std::lock_guard lock(mutex_);
    if (!counts) rows_whole_ = false;
    else counts_ = std::move(*counts);
}

void ProvenQuarnMessages::restart() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    rows_.clear();
    counts_.clear();
    rows_whole_ = true;
}

void ProvenQuarnMessages::keep_for_repair(db::Connection& connection) {
    std::lock_guard lock(mutex_);
    // Each owner's rows and counts; none kept when a row did not read or was read twice.
    std::map<std::string, QuarnProvenHistory> by_owner;
    std::ranges::sort(rows_, {}, [](const Row& row) { return row.row.rowid; });
    for (std::size_t index = 1; rows_whole_ && index < rows_.size(); ++index)
        if (rows_[index].row.rowid == rows_[index - 1].row.rowid) rows_whole_ = false;
    if (rows_whole_) {
        for (auto& [owner, conversation, count] : counts_)
            by_owner[owner].counts.emplace_back(std::move(conversation), count);
        for (auto& row : rows_) by_owner[row.owner].rows.push_back(std::move(row.row));
    }
    auto& kept = kept_relations();
    std::lock_guard kept_lock(kept.mutex);
    for (auto& message : messages_) {
        auto& history = kept.by_database_and_owner[relations_key(connection, message.owner)];
        if (history.relations.size() >= kKeptRelations) continue;
        history.relations.insert_or_assign(std::move(message.message_id), std::move(message.relations));
    }
    for (auto& [owner, proven] : by_owner) {
        std::ranges::sort(proven.counts);
        kept.by_database_and_owner[relations_key(connection, owner)].proven = std::move(proven);
    }
    messages_.clear();
    rows_.clear();
    counts_.clear();
}

Result<bool> is_quarn_provider_history_sound(QuarnStore& store) {
    QuarnHistoryScan scan(store);
    auto conversations = scan.changed_conversations();
    if (conversations && *conversations && (*conversations)->empty()) {
        scan.keep(true);
        return true;
    }
    scan.put_back();
    if (!conversations) return std::unexpected(std::move(conversations).error());
    return false;
}

Status repair_quarn_provider_history(QuarnStore& store) {
    QuarnHistoryScan scan(store);
    auto conversations = TRY(scan.changed_conversations());
    if (conversations && conversations->empty()) {
        scan.keep(true);
        return {};
    }
    QuarnHistoryRepairPlan plan;
    QuarnCallIndex index;
    std::vector<QuarnHistoryRow> tool;
    if (conversations) {
        auto assistant = TRY(read_named_assistant_rows(store, *conversations));
        TRY(scan_quarn_assistant_messages(store, scan, plan, index, assistant));
        tool = TRY(read_named_tool_rows(store, *conversations));
    } else {
        QuarnHistoryRows whole;
        if (auto proven = scan.take_proven_history()) whole = proven_quarn_history(std::move(*proven));
        else whole = TRY(read_whole_quarn_history(store));
        TRY(scan_quarn_assistant_messages(store, scan, plan, index, whole.assistant));
        if (whole.tool_failure) return std::unexpected(std::move(*whole.tool_failure));
        tool = std::move(whole.tool);
    }
    TRY(scan_quarn_tool_messages(store, scan, plan, index, tool));
    scan.keep(plan.empty());
    if (plan.empty()) return {};
    return run_quarn_transaction(store.connection, [&]() -> Status { return apply_quarn_history_repair(store, plan); },
                                 "Quarn history repair");
}

}  // namespace orvel
