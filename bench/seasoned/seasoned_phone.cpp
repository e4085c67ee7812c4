// The paired phone: paired through the same bootstrap and consume the pairing
// screen and the device server's consume route call, then a phone that pushes
// its Messages conversations over the loopback device server in signed,
// hash-chained continuity pushes, as the companion app does; the desktop
// answers in the conversations through the command the Messages screen calls,
// and the phone pulls and acknowledges what the desktop sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "background/background_companion.h"
#include "core/base64url.h"
#include "core/canonical_json.h"
#include "core/crypto.h"
#include "core/sha256.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "ombrel/pairing/consume_request.h"
#include "ombrel/pairing/pairing_bootstrap.h"
#include "ombrel/pairing/pairing_consume.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "ombrel/wire/continuity_sync_messages.h"
#include "platform/credential_store.h"
#include "seasoned/seasoned_parts.h"
#include "workspace/workspace_db.h"

namespace orvel::seasoned {
namespace {

// These ids must agree wherever they appear: pairing registers them in the consume body, and later
// requests and events are signed under the same key id. The device id also ends the name of the
// phone's stream.
constexpr std::string_view kDeviceId = "device.phone.seasoned";
constexpr std::string_view kKeyId = "key.phone.seasoned";
constexpr std::string_view kRuntimeId = "runtime.ombrel.device.phone.seasoned";

std::string b64url(std::span<const std::uint8_t> bytes) { return base64url_encode(bytes); }

// One HTTP/1.1 exchange with the loopback device server: the status and the body.
Result<std::pair<int, std::string>> http_exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("no socket for the phone");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return fail("the phone could not reach the device server");
    }
    // send may take part of the buffer, so the loop goes on from what was accepted. MSG_NOSIGNAL
    // turns a connection closed by the server into an error return here, where SIGPIPE would
    // otherwise end the whole process.
    for (std::size_t sent = 0; sent < request.size();) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return fail("the device server stopped reading the phone's request");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[65536];
    // Reading ends when the announced body is complete, when the server closes, or on a receive
    // error. An answer without a Content-Length is therefore read until the connection closes.
    while (true) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        const auto head_end = answer.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const auto length_at = answer.find("Content-Length: ");
        // The header counts only when it stands before the blank line, so the same words inside a
        // body are not taken for it. With the blank line at offset 100 and a length of 20, reading
        // stops once 124 bytes are in: the head, the four separator bytes and the body.
        if (length_at != std::string::npos && length_at < head_end) {
            const auto length = std::stoul(answer.substr(length_at + 16));
            if (answer.size() >= head_end + 4 + length) break;
        }
    }
    ::close(fd);
    const auto head_end = answer.find("\r\n\r\n");
    // The status is read from offset 9, just past "HTTP/1.1 ", and takes three digits, so an
    // answer needs at least 12 bytes before it can be cut.
    if (answer.size() < 12 || head_end == std::string::npos) return fail("the device server gave no answer");
    return std::pair{std::stoi(answer.substr(9, 3)), answer.substr(head_end + 4)};
}

// Plays the phone's side of one stream. The sequence number, previous hash and cursor are shared
// between event(), which extends the chain, and pull_and_acknowledge(), which moves them on to
// what the desktop appended. Events must therefore be pushed in the order they were built, and a
// pull belongs after the pushes.
class Phone {
public:
    Phone(std::uint16_t port, ed25519::KeyPair key) : port_(port), key_(key) {}

    // Must be set from the pairing answer before the first post, since it goes into both the
    // signed material and a header.
    std::string session_id;

