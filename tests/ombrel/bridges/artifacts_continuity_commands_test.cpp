// The five artifact commands that queue their change for the phone, through
// the dispatcher on a signed-in workspace.
#include <gtest/gtest.h>

#include "account/account_test_support.h"
#include "artifacts/artifact_store.h"
#include "artifacts/artifact_writes.h"
#include "artifacts_continuity_fixture.h"
#include "commands/fake_command_shell.h"
#include "core/json.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"

namespace orvel {
namespace {

using artifacts::ArtifactRecord;
using testing::artifact_record;
using testing::CommandHarness;
using testing::rejection_text;

// Commands go in through `harness_`, and their effects are read back from the workspace's database
// and artifact store, so a test compares what a command answered with what it really left behind.
// `workspace_` is declared first, so it is built before the harness and destroyed after it.
class ArtifactContinuityCommands : public ::testing::Test {
protected:
    // The account number fixes the owner: account.42 is what the records, the store lookups and
    // the stream id in these tests use.
    void SetUp() override {
        workspace_.sign_in(42);
        workspace_.copy_continuity_data_keys_to(workspace_.credentials());
    }

    // Both expectations are always sent, as null when the caller gives none. The tests here pass
    // only a revision: 0 for a record that is not stored yet, otherwise the revision they claim to
    // have seen.
    static std::string request(const ArtifactRecord& record, std::optional<std::int64_t> expected_revision,
                               std::optional<std::string> expected_hash = std::nullopt) {
        nlohmann::json request{{"record", artifacts::ArtifactRecord_to_json_value(record)},
                               {"expectedRevision", nullptr},
                               {"expectedContentHash", nullptr}};
        if (expected_revision) request["expectedRevision"] = *expected_revision;
        if (expected_hash) request["expectedContentHash"] = *expected_hash;
        return nlohmann::json{{"request", request}}.dump();
    }

    // Use this only for calls that should succeed; refusals go through rejection_text. The reply
    // is parsed into ordered JSON so that a test can check the order of its members. The check is
    // an EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
    nlohmann::ordered_json answer(std::string_view name, std::string arguments) {
        const auto reply = harness_.call(name, std::move(arguments));
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        return parse_json_strict_ordered(reply.json).value_or(nlohmann::ordered_json());
    }

    // Every call reads the outbox again under the account authority of that moment, so this needs
    // a signed-in workspace. A failed read is reported and gives an empty list, which then also
    // fails the size checks that follow.
    std::vector<artifacts::ArtifactOutboxReceipt> receipts() {
        ContinuityDataKeyStore data_keys(platform::credential_store());
        auto read = read_artifact_outbox_receipts(workspace_.db(), data_keys,
                                                  require_account_authority(workspace_.db()).value());
        EXPECT_TRUE(read) << read.error();
        return read.value_or(std::vector<artifacts::ArtifactOutboxReceipt>{});
    }

    // Opens the store afresh from the workspace root, so the answer is what was written there and
    // not something a command still holds. An artifact that is not stored gives an empty optional.
    std::optional<ArtifactRecord> stored(const std::string& id) {
        auto store = artifacts::open_artifact_store(workspace_.root()).value();
        return artifacts::load_artifact_record(store, id, std::string("account.42")).value();
    }

    std::int64_t count(std::string_view sql) { return workspace_.db().query_scalar<std::int64_t>(sql).value(); }

    testing::AccountWorkspace workspace_;
    CommandHarness harness_;
};

// Both commands store the record and queue its event. write_artifact_record answers with the bare
// write result, while mutate_artifact_record puts that result under `write` and the receipt under
// `sync`.
TEST_F(ArtifactContinuityCommands, WriteAndMutateDoTheSameWorkOnlyMutateAnswersTheReceipt) {
    const auto record = artifact_record("doc.one");
    const auto written = answer("write_artifact_record", request(record, 0));
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    // The whole key list is compared, in order, so a `sync` member slipping into this answer would
    // fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"applied", "idempotent", "conflictId", "record"}));
    EXPECT_EQ(written["applied"], true);
    EXPECT_EQ(written["record"]["ownerAccountRef"], "account.42");
    // Fatal, because the next line indexes the first receipt.
    ASSERT_EQ(receipts().size(), 1u);
    const auto first = receipts()[0];
    EXPECT_EQ(first.status, "queued");
    EXPECT_EQ(first.event_type, "folvane.upserted");

    // The same request again: a repeat in the store, the first receipt from the outbox.
    const auto mutated = answer("mutate_artifact_record", request(record, 1));
    EXPECT_EQ(mutated["write"]["idempotent"], true);
    EXPECT_EQ(mutated["sync"]["receiptId"], first.receipt_id);
    EXPECT_EQ(mutated["sync"]["eventId"], first.event_id);
    // The repeat found the receipt that was already there and added none.
    EXPECT_EQ(receipts().size(), 1u);

    // Changing the title makes the old hash wrong, so the copy is hashed again after its last
    // change. Its revision is 2 and the request expects 1, the stored revision, so it applies as a
    // normal next step.
    auto next = record;
    next.title = "Renamed";
    next.revision = 2;
    next = testing::rehashed(next);
    const auto renamed = answer("mutate_artifact_record", request(next, 1));
    EXPECT_EQ(renamed["write"]["applied"], true);
    EXPECT_EQ(renamed["sync"]["revision"], 2);
    EXPECT_EQ(renamed["sync"]["status"], "queued");
    EXPECT_EQ(receipts().size(), 2u);
    // Three requests leave two ledger rows, one for each change that was applied; the repeat in
    // the middle left none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE stream_id = "
                    "'stream.orvel.artifacts.account.42'"),
              2);
}

