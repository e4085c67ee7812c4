/*
 * Builds the JSON of the message views from the account's projection tables: conversation
 * summaries, message pages, cards, receipts, attachments and contacts. SQL reads the plain columns
 * first; the protected text of a record is then opened under a binding of account, record id, kind
 * and revision. Summaries take a batch path: the rows of the asked conversations are read
 * together, reduced to a comparison text, and summarized anew only when no kept summary has that
 * text. Two process-wide stores serve this path and must be emptied together. Documents that fail
 * to open are counted in a summary, but fail a read of receipts, attachments or contacts.
 */
#include "ombrel/messages/message_read_model.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_record_order.h"
#include "ombrel/crypto/protected_message_views.h"

namespace orvel {

namespace message_read_model {

// The identity a projection record is opened under; it has to equal the one it was sealed with.
// Message m1 at revision 3 gives record id "m1", domain "projection.message" and revision 3. The
// revision and the sealed text must therefore come from the same read of the row. No device is
// bound, as a projection is not tied to one.
ProtectedFieldBinding reveal_binding(std::string_view account, std::string record_id, std::string_view kind,
                                     std::int64_t revision) {
    return ProtectedFieldBinding{.account_ref = std::string(account), .scope = "continuity",
                                 .record_id = std::move(record_id), .domain = "projection." + std::string(kind),
                                 .revision = revision, .device_id = std::nullopt, .field = "data"};
}

// Returns a copy. A value that is no object, an absent member and a member that is null all look
// the same to the caller.
nlohmann::json member_or_null(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nlohmann::json(nullptr) : *found;
}

// Absent text becomes null, while an empty text stays an empty string.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Blank text counts as absent: "  a1 " gives "a1", and "   " gives nothing. The caller can thus
// treat a blank agentId like a missing one.
std::optional<std::string> trimmed_text_member(const nlohmann::json& document, std::string_view name) {
    const auto value = member_or_null(document, name);
    if (!value.is_string()) return std::nullopt;
    const auto trimmed = trim_unicode_whitespace(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A JSON integer that fits i64; a present unreadCount never falls back to unread.
nlohmann::json unread_count_of(const nlohmann::json& document) {
    if (!document.is_object()) return nullptr;
    auto found = document.find("unreadCount");
    if (found == document.end()) found = document.find("unread");
    if (found == document.end()) return nullptr;
    // The parser holds non-negative integers as unsigned, so the range is checked before the
    // conversion: 9223372036854775808 gives null and not a negative count. A value of -1 passes
    // through the signed branch below as -1, while 3.5 or "3" gives null.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return nullptr;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return nullptr;
}

}  // namespace message_read_model

nlohmann::json parse_ombrel_projection_json_text(std::string_view text) {
    auto parsed = parse_json_strict(text);
    // Damaged text becomes an object with a decodeError member and not a failure, so one bad
    // metadata column does not cost the caller the whole read.
    if (!parsed) return nlohmann::json{{"decodeError", "continuity projection JSON was invalid"}};
    return std::move(*parsed);
}

// Invalid JSON and JSON that is no array both give an empty list, which the caller cannot tell
// from a list that was empty.
std::vector<std::string> parse_ombrel_string_list_json(std::string_view text) {
    const auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_array()) return {};
    return collect_json_strings(*parsed);
}

// The sealed text is used whenever the column is not NULL, even if it is empty; the plain text is
// only the fallback. Both go through the same opening call, so whether a plain text is still
// accepted is decided there and not here.
Result<nlohmann::json> open_ombrel_projection_json(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                   std::string_view account, std::string_view kind,
                                                   std::string_view record_id, std::int64_t revision,
                                                   const std::optional<std::string>& sealed, std::string_view plain) {
    return open_protected_continuity_json(
        keys, db, message_read_model::reveal_binding(account, std::string(record_id), kind, revision),
        sealed ? std::string_view(*sealed) : plain);
}

namespace message_read_model {

// Summary documents opened before, by their binding and the very sealed text
// they were opened from: a phone's thousand conversations are opened again on
// every snapshot, and the same bytes under the same binding open to the same
// document. Bounded; dropped whole when full or when the authority changes.
class RevealedDocuments {
public:
    // Hands out shared ownership, so a document in use stays alive when another thread empties the
    // store. It is const because several readers may hold the same one.
    std::shared_ptr<const nlohmann::json> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto found = documents_.find(key);
        return found == documents_.end() ? nullptr : found->second;
    }
    void keep(std::string key, std::shared_ptr<const nlohmann::json> document) {
        std::lock_guard lock(mutex_);
        // Tested before the insert, so the store does not grow past kMost entries. Emptying it
        // costs only repeated openings, as callers open again whatever they do not find.
        if (documents_.size() >= kMost) documents_.clear();
        documents_.insert_or_assign(std::move(key), std::move(document));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        documents_.clear();
    }

private:
    static constexpr std::size_t kMost = 50000;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const nlohmann::json>> documents_;
};

RevealedDocuments& revealed_documents() {
    // Allocated once and not destroyed, so the store remains usable while other static objects are
    // torn down at exit. The language makes the first initialization safe between threads.
    static auto* documents = new RevealedDocuments();
    return *documents;
}

// Joins every part of the binding and the stored text into one key, so a document is found again
// only under the very same identity and bytes. Conversation c1 at revision 4 yields, with | for
// the separator: a:account|continuity|c1|projection.conversation|r:4|-|data| and then the stored
// text. The tags keep an absent part, written "-", apart from a present one. The whole stored text
// is compared, not a digest of it.
std::string revealed_key(const ProtectedFieldBinding& binding, std::string_view stored) {
    std::string key;
    key.reserve(binding.record_id.size() + binding.domain.size() + stored.size() + 96);
    const auto part = [&key](std::string_view text) {
        key += text;
        key += '\x1f';
    };
    part(binding.account_ref ? "a:" + *binding.account_ref : "-");
    part(binding.scope);
    part(binding.record_id);
    part(binding.domain);
    part(binding.revision ? "r:" + std::to_string(*binding.revision) : "-");
    part(binding.device_id ? "d:" + *binding.device_id : "-");
    part(binding.field);
    key += stored;
    return key;
}

// open_protected_continuity_json, or what the same sealed text opened to before; a failure is not kept.
Result<std::shared_ptr<const nlohmann::json>> reveal_summary_document(OsKeyringKeyStore& keys, WorkspaceDatabase& db,
                                                                      const ProtectedFieldBinding& binding,
                                                                      std::string_view stored,
                                                                      ContinuityDataKeyCache& cache, bool migrated) {
    // A plain text opens only before the store's migration: what it opened to then is not kept for after.
    auto key = (migrated ? "m" : "u") + revealed_key(binding, stored);
    // A hit reads neither the key store nor the database. A change of authority therefore has no
    // effect on it until the store is emptied.
    if (auto found = revealed_documents().find(key)) return found;
    // No lock is held while opening, so two threads may open the same text at once; the later one
    // then replaces an equal document. TRY returns before anything is stored if the opening fails.
    auto opened = std::make_shared<const nlohmann::json>(
        TRY(open_protected_continuity_json(keys, db, binding, stored, &cache)));
    revealed_documents().keep(std::move(key), opened);
    return opened;
}

// Without protected_json, metadata_json is opened in its place. The other columns go into the
// summary or into the text it is compared by.
struct ConversationRow {
    std::string entity_id;
    std::optional<std::string> status;
    std::string metadata_json, updated_at;
    std::int64_t revision = 0;
    std::optional<std::string> protected_json, source_entity_id;
};

// Unlike a conversation, a participant has no plain text to fall back on: a NULL protected_json
// counts as degraded.
struct ParticipantRow {
    std::string participant_id;
    std::int64_t revision = 0;
    std::optional<std::string> protected_json;
};

// The newest live message. Its id and time come from plain columns and are shown even when its
// text cannot be opened.
struct LastMessage {
    std::string message_id, occurred_at;
    std::int64_t revision = 0;
    std::optional<std::string> protected_json;
};

// What the summary of one conversation is built from, each read for all the asked ids at once.
struct ConversationRows {
    // The transparent comparison lets these maps be searched by string_view without building a
    // string. An asked id that has no row is simply absent.
    std::map<std::string, ConversationRow, std::less<>> rows;
    std::map<std::string, std::vector<ParticipantRow>, std::less<>> participants;
    std::map<std::string, LastMessage, std::less<>> last_messages;
    std::map<std::string, std::string, std::less<>> ledger_streams;
    // The newest verified binding of each conversation with a source entity.
    std::map<std::string, std::string, std::less<>> bound_streams;
    // Each conversation's first message naming an agent; none when that read failed.
    std::optional<std::map<std::string, std::string, std::less<>>> first_senders;
};

// Null when the key is absent. The pointer leads into the map and holds only while that entry
// stays in place.
template <typename Value>
const Value* find_in(const std::map<std::string, Value, std::less<>>& map, std::string_view key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// Each id's text, where its row has one.
std::map<std::string, std::string, std::less<>> present_texts(
    std::vector<std::pair<std::string, std::optional<std::string>>> rows) {
    std::map<std::string, std::string, std::less<>> texts;
    for (auto& [id, text] : rows)
        if (text) texts.insert_or_assign(std::move(id), std::move(*text));
    return texts;
}

Result<ConversationRows> read_conversation_rows(WorkspaceDatabase& db, std::string_view account,
                                                const std::vector<std::string>& conversation_ids) {
    // Six queries serve the whole batch however many conversations are asked for: the ids travel
    // as one JSON array, such as ["c1","c2"], in a single parameter that json_each unfolds.
    // Results are filed by id, so the order of the asked ids and repeats among them do not matter
    // here.
    ConversationRows read;
    const auto ids = to_compact_json(nlohmann::json(conversation_ids));
    auto rows = TRY(db.query_all(
        "SELECT conversation_id, entity_id, status, metadata_json, updated_at, revision, protected_json, "
        "source_entity_id FROM ombrel_continuity_conversations WHERE owner_account_ref = ?1 AND conversation_id IN "
        "(SELECT value FROM json_each(?2)) AND tombstone = 0",
        [](const db::Statement& r) {
            return std::pair(r.column_text(0),
                             ConversationRow{r.column_text(1), r.column_optional_text(2), r.column_text(3),
                                             r.column_text(4), r.column_int64(5), r.column_optional_text(6),
                                             r.column_optional_text(7)});
        },
        account, ids));
    for (auto& [id, row] : rows) read.rows.insert_or_assign(std::move(id), std::move(row));
    // The order by participant id matters twice: it decides which participant's agent is taken
    // first, and it keeps the comparison text of an unchanged conversation the same from one read
    // to the next.
    auto participants = TRY(db.query_all(
        "SELECT conversation_id, participant_id, revision, protected_json FROM "
        "ombrel_continuity_conversation_participants WHERE owner_account_ref = ?1 AND conversation_id IN (SELECT "
        "value FROM json_each(?2)) AND tombstone = 0 ORDER BY conversation_id, participant_id",
        [](const db::Statement& r) {
            return std::pair(r.column_text(0),
                             ParticipantRow{r.column_text(1), r.column_int64(2), r.column_optional_text(3)});
        },
        account, ids));
    for (auto& [id, participant] : participants) read.participants[std::move(id)].push_back(std::move(participant));
    // Each conversation's newest message through its ordered index, not a sort of every message.
    auto last_messages = TRY(db.query_all(
        "WITH ids(id) AS (SELECT DISTINCT value FROM json_each(?2)) SELECT ids.id, m.message_id, m.occurred_at, "
        "m.revision, m.protected_json FROM ids JOIN ombrel_continuity_messages m ON m.rowid = (SELECT rowid FROM "
        "ombrel_continuity_messages WHERE owner_account_ref = ?1 AND conversation_id = ids.id AND tombstone = 0 "
        "ORDER BY stream_sequence DESC, occurred_at DESC, message_id DESC LIMIT 1)",
        [](const db::Statement& r) {
            return std::pair(r.column_text(0), LastMessage{r.column_text(1), r.column_text(2), r.column_int64(3),
                                                           r.column_optional_text(4)});
        },
        account, ids));
    // The inner join gives no row for a conversation without live messages, so its last message
    // id, text and time come out as null.
    for (auto& [id, last] : last_messages) read.last_messages.insert_or_assign(std::move(id), std::move(last));
    // The ledger's stream column is never NULL: a NULL here is a conversation without events.
    auto streams = TRY(db.query_all(
        "WITH ids(id) AS (SELECT DISTINCT value FROM json_each(?2)) SELECT ids.id, (SELECT stream_id FROM "
        "ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND entity_id = ids.id ORDER BY revision DESC, "
        "hlc_wall_time DESC, event_id DESC LIMIT 1) FROM ids",
        [](const db::Statement& r) { return std::pair(r.column_text(0), r.column_optional_text(1)); }, account,
        ids));
    read.ledger_streams = present_texts(std::move(streams));
    // The newest verified stream binding, for a conversation whose own events name no stream.
    auto bound = TRY(db.query_all(
        "SELECT c.conversation_id, (SELECT binding.stream_id FROM ombrel_continuity_conversation_stream_bindings "
        "binding JOIN ombrel_continuity_ledger ledger ON ledger.owner_account_ref = binding.owner_account_ref AND "
        "ledger.event_id = binding.source_event_id AND ledger.content_hash = binding.source_event_content_hash AND "
        "ledger.stream_id = binding.stream_id AND ledger.entity_id = binding.source_entity_id WHERE "
        "binding.owner_account_ref = ?1 AND binding.conversation_id = c.conversation_id AND binding.source_entity_id "
        "= c.source_entity_id ORDER BY ledger.revision DESC, ledger.hlc_wall_time DESC, ledger.event_id DESC LIMIT 1) "
        "FROM ombrel_continuity_conversations c WHERE c.owner_account_ref = ?1 AND c.conversation_id IN (SELECT value "
        "FROM json_each(?2)) AND c.tombstone = 0 AND c.source_entity_id IS NOT NULL AND c.source_entity_id != ''",
        [](const db::Statement& r) { return std::pair(r.column_text(0), r.column_optional_text(1)); }, account,
        ids));
    // A binding counts only while the ledger still holds its source event with the same content
    // hash, stream and entity. If none qualifies, the subselect is NULL and present_texts leaves
    // the conversation out.
    read.bound_streams = present_texts(std::move(bound));
    // Through the index of the few messages that name an agent. Its failure is
    // ignored, as the agent id is a display aid: each summary then asks on its own.
    auto senders = db.query_all(
        "WITH ids(id) AS (SELECT DISTINCT value FROM json_each(?2)) SELECT ids.id, (SELECT sender_agent_id FROM "
        "ombrel_continuity_messages WHERE owner_account_ref = ?1 AND conversation_id = ids.id AND tombstone = 0 AND "
        "sender_agent_id IS NOT NULL AND TRIM(sender_agent_id) != '' ORDER BY stream_sequence ASC, occurred_at ASC, "
        "message_id ASC LIMIT 1) FROM ids",
        [](const db::Statement& r) { return std::pair(r.column_text(0), r.column_optional_text(1)); }, account, ids);
    // An empty map and no map mean different things: the first says that no asked conversation
    // names an agent in its messages, the second that nobody knows.
    if (senders) read.first_senders = present_texts(std::move(*senders));
    return read;
}

// The summary of one conversation from its rows; none when its document cannot be revealed.
Result<std::optional<nlohmann::ordered_json>> summarize_conversation(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                                     ContinuityDataKeyCache& cache, bool migrated,
                                                                     std::string_view account,
                                                                     std::string_view conversation_id,
                                                                     const ConversationRows& read,
                                                                     std::uint64_t& degraded, bool& asked_further) {
    // An unknown or deleted conversation gives no summary and is not counted as degraded; one
    // whose own document does not open gives none and is counted. Later failures, of a participant
    // or the last message, only raise the count and leave their part out of the summary.
    const auto* row = find_in(read.rows, conversation_id);
    if (!row) return std::nullopt;
    const auto revealed_document = reveal_summary_document(
        keys, db, reveal_binding(account, std::string(conversation_id), "conversation", row->revision),
        row->protected_json ? std::string_view(*row->protected_json) : std::string_view(row->metadata_json), cache,
        migrated);
    if (!revealed_document) {
        ++degraded;
        return std::nullopt;
    }
    // A copy, because the revealed document is shared with the store and an agentId may be added
    // to this one below.
    auto document = std::optional<nlohmann::json>(**revealed_document);

    std::vector<std::string> participant_ids;
    std::set<std::string> listed;
    std::optional<std::string> first_agent;
    // Keeps the order of first appearance and drops repeats. Participant p1 with agent a1 and
    // contact p1, followed by p2 with agent a1, gives p1, a1, p2.
    const auto list = [&](const std::string& id) {
        if (listed.insert(id).second) participant_ids.push_back(id);
    };
    static const std::vector<ParticipantRow> kNoParticipants;
    const auto* participants = find_in(read.participants, conversation_id);
    for (const auto& participant : participants ? *participants : kNoParticipants) {
        // Listed before its document is opened, so a participant that cannot be revealed still
        // appears by its id.
        list(participant.participant_id);
        if (!participant.protected_json) {
            ++degraded;
            continue;
        }
        // A participant's record id is the conversation id and its own id joined by a colon, such
        // as "c1:p1"; with the participant id alone the binding would not match.
        const auto revealed = reveal_summary_document(
            keys, db,
            reveal_binding(account, std::string(conversation_id) + ":" + participant.participant_id, "participant",
                           participant.revision),
            *participant.protected_json, cache, migrated);
        if (!revealed) {
            ++degraded;
            continue;
        }
        if (const auto agent = trimmed_text_member(**revealed, "agentId")) {
            // The first one in participant id order wins; it becomes the conversation's agent if
            // the document names none.
            if (!first_agent) first_agent = agent;
            list(*agent);
        }
        if (const auto contact = trimmed_text_member(**revealed, "contactId")) list(*contact);
    }

    const auto* last = find_in(read.last_messages, conversation_id);
    // Remains null when the message is missing, cannot be opened or holds no text member of string
    // type. Only a message that is there but cannot be opened counts as degraded.
    nlohmann::json last_text = nullptr;
    if (last) {
        if (!last->protected_json) {
            ++degraded;
        } else if (const auto opened = reveal_summary_document(
                       keys, db, reveal_binding(account, last->message_id, "message", last->revision),
                       *last->protected_json, cache, migrated);
                   !opened) {
            ++degraded;
        } else if (const auto text = member_or_null(**opened, "text"); text.is_string()) {
            last_text = text;
        }
    }

    // The stream of the conversation's own ledger events takes precedence; the verified binding is
    // used only when there is none.
    std::optional<std::string> stream_id;
    if (const auto* ledger_stream = find_in(read.ledger_streams, conversation_id)) {
        stream_id = *ledger_stream;
    } else if (const auto* bound_stream = find_in(read.bound_streams, conversation_id)) {
        stream_id = *bound_stream;
    }

    // An agentId that is present and not blank is left alone. Otherwise a participant's agent is
    // tried first, then the sender of the earliest message that names one. A document that is no
    // object cannot take the member and is skipped.
    if (document->is_object() && !trimmed_text_member(*document, "agentId")) {
        auto candidate = first_agent;
        // With the batch answer at hand, a conversation missing from it has no such sender, and no
        // query is needed. The second branch runs only when there is neither a candidate nor a
        // batch answer.
        if (!candidate && read.first_senders) {
            if (const auto* sender = find_in(*read.first_senders, conversation_id)) candidate = *sender;
        } else if (!candidate) {
            // Set before the query and whatever it returns: its answer is not part of the
            // comparison text, so a summary that depended on it must not be kept.
            asked_further = true;
            // The one query whose failure is ignored: the agent id is a display aid.
            auto sender = db.query_optional(
                "SELECT sender_agent_id FROM ombrel_continuity_messages WHERE owner_account_ref = ?1 AND "
                "conversation_id = ?2 AND tombstone = 0 AND sender_agent_id IS NOT NULL AND TRIM(sender_agent_id) != "
                "'' ORDER BY stream_sequence ASC, occurred_at ASC, message_id ASC LIMIT 1",
                [](const db::Statement& r) { return r.column_text(0); }, account, conversation_id);
            if (sender && *sender) candidate = **sender;
        }
        if (candidate) (*document)["agentId"] = *candidate;
    }

    nlohmann::ordered_json summary = nlohmann::ordered_json::object();
    summary["conversationId"] = std::string(conversation_id);
    summary["entityId"] = row->entity_id;
    summary["status"] = text_or_null(row->status);
    summary["participantIds"] = participant_ids;
    // Taken after the agent was filled in, so the metadata shows the added agentId as well.
    summary["metadata"] = *document;
    summary["streamId"] = text_or_null(stream_id);
    summary["lastMessageId"] = last ? nlohmann::ordered_json(last->message_id) : nullptr;
    summary["lastMessageText"] = last_text;
    summary["lastMessageAt"] = last ? nlohmann::ordered_json(last->occurred_at) : nullptr;
    // Read from the conversation's document, not counted from its messages; null when the document
    // holds no usable number.
    summary["unreadCount"] = unread_count_of(*document);
    summary["updatedAt"] = row->updated_at;
    return std::optional(std::move(summary));
}

// The length in front keeps neighbouring texts from running together: "ab" and "c" give 2:ab1:c,
// while "a" and "bc" give 1:a2:bc. Without it both would read abc, and a changed row could pass
// for an unchanged one.
void append_input(std::string& inputs, std::string_view text) {
    inputs += std::to_string(text.size());
    inputs += ':';
    inputs += text;
}

// A length starts with a digit, so the dash marks an absent text without doubt; an empty one is
// written as 0: instead.
void append_optional_input(std::string& inputs, const std::optional<std::string>& text) {
    if (text) append_input(inputs, *text);
    else inputs += '-';
}

// Every row a summary is made from, as read: the same text makes the same summary.
std::string summary_inputs(std::string_view conversation_id, const ConversationRows& read, bool migrated) {
    // The migration state leads the text, so a summary made before the migration is not reused
    // after it, even if the rows are the same.
    std::string inputs(migrated ? "m" : "u");
    append_input(inputs, conversation_id);
    const auto* row = find_in(read.rows, conversation_id);
    // Without a live row the text ends here. No summary is kept for such a conversation, so this
    // short text matches nothing.
    if (!row) return inputs;
    for (std::string_view text : {std::string_view(row->entity_id), std::string_view(row->metadata_json),
                                  std::string_view(row->updated_at)})
        append_input(inputs, text);
    append_optional_input(inputs, row->status);
    append_optional_input(inputs, row->protected_json);
    append_optional_input(inputs, row->source_entity_id);
    // The bare digits need no length of their own: what follows is a letter tag or the end of the
    // text. The same holds for the revisions of participants and the last message below.
    inputs += std::to_string(row->revision);
    if (const auto* participants = find_in(read.participants, conversation_id))
        for (const auto& participant : *participants) {
            inputs += 'p';
            append_input(inputs, participant.participant_id);
            append_optional_input(inputs, participant.protected_json);
            inputs += std::to_string(participant.revision);
        }
    if (const auto* last = find_in(read.last_messages, conversation_id)) {
        inputs += 'l';
        append_input(inputs, last->message_id);
        append_input(inputs, last->occurred_at);
        append_optional_input(inputs, last->protected_json);
        inputs += std::to_string(last->revision);
    }
    // The tags s and b keep the two sources apart, so a stream that moves from the binding to the
    // conversation's own events changes the text even when its id is the same.
    if (const auto* stream = find_in(read.ledger_streams, conversation_id)) {
        inputs += 's';
        append_input(inputs, *stream);
    }
    if (const auto* stream = find_in(read.bound_streams, conversation_id)) {
        inputs += 'b';
        append_input(inputs, *stream);
    }
    if (read.first_senders)
        if (const auto* sender = find_in(*read.first_senders, conversation_id)) {
            inputs += 'a';
            append_input(inputs, *sender);
        }
    return inputs;
}

// Summaries made before, each with the rows it was made from. A commit anywhere
// in the workspace makes the snapshot read again, and a phone's thousand
// conversations mostly read back as they were: those are not made again. Only a
// summary made from its rows alone is kept (no further query, nothing thinned
// out). Bounded; dropped with the revealed documents.
class KeptSummaries {
public:
    // The key finds the conversation and the inputs decide whether its summary still holds. A
    // mismatch is treated as not found; the old entry stays until a new summary replaces it.
    std::shared_ptr<const nlohmann::ordered_json> find(const std::string& key, const std::string& inputs) {
        std::lock_guard lock(mutex_);
        const auto found = summaries_.find(key);
        if (found == summaries_.end() || found->second.inputs != inputs) return nullptr;
        return found->second.summary;
    }
    // One entry per key: the summary of a changed conversation replaces the older one and does not
    // pile up beside it.
    void keep(std::string key, std::string inputs, std::shared_ptr<const nlohmann::ordered_json> summary) {
        std::lock_guard lock(mutex_);
        if (summaries_.size() >= kMost) summaries_.clear();
        summaries_.insert_or_assign(std::move(key), Entry{std::move(inputs), std::move(summary)});
    }
    void clear() {
        std::lock_guard lock(mutex_);
        summaries_.clear();
    }

private:
    struct Entry {
        std::string inputs;
        std::shared_ptr<const nlohmann::ordered_json> summary;
    };
    static constexpr std::size_t kMost = 20000;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> summaries_;
};

KeptSummaries& kept_summaries() {
    static auto* summaries = new KeptSummaries();
    return *summaries;
}

}  // namespace message_read_model

// Both stores have to go: a kept summary carries the metadata and the last message's text taken
// from revealed documents, so emptying only the first would go on serving that content.
void forget_revealed_summary_documents() {
    message_read_model::revealed_documents().clear();
    message_read_model::kept_summaries().clear();
}

Result<std::vector<OmbrelConversationSummaryRead>> read_ombrel_conversation_summaries(
    WorkspaceDatabase& db, OsKeyringKeyStore& keys, std::string_view account,
    const std::vector<std::string>& conversation_ids, ContinuityDataKeyCache& cache) {
    using namespace message_read_model;
    // Gives one entry for each asked id, in the asked order and with repeats, so a caller can
    // match them by position. An entry without a summary stands for a conversation that is gone or
    // could not be revealed; its degraded count tells which.
    std::vector<OmbrelConversationSummaryRead> summaries;
    if (conversation_ids.empty()) return summaries;
    const auto read = TRY(read_conversation_rows(db, account, conversation_ids));
    // Asked once for the batch. It enters the document keys as well as the comparison text, so
    // both stores keep results from before and after the migration apart.
    const bool migrated = TRY(continuity_table_exists(db, kContinuityCryptoMigrationStateTable));
    summaries.reserve(conversation_ids.size());
    auto& kept = kept_summaries();
    for (const auto& id : conversation_ids) {
        OmbrelConversationSummaryRead summary;
        auto key = fmt::format("{}\x1f{}", account, id);
        // Built for each conversation, kept or not: comparing rows already read is what replaces
        // opening their documents again.
        auto inputs = summary_inputs(id, read, migrated);
        if (const auto found = kept.find(key, inputs)) {
            // Copies the kept summary, so the caller may alter its own. The degraded count rightly
            // stays 0, since only summaries without losses are kept.
            summary.summary = *found;
        } else {
            bool asked_further = false;
            summary.summary =
                TRY(summarize_conversation(db, keys, cache, migrated, account, id, read, summary.degraded, asked_further));
            // A degraded summary is made again next time: the document may open then, although the
            // rows, and so the comparison text, have not changed. Keeping it would hold on to the
            // gap.
            if (summary.summary && summary.degraded == 0 && !asked_further)
                kept.keep(std::move(key), std::move(inputs),
                          std::make_shared<const nlohmann::ordered_json>(*summary.summary));
        }
        summaries.push_back(std::move(summary));
    }
    return summaries;
}

Result<std::optional<nlohmann::ordered_json>> read_ombrel_conversation_summary(WorkspaceDatabase& db,
                                                                               OsKeyringKeyStore& keys,
                                                                               std::string_view account,
                                                                               std::string_view conversation_id,
                                                                               std::uint64_t& degraded) {
    ContinuityDataKeyCache cache;
    auto read = TRY(read_ombrel_conversation_summaries(db, keys, account, {std::string(conversation_id)}, cache));
    // One asked id gives exactly one entry, so front() is there even for an unknown conversation.
    // The count is added to what the caller already has, not set.
    degraded += read.front().degraded;
    return std::move(read.front().summary);
}

Result<std::vector<nlohmann::ordered_json>> read_ombrel_conversation_messages_for_testing(WorkspaceDatabase& db,
                                                                              OsKeyringKeyStore& keys,
                                                                              std::string_view account,
                                                                              std::string_view conversation_id) {
    // An empty request has neither limit nor cursor, so this reads all live messages of the
    // conversation.
    auto page = TRY(read_ombrel_conversation_message_page(db, keys, account, conversation_id, {}));
    return std::move(page.messages);
}

Result<OmbrelMessagePage> read_ombrel_conversation_message_page(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                                std::string_view account,
                                                                std::string_view conversation_id,
                                                                const OmbrelMessagePageRequest& request) {
    using namespace message_read_model;
    // Where the page ends: together with the message id from the request, these are the columns
    // the messages are ordered by.
    struct Cursor {
        std::int64_t stream_sequence = 0;
        std::string occurred_at;
    };
    std::optional<Cursor> cursor;
    if (request.before) {
        // The lookup does not ask whether the message is deleted, so one that was tombstoned after
        // the caller saw it still marks the place. An id that is not in this account's
        // conversation is an error; ignoring it would return the newest page instead.
        cursor = TRY(db.query_optional(
            "SELECT stream_sequence, occurred_at FROM ombrel_continuity_messages WHERE owner_account_ref = ?1 AND "
            "conversation_id = ?2 AND message_id = ?3",
            [](const db::Statement& r) { return Cursor{r.column_int64(0), r.column_text(1)}; }, account,
            conversation_id, *request.before));
        if (!cursor) return fail(std::string(kMessagePageBeforeUnknown));
    }
    // One more than asked tells whether earlier messages remain.
    const std::int64_t fetch = request.limit ? *request.limit + 1 : -1;
    // The newest event of each message is ranked among the events of the page's
    // messages only: ranking every event of the account cost what the ledger holds.
    const auto sql = fmt::format(
        "WITH page AS (SELECT message_id, conversation_id, request_id, reply_to_message_id, sender_agent_id, "
        "sender_device_id, role, text, format, attachment_ids_json, status, stream_sequence, occurred_at, "
        "metadata_json, revision, protected_json FROM ombrel_continuity_messages WHERE owner_account_ref = ?1 AND "
        "conversation_id = ?2 AND tombstone = 0{} ORDER BY stream_sequence DESC, occurred_at DESC, message_id DESC "
        "LIMIT ?3), events AS (SELECT event_id, entity_id, stream_id, source_runtime_id, source_device_id, "
        "origin_product, correlation_id, causation_id, revision, hlc_wall_time, hlc_counter FROM "
        "ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND entity_id IN (SELECT message_id FROM page) UNION "
        "ALL SELECT event_id, entity_id, stream_id, source_runtime_id, source_device_id, origin_product, "
        "correlation_id, causation_id, revision, hlc_wall_time, hlc_counter FROM ombrel_continuity_ledger_archive "
        "WHERE owner_account_ref = ?1 AND entity_id IN (SELECT message_id FROM page)), ranked AS (SELECT *, "
        "ROW_NUMBER() OVER (PARTITION BY entity_id ORDER BY revision DESC, hlc_wall_time DESC, hlc_counter DESC, "
        "event_id DESC) AS rank FROM events) SELECT m.message_id, m.conversation_id, m.request_id, "
        "m.reply_to_message_id, m.sender_agent_id, m.sender_device_id, m.role, m.text, m.format, "
        "m.attachment_ids_json, m.status, m.stream_sequence, m.occurred_at, m.metadata_json, m.revision, e.event_id, "
        "e.stream_id, e.source_runtime_id, e.source_device_id, e.origin_product, e.correlation_id, e.causation_id, "
        "m.protected_json FROM page m LEFT JOIN ranked e ON e.entity_id = m.message_id AND e.rank = 1 ORDER BY "
        "m.stream_sequence ASC, m.occurred_at ASC, m.message_id ASC",
        cursor ? " AND (stream_sequence, occurred_at, message_id) < (?4, ?5, ?6)" : "");
    // The numbers follow the outer SELECT: 0 to 14 are the message's own columns, 15 to 21 those
    // of its newest event, and 22 is the sealed text. A column added in the middle shifts all that
    // come after it.
    const auto map_row = [](const db::Statement& r) {
        const auto text = [&](int column) { return text_or_null(r.column_optional_text(column)); };
        nlohmann::ordered_json message = nlohmann::ordered_json::object();
        message["messageId"] = r.column_text(0);
        message["conversationId"] = r.column_text(1);
        message["requestId"] = text(2);
        message["replyToMessageId"] = text(3);
        message["senderAgentId"] = text(4);
        message["senderDeviceId"] = text(5);
        message["role"] = text(6);
        message["text"] = text(7);
        message["format"] = text(8);
        message["attachmentIds"] = parse_ombrel_string_list_json(r.column_text(9));
        message["status"] = text(10);
        message["streamSequence"] = r.column_int64(11);
        message["occurredAt"] = r.column_text(12);
        message["metadata"] = parse_ombrel_projection_json_text(r.column_text(13));
        message["revision"] = r.column_int64(14);
        // The left join leaves the event columns NULL for a message with no event in the ledger or
        // the archive. The message is still returned, with a null provenance.
        if (r.is_null(15)) {
            message["provenance"] = nullptr;
        } else {
            nlohmann::json provenance{{"eventId", r.column_text(15)},         {"streamId", r.column_text(16)},
                                      {"runtimeId", r.column_text(17)},       {"deviceId", r.column_text(18)},
                                      {"product", r.column_text(19)},         {"correlationId", r.column_text(20)},
                                      {"causationId", r.column_text(21)}};
            message["provenance"] = provenance;
        }
        // The id, revision and sealed text travel beside the JSON because the opening step, which
        // runs once the page has been cut, needs them for each row.
        return ContinuityMessageRow{std::move(message), r.column_text(0), r.column_int64(14),
                                    r.column_optional_text(22)};
    };
    // Parameters 4 to 6 exist in the SQL only with a cursor, hence two calls. The row comparison
    // uses the same three columns as the sort and is strict, so the message named by "before" is
    // not repeated and messages sharing its sequence number are not skipped.
    auto rows = cursor ? TRY(db.query_all(sql, map_row, account, conversation_id, fetch, cursor->stream_sequence,
                                          cursor->occurred_at, *request.before))
                       : TRY(db.query_all(sql, map_row, account, conversation_id, fetch));
    OmbrelMessagePage page;
    std::size_t first = 0;
    // Rows arrive oldest first, so the extra one is at the front. With a limit of 50, 51 rows mean
    // that earlier messages exist and first becomes 1; with 50 rows or fewer nothing is cut.
    if (request.limit && static_cast<std::int64_t>(rows.size()) > *request.limit) {
        page.has_earlier = true;
        first = rows.size() - static_cast<std::size_t>(*request.limit);
    }
    // Cut before opening, so the extra message is not opened for nothing and cannot fail a page it
    // does not belong to.
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first));
    rows = TRY(open_protected_message_rows(db, keys, account, std::move(rows)));
    page.messages.reserve(rows.size());
    for (auto& row : rows) page.messages.push_back(std::move(row.message));
    return page;
}

