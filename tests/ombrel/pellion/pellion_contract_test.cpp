// The Pellion payload contract: one table of sound events and single mutations
// with the exact refusal, bounds at N and N+1 bytes, and the derived ids.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/text.h"
#include "ombrel/bridges/continuity_naming.h"
#include "ombrel/pellion/pellion_bridge_ids.h"
#include "ombrel/pellion/pellion_contract.h"
#include "pellion_envelopes.h"

namespace orvel {
namespace {

using testing::pellion_activation_receipt;
using testing::pellion_activation_request;
using testing::pellion_thread_tombstone;
using testing::pellion_thread_upsert;
using testing::pellion_turn_milestone;
using testing::pellion_turn_request;
using testing::pellion_turn_status;
using Envelope = ContinuityEventEnvelope;

// The builder can also be called with a binding and a conversation id, so it does not fit
// std::function<Envelope()> by name. This wrapper takes no arguments and does, as do the small
// lambdas in the table. Builders named there directly need no wrapper.
Envelope upsert_base() { return pellion_thread_upsert(); }

// One row of the table. base builds a sound envelope afresh each time it is called, and mutate
// then changes it in place, so no row can see the damage done by another.
struct Case {
    std::string name;
    std::function<Envelope()> base;
    // Must hold something callable even for a sound event, hence the lambdas with an empty body:
    // calling an empty std::function throws std::bad_function_call and would end the whole test at
    // that row.
    std::function<void(Envelope&)> mutate;
    // Compared for equality and not as a substring, so rewording a refusal in the validator means
    // changing the rows that quote it.
    std::string error;  // empty: passes
};

// count is a number of units, not of bytes. With the two-byte \xC3\xA9 as unit, 60 gives 120 bytes
// and 61 gives 122, which is how the title rows show that the limit of 120 is in bytes. A count of
// 0 gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// The values are distinct and well-formed, ref.n0, ref.n1 and so on. A list of 33 therefore breaks
// the length limit alone and cannot be refused as a duplicate or a bad identifier instead.
nlohmann::json identifiers(std::size_t count) {
    auto out = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back("ref.n" + std::to_string(i));
    return out;
}

// Overwrites or adds one payload key and touches nothing else in the envelope. For an id the
// envelope repeats, such as bindingId, that alone makes the two copies disagree, which is what the
// mismatch rows need. A braced value follows the rules of nlohmann::json: {7} becomes an array of
// one number, while a list of key and value pairs becomes an object.
auto set(std::string key, nlohmann::json value) {
    // The lambda owns its key and value, so it stays valid after this function returns. It is not
    // mutable, so the captured value is const and the assignment copies it, leaving the mutation
    // fit to run again.
    return [key = std::move(key), value = std::move(value)](Envelope& e) { e.payload.data[key] = value; };
}
// Erasing an absent key does nothing, so a misspelt key leaves the event sound and shows up as a
// row that passes where a refusal was expected.
auto erase(std::string key) {
    return [key = std::move(key)](Envelope& e) { e.payload.data.erase(key); };
}
// Sets an identifier that is also the entity id of its event.
auto set_entity(std::string key, std::string value) {
    // For a row about the id itself: the payload key and both copies of the entity id move
    // together, so the refusal cannot come from the rule that they must match.
    return [key = std::move(key), value = std::move(value)](Envelope& e) {
        e.payload.data[key] = value;
        e.entity_id = e.payload.entity_id = value;
        // A turn request must also have a correlationId equal to its requestId, so it follows the
        // new value; for other event types it stays as the builder made it.
        e.correlation_id = e.payload.event_type == "pellion.turn.requested" ? value : e.correlation_id;
    };
}

// The expected texts also fix which check speaks first when an event breaks two rules: the row
// that adds extra and erases title must be refused for the unknown field, not for the missing
// title. Payloads of another domain are let through before their data is looked at, so the memory
// row passes although its data is a bare string. Keep such rows in mind when reordering checks in
// the validator.
const std::vector<Case>& cases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Running the lambda on the spot lets the table be const and still use a local for
    // shared text.
    static const std::vector<Case> table = [] {
        // Refusals of a malformed identifier begin with "Continuity payload.data", without the
        // word Pellion that the other texts carry. Nested fields are named loosely too: a missing
        // boundAt inside orvelSession is reported as payload.data.boundAt, and a bad lastEventId
        // leaves out whether it was the native watermark. The rows quote these texts as they are.
        const std::string not_id = "Continuity payload.data.conversationId is not a contract identifier";
        // Limits are pinned on both sides where it matters: a 3-byte identifier passes and 2 bytes
        // fail; "c" plus 127 more is 128 bytes and passes, one more fails. The passing rows change
        // conversationId but not bindingId, so this check does not tie the two together. Integers
        // have more than one ceiling: accountGeneration stops at 2^53 - 1, while a watermark's
        // lastSequence may reach the int64 maximum. Both 1.0 and 9223372036854775808, one above
        // that maximum, are refused as not being integers rather than as out of range.
        std::vector<Case> c{
            // One sound event per type.
            {"upsert", upsert_base, [](Envelope&) {}, ""},
            {"tombstone", [] { return pellion_thread_tombstone(); }, [](Envelope&) {}, ""},
            {"activation request", [] { return pellion_activation_request(); }, [](Envelope&) {}, ""},
            {"activation receipt", pellion_activation_receipt, [](Envelope&) {}, ""},
            {"turn request", [] { return pellion_turn_request(); }, [](Envelope&) {}, ""},
            {"turn status", pellion_turn_status, [](Envelope&) {}, ""},
            {"turn milestone", pellion_turn_milestone, [](Envelope&) {}, ""},

            {"other domain, any data", upsert_base,
             [](Envelope& e) { e.payload.domain = "memory"; e.payload.data = "garbage"; }, ""},
            {"data an array", upsert_base, [](Envelope& e) { e.payload.data = nlohmann::json::array(); },
             "Continuity Pellion payload data must be an object"},
            {"data null", upsert_base, [](Envelope& e) { e.payload.data = nullptr; },
             "Continuity Pellion payload data must be an object"},
            {"empty agentId", upsert_base, set("agentId", ""),
             "Continuity Pellion requires payload.data.agentId"},
            {"capitalised agentId", upsert_base, set("agentId", "Pellion"),
             "Continuity Pellion agentId must be pellion"},
            {"type differing in case", upsert_base,
             [](Envelope& e) { e.payload.event_type = "Pellion.thread.upserted"; },
             "Continuity Pellion event type is not supported by contract pack 1.4"},

            // The identifier rule at its bounds.
            {"identifier of 2 bytes", upsert_base, set("conversationId", "ab"), not_id},
            {"identifier of 3 bytes", upsert_base, set("conversationId", "abc"), ""},
            {"identifier of 128 bytes", upsert_base, set("conversationId", "c" + repeat("x", 127)), ""},
            {"identifier of 129 bytes", upsert_base, set("conversationId", "c" + repeat("x", 128)), not_id},
            {"identifier starting upper-case", upsert_base, set("conversationId", "Conversation.x"), not_id},
            {"identifier starting with a digit", upsert_base, set("conversationId", "1conversation"), not_id},
            {"identifier starting with a hyphen", upsert_base, set("conversationId", "-conversation"), not_id},
            {"identifier holding a slash", upsert_base, set("conversationId", "conversation/x"), not_id},
            {"identifier with every mark", upsert_base, set("conversationId", "a-.:_9"), ""},

            // Byte bounds, not characters.
            {"title of 120 bytes", upsert_base, set("title", repeat("t", 120)), ""},
            {"title of 121 bytes", upsert_base, set("title", repeat("t", 121)),
             "Continuity Pellion payload.data.title exceeds its limit"},
            {"title of 60 two-byte characters", upsert_base, set("title", repeat("\xC3\xA9", 60)), ""},
            {"title of 61 two-byte characters", upsert_base, set("title", repeat("\xC3\xA9", 61)),
             "Continuity Pellion payload.data.title exceeds its limit"},
            {"content of 20000 bytes", [] { return pellion_turn_request(); }, set("content", repeat("c", 20000)), ""},
            {"content of 20001 bytes", [] { return pellion_turn_request(); }, set("content", repeat("c", 20001)),
             "Continuity Pellion payload.data.content exceeds its limit"},
            {"summary of 1001 bytes", pellion_turn_status, set("summary", repeat("s", 1001)),
             "Continuity Pellion payload.data.summary exceeds its limit"},
            {"label of 81 bytes", pellion_turn_milestone, set("label", repeat("l", 81)),
             "Continuity Pellion payload.data.label exceeds its limit"},
            {"reason of 400 bytes", pellion_activation_receipt, set("reason", repeat("r", 400)), ""},
            {"reason of 401 bytes", pellion_activation_receipt, set("reason", repeat("r", 401)),
             "Continuity Pellion payload.data.reason exceeds its limit"},

            // Integers.
            {"generation 0", [] { return pellion_activation_request(); }, set("accountGeneration", 0),
             "Continuity Pellion payload.data.accountGeneration is outside its limit"},
            {"generation 2^53 - 1", [] { return pellion_activation_request(); },
             set("accountGeneration", 9007199254740991LL), ""},
            {"generation 2^53", [] { return pellion_activation_request(); },
             set("accountGeneration", 9007199254740992LL),
             "Continuity Pellion payload.data.accountGeneration is outside its limit"},
            {"generation 1.0", [] { return pellion_activation_request(); }, set("accountGeneration", 1.0),
             "Continuity Pellion requires integer payload.data.accountGeneration"},
            {"generation above the signed range", [] { return pellion_activation_request(); },
             set("accountGeneration", 9223372036854775808ULL),
             "Continuity Pellion requires integer payload.data.accountGeneration"},
            {"redactionCount 1000001", [] { return pellion_activation_request(); }, set("redactionCount", 1000001),
             "Continuity Pellion payload.data.redactionCount is outside its limit"},

            // Identifier arrays.
            {"32 attachment refs", [] { return pellion_turn_request(); }, set("attachmentRefs", identifiers(32)), ""},
            {"33 attachment refs", [] { return pellion_turn_request(); }, set("attachmentRefs", identifiers(33)),
             "Continuity Pellion payload.data.attachmentRefs exceeds its limit"},
            {"duplicate attachment ref", [] { return pellion_turn_request(); },
             set("attachmentRefs", {"att.one", "att.one"}),
             "Continuity Pellion payload.data.attachmentRefs contains a duplicate"},
            {"attachment ref a number", [] { return pellion_turn_request(); }, set("attachmentRefs", {7}),
             "Continuity Pellion payload.data.attachmentRefs must contain IDs"},
            {"attachment refs not an array", [] { return pellion_turn_request(); }, set("attachmentRefs", "att.one"),
             "Continuity Pellion requires array payload.data.attachmentRefs"},

            // Threads.
            {"upsert archived", upsert_base, set("archived", true),
             "Continuity Pellion thread tombstone operation does not match payload"},
            {"upsert with the tombstone flag", upsert_base, [](Envelope& e) { e.tombstone = true; },
             "Continuity Pellion thread tombstone operation does not match payload"},
            {"archived not a boolean", upsert_base, set("archived", 0),
             "Continuity Pellion requires boolean payload.data.archived"},
            {"tombstone carrying a title", [] { return pellion_thread_tombstone(); }, set("title", "x"),
             "Continuity Pellion payload contains an unknown field"},
            {"unknown key before a missing one", upsert_base,
             [](Envelope& e) { e.payload.data["extra"] = 1; e.payload.data.erase("title"); },
             "Continuity Pellion payload contains an unknown field"},
            {"binding id differs from the entity", upsert_base, set("bindingId", "binding.other"),
             "Continuity Pellion envelope and payload entity IDs must match"},
            {"phone origin signed by the desktop", upsert_base,
             [](Envelope& e) { e.origin.product = "orvel"; },
             "Continuity Pellion thread origin does not match the signed event owner"},
            {"unknown origin", upsert_base, set("origin", "web"),
             "Continuity Pellion payload.data.origin is invalid"},
            {"orvelSession null", upsert_base, set("orvelSession", nullptr),
             "Continuity Pellion orvelSession must be an object"},
            {"boundAt with Z", upsert_base,
             set("orvelSession", {{"sessionId", "session.one"}, {"boundAt", "2026-01-02T03:04:05Z"}}), ""},
            {"boundAt with an offset", upsert_base,
             set("orvelSession", {{"sessionId", "session.one"}, {"boundAt", "2026-01-02T03:04:05+02:00"}}), ""},
            {"boundAt a date alone", upsert_base,
             set("orvelSession", {{"sessionId", "session.one"}, {"boundAt", "2026-01-02"}}),
             "Continuity Pellion orvelSession.boundAt must be RFC 3339"},
            {"orvelSession without boundAt names the bare key", upsert_base,
             set("orvelSession", {{"sessionId", "session.one"}}), "Continuity Pellion requires payload.data.boundAt"},
            {"orvelSession with an extra key", upsert_base,
             set("orvelSession", {{"sessionId", "session.one"}, {"boundAt", "2026-01-02T03:04:05Z"}, {"x", 1}}),
             "Continuity Pellion payload contains an unknown field"},

            // Activations.
            {"activation request by the desktop", [] { return pellion_activation_request(); },
             [](Envelope& e) { e.origin.product = "orvel"; },
             "Continuity Pellion activation event has the wrong product owner"},
            {"receipt by the phone", pellion_activation_receipt, [](Envelope& e) { e.origin.product = "ombrel"; },
             "Continuity Pellion activation event has the wrong product owner"},
            {"upper-case contentHash", [] { return pellion_activation_request(); },
             set("contentHash", std::string(64, 'C')), "Continuity Pellion activation contentHash must be SHA-256"},
            {"63-digit contentHash", [] { return pellion_activation_request(); },
             set("contentHash", std::string(63, 'c')), "Continuity Pellion activation contentHash must be SHA-256"},
            {"watermarks missing", [] { return pellion_activation_request(); }, erase("watermarks"),
             "Continuity Pellion watermarks must be an object"},
            {"watermarks.native not an object", [] { return pellion_activation_request(); },
             [](Envelope& e) { e.payload.data["watermarks"]["native"] = 3; },
             "Continuity Pellion watermarks.native must be an object"},
            {"watermarks.overwatch missing", [] { return pellion_activation_request(); },
             [](Envelope& e) { e.payload.data["watermarks"].erase("overwatch"); },
             "Continuity Pellion watermarks.overwatch must be an object"},
            {"native lastEventId missing", [] { return pellion_activation_request(); },
             [](Envelope& e) { e.payload.data["watermarks"]["native"].erase("lastEventId"); },
             "Continuity Pellion watermarks.native.lastEventId must be an ID or null"},
            {"native lastEventId null", [] { return pellion_activation_request(); },
             [](Envelope& e) { e.payload.data["watermarks"]["native"]["lastEventId"] = nullptr; }, ""},
            {"native lastEventId not an identifier", [] { return pellion_activation_request(); },
             [](Envelope& e) { e.payload.data["watermarks"]["native"]["lastEventId"] = "Bad"; },
             "Continuity payload.data.watermarks.lastEventId is not a contract identifier"},
            {"watermark streamId names the bare key", [] { return pellion_activation_request(); },
             [](Envelope& e) { e.payload.data["watermarks"]["overwatch"]["streamId"] = ""; },
             "Continuity Pellion requires payload.data.streamId"},
            {"watermark lastSequence at the signed maximum", [] { return pellion_activation_request(); },
             [](Envelope& e) { e.payload.data["watermarks"]["native"]["lastSequence"] = 9223372036854775807LL; }, ""},
            {"rejected receipt without reason", pellion_activation_receipt, set("status", "rejected"),
             "Continuity Pellion requires payload.data.reason"},
            {"accepted receipt with an empty reason", pellion_activation_receipt, set("reason", ""),
             "Continuity Pellion requires payload.data.reason"},
            {"receipt id not the entity", pellion_activation_receipt, set("receiptId", "receipt.other"),
             "Continuity Pellion envelope and payload entity IDs must match"},
            {"activation tombstone", [] { return pellion_activation_request(); },
             [](Envelope& e) { e.tombstone = true; }, "Continuity Pellion activation events cannot be tombstones"},

            // Turns.
            {"turn request by the desktop", [] { return pellion_turn_request(); },
             [](Envelope& e) { e.origin.product = "orvel"; },
             "Continuity Pellion turn request must be owned by Ombrel"},
            {"turn correlation differs", [] { return pellion_turn_request(); },
             [](Envelope& e) { e.correlation_id = "request.other"; },
             "Continuity Pellion turn correlationId must equal requestId"},
            {"turn request tombstone", [] { return pellion_turn_request(); }, [](Envelope& e) { e.tombstone = true; },
             "Continuity Pellion turn requests cannot be tombstones"},
            {"status by the phone", pellion_turn_status, [](Envelope& e) { e.origin.product = "ombrel"; },
             "Continuity Pellion turn status must be owned by ORVEL"},
            {"status lifecycle equal to request", pellion_turn_status,
             [](Envelope& e) {
                 // Makes the request id equal to the lifecycle id of the status, which the
                 // contract wants kept apart.
                 e.payload.data["requestId"] = "lifecycle.pellion.demo";
                 // Moved along with requestId so that the correlation still matches. The refusal
                 // text covers identity and correlation alike, so with a stale correlation the row
                 // could not tell which of the two had been caught.
                 e.correlation_id = "lifecycle.pellion.demo";
             },
             "Continuity Pellion lifecycle identity or correlation is invalid"},
            {"status receipt equal to request", pellion_turn_status, set("receiptId", "request.demo"),
             "Continuity Pellion receipt, request, and lifecycle IDs must be distinct"},
            {"status runtime other than the origin's", pellion_turn_status, set("runtimeId", "runtime.other"),
             "Continuity Pellion lifecycle runtimeId must match event origin"},
            {"status without runtime, any origin", pellion_turn_status,
             [](Envelope& e) { e.payload.data.erase("runtimeId"); e.origin.runtime_id = "runtime.other"; }, ""},
            {"status value unknown", pellion_turn_status, set("status", "voided_by_revocation"),
             "Continuity Pellion payload.data.status is invalid"},
            {"status summary empty", pellion_turn_status, set("summary", ""),
             "Continuity Pellion requires payload.data.summary"},
            {"status tombstone", pellion_turn_status, [](Envelope& e) { e.tombstone = true; },
             "Continuity Pellion turn status cannot be a tombstone"},
            {"milestone by the phone", pellion_turn_milestone, [](Envelope& e) { e.origin.product = "ombrel"; },
             "Continuity Pellion turn milestone must be owned by ORVEL"},
            {"milestone correlation differs", pellion_turn_milestone,
             [](Envelope& e) { e.correlation_id = "request.other"; },
             "Continuity Pellion milestone correlationId must equal requestId"},
            {"milestone sequence 0", pellion_turn_milestone, set("sequence", 0),
             "Continuity Pellion payload.data.sequence is outside its limit"},
            {"milestone sequence 5", pellion_turn_milestone, set("sequence", 5),
             "Continuity Pellion payload.data.sequence is outside its limit"},
            {"milestone sequence 4", pellion_turn_milestone, set("sequence", 4), ""},
            {"milestone tombstone", pellion_turn_milestone, [](Envelope& e) { e.tombstone = true; },
             "Continuity Pellion turn milestones cannot be tombstones"},
            {"request id over the identifier bound", [] { return pellion_turn_request(); },
             set_entity("requestId", "r" + repeat("x", 128)),
             "Continuity payload.data.requestId is not a contract identifier"},
        };
        // Absent, null and empty are separate cases in these rows. A watermark's lastEventId may
        // be null but its key must be there. runtimeId may be left out of a status, but if present
        // it must equal the runtime of the origin. An accepted receipt needs no reason, yet an
        // empty one is refused, and a rejected receipt must give one. Rows do not depend on their
        // order, so a new one can go beside its relatives.
        return c;
    }();
    return table;
}

// All rows run in one test with EXPECT, so a failing row does not hide the ones after it; the name
// streamed into each message tells them apart.
TEST(PellionContract, RefusesTheFirstViolationWithItsText) {
    for (const auto& c : cases()) {
        // A fresh envelope for each row, because mutate works in place.
        auto envelope = c.base();
        c.mutate(envelope);
        const auto checked = validate_pellion_continuity_payload(envelope);
        // The streamed text is evaluated only when an expectation fails, so error() is not read
        // from a result that passed. In the other branch an event that passes by mistake is shown
        // as "ok", which equals none of the refusal texts and so fails the row.
        if (c.error.empty())
            EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
        else
            EXPECT_EQ(checked.has_value() ? std::string("ok") : checked.error(), c.error) << c.name;
        // The check reads only: a second run answers the same.
        EXPECT_EQ(validate_pellion_continuity_payload(envelope), checked) << c.name;
    }
}

// The prefix is put in front of the digest and not hashed. With the same account, request and last
// text, the event id and the receipt id below end in the same 24 hex digits, so the prefix alone
// keeps the two kinds of id apart.
TEST(PellionIds, BridgeIdsHashTheProtocolAndTheThreeTextsButNotThePrefix) {
    // The expected ids are written out, not computed, so a change to the hashed bytes, their order
    // or the cut to 24 digits fails here even if the code still agrees with itself. After such a
    // change an id derived earlier would no longer equal the one derived now.
    EXPECT_EQ(derive_pellion_bridge_id("event.pellion.turn", "account.42", "request.demo", "queued"),
              "event.pellion.turn.1f6fbd911bb729065cb0365e");
    EXPECT_EQ(derive_pellion_bridge_id("receipt.pellion.turn", "account.42", "request.demo", "queued"),
              "receipt.pellion.turn.1f6fbd911bb729065cb0365e");
    // The account is account.42 for all rows and is passed in the loop, so a row holds only the
    // prefix, the two remaining texts in argument order and the whole id. The views point at
    // string literals, which live as long as the program, and that lets the table be constexpr.
    struct Golden {
        std::string_view prefix, b, c, expected;
    };
    // The message and idempotency rows show the rule again: both hash request.demo and final, so
    // both end in 15b9031d65dff8cdacd7360f.
    constexpr Golden goldens[] = {
        {"event.pellion.turn", "request.demo", "running", "event.pellion.turn.a9e01cb666d60287812dc64d"},
        {"receipt.pellion.turn", "request.demo", "completed", "receipt.pellion.turn.0ac937acb79ae8b3a50b5705"},
        {"message.pellion", "request.demo", "final", "message.pellion.15b9031d65dff8cdacd7360f"},
        {"idempotency.pellion", "request.demo", "final", "idempotency.pellion.15b9031d65dff8cdacd7360f"},
        {"stream.orvel.pellion.progress", "request.demo", "milestones",
         "stream.orvel.pellion.progress.b337192afba54c64436f398f"},
        {"milestone.pellion.turn", "request.demo", "accepted", "milestone.pellion.turn.2c6c8bf908388d595100e6b4"},
        {"event.pellion.activation", "activation.demo", "receipted",
         "event.pellion.activation.d3fdc3ba3ceea94a4bc09af5"},
        {"receipt.pellion.activation", "activation.demo", "accepted",
         "receipt.pellion.activation.75fed6d9f90cd491bf1838fc"},
    };
    // The prefix and the last text are printed on failure because together they identify the row.
    for (const auto& g : goldens)
        EXPECT_EQ(derive_pellion_bridge_id(g.prefix, "account.42", g.b, g.c), g.expected) << g.prefix << " " << g.c;
    // Moving bytes between the texts changes the digest: the separators are hashed.
    EXPECT_NE(derive_pellion_bridge_id("p", "ab", "c", "d"), derive_pellion_bridge_id("p", "a", "bc", "d"));
}

// Both ids are a fixed prefix and 24 hex digits. "binding.pellion." has 16 characters and gives
// 40; "lifecycle.pellion." has 18 and gives 42. Both lie well within the 128 bytes allowed to an
// identifier.
TEST(PellionIds, BindingAndLifecycleIdsHaveFixedLengths) {
    EXPECT_EQ(derive_pellion_thread_binding_id("account.42", "conversation.demo"),
              "binding.pellion.3abcc36ea5656fe3abdd4447");
    EXPECT_EQ(derive_pellion_lifecycle_id("account.42", "request.demo"), "lifecycle.pellion.009b972dd0938777b3cf746a");
    // The account takes part in the hash, so the same request id under two accounts leads to two
    // lifecycles.
    EXPECT_NE(derive_pellion_lifecycle_id("account.43", "request.demo"),
              derive_pellion_lifecycle_id("account.42", "request.demo"));
    // The inputs are 3 and 160 bytes long. The second is over the 128-byte identifier limit, which
    // shows that deriving an id does not check its input; that is left to the payload contract.
    for (const std::string& input : {std::string("c.x"), repeat("long", 40)}) {
        EXPECT_EQ(derive_pellion_thread_binding_id("account.1", input).size(), 40u);
        // The account ends in the int64 maximum, 19 digits, and the length of the id still does
        // not move.
        EXPECT_EQ(derive_pellion_lifecycle_id("account.9223372036854775807", input).size(), 42u);
    }
}

TEST(PellionContract, CutsTextsAtCharacterBoundaries) {
    // With one byte per character, the cut falls exactly on the limit.
    EXPECT_EQ(utf8_prefix_within_bytes(repeat("a", 1500), 1000), repeat("a", 1000));
    // This character takes three bytes in UTF-8, so 333 of them fill 999 bytes and one more would
    // need 1002. The cut stops one byte short of the limit instead of leaving part of a character
    // behind.
    EXPECT_EQ(utf8_prefix_within_bytes(repeat("\xE2\x82\xAC", 600), 1000), repeat("\xE2\x82\xAC", 333));
    // Text already below the limit comes back unchanged.
    EXPECT_EQ(utf8_prefix_within_bytes("short", 1000), "short");
}

// Covers naming helpers that other bridges' code shares a header with: how characters are mapped
// for a slug, and how column names are filtered and prefixed.
TEST(ContinuityNaming, SlugCharactersAndLegacyClaimColumns) {
    std::string slug;
    // The letter, the hyphen and the digit are kept, and the two-byte character at the end leaves
    // one hyphen, not one for each byte.
    map_continuity_slug_characters("a-9\xC3\xA9", slug);
    EXPECT_EQ(slug, "a-9-");
    // The same string receives both results, so it is emptied to keep the first out of the second
    // check.
    slug.clear();
    // An upper-case letter is not lowered to "a" but replaced like other characters outside the
    // slug set.
    map_continuity_slug_characters("A", slug);
    EXPECT_EQ(slug, "-");
    // The owner column is dropped, so a table that has nothing else gives an empty list.
    EXPECT_TRUE(list_legacy_claim_columns({"owner_account_ref"}).empty());
    // The match is on the whole name: owner_account_ref_x only begins like the owner column and is
    // kept. The remaining columns stay in the order given.
    EXPECT_EQ(list_legacy_claim_columns({"id", "owner_account_ref", "owner_account_ref_x"}),
              (std::vector<std::string>{"id", "owner_account_ref_x"}));
    // No columns in means no columns out, without a lone "legacy." entry.
    EXPECT_TRUE(prefix_legacy_claim_columns({}).empty());
    // Order is kept and not sorted, title before id, so the result lines up position by position
    // with the list it was made from.
    EXPECT_EQ(prefix_legacy_claim_columns({"title", "id"}), (std::vector<std::string>{"legacy.title", "legacy.id"}));
}

}  // namespace
}  // namespace orvel
