// The artifact reading commands and the two account gates, through the dispatcher.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_test_support.h"
#include "artifacts/artifact_store.h"
#include "artifacts/artifact_test_workspace.h"
#include "artifacts/artifact_writes.h"
#include "commands/fake_command_shell.h"

namespace orvel::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kDenied =
    "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations";

class ArtifactReadCommands : public ::testing::Test {
protected:
    CommandReply call(std::string_view name, const json& arguments = json::object()) {
        return harness.call(name, arguments.dump());
    }
    // Stored straight through the store, as a write command would.
    artifacts::ArtifactRecord store_record(const std::string& owner, std::string id, std::string title,
                                           bool tombstone = false, std::string updated_at = {}) {
        auto store = artifacts::open_artifact_store(workspace.root()).value();
        auto record = artifacts::testing::hashed_record(std::move(id), std::move(title), 1, tombstone);
        if (!updated_at.empty()) record.updated_at = std::move(updated_at);
        auto outcome = artifacts::apply_artifact_write(store, {record, std::nullopt, std::nullopt}, owner);
        EXPECT_TRUE(outcome.has_value()) << outcome.error();
        return outcome->record;
    }

    AccountWorkspace workspace;
    CommandHarness harness;
};

TEST_F(ArtifactReadCommands, ARecordIsFoundByItsTrimmedIdForItsOwnerOnly) {
    workspace.sign_in(7);
    const auto mine = store_record("account.7", "doc-1", "Mine");
    const auto gone = store_record("account.7", "doc-2", "Gone", true);
    store_record("account.8", "theirs", "Theirs");

    auto found = call("read_artifact_record", {{"artifactId", "  doc-1 \t"}});
    ASSERT_FALSE(found.is_error) << found.json;
    EXPECT_EQ(found.json, artifacts::ArtifactRecord_write_json(mine));
    EXPECT_EQ(call("read_artifact_record", {{"artifactId", "doc-2"}}).json, artifacts::ArtifactRecord_write_json(gone));
    EXPECT_EQ(call("read_artifact_record", {{"artifactId", "theirs"}}).json, "null");
    EXPECT_EQ(call("read_artifact_record", {{"artifactId", ""}}).json, "null");
}

TEST_F(ArtifactReadCommands, TheSnapshotListsTheAccountsRecordsTombstonesIncluded) {
    workspace.sign_in(7);
    auto empty = call("read_artifact_snapshot");
    ASSERT_FALSE(empty.is_error) << empty.json;
    EXPECT_EQ(empty.json, R"({"records":[],"conflicts":[],"blobs":[],"outbox":[]})");

    store_record("account.7", "b", "Beta", true);
    store_record("account.7", "a", "Alpha");
    store_record("account.8", "c", "Other account");
    auto listed = json::parse(call("read_artifact_snapshot").json);
    ASSERT_EQ(listed["records"].size(), 2u);
    EXPECT_EQ(listed["records"][0]["artifactId"], "a");
    EXPECT_EQ(listed["records"][1]["artifactId"], "b");
    EXPECT_EQ(listed["records"][1]["tombstone"], true);
}

// A page is the newest records first, tombstones included, with the account's
// counts and a way on; walking the pages gives every record once.
TEST_F(ArtifactReadCommands, ThePagedSnapshotWalksTheNewestFirstWithTrueCounts) {
    workspace.sign_in(7);
    for (int i = 0; i < 23; ++i)
        store_record("account.7", "doc-" + std::to_string(100 + i), "Doc " + std::to_string(i), i % 5 == 0,
                     "2024-03-01T00:00:" + std::to_string(10 + i) + ".000Z");
    store_record("account.8", "theirs", "Theirs", false, "2024-09-01T00:00:00.000Z");

    struct Case {
        json page;
        std::vector<std::string> first_last;
        json next_offset;
    };
    const std::vector<Case> cases = {
        {json::object(), {"doc-122", "doc-100"}, nullptr},  // the default page holds all 23
        {{{"limit", 10}}, {"doc-122", "doc-113"}, 10},
        {{{"offset", 20}, {"limit", 10}}, {"doc-102", "doc-100"}, nullptr},
        {{{"offset", 40}}, {}, nullptr},
    };
    for (const auto& c : cases) {
        auto reply = call("read_artifact_snapshot", {{"page", c.page}});
        ASSERT_FALSE(reply.is_error) << reply.json;
        const auto page = json::parse(reply.json);
        EXPECT_EQ(page["total"], 23) << c.page;
        EXPECT_EQ(page["activeCount"], 18) << c.page;
        EXPECT_EQ(page["deletedCount"], 5) << c.page;
        EXPECT_EQ(page["nextOffset"], c.next_offset) << c.page;
        if (c.first_last.empty()) {
            EXPECT_TRUE(page["records"].empty());
            continue;
        }
        EXPECT_EQ(page["records"].front()["artifactId"], c.first_last[0]) << c.page;
        EXPECT_EQ(page["records"].back()["artifactId"], c.first_last[1]) << c.page;
    }
    // Without a page the answer is the whole snapshot, as it always was.
    const auto whole = json::parse(call("read_artifact_snapshot").json);
    EXPECT_EQ(whole.size(), 4u);
    EXPECT_EQ(whole["records"].size(), 23u);
}

TEST_F(ArtifactReadCommands, SignedOutTheHeldLockGateDenies) {
    workspace.sign_out();
    EXPECT_EQ(rejection_text(call("read_artifact_record", {{"artifactId", "a"}})), kDenied);
    EXPECT_EQ(rejection_text(call("read_artifact_snapshot")), kDenied);
}

// The held-lock gate takes the transition lock before it opens anything, so a
// sign-in or sign-out in progress is waited for, never overlapped.
TEST_F(ArtifactReadCommands, AReadWaitsForAnAccountTransitionInProgress) {
    workspace.sign_in(7);
    auto held = lock_account_authority_transition();
    ASSERT_TRUE(held.has_value());
    std::atomic<bool> answered = false;
    auto reader = std::async(std::launch::async, [&] {
        auto reply = call("read_artifact_snapshot");
        answered = true;
        return reply;
    });
    // A read that did not wait for the transition would answer within milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(answered.load());
    // The transition signs out while the read waits: the read then sees no account.
    workspace.sign_out();
    held = std::unexpected(std::string("released"));
    EXPECT_EQ(rejection_text(reader.get()), kDenied);
}

using ArtifactReadCommandsDeathTest = ArtifactReadCommands;

TEST_F(ArtifactReadCommandsDeathTest, BothGatesRefuseAPoisonedTransitionLock) {
    workspace.sign_in(7);
    // In a child process: the poison lasts for the life of the process.
    EXPECT_EXIT(
        {
            try {
                auto guard = lock_account_authority_transition().value();
                throw std::runtime_error("holder failed");
            } catch (const std::runtime_error&) {
            }
            CommandHarness fresh;
            const std::string poisoned = "account authority transition lock is poisoned";
            const bool held = rejection_text(fresh.call("read_artifact_snapshot")) == poisoned;
            const bool captured =
                rejection_text(fresh.call("finalize_artifact_blob", R"({"blobId":"b"})")) == poisoned;
            std::exit(held && captured ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvel::testing