TEST_F(ArtifactContinuityCommands, AConflictThatAppliedNothingQueuesNothingAndResolvingQueuesTheResult) {
    const auto record = artifact_record("doc.one");
    answer("write_artifact_record", request(record, 0));
    // The hash is right, so the only thing wrong with this record is the revision its request
    // expects.
    auto stale = record;
    stale.title = "From an old copy";
    stale.revision = 2;
    stale = testing::rehashed(stale);
    // Expects revision 5 where 1 is stored.
    const auto conflicted = answer("mutate_artifact_record", request(stale, 5));
    EXPECT_EQ(conflicted["write"]["applied"], false);
    // Fatal, because the id is read as a string below, and that would throw on null.
    ASSERT_TRUE(conflicted["write"]["conflictId"].is_string());
    EXPECT_TRUE(conflicted["sync"].is_null());
    EXPECT_EQ(receipts().size(), 1u);

    // The id is sent with spaces around it and is still found, so the command trims it before the
    // lookup.
    const auto conflict_id = conflicted["write"]["conflictId"].get<std::string>();
    const auto resolved = answer(
        "resolve_artifact_conflict",
        nlohmann::json{{"input", {{"conflictId", "  " + conflict_id + " "}, {"resolution", "keepCurrent"}}}}.dump());
    EXPECT_EQ(resolved["write"]["applied"], true);
    EXPECT_EQ(resolved["write"]["idempotent"], false);
    EXPECT_TRUE(resolved["write"]["conflictId"].is_null());
    // keepCurrent leaves the stored title in place, yet the resolution counts as an applied write
    // and is queued like any other change. The receipt carries the revision of the resulting
    // record.
    EXPECT_EQ(resolved["write"]["record"]["title"], record.title);
    EXPECT_EQ(resolved["sync"]["artifactId"], "doc.one");
    EXPECT_EQ(resolved["sync"]["revision"], resolved["write"]["record"]["revision"]);
    EXPECT_EQ(receipts().size(), 2u);
    // A conflict can be resolved once. Asking again is an error, not an idempotent repeat as with
    // an equal write.
    EXPECT_EQ(rejection_text(harness_.call(
                  "resolve_artifact_conflict",
                  nlohmann::json{{"input", {{"conflictId", conflict_id}, {"resolution", "keepCurrent"}}}}.dump())),
              "artifact conflict has already been resolved");
}

