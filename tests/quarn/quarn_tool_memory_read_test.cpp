/*
 * Follows memory.read through its three pure steps, with no store involved. Arguments become a
 * trimmed and bounded request, a result is checked against that request, and the checked result is
 * turned into the JSON shown to the model. The verifier compares scope, agent, query, record
 * limit, receipt and record fields, so the request must come from the parser for the trimmed query
 * to match. Records the store left out and the receipt stay behind in the last step.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "quarn/tools/quarn_memory_read_tool.h"

namespace orvel {
namespace {

TEST(QuarnToolMemoryRead, ArgumentsBecomeATrimmedBoundedRequest) {
    struct Case {
        nlohmann::json arguments;
        std::string expected;  // the query read, or the error
    };
    // Both strings hold 600 characters, but the second takes 1200 bytes, so together they show
    // that the limit counts characters and not bytes.
    const std::string six_hundred(600, 'q');
    std::string wide_letters;
    for (int i = 0; i < 600; ++i) wide_letters += "\xC3\xA9";
    // Trimming comes before measuring: 600 letters with spaces around them pass, while 300 + 1 +
    // 300 with an inner space makes 601 and fails. Wildcard signs are refused anywhere in the
    // query, and so is a query of punctuation alone, since it holds no term to search for.
    // Non-Latin letters do count as a term.
    const Case cases[] = {
        {nlohmann::json::array({"query"}), "memory.read arguments must be a JSON object"},
        {"text", "memory.read arguments must be a JSON object"},
        {{{"query", "   "}}, "memory.read requires a non-empty query"},
        {{{"query", 42}}, "memory.read requires a non-empty query"},
        {nlohmann::json::object(), "memory.read requires a non-empty query"},
        {{{"query", "  travel plans  "}}, "travel plans"},
        {{{"query", "  " + six_hundred + "  "}}, six_hundred},
        {{{"query", six_hundred.substr(0, 300) + " " + six_hundred.substr(0, 300)}},
         "memory.read query exceeds 600 characters"},
        {{{"query", wide_letters}}, wide_letters},
        {{{"query", wide_letters + "\xC3\xA9"}}, "memory.read query exceeds 600 characters"},
        {{{"query", "50% off"}}, "memory.read wildcard or empty-term queries are not allowed"},
        {{{"query", "what*"}}, "memory.read wildcard or empty-term queries are not allowed"},
        {{{"query", "who?"}}, "memory.read wildcard or empty-term queries are not allowed"},
        {{{"query", "... -- ..."}}, "memory.read wildcard or empty-term queries are not allowed"},
        {{{"query", "\xE6\x97\x85\xE8\xA1\x8C"}}, "\xE6\x97\x85\xE8\xA1\x8C"},
    };
    for (const auto& c : cases) {
        auto request = parse_memory_read_arguments(c.arguments);
        EXPECT_EQ(request ? request->query : request.error(), c.expected) << c.arguments.dump().substr(0, 60);
        if (request) {
            // Scope and agent are filled in by the parser; none of the arguments here name them.
            EXPECT_EQ(request->scope, "agent");
            EXPECT_EQ(request->agent_id, "quarn");
        }
    }

    struct Limit {
        nlohmann::json value;
        std::uint64_t expected;
    };
    // Whole numbers are clamped to 1 through 8, so 0 gives 1 and 9 gives 8. Values that are not
    // non-negative integers (-1, 2.5, the string "3", null) fall back to the default of 4.
    const Limit limits[] = {{0, 1}, {8, 8}, {9, 8}, {-1, 4}, {2.5, 4}, {"3", 4}, {nullptr, 4}};
    for (const auto& l : limits)
        EXPECT_EQ(parse_memory_read_arguments({{"query", "plans"}, {"maxResults", l.value}})->max_results, l.expected)
            << l.value;
    EXPECT_EQ(parse_memory_read_arguments({{"query", "plans"}})->max_results, 4u);
    // The typed entry point applies the same rules as the JSON one: trimming, the cap of 8 and the
    // wildcard refusal.
    EXPECT_EQ(build_memory_read_arguments("  plans ", std::nullopt)->query, "plans");
    EXPECT_EQ(build_memory_read_arguments("plans", 20)->max_results, 8u);
    EXPECT_EQ(build_memory_read_arguments("%", 2).error(),
              "memory.read wildcard or empty-term queries are not allowed");
}

// Builds a result that passes verification for the query "plans" as long as the request allows at
// least that many records. Tests break one part of it at a time.
CanonicalMemoryReadResult good_result(std::size_t records) {
    CanonicalMemoryReadResult result;
    result.query = "plans";
    result.scope = "agent";
    result.agent_id = "quarn";
    for (std::size_t i = 0; i < records; ++i)
        result.records.push_back({"mem-" + std::to_string(i),
                                  "fact",
                                  "Title",
                                  "excerpt",
                                  {"t"},
                                  std::nullopt,
                                  2,
                                  "hash",
                                  "2026-01-01T00:00:00.000Z"});
    // Present on purpose, so the output test has an omitted id that must not show up.
    result.omitted_memory_ids = {"mem-hidden"};
    result.receipt.receipt_id = "receipt-1";
    result.receipt.action = "memory.retrieve";
    result.receipt.status = "completed";
    result.generated_at = "2026-01-02T00:00:00.000Z";
    return result;
}

TEST(QuarnToolMemoryRead, ResultsAreVerifiedInOrderBeforeTheyReachTheModel) {
    const auto request = *parse_memory_read_arguments({{"query", " plans "}, {"maxResults", 2}});
    // Finding nothing is a valid answer, and two records exactly fill the limit of 2.
    EXPECT_TRUE(verify_canonical_memory_read_result(request, good_result(0)));
    EXPECT_TRUE(verify_canonical_memory_read_result(request, good_result(2)));

    using Breaker = void (*)(CanonicalMemoryReadResult&);
    struct Case {
        Breaker breaker;
        const char* error;
    };
    // The query must match the trimmed request exactly, in case and in trailing space. The row
    // that breaks both the receipt action and a content hash expects the receipt error, which pins
    // that the receipt is checked before the records. Whitespace alone counts as an empty hash.
    const Case cases[] = {
        {[](auto& r) { r.scope = "owner"; }, "Canonical memory returned the wrong principal scope"},
        {[](auto& r) { r.agent_id = "other"; }, "Canonical memory returned the wrong principal scope"},
        {[](auto& r) { r.query = "Plans"; }, "Canonical memory returned a mismatched query"},
        {[](auto& r) { r.query = "plans "; }, "Canonical memory returned a mismatched query"},
        {[](auto& r) { r.records.push_back(r.records[0]); }, "Canonical memory exceeded the requested record limit"},
        {[](auto& r) {
             r.receipt.action = "memory.write";
             r.records[0].content_hash = " ";
         },
         "Canonical memory did not return a completed retrieval receipt"},
        {[](auto& r) { r.receipt.status = "failed"; }, "Canonical memory did not return a completed retrieval receipt"},
        {[](auto& r) { r.records[1].excerpt = std::string(4001, 'x'); },
         "Canonical memory returned an unsafe record projection"},
        {[](auto& r) { r.records[0].content_hash = "\t"; }, "Canonical memory returned an unsafe record projection"},
        {[](auto& r) { r.records[0].memory_id = ""; }, "Canonical memory returned an unsafe record projection"},
    };
    for (const auto& c : cases) {
        // A fresh result for each row keeps one row's damage out of the next.
        auto result = good_result(2);
        c.breaker(result);
        auto verified = verify_canonical_memory_read_result(request, result);
        ASSERT_FALSE(verified) << c.error;
        EXPECT_EQ(verified.error(), c.error);
    }
    // 4000 bytes is the longest excerpt allowed; the table above refuses 4001.
    auto edge = good_result(2);
    edge.records[0].excerpt = std::string(4000, 'x');
    EXPECT_TRUE(verify_canonical_memory_read_result(request, edge));
}

TEST(QuarnToolMemoryRead, TheOutputNeverCarriesTheReceiptOrTheOmittedIds) {
    auto output = memory_read_result_to_json(good_result(1));
    ASSERT_TRUE(output) << output.error();
    // Comparing the whole string makes any extra key a failure, not just the known ones. Keys come
    // out in alphabetical order, and a record without a project shows null instead of dropping the
    // key.
    EXPECT_EQ(to_compact_json(*output),
              R"({"agentId":"quarn","generatedAt":"2026-01-02T00:00:00.000Z","query":"plans","records":[)"
              R"({"contentHash":"hash","excerpt":"excerpt","kind":"fact","memoryId":"mem-0","projectId":null,)"
              R"("revision":2,"tags":["t"],"title":"Title","updatedAt":"2026-01-01T00:00:00.000Z"}],"scope":"agent"})");
}

}  // namespace
}  // namespace orvel
