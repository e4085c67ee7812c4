#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/base64url.h"
#include "core/json.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/scoped_environment.h"
#include "quarn/provider/provider_credentials.h"

namespace orvel::quarn {
namespace {

using nlohmann::json;
using orvel::testing::LoopbackHttpServer;
using orvel::testing::LoopbackResponse;
using orvel::testing::ScopedEnvironment;
using namespace std::chrono_literals;

class MemoryProviderCredentialStore final : public ProviderCredentialStore {
public:
    Result<std::string> load(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        ++loads;
        auto found = entries.find({std::string(service), std::string(account)});
        if (found == entries.end()) return fail("Unable to load the ORVEL Core provider credential from the OS credential store");
        return found->second;
    }
    Status store(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        ++stores;
        if (fail_stores) return fail("Unable to update the ORVEL Core provider credential");
        entries[{std::string(service), std::string(account)}] = std::string(secret);
        return {};
    }
    json token(const std::string& reference) {
        std::lock_guard lock(mutex_);
        return json::parse(entries.at({std::string(kProviderOAuthTokenService), reference}));
    }
    void put_token(const std::string& reference, const json& token) {
        entries[{std::string(kProviderOAuthTokenService), reference}] = token.dump();
    }

    std::map<std::pair<std::string, std::string>, std::string> entries;
    int loads = 0;
    int stores = 0;
    bool fail_stores = false;

private:
    std::mutex mutex_;
};

SysMillis at(std::string_view text) { return *parse_rfc3339(text); }
const auto kNow = at("2026-03-01T12:00:00Z");

TEST(QuarnOAuthExpiry, Rules) {
    struct Case {
        const char* token;
        std::optional<const char*> expiry;  // nullopt: no known expiry
    };
    const Case cases[] = {
        {R"({})", std::nullopt},
        {R"({"expires_at":0})", "1970-01-01T00:00:00Z"},
        {R"({"expires_at":1.5})", std::nullopt},
        {R"({"expires_at":1.5,"expires_in":30,"_orvel":{"obtainedAt":"2026-03-01T12:00:00Z"}})", "2026-03-01T12:00:30Z"},
        {R"({"expires_at":"2026-03-01T13:00:00+01:00"})", "2026-03-01T12:00:00Z"},
        {R"({"expires_at":99,"_orvel":{"expiresAt":"2026-03-01T12:01:01Z"}})", "2026-03-01T12:01:01Z"},
        {R"({"expires_in":-10,"_orvel":{"obtainedAt":"2026-03-01T12:00:00.500Z"}})", "2026-03-01T11:59:50.500Z"},
        {R"({"expires_in":30})", std::nullopt},
        {R"({"expires_at":18446744073709551615})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto expiry = load_stored_oauth_expiry(json::parse(c.token));
        ASSERT_TRUE(expiry) << c.token << ": " << expiry.error();
        if (!c.expiry)
            EXPECT_FALSE(*expiry) << c.token;
        else
            EXPECT_EQ(**expiry, at(*c.expiry)) << c.token;
    }
    EXPECT_EQ(load_stored_oauth_expiry(json::parse(R"({"expires_at":"tomorrow"})")).error(), "Stored OAuth expiry is invalid");
    EXPECT_EQ(load_stored_oauth_expiry(json::parse(R"({"expires_at":9223372036854775807})")).error(), "Stored OAuth expiry is invalid");
    EXPECT_EQ(load_stored_oauth_expiry(json::parse(R"({"expires_in":5,"_orvel":{"obtainedAt":"yesterday"}})")).error(),
              "Stored OAuth acquisition time is invalid");
}

class QuarnOAuthRefresh : public ::testing::Test {
protected:
    QuarnOAuthRefresh() {
        env_.set("ORVEL_OPENAI_AUTH_BASE_URL", server_.base_url());
        env_.set("ORVEL_XAI_AUTH_BASE_URL", server_.base_url());
        env_.set("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", "1");
        env_.set("ORVEL_OPENAI_OAUTH_CLIENT_ID", "client-openai");
        env_.set("ORVEL_XAI_OAUTH_CLIENT_ID", "client-xai");
    }

    static json stored_token(std::string expires_at, json metadata = json::object()) {
        metadata["provider"] = metadata.value("provider", "openai");
        return json{{"access_token", " old-access "}, {"refresh_token", "rt-1"}, {"expires_at", expires_at}, {"_orvel", metadata}};
    }

    Result<ProviderClientSettings> build(const std::string& provider = "openai") {
        return build_provider_client_settings(provider, "oauth", std::string(" ref-1 "), store_, clock_);
    }

    LoopbackHttpServer server_;
    ScopedEnvironment env_;
    MemoryProviderCredentialStore store_;
    FixedClock clock_{kNow};
};

TEST_F(QuarnOAuthRefresh, RefreshOnlyWithinSixtySeconds) {
    server_.on("POST", "/oauth/token", LoopbackResponse::json(200, R"({"access_token":"new-access","expires_in":3600})"));
    store_.put_token("ref-1", stored_token("2026-03-01T12:01:01Z"));
    auto settings = build();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->credential, "old-access");
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(store_.stores, 0);

    store_.put_token("ref-1", stored_token("2026-03-01T12:01:00Z"));
    settings = build();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->credential, "new-access");
    EXPECT_TRUE(settings->uses_oauth);
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(QuarnOAuthRefresh, FormFieldsAndWriteBack) {
    server_.on("POST", "/oauth/token", LoopbackResponse::json(200, R"({"access_token":"new-access","expires_in":3600,"scope":"s"})"));
    store_.put_token("ref-1", stored_token("2026-03-01T11:00:00Z", json{{"clientSecret", "cs&1"}, {"extra", 1}}));
    ASSERT_TRUE(build());
    auto sent = server_.requests().at(0);
    EXPECT_EQ(sent.body, "grant_type=refresh_token&client_id=client-openai&refresh_token=rt-1&client_secret=cs%261");
    EXPECT_EQ(sent.header("accept"), "application/json");
    EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");

    auto written = store_.token("ref-1");
    EXPECT_EQ(written["access_token"], "new-access");
    EXPECT_EQ(written["refresh_token"], "rt-1");
    EXPECT_EQ(written["scope"], "s");
    EXPECT_EQ(to_compact_json(written["_orvel"]),
              R"({"clientId":"client-openai","clientSecret":"cs&1","expiresAt":"2026-03-01T13:00:00.000Z","extra":1,)"
              R"("obtainedAt":"2026-03-01T12:00:00.000Z","provider":"openai","tokenUrl":")" + server_.base_url() + R"(/oauth/token"})");

    // Without "expires_in" the older expiry stays, so the next build refreshes again.
    server_.on("POST", "/oauth/token", LoopbackResponse::json(200, R"({"access_token":"newer","refresh_token":"rt-2"})"));
    clock_.advance(2h);
    ASSERT_EQ(build()->credential, "newer");
    ASSERT_EQ(build()->credential, "newer");
    EXPECT_EQ(server_.request_count(), 3u);
    EXPECT_EQ(store_.token("ref-1")["refresh_token"], "rt-2");
}

TEST_F(QuarnOAuthRefresh, RefusedEndpointsAndFailures) {
    struct Case {
        json metadata;
        const char* error;
    };
    const Case refused[] = {
        {json{{"tokenUrl", "https://elsewhere.example/oauth/token"}}, "OAuth refresh endpoint is not trusted"},
        {json{{"tokenUrl", "http://192.0.2.1/oauth/token"}}, "OAuth refresh endpoint is not trusted"},
        {json{{"provider", "anthropic"}}, "OAuth refresh endpoint is unavailable"},
        {json{{"provider", "anthropic"}, {"tokenUrl", "https://x.example/t"}}, "OAuth refresh client id is unavailable"},
    };
    for (const auto& c : refused) {
        store_.put_token("ref-1", stored_token("2026-03-01T11:00:00Z", c.metadata));
        auto provider = c.metadata.value("provider", "openai") == "anthropic" ? "anthropic" : "openai";
        EXPECT_EQ(build(provider).error(), c.error) << c.metadata.dump();
    }
    EXPECT_EQ(server_.request_count(), 0u);

    {
        ScopedEnvironment off("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", std::nullopt);
        store_.put_token("ref-1", stored_token("2026-03-01T11:00:00Z"));
        EXPECT_EQ(build().error(), "OAuth refresh endpoint is not trusted");
        EXPECT_EQ(server_.request_count(), 0u);
    }

    const std::pair<LoopbackResponse, std::string> answers[] = {
        {LoopbackResponse::json(400, R"({"error":"invalid_grant"})"), "invalid_grant (400 Bad Request)"},
        {LoopbackResponse::json(401, R"({"error":"x","error_description":"token rt-1 revoked"})"), "token [redacted] revoked (401 Unauthorized)"},
        {LoopbackResponse::json(500, R"({})"), "OAuth refresh failed (500 Internal Server Error)"},
        {LoopbackResponse::text(502, "<html>"), "OAuth refresh returned non-JSON response (502 Bad Gateway)"},
        {LoopbackResponse::json(200, R"([1])"), "OAuth refresh response is invalid"},
        {LoopbackResponse::json(200, R"({"access_token":"  "})"), "OAuth refresh response has no access token"},
    };
    for (const auto& [answer, error] : answers) {
        server_.on("POST", "/oauth/token", answer);
        store_.put_token("ref-1", stored_token("2026-03-01T11:00:00Z"));
        EXPECT_EQ(build().error(), error);
        EXPECT_EQ(store_.token("ref-1")["access_token"], " old-access ");
    }

    server_.on("POST", "/oauth/token", LoopbackResponse::json(200, R"({"access_token":"a"})"));
    store_.put_token("ref-1", stored_token("2026-03-01T11:00:00Z"));
    store_.fail_stores = true;
    EXPECT_EQ(build().error(), "Unable to update the ORVEL Core provider credential");
}

TEST_F(QuarnOAuthRefresh, ClientSecretNeverReachesAnErrorText) {
    server_.on("POST", "/oauth/token", LoopbackResponse::json(400, R"({"error_description":"client cs-0042 rejected"})"));
    store_.put_token("ref-1", stored_token("2026-03-01T11:00:00Z", json{{"clientSecret", "cs-0042"}}));
    EXPECT_EQ(build().error(), "client [redacted] rejected (400 Bad Request)");
}

TEST_F(QuarnOAuthRefresh, StoredTokenChecks) {
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "Stored ORVEL Core OAuth token payload is invalid"},
        {R"({"access_token":"a","_orvel":{"provider":"openai"}})", ""},
        {R"({"access_token":"a"})", ""},
        {R"({"access_token":"  "})", "Stored ORVEL Core OAuth token payload has no access token"},
        {R"({"access_token":"a","expires_at":0})", "Stored ORVEL Core OAuth token is expired and cannot be refreshed"},
        {R"({"access_token":"a","expires_at":0,"refresh_token":" "})", "Stored ORVEL Core OAuth token is expired and cannot be refreshed"},
    };
    for (const auto& [token, error] : cases) {
        store_.entries[{std::string(kProviderOAuthTokenService), "ref-1"}] = token;
        auto settings = build();
        if (error.empty())
            EXPECT_TRUE(settings) << token;
        else
            EXPECT_EQ(settings.error(), error) << token;
    }
    store_.put_token("ref-1", json{{"access_token", "a"}, {"_orvel", {{"provider", "openai"}}}});
    EXPECT_EQ(build("grok").error(), "Stored OAuth token is bound to a different provider route");
}

