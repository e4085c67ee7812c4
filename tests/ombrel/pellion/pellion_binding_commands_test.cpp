// Connecting a phone conversation to a Coding session, through the dispatcher on
// a signed-in workspace: the list of current phone conversations, the bind (the
// bridge's checks, then the runtime host's transaction writing the binding row
// together with the session record) and the unbind.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "ombrel/projection/continuity_projection_fixture.h"
#include "core/json.h"
#include "memory/memory_command_state.h"
#include "ombrel/pellion/pellion_binding_commands.h"
#include "ombrel/pellion/pellion_contract.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_test_files.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/sessions/pellion_continuity.h"

namespace orvel::testing {
namespace {

// One text answers several causes: an expired phone session at bind, a revoked one at unbind, and
// an unbind of a conversation that has no phone behind it.
constexpr std::string_view kUnavailable = "The phone conversation is unavailable or its trusted session has expired.";
constexpr std::string_view kMoveRefused =
    "This phone conversation has a queued or running turn. Let it finish or interrupt it before moving the connection.";
constexpr std::string_view kDisconnectRefused =
    "This phone conversation has a queued or running turn. Let it finish or interrupt it before disconnecting.";
// Far beyond the fixture's clock, which stands in 2026, so a session with this expiry can become
// unusable just through revocation, trust or generation.
constexpr std::string_view kLive = "2099-01-01T00:00:00Z";

// A connection lives in two places: the binding row in the database, and the session record in the
// runtime's store with its state file. The helpers read both, because a bind has to change them
// together or not at all.
class PellionBindingCommands : public ContinuityProjectionWorkspace {
protected:
    void SetUp() override {
        ContinuityProjectionWorkspace::SetUp();
        workspace_.copy_continuity_data_keys_to(workspace_.credentials());
        auto memory = std::make_shared<MemoryCommandState>();
        // The runtime host has its own idea of the active account. It has to match account.42 of
        // the database, or the host refuses to bind.
        memory->active_account_id = 42;
        runtime_ = create_pellion_runtime(folder_.path() / "pellion", memory).value();
        for (const auto* id : {"ses-1", "ses-2"})
            runtime_->store.sessions[id] = pellion_turn_session(id, "account.42", folder_.path().string());
        // Writes the two sessions to disk too, so that memory and state file start out equal.
        // Tests later search the file to see whether a bind was saved or taken back.
        ASSERT_TRUE(save_pellion_state(runtime_->paths.state_file, runtime_->store));
        harness_.states.manage(runtime_);
        add_phone("trust.phone", "device.phone", "session.phone", kLive);
    }

    // The current authority revision. A binding row counts as current when its account_generation
    // equals this number.
    std::int64_t generation() {
        return db().query_scalar<std::int64_t>("SELECT authority_revision FROM ombrel_account_authority").value();
    }

    // A usable phone needs two rows: the trusted device, with its state and trust revision, and a
    // device session pointing to it by trust id, with the expiry. Each parameter lets a test spoil
    // one of these conditions.
    void add_phone(const std::string& trust, const std::string& device, const std::string& session,
                   std::string_view expires_at, std::int64_t trust_revision = 1, const char* state = "trusted") {
        const auto device_row = db().run(
            "INSERT INTO ombrel_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
            "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
            "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
            "trusted_by_device_id, revoked_at) VALUES ('account.42', ?1, ?2, ?3, 'ombrel', 'phone', 'android', "
            "'Ed25519', 'key.' || ?2, 'v', ?2, 'runtime.phone', 'ombrel-android', '1.4.0', '[]', '[]', ?4, ?5, "
            "'2026-01-01T00:00:00Z', 'device.desk', NULL)",
            trust, device, "Phone of " + device, state, trust_revision);
        ASSERT_TRUE(device_row) << device_row.error();
        ASSERT_TRUE(db().run("INSERT INTO ombrel_device_sessions (owner_account_ref, session_id, trust_id, "
                             "device_binding_key_id, scopes_json, issued_at, expires_at) VALUES ('account.42', ?1, "
                             "?2, 'key.phone', '[]', '2026-01-01T00:00:00Z', ?3)",
                             session, trust, expires_at));
    }

