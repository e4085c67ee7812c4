/*
 * Follows vault metadata between two paired devices, from the wire form to the stored rows. The
 * plain tests feed a valid sample, changed in one place or two, to the projection and event checks
 * and compare the exact code that comes back. The workspace tests export local rows into a
 * projection, and apply projections or pushed events from the phone to a database that holds a
 * trusted device and a session. An event has its payload checked, is bound to its envelope and
 * sender, and is applied under a request id whose receipt answers a repeat.
 */
#include "vault/vault_sync_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "vault/vault_entry_operations.h"
#include "vault/vault_snapshot.h"
#include "vault/vault_sync_apply.h"
#include "vault/vault_sync_events.h"
#include "vault/vault_sync_export.h"
#include "vault_test_support.h"

namespace orvel {
namespace {

// The paired device in these tests. Rows inserted by SQL and the deliveries spell the same id out,
// so a change here has to be made there as well.
constexpr std::string_view kPhone = "phone.device.0001";

// Starts from an entry that passes every rule, so that a case which changes one field gets the
// answer for that field. The two optional ids, grant and authorization receipt, stay unset, and
// the apply tests set their own revision and label.
VaultSyncMetadataEntry sample_entry(std::string entry_id = "vault.entry.remote-1") {
    VaultSyncMetadataEntry e;
    e.vault_id = "vault.account.42";
    e.entry_id = std::move(entry_id);
    e.metadata_kind = "api-key";
    e.label = "Phone key";
    e.status = "active";
    e.redacted = true;
    e.provider = "openai";
    e.key_kind = "api-key";
    e.priority = 0;
    e.selection_role = "standard";
    e.health_state = "healthy";
    e.capabilities = {"chat", "tools"};
    e.quota_state = "available";
    e.owner_account_ref = "account.42";
    e.owner_device_id = std::string(kPhone);
    e.availability = {"this-device", "trusted-mobile"};
    e.sync_policy = "mobile-only";
    e.revision = 1;
    e.updated_at = "2026-02-01T10:00:00.000Z";
    return e;
}

VaultSyncProjection sample_projection() {
    VaultSyncProjection p;
    p.account_ref = "account.42";
    p.source_device_id = std::string(kPhone);
    p.entries = {sample_entry()};
    // The tombstone names another entry than the one above, because one id in both lists is
    // refused as a conflict.
    p.tombstones = {{"vault.entry.gone-1", "openai", 2, "2026-02-01T11:00:00.000Z"}};
    p.generated_at = "2026-02-01T12:00:00.000Z";
    return p;
}

using Mutation = std::function<void(VaultSyncProjection&)>;

TEST(VaultSyncRecords, EachRuleAnswersItsCodeInOrder) {
    // The change is captured by value, so the mutation that is returned does not depend on the
    // argument, which is gone by the time the case runs.
    auto entry = [](std::function<void(VaultSyncMetadataEntry&)> change) {
        return Mutation([change](VaultSyncProjection& p) { change(p.entries[0]); });
    };
    auto tombstone = [](std::function<void(VaultSyncTombstone&)> change) {
        return Mutation([change](VaultSyncProjection& p) { change(p.tombstones[0]); });
    };
    struct Case {
        std::string name;
        Mutation mutate;
        std::string code;
    };
    // Some rows break two rules and so fix the order as well. The 1001 copies of one entry also
    // repeat its id, yet the size code answers, so the size is checked before the duplicates. A
    // provider can fail in two ways: nobody is unknown, while OpenAI is recognised but not in its
    // canonical form. The grant row expects the message of an identifier check, not a vault code.
    const std::vector<Case> cases = {
        {"account", [](auto& p) { p.account_ref = "account.43"; }, "vault_sync_account_ref_mismatch"},
        {"device", [](auto& p) { p.source_device_id = "short"; }, "vault_device_id_invalid"},
        {"generated", [](auto& p) { p.generated_at = "yesterday"; }, "vault_timestamp_invalid"},
        {"1001 entries", [](auto& p) { p.entries.resize(1001, p.entries[0]); }, "vault_sync_batch_too_large"},
        {"1001 tombstones", [](auto& p) { p.tombstones.resize(1001, p.tombstones[0]); }, "vault_sync_batch_too_large"},
        {"entry id", entry([](auto& e) { e.entry_id = "vault.entry."; }), "vault_sync_entry_id_invalid"},
        {"entry twice", [](auto& p) { p.entries.push_back(p.entries[0]); }, "vault_sync_duplicate_entry_id"},
        {"authority", entry([](auto& e) { e.redacted = false; }), "vault_sync_metadata_authority_invalid"},
        {"owner device", entry([](auto& e) { e.owner_device_id = "other.device.1"; }),
         "vault_sync_metadata_authority_invalid"},
        {"grant", entry([](auto& e) { e.grant_id = "Grant"; }), "Continuity vaultGrantId is not a contract identifier"},
        {"secret transfer", entry([](auto& e) { e.authorization_receipt_id = "r"; }),
         "vault_sync_secret_transfer_not_authorized"},
        {"unknown provider", entry([](auto& e) { e.provider = "nobody"; }), "vault_provider_unknown_choose_provider"},
        {"provider case", entry([](auto& e) { e.provider = "OpenAI"; }), "vault_sync_provider_not_canonical"},
        {"label", entry([](auto& e) { e.label = "   "; }), "vault_friendly_label_invalid_or_secret_shaped"},
        {"enum", entry([](auto& e) { e.quota_state = "plenty"; }), "vault_sync_metadata_enum_invalid"},
        {"priority low", entry([](auto& e) { e.priority = -1; }), "vault_priority_invalid"},
        {"priority high", entry([](auto& e) { e.priority = 10001; }), "vault_priority_invalid"},
        {"revision", entry([](auto& e) { e.revision = 0; }), "vault_sync_revision_invalid"},
        {"updated", entry([](auto& e) { e.updated_at = "now"; }), "vault_timestamp_invalid"},
        {"33 capabilities", entry([](auto& e) { e.capabilities.assign(33, "chat"); }), "vault_capabilities_invalid"},
        {"capability text", entry([](auto& e) { e.capabilities = {"chat!"}; }), "vault_capability_invalid"},
        {"capability twice", entry([](auto& e) {
             e.capabilities = {"chat", "chat"};
         }),
         "vault_sync_provider_capability_mismatch"},
        {"foreign capability", entry([](auto& e) { e.capabilities = {"memory"}; }),
         "vault_sync_provider_capability_mismatch"},
        {"availability empty", entry([](auto& e) { e.availability.clear(); }), "vault_sync_availability_invalid"},
        {"availability twice", entry([](auto& e) {
             e.availability = {"this-device", "this-device"};
         }),
         "vault_sync_availability_invalid"},
        {"policy", entry([](auto& e) { e.sync_policy = "shared-metadata"; }), "vault_sync_policy_invalid"},
        {"expired default", entry([](auto& e) {
             e.selection_role = "default";
             e.status = "expired";
         }),
         "vault_sync_default_must_be_active"},
        {"two defaults",
         [](auto& p) {
             p.entries[0].selection_role = "default";
             // Copied after the role is set, so both entries are defaults. The copy then gets an
             // id of its own, or the duplicate rule could answer instead.
             p.entries.push_back(p.entries[0]);
             p.entries[1].entry_id = "vault.entry.remote-2";
         },
         "vault_sync_multiple_defaults"},
        {"tombstone id", tombstone([](auto& t) { t.entry_id = "entry"; }), "vault_sync_entry_id_invalid"},
        {"tombstone twice", [](auto& p) { p.tombstones.push_back(p.tombstones[0]); },
         "vault_sync_duplicate_tombstone_id"},
        {"entry and tombstone", tombstone([](auto& t) { t.entry_id = "vault.entry.remote-1"; }),
         "vault_sync_entry_and_tombstone_conflict"},
        {"tombstone provider", tombstone([](auto& t) { t.provider_id = "OpenAI"; }), "vault_sync_tombstone_invalid"},
        {"tombstone revision", tombstone([](auto& t) { t.revision = 0; }), "vault_sync_tombstone_invalid"},
        {"deleted at", tombstone([](auto& t) { t.deleted_at = "later"; }), "vault_timestamp_invalid"},
        // Two faults at once: the earlier rule answers.
        {"label before priority", entry([](auto& e) {
             e.label = "";
             e.priority = -5;
         }),
         "vault_friendly_label_invalid_or_secret_shaped"},
        {"size before entries",
         [](auto& p) {
             // The id is spoilt after the copies are made, so the list is too long and its first
             // entry is invalid. The size code answers, which shows that the length is judged
             // before the entry ids.
             p.entries.resize(1001, p.entries[0]);
             p.entries[0].entry_id = "x";
         },
         "vault_sync_batch_too_large"},
    };
    // The unchanged sample has to pass first. If it did not, the cases below could fail for a
    // reason that has nothing to do with their change.
    ASSERT_TRUE(validate_vault_sync_projection(sample_projection(), "account.42").has_value());
    for (const auto& c : cases) {
        auto projection = sample_projection();
        c.mutate(projection);
        const auto checked = validate_vault_sync_projection(projection, "account.42");
        EXPECT_EQ(checked ? "ok" : checked.error(), c.code) << c.name;
    }
    // 1000 entries of distinct ids are within the size rule.
    auto thousand = sample_projection();
    thousand.tombstones.clear();
    thousand.entries.clear();
    // The ids run from n0 to n999. Copies of one entry would stop at the duplicate rule and say
    // nothing about the size. With 1001 refused above, this puts the limit at exactly 1000.
    for (int i = 0; i < 1000; ++i) thousand.entries.push_back(sample_entry("vault.entry.n" + std::to_string(i)));
    EXPECT_TRUE(validate_vault_sync_projection(thousand, "account.42").has_value());
    // A 160-byte label arriving from a paired device is within its rule.
    auto long_label = sample_projection();
    long_label.entries[0].label = std::string(80, 'a') + " " + std::string(79, 'b');
    EXPECT_TRUE(validate_vault_sync_projection(long_label, "account.42").has_value());
}

// The reader the pushed vault events go through.
TEST(VaultSyncRecords, TheEntryReaderSkipsUnknownKeysAndNeedsEveryRequiredOne) {
    const auto object = VaultSyncMetadataEntry_serialize(sample_entry());
    // Unset optional fields are left out of the object; they are not written as null.
    EXPECT_FALSE(object.contains("grantId") || object.contains("authorizationReceiptId"));
    auto read = VaultSyncMetadataEntry_deserialize_value_object(object);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(VaultSyncMetadataEntry_serialize(*read), object);
    EXPECT_FALSE(read->grant_id || read->authorization_receipt_id);

    auto with_extra = object;
    // The reader ignores a key it does not know, so an entry from a newer peer can still be read.
    // Strictness about extra members sits in validate_vault_event_payload, which refuses them in
    // event data.
    with_extra["futureField"] = {{"nested", true}};
    EXPECT_TRUE(VaultSyncMetadataEntry_deserialize_value_object(with_extra).has_value());

    auto missing = object;
    missing.erase("vaultId");
    const auto refused = VaultSyncMetadataEntry_deserialize_value_object(missing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("missing field `vaultId`")) << refused.error();

    const auto projection = sample_projection();
    EXPECT_TRUE(
        VaultSyncProjection_serialize(projection).starts_with(R"({"accountRef":"account.42","sourceDeviceId")"));
}

TEST(VaultSyncRecords, TheProjectionTextKeepsDeclarationOrderAndLeavesOutAbsentGrants) {
    struct Case {
        std::optional<std::string> grant;
        std::optional<std::string> authorization;
        std::string_view around_entry_id;  // what follows "entryId":"...",
        std::string_view before_revision;   // what precedes "revision":
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, R"("metadataKind":)", R"("secretSyncAuthorized":false,)"},
        {"grant.one", std::nullopt, R"("grantId":"grant.one","metadataKind":)", R"("secretSyncAuthorized":false,)"},
        {std::nullopt, "receipt.one", R"("metadataKind":)", R"("authorizationReceiptId":"receipt.one",)"},
    };
    for (const auto& c : cases) {
        auto projection = sample_projection();
        projection.entries[0].grant_id = c.grant;
        projection.entries[0].authorization_receipt_id = c.authorization;
        const auto text = VaultSyncProjection_serialize(projection);
        // The id is joined with its closing quote and comma, so the search succeeds only if the
        // expected key follows it directly.
        const auto entry_id = "\"entryId\":\"" + projection.entries[0].entry_id + "\",";
        EXPECT_NE(text.find(entry_id + std::string(c.around_entry_id)), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(c.before_revision) + "\"revision\":"), std::string::npos) << text;
        EXPECT_EQ(text.find("null"), std::string::npos) << text;
        // Keys in order: the projection's, its one entry's, then its one tombstone's.
        std::vector<std::string> keys;
        // Finds the keys in the raw text, where their order can be seen. A quote followed by a
        // colon ends a key, and the quote before it starts one. In {"label": the match is at 7 and
        // the opening quote at 1, so five characters from 2 are taken: label. This holds while no
        // value contains a quote followed by a colon.
        for (std::size_t at = 0; (at = text.find("\":", at)) != std::string::npos; ++at)
            keys.push_back(text.substr(text.rfind('"', at - 1) + 1, at - text.rfind('"', at - 1) - 1));
        std::vector<std::string> expected = {"accountRef", "sourceDeviceId", "entries", "vaultId", "entryId"};
        if (c.grant) expected.push_back("grantId");
        for (const auto* key : {"metadataKind", "label", "status", "redacted", "provider", "keyKind", "priority",
                                "selectionRole", "healthState", "capabilities", "quotaState", "ownerAccountRef",
                                "ownerDeviceId", "availability", "syncPolicy", "secretSyncAuthorized"})
            expected.push_back(key);
        if (c.authorization) expected.push_back("authorizationReceiptId");
        expected.insert(expected.end(), {"revision", "updatedAt"});
        expected.insert(expected.end(), {"tombstones", "entryId", "providerId", "revision", "deletedAt", "generatedAt"});
        EXPECT_EQ(keys, expected) << text;
    }
}