    // Signs a description of the request, not the raw HTTP text, then sends the body with the
    // signed values repeated as headers. The body must carry an accountRef. A push or pull is
    // identified by its requestId and an ack by its ackId; a body with neither takes the next
    // number of the phone's own counter.
    Result<nlohmann::json> post(const std::string& path, const nlohmann::json& body,
                                const std::optional<std::string>& idempotency_key) {
        // The signed request id is the body's own.
        const auto request_id = body.contains("requestId") ? body["requestId"].get<std::string>()
                                : body.contains("ackId")   ? body["ackId"].get<std::string>()
                                                           : fmt::format("request.phone.seasoned.{:06}", next_request_++);
        // Taken once, because the signed material and the requested-at header must hold the same
        // text for the signature to match.
        const auto now = now_rfc3339_utc();
        const auto material = TRY(build_signed_request_material("POST", path, session_id, kKeyId, request_id, now,
                                                                idempotency_key, body));
        const auto signature = TRY(ed25519::sign(key_.private_key, TRY(canonical_json_text(material))));
        const auto text = body.dump();
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                              "\r\nConnection: close\r\nx-vaskerune-account-ref: " +
                              body.at("accountRef").get<std::string>() + "\r\nx-vaskerune-session-id: " + session_id +
                              "\r\nx-vaskerune-key-id: " + std::string(kKeyId) + "\r\nx-vaskerune-request-id: " +
                              request_id + "\r\nx-vaskerune-requested-at: " + now +
                              "\r\nx-vaskerune-signature: " + b64url(signature) + "\r\n";
        // The key is also part of the signed material, so the header is added exactly when one was
        // signed.
        if (idempotency_key) request += "idempotency-key: " + *idempotency_key + "\r\n";
        request += "\r\n" + text;
        const auto reply = TRY(http_exchange(port_, request));
        // Anything outside 200 to 299 becomes a failure carrying at most 400 bytes of the answer,
        // so callers that go on know the server accepted the request.
        if (reply.first < 200 || reply.first > 299)
            return fail(fmt::format("{} answered {}: {}", path, reply.first, reply.second.substr(0, 400)));
        // Exceptions are off: a body that is not JSON comes back as a discarded value, not as a
        // failure.
        return nlohmann::json::parse(reply.second, nullptr, false);
    }

    // A signed, hash-chained event of the phone's stream.
    Result<nlohmann::json> event(const std::string& stream, const std::string& account_ref, const std::string& entity,
                                 const std::string& event_type, nlohmann::json data, const std::string& occurred_at) {
        // The counter is raised first, so the first event is number 1 and sequence_ always names
        // the last one built or pulled.
        const auto sequence = ++sequence_;
        nlohmann::json e = {
            {"eventId", fmt::format("evt.phone.seasoned.{:06}", sequence)},
            {"streamId", stream},
            {"streamSequence", sequence},
            {"hlc", {{"wallTime", occurred_at}, {"counter", 0}, {"nodeId", kDeviceId}}},
            {"occurredAt", occurred_at},
            {"entityId", entity},
            {"revision", 1},
            {"tombstone", false},
            {"origin", {{"accountRef", account_ref}, {"product", "ombrel"}, {"deviceId", kDeviceId}, {"runtimeId", kRuntimeId}}},
            {"correlationId", "correlation.phone.seasoned"},
            {"causationId", "causation.phone.seasoned"},
            {"payload", {{"domain", "conversations.messages"}, {"eventType", event_type}, {"entityId", entity}, {"data", std::move(data)}}},
        };
        // The hash covers the event before its integrity and signature are added, since neither
        // can be part of its own input.
        const auto hash = sha256_hex(TRY(canonical_json_text(e)));
        // The first event has no predecessor and carries null here; later ones name the hash
        // before them, which makes the order of the stream checkable.
        e["integrity"] = {{"hashAlgorithm", "sha256"}, {"contentHash", hash},
                          {"previousEventHash", previous_hash_ ? nlohmann::json(*previous_hash_) : nlohmann::json()}};
        // Signing comes after integrity is in place, so the signature covers the content hash and
        // the link to the previous event as well. Adding or changing a field after this step would
        // invalidate it.
        const auto signature = TRY(ed25519::sign(key_.private_key, TRY(canonical_json_text(e))));
        e["signature"] = {{"algorithm", "Ed25519"}, {"keyId", kKeyId}, {"value", b64url(signature)}};
        previous_hash_ = hash;
        return e;
    }

