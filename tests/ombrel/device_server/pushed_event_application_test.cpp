// The artifact stream rule before a push is appended, and the hand-over of its
// accepted events to their domains after.
#include "ombrel/device_server/pushed_event_application.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

// The tests run as account.42, so this is that account's own artifact stream. The phone's stream
// below carries no artifact prefix, which lets a case vary the stream and the event domain apart
// from each other.
constexpr std::string_view kRuleOwnArtifacts = "stream.orvel.artifacts.account.42";
constexpr std::string_view kRulePhoneStream = "stream.continuity.primary.device.phone.one";

// Fills only the id, stream, domain and data. The other envelope members keep their defaults, so
// no expectation here may rest on them.
ContinuityEventEnvelope rule_event(std::string id, std::string_view stream, std::string domain,
                              nlohmann::json data = nlohmann::json::object()) {
    ContinuityEventEnvelope e;
    e.event_id = std::move(id);
    e.stream_id = std::string(stream);
    e.payload.domain = std::move(domain);
    e.payload.data = std::move(data);
    return e;
}

// The push names its stream apart from the streams of its events. The callers below pass the same
// name for both, so no case covers a push whose events disagree with it.
ContinuityPush rule_push(std::string_view stream, std::vector<ContinuityEventEnvelope> events) {
    ContinuityPush push;
    push.stream_id = std::string(stream);
    push.events = std::move(events);
    return push;
}

// Each row breaks one part of the rule and expects the whole error text, so a row also shows which
// check answers first. The legacy stream, for instance, is refused for its name although its only
// event is an ordinary projects event.
TEST(PushedEventApplication, ArtifactEventsOnlyOnTheActiveAccountsOwnStream) {
    const nlohmann::json own{{"ownerAccountRef", "account.42"}};
    const auto owned_by = [](const char* owner) { return nlohmann::json{{"ownerAccountRef", owner}}; };
    // One event of `domain` on the phone's stream, or on `stream` when given.
    const auto phone = [](std::string domain, nlohmann::json data = nlohmann::json::object()) {
        return rule_push(kRulePhoneStream, {rule_event("e1", kRulePhoneStream, std::move(domain), std::move(data))});
    };
    // The ids count up from the size before each insertion, so the first event is e0 and the
    // second e1.
    const auto on = [](std::string_view stream, std::vector<std::pair<std::string, nlohmann::json>> events) {
        std::vector<ContinuityEventEnvelope> out;
        for (auto& [domain, data] : events)
            out.push_back(rule_event("e" + std::to_string(out.size()), stream, domain, data));
        return rule_push(stream, std::move(out));
    };
    struct Case {
        const char* name;
        ContinuityPush push;
        const char* error;  // empty: passes
    };
    // Owner and stream are checked separately. Documents owned by account.7 fail on account.42's
    // stream, and documents owned by account.42 still fail on the phone's stream. In the mixed
    // rows the first event is acceptable and the second is not, so a check that looked at the
    // first event alone would let them pass.
    const Case cases[] = {
        {"ordinary events on the phone's stream", phone("projects"), ""},
        {"own artifact stream, own documents", on(kRuleOwnArtifacts, {{"documents", own}, {"folvane", own}}), ""},
        {"legacy stream", on("stream.orvel.artifacts", {{"projects", {}}}),
         "artifact_continuity_legacy_stream: legacy artifact stream is quarantined"},
        {"another account's stream", on("stream.orvel.artifacts.account.7", {{"files", own}}),
         "artifact_continuity_stream_forbidden: artifact stream belongs to another account"},
        {"a stream of no valid account", on("stream.orvel.artifacts.account.042", {{"files", own}}),
         "artifact owner account ref is invalid"},
        {"a memory event among documents", on(kRuleOwnArtifacts, {{"documents", own}, {"memory", {}}}),
         "artifact_continuity_domain_mismatch: artifact streams only accept artifact domains"},
        {"documents without an owner", on(kRulePhoneStream, {{"projects", {}}, {"documents", {}}}),
         "artifact_continuity_owner_required: ownerAccountRef is required"},
        {"an owner that is not text", on(kRuleOwnArtifacts, {{"attachments", {{"ownerAccountRef", 42}}}}),
         "artifact_continuity_owner_required: ownerAccountRef is required"},
        {"an owner with a leading zero", phone("files", owned_by("account.042")), "artifact owner account ref is invalid"},
        {"another account's documents on the own stream", on(kRuleOwnArtifacts, {{"documents", owned_by("account.7")}}),
         "artifact_continuity_owner_mismatch: event owner is not the active account"},
        {"own documents on the phone's stream", phone("documents", own),
         "artifact_continuity_stream_mismatch: artifact stream is not account-owned"},
        // Compared byte for byte: another spelling is no artifact domain.
        {"a domain that only looks like one", phone("Documents"), ""},
    };
    // An empty expected text means the push must pass. For the other rows a pass is turned into
    // the word <passed>, so that an unexpected success shows up as a readable mismatch and error()
    // is not read from a result that holds a value.
    for (const auto& c : cases) {
        const auto checked = check_artifact_push(c.push, "account.42");
        if (!*c.error)
            EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
        else
            EXPECT_EQ(checked ? std::string("<passed>") : checked.error(), c.error) << c.name;
    }
}