// Payloads and envelopes as a paired device would push them.
nlohmann::json upsert_payload(const VaultSyncMetadataEntry& entry = sample_entry()) {
    auto data = VaultSyncMetadataEntry_serialize(entry);
    // An event has its revision in the envelope, so the data must not hold one; the check refuses
    // a payload that does.
    data.erase("revision");
    return {{"domain", "vault.metadata"},
            {"eventType", "vault.metadata.upserted"},
            {"entityId", entry.entry_id},
            {"data", data}};
}

nlohmann::json tombstone_payload(std::string entry_id = "vault.entry.remote-1") {
    // The values are matched to the fields by position, so the order here has to follow the
    // struct. The last one, the deletion time, is a day earlier than the envelope's time below,
    // which lets a test tell which of them was used.
    VaultContinuityTombstoneData d{"vault.account.42",
                                   entry_id,
                                   "revocation",
                                   "Deleted openai credential",
                                   "deleted",
                                   true,
                                   "openai",
                                   "account.42",
                                   std::string(kPhone),
                                   false,
                                   "2026-02-02T00:00:00.000Z"};
    return {{"domain", "vault.metadata"},
            {"eventType", "vault.metadata.tombstoned"},
            {"entityId", entry_id},
            {"data", VaultContinuityTombstoneData_serialize(d)}};
}