    // A binding as the phone's thread upsert leaves it.
    void phone_binding(const std::string& conversation, std::string_view updated_at,
                       std::optional<std::string> session = std::nullopt, const std::string& trust = "trust.phone",
                       const std::string& device = "device.phone", const std::string& device_session = "session.phone",
                       std::int64_t trust_revision = 1, std::optional<std::int64_t> at_generation = std::nullopt) {
        // Without a session the row is a phone conversation not yet connected to the desktop. The
        // binding id is derived from account and conversation, so a later bind of the same
        // conversation meets this row. The generation defaults to the current one.
        ASSERT_TRUE(db().run(
            "INSERT INTO pellion_thread_bindings (owner_account_ref, binding_id, conversation_id, orvel_session_id, "
            "orvel_runtime_id, title, origin, bound_at, source_event_id, source_content_hash, source_device_id, "
            "trusted_session_id, trust_id, trust_revision, account_generation, revision, archived, updated_at) "
            "VALUES ('account.42', ?1, ?2, ?3, NULL, ?4, 'native_ombrel', NULL, 'event.thread', ?5, ?6, ?7, ?8, ?9, "
            "?10, 1, 0, ?11)",
            derive_pellion_thread_binding_id("account.42", conversation), conversation, session,
            "Phone " + conversation, std::string(64, 'a'), device, device_session, trust, trust_revision,
            at_generation.value_or(generation()), updated_at));
    }

    // The phone's conversation as the messages projection stores it.
    void conversation(const std::string& id, nlohmann::json participants) {
        // Goes through the projection and not a plain insert, so the conversation and its
        // participants are stored in the form that the bind command has to read.
        project_ok(projection_event("evt." + id, id, "conversations.messages", "conversation.upserted",
                                    {{"conversationId", id}, {"participants", std::move(participants)}}));
    }

    // Writes the activation first and then a turn that refers to it, both under the current
    // generation. The turn's session is fixed to ses-1, so tests with a live turn connect the
    // conversation to that session.
    void turn(const std::string& conversation, const std::string& request, const char* state) {
        const auto activation = "activation." + request;
        ASSERT_TRUE(db().run(
            "INSERT OR IGNORE INTO pellion_activations (owner_account_ref, activation_id, conversation_id, "
            "request_event_id, canonical_content_hash, source_event_content_hash, source_device_id, "
            "trusted_session_id, trust_id, trust_revision, account_generation, native_watermark_sequence, "
            "overwatch_watermark_sequence, selected_receipt_refs_json, redaction_count, status, requested_at, "
            "updated_at) VALUES ('account.42', ?1, ?2, ?3, 'h', 'h', 'device.phone', 'session.phone', 'trust.phone', "
            "1, ?4, 0, 0, '[]', 0, 'accepted', 't', 't')",
            activation, conversation, "event." + activation, generation()));
        ASSERT_TRUE(db().run(
            "INSERT INTO pellion_remote_turns (owner_account_ref, request_id, request_event_id, request_content_hash, "
            "request_revision, conversation_id, message_id, orvel_session_id, activation_id, lifecycle_id, state, "
            "protected_request_json, source_device_id, trusted_session_id, trust_id, trust_revision, "
            "account_generation, queued_at, updated_at) VALUES ('account.42', ?1, ?2, 'h', 1, ?3, 'message.m', "
            "'ses-1', ?4, ?5, ?6, '{}', 'device.phone', 'session.phone', 'trust.phone', 1, ?7, 't', 't')",
            request, "event." + request, conversation, activation, "lifecycle." + request, state, generation()));
    }

    // Parsed with member order kept, because one test checks the order of the keys. A reply that
    // does not parse becomes null, which cannot be mistaken for the empty list "[]".
    nlohmann::ordered_json listed() {
        const auto reply = harness_.call("list_ombrel_pellion_conversations");
        EXPECT_FALSE(reply.is_error) << reply.json;
        return parse_json_strict_ordered(reply.json).value_or(nlohmann::ordered_json());
    }
    CommandReply bind(const std::string& conversation, const std::string& session) {
        return harness_.call("bind_existing_ombrel_pellion_conversation",
                             nlohmann::json{{"conversationId", conversation}, {"sessionId", session}}.dump());
    }
    CommandReply unbind(const std::string& conversation, const std::string& session) {
        return harness_.call("unbind_ombrel_pellion_conversation",
                             nlohmann::json{{"conversationId", conversation}, {"sessionId", session}}.dump());
    }
    // Returns the row as a JSON array, and tests address columns by position: 1 is the session, 3
    // the title, 4 the origin, 11 the account generation, 14 updated_at. Adding or moving a column
    // here shifts those numbers. A conversation without a row gives the text "no row".
    std::string row(const std::string& conversation) {
        return text_at("SELECT json_array(binding_id, orvel_session_id, orvel_runtime_id, title, origin, bound_at, "
                       "source_event_id, source_device_id, trusted_session_id, trust_id, trust_revision, "
                       "account_generation, revision, archived, updated_at) FROM pellion_thread_bindings WHERE "
                       "conversation_id = '" + conversation + "'")
            .value_or("no row");
    }
    // Reads the record in memory, not the state file. at() throws for a session id that SetUp did
    // not create.
    std::optional<std::string> session_conversation(const std::string& session) {
        return runtime_->store.sessions.at(session).continuity_conversation_id;
    }