TEST_F(QuarnOAuthRefresh, ConcurrentBuildsRefreshOnce) {
    auto slow = LoopbackResponse::json(200, R"({"access_token":"new-access","refresh_token":"rt-2","expires_in":3600})");
    slow.delay = 300ms;
    server_.on("POST", "/oauth/token", slow);
    store_.put_token("ref-1", stored_token("2026-03-01T11:00:00Z"));
    std::vector<std::string> credentials(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < credentials.size(); ++i)
        threads.emplace_back([&, i] {
            auto settings = build();
            credentials[i] = settings ? settings->credential : settings.error();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(server_.request_count(), 1u);
    for (const auto& credential : credentials) EXPECT_EQ(credential, "new-access");
}

TEST_F(QuarnOAuthRefresh, XaiOutcomes) {
    auto token = stored_token("2026-03-01T11:00:00Z", json{{"provider", "grok"}});
    const std::pair<LoopbackResponse, std::string> answers[] = {
        {LoopbackResponse::json(400, R"({"error":"invalid_grant"})"),
         "The xAI session is no longer renewable. Sign in to xAI again. (invalid_grant)"},
        {LoopbackResponse::json(403, R"({"error_description":" plan "})"), "Your xAI plan does not cover this request. (plan)"},
        {LoopbackResponse::json(503, R"({"error":"busy"})"), "xAI session refresh could not complete. (busy; status 503)"},
    };
    for (const auto& [answer, error] : answers) {
        server_.on("POST", "/oauth2/token", answer);
        store_.put_token("ref-1", token);
        EXPECT_EQ(build("xAI").error(), error);
    }
    server_.on("POST", "/oauth2/token", LoopbackResponse::json(200, R"({"access_token":"x-new","expires_in":60})"));
    store_.put_token("ref-1", token);
    auto settings = build("xAI");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->credential, "x-new");
    EXPECT_EQ(settings->route, ProviderRoute::xai);
    EXPECT_EQ(store_.token("ref-1")["refresh_token"], "rt-1");
    EXPECT_EQ(server_.requests().back().body, "grant_type=refresh_token&client_id=client-xai&refresh_token=rt-1");
}

std::string jwt_with(const json& claims) {
    return base64url_encode(std::string(R"({"alg":"none"})")) + "." + base64url_encode(claims.dump()) + ".sig";
}

TEST(QuarnChatGptAccountId, FromTheAccessTokenClaims) {
    EXPECT_EQ(extract_chatgpt_account_id(jwt_with({{"https://api.openai.com/auth", {{"chatgpt_account_id", " acc-1 "}}}})), "acc-1");
    EXPECT_FALSE(extract_chatgpt_account_id(jwt_with({{"sub", "x"}})));
    EXPECT_FALSE(extract_chatgpt_account_id("no-dots"));
    EXPECT_FALSE(extract_chatgpt_account_id("a.!!!.c"));
    EXPECT_FALSE(extract_chatgpt_account_id(jwt_with({{"https://api.openai.com/auth", {{"chatgpt_account_id", 5}}}})));
    // Padding on the payload segment is dropped before decoding.
    EXPECT_EQ(extract_chatgpt_account_id("h." + base64url_encode(json{{"https://api.openai.com/auth", {{"chatgpt_account_id", "p"}}}}.dump()) + "=="),
              "p");
}

TEST(QuarnProviderClientSettings, BuildSnapshotAndGate) {
    MemoryProviderCredentialStore store;
    store.entries[{std::string(kProviderSecretService), "ref-1"}] = " sk key ";
    auto settings = build_provider_client_settings("Anthropic", "api_key", std::string(" ref-1 "), store);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->credential, " sk key ");
    EXPECT_FALSE(settings->uses_oauth);
    EXPECT_EQ(settings->timeout, std::chrono::milliseconds(300'000));

    for (const char* method : {"OAuth", "api_key ", ""})
        EXPECT_EQ(build_provider_client_settings("openai", method, std::string("ref-1"), store).error(),
                  "ORVEL Core provider method must be api_key or oauth");
    const int loads = store.loads;
    EXPECT_EQ(build_provider_client_settings("openai", "api_key", std::string("   "), store).error(),
              "ORVEL Core provider credential reference is missing");
    EXPECT_EQ(build_provider_client_settings("openai", "api_key", std::nullopt, store).error(),
              "ORVEL Core provider credential reference is missing");
    EXPECT_EQ(store.loads, loads);
    EXPECT_EQ(build_provider_client_settings("mistral", "api_key", std::string("ref-1"), store).error(),
              "ORVEL Core provider route is unsupported");
    store.entries[{std::string(kProviderSecretService), "blank"}] = "  ";
    EXPECT_EQ(build_provider_client_settings("openai", "api_key", std::string("blank"), store).error(),
              "ORVEL Core provider credential is empty");

    store.put_token("tok", json{{"access_token", jwt_with({{"https://api.openai.com/auth", {{"chatgpt_account_id", "acc"}}}})}});
    auto oauth = build_provider_client_settings("OpenAI Codex", "oauth", std::string("tok"), store);
    ASSERT_TRUE(oauth) << oauth.error();
    EXPECT_EQ(oauth->chatgpt_account_id, "acc");

    QuarnRunProviderSnapshot run{std::string("anthropic"), "api_key", std::string("ref-1"), "authorized_content_only.v1"};
    EXPECT_TRUE(restore_quarn_run_provider_snapshot(run, store));
    for (const char* policy : {"authorized_content_only.v2", "Authorized_content_only.v1", "authorized_content_only.v1 "}) {
        run.privacy_policy = policy;
        EXPECT_EQ(restore_quarn_run_provider_snapshot(run, store).error(), "Accepted Quarn run has no retry-safe privacy snapshot");
    }
    run.provider = "  ";
    EXPECT_EQ(restore_quarn_run_provider_snapshot(run, store).error(), "Accepted Quarn run has no provider snapshot");

    ProviderState state;
    state.provider = "anthropic";
    state.method = "api_key";
    state.credential_ref = "ref-1";
    state.configured = true;
    state.assistant_available = false;
    state.status = "verified";
    EXPECT_EQ(require_verified_quarn_provider(state, store).error(), "ORVEL Core provider has not passed live verification");
    state.assistant_available = true;
    for (const char* status : {"verified", "oauth_connected", "legacy_verified"}) {
        state.status = status;
        EXPECT_TRUE(require_verified_quarn_provider(state, store)) << status;
    }
    state.status = "stored_unverified";
    EXPECT_EQ(require_verified_quarn_provider(state, store).error(), "ORVEL Core provider has not passed live verification");
}

}  // namespace
}  // namespace orvel::quarn
