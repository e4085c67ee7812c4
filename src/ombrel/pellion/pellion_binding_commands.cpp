/*
 * Manages the link between a phone conversation and a desktop session: listing the conversations,
 * checking that one can be bound, binding or moving it, and disconnecting it. A row with a
 * source_device_id came from a phone and counts as current while its device session and trusted
 * device still hold; listing, checking and disconnecting share one join for that test. The bind
 * write itself looks at ids, account and live turns, so the device and participant checks of
 * check_pellion_conversation_bindable belong before it. A queued or running turn holds a
 * conversation to its session, both against a move and against a disconnect.
 */
#include "ombrel/pellion/pellion_binding_commands.h"

#include "core/continuity_identifier.h"
#include "core/text.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_contract.h"

namespace orvel {

namespace {

// A title the desktop binds is cut by characters; the phone's own are bounded in bytes.
constexpr std::size_t kPellionTitleCharacters = 120;

// One text covers each way the shared join can come up empty: an expired or revoked session, a
// phone no longer trusted, an archived binding or an older account generation.
constexpr std::string_view kUnavailable = "The phone conversation is unavailable or its trusted session has expired.";
constexpr std::string_view kTurnBlocksMove =
    "This phone conversation has a queued or running turn. Let it finish or interrupt it before moving the connection.";
constexpr std::string_view kTurnBlocksDisconnect =
    "This phone conversation has a queued or running turn. Let it finish or interrupt it before disconnecting.";

// The binding, its live device session and its trusted phone. Instants are
// compared as instants against the caller's now, so a stored fraction or offset
// reads the same as whole-second "Z" text.
constexpr std::string_view kCurrentBindingJoins =
    " FROM pellion_thread_bindings binding"
    " JOIN ombrel_device_sessions device_session ON device_session.owner_account_ref = binding.owner_account_ref"
    " AND device_session.session_id = binding.trusted_session_id AND device_session.trust_id = binding.trust_id"
    " JOIN ombrel_trusted_devices trusted ON trusted.owner_account_ref = binding.owner_account_ref"
    " AND trusted.trust_id = binding.trust_id AND trusted.device_id = binding.source_device_id"
    " AND trusted.trust_revision = binding.trust_revision"
    " WHERE binding.owner_account_ref = ?1 AND binding.account_generation = ?2 AND binding.archived = 0"
    " AND binding.source_device_id IS NOT NULL AND device_session.revoked_at IS NULL"
    " AND julianday(device_session.expires_at) > julianday(?3)"
    " AND trusted.state = 'trusted' AND trusted.revoked_at IS NULL";

}  // namespace

// The sessionId key is written even when no session is connected, as null, so a reader can rely on
// the key being there.
nlohmann::ordered_json to_ordered_json(const PellionConversationListEntry& entry) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["conversationId"] = entry.conversation_id;
    json["title"] = entry.title;
    json["arrivedAt"] = entry.arrived_at;
    json["deviceId"] = entry.device_id;
    json["deviceLabel"] = entry.device_label;
    json["sessionId"] = entry.session_id ? nlohmann::ordered_json(*entry.session_id) : nlohmann::ordered_json(nullptr);
    return json;
}

// Lists the current phone conversations, most recently updated first. Those without a session are
// included, with an empty session id, since they are the ones still open to being connected.
Result<std::vector<PellionConversationListEntry>> list_pellion_phone_conversations(WorkspaceDatabase& db,
                                                                                   const AccountAuthority& authority,
                                                                                   const Clock& clock) {
    // The join text already uses parameters 1 to 3 for account, generation and now, so the values
    // bound below must keep that order.
    auto statement = db.prepare_cached(
        "SELECT binding.conversation_id, binding.title, binding.updated_at, binding.source_device_id, "
        "trusted.display_name, binding.orvel_session_id" +
        std::string(kCurrentBindingJoins) + " ORDER BY binding.updated_at DESC");
    if (!statement) return fail("Unable to prepare Ombrel Pellion discovery: " + statement.error());
    if (auto bound =
            statement->bind_all(authority.active_account_ref, authority.authority_revision, now_rfc3339_utc(clock));
        !bound)
        return fail("Unable to read Ombrel Pellion conversations: " + bound.error());
    std::vector<PellionConversationListEntry> entries;
    // A step has three outcomes: an error, a row, or false at the end. An error part way drops the
    // entries gathered so far instead of returning a short list.
    while (true) {
        auto row = statement->step();
        if (!row) return fail("Unable to decode Ombrel Pellion conversation: " + row.error());
        if (!*row) break;
        entries.push_back({statement->column_text(0), statement->column_text(1), statement->column_text(2),
                           statement->column_text(3), statement->column_text(4),
                           statement->column_optional_text(5)});
    }
    // If the active account changed while the rows were read, the list belongs to the former
    // account and is not returned.
    TRY(require_unchanged_account_authority(db, authority));
    return entries;
}