    // Declared before the runtime and the harness, so it is destroyed after them and the folder
    // outlives the runtime that keeps its files there.
    TempFolder folder_{"pellion-binding-commands"};
    std::shared_ptr<PellionRuntime> runtime_;
    CommandHarness harness_;
};

TEST_F(PellionBindingCommands, ListsThePhoneConversationsWhoseBindingAndSessionAreCurrent) {
    // SetUp has already added a trusted phone with a live session. Without a binding row that is
    // nothing to list.
    EXPECT_EQ(listed().dump(), "[]");

    // Each of these phones fails one condition: an expiry in 2020, the state revoked, and a trust
    // revision of 2 where its binding still says 1. Their bindings get the newest time, so any
    // that slipped through would come first in the list.
    add_phone("trust.expired", "device.expired", "session.expired", "2020-01-01T00:00:00Z");
    add_phone("trust.revoked", "device.revoked", "session.revoked", kLive, 1, "revoked");
    add_phone("trust.repaired", "device.repaired", "session.repaired", kLive, 2);
    phone_binding("conversation.older", "2026-05-01T08:00:00Z");
    phone_binding("conversation.newer", "2026-05-02T08:00:00Z", "ses-2");
    phone_binding("conversation.expired", "2026-05-03T08:00:00Z", std::nullopt, "trust.expired", "device.expired",
                  "session.expired");
    phone_binding("conversation.revoked", "2026-05-03T08:00:00Z", std::nullopt, "trust.revoked", "device.revoked",
                  "session.revoked");
    // Written before the phone's trust was renewed, and under an earlier sign-in.
    phone_binding("conversation.old-trust", "2026-05-03T08:00:00Z", std::nullopt, "trust.repaired", "device.repaired",
                  "session.repaired", 1);
    // Everything about this phone is current except the generation, which is one lower than the
    // present authority revision.
    phone_binding("conversation.old-generation", "2026-05-03T08:00:00Z", std::nullopt, "trust.phone", "device.phone",
                  "session.phone", 1, generation() - 1);
    // An expiry written with an offset is compared as the instant it names.
    add_phone("trust.offset", "device.offset", "session.offset", "2099-01-01T00:00:00+02:00");
    phone_binding("conversation.offset", "2026-05-01T09:00:00Z", std::nullopt, "trust.offset", "device.offset",
                  "session.offset");

    const auto list = listed();
    // Seven bindings were written. Expired, revoked, old trust and old generation drop out, which
    // leaves newer, offset and older.
    ASSERT_EQ(list.size(), 3u) << list.dump();
    std::vector<std::string> members;
    for (const auto& [key, value] : list[0].items()) members.push_back(key);
    // The order of the members is part of the expected reply, so they are compared as a sequence
    // and not as a set.
    EXPECT_EQ(members, (std::vector<std::string>{"conversationId", "title", "arrivedAt", "deviceId", "deviceLabel",
                                                 "sessionId"}));
    // arrivedAt is the binding's updated_at, and deviceLabel is the display name of the trusted
    // device. The newest comes first: 2 May, then 1 May at 09:00, then 1 May at 08:00.
    EXPECT_EQ(list[0].dump(),
              R"({"conversationId":"conversation.newer","title":"Phone conversation.newer",)"
              R"("arrivedAt":"2026-05-02T08:00:00Z","deviceId":"device.phone","deviceLabel":"Phone of device.phone",)"
              R"("sessionId":"ses-2"})");
    EXPECT_EQ(list[1]["conversationId"], "conversation.offset");
    EXPECT_EQ(list[2]["conversationId"], "conversation.older");
    EXPECT_TRUE(list[2]["sessionId"].is_null());

    // Without an account the command is refused. An empty list would wrongly say that there are no
    // conversations.
    workspace_.sign_out();
    EXPECT_EQ(rejection_text(harness_.call("list_ombrel_pellion_conversations")),
              "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");
}

TEST_F(PellionBindingCommands, ASessionExpiresAtTheInstantItsExpiryNames) {
    // Now is 2026-03-01T08:00:00Z.
    struct Case {
        const char* expires_at;
        bool current;
    };
    // The expiry must be later than now; an equal instant has expired. Fractions count, so
    // 08:00:00.500Z is still current. Offsets are converted: 09:30 at +02:00 is 07:30Z and past,
    // although its text sorts after 08:00, and 10:00:01 at +02:00 is 08:00:01Z and current.
    const Case cases[] = {
        {"2026-03-01T08:00:00Z", false},
        {"2026-03-01T08:00:01Z", true},
        {"2026-03-01T08:00:00.500Z", true},
        {"2026-03-01T09:30:00+02:00", false},
        {"2026-03-01T10:00:01+02:00", true},
    };
    const auto authority = require_account_authority(db()).value();
    for (const auto& each : cases) {
        // Sets the expiry of all device sessions; the one from SetUp is the only one in this test.
        ASSERT_TRUE(db().run("UPDATE ombrel_device_sessions SET expires_at = ?1", each.expires_at));
        phone_binding("conversation.timed", "2026-03-01T07:00:00Z");
        // An expired session is a successful answer of false, not an error. The list must agree
        // with this check, or it would offer conversations that the other commands refuse.
        const auto current = verify_pellion_connection_authority(db(), authority, "conversation.timed", clock_);
        ASSERT_TRUE(current) << current.error();
        EXPECT_EQ(*current, each.current) << each.expires_at;
        const auto listed = list_pellion_phone_conversations(db(), authority, clock_).value();
        EXPECT_EQ(listed.size(), each.current ? 1u : 0u) << each.expires_at;
        ASSERT_TRUE(db().execute("DELETE FROM pellion_thread_bindings"));
    }
}

TEST_F(PellionBindingCommands, BindRefusesWhatCannotBeBoundWithTheRightReason) {
    const nlohmann::json pellion = nlohmann::json::array({{{"participantId", "pellion"}, {"agentId", "pellion"}}});
    conversation("conversation.no-agent", nlohmann::json::array({{{"participantId", "phone"}, {"agentId", "ombrel"}}}));
    conversation("conversation.expired", pellion);
    add_phone("trust.expired", "device.expired", "session.expired", "2020-01-01T00:00:00Z");
    phone_binding("conversation.expired", "2026-05-01T08:00:00Z", std::nullopt, "trust.expired", "device.expired",
                  "session.expired");
    conversation("conversation.uncanonical", pellion);
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET source_entity_id = '' WHERE "
                             "conversation_id = 'conversation.uncanonical'"));
    // This conversation exists and has the right participant, so what is wrong with it is just the
    // namespace of its id.
    conversation("thread.elsewhere", pellion);
    // The first participant in id order cannot be opened: its error, though a later one qualifies.
    conversation("conversation.damaged",
                 nlohmann::json::array({{{"participantId", "a-phone"}}, {{"participantId", "pellion"}, {"agentId", "pellion"}}}));
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversation_participants SET protected_json = "
                             "'orvel-field:v3:x' WHERE participant_id = 'a-phone'"));
    // A contact of the agent counts as the agent; a contact of someone else does not.
    ASSERT_TRUE(db().execute(
        "INSERT INTO ombrel_continuity_contacts_agents (owner_account_ref, entity_id, kind, contact_id, agent_id, "
        "profile_json, revision, tombstone, updated_at) VALUES ('account.42', 'contact.pel', 'contact', 'contact.pel', "
        "'pellion', '{}', 1, 0, 't'), ('account.42', 'contact.other', 'contact', 'contact.other', 'ombrel', '{}', 1, "
        "0, 't')"));
    conversation("conversation.by-contact", nlohmann::json::array({{{"participantId", "c"}, {"contactId", "contact.pel"}}}));
    conversation("conversation.other-contact",
                 nlohmann::json::array({{{"participantId", "c"}, {"contactId", "contact.other"}}}));

    struct Case {
        std::string conversation;
        std::string session;
        std::string error;
    };
    // conversation.ok is never stored, yet its case gets the session identifier error: both
    // identifiers are checked before any lookup. conversation.expired has a Pellion participant
    // and still fails on its phone's expired session. In the last case the conversation passes the
    // bridge's checks, and the host then finds no session of that id.
    const std::vector<Case> cases = {
        {"Conversation.x", "ses-1", "Continuity conversationId is not a contract identifier"},
        {"cx", "ses-1", "Continuity conversationId is not a contract identifier"},
        {"conversation.ok", "Ses-1", "Continuity sessionId is not a contract identifier"},
        {"conversation.expired", "ses-1", std::string(kUnavailable)},
        {"conversation.absent", "ses-1", "Pellion local binding requires an existing active-account conversation"},
        {"conversation.uncanonical", "ses-1", "Pellion local binding requires a canonical authenticated conversation"},
        {"conversation.no-agent", "ses-1", "Pellion local binding requires an active Pellion conversation participant"},
        {"conversation.other-contact", "ses-1",
         "Pellion local binding requires an active Pellion conversation participant"},
        {"conversation.damaged", "ses-1",
         "continuity_crypto.authentication_failed: ciphertext authentication failed; the protected value was not "
         "returned"},
        {"thread.elsewhere", "ses-1", "Pellion continuity conversationId must use the conversation namespace"},
        {"conversation.by-contact", "ses-missing", "Pellion session was not found."},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(rejection_text(bind(each.conversation, each.session)), each.error) << each.conversation;
    }
    // A bind writes the origin orvel_os, while the rows made by phone_binding have native_ombrel.
    // The count therefore shows that no refused bind left a row behind, without counting the
    // phone's own.
    EXPECT_EQ(count("SELECT count(*) FROM pellion_thread_bindings WHERE origin = 'orvel_os'"), 0);
    EXPECT_FALSE(session_conversation("ses-1"));

    // The same conversation was refused above with an unknown session. It binds now, so that
    // refusal left nothing that stands in the way of a second try.
    const auto bound = bind("conversation.by-contact", "ses-1");
    ASSERT_FALSE(bound.is_error) << bound.json;
    EXPECT_EQ(bound.json, R"({"bindingId":")" + derive_pellion_thread_binding_id("account.42", "conversation.by-contact") +
                              R"(","conversationId":"conversation.by-contact","sessionId":"ses-1"})");
    EXPECT_EQ(session_conversation("ses-1"), "conversation.by-contact");
    // The session record was saved as well, so the connection is in the state file and not just in
    // memory.
    EXPECT_NE(read_file(runtime_->paths.state_file).find("conversation.by-contact"), std::string::npos);
}