ContinuityEventEnvelope envelope_of(const nlohmann::json& payload, std::int64_t revision, bool tombstone,
                                    std::string event_id = "event.phone.vault.1") {
    ContinuityEventEnvelope e;
    e.event_id = std::move(event_id);
    // The envelope repeats the ids of the payload, so the two agree unless a test changes one of
    // them. The payload has to hold all four members: reading an absent key of a const json object
    // with brackets is undefined.
    e.entity_id = payload["entityId"];
    e.revision = revision;
    e.tombstone = tombstone;
    e.occurred_at = "2026-02-03T00:00:00.000Z";
    e.origin = {"account.42", "orvel-mobile", std::string(kPhone), "runtime.phone"};
    e.payload = {payload["domain"], payload["eventType"], payload["entityId"], payload["data"]};
    return e;
}

TEST(VaultSyncEvents, PayloadChecksAndEnvelopeBinding) {
    using Edit = std::function<void(nlohmann::json&)>;
    struct Case {
        std::string name;
        nlohmann::json base;
        Edit edit;
        std::string code;
    };
    // A payload has exactly four members, and what its data may hold depends on the event type.
    // Data is refused both when a member is added and when a required one is gone. An index event
    // has its own shape: its entity id equals its vault id and its data has five members. The two
    // index rows build the whole payload and edit nothing. The label of spaces gets past the scan
    // for secret-shaped text and is stopped by the label rule.
    const std::vector<Case> cases = {
        {"fifth member", upsert_payload(), [](auto& p) { p["revision"] = 1; },
         "vault_sync_event_payload_shape_invalid"},
        {"domain", upsert_payload(), [](auto& p) { p["domain"] = "memory"; }, "vault_sync_event_domain_invalid"},
        {"type missing", upsert_payload(), [](auto& p) { p["eventType"] = 1; }, "vault_sync_event_type_missing"},
        {"entity missing", upsert_payload(), [](auto& p) { p["entityId"] = nullptr; },
         "vault_sync_event_entity_id_missing"},
        {"data", upsert_payload(), [](auto& p) { p["data"] = "x"; }, "vault_sync_event_data_invalid"},
        {"secret-shaped label", upsert_payload(), [](auto& p) { p["data"]["label"] = "sk-proj-abcdefghijklmnop1234"; },
         "vault_sync_event_public_string_secret_shaped"},
        {"entity form", upsert_payload(), [](auto& p) { p["entityId"] = "x"; }, "vault_sync_entry_id_invalid"},
        {"type", upsert_payload(), [](auto& p) { p["eventType"] = "vault.metadata.moved"; },
         "vault_sync_event_type_invalid"},
        {"revision in data", upsert_payload(), [](auto& p) { p["data"]["revision"] = 1; },
         "vault_sync_event_metadata_shape_invalid"},
        {"unknown member", upsert_payload(), [](auto& p) { p["data"]["note"] = "hi"; },
         "vault_sync_event_metadata_shape_invalid"},
        {"owner missing", upsert_payload(), [](auto& p) { p["data"].erase("ownerAccountRef"); },
         "vault_sync_event_metadata_shape_invalid"},
        {"entity mismatch", upsert_payload(), [](auto& p) { p["entityId"] = "vault.entry.other"; },
         "vault_sync_event_entity_id_mismatch"},
        {"secret transfer", upsert_payload(), [](auto& p) { p["data"]["secretSyncAuthorized"] = true; },
         "vault_sync_secret_transfer_not_authorized"},
        {"upsert deletes", upsert_payload(), [](auto& p) { p["data"]["status"] = "deleted"; },
         "vault_sync_upsert_cannot_delete"},
        {"spaces label", upsert_payload(), [](auto& p) { p["data"]["label"] = "   "; },
         "vault_friendly_label_invalid_or_secret_shaped"},
        {"tombstone member", tombstone_payload(), [](auto& p) { p["data"]["note"] = "x"; },
         "vault_sync_tombstone_event_shape_invalid"},
        {"tombstone vault", tombstone_payload(), [](auto& p) { p["data"]["vaultId"] = "vault.account.7"; },
         "vault_sync_tombstone_event_invalid"},
        {"tombstone provider", tombstone_payload(), [](auto& p) { p["data"]["provider"] = "OpenAI"; },
         "vault_sync_provider_not_canonical"},
        {"tombstone spaces label", tombstone_payload(), [](auto& p) { p["data"]["label"] = " "; },
         "vault_friendly_label_invalid_or_secret_shaped"},
        {"index sixth member",
         {{"domain", "vault.metadata"},
          {"eventType", "vault.metadata.upserted"},
          {"entityId", "vault.index.main"},
          {"data",
           {{"vaultId", "vault.index.main"},
            {"metadataKind", "index"},
            {"label", "Main"},
            {"status", "active"},
            {"redacted", true},
            {"extra", 1}}}},
         [](auto&) {},
         "vault_sync_index_event_invalid"},
        {"index capital",
         {{"domain", "vault.metadata"},
          {"eventType", "vault.metadata.upserted"},
          {"entityId", "vault.Index"},
          {"data",
           {{"vaultId", "vault.Index"},
            {"metadataKind", "index"},
            {"label", "Main"},
            {"status", "active"},
            {"redacted", true}}}},
         [](auto&) {},
         "Continuity vaultIndexId is not a contract identifier"},
    };
    EXPECT_TRUE(validate_vault_event_payload(upsert_payload()).has_value());
    EXPECT_TRUE(validate_vault_event_payload(tombstone_payload()).has_value());
    for (const auto& c : cases) {
        auto payload = c.base;
        c.edit(payload);
        const auto checked = validate_vault_event_payload(payload);
        EXPECT_EQ(checked ? "ok" : checked.error(), c.code) << c.name;
    }

    // Bound to the envelope and the sender.
    auto upsert = envelope_of(upsert_payload(), 5, false);
    auto batch = build_vault_event_batch(upsert, "account.42", kPhone);
    // Two layers: the outer value is missing on an error, the inner one when the event belongs to
    // another domain.
    ASSERT_TRUE(batch.has_value() && batch->has_value()) << (batch ? "none" : batch.error());
    // The 5 can only be the envelope's: the sample entry has revision 1, and the payload had it
    // removed. The batch's time is the envelope's as well.
    EXPECT_EQ((*batch)->entries.at(0).revision, 5);
    EXPECT_EQ((*batch)->generated_at, upsert.occurred_at);
    auto foreign_origin = upsert;
    foreign_origin.origin.device_id = "other.device.1";
    // Here origin and sender agree, but the owner device inside the data is still the phone. In
    // the next call the origin no longer matches the sender, and that has a code of its own.
    EXPECT_EQ(build_vault_event_batch(foreign_origin, "account.42", "other.device.1").error(),
              "vault_sync_event_metadata_authority_invalid");
    EXPECT_EQ(build_vault_event_batch(foreign_origin, "account.42", kPhone).error(),
              "vault_sync_event_authority_invalid");
    auto flagged = upsert;
    // The envelope's flag and the event type have to agree in both directions: an upsert flagged
    // as a tombstone and a tombstone without the flag are both refused.
    flagged.tombstone = true;
    EXPECT_EQ(build_vault_event_batch(flagged, "account.42", kPhone).error(), "vault_sync_tombstone_event_invalid");
    auto unflagged = envelope_of(tombstone_payload(), 3, false);
    EXPECT_EQ(build_vault_event_batch(unflagged, "account.42", kPhone).error(), "vault_sync_upsert_event_invalid");
    auto gone = envelope_of(tombstone_payload(), 3, true);
    auto tomb = build_vault_event_batch(gone, "account.42", kPhone).value();
    ASSERT_TRUE(tomb.has_value());
    EXPECT_EQ(tomb->tombstones.at(0).revision, 3);
    // The revision comes from the envelope, but the deletion time comes from the data, which is a
    // day earlier than the envelope's time.
    EXPECT_EQ(tomb->tombstones.at(0).deleted_at, "2026-02-02T00:00:00.000Z");
    auto zero = upsert;
    zero.revision = 0;
    EXPECT_EQ(build_vault_event_batch(zero, "account.42", kPhone).error(), "vault_sync_revision_invalid");
    EXPECT_TRUE(validate_inbound_vault_event(upsert, "account.42", kPhone).has_value());
    auto other_domain = upsert;
    other_domain.payload.domain = "memory";
    // An event of another domain is no error for the batch builder: it answers with an empty
    // optional, so a caller can pass over it. validate_inbound_vault_event refuses the same one.
    EXPECT_FALSE(build_vault_event_batch(other_domain, "account.42", kPhone).value().has_value());
    EXPECT_EQ(validate_inbound_vault_event(other_domain, "account.42", kPhone).error(),
              "vault_sync_event_domain_invalid");
}

