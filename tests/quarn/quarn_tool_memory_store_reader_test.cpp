/*
 * Runs memory.read against a real test database, from arguments to model output. The agent can
 * read only after a share has been granted, so a test must call share_with_quarn before expecting
 * records. Results then go through the same verifier and JSON conversion as in production use,
 * which ties the store's answer to what those steps demand.
 */
#include <gtest/gtest.h>

#include "memory/memory_record_fixture.h"
#include "memory/memory_store_test_support.h"
#include "memory/store/memory_agent_shares.h"
#include "quarn/tools/quarn_canonical_memory_reader.h"

namespace orvel {
namespace {

// Passed to every read as the current time, so the tests do not depend on the clock. It lies after
// the time at which the share is granted.
constexpr std::string_view kReadAt = "2024-06-10T00:00:00.000Z";

class QuarnToolMemoryStoreReaderTest : public testing::MemoryDatabaseTest {
protected:
    void share_with_quarn() {
        ASSERT_TRUE(update_memory_agent_share(db_, "quarn", testing::owner_memory_principal,
                                              MemoryPolicyMutationRequest{true, {"all"}, 0},
                                              "2024-06-01T00:00:00.000Z"));
    }
    // The short id goes into both the memory id and the event id, so several records made from the
    // one sample do not collide.
    void write(std::string id, std::string title, std::string markdown) {
        auto record = testing::sample_memory_record();
        record.memory_id = "memory.fact." + id;
        record.event_id = "event.memory." + id;
        record.title = std::move(title);
        record.markdown = std::move(markdown);
        record.links = {};
        ASSERT_TRUE(write_memory_record_to_store(db_, std::nullopt, record));
    }
    // A parse error is passed on as the read's own error, so a test sees one result type for both
    // stages.
    Result<CanonicalMemoryReadResult> read(const nlohmann::json& arguments) {
        auto request = parse_memory_read_arguments(arguments);
        if (!request) return fail(request.error());
        return read_canonical_memory_through_store(db_, testing::agent_memory_principal, *request, kReadAt);
    }
};

TEST_F(QuarnToolMemoryStoreReaderTest, AReadAsTheQuarnAgentPassesVerificationAndShowsOnlyTheRecords) {
    share_with_quarn();
    write("a", "Travel plans", "Lisbon in May.");
    write("b", "Travel budget", "Keep it modest.");
    write("c", "Unrelated", "Nothing here.");

    // Two titles contain the term but only one record may be returned, so something has to land in
    // the omitted list checked below.
    const nlohmann::json arguments = {{"query", " travel "}, {"maxResults", 1}};
    auto result = read(arguments);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->scope, "agent");
    EXPECT_EQ(result->agent_id, "quarn");
    EXPECT_EQ(result->query, "travel");
    ASSERT_EQ(result->records.size(), 1u);
    EXPECT_FALSE(result->omitted_memory_ids.empty());
    EXPECT_EQ(result->receipt.action, "memory.retrieve");
    // Parses the same arguments again, because the verifier compares the result with the trimmed
    // query and not with the raw " travel ".
    EXPECT_TRUE(verify_canonical_memory_read_result(*parse_memory_read_arguments(arguments), *result));

    auto output = memory_read_result_to_json(*result);
    ASSERT_TRUE(output) << output.error();
    EXPECT_FALSE(output->contains("receipt"));
    EXPECT_FALSE(output->contains("omittedMemoryIds"));
    EXPECT_TRUE((*output)["records"][0]["memoryId"].get<std::string>().starts_with("memory.fact."));
}

TEST_F(QuarnToolMemoryStoreReaderTest, RefusalsNameTheirCause) {
    // No share is granted in this test. The first refusal still names the principal scope, so that
    // check comes before the lookup of the share; the second request has the right agent and gets
    // as far as the missing share.
    CanonicalMemoryReadRequest other_agent;
    other_agent.query = "travel";
    other_agent.agent_id = "helper";
    EXPECT_EQ(read_canonical_memory_through_store(db_, testing::agent_memory_principal, other_agent, kReadAt).error(),
              "Canonical memory request has the wrong principal scope");
    EXPECT_EQ(read({{"query", "travel"}}).error(),
              "Canonical ORVEL Node memory denied or failed: memory access denied: agent share is missing");
}

}  // namespace
}  // namespace orvel