TEST_F(PellionBindingCommands, BindOfAPhoneBindingKeepsThePhonesTitleAndANewOneCutsTheSessionTitle) {
    const nlohmann::json pellion = nlohmann::json::array({{{"participantId", "pellion"}, {"agentId", "pellion"}}});
    conversation("conversation.phone-made", pellion);
    phone_binding("conversation.phone-made", "2026-05-01T08:00:00Z");
    const auto before = row("conversation.phone-made");

    const auto bound = bind("conversation.phone-made", "ses-1");
    ASSERT_FALSE(bound.is_error) << bound.json;
    // Positions follow the column order in row(): 1 is the session and 4 the origin, which the
    // bind takes over from the phone.
    const auto after = parse_json_strict(row("conversation.phone-made")).value();
    const auto earlier = parse_json_strict(before).value();
    EXPECT_EQ(after[1], "ses-1");
    EXPECT_TRUE(after[2].is_null()) << "the runtime id is never written";
    EXPECT_EQ(after[3], "Phone conversation.phone-made");
    EXPECT_EQ(after[4], "orvel_os");
    EXPECT_EQ(after[5], after[14]) << "bound at the time it was updated";
    // The phone's source event, device, session, trust id and trust revision stay, and so do
    // revision and archived. The later checks of the phone depend on these values, so a bind that
    // cleared them would cut the conversation off from its phone.
    for (int kept : {6, 7, 8, 9, 10, 12, 13}) EXPECT_EQ(after[kept], earlier[kept]) << kept;
    EXPECT_EQ(after[11], generation());
    // Still the phone's binding: listed with its session now.
    EXPECT_EQ(listed()[0]["sessionId"], "ses-1");

    // A conversation the phone never bound takes the session's title, cut at
    // 120 characters, not bytes.
    conversation("conversation.desk-made", pellion);
    // The two leading spaces are trimmed before the cut. If they were counted, just 118 letters
    // would fit into the 120 characters.
    std::string title = "  ";
    for (int i = 0; i < 130; ++i) title += "\xC3\xA9";  // 130 characters of "é", 260 bytes
    runtime_->store.sessions.at("ses-2").session.title = title;
    ASSERT_TRUE(save_pellion_state(runtime_->paths.state_file, runtime_->store));
    ASSERT_FALSE(bind("conversation.desk-made", "ses-2").is_error);
    const auto desk = parse_json_strict(row("conversation.desk-made")).value();
    // 120 characters of two bytes each make 240 bytes, taken from behind the two spaces.
    EXPECT_EQ(desk[3].get<std::string>().size(), 240u);
    EXPECT_EQ(desk[3], std::string(title.substr(2, 240)));
    // No phone stands behind this row, so it has no source device, and its revision starts at 1.
    EXPECT_TRUE(desk[7].is_null());
    EXPECT_EQ(desk[12], 1);
    // Not the phone's: not listed, and not the unbind's to clear.
    EXPECT_EQ(listed().size(), 1u);
    // The conversation is connected to ses-2, but unbind first asks for a current phone behind the
    // binding and finds none.
    EXPECT_EQ(rejection_text(unbind("conversation.desk-made", "ses-2")), kUnavailable);
}

