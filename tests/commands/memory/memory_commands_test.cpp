#include "commands/memory/memory_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/memory_record_fixture.h"
#include "core/base64url.h"
#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "memory/memory_continuity_commands.h"
#include "memory/store/memory_record_store.h"
#include "fixtures/legacy_companion_store/legacy_companion_store.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

class SignMemoryContinuityEventCommand : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = create_memory_command_state(folder_.path() / "memory", folder_.path() / "orvel.db", "device.desk",
                                             "runtime.core", {}, {})
                     .value();
        harness_.states.manage(state_);
        std::filesystem::create_directories(folder_.path() / "system");
        auto opened = open_workspace_db(folder_.path());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        auto& db = *opened;
        ASSERT_TRUE(ensure_companion_store_tables(db).has_value());
        identity_ = ensure_installation_identity(db, true, *store_).value();
        runtime_id_ = identity_.runtime_id;

        // The account's memory database with one accepted standard event.
        const auto path = memory_account_database_path(*state_, 42);
        std::filesystem::create_directories(path.parent_path());
        auto memory = open_memory_database(path).value();
        const auto event = build_memory_continuity_event(testing::sample_memory_record(), "memory.upserted").value();
        ASSERT_TRUE(memory.run("INSERT INTO memory_events VALUES (?, ?, 'memory.upserted', 1, ?, ?, 'r', 't')",
                               event.event_id, event.entity_id, event.content_hash, MemoryContinuityEvent_write_json(event))
                        .has_value());
        ASSERT_TRUE(memory.run("INSERT INTO memory_event_candidates VALUES (?, ?, ?, 1, 'standard', '{}', 'accepted', "
                               "NULL, 'r', 't')",
                               event.event_id, event.content_hash, event.entity_id)
                        .has_value());
    }

    nlohmann::json context() const {
        return nlohmann::json{{"accountRef", "account.42"},
                              {"streamId", "stream.memory.account.42.device.desk"},
                              {"streamSequence", 1},
                              {"runtimeId", runtime_id_},
                              {"correlationId", "correlation.one"},
                              {"causationId", "causation.one"}};
    }

    CommandReply sign(std::string_view event_id, const nlohmann::json& signing_context) {
        return harness_.call("sign_memory_continuity_event",
                             nlohmann::json{{"eventId", event_id}, {"context", signing_context}}.dump());
    }

    testing::TempFolder folder_;
    testing::ScopedEnvironment root_{"ORVEL_OS_WORKSPACE_ROOT", folder_.path().string()};
    std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
    platform::ScopedCredentialStoreForTesting scoped_store_{store_};
    CommandHarness harness_;
    std::shared_ptr<MemoryCommandState> state_;
    OmbrelInstallationIdentity identity_;
    std::string runtime_id_;
};

TEST_F(SignMemoryContinuityEventCommand, SignsTheTrimmedEventWithTheInstallationKey) {
    ASSERT_TRUE(switch_memory_account_session(*state_, 42).has_value());
    const auto reply = sign("  event.memory.one\t", context());
    ASSERT_FALSE(reply.is_error) << reply.json;
    const auto envelope = nlohmann::ordered_json::parse(reply.json);
    EXPECT_EQ(envelope.begin().key(), "eventId");
    EXPECT_EQ(envelope["origin"]["product"], "orvel");
    EXPECT_TRUE(envelope["integrity"]["previousEventHash"].is_null());
    EXPECT_EQ(envelope["signature"]["keyId"], identity_.public_key.key_id);

    // The signature checks against the stored key's public half over the canonical input.
    const auto event = build_memory_continuity_event(testing::sample_memory_record(), "memory.upserted").value();
    MemoryContinuitySigningContext signing{"account.42", "stream.memory.account.42.device.desk", 1, runtime_id_,
                                           "correlation.one", "causation.one", std::nullopt};
    const auto prepared = prepare_memory_continuity_event(event, signing).value();
    const auto public_key = base64url_decode(identity_.public_key.value).value();
    const auto signature = base64url_decode(envelope["signature"]["value"].get<std::string>()).value();
    EXPECT_TRUE(ed25519::verify(public_key, prepared.signing_input, signature));
    EXPECT_EQ(envelope["integrity"]["contentHash"], prepared.integrity.content_hash);
}

TEST_F(SignMemoryContinuityEventCommand, RefusalsInStepOrder) {
    auto other_runtime = context();
    std::string upper = runtime_id_;
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    other_runtime["runtimeId"] = upper;
    auto no_causation = context();
    no_causation.erase("causationId");
    auto sequence_zero = context();
    sequence_zero["streamSequence"] = 0;
    auto other_device = context();
    other_device["streamId"] = "stream.memory.account.42.device.phone";

    // Signed out: the runtime check comes first, then the session.
    EXPECT_EQ(rejection_text(sign("event.memory.one", other_runtime)),
              "memory continuity runtimeId does not match the active desktop identity");
    EXPECT_EQ(rejection_text(sign("event.memory.one", context())),
              "memory authorization denied: no active authenticated Vaskerune account");
    EXPECT_EQ(rejection_text(sign("event.memory.one", no_causation)),
              "invalid args `context` for command `sign_memory_continuity_event`: missing field `causationId`");

    ASSERT_TRUE(switch_memory_account_session(*state_, 42).has_value());
    EXPECT_EQ(rejection_text(sign("  ", context())), "memory continuity event is unavailable or blocked by sync policy");
    EXPECT_EQ(rejection_text(sign("event.memory.two", context())),
              "memory continuity event is unavailable or blocked by sync policy");
    EXPECT_EQ(rejection_text(sign("event.memory.one", sequence_zero)), "continuity streamSequence must be at least 1");
    EXPECT_EQ(rejection_text(sign("event.memory.one", other_device)),
              "memory continuity signing streamId does not belong to the active account and source device");

    // One stream position is signed for one content only; the same content signs again.
    EXPECT_FALSE(sign("event.memory.one", context()).is_error);
    EXPECT_FALSE(sign("event.memory.one", context()).is_error);
    auto other_causation = context();
    other_causation["causationId"] = "causation.two";
    EXPECT_EQ(rejection_text(sign("event.memory.one", other_causation)),
              "memory continuity streamSequence 1 of stream.memory.account.42.device.desk was already signed for other "
              "content");
    other_causation["streamSequence"] = 2;
    EXPECT_FALSE(sign("event.memory.one", other_causation).is_error);

    ASSERT_TRUE(switch_memory_account_session(*state_, 7).has_value());
    EXPECT_EQ(rejection_text(sign("event.memory.one", context())),
              "memory continuity event is unavailable or blocked by sync policy");
}

}  // namespace
}  // namespace orvel
