/*
 * Exercises the Overwatch event log through its commands: events are appended to a work item, then
 * read back as a folded snapshot and as an observation prompt. The request builder supplies a
 * valid body whose parts a test can replace, and the fixture sends it and unwraps the replies.
 * Appends build up in one database within a test, so sequence numbers and idempotency keys depend
 * on what was sent earlier. Tests sign in for themselves, which lets one of them run with no
 * account.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;
using nlohmann::json;

// The defaults describe one fixed event, so two calls with the same actor form an exact retry. A
// test that wants a second event must pass another key.
json request(std::string actor, std::string work = "work.one", std::string key = "key.one",
             json event = {{"type", "lifecycle_observed"}, {"state", "active"}}) {
    return {{"workId", std::move(work)}, {"idempotencyKey", std::move(key)}, {"actorId", std::move(actor)},
            {"event", std::move(event)}};
}

// There is no SetUp here: a test that expects success has to sign in before its first command.
class OverwatchCommands : public ::testing::Test {
protected:
    CommandReply append(const json& body) { return harness_.call("append_overwatch_work_event", json{{"request", body}}.dump()); }
    CommandReply snapshot(std::string work) {
        return harness_.call("read_overwatch_work_snapshot", json{{"workId", std::move(work)}}.dump());
    }
    CommandReply prompt(std::string work) {
        return harness_.call("read_overwatch_observation_prompt", json{{"workId", std::move(work)}}.dump());
    }
    // Unwraps a reply that must succeed. It is also called with the result ignored, just to record
    // a failure if an append is refused.
    json value(const CommandReply& reply) {
        EXPECT_FALSE(reply.is_error) << reply.json;
        return reply.is_error ? json() : json::parse(reply.json);
    }
    // Counts stored events across all accounts and work items, independently of what the commands
    // report.
    std::int64_t events() {
        return workspace_.db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM overwatch_work_events").value();
    }

    testing::AccountWorkspace workspace_;
    CommandHarness harness_;
};

TEST_F(OverwatchCommands, SignedOutBothCommandsAreDeniedAndNothingIsWritten) {
    const std::string denied(kAccountAuthoritySignInRequired);
    EXPECT_EQ(rejection_text(append(request("agent"))), denied);
    EXPECT_EQ(rejection_text(snapshot("work.one")), denied);
    EXPECT_EQ(rejection_text(prompt("work.one")), denied);
    EXPECT_EQ(events(), 0);
}

TEST_F(OverwatchCommands, AppendsUnderTheTrimmedActorAsARuntimeObserver) {
    workspace_.sign_in(42);
    // The spaces around the actor are dropped before it becomes the authority id, and the caller
    // has no say in the authority kind.
    const auto first = value(append(request("  scout  ")));
    EXPECT_EQ(first["inserted"], true);
    EXPECT_EQ(first["event"]["ownerAccountRef"], "account.42");
    EXPECT_EQ(first["event"]["authorityId"], "scout");
    EXPECT_EQ(first["event"]["authorityKind"], "runtime_observer");
    EXPECT_EQ(first["event"]["localSequence"], 1);
    EXPECT_EQ(first["snapshot"]["lifecycle"], "active");
    // The reply keeps the record's member order.
    const auto reply = append(request("  scout  "));
    // Checked on the raw text, since parsing into nlohmann::json would sort the members.
    EXPECT_TRUE(reply.json.starts_with(R"({"inserted":false,"event":{"ownerAccountRef":"account.42","workId":)"))
        << reply.json;
    const auto again = json::parse(reply.json);
    // A retry hands back the event already stored, with its id and sequence number, and the row
    // count stays at one.
    EXPECT_EQ(again["event"]["eventId"], first["event"]["eventId"]);
    EXPECT_EQ(again["event"]["localSequence"], 1);
    EXPECT_EQ(events(), 1);
    // Same work item and key but another event type, so this cannot be treated as a retry.
    EXPECT_EQ(rejection_text(append(request("scout", "work.one", "key.one", {{"type", "observation_lost"}}))),
              "overwatch_idempotency_conflict: key was already used for a different event");
}

TEST_F(OverwatchCommands, ActorIdIsCheckedBeforeTheLogChecksTheRest) {
    workspace_.sign_in(42);
    // Each appended pair of bytes is one two-byte UTF-8 character. 100 of them make 200 bytes and
    // are accepted; 101 make 202 bytes and are refused, so the limit is measured in bytes.
    std::string two_hundred, two_hundred_two;
    for (int i = 0; i < 100; ++i) two_hundred += "\xC3\xA9";
    two_hundred_two = two_hundred + "\xC3\xA9";
    struct Case {
        std::string actor;
        std::string outcome;
    };
    // Trimming happens before the control character check. A trailing tab, or a trailing U+0085
    // written as C2 85, is removed and accepted, while the same character between letters is
    // refused.
    const Case cases[] = {
        {std::string(200, 'a'), "appended"},
        {std::string(201, 'a'), "actorId must contain 1 to 200 characters"},
        {"   ", "actorId must contain 1 to 200 characters"},
        {two_hundred, "appended"},
        {two_hundred_two, "actorId must contain 1 to 200 characters"},
        {"a\tb", "actorId cannot contain control characters"},
        {"ab\t", "appended"},
        {"ab\xC2\x85", "appended"},
        {"a\xC2\x85z", "actorId cannot contain control characters"},
    };
    int key = 0;
    for (const auto& c : cases) {
        // A new key for every case keeps idempotency out of the result, so an accepted actor
        // really appends.
        const auto reply = append(request(c.actor, "work.one", "key." + std::to_string(++key)));
        EXPECT_EQ(reply.is_error ? rejection_text(reply) : "appended", c.outcome) << c.actor;
    }
    // Both bad: the actor is reported.
    EXPECT_EQ(rejection_text(append(request("", "", "key.x"))), "actorId must contain 1 to 200 characters");
    // With a good actor the check of the work id is reached, and a blank one counts as empty.
    EXPECT_EQ(rejection_text(append(request("scout", " ", "key.y"))), "workId must contain 1 to 200 characters");
    // An unreadable request never reaches the body.
    EXPECT_EQ(rejection_text(append({{"workId", "w"}})),
              "invalid args `request` for command `append_overwatch_work_event`: missing field `idempotencyKey`");
}

TEST_F(OverwatchCommands, SnapshotsAndThePromptFoldTheStream) {
    workspace_.sign_in(42);
    // Asking for a work item with no events is not an error. It yields the starting state under
    // the trimmed id.
    const auto fresh = snapshot("  work.new  ");
    EXPECT_EQ(fresh.json,
              R"({"ownerAccountRef":"account.42","workId":"work.new","lifecycle":"never_started",)"
              R"("evidence":"unverified","observation":"observed","interruptRequested":false,)"
              R"("interruptAcknowledged":false,"lastLocalSequence":0,"lastEventId":null,"terminalReceipt":null})");
    EXPECT_EQ(rejection_text(snapshot("  ")), "workId must contain 1 to 200 characters");
    // The prompt comes back as a JSON string, so it is parsed to remove the quoting. It spells
    // states differently from the snapshot, NeverStarted against never_started.
    EXPECT_EQ(value(prompt("work.new")).get<std::string>(),
              "You are ORVEL Overwatch. Review this work snapshot and return JSON only.\n"
              "Do not invent proof, credentials, or identifiers. Do not quote secrets.\n"
              "Allowed transitions: blocked, waitingOnYou, verifiedDone, evidenceRejected, terminal, "
              "observationLost, observe.\n"
              "Schema: {\"transition\":\"waitingOnYou\",\"summary\":\"short operator-safe note\","
              "\"confidence\":\"low|medium|high\"}\n"
              "Snapshot:\n- lifecycle: NeverStarted\n- evidence: Unverified\n- observation: Observed\n"
              "- interruptRequested: false\n- interruptAcknowledged: false\n- lastLocalSequence: 0\n");

    // The claim goes first because the verdict must name the claim's event id, which is known only
    // from this reply.
    const auto claim = value(append(request("scout", "work.one", "k1", {{"type", "evidence_claimed"}, {"summary", "done"}})));
    value(append(request("scout", "work.one", "k2",
                         {{"type", "evidence_verdict"},
                          {"verdict", "verified"},
                          {"claim_event_id", claim["event"]["eventId"]},
                          {"summary", "checked"}})));
    value(append(request("scout", "work.one", "k3", {{"type", "lifecycle_observed"}, {"state", "active"}})));
    value(append(request("scout", "work.one", "k4", {{"type", "observation_lost"}})));
    value(append(request("scout", "work.one", "k5", {{"type", "interrupt_requested"}})));
    const auto folded = value(snapshot("work.one"));
    // A runtime observer's verdict never verifies.
    EXPECT_EQ(folded["evidence"], "claimed");
    // Five appends with five different keys give sequence 5; a key used twice would leave it
    // lower.
    EXPECT_EQ(folded["lastLocalSequence"], 5);
    const auto text = value(prompt("work.one")).get<std::string>();
    // The prompt must show the same fold as the snapshot: the lost observation and the requested
    // interrupt persist together, and the interrupt stays unacknowledged because no event
    // acknowledged it.
    EXPECT_TRUE(text.ends_with("Snapshot:\n- lifecycle: Active\n- evidence: Claimed\n- observation: Lost\n"
                               "- interruptRequested: true\n- interruptAcknowledged: false\n- lastLocalSequence: 5\n"))
        << text;
}

}  // namespace
}  // namespace orvel