TEST_F(PellionBindingCommands, ALiveTurnKeepsTheConversationOnItsSession) {
    const nlohmann::json pellion = nlohmann::json::array({{{"participantId", "pellion"}, {"agentId", "pellion"}}});
    conversation("conversation.busy", pellion);
    ASSERT_FALSE(bind("conversation.busy", "ses-1").is_error);
    turn("conversation.busy", "request.one", "queued");

    // Binding again to the session it has passes, queued turn or not.
    EXPECT_FALSE(bind("conversation.busy", "ses-1").is_error);

    // The row names ses-1 while the host no longer records it there: the row's own
    // guard refuses the move, and the host puts ses-2 back as it was.
    runtime_->store.sessions.at("ses-1").continuity_conversation_id.reset();
    // Saves the cleared record, so the state file no longer names the conversation before the
    // refused binds begin. Otherwise the search in the file below would find the old entry and say
    // nothing about the rollback.
    ASSERT_TRUE(save_pellion_state(runtime_->paths.state_file, runtime_->store));
    const auto before = row("conversation.busy");
    for (const char* state : {"queued", "running"}) {
        // Both live states hold the conversation: a turn that is still waiting blocks the move
        // just as a running one does.
        ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET state = ?1", state));
        EXPECT_EQ(rejection_text(bind("conversation.busy", "ses-2")), kMoveRefused) << state;
        EXPECT_EQ(row("conversation.busy"), before);
        // The database refused after the host had begun its own change. The record in memory must
        // be back to no conversation, and the state file must not name it either.
        EXPECT_FALSE(session_conversation("ses-2"));
        EXPECT_EQ(read_file(runtime_->paths.state_file).find("conversation.busy"), std::string::npos);
    }
    // A finished turn no longer holds the conversation, and the same bind that was just refused
    // goes through.
    ASSERT_TRUE(db().execute("UPDATE pellion_remote_turns SET state = 'completed'"));
    EXPECT_FALSE(bind("conversation.busy", "ses-2").is_error);
    EXPECT_EQ(session_conversation("ses-2"), "conversation.busy");

    // The host's own refusals come before any row is written.
    struct Case {
        std::string session;
        std::string conversation;
        std::string error;
    };
    // After the move ses-2 holds conversation.busy. The first case asks for a conversation that
    // another session has, the second gives a session that has one a different conversation. The
    // host keeps the relation one to one in both directions.
    const std::vector<Case> refusals = {
        {"ses-1", "conversation.busy", "Pellion continuity conversation is already bound to another session"},
        {"ses-2", "conversation.by-another", "Pellion session cannot be reassigned to another continuity conversation"},
    };
    conversation("conversation.by-another", pellion);
    for (const auto& each : refusals)
        EXPECT_EQ(rejection_text(bind(each.conversation, each.session)), each.error) << each.session;
    // The database is still signed in to account 42, but the host's memory now names 7. ses-1 is
    // free and the conversation is valid, so the account difference alone causes the refusal.
    runtime_->memory->active_account_id = 7;
    EXPECT_EQ(rejection_text(bind("conversation.by-another", "ses-1")),
              "Pellion continuity binder account authority changed");
}