// Gives a test a workspace signed in as account 42. The workspace has to be declared before the
// store, whose initializer asks it for its root, and the device id is opened in SetUp once the
// sign-in is done.
class VaultSyncWorkspace : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_.sign_in(42);
        device_id_ = open_vault_command_context_device(workspace_.db(), "account.42").value();
    }
    VaultCommandContext context() { return {"account.42", device_id_, workspace_.db(), *store_, {}}; }
    void exec(const std::string& sql) { ASSERT_TRUE(workspace_.db().execute(sql).has_value()) << sql; }
    std::string text(const std::string& sql) { return workspace_.db().query_scalar<std::string>(sql).value(); }

    testing::VaultWorkspace workspace_;
    std::unique_ptr<VaultCredentialStore> store_ = make_os_vault_credential_store(workspace_.root());
    std::string device_id_;
};

TEST_F(VaultSyncWorkspace, ExportMapsStoredRowsAndLeavesOutWhatMustNotTravel) {
    auto c0 = context();
    auto empty = export_vault_sync_projection(c0);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->entries.empty() && empty->tombstones.empty());
    EXPECT_TRUE(validate_vault_timestamp(empty->generated_at).has_value());

    const std::string device = device_id_;
    // Writes rows that differ from what is sent: the label has spaces around it and the
    // capabilities are in reverse order, so the golden text shows that the label is trimmed and
    // the list sorted. The quota detail, the secret reference and the verification time are filled
    // in so that their absence can be checked.
    auto insert = [&](std::string id, std::string status, std::string health, int is_default, int priority,
                      std::string policy, int revision, std::string kind = "api_key") {
        exec(
            "INSERT INTO vault_entries (owner_account_ref, entry_id, provider_id, provider_label, friendly_label, "
            "credential_kind, secret_service, secret_ref, priority, is_default, health_state, capabilities_json, "
            "quota_state, quota_detail, device_id, device_availability, sync_policy, secret_sync_state, status, "
            "revision, last_verified_at, created_at, updated_at) VALUES ('account.42', 'vault.entry." +
            id + "', 'openai', 'OpenAI', ' Key " + id + " ', '" + kind +
            "', 'ORVEL_OS_PROVIDER_SECRET', 'vault.secret." + id + "', " + std::to_string(priority) + ", " +
            std::to_string(is_default) + ", '" + health + "', '[\"tools\",\"chat\"]', 'limited', 'quota words', '" +
            device + "', 'local', '" + policy + "', 'local-only', '" + status + "', " + std::to_string(revision) +
            ", '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z')");
    };
    // Six ids whose alphabetical order is known. The rows are inserted out of order, so the
    // sorting cannot come from the order of insertion: c has revision 1 and comes first, then a
    // and b share revision 2 and go by id.
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd'), e(32, 'e'), f(32, 'f');
    // A default row is exported with the role default even at priority 7. Without the default
    // flag, priority 3 gives fallback and 0 gives standard. The kind oauth becomes oauth-token,
    // while the metadata kind stays api-key.
    insert(b, "active", "verified", 1, 7, "shared-metadata", 2, "oauth");
    // Disabled travels as expired and the health error as invalid; unavailable on the next row
    // becomes invalid too.
    insert(a, "disabled", "error", 0, 0, "mobile-only", 2);
    insert(c, "revoked", "unavailable", 0, 3, "encrypted-trusted-device-sync-pending-grant", 1);
    // Rows waiting for cleanup or already tombstoned are not in the golden text, so they must stay
    // behind.
    insert(d, "cleanup_pending", "verified", 0, 0, "desktop-only", 1);
    insert(e, "tombstoned", "verified", 0, 0, "desktop-only", 1);
    // Written by this device, so it is exported; the tombstone after it came from the phone and is
    // left out.
    exec("INSERT INTO vault_tombstones VALUES ('account.42', 'vault.entry." + f + "', 'openai', '" + device +
         "', 4, '2026-01-03T00:00:00.000Z')");
    exec(
        "INSERT INTO vault_tombstones VALUES ('account.42', 'vault.entry.remote-gone', 'openai', 'phone.device.0001', "
        "4, '2026-01-03T00:00:00.000Z')");
    auto c1 = context();
    auto exported = export_vault_sync_projection(c1);
    ASSERT_TRUE(exported.has_value()) << exported.error();
    exported->generated_at = "GENERATED";
    // Golden: revision order then entry id; every mapping row; own tombstones only.
    // Parsed keeping its key order, so the comparison below is of the text itself.
    const auto golden = nlohmann::ordered_json::parse(R"({
      "accountRef":"account.42","sourceDeviceId":"DEVICE",
      "entries":[
        {"vaultId":"vault.account.42","entryId":"vault.entry.ID_C","metadataKind":"api-key",
         "label":"Key ID_C","status":"revoked","redacted":true,"provider":"openai",
         "keyKind":"api-key","priority":3,"selectionRole":"fallback","healthState":"invalid",
         "capabilities":["chat","tools"],"quotaState":"limited","ownerAccountRef":"account.42","ownerDeviceId":"DEVICE",
         "availability":["this-device","trusted-desktop","shared-orvel-devices"],
         "syncPolicy":"trusted-device-encrypted-sync","secretSyncAuthorized":false,"revision":1,
         "updatedAt":"2026-01-02T00:00:00.000Z"},
        {"vaultId":"vault.account.42","entryId":"vault.entry.ID_A","metadataKind":"api-key",
         "label":"Key ID_A","status":"expired","redacted":true,"provider":"openai",
         "keyKind":"api-key","priority":0,"selectionRole":"standard","healthState":"invalid",
         "capabilities":["chat","tools"],"quotaState":"limited","ownerAccountRef":"account.42","ownerDeviceId":"DEVICE",
         "availability":["this-device","trusted-desktop"],"syncPolicy":"mobile-only","secretSyncAuthorized":false,
         "revision":2,"updatedAt":"2026-01-02T00:00:00.000Z"},
        {"vaultId":"vault.account.42","entryId":"vault.entry.ID_B","metadataKind":"api-key",
         "label":"Key ID_B","status":"active","redacted":true,"provider":"openai",
         "keyKind":"oauth-token","priority":7,"selectionRole":"default","healthState":"healthy",
         "capabilities":["chat","tools"],"quotaState":"limited","ownerAccountRef":"account.42","ownerDeviceId":"DEVICE",
         "availability":["this-device","trusted-desktop","shared-orvel-devices"],"syncPolicy":"shared-orvel-devices",
         "secretSyncAuthorized":false,"revision":2,"updatedAt":"2026-01-02T00:00:00.000Z"}],
      "tombstones":[{"entryId":"vault.entry.ID_F","providerId":"openai","revision":4,
                     "deletedAt":"2026-01-03T00:00:00.000Z"}],
      "generatedAt":"GENERATED"})");
    // The dump drops the line breaks and spaces of the literal but keeps the key order, which
    // makes it comparable with the compact text of the export.
    auto expected = golden.dump();
    // Replaces until no match is left. The id put in must therefore not contain the word it
    // replaces, or the loop would not end.
    for (std::size_t at; (at = expected.find("DEVICE")) != std::string::npos;) expected.replace(at, 6, device);
    for (const auto& [name, id] :
         std::vector<std::pair<std::string, std::string>>{{"ID_A", a}, {"ID_B", b}, {"ID_C", c}, {"ID_F", f}})
        for (std::size_t at; (at = expected.find(name)) != std::string::npos;) expected.replace(at, name.size(), id);
    const auto written = VaultSyncProjection_serialize(*exported);
    EXPECT_EQ(written, expected);
    for (const auto* leaked : {"vault.secret.", "ORVEL_OS_PROVIDER_SECRET", "quota words", "lastVerifiedAt"})
        EXPECT_EQ(written.find(leaked), std::string::npos) << leaked;

    // The stored provider label no longer matches the provider. One such row fails the whole
    // export and is not just passed over.
    exec("UPDATE vault_entries SET provider_label = 'Open AI' WHERE entry_id = 'vault.entry." + a + "'");
    auto c2 = context();
    EXPECT_EQ(export_vault_sync_projection(c2).error(), "vault_provider_metadata_requires_repair");
}