// False means that no current phone binding exists for the conversation; an error means that the
// query itself failed. A conversation bound from the desktop alone has no source_device_id and so
// gives false too. The conversation is parameter 4, following the three of the shared join.
Result<bool> verify_pellion_connection_authority(WorkspaceDatabase& db, const AccountAuthority& authority,
                                                 std::string_view conversation_id, const Clock& clock) {
    auto found = TRY(db.query_optional("SELECT 1" + std::string(kCurrentBindingJoins) +
                                           " AND binding.conversation_id = ?4 LIMIT 1",
                                       [](const db::Statement&) { return true; }, authority.active_account_ref,
                                       authority.authority_revision, now_rfc3339_utc(clock), conversation_id));
    return found.has_value();
}

// Looks for a live participant that stands for the "pellion" agent, either named directly by
// agentId or reached through a contact assigned to that agent. The search stops at the first
// match, so later participants are not opened.
Result<bool> has_active_pellion_conversation_participant(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                         const AccountAuthority& authority,
                                                         std::string_view conversation_id) {
    struct Participant {
        std::string participant_id;
        std::int64_t revision = 0;
        std::optional<std::string> protected_json;
    };
    const auto& account = authority.active_account_ref;
    const auto participants = TRY(db.query_all(
        "SELECT participant_id, revision, protected_json FROM ombrel_continuity_conversation_participants WHERE "
        "owner_account_ref = ?1 AND conversation_id = ?2 AND tombstone = 0 ORDER BY participant_id ASC",
        [](const db::Statement& row) {
            return Participant{row.column_text(0), row.column_int64(1), row.column_optional_text(2)};
        },
        account, conversation_id));
    for (const auto& participant : participants) {
        // A participant without sealed data cannot show which agent it is and is passed over. One
        // whose data fails to open ends the whole call with an error, so false is not returned on
        // the strength of unreadable data.
        if (!participant.protected_json) continue;
        // The binding names the exact record to open: the record id joins the conversation and
        // participant ids with a colon, as in "conversation.a:p1", and the revision is the one
        // read from the same row.
        ProtectedFieldBinding binding{.account_ref = account,
                                      .scope = "continuity",
                                      .record_id = std::string(conversation_id) + ":" + participant.participant_id,
                                      .domain = "projection.participant",
                                      .revision = participant.revision,
                                      .device_id = std::nullopt,
                                      .field = "data"};
        const auto data = TRY(open_protected_continuity_json(data_keys, db, binding, *participant.protected_json));
        if (!data.is_object()) continue;
        // An agentId of another type, such as null or a number, compares unequal and falls through
        // to the contact test.
        if (const auto agent = data.find("agentId"); agent != data.end() && *agent == "pellion") return true;
        const auto contact = data.find("contactId");
        if (contact == data.end() || !contact->is_string()) continue;
        const auto contact_id = contact->get<std::string>();
        // Trimming serves the blank test alone; the lookup below uses the id as it was stored.
        if (trim_unicode_whitespace(contact_id).empty()) continue;
        // The contact is looked up afresh, so one that has been removed or given to another agent
        // no longer counts, even though the participant still refers to it.
        const auto live = TRY(db.query_optional(
            "SELECT 1 FROM ombrel_continuity_contacts_agents WHERE owner_account_ref=?1 AND tombstone=0 AND "
            "contact_id=?2 AND agent_id=?3 LIMIT 1",
            [](const db::Statement&) { return true; }, account, contact_id, "pellion"));
        if (live) return true;
    }
    return false;
}

// Turns in other states do not hold the conversation. The bind statement repeats this pair of
// states in its own SQL, so a change to what counts as live has to be made in both places.
Result<bool> has_live_pellion_remote_turn(WorkspaceDatabase& db, std::string_view account_ref,
                                          std::string_view conversation_id) {
    const auto found = TRY(db.query_optional(
        "SELECT 1 FROM pellion_remote_turns WHERE owner_account_ref=?1 AND conversation_id=?2 AND state IN "
        "('queued','running') LIMIT 1",
        [](const db::Statement&) { return true; }, account_ref, conversation_id));
    return found.has_value();
}