    // Pulls what the desktop wrote into the phone's stream since the phone's own
    // last event (its replies and receipts), takes the stream's head from it and
    // acknowledges it, as the phone does between its pushes.
    // The pages taken, at most `pages`.
    Result<int> pull_and_acknowledge(const std::string& stream, const std::string& account_ref, int pages) {
        // Counts the pages acknowledged. With a limit of 3, the result is 3 when the server still
        // has more, 1 when the first page says it is the last, and 0 when the first page brings
        // nothing new.
        int page = 0;
        for (; page < pages; ++page) {
            ContinuityPullRequest pull;
            pull.protocol_id = "vaskerune.continuity.sync.v1";
            pull.version = 1;
            pull.message_type = "pull";
            pull.account_ref = account_ref;
            // Pulls and acks draw on the same counter, so a first page uses number 1 for its pull
            // and 2 for its ack, and the next page goes on from 3.
            pull.request_id = fmt::format("pull.phone.seasoned.{:06}", next_request_++);
            pull.requesting_device_id = std::string(kDeviceId);
            ContinuityCursor cursor;
            cursor.stream_id = stream;
            // Asks for what follows the last event the phone knows, which right after the pushes
            // is its own last one.
            cursor.last_sequence = sequence_;
            cursor.opaque = opaque_;
            pull.cursors = {cursor};
            pull.limit = 200;
            const auto answer = TRY(post("/v1/continuity/sync/pull", ContinuityPullRequest_serialize(pull), std::nullopt));
            std::vector<std::string> served;
            for (const auto& event : answer.value("events", nlohmann::json::array())) {
                if (event.value("streamId", std::string()) != stream) continue;
                const auto sequence = event.at("streamSequence").get<std::int64_t>();
                // Events at or below the known sequence are passed over, so one served again
                // neither moves the head backwards nor gets acknowledged a second time.
                if (sequence <= sequence_) continue;
                // The number and hash move together. An event the phone builds after this
                // continues from the desktop's last one, and would break the chain if either value
                // stayed behind.
                sequence_ = sequence;
                previous_hash_ = event.at("integrity").at("contentHash").get<std::string>();
                served.push_back(event.at("eventId").get<std::string>());
            }
            // Nothing new means nothing to acknowledge; this page is not counted. It also
            // guarantees that served.back() below has an element.
            if (served.empty()) return page;
            ContinuityAck ack;
            ack.protocol_id = "vaskerune.continuity.sync.v1";
            ack.version = 1;
            ack.message_type = "ack";
            ack.account_ref = account_ref;
            ack.ack_id = fmt::format("ack.phone.seasoned.{:06}", next_request_++);
            ack.device_id = std::string(kDeviceId);
            ack.stream_id = stream;
            ack.accepted_through_sequence = sequence_;
            ack.event_ids = served;
            ack.cursor.stream_id = stream;
            ack.cursor.last_sequence = sequence_;
            ack.cursor.last_event_id = served.back();
            ack.cursor.opaque = opaque_;
            // The cursor built above is the fallback. One the server gave for this stream replaces
            // it whole, if it can be parsed, and goes back in the ack.
            for (const auto& c : answer.value("cursors", nlohmann::json::array()))
                if (c.value("streamId", std::string()) == stream)
                    if (auto read = ContinuityCursor_deserialize_value(c)) ack.cursor = *read;
            // A shorter opaque value is not kept for the next pull, which then repeats the one
            // held so far.
            if (ack.cursor.opaque.size() >= 8) opaque_ = ack.cursor.opaque;
            TRY(post("/v1/continuity/sync/ack", ContinuityAck_serialize(ack), std::nullopt));
            if (!answer.value("hasMore", false)) return page + 1;
        }
        return page;
    }

private:
    std::uint16_t port_;
    ed25519::KeyPair key_;
    std::int64_t next_request_ = 1;
    std::int64_t sequence_ = 0;
    std::optional<std::string> previous_hash_;
    std::string opaque_ = "cursor.phone.seasoned";  // the desktop's once it gave one
};

// The consume request the phone sends after scanning the pairing code, its
// proof over the material the desktop rebuilds.
Result<nlohmann::json> consume_body(const ed25519::KeyPair& key, const std::string& setup_code,
                                    const std::string& account_ref) {
    const auto public_key = OmbrelPublicKey_serialize(build_installation_public_key(std::string(kKeyId), key.public_key));
    const nlohmann::json capabilities = {"sync.push", "sync.pull", "sync.ack", "pairing.trust"};
    nlohmann::json body = {
        {"protocolId", "vaskerune.continuity.pairing.v1"},
        {"version", 1},
        {"messageType", "consumeRequest"},
        {"consumeId", "consume.phone.seasoned"},
        {"accountRef", account_ref},
        {"setupCode", setup_code},
        {"requestedAt", now_rfc3339_utc()},
        {"device", {{"deviceId", kDeviceId}, {"product", "ombrel"}, {"kind", "phone"}, {"displayName", "Pocket phone"},
                    {"platform", "android"}, {"publicKey", nlohmann::json::parse(public_key.dump())}}},
        {"runtime", {{"runtimeId", kRuntimeId}, {"runtimeKind", "ombrel-android"}, {"version", "1.4.0"},
                     {"agentIds", {"ombrel"}}, {"capabilities", capabilities}}},
        {"requestedCapabilities", capabilities},
        {"proof", {{"algorithm", "Ed25519"}, {"keyId", kKeyId}, {"challengeId", "challenge.seasoned"}, {"signature", ""}}},
    };
    // The proof is signed over material built from the normalized and parsed body, not from the
    // JSON as written above. The signature field is still empty at this point and is filled in
    // afterwards, so every other field must be final before this line.
    const auto request = TRY(read_consume_request(TRY(normalize_consume_body(body, {}))));
    const auto material = build_pairing_proof_material(request);
    const auto signature = TRY(ed25519::sign(key.private_key, TRY(canonical_json_text(material))));
    body["proof"]["signature"] = b64url(signature);
    return body;
}

