/*
 * Tests how an owner shares memory with an agent and what the agent can then retrieve. The sharing
 * tests update the policy of one agent under a revision check and read back the share and its
 * receipt. The retrieval tests build on that fixture: they enable the share, store a few records
 * and check ranking, limits, receipts and refusals. The remaining tests call the receipt,
 * principal and record view checks directly, without a database.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "memory/store/memory_agent_shares.h"
#include "memory/store/memory_record_view.h"
#include "memory/store/memory_retrieval.h"
#include "memory/store/memory_store_rows.h"
#include "memory_record_fixture.h"
#include "memory_store_test_support.h"

namespace orvel {
namespace {


class MemorySharing : public testing::MemoryDatabaseTest {
protected:
    // Updates the share as the owner. `expected` must equal the revision stored now, which counts
    // as 0 while there is no share, and an accepted update raises it by one, so calls within a
    // test have to pass 0, 1, 2 in turn.
    Result<MemoryAgentShare> update(bool enabled, std::vector<std::string> scopes, std::int64_t expected,
                                    std::string at = "2024-06-01T00:00:00.000Z") {
        return update_memory_agent_share(db_, "quarn", testing::owner_memory_principal,
                                         MemoryPolicyMutationRequest{enabled, std::move(scopes), expected}, at);
    }
};

TEST_F(MemorySharing, RevisionFlowAndReceipt) {
    auto first = update(true, {"all"}, 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->policy_revision, 1);
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT scopes_json FROM memory_agent_shares").value(), R"(["all"])");
    // Reads a single value, so it has to run while the first update's receipt is the only one with
    // this action.
    const auto receipt = db_.query_scalar<std::string>(
        "SELECT proof_json FROM memory_receipts WHERE action = 'memory.policy.update'").value();
    EXPECT_EQ(receipt, R"({"policyRevision":1,"sharingEnabled":true,"updatedByDeviceId":"device.desk",)"
                       R"("updatedByPrincipalId":"principal.owner"})");
    // A second update that still expects 0 is stale, because the first moved the revision to 1.
    // The next call succeeds with 1, so a refusal does not advance the revision.
    EXPECT_EQ(update(true, {"all"}, 0).error(), "memory policy revision mismatch: expected 0, current 1");
    // Scopes are trimmed, blank ones dropped and the rest sorted: the three values given here
    // become "all" and "project:alpha".
    auto second = update(true, {"  project:alpha  ", "", "all"}, 1, "2024-06-02T00:00:00.000Z");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->scopes, (std::vector<std::string>{"all", "project:alpha"}));
    // A disabled share keeps no scopes, and the malformed one passed here is discarded rather than
    // refused.
    auto off = update(false, {"not a scope"}, 2, "2024-06-03T00:00:00.000Z");
    ASSERT_TRUE(off) << off.error();
    EXPECT_TRUE(off->scopes.empty());
    // Three updates were accepted, so the revision is 3; the refused one in between is not
    // counted.
    EXPECT_EQ(load_memory_agent_share(db_, "quarn").value()->policy_revision, 3);
}

TEST_F(MemorySharing, RefusalsChangeNothing) {
    struct Case {
        std::optional<MemoryPrincipal> principal;
        MemoryPolicyMutationRequest request;
        const char* error;
    };
    // The refused updates store nothing, so every case starts from revision 0 and their order does
    // not matter. Duplicates are found after trimming, so "all" and " all" clash, while a list of
    // blanks counts as having no scope. Letter case matters, as "ALL" and "kind:Fact" show.
    // "memory:ab" gets past the scope form and fails on its identifier instead.
    const Case cases[] = {
        {testing::agent_memory_principal, {true, {"all"}, 0}, "memory authorization denied: owner principal is required"},
        {testing::owner_memory_principal, {true, {"all"}, -1}, "memory policy expectedRevision cannot be negative"},
        {testing::owner_memory_principal, {true, {"all"}, 1}, "memory policy revision mismatch: expected 1, current 0"},
        {testing::owner_memory_principal, {true, {"all", " all"}, 0}, "scope values must be unique"},
        {testing::owner_memory_principal, {true, {"", "   "}, 0}, "enabled memory sharing requires at least one scope"},
        {testing::owner_memory_principal, {true, {"kind:Fact"}, 0}, "invalid memory policy scope: kind:Fact"},
        {testing::owner_memory_principal, {true, {"ALL"}, 0}, "invalid memory policy scope: ALL"},
        {testing::owner_memory_principal, {true, {"memory:ab"}, 0}, "policy.scope is not a continuity contract identifier"},
    };
    for (const auto& c : cases) {
        auto updated = update_memory_agent_share(db_, "quarn", c.principal, c.request, "2024-06-01T00:00:00.000Z");
        ASSERT_FALSE(updated) << c.error;
        EXPECT_EQ(updated.error(), c.error);
    }
    EXPECT_EQ(count("memory_agent_shares") + count("memory_receipts"), 0);
    // A zero offset means the same instant as Z, yet this spelling is refused. Only the first 15
    // characters, the length of "share.updatedAt", are compared, so the rest of the message is
    // free to change.
    EXPECT_EQ(update_memory_agent_share(db_, "quarn", testing::owner_memory_principal, {true, {"all"}, 0}, "2024-06-01T00:00:00+00:00")
                  .error()
                  .substr(0, 15),
              "share.updatedAt");
}

TEST_F(MemorySharing, AgentShareCheck) {
    // A missing share and a disabled one give different errors, so this must come before the
    // update below creates the row. The owner is refused for not being an agent while the share is
    // still missing, so the principal is checked before the share.
    EXPECT_EQ(require_enabled_agent_share(db_, testing::agent_memory_principal).error(), "memory access denied: agent share is missing");
    EXPECT_EQ(require_enabled_agent_share(db_, testing::owner_memory_principal).error(),
              "memory access denied: authenticated agent is required");
    ASSERT_TRUE(update(false, {}, 0));
    EXPECT_EQ(require_enabled_agent_share(db_, testing::agent_memory_principal).error(), "memory access denied: agent share is disabled");
}

// The markdown and links are emptied so that they add nothing to a score. The short id goes into
// both the memory id and the event id, which keeps the records from colliding.
MemoryRecord retrievable(std::string id, std::string title, std::string updated_at,
                         std::vector<std::string> tags = {}) {
    auto record = testing::sample_memory_record();
    record.memory_id = "memory.fact." + id;
    record.event_id = "event.memory." + id;
    record.title = std::move(title);
    record.markdown = "";
    record.tags = std::move(tags);
    record.links = {};
    record.updated_at = std::move(updated_at);
    return record;
}

class MemoryRetrieval : public MemorySharing {
protected:
    void SetUp() override {
        MemorySharing::SetUp();
        // Retrieval refuses an agent whose share is missing or disabled, so this comes before
        // anything else. It leaves the policy at revision 1, which the test that later disables
        // the share relies on.
        ASSERT_TRUE(update(true, {"all"}, 0));
        // The records "a" and "d" have the same update time, so only their ids can decide the
        // order between them.
        for (auto record : {retrievable("a", "Alpha plan", "2024-05-02T00:00:00Z", {"alpha"}),
                            retrievable("b", "Beta", "2024-05-03T00:00:00Z"),
                            retrievable("c", "Gamma alpha", "2024-05-04T00:00:00Z"),
                            retrievable("d", "Delta", "2024-05-02T00:00:00Z")})
            ASSERT_TRUE(write_memory_record_to_store(db_, std::nullopt, record));
        // This one is the newest and has "Alpha" in its title, so it would appear in the results
        // if suppressed records were not left out.
        auto suppressed = retrievable("e", "Alpha suppressed", "2024-05-05T00:00:00Z");
        suppressed.assertion_state = MemoryAssertionState::suppressed;
        ASSERT_TRUE(write_memory_record_to_store(db_, std::nullopt, suppressed));
    }
    // The time is fixed by default, so two calls with the same arguments are the same retrieval
    // down to the millisecond. Tests that want separate receipts pass different times.
    Result<MemoryRetrievalBundle> retrieve(std::string query, std::uint64_t limit,
                                           std::string at = "2024-06-10T00:00:00.000Z") {
        MemoryRetrievalRequest request;
        request.query = std::move(query);
        request.scope = MemoryScope::agent;
        request.limit = limit;
        return retrieve_canonical_memory_bundle(db_, testing::agent_memory_principal, request, at);
    }
    static std::vector<std::string> ids(const MemoryRetrievalBundle& bundle) {
        std::vector<std::string> out;
        for (const auto& r : bundle.records) out.push_back(r.memory_id);
        return out;
    }
};

TEST_F(MemoryRetrieval, RanksByScoreThenNewestThenIdAndClampsTheLimit) {
    // The query repeats one word in two letter cases, and the scores noted below count it once.
    auto ranked = retrieve("ALPHA alpha", 10);
    ASSERT_TRUE(ranked) << ranked.error();
    // a: title (4) + tag (3) = 7; c: title only = 4; suppressed e never.
    EXPECT_EQ(ids(*ranked), (std::vector<std::string>{"memory.fact.a", "memory.fact.c"}));

    // A blank query filters nothing out, and a limit of 0 is raised to 1. With no scores to tell
    // them apart, the order is by date: "c" on 4 May, "b" on 3 May, then "a" before "d" by id for
    // 2 May. The first is returned and the other three are listed as omitted, in that same order.
    auto everything = retrieve("   ", 0, "2024-06-10T00:00:01.000Z");
    ASSERT_TRUE(everything);
    EXPECT_EQ(ids(*everything), std::vector<std::string>{"memory.fact.c"});
    EXPECT_EQ(everything->omitted_memory_ids,
              (std::vector<std::string>{"memory.fact.b", "memory.fact.a", "memory.fact.d"}));
    EXPECT_EQ(everything->receipt.proof["recordCount"], 1);
    EXPECT_EQ(everything->receipt.proof["omittedCount"], 3);

    // The limit of 1000 comes down to 100, still more than the four records that can be retrieved,
    // so none is omitted.
    auto capped = retrieve("", 1000, "2024-06-10T00:00:02.000Z");
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->records.size(), 4u);
    EXPECT_EQ(clamp_memory_retrieval_limit(1000), 100u);
    EXPECT_EQ(clamp_memory_retrieval_limit(0), 1u);
}

// Two identical retrievals in one millisecond derive one receipt id; the second
// must still answer, with the stored receipt.
TEST_F(MemoryRetrieval, RepeatedRetrievalInOneMillisecondSucceeds) {
    auto first = retrieve("alpha", 10);
    ASSERT_TRUE(first) << first.error();
    auto second = retrieve("alpha", 10);
    ASSERT_TRUE(second) << second.error();
    // The whole receipts are compared, so the second answer carries the stored receipt and not a
    // new one that merely shares its id. The count below confirms that only one row was written.
    EXPECT_EQ(second->receipt, first->receipt);
    EXPECT_EQ(ids(*second), ids(*first));
    EXPECT_EQ(db_.query_scalar<std::int64_t>("SELECT count(*) FROM memory_receipts WHERE action = 'memory.retrieve'")
                  .value(), 1);
}

TEST_F(MemoryRetrieval, RefusalsWriteNoReceipt) {
    MemoryRetrievalRequest bad_tag;
    bad_tag.tags = {std::string(61, 'x')};
    EXPECT_EQ(retrieve_canonical_memory_bundle(db_, testing::agent_memory_principal, bad_tag, "2024-06-10T00:00:00.000Z").error(),
              "retrieval tags violate continuity v1 limits");
    // The request carries an empty tag as well, but the project id is what gets reported.
    MemoryRetrievalRequest bad_project;
    bad_project.project_ids = {"Project"};
    bad_project.tags = {""};
    EXPECT_EQ(retrieve_canonical_memory_bundle(db_, testing::agent_memory_principal, bad_project, "2024-06-10T00:00:00.000Z").error(),
              "retrieval.projectId is not a continuity contract identifier");
    EXPECT_EQ(retrieve_canonical_memory_bundle(db_, testing::owner_memory_principal, {}, "2024-06-10T00:00:00.000Z").error(),
              "memory access denied: authenticated agent is required");
    // The share stays enabled up to here, so the refusals above come from the requests and the
    // principal. The expected revision is 1 because SetUp made one update.
    ASSERT_TRUE(update(false, {}, 1, "2024-06-09T00:00:00.000Z"));
    EXPECT_EQ(retrieve("alpha", 10).error(), "memory access denied: agent share is disabled");
    // The count is limited to the retrieval action because the policy updates have written
    // receipts of their own to this table.
    EXPECT_EQ(db_.query_scalar<std::int64_t>("SELECT count(*) FROM memory_receipts WHERE action = 'memory.retrieve'")
                  .value(), 0);
}

TEST(MemoryReceiptProof, WithheldUnlessRuntimeGeneratedStandardAndClean) {
    MemoryReceipt receipt;
    receipt.proof = {{"eventId", "event.one"}};
    const nlohmann::json withheld{{"reason", "unclassified_legacy_receipt"}, {"redacted", true}};
    // The proof passes through only when all three conditions hold; each later call breaks one of
    // them: the origin, then the flag, then the content of the proof.
    EXPECT_EQ(project_memory_receipt_proof(receipt, "runtime_generated", false).proof, receipt.proof);
    EXPECT_EQ(project_memory_receipt_proof(receipt, "legacy_unclassified", false).proof, withheld);
    EXPECT_EQ(project_memory_receipt_proof(receipt, "runtime_generated", true).proof, withheld);
    // The origin and flag are the accepted ones again, so the token-like text inside the proof is
    // the only reason to withhold it.
    receipt.proof = {{"note", "Bearer abcdefghijklmnopqrstuvwxyz0123456789"}};
    EXPECT_EQ(project_memory_receipt_proof(receipt, "runtime_generated", false).proof, withheld);
}

TEST(MemoryPrincipalChecks, IdentifierAndRoleFailures) {
    // Each principal is a valid one with a single identifier spoiled, so it would pass the role
    // check and the error is about the identifier. The owner check reports the bare field name,
    // the agent check puts "principal." before it.
    auto upper = testing::owner_memory_principal;
    upper.principal_id = "Principal.owner";
    EXPECT_EQ(require_memory_owner_principal(upper).error(), "principalId is not a continuity contract identifier");
    auto runtime = testing::agent_memory_principal;
    runtime.runtime_id = "x";
    EXPECT_EQ(require_authenticated_memory_agent(runtime).error(),
              "principal.runtimeId is not a continuity contract identifier");
    EXPECT_EQ(require_authenticated_memory_agent(std::nullopt).error(),
              "memory access denied: authenticated agent is absent");
}

TEST(MemoryRecordView, ProtectedAndQuarantinedForms) {
    auto sensitive = testing::sample_memory_record();
    sensitive.field_classification = MemoryFieldClassification::sensitive;
    // This title together with an empty markdown is the placeholder form that the view recognises
    // as a sealed record.
    sensitive.title = "Protected memory";
    sensitive.markdown = "";
    const auto shown = project_memory_record_view(sensitive);
    EXPECT_EQ(shown.data, (nlohmann::json{{"classification", "sensitive"}, {"protected", true}}));
    EXPECT_EQ(shown.provenance.source_kind, "memory_protected");
    // The capture time in the view is the record's creation time, because the provenance shown is
    // a substitute for the record's own.
    EXPECT_EQ(shown.provenance.captured_at, sensitive.created_at);
    // A sensitive record with any other title is not the known placeholder, so the view replaces
    // the title instead of showing text that may never have been sealed.
    sensitive.title = "Something else";
    EXPECT_EQ(project_memory_record_view(sensitive).title, "Quarantined legacy memory");
    // A standard record comes through the view unchanged in every compared field, so callers can
    // apply it without checking the classification first.
    const auto standard = testing::sample_memory_record();
    EXPECT_EQ(project_memory_record_view(standard), standard);
}

}  // namespace
}  // namespace orvel