// Reads without writing. A conversation that came from a phone must first have a current binding;
// then every conversation needs a live record under the active account and a Pellion participant.
// Success describes the moment of the call, so a bind that relies on it should follow under the
// same transaction.
Status check_pellion_conversation_bindable(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                           const AccountAuthority& authority, std::string_view conversation_id,
                                           std::string_view session_id, const Clock& clock) {
    TRY(validate_contract_identifier(conversation_id, "conversationId"));
    TRY(validate_contract_identifier(session_id, "sessionId"));
    const auto& account = authority.active_account_ref;
    // Archived rows and rows of older generations are matched as well. A phone binding that has
    // lapsed is thus found here and refused below, instead of passing as a conversation no phone
    // ever made.
    auto phone_made = db.query_optional(
        "SELECT 1 FROM pellion_thread_bindings WHERE owner_account_ref=?1 AND conversation_id=?2 AND "
        "source_device_id IS NOT NULL LIMIT 1",
        [](const db::Statement&) { return true; }, account, conversation_id);
    if (!phone_made) return fail("Unable to inspect Ombrel Pellion connection: " + phone_made.error());
    if (*phone_made) {
        auto current = verify_pellion_connection_authority(db, authority, conversation_id, clock);
        if (!current) return fail("Unable to verify Ombrel Pellion connection authority: " + current.error());
        if (!*current) return fail(std::string(kUnavailable));
    }
    struct Conversation {
        std::string entity_id;
        std::optional<std::string> source_entity_id;
    };
    const auto conversation = TRY(db.query_optional(
        "SELECT entity_id, source_entity_id FROM ombrel_continuity_conversations WHERE owner_account_ref=?1 AND "
        "conversation_id=?2 AND tombstone=0 LIMIT 1",
        [](const db::Statement& row) { return Conversation{row.column_text(0), row.column_optional_text(1)}; },
        account, conversation_id));
    if (!conversation) return fail("Pellion local binding requires an existing active-account conversation");
    // The record must be stored under its own conversation id and also name a non-empty source
    // entity. For example, conversation_id "conversation.a" with entity_id "conversation.b" is
    // refused.
    if (conversation->entity_id != conversation_id || !conversation->source_entity_id ||
        conversation->source_entity_id->empty())
        return fail("Pellion local binding requires a canonical authenticated conversation");
    if (!TRY(has_active_pellion_conversation_participant(db, data_keys, authority, conversation_id)))
        return fail("Pellion local binding requires an active Pellion conversation participant");
    return {};
}