// Takes the events by value and moves them in, so a caller can hand over its list without a copy.
// The request number is padded to five digits in the request id.
nlohmann::json push_body(const std::string& account_ref, const std::string& stream, int request,
                         nlohmann::json events) {
    return {{"protocolId", "vaskerune.continuity.sync.v1"}, {"version", 1}, {"messageType", "push"},
            {"accountRef", account_ref}, {"requestId", fmt::format("push.phone.seasoned.{:05}", request)},
            {"sourceDeviceId", kDeviceId}, {"streamId", stream}, {"baseCursor", nullptr},
            {"events", std::move(events)}, {"blobs", {{"manifests", nlohmann::json::array()}, {"chunks", nlohmann::json::array()}}}};
}

}  // namespace

Status seed_phone(Seeding& s) {
    const auto& a = s.amounts;
    if (a.phone_messages == 0) return {};
    // The account reference is derived from the app's own snapshot: account id 7 gives
    // "account.7". Pairing, pushes and pulls all use this one string.
    const auto snapshot = TRY(s.call("bootstrap_workspace"));
    const std::string account_ref =
        "account." + std::to_string(snapshot.at("account").value("accountId", std::int64_t{0}));

    // The listener the pairing screen starts; the phone reached it through a LAN
    // HTTPS proxy whose readiness was proven (a documentation address here).
    auto listener = TRY(ensure_continuity_listener_started(app_device_server_services()));
    // A copy is changed, so the phone-ready state and the LAN address reach the pairing bootstrap
    // and consume calls while the listener's own record stays as it was. The phone's requests
    // still go to the loopback port.
    auto transport = listener.transport;
    transport.phone_ready = true;
    transport.transports = {{"lan", 10, "https://192.0.2.10:8443/", true}};
    auto key = TRY(ed25519::generate());
    nlohmann::ordered_json consumed;
    {
        // The inner scope closes this database handle and key store before the phone starts
        // pushing. The order inside is fixed: the bootstrap yields the setup code, the consume
        // body is signed around that code, and consuming it yields the session.
        auto db = TRY(open_workspace_db(s.app.root()));
        InstallationSigningKeyStore keys(*platform::credential_store());
        const auto session = TRY(begin_ombrel_pairing_bootstrap(db, transport, keys));
        const auto body = TRY(consume_body(key, session.at("setupCode").get<std::string>(), account_ref));
        consumed = TRY(consume_pairing_request(db, transport, {}, body, keys));
    }
    // The same key that signed the pairing proof must sign everything later, because its public
    // half is the one the pairing handed over.
    Phone phone(listener.port, key);
    phone.session_id = consumed.at("session").at("sessionId").get<std::string>();
    s.count("paired_phones", 1);

    // Conversations of the phone: one long one, the rest a dozen messages or so.
    const std::string stream = "stream.continuity.primary." + std::string(kDeviceId);
    // With 150 messages, 100 of them in the long conversation, this is 1 + 50 / 12 = 5. The inner
    // max leaves at least one short conversation, so the divisions by conversations - 1 below
    // never divide by zero.
    const int conversations = 1 + std::max(1, (a.phone_messages - a.phone_long_messages) / 12);
    // Spreads messages evenly over the last 90 days: n = 0 falls 90 days ago, and with 400
    // messages n = 100 falls 22.5 days later. The cast comes before the multiplication because n
    // times 129600 minutes leaves the range of a 32-bit int from n = 16571 on.
    auto occurred = [&](int n) {
        const auto total = std::max(1, a.phone_messages);
        return format_rfc3339_utc(std::chrono::system_clock::now() - std::chrono::minutes(90 * 24 * 60) +
                                  std::chrono::minutes(static_cast<std::int64_t>(n) * 90 * 24 * 60 / total));
    };
    int pushed_messages = 0, replies = 0, pushes = 0, n = 0;
    nlohmann::json pending = nlohmann::json::array();
    double push_seconds = 0, reply_seconds = 0, pull_seconds = 0;
    auto since = [](std::chrono::steady_clock::time_point began) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    // Sends the waiting events as one push; with none waiting it does nothing. The push number
    // goes into both the request id and the idempotency key, and is raised only after the server
    // accepted. The list was moved into the body, so it gets a new array before it is filled
    // again.
    auto flush = [&]() -> Status {
        if (pending.empty()) return {};
        const auto began = std::chrono::steady_clock::now();
        TRY(phone.post("/v1/continuity/sync/push", push_body(account_ref, stream, pushes, std::move(pending)),
                       fmt::format("idem.phone.seasoned.{:05}", pushes)));
        ++pushes;
        pending = nlohmann::json::array();
        push_seconds += since(began);
        return {};
    };
    // Each conversation: its messages from the phone, then the desktop's answers.
    struct Planned {
        std::string conversation;
        int from_phone = 0, answers = 0;
    };
    std::vector<Planned> plan;
    // A tenth of the long conversation is answers: 100 messages become 90 from the phone and 10
    // from the desktop.
    plan.push_back({"conversation.phone.seasoned.long", a.phone_long_messages - a.phone_long_messages / 10,
                    a.phone_long_messages / 10});
    const int rest = std::max(0, a.phone_messages - a.phone_long_messages);
    for (int c = 1; c < conversations; ++c) {
        // The remainder goes to the first conversations, one message each, so the totals add up to
        // rest. With 50 messages over 4 conversations, the first two get 13 and the others 12. A
        // fifth, rounded down, is answers: 13 splits into 11 from the phone and 2 from the
        // desktop.
        const int total = rest / (conversations - 1) + (c - 1 < rest % (conversations - 1) ? 1 : 0);
        plan.push_back({fmt::format("conversation.phone.seasoned.{:03}", c), total - total / 5, total / 5});
    }
    // The phone writes its conversations, the desktop answers them from the
    // Messages screen, and the phone takes the answers in as it comes back: a
    // pull serves what fits its byte budget, one answer a page or so, so the
    // phone takes the older ones and the newest still wait in the outbox.
    for (const auto& planned : plan) {
        const auto& conversation = planned.conversation;
        // The conversation's event is built ahead of its messages, so it has the lower sequence
        // number in the stream. It does not advance n and so shares its time with the first
        // message.
        pending.push_back(TRY(phone.event(stream, account_ref, conversation, "conversation.upserted",
                                          {{"conversationId", conversation},
                                           {"title", conversation.ends_with("long") ? "Planning the garage move"
                                                                                    : "Chat " + conversation.substr(conversation.size() - 3)},
                                           {"status", "active"},
                                           {"participants", {{{"participantId", std::string(kDeviceId)}, {"kind", "device"}},
                                                             {{"participantId", "agent.quarn"}, {"kind", "agent"}}}}},
                                          occurred(n))));
        // n runs on across conversations, which keeps message ids unique and times rising through
        // the whole stream.
        for (int m = 0; m < planned.from_phone; ++m, ++n) {
            const auto message = fmt::format("message.phone.seasoned.{:06}", n);
            pending.push_back(TRY(phone.event(stream, account_ref, message, "message.created",
                                              {{"conversationId", conversation},
                                               {"messageId", message},
                                               {"role", "user"},
                                               {"senderDeviceId", std::string(kDeviceId)},
                                               {"text", seasoned_sentence(n)},
                                               {"format", "plain"}},
                                              occurred(n))));
            ++pushed_messages;
            // The limit counts the conversation's event too, so the first full push of a
            // conversation holds that event and 39 messages. The flush after the loop sends what
            // is left, and no push spans two conversations.
            if (pending.size() >= 40) TRY(flush());
        }
        TRY(flush());
    }
    auto began = std::chrono::steady_clock::now();
    // Answers are queued after all pushes because they go into the same stream, and the phone's
    // counter learns of them only by pulling. An event built by the phone in between would take a
    // number the desktop had already used. The replies counter runs across conversations to keep
    // the idempotency keys distinct, while m starts again and repeats texts.
    for (const auto& planned : plan)
        for (int m = 0; m < planned.answers; ++m, ++replies)
            TRY(s.call("queue_ombrel_messages_outbound",
                       {{"input",
                         {{"conversationId", planned.conversation},
                          {"streamId", stream},
                          {"text", "Noted. " + seasoned_sentence(m + 3)},
                          {"idempotencyKey", fmt::format("reply.seasoned.{:06}", replies)},
                          {"format", "markdown"}}}}));
    reply_seconds += since(began);
    began = std::chrono::steady_clock::now();
    const auto pulled = TRY(phone.pull_and_acknowledge(stream, account_ref, a.phone_pull_pages));
    pull_seconds += since(began);
    s.count("phone_pull_pages", pulled);
    std::fprintf(stderr, "  phone: pushes %.1f s, replies %.1f s, pulls %.1f s\n", push_seconds, reply_seconds,
                 pull_seconds);
    s.id("messages_conversation_long", plan.front().conversation);
    s.count("phone_conversations", static_cast<std::int64_t>(plan.size()));
    s.count("phone_messages", pushed_messages + replies);
    s.count("phone_pushes", pushes);
    return {};
}

