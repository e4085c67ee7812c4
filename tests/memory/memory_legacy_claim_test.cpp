#include "memory/store/memory_legacy_claim.h"

#include <gtest/gtest.h>

#include "fixtures/temp_folder.h"
#include "memory/store/memory_record_store.h"
#include "memory_record_fixture.h"

namespace orvel {
namespace {

MemoryRecord legacy_record(std::string id) {
    auto record = testing::sample_memory_record();
    record.memory_id = "memory.fact." + id;
    record.event_id = "event.memory." + id;
    return record;
}

class LegacyMemoryClaim : public ::testing::Test {
protected:
    void SetUp() override {
        // The shared workspace database of an older installation, signed in as account 42.
        {
            auto raw = db::Connection::open(folder_.path() / "legacy.db").value();
            ASSERT_TRUE(raw.execute("CREATE TABLE account_state (id TEXT PRIMARY KEY, account_id INTEGER, "
                                    "signed_in INTEGER NOT NULL); INSERT INTO account_state VALUES ('default', 42, 1)"));
        }
        legacy_ = open_memory_database(folder_.path() / "legacy.db").value();
        account_ = open_memory_database(folder_.path() / "accounts" / "account.42" / "orvel.db").value();
        ASSERT_TRUE(legacy_.execute("UPDATE memory_legacy_claim_state SET status = 'pending'"));
        auto tombstoned = legacy_record("c");
        tombstoned.tombstone = true;
        auto odd_source = legacy_record("b");
        odd_source.provenance.source_kind = "Runtime Import";
        for (const auto& record : {legacy_record("a"), odd_source, tombstoned, legacy_record("d"),
                                   legacy_record("e"), legacy_record("f")})
            ASSERT_TRUE(write_memory_record_to_store(legacy_, std::nullopt, record));
        ASSERT_TRUE(legacy_.execute("UPDATE memory_records SET field_classification = 'sensitive' "
                                    "WHERE memory_id IN ('memory.fact.d', 'memory.fact.e')"));
        // A record the account's store refuses: it must not hold the claim open.
        ASSERT_TRUE(legacy_.execute("UPDATE memory_records SET title = 'password=hunter2' "
                                    "WHERE memory_id = 'memory.fact.f'"));
    }
    std::string claim_status() {
        return legacy_.query_scalar<std::string>("SELECT status FROM memory_legacy_claim_state").value();
    }

    testing::TempFolder folder_;
    db::Connection legacy_;
    db::Connection account_;
};

TEST_F(LegacyMemoryClaim, ClaimsStandardRecordsOnceAndCompletes) {
    auto plan = prepare_memory_legacy_claim(legacy_, "account.42");
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->records.size(), 3u);
    EXPECT_EQ(plan->retained_private_count, 3);
    EXPECT_EQ(claim_status(), "importing");
    const auto& odd = plan->records[1];
    EXPECT_EQ(odd.provenance.source_kind, "legacy_desktop_authenticated_claim");
    EXPECT_EQ(odd.provenance.source_id, "account.42");
    EXPECT_TRUE(std::ranges::any_of(odd.provenance.evidence_refs,
                                    [](const std::string& r) { return r.starts_with("legacy.source-kind.sha256:"); }));
    EXPECT_TRUE(odd.event_id.starts_with("event.memory.legacy-claim."));

    // Interrupted after one record: the next run rebuilds the same plan and finishes.
    ASSERT_TRUE(write_memory_record_to_store(account_, std::nullopt, plan->records[0]));
    auto status = claim_legacy_memory_into_store(legacy_, account_, "account.42");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(claim_status(), "complete");
    EXPECT_EQ(select_memory_records(account_, true).value().size(), 3u);
    EXPECT_EQ(legacy_.query_scalar<std::string>("SELECT standard_record_count || '/' || retained_private_count || '/' "
                                                "|| receipt_hash FROM memory_legacy_claim_state").value(),
              "3/3/" + plan->receipt_hash);
    // Settled afterwards; an identical completion is accepted, another is not.
    EXPECT_TRUE(claim_legacy_memory_into_store(legacy_, account_, "account.42"));
    EXPECT_TRUE(complete_memory_legacy_claim(legacy_, "account.42", 3, 3, plan->receipt_hash));
    EXPECT_EQ(complete_memory_legacy_claim(legacy_, "account.42", 3, 3, std::string(64, '0')).error(),
              "memory legacy claim completion did not match its authenticated receipt");
}

TEST_F(LegacyMemoryClaim, AccountGates) {
    EXPECT_EQ(prepare_memory_legacy_claim(legacy_, "account.042").error(),
              "memory legacy claim requires canonical account authority");
    EXPECT_EQ(prepare_memory_legacy_claim(legacy_, "account.7").error(),
              "memory legacy claim remains pending: the pre-upgrade durable account does not match the authenticated "
              "account");
    EXPECT_EQ(claim_status(), "pending");
    ASSERT_TRUE(legacy_.execute("UPDATE memory_legacy_claim_state SET claimable_account_ref = 'account.7', "
                                "claimed_account_ref = 'account.42'"));
    EXPECT_EQ(prepare_memory_legacy_claim(legacy_, "account.7").error(),
              "memory legacy claim is permanently bound to another account");
    ASSERT_TRUE(legacy_.execute("UPDATE memory_legacy_claim_state SET status = 'repair_required'"));
    EXPECT_EQ(prepare_memory_legacy_claim(legacy_, "account.42").error(),
              "memory legacy claim remains pending: the pre-upgrade durable account does not match the authenticated "
              "account");
    ASSERT_TRUE(legacy_.execute("UPDATE memory_legacy_claim_state SET claimable_account_ref = 'account.42'"));
    EXPECT_EQ(prepare_memory_legacy_claim(legacy_, "account.42").error(), "memory legacy claim requires explicit repair");
    ASSERT_TRUE(legacy_.execute("UPDATE memory_legacy_claim_state SET status = 'no_data'"));
    EXPECT_TRUE(prepare_memory_legacy_claim(legacy_, "account.9").value().settled);
}

TEST(LegacyMemoryClaimHash, RebindAndHashAreDeterministic) {
    const auto record = legacy_record("a");
    EXPECT_EQ(rebind_legacy_memory_record(record, "account.42").event_id,
              rebind_legacy_memory_record(record, "account.42").event_id);
    EXPECT_NE(rebind_legacy_memory_record(record, "account.42").event_id,
              rebind_legacy_memory_record(record, "account.43").event_id);
    auto rebound = rebind_legacy_memory_record(record, "account.42");
    const auto hash = compute_memory_legacy_claim_receipt_hash("account.42", {rebound});
    EXPECT_EQ(hash.size(), 64u);
    rebound.revision = 2;
    EXPECT_NE(compute_memory_legacy_claim_receipt_hash("account.42", {rebound}), hash);
    EXPECT_NE(compute_memory_legacy_claim_receipt_hash("account.42", {}), hash);
    // Byte layout checked against an independent SHA-256 of the same bytes.
    EXPECT_EQ(compute_memory_legacy_claim_receipt_hash("account.42", {}),
              "eb3729b8716a5ae625fa3fb6f6c68c547b0c887ce0e2282b9cef3e6c5e72f496");
    MemoryRecord tiny;
    tiny.memory_id = "m.a";
    tiny.event_id = "e.b";
    tiny.revision = -2;
    EXPECT_EQ(compute_memory_legacy_claim_receipt_hash("account.42", {tiny}),
              "6842080599292a7b6f75e5f7d7eff4a668e3f6ce889fb13f60cf282b39f64416");
}

}  // namespace
}  // namespace orvel
