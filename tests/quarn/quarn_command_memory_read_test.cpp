/*
 * Checks a user's memory read from both ends: which queries and limits the command passes on, and
 * which answers it accepts. Two tests put a scripted port into `context.memory`; it builds a valid
 * answer from the request, records that request, and lets the test spoil the answer through
 * `shape`. The last test puts a real memory session's state in the same place and changes who is
 * signed in between reads, to see which sessions are refused.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/text.h"

#include "memory/memory_command_state.h"
#include "memory/memory_continuity_commands.h"
#include "memory/memory_session_fixture.h"
#include "memory/store/memory_agent_shares.h"
#include "memory/store/memory_record_store.h"
#include "quarn/commands/quarn_memory_read_command.h"
#include "quarn/quarn_command_fixture.h"

namespace orvel {
namespace {

// Canonical memory as a script: answers each request with the result the test shapes.
class ScriptedMemoryPort final : public quarn::QuarnMemoryPort {
public:
    // Runs last, on an otherwise valid answer, so a test can spoil a single field and know what
    // caused the refusal. By default it changes nothing.
    std::function<void(QuarnMemoryReadResult&)> shape = [](QuarnMemoryReadResult&) {};
    // Shows whether a query reached memory at all, and with which limit.
    std::vector<quarn::QuarnMemoryReadRequest> requests;

    Result<QuarnMemoryReadResult> read_canonical_memory(const quarn::QuarnMemoryReadRequest& request) override {
        requests.push_back(request);
        QuarnMemoryReadResult result;
        result.query = request.query;
        result.scope = "agent";
        result.agent_id = "quarn";
        // Returns exactly as many records as requested, so the record count mirrors the limit. The
        // index keeps the ids distinct.
        for (std::uint64_t i = 0; i < request.limit; ++i)
            result.records.push_back({"memory.fact." + std::to_string(i), "fact", "Coffee", "Black, no sugar",
                                      {"drinks"}, std::nullopt, 1, std::string(64, 'a'), "2026-01-01T00:00:00Z"});
        // This action and status are what the command demands of a receipt; changing either one
        // makes it refuse the answer.
        result.receipt = {"memory-receipt.1", "memory.retrieve", "completed", std::nullopt, std::nullopt,
                          nlohmann::json::object(), "2026-01-01T00:00:00Z"};
        result.generated_at = "2026-01-01T00:00:00Z";
        shape(result);
        return result;
    }
};

class QuarnMemoryReadCommand : public testing::QuarnCommandFixture {
protected:
    std::shared_ptr<ScriptedMemoryPort> port = std::make_shared<ScriptedMemoryPort>();
    // The test keeps `port` and the context shares the same object, so changes to `shape` take
    // effect on the next read.
    void SetUp() override { context.memory = std::shared_ptr<quarn::QuarnMemoryPort>(port); }

    Result<QuarnMemoryReadResult> read(std::string query, std::optional<std::uint64_t> max_results = std::nullopt) {
        return quarn::read_quarn_memory(context, {std::move(query), max_results});
    }
};

// A user's read obeys the model's own rules: the query counts characters, a
// numeral of any script is a term, and the limit is clamped.
TEST_F(QuarnMemoryReadCommand, QueryCountsCharactersAndTheLimitIsClamped) {
    struct Case {
        std::string query;
        std::optional<std::uint64_t> max_results;
        // An empty text means the read must succeed and `limit` is compared; for refused queries
        // `limit` is unused and left at 0.
        std::string error;
        std::uint64_t limit;
    };
    // std::string(n, c) can repeat only a single byte, so multi-byte characters need this loop.
    const auto repeated = [](std::string_view character, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += character;
        return text;
    };
    // Without a limit 4 records are requested; 0 is raised to 1, 50 is lowered to 8, and 2 stays
    // 2. Length is counted in characters after trimming: 600 two-byte letters are 1200 bytes and
    // pass, 600 three-byte ones pass even with four spaces around them, and 601 of either fail.
    // "a?" is refused although it contains a letter, so a wildcard anywhere is enough.
    const Case cases[] = {
        {"coffee", std::nullopt, "", 4},
        {"coffee", 0, "", 1},
        {"coffee", 50, "", 8},
        {"  coffee  ", 2, "", 2},
        {std::string(600, 'a'), std::nullopt, "", 4},
        {std::string(601, 'a'), std::nullopt, "memory.read query exceeds 600 characters", 0},
        {repeated("\xC3\xA9", 301), std::nullopt, "", 4},
        {repeated("\xC3\xA9", 600), std::nullopt, "", 4},
        {repeated("\xC3\xA9", 601), std::nullopt, "memory.read query exceeds 600 characters", 0},
        {repeated("\xE2\x82\xAC", 201) + " euro", std::nullopt, "", 4},
        {repeated("\xF0\x9F\x93\x9A", 149) + "abcde", std::nullopt, "", 4},
        {"  " + repeated("\xE6\x97\x85", 600) + "  ", std::nullopt, "", 4},
        {repeated("\xE6\x97\x85", 601), std::nullopt, "memory.read query exceeds 600 characters", 0},
        {"   ", std::nullopt, "memory.read requires a non-empty query", 0},
        {"*", std::nullopt, "memory.read wildcard or empty-term queries are not allowed", 0},
        {"a?", std::nullopt, "memory.read wildcard or empty-term queries are not allowed", 0},
        {"-- !", std::nullopt, "memory.read wildcard or empty-term queries are not allowed", 0},
        {"\xC3\xA9t\xC3\xA9", std::nullopt, "", 4},
        // Arabic-Indic digits one to three: numeric, so a term.
        {"\xD9\xA1\xD9\xA2\xD9\xA3", std::nullopt, "", 4},
    };
    for (const auto& c : cases) {
        // The port is shared by all cases, so the list is emptied to let the counts below speak
        // for one case only.
        port->requests.clear();
        auto result = read(c.query, c.max_results);
        if (!c.error.empty()) {
            EXPECT_EQ(result ? std::string("<read>") : result.error(), c.error) << c.query.substr(0, 20);
            // A refused query must never reach memory, so validation has to come before the port
            // is called.
            EXPECT_TRUE(port->requests.empty());
            continue;
        }
        ASSERT_TRUE(result) << c.query << ": " << result.error();
        ASSERT_EQ(port->requests.size(), 1u);
        EXPECT_EQ(port->requests[0].limit, c.limit) << c.query.substr(0, 20);
        // The port echoes the query it received, so this also shows that the trimmed text was the
        // one sent.
        EXPECT_EQ(result->query, std::string(trim_unicode_whitespace(c.query)));
        EXPECT_EQ(result->records.size(), c.limit);
    }
}

TEST_F(QuarnMemoryReadCommand, WhatCanonicalMemoryAnswersIsChecked) {
    using Shape = std::function<void(QuarnMemoryReadResult&)>;
    // Each shape breaks one thing the command verifies. The duplicated record makes five where the
    // default limit asked for four. The last case breaks nothing and expects an empty text.
    const std::pair<Shape, std::string> cases[] = {
        {[](auto& r) { r.agent_id = "pellion"; }, "Canonical memory returned the wrong principal scope"},
        {[](auto& r) { r.scope = "owner"; }, "Canonical memory returned the wrong principal scope"},
        {[](auto& r) { r.query = "tea"; }, "Canonical memory returned a mismatched query"},
        {[](auto& r) { r.records.push_back(r.records.front()); }, "Canonical memory exceeded the requested record limit"},
        {[](auto& r) { r.receipt.status = "queued"; }, "Canonical memory did not return a completed retrieval receipt"},
        {[](auto& r) { r.receipt.action = "memory.write"; },
         "Canonical memory did not return a completed retrieval receipt"},
        {[](auto& r) { r.records.front().content_hash = "  "; },
         "Canonical memory returned an unsafe record projection"},
        {[](auto& r) { r.records.front().memory_id = " "; }, "Canonical memory returned an unsafe record projection"},
        // The excerpt's limit is 4000 bytes of UTF-8: 2001 two-byte letters are over it.
        {[](auto& r) {
             r.records.front().excerpt.clear();
             for (int i = 0; i < 2001; ++i) r.records.front().excerpt += "\xC3\xA9";
         },
         "Canonical memory returned an unsafe record projection"},
        {[](auto& r) {
             // 2000 two-byte letters are exactly 4000 bytes, so the limit itself is still
             // accepted.
             r.records.front().excerpt.clear();
             for (int i = 0; i < 2000; ++i) r.records.front().excerpt += "\xC3\xA9";
         },
         ""},
    };
    for (const auto& [shape, error] : cases) {
        // Replaces the previous shape, so the faults don't add up from case to case.
        port->shape = shape;
        auto result = read("coffee");
        EXPECT_EQ(result ? std::string("") : result.error(), error);
    }
}

class QuarnMemorySessionPort : public testing::QuarnCommandFixture {};

TEST_F(QuarnMemorySessionPort, ReadsOnlyTheActiveMemorySession) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    // The session and the workspace must belong to the same account, or the first read would be
    // refused for a mismatch.
    ASSERT_EQ(memory.signed_in_ref, workspace.owner());
    {
        auto memory_db = open_memory_database(memory_account_database_path(*memory.state, 42));
        ASSERT_TRUE(memory_db) << memory_db.error();
        const MemoryPrincipal owner{"principal.owner", memory.state->device_id, memory.state->runtime_id, "quarn",
                                    false};
        ASSERT_TRUE(update_memory_agent_share(*memory_db, "quarn", owner, {true, {"all"}, 0}, "2026-01-01T00:00:00.000Z"));
    }
    // The context shares the live session state, so every later sign-in, sign-out or lock change
    // is seen by the next read without setting this again.
    context.memory = memory.state;

    auto read = quarn::read_quarn_memory(context, {"  coffee ", std::nullopt});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->query, "coffee");
    EXPECT_EQ(read->scope, "agent");
    EXPECT_EQ(read->agent_id, "quarn");
    EXPECT_EQ(read->receipt.action, "memory.retrieve");
    // Nothing was stored, and a read that finds nothing still succeeds with a completed receipt.
    EXPECT_TRUE(read->records.empty());

    // Another account's session, no session, and a poisoned memory lock each refuse with the memory layer's text.
    const std::string prefix = "Canonical ORVEL Node memory denied or failed: ";
    // Reads anew at each call, so the result reflects the session as it is at that moment.
    const auto refusal = [&] {
        auto refused = quarn::read_quarn_memory(context, {"coffee", std::nullopt});
        return refused ? std::string("<read>") : refused.error();
    };
    // The workspace still belongs to account 42 while the session is now 43's.
    ASSERT_TRUE(memory.sign_in(43));
    EXPECT_EQ(refusal(), prefix + "memory authorization denied: captured account does not match the active memory session");
    ASSERT_TRUE(memory.sign_out());
    EXPECT_EQ(refusal(), prefix + "memory authorization denied: no active authenticated Vaskerune account");
    // Signing the right account in again leaves the poisoned lock as the only reason for the last
    // refusal.
    ASSERT_TRUE(memory.sign_in(42));
    memory.state->is_poisoned = true;
    EXPECT_EQ(refusal(), prefix + "memory command state lock is poisoned");
}

}  // namespace
}  // namespace orvel
