#include "vault/vault_verification.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "commands/fake_command_shell.h"
#include "commands/vault/api_vault_commands.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/wait_until.h"
#include "vault_test_support.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::LoopbackHttpServer;
using testing::LoopbackResponse;
using testing::rejection_text;

TEST(VaultVerification, QuotaStateIsClassifiedFromTheProvidersWords) {
    const std::tuple<bool, std::string, std::string> cases[] = {
        {true, "Quota EXCEEDED", "available"},
        {false, "Quota EXCEEDED", "exhausted"},
        {false, "quota exhausted for the month", "exhausted"},
        {false, "Rate limit reached", "limited"},
        {false, "Too Many Requests", "limited"},
        {false, "quota", "unknown"},
        {false, "", "unknown"},
    };
    for (const auto& [passed, detail, state] : cases) EXPECT_EQ(classify_provider_quota_state(passed, detail), state) << detail;
}

class VaultVerificationCommand : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_.sign_in(42);
        call("unlock_api_vault", {});
        auto created = call("create_api_vault_entry", {{"requestId", "request-verify-create"},
                                                       {"provider", "openai"},
                                                       {"friendlyLabel", "Verified key"},
                                                       {"secret", "sk-proj-verification-0001"},
                                                       {"syncPolicy", "desktop-only"}});
        entry_id_ = created["snapshot"]["localEntries"][0]["entryId"];
    }

    nlohmann::json input(nlohmann::json fields) {
        const auto intent = workspace_.intent();
        nlohmann::json out{{"expectedAccountRef", intent.expected_account_ref},
                           {"expectedAuthorityRevision", intent.expected_authority_revision}};
        for (const auto& [key, value] : fields.items()) out[key] = value;
        return out;
    }
    nlohmann::json call(std::string_view command, nlohmann::json fields) {
        auto reply = harness_.call(command, nlohmann::json{{"input", input(std::move(fields))}}.dump());
        EXPECT_FALSE(reply.is_error) << command << ": " << reply.json;
        return reply.is_error ? nlohmann::json() : nlohmann::json::parse(reply.json);
    }
    CommandReply verify(std::string request_id, std::int64_t revision = 1) {
        return harness_.call("verify_api_vault_entry",
                             nlohmann::json{{"input", input({{"requestId", request_id},
                                                             {"entryId", entry_id_},
                                                             {"expectedRevision", revision}})}}
                                 .dump());
    }
    std::string entry_state() {
        return workspace_.db()
            .query_scalar<std::string>(
                "SELECT health_state || '/' || quota_state || '/' || revision FROM vault_entries WHERE entry_id = ?1",
                entry_id_)
            .value();
    }

    testing::VaultWorkspace workspace_;
    LoopbackHttpServer provider_;
    testing::ScopedEnvironment base_url_{"ORVEL_OPENAI_BASE_URL", provider_.base_url()};
    CommandHarness harness_;
    std::string entry_id_;
};

TEST_F(VaultVerificationCommand, RecordsTheProvidersAnswerOnceAndReplaysWithoutARequest) {
    provider_.on("GET", "/v1/models", LoopbackResponse::json(200, R"({"object":"list","data":[{"id":"gpt-x"}]})"));
    const auto reply = verify("request-verify-1");
    ASSERT_FALSE(reply.is_error) << reply.json;
    EXPECT_EQ(entry_state(), "verified/available/2");
    const auto sent = provider_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-proj-verification-0001");

    const auto replay = verify("request-verify-1");
    ASSERT_FALSE(replay.is_error) << replay.json;
    EXPECT_TRUE(nlohmann::json::parse(replay.json)["idempotent"].get<bool>());
    EXPECT_EQ(provider_.request_count(), 1u);
}

// The stand-in written from OpenAI's rules refuses a request without the key in its
// header, as the service does; the verification must pass it.
TEST_F(VaultVerificationCommand, TheStrictOpenAiStandInAcceptsTheVerificationRequest) {
    testing::StrictProviderServer openai(testing::ProviderApi::openai_chat);
    testing::ScopedEnvironment base_url{"ORVEL_OPENAI_BASE_URL", openai.base_url()};
    const auto reply = verify("request-verify-strict");
    ASSERT_FALSE(reply.is_error) << reply.json;
    EXPECT_EQ(entry_state(), "verified/available/2");
    ASSERT_EQ(openai.requests().size(), 1u);
    EXPECT_EQ(openai.requests()[0].header("authorization"), "Bearer sk-proj-verification-0001");
    EXPECT_EQ(provider_.request_count(), 0u);
}