// The receipt only selects events; their order comes from the push. Accepted ids and replayed ids
// both count, so e1 is handed over again although it was only replayed.
TEST(PushedEventApplication, TheAcceptedSetIsAcceptedThenReplayedInPushOrder) {
    std::vector<ContinuityEventEnvelope> events;
    for (const char* id : {"e1", "e2", "e3", "e4"}) events.push_back(rule_event(id, kRulePhoneStream, "projects"));
    const auto push = rule_push(kRulePhoneStream, std::move(events));
    ContinuityAppendReceipt receipt;
    // The receipt names e3 twice and e9, which the push does not contain. The repeat must not
    // deliver e3 twice and the unknown id must not add an event, which leaves e1 and e3 out of the
    // four.
    receipt.accepted_event_ids = {"e3", "e9", "e3"};
    receipt.replayed_event_ids = {"e1"};
    std::vector<std::string> ids;
    for (const auto& e : accepted_pushed_events(push, receipt)) ids.push_back(e.event_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e3"}));
    // A receipt that names no ids selects nothing, even though the push has events.
    EXPECT_TRUE(accepted_pushed_events(push, ContinuityAppendReceipt{}).empty());
}

// First the standard domains run as they are, then the same table runs with recording functions in
// place of the real ones, so that order and stopping can be seen without a store behind them.
TEST(PushedEventApplication, DomainsRunInOrderAndTheFirstFailureStopsTheRest) {
    WorkspaceDatabase db;
    const CapturedAccountAuthority authority;
    const TrustedDeviceSession binding{"device.phone.one", "session.one", "key.one", "proof"};
    const std::vector<ContinuityEventEnvelope> events{rule_event("e1", kRulePhoneStream, "memory")};
    const PushedEventBatch batch{db, events, authority, binding, "idem.one"};

    std::vector<std::string> ran;
    auto domains = standard_pushed_event_domains();
    std::vector<std::string_view> codes;
    for (const auto& d : domains) codes.push_back(d.failure_code);
    // The order of the table is the order of execution, so moving an entry changes which domains
    // have already run when a later one fails. The codes also become the prefix of the reported
    // errors.
    EXPECT_EQ(codes, (std::vector<std::string_view>{"vault_continuity_import", "memory_continuity_import",
                                                    "project_continuity_import", "agent_continuity_import",
                                                    "overwatch_continuity_import", "artifact_continuity_import",
                                                    "pellion_continuity_import", "pellion_continuity_repair"}));
    // The vault takes a push without vault events calmly; the memory bridge refuses
    // a push that has no signed-in account before it looks at any event, and with
    // the first failure the Pellion bridge after it never runs.
    EXPECT_TRUE(apply_pushed_event_domains(batch, std::span(domains).first(1)).has_value());
    // The reported text is the failure code, a colon and the domain's own error, which here has a
    // code of its own in front of its message.
    EXPECT_EQ(apply_pushed_event_domains(batch, domains).error(),
              "memory_continuity_import: account_authority_denied: sign in with a confirmed Vaskerune account before "
              "continuity operations");
    // Skipping the first six entries starts the run at the Pellion import. From the start of the
    // table the memory refusal would end the run before this error could appear.
    EXPECT_EQ(apply_pushed_event_domains(batch, std::span(domains).subspan(6)).error(),
              "pellion_continuity_import: Pellion continuity import needs the continuity data key store");

    // Only the function is replaced and the failure code stays. The code is captured as its own
    // string, while the record of runs is captured by reference and must outlive the calls.
    for (auto& d : domains)
        d.apply = [&ran, code = std::string(d.failure_code)](const PushedEventBatch& b) -> Status {
            ran.push_back(code);
            EXPECT_EQ(b.events.size(), 1u);
            EXPECT_EQ(b.idempotency_key, "idem.one");
            if (code == "memory_continuity_import") return fail("memory store is unavailable");
            return {};
        };
    // The second domain fails, so two of the eight codes are recorded: the failing domain counts
    // as run, and the six after it are not reached.
    const auto applied = apply_pushed_event_domains(batch, domains);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "memory_continuity_import: memory store is unavailable");
    EXPECT_EQ(ran, (std::vector<std::string>{"vault_continuity_import", "memory_continuity_import"}));
}

}  // namespace
}  // namespace orvel