TEST_F(PellionBindingCommands, UnbindClearsOnlyTheSessionOfACurrentPhoneBinding) {
    phone_binding("conversation.phone", "2026-05-01T08:00:00Z", "ses-1");
    const auto before = parse_json_strict(row("conversation.phone")).value();

    // The caller has to name the session it believes is connected. A stale request for another
    // session is refused and cannot cut the present connection.
    EXPECT_EQ(rejection_text(unbind("conversation.phone", "ses-2")),
              "The phone conversation is no longer connected to this Coding session.");
    EXPECT_EQ(rejection_text(unbind("Conversation.phone", "ses-1")),
              "Continuity conversationId is not a contract identifier");
    turn("conversation.phone", "request.one", "queued");
    EXPECT_EQ(rejection_text(unbind("conversation.phone", "ses-1")), kDisconnectRefused);
    // Neither the wrong session, the malformed id nor the queued turn has touched the row, its
    // update time included.
    EXPECT_EQ(parse_json_strict(row("conversation.phone")).value(), before);

    ASSERT_TRUE(db().execute("UPDATE pellion_remote_turns SET state = 'failed'"));
    const auto unbound = unbind("conversation.phone", "ses-1");
    ASSERT_FALSE(unbound.is_error) << unbound.json;
    EXPECT_EQ(unbound.json, "null");
    const auto after = parse_json_strict(row("conversation.phone")).value();
    EXPECT_TRUE(after[1].is_null());
    // Apart from the session and updated_at the row stays as it was, so the conversation remains
    // the phone's and can be connected again.
    for (std::size_t i = 0; i < after.size(); ++i)
        if (i != 1 && i != 14) { EXPECT_EQ(after[i], before[i]) << i; }
    // The session record keeps the conversation it had: only the row changes.
    EXPECT_EQ(rejection_text(unbind("conversation.phone", "ses-1")),
              "The phone conversation is no longer connected to this Coding session.");

    // A revoked phone can no longer be disconnected through its binding.
    ASSERT_TRUE(db().execute("UPDATE pellion_thread_bindings SET orvel_session_id = 'ses-1'"));
    // The expiry is still in 2099, so the revocation alone makes the session unusable. The binding
    // was given ses-1 again just before, which rules out the "no longer connected" refusal.
    ASSERT_TRUE(db().execute("UPDATE ombrel_device_sessions SET revoked_at = '2026-05-02T00:00:00Z'"));
    EXPECT_EQ(rejection_text(unbind("conversation.phone", "ses-1")), kUnavailable);
}