// Adds what a delivery needs: a trusted phone and a live session, both with the push scope. The
// helpers build small projections so that a test varies only the revision, the label or the id.
class VaultSyncApply : public VaultSyncWorkspace {
protected:
    void SetUp() override {
        VaultSyncWorkspace::SetUp();
        trust("trust-1", R"(["sync.push","sync.pull"])", R"(["sync.push"])", "session-ok-1",
              "2999-01-01T00:00:00.000Z");
    }
    // Writes a trusted device and a session bound to it by trust_id; each has its own scopes. The
    // arguments are pasted into the SQL, so revoked must be the bare word NULL or a time with its
    // own quotes.
    void trust(const std::string& trust_id, const std::string& trusted_scopes, const std::string& session_scopes,
               const std::string& session_id, const std::string& expires, const std::string& revoked = "NULL") {
        exec(
            "INSERT INTO ombrel_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
            "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
            "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
            "trusted_by_device_id) VALUES ('account.42', '" +
            trust_id +
            "', 'phone.device.0001', 'Phone', 'orvel', "
            "'phone', 'ios', 'ES256', 'k', 'v', 't', 'r', 'k', '1', '[]', '" +
            trusted_scopes + "', 'trusted', 1, '2026-01-01T00:00:00Z', 'desk')");
        exec(
            "INSERT INTO ombrel_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
            "scopes_json, issued_at, expires_at, revoked_at) VALUES ('account.42', '" +
            session_id + "', '" + trust_id + "', 'b', '" + session_scopes + "', '2026-01-01T00:00:00Z', '" + expires +
            "', " + revoked + ")");
    }
    // The device and session are those the sender has authenticated with, apart from the source
    // device the projection claims. A test can set them to different ids to see the mismatch
    // refused.
    Result<VaultMutationResult> apply(const VaultSyncProjection& projection, std::string request_id,
                                      std::string session = "session-ok-1", std::string device = "phone.device.0001") {
        auto c = context();
        return apply_remote_vault_sync_projection(c, request_id, projection,
                                                  {std::move(device), std::move(session), "delivery-0001"});
    }
    VaultSyncProjection with_entry(std::int64_t revision, std::string label = "Phone key") {
        auto p = sample_projection();
        p.tombstones.clear();
        p.entries[0].revision = revision;
        p.entries[0].label = std::move(label);
        return p;
    }
    VaultSyncProjection with_tombstone(std::int64_t revision, std::string entry_id = "vault.entry.remote-1") {
        auto p = sample_projection();
        p.entries.clear();
        p.tombstones = {{std::move(entry_id), "openai", revision, "2026-02-05T00:00:00.000Z"}};
        return p;
    }
    // The column may be any SQL expression. A missing row gives the word none, while a failed
    // query throws in value(), so none means that the entry is absent.
    std::string stored(const std::string& column = "revision || ' ' || friendly_label") {
        auto value = workspace_.db().query_optional(
            "SELECT " + column + " FROM vault_remote_metadata_projection WHERE entry_id = 'vault.entry.remote-1'",
            [](const db::Statement& r) { return r.column_text(0); });
        return value.value().value_or("none");
    }
};