Result<std::int64_t> count_ombrel_conversation_messages(WorkspaceDatabase& db, std::string_view account,
                                                        std::string_view conversation_id) {
    // Uses the same conditions as the page query, so this equals the number of messages a read
    // without limit and cursor returns.
    return db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ombrel_continuity_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND "
        "tombstone = 0",
        account, conversation_id);
}

Result<std::vector<std::string>> read_ombrel_entity_event_ids(WorkspaceDatabase& db, std::string_view account,
                                                              const std::vector<std::string>& entity_ids) {
    if (entity_ids.empty()) return std::vector<std::string>{};
    // UNION drops repeats, so an event found in both the ledger and the archive is returned once.
    // The order of the ids is not specified.
    return db.query_all(
        "SELECT event_id FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND entity_id IN (SELECT value "
        "FROM json_each(?2)) UNION SELECT event_id FROM ombrel_continuity_ledger_archive WHERE owner_account_ref = "
        "?1 AND entity_id IN (SELECT value FROM json_each(?2))",
        [](const db::Statement& r) { return r.column_text(0); }, account, to_compact_json(nlohmann::json(entity_ids)));
}

std::vector<std::string> collect_ombrel_message_ids(const std::vector<nlohmann::ordered_json>& messages) {
    std::vector<std::string> ids;
    ids.reserve(messages.size());
    // Relies on each message having a text messageId, as the rows of a message page do: operator[]
    // on a const object does not check that the member exists.
    for (const auto& message : messages) ids.push_back(message["messageId"].get<std::string>());
    return ids;
}