// The command without `and_queue` in its name queues its tombstone too; the two differ only in
// whether the answer shows the receipt.
TEST_F(ArtifactContinuityCommands, TombstonesQueueTheirTombstoneOnlyOneAnswersIt) {
    answer("write_artifact_record", request(artifact_record("doc.one"), 0));
    answer("write_artifact_record", request(artifact_record("doc.two"), 0));
    const auto gone = answer("tombstone_artifact_and_queue", R"({"artifactId":"doc.one","expectedRevision":1})");
    EXPECT_EQ(gone["write"]["applied"], true);
    EXPECT_EQ(gone["write"]["record"]["tombstone"], true);
    EXPECT_EQ(gone["sync"]["eventType"], "document.tombstoned");
    // The tombstone is a revision of its own: 1 was stored and expected, so 2 is written and
    // queued.
    EXPECT_EQ(gone["sync"]["revision"], 2);
    const auto plain = answer("tombstone_artifact_record", R"({"artifactId":"doc.two","expectedRevision":1})");
    EXPECT_EQ(plain["applied"], true);
    EXPECT_FALSE(plain.contains("sync"));
    // Two writes and two tombstones make four receipts, so the plain command queued its event
    // although its answer has no `sync`.
    EXPECT_EQ(receipts().size(), 4u);
    // The first receipt is a tombstone although both upserts were queued earlier, so the list does
    // not start with the oldest.
    EXPECT_EQ(receipts()[0].event_type, "document.tombstoned");

    // A negative revision is refused while the arguments are read, before any artifact is looked
    // up; the error names the argument and the command.
    EXPECT_EQ(rejection_text(harness_.call("tombstone_artifact_record", R"({"artifactId":"doc.two","expectedRevision":-1})")),
              "invalid args `expectedRevision` for command `tombstone_artifact_record`: invalid value: integer `-1`, "
              "expected an unsigned integer");
    EXPECT_EQ(rejection_text(harness_.call("tombstone_artifact_record", R"({"artifactId":"doc.none","expectedRevision":1})")),
              "artifact was not found for the active account");
    EXPECT_EQ(receipts().size(), 4u);
}

// The outbox is read before the artifact is written. Otherwise a change could be stored with no
// event queued for it.
TEST_F(ArtifactContinuityCommands, AnUnreadableOutboxRefusesTheChangeBeforeTheStoreIsTouched) {
    answer("write_artifact_record", request(artifact_record("doc.one"), 0));
    // Every outbox row now names a device other than this one, which breaks the binding that is
    // checked on reading.
    ASSERT_TRUE(workspace_.db().execute(
        "UPDATE ombrel_continuity_receipts SET device_id = 'device.other' WHERE kind = 'desktop-artifact-outbox'"));
    // The damaged row belongs to doc.one, but a change to doc.two is refused as well: one
    // unreadable row blocks the whole outbox.
    const auto refused = harness_.call("mutate_artifact_record", request(artifact_record("doc.two"), 0));
    EXPECT_EQ(rejection_text(refused), "continuity_data_unavailable: protected artifact outbox device binding failed");
    EXPECT_FALSE(stored("doc.two"));
    EXPECT_EQ(rejection_text(harness_.call("tombstone_artifact_and_queue", R"({"artifactId":"doc.one","expectedRevision":1})")),
              "continuity_data_unavailable: protected artifact outbox device binding failed");
    EXPECT_FALSE(stored("doc.one")->tombstone);
}

// The identity row stays in the database and only the signing key it refers to is removed. The
// command must notice this before it writes the artifact.
TEST_F(ArtifactContinuityCommands, AMissingSigningKeyRefusesTheChangeBeforeTheStoreIsTouched) {
    answer("write_artifact_record", request(artifact_record("doc.one"), 0));
    const auto identity = read_installation_identity(workspace_.db()).value();
    ASSERT_TRUE(identity);
    ASSERT_TRUE(workspace_.credentials().remove(kInstallationSigningKeyService, identity->keyring_account));
    const auto refused = harness_.call("write_artifact_record", request(artifact_record("doc.two"), 0));
    ASSERT_TRUE(refused.is_error) << refused.json;
    // Only the code at the front is fixed by the test; the text after it may vary.
    EXPECT_TRUE(rejection_text(refused).starts_with("identity_repair_required: ")) << rejection_text(refused);
    EXPECT_FALSE(stored("doc.two"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 1);
}

TEST_F(ArtifactContinuityCommands, SignedOutEveryCommandIsDeniedAndNothingIsStored) {
    workspace_.sign_out();
    // doc.one was never stored, yet the tombstone calls answer with the missing account and not
    // with a missing artifact. The account check therefore comes before any lookup, for every
    // command in the list.
    const std::pair<const char*, std::string> calls[] = {
        {"write_artifact_record", request(artifact_record("doc.one"), 0)},
        {"mutate_artifact_record", request(artifact_record("doc.one"), 0)},
        {"tombstone_artifact_record", R"({"artifactId":"doc.one","expectedRevision":1})"},
        {"tombstone_artifact_and_queue", R"({"artifactId":"doc.one","expectedRevision":1})"},
        {"resolve_artifact_conflict", R"({"input":{"conflictId":"conflict.artifact.x","resolution":"keepCurrent"}})"},
    };
    for (const auto& [name, arguments] : calls)
        EXPECT_EQ(rejection_text(harness_.call(name, arguments)),
                  "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations")
            << name;
    // The receipts are counted for all kinds, not just the outbox, so a refused command may leave
    // no row of any sort in that table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_receipts"), 0);
}

}  // namespace
}  // namespace orvel