TEST_F(VaultSyncApply, SenderTrustAndSessionAreCheckedFirst) {
    auto own = with_entry(1);
    // Source and owner are both this device and the sender says the same, so the projection is
    // consistent; it is refused because it came from the receiving device itself.
    own.source_device_id = device_id_;
    own.entries[0].owner_device_id = device_id_;
    EXPECT_EQ(apply(with_entry(1), "bad id").error(), "vault_request_id_invalid");
    EXPECT_EQ(apply(own, "request-apply-own", "session-ok-1", device_id_).error(), "vault_sync_source_must_be_remote");
    EXPECT_EQ(apply(with_entry(1), "request-apply-x", "session-ok-1", "other.device.1").error(),
              "vault_sync_authenticated_device_mismatch");
    struct Case {
        std::string name, trusted_scopes, session_scopes, expires, revoked, code;
    };
    // The push scope is needed twice, on the trusted device and on the session; one of them
    // without it is enough for a refusal. A {} where an array is expected has a code of its own,
    // separate from a scope that is simply absent.
    const std::vector<Case> cases = {
        {"no trust scope", R"(["sync.pull"])", R"(["sync.push"])", "2999-01-01T00:00:00.000Z", "NULL",
         "vault_sync_authenticated_session_not_authorized"},
        {"no session scope", R"(["sync.push"])", R"(["sync.pull"])", "2999-01-01T00:00:00.000Z", "NULL",
         "vault_sync_authenticated_session_not_authorized"},
        {"expired", R"(["sync.push"])", R"(["sync.push"])", "2020-01-01T00:00:00.000Z", "NULL",
         "vault_sync_authenticated_session_not_authorized"},
        {"revoked", R"(["sync.push"])", R"(["sync.push"])", "2999-01-01T00:00:00.000Z", "'2026-01-01T00:00:00Z'",
         "vault_sync_authenticated_session_not_authorized"},
        {"trust scopes", "{}", R"(["sync.push"])", "2999-01-01T00:00:00.000Z", "NULL",
         "vault_sync_trust_scopes_invalid"},
        {"session scopes", R"(["sync.push"])", "{}", "2999-01-01T00:00:00.000Z", "NULL",
         "vault_sync_session_scopes_invalid"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto session = "session-case-" + std::to_string(++n);
        // Set anew for each case, since all of them share the one trusted device and the scopes of
        // the case before would remain.
        exec("UPDATE ombrel_trusted_devices SET scopes_json = '" + c.trusted_scopes + "'");
        exec(
            "INSERT INTO ombrel_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
            "scopes_json, issued_at, expires_at, revoked_at) VALUES ('account.42', '" +
            session + "', 'trust-1', 'b', '" + c.session_scopes + "', '2026-01-01T00:00:00Z', '" + c.expires + "', " +
            c.revoked + ")");
        // A request id of its own keeps a case from being answered by an earlier receipt.
        auto answer = apply(with_entry(1), "request-apply-" + std::to_string(n), session);
        EXPECT_EQ(answer ? "ok" : answer.error(), c.code) << c.name;
    }
    EXPECT_EQ(stored(), "none");
}

TEST_F(VaultSyncApply, HigherRevisionWinsTombstonesStayAndRedeliveryReplays) {
    auto first = apply(with_entry(5, "Five"), "request-apply-r5");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_FALSE(first->idempotent);
    EXPECT_EQ(stored(), "5 Five");
    // The wire terms become stored ones: healthy turns into verified, and the sender's
    // availability list is replaced by remote_metadata_only.
    EXPECT_EQ(stored("device_availability || ' ' || sync_policy || ' ' || health_state"),
              "remote_metadata_only mobile-only verified");
    // Revision 4 is older and the second 5 is equal. Both calls succeed without changing the row,
    // so a stale delivery is no error and the first writer keeps a revision.
    ASSERT_TRUE(apply(with_entry(4, "Four"), "request-apply-r4").has_value());
    ASSERT_TRUE(apply(with_entry(5, "Other five"), "request-apply-r5b").has_value());
    EXPECT_EQ(stored(), "5 Five");
    ASSERT_TRUE(apply(with_entry(6, "Six"), "request-apply-r6").has_value());
    EXPECT_EQ(stored(), "6 Six");

    // The same delivery again: the first receipt, nothing applied twice.
    const auto receipts = workspace_.count("SELECT COUNT(*) FROM vault_operation_receipts");
    // Replays the first delivery after revision 6 is stored: it must give back the first receipt
    // and must not bring Five back.
    auto again = apply(with_entry(5, "Five"), "request-apply-r5");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->idempotent);
    EXPECT_EQ(again->receipt_id, first->receipt_id);
    EXPECT_EQ(stored(), "6 Six");
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_operation_receipts"), receipts);
    // A request id is tied to the content it was first used with, so other content under it is
    // refused and not taken for a replay.
    EXPECT_EQ(apply(with_entry(7), "request-apply-r5").error(), "vault_request_id_reused_with_different_metadata");

    // A tombstone of revision 3 removes a row of revision 3, not one of 4, and is kept either way.
    ASSERT_TRUE(apply(with_tombstone(3), "request-tomb-3").has_value());
    EXPECT_EQ(stored(), "6 Six");
    // Lowered by SQL, because an apply cannot take a stored row to a lower revision.
    exec("UPDATE vault_remote_metadata_projection SET revision = 3");
    // A new request id is needed, as the old one would be answered from its receipt. On equal
    // revisions the tombstone wins and the row goes.
    ASSERT_TRUE(apply(with_tombstone(3), "request-tomb-3b").has_value());
    EXPECT_EQ(stored(), "none");
    EXPECT_EQ(text("SELECT revision || ' ' || source_device_id FROM vault_tombstones"), "3 phone.device.0001");
    // Tombstone 7: an upsert of 7 is skipped, of 8 stored.
    ASSERT_TRUE(apply(with_tombstone(7), "request-tomb-7").has_value());
    ASSERT_TRUE(apply(with_entry(7), "request-apply-7").has_value());
    EXPECT_EQ(stored(), "none");
    ASSERT_TRUE(apply(with_entry(8), "request-apply-8").has_value());
    EXPECT_EQ(stored(), "8 Phone key");
    // Storing revision 8 leaves the tombstone at 7; it is not removed when the entry returns.
    EXPECT_EQ(text("SELECT revision FROM vault_tombstones"), "7");
}