Status seed_ledger(Seeding& s) {
    const auto& a = s.amounts;
    if (a.ledger_events == 0) return {};
    // The Messages conversations of the months before, written on this desktop
    // through the ledger's own append (signed, sealed, chained, projected), until
    // the phone-sync ledger holds what months of use leave.
    auto db = TRY(open_workspace_db(s.app.root()));
    // The count includes what is already in the ledger, such as the phone's events, and only the
    // difference is added. A ledger already at or above the amount gives 0, and the loop below
    // does not run.
    const auto have = TRY(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger"));
    const auto missing = std::max<std::int64_t>(0, a.ledger_events - have);
    ContinuityDataKeyStore data_keys(platform::credential_store(), true);
    InstallationSigningKeyStore signing_keys(*platform::credential_store());
    constexpr int kPerConversation = 100;
    const auto began = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
    std::vector<LocalContinuityChange> changes;
    auto change = [&](std::int64_t n, std::string entity, std::string type, nlohmann::json data) {
        LocalContinuityChange c;
        c.event_id = fmt::format("event.seasoned.archive.{:08}", n);
        c.entity_id = std::move(entity);
        // Events lie five minutes apart from a year ago, so number 288 falls one day after number
        // 0.
        c.occurred_at = format_rfc3339_utc(began + std::chrono::minutes(n * 5));
        c.correlation_id = "correlation.seasoned.archive";
        c.causation_id = "causation.seasoned.archive";
        c.domain = "conversations.messages";
        c.event_type = std::move(type);
        c.data = std::move(data);
        changes.push_back(std::move(c));
    };
    std::int64_t appended = 0;
    // n numbers conversation events and messages alike, so missing bounds the total of both. A
    // conversation takes 101 numbers: 0 is its own event, 1 to 100 are its messages, and 101 opens
    // the next.
    for (std::int64_t n = 0; n < missing;) {
        const auto conversation = fmt::format("conversation.seasoned.archive.{:05}", n / (kPerConversation + 1));
        change(n++, conversation, "conversation.upserted",
               {{"conversationId", conversation}, {"participantIds", {std::string(kDeviceId)}}});
        // The second condition can cut the last conversation short, so that exactly the missing
        // number of events is made.
        for (int m = 0; m < kPerConversation && n < missing; ++m, ++n) {
            const auto message = fmt::format("message.seasoned.archive.{:08}", n);
            change(n, message, "message.created",
                   {{"conversationId", conversation},
                    {"messageId", message},
                    {"role", m % 2 ? "assistant" : "user"},
                    {"text", seasoned_sentence(static_cast<int>(n))},
                    {"format", "plain"}});
        }
        // Checked once per conversation, so a full batch is 20 conversations or 2020 changes. The
        // second condition sends the last, smaller batch. Clearing the list afterwards keeps
        // changes from being appended twice.
        if (changes.size() >= 2000 || n >= missing) {
            const auto stream = "stream.conversation.seasoned.archive";
            appended += static_cast<std::int64_t>(
                TRY(append_local_continuity_events(db, {data_keys, signing_keys}, stream, changes, {}, system_clock()))
                    .size());
            changes.clear();
        }
    }
    // Counted again from the table, so the report gives what the ledger holds, next to the number
    // of events the append calls returned.
    s.count("ledger_events", TRY(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger")));
    s.count("ledger_events_of_the_archive", appended);
    return {};
}

}  // namespace orvel::seasoned