Result<std::vector<nlohmann::json>> read_ombrel_conversation_cards(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                                   std::string_view account,
                                                                   std::string_view card_table,
                                                                   std::string_view conversation_id,
                                                                   const OmbrelMessagePageScope& scope) {
    using namespace message_read_model;
    // Columns are read by position: they must name the keys' columns in the same order, beginning
    // with card_id, and then revision and protected_json. For tool cards there are 7 keys, so the
    // revision is column 7 and the sealed text column 8.
    struct CardTable {
        std::string_view table;
        std::string_view columns;
        std::vector<std::string_view> keys;
    };
    static const CardTable tables[] = {
        {"ombrel_continuity_rich_message_blocks",
         "card_id, conversation_id, message_id, title, body, block_json, revision, protected_json",
         {"cardId", "conversationId", "messageId", "title", "body", "block"}},
        {"ombrel_continuity_tool_cards",
         "card_id, conversation_id, message_id, receipt_id, tool_name, tool_state, card_json, revision, "
         "protected_json",
         {"cardId", "conversationId", "messageId", "receiptId", "toolName", "toolState", "card"}},
        {"ombrel_continuity_active_thinking_cards",
         "card_id, conversation_id, message_id, thinking_state, progress, card_json, revision, protected_json",
         {"cardId", "conversationId", "messageId", "thinkingState", "progress", "card"}},
    };
    // The caller's table name is only compared; the name and columns put into the SQL come from
    // the list above. An unknown table gives an empty list and no error.
    const auto found = std::find_if(std::begin(tables), std::end(tables),
                                    [&](const CardTable& entry) { return entry.table == card_table; });
    if (found == std::end(tables)) return std::vector<nlohmann::json>{};
    const auto& spec = *found;
    // A page's cards are its messages'; the newest page also carries those of no live message.
    const auto sql = fmt::format(
        "SELECT {0} FROM {1} card WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND tombstone = 0{2} ORDER "
        "BY updated_at, card_id",
        spec.columns, spec.table,
        !scope.message_ids ? ""
        : scope.newest
            ? " AND (message_id IN (SELECT value FROM json_each(?3)) OR message_id IS NULL OR NOT EXISTS (SELECT 1 "
              "FROM ombrel_continuity_messages m WHERE m.owner_account_ref = ?1 AND m.message_id = card.message_id "
              "AND m.conversation_id = ?2 AND m.tombstone = 0))"
            : " AND message_id IN (SELECT value FROM json_each(?3))");
    const auto map_row = [&spec](const db::Statement& r) -> Result<ContinuityCardRow> {
        nlohmann::json card = nlohmann::json::object();
        const int named = static_cast<int>(spec.keys.size());
        for (int column = 0; column < named; ++column) {
            const auto key = std::string(spec.keys[column]);
            if (key == "card" || key == "block") {
                // A NULL document column fails the whole read, whereas text that is not valid JSON
                // becomes an object with decodeError.
                if (r.is_null(column)) return fail("column " + key + "_json is NULL, expected text");
                card[key] = parse_ombrel_projection_json_text(r.column_text(column));
            } else if (key == "progress") {
                const auto value = r.column_optional_int64(column);
                card[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
            } else {
                card[key] = text_or_null(r.column_optional_text(column));
            }
        }
        return ContinuityCardRow{r.column_text(0), std::move(card), r.column_int64(named),
                                 r.column_optional_text(named + 1)};
    };
    // Parameter 3 is in the SQL only when the scope names messages. Without such a list all live
    // cards of the conversation are read. An empty list is different: it matches no message, so
    // just the newest page's untied cards remain, or nothing on an earlier page.
    auto rows = scope.message_ids
                    ? TRY(db.query_all(sql, map_row, account, conversation_id,
                                       to_compact_json(nlohmann::json(*scope.message_ids))))
                    : TRY(db.query_all(sql, map_row, account, conversation_id));
    return open_protected_card_values(db, keys, account, card_table, std::move(rows));
}

Result<std::vector<nlohmann::json>> read_ombrel_conversation_receipts(
    WorkspaceDatabase& db, OsKeyringKeyStore& keys, std::string_view account, std::string_view conversation_id,
    const std::optional<std::vector<std::string>>& tool_card_ids) {
    using namespace message_read_model;
    struct Row {
        std::string receipt_id;
        std::optional<std::string> operation_id, status, summary;
        std::int64_t redacted = 1;
        std::string artifact_ids_json, metadata_json;
        std::int64_t revision = 0;
        std::optional<std::string> protected_json;
    };
    // A receipt has no conversation of its own here and is reached through the live tool cards
    // that name it. DISTINCT returns it once when two cards share it.
    const auto sql = fmt::format(
        "SELECT DISTINCT r.receipt_id, r.operation_id, r.status, r.summary, r.redacted, r.artifact_ids_json, "
        "r.metadata_json, r.revision, r.protected_json, r.updated_at FROM ombrel_continuity_receipt_projection r JOIN "
        "ombrel_continuity_tool_cards c ON c.owner_account_ref = r.owner_account_ref AND c.receipt_id = r.receipt_id "
        "WHERE r.owner_account_ref = ?1 AND c.conversation_id = ?2 AND c.tombstone = 0 AND r.tombstone = 0{} ORDER BY "
        "r.updated_at, r.receipt_id",
        tool_card_ids ? " AND c.card_id IN (SELECT value FROM json_each(?3))" : "");
    const auto map_row = [](const db::Statement& r) {
        return Row{r.column_text(0),  r.column_optional_text(1), r.column_optional_text(2),
                   r.column_optional_text(3), r.column_int64(4), r.column_text(5),
                   r.column_text(6),  r.column_int64(7),         r.column_optional_text(8)};
    };
    // No list means the receipts of all the conversation's live tool cards; an empty list matches
    // no card and gives no receipts.
    const auto rows =
        tool_card_ids
            ? TRY(db.query_all(sql, map_row, account, conversation_id, to_compact_json(nlohmann::json(*tool_card_ids))))
            : TRY(db.query_all(sql, map_row, account, conversation_id));
    std::vector<nlohmann::json> receipts;
    for (const auto& row : rows) {
        auto document = TRY(open_ombrel_projection_json(db, keys, account, "receipt", row.receipt_id, row.revision,
                                                        row.protected_json, row.metadata_json));
        // The opened document takes precedence as soon as it has the member, even if that is null:
        // a document with a null summary hides the text in the column. The column serves only when
        // the member is absent.
        const bool has_summary = document.is_object() && document.contains("summary");
        const bool has_artifacts = document.is_object() && document.contains("artifactIds");
        nlohmann::json receipt{
            {"receiptId", row.receipt_id},
            {"operationId", text_or_null(row.operation_id)},
            {"status", text_or_null(row.status)},
            {"summary", has_summary ? document["summary"] : text_or_null(row.summary)},
            {"redacted", row.redacted != 0},
            {"artifactIds",
             has_artifacts ? document["artifactIds"] : parse_ombrel_projection_json_text(row.artifact_ids_json)},
        };
        // Moved in last, because the summary and the artifact ids above are copied out of the
        // document.
        receipt["metadata"] = std::move(document);
        receipts.push_back(std::move(receipt));
    }
    return receipts;
}

Result<std::vector<nlohmann::json>> read_ombrel_message_attachments(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                                    std::string_view account,
                                                                    const std::vector<std::string>& message_ids) {
    using namespace message_read_model;
    struct Row {
        std::string attachment_id;
        std::optional<std::string> parent_id, blob_id, title, file_name, media_type, status;
        std::string metadata_json;
        std::int64_t revision = 0;
        std::optional<std::string> protected_json;
    };
    if (message_ids.empty()) return std::vector<nlohmann::json>{};
    const auto rows = TRY(db.query_all(
        "SELECT attachment_id, parent_id, blob_id, title, file_name, media_type, status, metadata_json, revision, "
        "protected_json FROM ombrel_continuity_attachments WHERE owner_account_ref = ?1 AND tombstone = 0 AND "
        "parent_id IN (SELECT value FROM json_each(?2)) ORDER BY updated_at, attachment_id",
        [](const db::Statement& r) {
            return Row{r.column_text(0),          r.column_optional_text(1), r.column_optional_text(2),
                       r.column_optional_text(3), r.column_optional_text(4), r.column_optional_text(5),
                       r.column_optional_text(6), r.column_text(7),          r.column_int64(8),
                       r.column_optional_text(9)};
        },
        account, to_compact_json(nlohmann::json(message_ids))));
    std::vector<nlohmann::json> attachments;
    for (const auto& row : rows) {
        auto document = TRY(open_ombrel_projection_json(db, keys, account, "attachment", row.attachment_id,
                                                        row.revision, row.protected_json, row.metadata_json));
        // The document's member wins over the column, also when it is null. It returns a copy,
        // which the attachment needs because the document itself is moved into the metadata
        // afterwards. Only the title and the file name are looked up this way; the other members
        // come straight from their columns.
        const auto member_or_column = [&](std::string_view name, const std::optional<std::string>& column) {
            if (document.is_object() && document.contains(name)) return document[std::string(name)];
            return text_or_null(column);
        };
        nlohmann::json attachment{
            {"attachmentId", row.attachment_id},
            {"parentId", text_or_null(row.parent_id)},
            {"blobId", text_or_null(row.blob_id)},
            {"title", member_or_column("title", row.title)},
            {"fileName", member_or_column("fileName", row.file_name)},
            {"mediaType", text_or_null(row.media_type)},
            {"status", text_or_null(row.status)},
        };
        attachment["metadata"] = std::move(document);
        attachments.push_back(std::move(attachment));
    }
    return attachments;
}

bool compare_ombrel_contacts_for_testing(const nlohmann::json& a, const nlohmann::json& b) {
    return continuity_record_display_order(a, b);
}

Result<std::vector<nlohmann::json>> read_ombrel_contacts_agents(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                                std::string_view account) {
    using namespace message_read_model;
    struct Row {
        std::string entity_id, kind;
        std::optional<std::string> contact_id, agent_id, display_name, runtime_id;
        std::string profile_json, updated_at;
        std::int64_t revision = 0;
        std::optional<std::string> protected_json;
    };
    const auto rows = TRY(db.query_all(
        "SELECT entity_id, kind, contact_id, agent_id, display_name, runtime_id, profile_json, updated_at, revision, "
        "protected_json FROM ombrel_continuity_contacts_agents WHERE owner_account_ref = ?1 AND tombstone = 0 ORDER "
        "BY entity_id",
        [](const db::Statement& r) {
            return Row{r.column_text(0),          r.column_text(1),          r.column_optional_text(2),
                       r.column_optional_text(3), r.column_optional_text(4), r.column_optional_text(5),
                       r.column_text(6),          r.column_text(7),          r.column_int64(8),
                       r.column_optional_text(9)};
        },
        account));
    std::vector<nlohmann::json> contacts;
    for (const auto& row : rows) {
        // The binding uses the one kind "contact-agent" for all rows, whatever their kind column
        // says. A row that does not open fails the whole list.
        auto document = TRY(open_ombrel_projection_json(db, keys, account, "contact-agent", row.entity_id,
                                                        row.revision, row.protected_json, row.profile_json));
        // A displayName in the document replaces the column even when it is null.
        const bool named = document.is_object() && document.contains("displayName");
        nlohmann::json contact{
            {"entityId", row.entity_id},
            {"kind", row.kind},
            {"contactId", text_or_null(row.contact_id)},
            {"agentId", text_or_null(row.agent_id)},
            {"displayName", named ? document["displayName"] : text_or_null(row.display_name)},
            {"runtimeId", text_or_null(row.runtime_id)},
            {"updatedAt", row.updated_at},
        };
        contact["profile"] = std::move(document);
        contacts.push_back(std::move(contact));
    }
    // Sorted here and not in SQL, as the name to sort by may come from an opened document that the
    // query cannot see. The query's order by entity id gives the sort the same starting order on
    // each read.
    sort_json_records_by_display_name(contacts);
    return contacts;
}

}  // namespace orvel