TEST_F(VaultSyncApply, ConcurrentAppliesOnTwoConnectionsBothLand) {
    auto first = open_workspace_db(workspace_.root()).value();
    auto second = open_workspace_db(workspace_.root()).value();
    for (int round = 0; round < 10; ++round) {
        auto run = [&](WorkspaceDatabase& db, int side) -> Result<VaultMutationResult> {
            auto p = with_entry(1);
            // Entry and request ids contain round and side, for example r0-1 and r0-2, so the two
            // calls do not compete for one entry or one receipt. What is left to test is two
            // connections writing at the same time.
            p.entries[0].entry_id = "vault.entry.r" + std::to_string(round) + "-" + std::to_string(side);
            VaultCommandContext c{"account.42", device_id_, db, *store_, {}};
            return apply_remote_vault_sync_projection(
                c, "request-race-" + std::to_string(round) + "-" + std::to_string(side), p,
                {"phone.device.0001", "session-ok-1", "delivery-0001"});
        };
        // Both start as failures, so a thread that did not deliver a result would be noticed.
        Result<VaultMutationResult> left = fail("not run"), right = fail("not run");
        std::thread a([&] { left = run(first, 1); });
        std::thread b([&] { right = run(second, 2); });
        a.join();
        b.join();
        ASSERT_TRUE(left.has_value()) << left.error();
        ASSERT_TRUE(right.has_value()) << right.error();
    }
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_remote_metadata_projection"), 20);
}