TEST_F(PellionBindingCommands, AnUnbindWaitsForAWriterOfAnotherConnection) {
    phone_binding("conversation.phone", "2026-05-01T08:00:00Z", "ses-1");
    // A second connection to the same database plays the other writer. BEGIN IMMEDIATE takes the
    // write lock at once, so the unbind cannot write until the commit.
    auto other = open_workspace_db(workspace_.root()).value();
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(other.execute("UPDATE pellion_thread_bindings SET title = 'Renamed on the phone'"));
    const auto authority = require_account_authority(db()).value();
    // Runs on its own thread because it blocks until the other connection commits. Until get()
    // returns, the test thread works with the other connection and leaves db() to the unbind.
    auto unbound = std::async(std::launch::async, [&] {
        return unbind_pellion_phone_conversation(db(), authority, "conversation.phone", "ses-1", clock_);
    });
    // The other connection commits after the unbind started: it waits for it
    // rather than failing on the changed snapshot.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(other.execute("COMMIT"));
    const auto done = unbound.get();
    ASSERT_TRUE(done) << done.error();
    // Both changes are in the row: the title of the other writer and the cleared session. The
    // unbind worked on the committed row and did not overwrite it with what stood there before.
    EXPECT_EQ(parse_json_strict(row("conversation.phone")).value()[3], "Renamed on the phone");
    EXPECT_TRUE(parse_json_strict(row("conversation.phone")).value()[1].is_null());
}

}  // namespace
}  // namespace orvel::testing
