/*
 * Follows an operator's memory mutation from its parsed form through an active session to the
 * stored record. The fixture signs in account 42 before each test, since both writing and claiming
 * depend on the signed-in account. Callers pass the time in, which lets the tests compare stamps
 * exactly. The last test covers claiming legacy memory, where the answer depends first on whether
 * a workspace database exists and then on who is signed in.
 */
#include "memory/session/operator_memory_write.h"

#include <gtest/gtest.h>

#include <regex>

#include "memory/session/memory_command_bodies.h"
#include "memory/store/memory_command_inputs.h"
#include "memory/store/memory_record_store.h"
#include "memory_session_fixture.h"

namespace orvel {
namespace {

// Builds the mutation by parsing a JSON value, so it passes the same deserializer as a real
// command body. Without a memory_id it asks for a new record and needs expected_revision 0; an
// edit names the revision it was based on.
MemoryRecordMutation operator_mutation(std::optional<std::string> memory_id, std::int64_t expected_revision,
                                       std::string classification = "standard") {
    return MemoryRecordMutation_deserialize_value(
               testing::standard_memory_mutation("Water the plants", std::move(memory_id), expected_revision,
                                                 std::move(classification)))
        .value();
}

class OperatorMemoryWrite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(memory_.sign_in(42)); }
    // The callback moves the captured mutation into the call, so it can serve a single run only. A
    // refused write comes back as the error of the Result.
    Result<MemoryWriteOutcome> write(MemoryRecordMutation mutation, std::string_view now) {
        return with_active_memory_session(*memory_.state, [&](ActiveMemorySession& session) {
            return apply_memory_record_mutation(session, std::move(mutation), now);
        });
    }
    testing::MemorySessionFixture memory_;
};

TEST_F(OperatorMemoryWrite, RevisionRulesComeFirst) {
    struct Case {
        std::optional<std::string> memory_id;
        std::int64_t expected_revision;
        std::string_view error;
    };
    // The second case breaks both rules, as -1 is negative and also not 0 for a new record. The
    // negative message must win, which fixes the order of the checks.
    const Case cases[] = {
        {"memory.task.kept", -1, "memory expectedRevision cannot be negative"},
        {std::nullopt, -1, "memory expectedRevision cannot be negative"},
        {std::nullopt, 3, "new memory must use expectedRevision 0"},
    };
    for (const auto& c : cases) {
        const auto outcome = write(operator_mutation(c.memory_id, c.expected_revision), "2026-05-23T10:11:12.345Z");
        ASSERT_FALSE(outcome) << c.expected_revision;
        EXPECT_EQ(outcome.error(), c.error);
    }
    // A refused write must leave nothing behind, so the store is still empty after all three
    // cases.
    EXPECT_TRUE(read_memory_records(*memory_.state, true).value().empty());
}

TEST_F(OperatorMemoryWrite, ANewRecordIsStampedForTheOwner) {
    const auto outcome = write(operator_mutation(std::nullopt, 0), "2026-05-23T10:11:12.345Z").value();
    ASSERT_TRUE(outcome.applied);
    const auto& record = outcome.record;
    // regex_match must cover the whole id, so exactly 32 lowercase hex digits follow the prefix.
    // The digits differ from run to run, hence a pattern instead of a fixed value.
    EXPECT_TRUE(std::regex_match(record.memory_id, std::regex("memory\\.task\\.[0-9a-f]{32}"))) << record.memory_id;
    EXPECT_TRUE(std::regex_match(record.event_id, std::regex("event\\.memory\\.[0-9a-f]{32}"))) << record.event_id;
    EXPECT_EQ(record.revision, 1);
    // The clock takes the passed time, a counter of 1 for the first revision and the device of the
    // session.
    EXPECT_EQ(record.hlc, (HybridLogicalClock{"2026-05-23T10:11:12.345Z", 1, "device.desk"}));
    EXPECT_EQ(record.provenance, (MemoryProvenance{"orvel_desktop_operator", "account.42", "quarn", "device.desk",
                                                   "2026-05-23T10:11:12.345Z", {}}));
    EXPECT_EQ(record.origin_device_id, "device.desk");
    EXPECT_EQ(record.created_at, "2026-05-23T10:11:12.345Z");

    // An edit keeps the creation time, stamps the update time and names the next revision.
    const auto edited = write(operator_mutation(record.memory_id, 1), "2026-05-24T08:00:00.000Z").value();
    // The edit passed expected revision 1, the revision just stored, and so becomes revision 2.
    ASSERT_TRUE(edited.applied);
    EXPECT_EQ(edited.record.revision, 2);
    EXPECT_EQ(edited.record.created_at, "2026-05-23T10:11:12.345Z");
    EXPECT_EQ(edited.record.updated_at, "2026-05-24T08:00:00.000Z");
    // An event id belongs to one write, not to the record, so the edit gets a new one.
    EXPECT_NE(edited.record.event_id, record.event_id);
}

TEST_F(OperatorMemoryWrite, SensitiveContentIsSealed) {
    const auto outcome = write(operator_mutation(std::nullopt, 0, "sensitive"), "2026-05-23T10:11:12.345Z").value();
    ASSERT_TRUE(outcome.applied);
    // Reads the record straight from the store, without the step that recovers sealed fields.
    const auto stored = with_active_memory_session(*memory_.state, [&](ActiveMemorySession& session) {
                            return read_memory_record_by_id(session.store, outcome.record.memory_id);
                        }).value();
    ASSERT_TRUE(stored);
    // The plain title column holds only a placeholder; the real title comes back through
    // read_sensitive_memory_fields below.
    EXPECT_EQ(stored->title, "Protected memory");
    EXPECT_EQ(read_sensitive_memory_fields(*memory_.state, outcome.record.memory_id).value().title,
              "Water the plants");
}

TEST_F(OperatorMemoryWrite, TheLegacyClaimChecksTheAccountOnlyWhenThereIsAWorkspaceDatabase) {
    // No workspace database, or a folder in its place: nothing to claim.
    EXPECT_TRUE(claim_legacy_memory_for_account(*memory_.state, "account.5"));
    // A folder now sits at the database path. The claim still succeeds for account.5, although
    // account 42 is signed in, because the account is not compared at this stage.
    std::filesystem::create_directories(memory_.state->database_path);
    EXPECT_TRUE(claim_legacy_memory_for_account(*memory_.state, "account.5"));
    std::filesystem::remove(memory_.state->database_path);

    // This puts a real database at the path, which is why the folder had to be removed first. From
    // here on the same claim for account.5 is refused.
    ASSERT_TRUE(open_memory_database(memory_.state->database_path));
    EXPECT_EQ(claim_legacy_memory_for_account(*memory_.state, "account.5").error(),
              "memory authorization denied: captured account does not match the active memory session");
    EXPECT_TRUE(claim_legacy_memory_for_account(*memory_.state, "account.42"));
    // After signing out even the account that just passed is refused, with a different message:
    // there is no session left to compare it with.
    ASSERT_TRUE(memory_.sign_out());
    EXPECT_EQ(claim_legacy_memory_for_account(*memory_.state, "account.42").error(),
              "memory authorization denied: no active authenticated Vaskerune account");
}

}  // namespace
}  // namespace orvel