TEST_F(VaultSyncApply, ANewDefaultClearsOnlyItsOwnDevicesDefaults) {
    // The values have no column list, so they depend on the column order of the table. Both rows
    // are defaults, one from the phone and one from a tablet.
    exec(
        "INSERT INTO vault_remote_metadata_projection VALUES ('account.42', 'phone.device.0001', 'vault.entry.old', "
        "'openai', 'OpenAI', 'Old', 'api_key', 0, 1, 'verified', '[]', 'unknown', 'remote_metadata_only', "
        "'mobile-only', 'active', 1, '2026-01-01T00:00:00Z'), ('account.42', 'tablet.device.01', 'vault.entry.tab', "
        "'openai', 'OpenAI', 'Tab', 'api_key', 0, 1, 'verified', '[]', 'unknown', 'remote_metadata_only', "
        "'mobile-only', 'active', 1, '2026-01-01T00:00:00Z')");
    auto p = with_entry(2);
    p.entries[0].selection_role = "default";
    ASSERT_TRUE(apply(p, "request-default").has_value());
    // The inner query is sorted to give the joined text a fixed order. The phone's old default is
    // cleared to 0, and the tablet's stays 1.
    EXPECT_EQ(text("SELECT group_concat(entry_id || '=' || is_default, ' ') FROM (SELECT * FROM "
                   "vault_remote_metadata_projection ORDER BY entry_id)"),
              "vault.entry.old=0 vault.entry.remote-1=1 vault.entry.tab=1");
}

TEST_F(VaultSyncApply, AFullLengthRemoteLabelLeavesTheVaultReadable) {
    const std::string label = std::string(100, 'a') + " " + std::string(59, 'b');
    ASSERT_EQ(label.size(), 160u);
    auto applied = apply(with_entry(1, label), "request-long-label");
    ASSERT_TRUE(applied.has_value()) << applied.error();
    ASSERT_EQ(applied->snapshot.remote_metadata.size(), 1u);
    // The label must come back whole. If reading were stricter than applying, one long remote
    // label would make the snapshot fail.
    EXPECT_EQ(applied->snapshot.remote_metadata[0].friendly_label, label);
    auto c = context();
    EXPECT_TRUE(read_vault_snapshot(c).has_value());
    // A replay answers with the snapshot too.
    EXPECT_TRUE(apply(with_entry(1, label), "request-long-label").has_value());
}

TEST_F(VaultSyncApply, PushedEventsApplyInOrderAndStopAtTheFirstError) {
    const auto authority = capture_account_authority(workspace_.db()).value();
    const VaultSyncDelivery delivery{"phone.device.0001", "session-ok-1", "push-request-0001"};
    auto good = envelope_of(upsert_payload(), 2, false, "event.phone.vault.a");
    // Revision 0 makes the middle event invalid, with a valid one on either side.
    auto bad = envelope_of(upsert_payload(sample_entry("vault.entry.remote-2")), 0, false, "event.phone.vault.b");
    auto third = envelope_of(upsert_payload(sample_entry("vault.entry.remote-3")), 1, false, "event.phone.vault.c");
    std::vector<ContinuityEventEnvelope> push{good, bad, third};
    EXPECT_EQ(import_remote_vault_sync_events(workspace_.db(), push, authority, delivery).error(),
              "vault_sync_revision_invalid");
    // The first event stays stored although the call as a whole failed, and the third was not
    // applied. Events thus take effect one by one, not as a unit.
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_remote_metadata_projection"), 1);
    // The request id is derived from the event id, which lets a repeated event find its earlier
    // receipt. Its fixed prefix is followed by 24 characters.
    const auto request_id = vault_continuity_request_id("import", "event.phone.vault.a");
    EXPECT_TRUE(request_id.starts_with("request.vault.import."));
    EXPECT_EQ(request_id.size(), std::string("request.vault.import.").size() + 24);
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_operation_receipts WHERE request_id = '" + request_id + "'"),
              1);
    // Delivered again: the receipt answers, nothing changes.
    std::vector<ContinuityEventEnvelope> again{good};
    // A replayed event still counts in the returned number, though no second receipt is written.
    EXPECT_EQ(import_remote_vault_sync_events(workspace_.db(), again, authority, delivery).value(), 1);
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'apply-sync-metadata'"),
              1);
    // The delivery's own id is checked as well: a malformed one is refused even though the event
    // already has a receipt.
    EXPECT_EQ(
        import_remote_vault_sync_events(workspace_.db(), again, authority, {"phone.device.0001", "session-ok-1", "bad"})
            .error(),
        "vault_request_id_invalid");
}

}  // namespace
}  // namespace orvel