TEST_F(VaultVerificationCommand, ARefusalIsRecordedDegradedWithItsQuotaState) {
    provider_.on("GET", "/v1/models",
                 LoopbackResponse::json(429, R"({"error":{"message":"Quota EXCEEDED for this key"}})"));
    const auto reply = verify("request-verify-quota");
    ASSERT_FALSE(reply.is_error) << reply.json;
    EXPECT_EQ(entry_state(), "degraded/exhausted/2");
}

TEST_F(VaultVerificationCommand, LockedOwnerIsRefusedBeforeAnyRequest) {
    call("lock_api_vault", {});
    EXPECT_EQ(rejection_text(verify("request-verify-locked")), "vault_locked_unlock_to_manage");
    EXPECT_EQ(provider_.request_count(), 0u);
}

// Whatever becomes of the secret while the provider holds the request (replaced,
// removed, unreadable), the recording refuses with one code and writes nothing.
TEST_F(VaultVerificationCommand, ASecretChangedDuringTheProbeRecordsNothing) {
    enum class Change { replaced, removed, unreadable };
    const std::pair<Change, std::string_view> cases[] = {
        {Change::replaced, "replaced"}, {Change::removed, "removed"}, {Change::unreadable, "unreadable"}};
    for (const auto& [change, name] : cases) {
        SCOPED_TRACE(std::string(name));
        workspace_.memory().clear_failures();
        const auto locator = workspace_.db()
                                 .query_scalar<std::string>("SELECT secret_ref FROM vault_entries WHERE entry_id = ?1",
                                                            entry_id_)
                                 .value();
        ASSERT_TRUE(
            workspace_.memory().store(kVaultProviderSecretService, locator, "sk-proj-verification-0001").has_value());

        std::promise<void> arrived, release;
        auto released = release.get_future().share();
        provider_.on("GET", "/v1/models", [&](const testing::RecordedRequest&) {
            arrived.set_value();
            released.wait();
            return LoopbackResponse::json(200, R"({"data":[]})");
        });
        const auto before = harness_.replies.entries().size();
        const auto tag = "verify-" + std::string(name);
        harness_.dispatcher.dispatch(
            "verify_api_vault_entry",
            nlohmann::json{{"input", input({{"requestId", "request-verify-" + std::string(name)},
                                            {"entryId", entry_id_},
                                            {"expectedRevision", 1}})}}
                .dump(),
            "main", harness_.replies.callback(tag));
        arrived.get_future().wait();

        // The transition lock is free while the provider holds the request.
        EXPECT_EQ(call("read_api_vault", {})["localEntries"].size(), 1u);
        switch (change) {
        case Change::replaced:
            ASSERT_TRUE(
                workspace_.memory().store(kVaultProviderSecretService, locator, "sk-proj-replaced-0002").has_value());
            break;
        case Change::removed:
            ASSERT_TRUE(workspace_.memory().remove(kVaultProviderSecretService, locator).has_value());
            break;
        case Change::unreadable:
            workspace_.memory().inject_failure(
                platform::CredentialOperation::load,
                {platform::CredentialErrorKind::read_failed, "the entry could not be read"});
            break;
        }
        release.set_value();

        // The read in between replied too; the verification's reply is the one tagged for it.
        ASSERT_TRUE(harness_.replies.wait_for(before + 2, orvel::testing::kPatience));
        std::optional<CommandReply> verified;
        for (const auto& entry : harness_.replies.entries())
            if (entry.tag == tag) verified = entry.reply;
        ASSERT_TRUE(verified.has_value());
        EXPECT_EQ(rejection_text(*verified), "vault_entry_secret_changed_during_verification");
        workspace_.memory().clear_failures();
        EXPECT_EQ(entry_state(), "unverified/unknown/1");
        EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'verify'"), 0);
    }
}

TEST_F(VaultVerificationCommand, AnOAuthEntryWithABlankTokenIsDegradedWithoutARequest) {
    EXPECT_EQ(probe_vault_provider_credential("openai", "oauth", R"({"access_token":"   "})").quota_state, "unknown");
    EXPECT_FALSE(probe_vault_provider_credential("openai", "oauth", "not json").passed);
    EXPECT_EQ(provider_.request_count(), 0u);
}

}  // namespace
}  // namespace orvel