// Connects a conversation to a session, creating the binding or moving the existing one, and
// returns the binding id. No transaction is opened here, and the account check at the end comes
// after the write, so a caller that needs a failed bind undone must hold a transaction and roll it
// back.
Result<std::string> bind_pellion_continuity_conversation(WorkspaceDatabase& db, const AccountAuthority& captured,
                                                         std::string_view conversation_id,
                                                         std::string_view session_id, std::string_view session_title,
                                                         const Clock& clock) {
    TRY(require_unchanged_account_authority(db, captured));
    TRY(validate_contract_identifier(conversation_id, "conversationId"));
    // An id such as "conversation.a" passes, while "thread.a" fails even if it is a valid
    // identifier.
    if (!conversation_id.starts_with("conversation."))
        return fail("Pellion continuity conversationId must use the conversation namespace");
    TRY(validate_contract_identifier(session_id, "orvelSessionId"));
    const auto& account = captured.active_account_ref;
    // The id is derived from account and conversation, so binding the same conversation again
    // meets the existing row and becomes an update. That update leaves the device, session and
    // trust columns alone: a phone row stays a phone row, and still has to pass the device test
    // later. It does clear the archived flag and take over the current account generation.
    const auto binding_id = derive_pellion_thread_binding_id(account, conversation_id);
    const auto now = now_rfc3339_utc(clock);
    // The first 120 characters: a title of wide letters is not cut shorter than one of ASCII.
    const std::string title(utf8_prefix_scalars(trim_unicode_whitespace(session_title), kPellionTitleCharacters));
    // A phone row keeps the phone's title; a conversation with a live turn keeps its session.
    if (auto upserted = db.run(
            "INSERT INTO pellion_thread_bindings (owner_account_ref, binding_id, conversation_id, orvel_session_id, "
            "orvel_runtime_id, title, origin, bound_at, source_event_id, source_content_hash, source_device_id, "
            "trusted_session_id, trust_id, trust_revision, account_generation, revision, archived, updated_at) "
            "VALUES (?1,?2,?3,?4,NULL,?5,'orvel_os',?6,NULL,NULL,NULL,NULL,NULL,NULL,?7,1,0,?6) "
            "ON CONFLICT(owner_account_ref,binding_id) DO UPDATE SET orvel_session_id=excluded.orvel_session_id, "
            "title=CASE WHEN pellion_thread_bindings.source_device_id IS NOT NULL THEN pellion_thread_bindings.title "
            "ELSE excluded.title END, origin='orvel_os', bound_at=excluded.bound_at, "
            "account_generation=excluded.account_generation, archived=0, updated_at=excluded.updated_at "
            "WHERE pellion_thread_bindings.conversation_id=excluded.conversation_id AND NOT EXISTS (SELECT 1 FROM "
            "pellion_remote_turns turn WHERE turn.owner_account_ref=pellion_thread_bindings.owner_account_ref AND "
            "turn.conversation_id=pellion_thread_bindings.conversation_id AND turn.state IN ('queued','running'))",
            account, binding_id, conversation_id, session_id, title, now, captured.authority_revision);
        !upserted)
        return fail("Unable to bind Pellion continuity conversation: " + upserted.error());
    // An update held back by a live turn is not an SQL error; it just changes nothing. Reading the
    // row back is what reveals it.
    struct Stored {
        std::string binding_id;
        std::optional<std::string> session_id;
    };
    const auto stored = TRY(db.query_optional(
        "SELECT binding_id, orvel_session_id FROM pellion_thread_bindings WHERE owner_account_ref=?1 AND "
        "conversation_id=?2",
        [](const db::Statement& row) { return Stored{row.column_text(0), row.column_optional_text(1)}; }, account,
        conversation_id));
    if (!stored) return fail("Pellion continuity binding was not persisted");
    // Suppose the row holds session s1 and a turn is running. Binding to s2 leaves s1 in place, so
    // the comparison fails and the caller is told why. Binding to s1 again also skips the update,
    // but the stored session already matches and the call succeeds.
    if (stored->binding_id != binding_id || !stored->session_id || *stored->session_id != session_id)
        return fail(std::string(kTurnBlocksMove));
    TRY(require_unchanged_account_authority(db, captured));
    return binding_id;
}

// Clears the session and keeps the binding row, so the phone conversation stays in the list, now
// without a session, and its new updated_at moves it towards the top.
Status unbind_pellion_phone_conversation(WorkspaceDatabase& db, const AccountAuthority& authority,
                                         std::string_view conversation_id, std::string_view session_id,
                                         const Clock& clock) {
    TRY(validate_contract_identifier(conversation_id, "conversationId"));
    TRY(validate_contract_identifier(session_id, "sessionId"));
    TRY(require_unchanged_account_authority(db, authority));
    // Immediate: the checks and the write see one state, and a commit by another
    // connection in between waits instead of failing the write.
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin Ombrel disconnect: " + transaction.error());
    auto current = verify_pellion_connection_authority(db, authority, conversation_id, clock);
    if (!current) return fail("Unable to verify Ombrel Pellion connection authority: " + current.error());
    if (!*current) return fail(std::string(kUnavailable));
    // Checked after the transaction has begun, so a turn cannot be queued by another connection
    // between this test and the update.
    auto live = has_live_pellion_remote_turn(db, authority.active_account_ref, conversation_id);
    if (!live) return fail("Unable to check Ombrel turns before disconnecting: " + live.error());
    if (*live) return fail(std::string(kTurnBlocksDisconnect));
    // The session id is part of the condition: a disconnect asked for by session s1 does nothing
    // if the conversation has since moved to s2. A row already disconnected does not match either,
    // because NULL equals no value in SQL.
    if (auto updated = db.run("UPDATE pellion_thread_bindings SET orvel_session_id=NULL, updated_at=?1 WHERE "
                              "owner_account_ref=?2 AND account_generation=?3 AND archived=0 AND source_device_id IS "
                              "NOT NULL AND conversation_id=?4 AND orvel_session_id=?5",
                              now_rfc3339_utc(clock), authority.active_account_ref, authority.authority_revision,
                              conversation_id, session_id);
        !updated)
        return fail("Unable to disconnect Ombrel Coding: " + updated.error());
    // Exactly one row must have changed; zero means the conversation is no longer tied to the
    // given session.
    if (db.changes() != 1) return fail("The phone conversation is no longer connected to this Coding session.");
    // Comes before the commit, so a disconnect is not committed for an account that has stopped
    // being the active one.
    TRY(require_unchanged_account_authority(db, authority));
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit Ombrel disconnect: " + committed.error());
    return {};
}

}  // namespace orvel
