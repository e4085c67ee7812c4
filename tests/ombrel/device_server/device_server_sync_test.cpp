/*
 * Starts a device server on a loopback port, sends it raw HTTP text as a phone would, and checks
 * the answers together with what the workspace database holds afterwards. A helper builds and
 * signs the phone's bodies, the fixture turns them into request text, and the socket's answer is
 * parsed into status and JSON. Server and cases share the workspace, the credential stores and one
 * test clock, so advancing the clock moves the server's time too. An acknowledgement is made from
 * a pulled page, so a pull comes before it. Later groups pair over the wire, record the order in
 * which event domains run, and deliver desktop replies.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "account/account_authority.h"
#include "device_server_fixture.h"
#include "fixtures/wait_until.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/messages/message_commands.h"
#include "ombrel/pairing/pairing_flow_fixture.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "platform/credential_store.h"

namespace orvel {
namespace {

// Ends in the device id that SetUp() pairs, so the two must be changed together.
constexpr std::string_view kPhonePrimaryStream = "stream.continuity.primary.device.phone.one";

// A paired phone talking to a running device server over loopback: every body it
// sends is built and signed by the Python phone, every answer read off the socket.
class DeviceServerSync : public PairingFlow {
protected:
    // The server is given data_credentials_ for its data keys, so the workspace's keys are copied
    // into that store before it starts. The phone is paired by then as well, which lets a case
    // send signed requests at once.
    void SetUp() override {
        PairingFlow::SetUp();
        workspace_.copy_continuity_data_keys_to(*data_credentials_);
        paired_ = pair("Ed25519", "device.phone.one");
        restart(server_services());
    }

    // The root is captured by value because the callback lives on inside the server. The clock is
    // passed as a plain pointer to a member of the base fixture; server_ belongs to the derived
    // class and is destroyed before it, so the pointer stays valid for the server's whole life.
    DeviceServerServices server_services() {
        DeviceServerServices services;
        const auto root = workspace_.root();
        services.resolve_workspace_root = [root]() -> Result<std::filesystem::path> { return root; };
        services.credentials = platform::credential_store();
        services.data_key_credentials = data_credentials_;
        services.clock = &clock_;
        return services;
    }

    // The old server is dropped before the new one starts, so the two do not run on the same
    // workspace together. Port 0 lets the system choose a free port, which is why requests ask
    // server_->port(). Services are handed over at the start, so a case that wants other callbacks
    // has to restart.
    void restart(DeviceServerServices services) {
        server_.reset();
        auto started = DeviceServer::start("127.0.0.1", 0, std::move(services), {});
        ASSERT_TRUE(started.has_value()) << started.error();
        server_ = std::move(*started);
    }

    // A status of 0 means that no readable status line came back, which sets a missing answer
    // apart from a refusal. The raw text is kept for failure messages.
    struct Answer {
        int status = 0;
        nlohmann::json body;
        std::string raw;
    };

    // "HTTP/1.1 " is nine characters long, so the three digits begin at index 9: "HTTP/1.1 202
    // Accepted" gives 202. The JSON parser is told not to throw, so a body that is not JSON yields
    // a discarded value and the case can still report the raw answer.
    static Answer parse(const std::string& raw) {
        Answer answer{0, nullptr, raw};
        if (raw.size() > 12 && raw.starts_with("HTTP/1.1 ")) answer.status = std::stoi(raw.substr(9, 3));
        answer.body = nlohmann::json::parse(testing::body_of(raw), nullptr, false);
        return answer;
    }

    // Gives back the whole request as text, so a case can send the same bytes twice or alter one
    // character first. The Host header holds the current server's port, so the text has to be
    // built after any restart(). The request id passed here goes into the signed headers and has
    // to match the id in the body.
    std::string signed_request(std::string_view path, const nlohmann::json& body, std::string_view request_id,
                               std::optional<std::string> idempotency_key = std::nullopt,
                               std::string_view requested_at = "2026-03-01T08:00:00Z") {
        nlohmann::json job = {{"privateKey", paired_.key.private_pem}, {"keyId", paired_.key.public_key["keyId"]},
                              {"sessionId", paired_.session_id},        {"accountRef", "account.42"},
                              {"requestId", request_id},                {"requestedAt", requested_at},
                              {"method", "POST"},                       {"path", path},
                              {"body", body}};
        // The field is left out of the job when no key is given, and the request then goes out
        // without an Idempotency-Key header.
        if (idempotency_key) job["idempotencyKey"] = *idempotency_key;
        const auto signed_headers = testing::phone("sign-request", job);
        const std::string text = body.dump();
        std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server_->port()) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(text.size()) + "\r\n";
        // The helper decides which headers a signed request has; they are copied as they come,
        // followed by the empty line that ends the head.
        for (const auto& [name, value] : signed_headers["headers"].items())
            request += name + ": " + value.get<std::string>() + "\r\n";
        return request + "\r\n" + text;
    }

    Answer send(const std::string& request) { return parse(testing::exchange(server_->port(), request)); }

    // Events are numbered from first_sequence, and previous links the first of them to the hash of
    // the event before it. With sign_other_bytes the event's signature covers other bytes than the
    // event; signed_request() still signs the finished body correctly, so only the event check can
    // refuse it.
    nlohmann::json push_body(std::string_view request_id, int count, int first_sequence = 1,
                             std::optional<std::string> previous = std::nullopt, bool sign_other_bytes = false) {
        nlohmann::json job{{"privateKey", paired_.key.private_pem}, {"keyId", paired_.key.public_key["keyId"]},
                           {"algorithm", "Ed25519"},                {"accountRef", "account.42"},
                           {"deviceId", "device.phone.one"},        {"runtimeId", "runtime.phone.one"},
                           {"streamId", kPhonePrimaryStream},                   {"requestId", request_id},
                           {"count", count},                        {"occurredAt", "2026-03-01T07:59:00Z"},
                           {"firstSequence", first_sequence},       {"paddedSequence", 2},
                           {"padBytes", 8192}};
        if (previous) job["previousEventHash"] = *previous;
        if (sign_other_bytes) job["signOtherBytes"] = true;
        return testing::phone("push", job);
    }

    // last_sequence is the position the phone already holds, and 0 asks from the start. The
    // cursor's stream can be changed, which the artifact cases use to ask for streams other than
    // the phone's own.
    nlohmann::json pull_body(std::string_view request_id, std::int64_t last_sequence = 0,
                             std::string_view stream = kPhonePrimaryStream) {
        return {{"protocolId", "vaskerune.continuity.sync.v1"},
                {"version", 1},
                {"messageType", "pull"},
                {"accountRef", "account.42"},
                {"requestId", request_id},
                {"requestingDeviceId", "device.phone.one"},
                {"cursors",
                 {{{"streamId", stream}, {"lastSequence", last_sequence}, {"lastEventId", nullptr}, {"lastHlc", nullptr},
                   {"opaque", "cursor_start_0000"}}}},
                {"limit", 100}};
    }

    // Reads the page's event ids and its first cursor, so the page needs "events" and at least one
    // entry in "cursors". The accepted position is that cursor's: a page whose cursor stands at 2
    // gives acceptedThroughSequence 2. The stream is the phone's primary one, and a case for
    // another stream has to overwrite it.
    nlohmann::json ack_body(std::string_view ack_id, const nlohmann::json& page) {
        nlohmann::json ids = nlohmann::json::array();
        for (const auto& event : page["events"]) ids.push_back(event["eventId"]);
        return {{"protocolId", "vaskerune.continuity.sync.v1"},
                {"version", 1},
                {"messageType", "ack"},
                {"accountRef", "account.42"},
                {"ackId", ack_id},
                {"deviceId", "device.phone.one"},
                {"streamId", kPhonePrimaryStream},
                {"acceptedThroughSequence", page["cursors"][0]["lastSequence"]},
                {"eventIds", ids},
                {"cursor", page["cursors"][0]},
                {"gaps", nlohmann::json::array()}};
    }

    // Created along with the fixture object, so it exists before SetUp() copies keys into it. It
    // is shared because the server's services and the reply helpers hold the same store.
    std::shared_ptr<platform::MemoryCredentialStore> data_credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    Paired paired_;
    std::unique_ptr<DeviceServer> server_;
};

TEST_F(DeviceServerSync, PushPullAndAcknowledgeMoveTheCursorToThree) {
    const auto body = push_body("push.one", 3);
    // Confirms that the padding took effect; without it three small events might fit one page and
    // the case would not need the loop below.
    ASSERT_GT(body.dump().size(), 8192u);
    const auto pushed = send(signed_request("/v1/continuity/sync/push", body, "push.one", "idem.push.one"));
    ASSERT_EQ(pushed.status, 202) << pushed.raw;
    EXPECT_EQ(pushed.body["acceptedEventIds"].size(), 3u) << pushed.body.dump();

    // Pages stay within the pull budget: the phone pulls and acknowledges until it has all three.
    std::int64_t through = 0;
    // Works however the server splits the events: at one event a page, through goes 0, 1, 2, 3 in
    // three rounds, and with larger pages it ends sooner. The limit of four keeps a cursor that
    // does not move from looping for ever.
    for (int round = 0; round < 4 && through < 3; ++round) {
        // Each round has its own id, since a pull sent again under a used id is refused as a
        // replay.
        const auto id = "pull.r" + std::to_string(round);
        const auto page = send(signed_request("/v1/continuity/sync/pull", pull_body(id, through), id));
        ASSERT_EQ(page.status, 200) << page.raw;
        EXPECT_EQ(page.body["messageType"], "pullResponse");
        ASSERT_FALSE(page.body["events"].empty()) << page.raw;
        const auto ack_id = "ack.r" + std::to_string(round);
        const auto acked = send(signed_request("/v1/continuity/sync/ack", ack_body(ack_id, page.body), ack_id));
        ASSERT_EQ(acked.status, 200) << acked.raw;
        EXPECT_EQ(acked.body["messageType"], "ackReceipt");
        EXPECT_EQ(acked.body["receiptId"], ack_id);
        EXPECT_EQ(acked.body["status"], "accepted");
        // The next pull starts from the position in the receipt, not from the page, so the loop
        // advances only by what the server has acknowledged.
        through = acked.body["acceptedThroughSequence"].get<std::int64_t>();
    }
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT last_sequence FROM ombrel_continuity_cursors").value(), 3);
}

// The phone's pushes and pulls are its syncs: the Sync screen's last sync time
// and conversation count come from them, not only from a legacy payload.
TEST_F(DeviceServerSync, PushesAndPullsAreTheSyncsTheStateCounts) {
    // Reads the state anew on each call. A failed read is reported and replaced by a default
    // state, so the checks after it still run.
    const auto state = [&] {
        auto read = read_ombrel_sync_state(db());
        EXPECT_TRUE(read) << read.error();
        return read.value_or(OmbrelSyncState{});
    };
    // Pairing alone is not a sync: there is a status, but no time and no conversation yet.
    EXPECT_EQ(state().pairing_status, "paired");
    EXPECT_FALSE(state().last_sync_at);
    EXPECT_EQ(state().synced_conversation_count, 0);

    const auto message = [](std::string conversation, std::string id) {
        return nlohmann::json{{"entityId", id},
                              {"domain", "conversations.messages"},
                              {"eventType", "message.created"},
                              {"data", {{"conversationId", conversation}, {"messageId", id}, {"text", "Hi"}, {"role", "user"}}}};
    };
    // The upsert names the conversation twice, as the entity and inside the data, while a message
    // has its own entity id and refers to its conversation only in the data.
    const auto conversation = [](std::string id) {
        return nlohmann::json{{"entityId", id},
                              {"domain", "conversations.messages"},
                              {"eventType", "conversation.upserted"},
                              {"data", {{"conversationId", id}, {"participantIds", {"device.phone.one"}}}}};
    };
    // The request id also serves to form the idempotency key, so each push needs a new one.
    const auto push = [&](std::string request_id, int first_sequence, nlohmann::json events,
                          std::optional<std::string> previous = std::nullopt) {
        nlohmann::json job{{"privateKey", paired_.key.private_pem}, {"keyId", paired_.key.public_key["keyId"]},
                           {"algorithm", "Ed25519"},                {"accountRef", "account.42"},
                           {"deviceId", "device.phone.one"},        {"runtimeId", "runtime.phone.one"},
                           {"streamId", kPhonePrimaryStream},       {"requestId", request_id},
                           {"occurredAt", "2026-03-01T07:59:00Z"},  {"firstSequence", first_sequence},
                           {"events", std::move(events)}};
        if (previous) job["previousEventHash"] = *previous;
        const auto pushed = send(signed_request("/v1/continuity/sync/push", testing::phone("push", job), request_id,
                                                "idem." + request_id));
        EXPECT_EQ(pushed.status, 202) << pushed.raw;
    };
    // Three conversations: two the phone described, one only its message names.
    push("push.messages", 1,
         {conversation("conversation.a"), message("conversation.a", "message.a.1"), message("conversation.a", "message.a.2"),
          message("conversation.b", "message.b.1"), conversation("conversation.c"), message("conversation.c", "message.c.1")});
    // Six events name three conversations. Conversation b has no upsert and is counted through its
    // message alone, and the two messages in a count once.
    EXPECT_EQ(state().synced_conversation_count, 3);
    // The time is the server clock's at the push, not the 07:59:00Z at which the events say they
    // occurred.
    EXPECT_EQ(state().last_sync_at, "2026-03-01T08:00:00Z");
    EXPECT_EQ(state().pairing_status, "sync_recent");

    // More in a conversation already held counts nothing new; a pull later is a sync too.
    clock_.advance(std::chrono::seconds(30));
    // The first push took sequences 1 to 6, so this one starts at 7 and carries the content hash
    // stored for event 6 to continue the chain.
    push("push.more", 7, {message("conversation.a", "message.a.3")},
         db().query_scalar<std::string>("SELECT content_hash FROM ombrel_continuity_ledger WHERE stream_sequence = 6").value());
    EXPECT_EQ(state().synced_conversation_count, 3);
    EXPECT_EQ(state().last_sync_at, "2026-03-01T08:00:30Z");
    // This makes 60 s in all, hence 08:01:00Z below. Requests are still dated 08:00:00Z, which is
    // well within the 300 s window, so they need no new timestamp.
    clock_.advance(std::chrono::seconds(30));
    // The cursor already stands at the phone's last event, 7, so the pull need not bring anything
    // new to count as a sync.
    const auto page = send(signed_request("/v1/continuity/sync/pull", pull_body("pull.later", 7), "pull.later"));
    ASSERT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(state().last_sync_at, "2026-03-01T08:01:00Z");
    EXPECT_EQ(state().synced_conversation_count, 3);
}

// What a phone written from the wire format reads: the push receipt's protocol
// members, the refusal of an event signed over other bytes, and the artifact
// stream rule on every pull cursor and on the acknowledgement.
TEST_F(DeviceServerSync, TheWireAnswersAPhoneReads) {
    const auto pushed = send(signed_request("/v1/continuity/sync/push", push_body("push.one", 2), "push.one", "idem.one"));
    ASSERT_EQ(pushed.status, 202) << pushed.raw;
    EXPECT_EQ(pushed.body["protocolId"], "vaskerune.continuity.sync.v1");
    EXPECT_EQ(pushed.body["version"], 1);
    EXPECT_EQ(pushed.body["messageType"], "pushReceipt");
    EXPECT_EQ(pushed.body["acceptedEventIds"].size(), 2u);
    EXPECT_EQ(pushed.body["status"], "accepted");

    // Sequence 3 follows the two events just accepted, so the position is not what is wrong. The
    // error speaks of the event's signature, not the request's, which shows that the request
    // itself got through.
    const auto forged = send(signed_request("/v1/continuity/sync/push", push_body("push.two", 1, 3, std::nullopt, true),
                                            "push.two", "idem.two"));
    EXPECT_EQ(forged.status, 401) << forged.raw;
    EXPECT_EQ(forged.body["error"], "invalid_event_signature: trusted-device event verification failed");
    // Still the two events of the first push: the refused one left nothing behind.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger").value(), 2);

    struct Case {
        std::string stream, error;
    };
    // One name carries no account at all, the other names account 43 while the phone belongs to
    // account 42. Each has its own error, and pull and acknowledgement are expected to give the
    // same one.
    const Case refused[] = {
        {"stream.orvel.artifacts", "artifact_continuity_legacy_stream: legacy artifact stream is quarantined"},
        {"stream.orvel.artifacts.account.43", "artifact_continuity_stream_forbidden: artifact stream belongs to another account"},
    };
    int n = 0;
    for (const auto& c : refused) {
        const auto id = "pull.artifacts." + std::to_string(++n);
        auto body = pull_body(id);
        // The refused cursor comes after a valid one: every cursor is checked.
        body["cursors"].push_back(pull_body(id, 0, c.stream)["cursors"][0]);
        const auto pulled = send(signed_request("/v1/continuity/sync/pull", body, id));
        EXPECT_EQ(pulled.status, 400) << pulled.raw;
        EXPECT_EQ(pulled.body["error"], c.error);
        const auto ack_id = "ack.artifacts." + std::to_string(n);
        // The pull was refused, so there is no page to acknowledge. ack_body() reads only events
        // and cursors, so an object with just these two takes its place.
        auto ack = ack_body(ack_id, {{"events", nlohmann::json::array()},
                                     {"cursors", {pull_body(id, 0, c.stream)["cursors"][0]}}});
        // ack_body() fills in the phone's primary stream; it is replaced so that the
        // acknowledgement and its cursor name the same refused stream.
        ack["streamId"] = c.stream;
        const auto acked = send(signed_request("/v1/continuity/sync/ack", ack, ack_id));
        EXPECT_EQ(acked.status, 400) << acked.raw;
        EXPECT_EQ(acked.body["error"], c.error);
    }
    // The account's own artifact stream may be pulled.
    const auto own = send(signed_request("/v1/continuity/sync/pull", pull_body("pull.own.artifacts", 0,
                                                                              "stream.orvel.artifacts.account.42"),
                                         "pull.own.artifacts"));
    EXPECT_EQ(own.status, 200) << own.raw;
    EXPECT_EQ(own.body["messageType"], "pullResponse");
}

// The rows are written straight into the tables and nothing is pushed, so whatever the ledger
// holds afterwards was put there by the pull.
TEST_F(DeviceServerSync, APullFirstExportsTheDesktopsOwnProjectsAndAgents) {
    const auto device = read_installation_identity(db()).value().value().device_id;
    // The project names this installation as its source device, which is what makes it the
    // desktop's own.
    ASSERT_TRUE(db().run("INSERT INTO projects (id, name, kind, status, owner_account_ref, revision, source_device_id, "
                         "tombstone, updated_at) VALUES ('proj-1', 'First', 'local', 'active', 'account.42', 1, ?1, 0, "
                         "'2026-01-02T03:04:05Z')",
                         device)
                    .has_value());
    ASSERT_TRUE(db().execute("INSERT INTO agents (id, name, runtime, role, risk, status, updated_at) VALUES ('scout', "
                             "'Scout', 'Codex CLI', 'assistant', 'low', 'active', '2026-01-02T03:04:05Z')")
                    .has_value());
    const auto page = send(signed_request("/v1/continuity/sync/pull", pull_body("pull.own"), "pull.own"));
    ASSERT_EQ(page.status, 200) << page.raw;
    // Sorting by stream puts agents before projects. Each kind has a stream that ends in the
    // account and the device id; the agent's entity gets an "agent." prefix, scout becoming
    // agent.scout, while the project keeps its id.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT group_concat(stream_id || ' ' || entity_id, ', ') FROM (SELECT "
                                             "stream_id, entity_id FROM ombrel_continuity_ledger ORDER BY stream_id)")
                  .value(),
              "stream.agents.account.42." + device + " agent.scout, stream.projects.account.42." + device + " proj-1");
}

// Vault, memory, projects, agents, overwatch: a failing memory step stops the
// pull before the projects are exported.
TEST_F(DeviceServerSync, APullStopsAtTheFirstFailingExport) {
    // Without a project waiting to be exported, the empty ledger at the end would prove nothing;
    // the case above shows that such a row does reach it.
    const auto device = read_installation_identity(db()).value().value().device_id;
    ASSERT_TRUE(db().run("INSERT INTO projects (id, name, kind, status, owner_account_ref, revision, source_device_id, "
                         "tombstone, updated_at) VALUES ('proj-1', 'First', 'local', 'active', 'account.42', 1, ?1, 0, "
                         "'2026-01-02T03:04:05Z')",
                         device)
                    .has_value());
    std::vector<std::string> ran;
    // The two steps note their names in ran, so the case can see which were reached. Memory fails
    // and overwatch would succeed, but overwatch must not be called at all.
    ContinuityMaterialisers materialisers;
    materialisers.memory = [&](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        ran.push_back("memory");
        return fail("memory store refused");
    };
    materialisers.overwatch = [&](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        ran.push_back("overwatch");
        return {};
    };
    install_continuity_materialisers(materialisers);
    const auto page = send(signed_request("/v1/continuity/sync/pull", pull_body("pull.own"), "pull.own"));
    // Put back before any check, since the callbacks refer to this case's local variables and are
    // installed outside the fixture. Left in place, they would outlive ran and run in a later
    // case.
    install_continuity_materialisers({});
    EXPECT_EQ(page.status, 400) << page.raw;
    // The failing step supplies only "memory store refused"; the code in front of it is added on
    // the way to the answer and tells the phone which export failed.
    EXPECT_EQ(page.body["error"], "memory_continuity_export: memory store refused");
    EXPECT_EQ(ran, std::vector<std::string>{"memory"});
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger").value(), 0);
}

TEST_F(DeviceServerSync, AResendAfterALostAnswerGetsTheSameReceipt) {
    const auto body = push_body("push.one", 2);
    // Kept as text so that the second send repeats it byte for byte, signature and timestamp
    // included.
    const auto request = signed_request("/v1/continuity/sync/push", body, "push.one", "idem.push.one");
    const auto first = send(request);
    ASSERT_EQ(first.status, 202) << first.raw;
    // The phone never read that answer and sends the same request again, then signs it again a minute later.
    const auto again = send(request);
    ASSERT_EQ(again.status, 202) << again.raw;
    EXPECT_EQ(again.body, first.body);
    // With the clock a minute on, the phone dates and signs the push anew. Request id, idempotency
    // key and body are unchanged, and these are enough to get the first receipt again.
    clock_.advance(std::chrono::minutes(1));
    const auto resigned = send(signed_request("/v1/continuity/sync/push", body, "push.one", "idem.push.one",
                                              "2026-03-01T08:01:00Z"));
    ASSERT_EQ(resigned.status, 202) << resigned.raw;
    EXPECT_EQ(resigned.body, first.body);
    // Three sends of a two-event push leave two events, so the repeats added nothing.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger").value(), 2);

    // Another push under a used request id is still a replay; a pull is never answered twice.
    const auto other = send(signed_request("/v1/continuity/sync/push", push_body("push.one", 1), "push.one", "idem.other"));
    EXPECT_EQ(other.status, 409) << other.raw;
    const auto pull = signed_request("/v1/continuity/sync/pull", pull_body("pull.one"), "pull.one");
    EXPECT_EQ(send(pull).status, 200);
    const auto replayed = send(pull);
    EXPECT_EQ(replayed.status, 409) << replayed.raw;
    EXPECT_EQ(replayed.body["code"], "request_replay");
}

// Each refused push breaks one rule: a spoiled signature, a missing key header, a body that is no
// push. The last two are signed correctly, so their 422 comes from the check they are meant for
// and not from the signature.
TEST_F(DeviceServerSync, RefusalsBeforeTheLedger) {
    const auto body = push_body("push.one", 1);
    auto request = signed_request("/v1/continuity/sync/push", body, "push.one", "idem.push.one");
    // One character of the signature changed.
    const auto at = request.find("x-vaskerune-signature: ") + 30;
    request[at] = request[at] == 'A' ? 'B' : 'A';
    const auto tampered = send(request);
    EXPECT_EQ(tampered.status, 401) << tampered.raw;
    EXPECT_EQ(tampered.body["code"], "invalid_request_signature");

    const auto no_key = send(signed_request("/v1/continuity/sync/push", body, "push.two"));
    EXPECT_EQ(no_key.status, 422) << no_key.raw;
    EXPECT_EQ(no_key.body["error"], "invalid_sync_push: missing required Idempotency-Key header");

    const auto not_a_push = send(signed_request("/v1/continuity/sync/push", {{"accountRef", "account.42"}}, "push.three", "k"));
    EXPECT_EQ(not_a_push.status, 422) << not_a_push.raw;
    EXPECT_EQ(not_a_push.body["error"], "invalid_sync_push: request body does not match continuity push v1");

    // The clock window: 300.9 s either way passes, 301 s does not.
    struct Case {
        const char* requested_at;
        int status;
    };
    const Case cases[] = {{"2026-03-01T07:54:59.1Z", 200}, {"2026-03-01T08:05:00.9Z", 200},
                          {"2026-03-01T07:54:59Z", 401},   {"2026-03-01T08:05:01Z", 401}};
    int n = 0;
    for (const auto& c : cases) {
        // A new id for each row keeps the replay check from answering instead of the time window.
        const auto id = "pull.window." + std::to_string(n++);
        const auto answer = send(signed_request("/v1/continuity/sync/pull", pull_body(id), id, std::nullopt, c.requested_at));
        EXPECT_EQ(answer.status, c.status) << c.requested_at << ": " << answer.raw;
    }
    // Two of the pulls above succeed, but there is nothing to export, so the ledger is empty
    // unless one of the refused pushes got in.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger").value(), 0);
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// A body nested far past the parser's limit reaches every route of the table
// unsigned: each one that reads a body refuses it with 400, and the server,
// whose stack such a value would once have exhausted, answers the next request.
TEST_F(DeviceServerSync, ADeepBodyOnEveryRouteIsRefusedAndTheServerGoesOnServing) {
    // Each level opens with five characters and closes with one, so the body is 5 * 100,000 + 1 +
    // 100,000 = 600,001 bytes. It is well-formed JSON, so a syntax error cannot be the reason for
    // refusing it.
    constexpr int kDepth = 100'000;
    std::string deep;
    for (int i = 0; i < kDepth; ++i) deep += "{\"a\":";
    deep += "1" + std::string(kDepth, '}');
    // Since status is 400 by default, a row gives one only where its route answers otherwise.
    struct Case {
        const char* method;
        const char* path;
        const char* code;  // the refusal of a route that reads the body, or nullptr
        int status = 400;
    };
    const Case cases[] = {
        {"POST", "/v1/continuity/pairing/consume", "invalid_pairing_request"},
        {"POST", "/pairing/consume", "invalid_pairing_request"},
        {"POST", "/android/pair", "invalid_pairing_request"},
        // Measured before it is parsed: longer than this route takes.
        {"POST", "/v1/node/context", "invalid_node_context", 422},
        {"POST", "/v1/continuity/pairing/trust", "invalid_json"},
        {"POST", "/v1/continuity/sync/push", "invalid_json"},
        {"POST", "/v1/continuity/sync/pull", "invalid_json"},
        {"POST", "/v1/continuity/sync/ack", "invalid_json"},
        {"POST", "/v1/continuity/sync/blob/manifest", "invalid_json"},
        {"POST", "/android/sync/state", "invalid_json"},
        {"POST", "/android/sync/import", "invalid_json"},
        {"POST", "/android/sync/upsert", "invalid_json"},
        {"POST", "/v1/continuity/asset/avatar/avatar.0123456789ab", nullptr},
        {"PUT", "/v1/continuity/sync/blob/blob.one/chunks/0", nullptr},
        {"POST", "/v1/continuity/pairing/bootstrap", nullptr},
        {"GET", "/health", nullptr},
        {"GET", "/.well-known/vaskerune-continuity", nullptr},
        {"GET", "/v1/node/card", nullptr},
        {"GET", "/v1/node/health", nullptr},
        {"GET", "/android/sync-contract", nullptr},
        {"GET", "/android/sync/events", nullptr},
        {"GET", "/android/sync/state", nullptr},
        {"OPTIONS", "/v1/continuity/sync/push", nullptr},
    };
    for (const auto& c : cases) {
        const auto answer = send(std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(server_->port()) + "\r\nContent-Type: application/json\r\n" +
                                 "Content-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep);
        // Routes that ignore the body only have to answer; which status they give is left open.
        // Status 0 means the connection brought nothing, and the case stops there, as the rows
        // after it would say little about their own routes.
        ASSERT_GT(answer.status, 0) << c.method << " " << c.path << ": no answer";
        if (!c.code) continue;
        EXPECT_EQ(answer.status, c.status) << c.path << ": " << answer.raw;
        EXPECT_EQ(answer.body["code"], c.code) << c.path << ": " << answer.raw;
    }
    // Within that route's size, a deep body is refused by the parser's limit.
    const std::string within = std::string(30'000, '[') + std::string(30'000, ']');
    const auto context = send("POST /v1/node/context HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                              "\r\nContent-Length: " + std::to_string(within.size()) + "\r\n\r\n" + within);
    EXPECT_EQ(context.status, 400) << context.raw;
    EXPECT_EQ(context.body["code"], "invalid_json") << context.raw;
    // An ordinary signed pull has to work after all the deep bodies, which shows that the same
    // server is still up and can still read the phone's session.
    const auto pulled = send(signed_request("/v1/continuity/sync/pull", pull_body("pull.after.deep"), "pull.after.deep"));
    EXPECT_EQ(pulled.status, 200) << pulled.raw;
}

// Goes through three stages: an unsigned push with a malformed device id, a push with a good id
// and a spoiled signature, and a valid push that clears the error.
TEST_F(DeviceServerSync, AFailureIsRecordedAgainstAVerifiedOrWellFormedDeviceOnly) {
    auto state = [&] { return read_ombrel_sync_state(db()).value(); };
    // Unsigned, with a device id of the sender's choosing: the failure is kept, the id is not.
    nlohmann::json planted = push_body("push.one", 1);
    // Spaces, angle brackets and more than 3000 characters make sure this cannot pass as a
    // well-formed device id.
    planted["sourceDeviceId"] = "Evil Device <b>" + std::string(3000, 'x');
    const std::string text = planted.dump();
    // Written by hand without any of the signature headers, so the server has only the body's word
    // for who sent it.
    const auto unsigned_push = send("POST /v1/continuity/sync/push HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(server_->port()) + "\r\nContent-Length: " +
                                    std::to_string(text.size()) + "\r\nIdempotency-Key: k\r\n\r\n" + text);
    EXPECT_EQ(unsigned_push.status, 401) << unsigned_push.raw;
    // The two checks belong together: the failure itself is recorded, while the id that came with
    // it is dropped.
    EXPECT_TRUE(state().last_peer_error_code.has_value());
    EXPECT_EQ(state().last_peer_error_device_id, std::nullopt);

    // A well-formed id from an unverified body is kept; a verified request that succeeds clears the error.
    auto request = signed_request("/v1/continuity/sync/push", push_body("push.one", 1), "push.one", "idem.push.one");
    const auto at = request.find("x-vaskerune-signature: ") + 30;
    // Only the signature header changes. The body still holds device.phone.one, a well-formed id,
    // and so it is recorded although the request was not verified.
    request[at] = request[at] == 'A' ? 'B' : 'A';
    EXPECT_EQ(send(request).status, 401);
    EXPECT_EQ(state().last_peer_error_code, "invalid_request_signature");
    EXPECT_EQ(state().last_peer_error_device_id, "device.phone.one");
    // Uses a new request id and key, so that the success does not depend on how the refused push
    // before it was remembered.
    const auto pushed = send(signed_request("/v1/continuity/sync/push", push_body("push.two", 1), "push.two", "idem.push.two"));
    ASSERT_EQ(pushed.status, 202) << pushed.raw;
    EXPECT_EQ(state().last_peer_error_code, std::nullopt);
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// The phone pairs over the wire: the desktop shows a setup code, the phone posts
// its consume request to the running server and gets its device-bound session.
class DeviceServerPairing : public PairingFlow {};

TEST_F(DeviceServerPairing, ThePhonePairsOverTheWireWithTheSetupCode) {
    // Here the server reads its data keys from the platform store, not from a separate one, so
    // that is where the workspace's keys are copied.
    workspace_.copy_continuity_data_keys_to(*platform::credential_store());
    DeviceServerServices services;
    const auto root = workspace_.root();
    services.resolve_workspace_root = [root]() -> Result<std::filesystem::path> { return root; };
    services.credentials = platform::credential_store();
    services.data_key_credentials = platform::credential_store();
    services.clock = &clock_;
    auto server = DeviceServer::start("127.0.0.1", 0, services, {}).value();
    // Takes a copy of the running server's state, sets only the transport and publishes it, so the
    // other fields stay as the start left them. This is done before the setup code is made and
    // used.
    auto state = server->state();
    state.transport = transport_;
    server->publish(state);

    const auto code = bootstrap()["setupCode"].get<std::string>();
    const auto key = testing::phone_key("Ed25519", "key.device.phone.one");
    const auto body = consume_body(key, code, "device.phone.one", "consume.phone.one").dump();
    // The consume request has no signature headers, because the phone has no session yet; the
    // setup code inside the body is what admits it.
    const auto raw = testing::exchange(server->port(), "POST /v1/continuity/pairing/consume HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                           std::to_string(server->port()) + "\r\nContent-Length: " +
                                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    const auto answer = nlohmann::json::parse(testing::body_of(raw));
    const auto session_id = answer["session"]["sessionId"].get<std::string>();
    // Looks for the session id from the answer in the table, so the session the phone was told of
    // is one the server really stored.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_device_sessions WHERE session_id = ?", session_id)
                  .value(),
              1);

    // The same code a second time is spent.
    const auto again = testing::exchange(server->port(), "POST /pairing/consume HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                             std::to_string(server->port()) + "\r\nContent-Length: " +
                                                             std::to_string(body.size()) + "\r\n\r\n" + body);
    // The second attempt sends the same body to the shorter /pairing/consume route, so a code
    // spent on one route is spent on the other too.
    EXPECT_FALSE(again.starts_with("HTTP/1.1 200")) << again;
    // Plain words are neither JSON nor form fields.
    const auto words = testing::exchange(server->port(), "POST /android/pair HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                             std::to_string(server->port()) +
                                                             "\r\nContent-Length: 5\r\n\r\nhello");
    // The five bytes of "hello" match the declared length, so the request is complete and only its
    // content can be refused.
    EXPECT_NE(words.find("invalid_pairing_request: expected JSON or form fields"), std::string::npos) << words;
}

// A callback that parses but names no host is no HTTP(S) base URL: the phone is told
// which rule it broke, and the code stays unspent.
TEST_F(DeviceServerPairing, ACallbackWithoutAHostIsRefusedAsNoBaseUrl) {
    DeviceServerServices services;
    const auto root = workspace_.root();
    services.resolve_workspace_root = [root]() -> Result<std::filesystem::path> { return root; };
    services.credentials = platform::credential_store();
    services.data_key_credentials = platform::credential_store();
    services.clock = &clock_;
    auto server = DeviceServer::start("127.0.0.1", 0, services, {}).value();
    auto state = server->state();
    state.transport = transport_;
    server->publish(state);

    const auto code = bootstrap()["setupCode"].get<std::string>();
    const auto key = testing::phone_key("Ed25519", "key.device.phone.one");
    // Both texts have a scheme and something after it, but no host. They share one code, key and
    // request id: the second still gets the callback error, so the first attempt did not use up
    // the code.
    for (const std::string callback : {"mailto:phone@example.com", "data:,phone"}) {
        const auto text = consume_body(key, code, "device.phone.one", "consume.phone.one",
                                       {{"peerCallbackUrl", callback}})
                              .dump();
        const auto raw = testing::exchange(server->port(), "POST /v1/continuity/pairing/consume HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                               std::to_string(server->port()) + "\r\nContent-Length: " +
                                                               std::to_string(text.size()) + "\r\n\r\n" + text);
        ASSERT_FALSE(raw.starts_with("HTTP/1.1 200")) << raw;
        EXPECT_NE(raw.find("callback must be an HTTP(S) base URL without credentials, query, fragment, or path"),
                  std::string::npos)
            << callback << ": " << raw;
    }
    // A refused callback must leave no half-made pairing, so no device is trusted after either
    // attempt.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_trusted_devices").value(), 0);
}

// A refusal that quotes what the phone sent is kept cleaned: words end at any
// white space, a no-break or ideographic space too, so a code beside one is hidden.
TEST_F(DeviceServerPairing, AQuotedCodeBesideAnyWhiteSpaceIsHiddenInThePeerError) {
    DeviceServerServices services;
    const auto root = workspace_.root();
    services.resolve_workspace_root = [root]() -> Result<std::filesystem::path> { return root; };
    services.credentials = platform::credential_store();
    services.data_key_credentials = platform::credential_store();
    services.clock = &clock_;
    auto server = DeviceServer::start("127.0.0.1", 0, services, {}).value();
    auto state = server->state();
    state.transport = transport_;
    server->publish(state);

    const auto code = bootstrap()["setupCode"].get<std::string>();
    auto body = consume_body(testing::phone_key("Ed25519", "key.device.phone.one"), code, "device.phone.one",
                             "consume.phone.one");
    // The code stands between a no-break space and an ideographic space, with a line separator
    // further on. Splitting only at plain spaces would take them all for one word. The unknown
    // capability causes the refusal whose message then quotes this text.
    body["runtime"]["capabilities"].push_back("see\u00a0" + code + "\u3000now\u2028next");
    const auto text = body.dump();
    const auto raw = testing::exchange(server->port(), "POST /v1/continuity/pairing/consume HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                           std::to_string(server->port()) + "\r\nContent-Length: " +
                                                           std::to_string(text.size()) + "\r\n\r\n" + text);
    ASSERT_FALSE(raw.starts_with("HTTP/1.1 200")) << raw;
    const auto recorded = read_ombrel_sync_state(db()).value();
    // The capability is what was refused, so the code in it was sent in a request that otherwise
    // got as far as the capability check.
    EXPECT_EQ(recorded.last_peer_error_code, "capability_mismatch") << raw;
    // Only the code is replaced, and its neighbours stay readable. The three special separators
    // all come out as ordinary spaces.
    EXPECT_EQ(recorded.last_peer_error_message, "unsupported capability see [REDACTED] now next") << raw;
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// What the domains, the remote-turn wake and the desktop notice saw.
struct ApplicationLog {
    // Guards the fields below: the server's callbacks write them while it handles a request, and
    // the case reads them, so both sides take it.
    std::mutex mutex;
    std::vector<std::string> calls;  // "<code> <event ids>"
    int wakes = 0;
    std::vector<PushAcceptedNotice> notices;
    // One entry for each notice, in the same order as notices.
    std::vector<bool> lock_free_at_notice;
};

// Whether another thread takes the account lock while the case waits. The
// thread is left to finish on its own, so a lock held by the caller cannot hang it.
bool account_lock_is_free() {
    // Shared between this function and the thread, so that the promise still exists if the thread
    // gets its answer after the caller has stopped waiting.
    auto taken = std::make_shared<std::promise<bool>>();
    auto answer = taken->get_future();
    // The lock's result is a temporary and is gone when the statement ends, so the probe does not
    // keep the lock. The try is made on another thread because the question is whether others can
    // get it while the caller is busy.
    std::thread([taken] { taken->set_value(lock_account_authority_transition().has_value()); }).detach();
    // Running out of time counts as not free. The result is fetched only once it is ready, so
    // get() cannot block.
    return answer.wait_for(testing::kPatience) == std::future_status::ready && answer.get();
}

// Wraps each domain's apply where it stands, so the order and the failure codes stay the server's
// own. The original is captured before it is replaced and still runs after the call has been
// recorded. If failing_code names a domain, that one is recorded and then fails without reaching
// its store. The lambdas own copies of the strings and share the log, because they live as long as
// the server.
DeviceServerServices with_recording_domains(DeviceServerServices services, const std::shared_ptr<ApplicationLog>& log,
                              std::string_view failing_code = {}) {
    for (auto& domain : services.pushed_event_domains) {
        domain.apply = [log, code = std::string(domain.failure_code), inner = domain.apply,
                        failing = std::string(failing_code)](const PushedEventBatch& batch) -> Status {
            // Joins the ids with commas. A batch without events leaves the string empty, so the
            // entry ends in the space after the code, which the case with nothing accepted looks
            // for.
            std::string ids;
            for (const auto& event : batch.events) ids += (ids.empty() ? "" : ",") + event.event_id;
            {
                // Held only for the entry, so the real import below runs without the log's mutex.
                std::lock_guard lock(log->mutex);
                log->calls.push_back(code + " " + ids);
            }
            if (code == failing) return fail("its store is unavailable");
            return inner(batch);
        };
    }
    services.wake_remote_turns = [log] {
        std::lock_guard lock(log->mutex);
        ++log->wakes;
    };
    services.notify_push_accepted = [log](PushAcceptedNotice notice) {
        // Asked before the log's mutex is taken, because the answer may take as long as the
        // patience limit.
        const bool free = account_lock_is_free();
        std::lock_guard lock(log->mutex);
        log->lock_free_at_notice.push_back(free);
        log->notices.push_back(std::move(notice));
    };
    return services;
}

TEST_F(DeviceServerSync, AcceptedEventsReachEveryDomainInOrderThenTheNoticeComesOffTheLock) {
    auto log = std::make_shared<ApplicationLog>();
    // The callbacks are handed over when a server starts, so the one from SetUp() is replaced.
    restart(with_recording_domains(server_services(), log));
    const auto request = signed_request("/v1/continuity/sync/push", push_body("push.one", 3), "push.one", "idem.push.one");
    const auto pushed = send(request);
    ASSERT_EQ(pushed.status, 202) << pushed.raw;

    // An event id is made of the request id and the event's sequence, so push.one at sequence 2
    // gives evt.phone.push.one.2.
    const std::string ids = "evt.phone.push.one.1,evt.phone.push.one.2,evt.phone.push.one.3";
    std::vector<std::string> expected;
    // The owners of this database's tables inside the push's transaction, then the others after its commit.
    for (const auto* code : {"project_continuity_import", "agent_continuity_import", "overwatch_continuity_import",
                             "artifact_continuity_import", "vault_continuity_import", "memory_continuity_import",
                             "pellion_continuity_import", "pellion_continuity_repair"})
        expected.push_back(std::string(code) + " " + ids);
    {
        // The mutex is released at the end of this block. Held over the next send, it would block
        // the server's callbacks while the case waits for their answer.
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->calls, expected);
        EXPECT_EQ(log->wakes, 1);
        ASSERT_EQ(log->notices.size(), 1u);
        // At the time of the notice another thread could take the account lock, so code that
        // reacts to a notice may take that lock itself.
        EXPECT_EQ(log->lock_free_at_notice, std::vector<bool>{true});
        EXPECT_EQ(log->notices[0].events.size(), 3u);
        EXPECT_EQ(log->notices[0].accepted_event_ids.size(), 3u);
        EXPECT_EQ(log->notices[0].authority.active_account_ref, "account.42");
        EXPECT_EQ(log->notices[0].workspace_root, workspace_.root());
    }

    // The resend after a lost answer hands the same events over again: the owners take replays.
    const auto again = send(request);
    ASSERT_EQ(again.status, 202) << again.raw;
    std::lock_guard lock(log->mutex);
    // Eight domains for each of two sends make 16 calls; the second half has to repeat the first
    // exactly, ids and order included.
    ASSERT_EQ(log->calls.size(), 16u);
    EXPECT_EQ(std::vector<std::string>(log->calls.begin() + 8, log->calls.end()), expected);
    EXPECT_EQ(log->wakes, 2);
    EXPECT_EQ(log->notices.size(), 2u);
}

TEST_F(DeviceServerSync, APushThatAcceptsNothingStillAnswersWakesAndNotifies) {
    auto log = std::make_shared<ApplicationLog>();
    restart(with_recording_domains(server_services(), log));
    ASSERT_EQ(send(signed_request("/v1/continuity/sync/push", push_body("push.one", 1), "push.one", "idem.push.one"))
                  .status,
              202);
    // Another event at the sequence already taken: the ledger accepts nothing of it.
    const auto clashing =
        send(signed_request("/v1/continuity/sync/push", push_body("push.two", 1), "push.two", "idem.push.two"));
    ASSERT_EQ(clashing.status, 202) << clashing.raw;
    // An event that loses its place does not make the push an error: the answer is still 202, and
    // the phone learns from the empty list that nothing was taken.
    ASSERT_TRUE(clashing.body["acceptedEventIds"].empty()) << clashing.raw;
    std::lock_guard lock(log->mutex);
    ASSERT_EQ(log->calls.size(), 16u);
    // Entries 8 to 15 belong to the second push. Each domain is still called, but with an empty
    // batch, so its entry stops after the code and the space.
    for (std::size_t i = 8; i < 16; ++i) EXPECT_TRUE(log->calls[i].ends_with(" ")) << log->calls[i];
    EXPECT_EQ(log->wakes, 2);
    ASSERT_EQ(log->notices.size(), 2u);
    // The notice keeps apart what was accepted and what was sent: no accepted id, yet one event.
    EXPECT_TRUE(log->notices[1].accepted_event_ids.empty());
    EXPECT_EQ(log->notices[1].events.size(), 1u);
}

// Memory comes sixth of the eight domains and after the commit, so its failure reaches the phone
// as an error but cannot undo the ledger. The two domains after it, the wake and the notice are
// skipped.
TEST_F(DeviceServerSync, AFailingDomainStopsTheLaterOnesAndTheEventsStayInTheLedger) {
    auto log = std::make_shared<ApplicationLog>();
    restart(with_recording_domains(server_services(), log, "memory_continuity_import"));
    const auto pushed =
        send(signed_request("/v1/continuity/sync/push", push_body("push.one", 1), "push.one", "idem.push.one"));
    EXPECT_NE(pushed.status, 202) << pushed.raw;
    EXPECT_EQ(pushed.body["error"], "memory_continuity_import: its store is unavailable") << pushed.raw;
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->calls, (std::vector<std::string>{"project_continuity_import evt.phone.push.one.1",
                                                    "agent_continuity_import evt.phone.push.one.1",
                                                    "overwatch_continuity_import evt.phone.push.one.1",
                                                    "artifact_continuity_import evt.phone.push.one.1",
                                                    "vault_continuity_import evt.phone.push.one.1",
                                                    "memory_continuity_import evt.phone.push.one.1"}));
    EXPECT_EQ(log->wakes, 0);
    EXPECT_TRUE(log->notices.empty());
    // The event was committed before memory ran, so it is still there for a resend to hand over
    // again.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger").value(), 1);
}

// The agent domain runs inside the push's transaction, unlike memory in the case above, so here
// the failure takes the events with it. Moving a domain to the other side of the commit changes
// which of the two cases describes it.
TEST_F(DeviceServerSync, AFailingDomainInsideThePushRollsTheWholePushBack) {
    auto log = std::make_shared<ApplicationLog>();
    restart(with_recording_domains(server_services(), log, "agent_continuity_import"));
    const auto request = signed_request("/v1/continuity/sync/push", push_body("push.one", 1), "push.one", "idem.push.one");
    const auto pushed = send(request);
    EXPECT_NE(pushed.status, 202) << pushed.raw;
    EXPECT_EQ(pushed.body["error"], "agent_continuity_import: its store is unavailable") << pushed.raw;
    {
        std::lock_guard lock(log->mutex);
        // The project import had already run when the agent's failed, so the rollback covers work
        // done before the failure too.
        EXPECT_EQ(log->calls, (std::vector<std::string>{"project_continuity_import evt.phone.push.one.1",
                                                        "agent_continuity_import evt.phone.push.one.1"}));
        EXPECT_EQ(log->wakes, 0);
    }
    // Nothing of it stays, its key included: the same push again is a fresh one.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger").value(), 0);
    // Had the key stayed behind, a repeat of the push could be mistaken for one that was already
    // answered.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_idempotency").value(), 0);
}

// A conversation the phone opens and writes into, answered from the desktop's
// outbox: the phone pulls the reply, checks its signature and acknowledges it.
class PhoneConversation : public DeviceServerSync {
protected:
    static constexpr std::string_view kConversationId = "conversation.phone.one";

    // Queues a desktop message on the phone's own stream, where its pulls will find it. The data
    // keys come from the same store the server uses, so the server can serve what is written here.
    // Each reply needs its own idempotency key.
    Result<OmbrelMessagesOutboxItem> reply(std::string key, std::string text) {
        OmbrelOutboundMessageInput input;
        input.conversation_id = std::string(kConversationId);
        input.stream_id = std::string(kPhonePrimaryStream);
        input.text = std::move(text);
        input.idempotency_key = std::move(key);
        ContinuityDataKeyStore data_keys(data_credentials_);
        InstallationSigningKeyStore signing_keys(*platform::credential_store());
        return queue_ombrel_messages_outbound(db(), {data_keys, signing_keys}, input, clock_, {});
    }

    // Pulls and acknowledges from `through` until the event has been served; its served form.
    nlohmann::json pull_until(std::int64_t& through, std::string_view event_id) {
        // Stays null until the wanted event turns up. The caller therefore gets null if eight
        // rounds pass without it, or if a pull fails or brings an empty page.
        nlohmann::json served;
        for (int round = 0; round < 8 && served.is_null(); ++round) {
            // Position and round together keep the id unique, even when a round does not move the
            // position or a later call begins at round 0 again.
            const auto id = "pull." + std::to_string(through) + "." + std::to_string(round);
            const auto page = send(signed_request("/v1/continuity/sync/pull", pull_body(id, through), id));
            EXPECT_EQ(page.status, 200) << page.raw;
            if (page.status != 200 || page.body["events"].empty()) break;
            for (const auto& event : page.body["events"])
                if (event["eventId"] == event_id) served = event;
            // The page is acknowledged even when it held the wanted event, because the caller goes
            // on to check that the reply counts as delivered.
            const auto ack_id = "ack." + id;
            const auto acked = send(signed_request("/v1/continuity/sync/ack", ack_body(ack_id, page.body), ack_id));
            EXPECT_EQ(acked.status, 200) << acked.raw;
            // Updates the caller's variable, so a later call goes on from here. If the answer has
            // no position, the old one is kept.
            through = acked.body.value("acceptedThroughSequence", through);
        }
        return served;
    }

    // Puts a read error or the number of items seen in place of the status, so a failed comparison
    // says why the item was not found.
    std::string outbox_status(const std::string& event_id) {
        ContinuityDataKeyStore data_keys(data_credentials_);
        const auto authority = require_account_authority(db()).value();
        const auto items = read_message_outbox_items(db(), data_keys, authority, std::nullopt);
        if (!items) return items.error();
        for (const auto& item : *items)
            if (item.event.event_id == event_id) return item.status;
        return "missing among " + std::to_string(items->size());
    }
};

TEST_F(PhoneConversation, APushedConversationIsShownAndRepliesAreDelivered) {
    nlohmann::json job{{"privateKey", paired_.key.private_pem}, {"keyId", paired_.key.public_key["keyId"]},
                       {"algorithm", "Ed25519"},                {"accountRef", "account.42"},
                       {"deviceId", "device.phone.one"},        {"runtimeId", "runtime.phone.one"},
                       {"streamId", kPhonePrimaryStream},       {"requestId", "push.conversation"},
                       {"occurredAt", "2026-03-01T07:59:00Z"},  {"firstSequence", 1}};
    // The conversation is opened before the message that belongs to it, both in one push starting
    // at sequence 1.
    job["events"] = {
        {{"entityId", kConversationId},
         {"domain", "conversations.messages"},
         {"eventType", "conversation.upserted"},
         {"data", {{"conversationId", kConversationId}, {"participantIds", {"device.phone.one"}}}}},
        {{"entityId", "message.phone.one"},
         {"domain", "conversations.messages"},
         {"eventType", "message.created"},
         {"data",
          {{"conversationId", kConversationId}, {"messageId", "message.phone.one"}, {"text", "Are you there?"},
           {"role", "user"}}}},
    };
    const auto pushed = send(signed_request("/v1/continuity/sync/push", testing::phone("push", job),
                                            "push.conversation", "idem.conversation"));
    ASSERT_EQ(pushed.status, 202) << pushed.raw;

    ContinuityDataKeyStore data_keys(data_credentials_);
    const auto view = read_ombrel_messages_conversation(db(), data_keys, kConversationId);
    ASSERT_TRUE(view) << view.error();
    // Two events were pushed but one message is shown: the upsert makes the conversation and does
    // not count as a message.
    ASSERT_EQ((*view)["messages"].size(), 1u) << view->dump();
    EXPECT_EQ((*view)["messages"][0]["text"], "Are you there?");
    EXPECT_EQ((*view)["summary"]["streamId"], kPhonePrimaryStream);

    // Taken from the installation's stored identity, so the phone's verifier checks the reply
    // against the key that the desktop publishes and not against one passed along with the
    // message.
    const auto desktop_key = db().query_one(
        "SELECT public_key_value FROM ombrel_installation_identity",
        [](const db::Statement& row) { return nlohmann::json{{"value", row.column_text(0)}}; });
    // Declared outside the loop, so the pulls for the second reply start where the first one's
    // acknowledgements ended.
    std::int64_t through = 0;
    // One short reply and one of 4096 characters, so that both a small and a large text go through
    // storing, serving and verifying unchanged.
    for (const auto& [key, text] : {std::pair<std::string, std::string>{"key.short", "Yes, here."},
                                    {"key.long", std::string(4096, 'r')}}) {
        SCOPED_TRACE(key);
        const auto item = reply(key, text);
        ASSERT_TRUE(item) << item.error();
        // Queueing alone delivers nothing: the status changes only after the phone has pulled and
        // acknowledged the event.
        EXPECT_EQ(outbox_status(item->event.event_id), "queued");
        const auto served = pull_until(through, item->event.event_id);
        ASSERT_TRUE(served.is_object()) << "the reply was never served";
        EXPECT_EQ(served["payload"]["data"]["text"], text);
        // The phone's own verifier, from the desktop's published key.
        ASSERT_TRUE(desktop_key.has_value());
        // The event is verified in the form in which it was served, so any change to the signed
        // content between the outbox and the socket would show here.
        const auto verified = testing::phone("verify", {{"response", served}, {"desktopKey", *desktop_key}});
        EXPECT_EQ(verified["ok"], true);
        // pull_until() has acknowledged the page by now, and that is what turns "queued" into
        // "delivered".
        EXPECT_EQ(outbox_status(item->event.event_id), "delivered");
    }
}

}  // namespace
}  // namespace orvel
