// The doorbell client against a loopback relay: the request it sends, its
// attempt budget with the pauses between attempts, and the receipt checks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/scoped_environment.h"
#include "ombrel/doorbell/continuity_doorbell_client.h"
#include "relay_stand_in.h"

namespace orvel {
namespace {

using std::chrono::milliseconds;
using testing::LoopbackResponse;
using testing::RelayStandIn;

// Hands out the tokens of a script; counts every call.
class ScriptedProvider final : public ContinuityDoorbellSessionProvider {
public:
    // With the second argument left out the refresh script is empty, and refresh_access_token
    // makes up its answers.
    explicit ScriptedProvider(std::string first, std::vector<std::string> refreshed = {})
        : first_(std::move(first)), refreshed_(std::move(refreshed)) {}
    // Returns the first token on every call, even after a refresh, so a ring gets a newer token
    // only from what refresh_access_token returns.
    Result<std::string> current_access_token() override {
        ++reads;
        return first_;
    }
    // Answers the nth refresh with the nth scripted token and, once the script runs out, with a
    // numbered one: an empty script gives "refreshed-1", then "refreshed-2". The stale token is
    // noted before the error is looked at, so a failing refresh is recorded too.
    Result<std::string> refresh_access_token(std::string_view stale) override {
        std::lock_guard lock(mutex_);
        stale_seen.emplace_back(stale);
        if (refresh_error) return fail(*refresh_error);
        // The push above comes first, so the size is at least 1 and the subtraction cannot wrap.
        const auto n = stale_seen.size() - 1;
        return n < refreshed_.size() ? refreshed_[n] : "refreshed-" + std::to_string(n + 1);
    }
    std::atomic<int> reads{0};
    // Written under mutex_ but public and read without it, so a test may look at it only after the
    // ring has returned.
    std::vector<std::string> stale_seen;
    // While set, every refresh fails with this text and the scripted tokens are not used.
    std::optional<std::string> refresh_error;

private:
    std::mutex mutex_;
    std::string first_;
    std::vector<std::string> refreshed_;
};

// One client wired to its own loopback relay. The pause callback keeps a pointer to this object,
// so a Rig must stay where it was built: a copy or a move would leave the callback writing to the
// old one.
struct Rig {
    explicit Rig(std::shared_ptr<ScriptedProvider> given = std::make_shared<ScriptedProvider>("relay-token-1"))
        : provider(std::move(given)) {
        auto built = build_continuity_doorbell_client(relay.base_url(), "device.abc", provider,
                                                      std::make_shared<HttpContinuityDoorbellPoster>());
        EXPECT_TRUE(built.has_value()) << built.error();
        client = std::move(*built);
        // The pause is recorded instead of slept, so tests can compare the exact lengths and the
        // retries cost no waiting time.
        client.pause = [this](milliseconds pause) { pauses.push_back(pause); };
    }
    void enqueue(LoopbackResponse response) { relay.server().enqueue("POST", testing::kRelayDoorbellPath, response); }
    Result<bool> ring(ContinuityDoorbellRequest request = sample()) { return ring_continuity_doorbell(client, request); }

    // A request that passes every check: its device is the one the client was built for, and its
    // time carries the closing Z.
    static ContinuityDoorbellRequest sample() {
        return {"doorbell.orvel.5d20817ed8bf739e7d0f6592d31fb1839c8c1315", "device.abc",
                ContinuityDoorbellReason::message_available, "2026-01-02T03:04:05Z"};
    }

    // Declared first, so it is running before the constructor body asks for its address, and it is
    // destroyed after the client that points at it.
    RelayStandIn relay;
    std::shared_ptr<ScriptedProvider> provider;
    ContinuityDoorbellClient client;
    std::vector<milliseconds> pauses;
};

// A receipt that passes all checks for the given id. The default argument is a view into a
// temporary, which lives until the full expression with the call ends; the id is copied into the
// JSON before that. The keys keep their insertion order, which is also the order of the array form
// tested below.
std::string receipt_body(std::string_view id = Rig::sample().client_doorbell_id) {
    nlohmann::ordered_json receipt = nlohmann::ordered_json::object();
    receipt["receipt_id"] = "receipt.1";
    receipt["client_doorbell_id"] = id;
    receipt["status"] = "received";
    receipt["received_at"] = "2026-01-02T03:04:06Z";
    receipt["duplicate"] = false;
    receipt["coalesced"] = false;
    receipt["dispatch_status"] = "queued";
    receipt["delivery_acknowledged"] = false;
    return receipt.dump();
}

TEST(ContinuityDoorbell, SendsOnePostWithTheBearerTokenIdempotencyKeyAndCompactBody) {
    Rig rig;
    ASSERT_EQ(rig.ring(), Result<bool>(true));
    const auto requests = rig.relay.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/v1/ombrel/continuity-doorbells");
    EXPECT_EQ(sent.header("authorization"), "Bearer relay-token-1");
    EXPECT_EQ(sent.header("idempotency-key"), "doorbell.orvel.5d20817ed8bf739e7d0f6592d31fb1839c8c1315");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("user-agent"), "ORVEL-OS/0.1");
    // The body is compared as text, not as parsed JSON, so a changed key order or one added space
    // fails here.
    EXPECT_EQ(sent.body,
              R"({"client_doorbell_id":"doorbell.orvel.5d20817ed8bf739e7d0f6592d31fb1839c8c1315",)"
              R"("source_device_id":"device.abc","reason":"message_available","occurred_at":"2026-01-02T03:04:05Z"})");
    EXPECT_TRUE(rig.pauses.empty());
}

TEST(ContinuityDoorbell, IdentifierRuleAndRequestChecksComeBeforeAnyTokenRead) {
    // 160 characters is the longest identifier accepted; the 161 in the list below is the first
    // length refused.
    EXPECT_TRUE(is_doorbell_identifier(std::string(160, 'a')));
    EXPECT_TRUE(is_doorbell_identifier("A-z.0:9_"));
    for (const std::string& bad : {std::string(), std::string(161, 'a'), std::string("a/b"), std::string("a b"),
                                  std::string("\xc3\xa9")})
        EXPECT_FALSE(is_doorbell_identifier(bad)) << bad;

    struct Row {
        const char* name;
        ContinuityDoorbellRequest request;
        const char* error;
    };
    // Changes one field of a valid request, so the expected error can come from that field alone.
    auto with = [](auto change) {
        auto request = Rig::sample();
        change(request);
        return request;
    };
    // The time row lacks only its zone letter. The last row holds a well-formed device id that
    // differs from the client's "device.abc", so it passes the identifier rule and fails the
    // comparison.
    const std::vector<Row> rows{
        {"id", with([](auto& r) { r.client_doorbell_id = "a/b"; }), "continuity doorbell client_doorbell_id is invalid"},
        {"device", with([](auto& r) { r.source_device_id = ""; }), "continuity doorbell source_device_id is invalid"},
        {"time", with([](auto& r) { r.occurred_at = "2026-01-02T03:04:05"; }), "continuity doorbell occurred_at is invalid"},
        {"other device", with([](auto& r) { r.source_device_id = "device.xyz"; }),
         "continuity doorbell source device changed"},
    };
    Rig rig;
    for (const auto& row : rows) {
        const auto rung = rig.ring(row.request);
        ASSERT_FALSE(rung.has_value()) << row.name;
        EXPECT_EQ(rung.error(), row.error) << row.name;
    }
    // All rows share one rig, so these zeros cover the four refusals together: each came before
    // the session was asked for a token and before anything was sent.
    EXPECT_EQ(rig.provider->reads.load(), 0);
    EXPECT_EQ(rig.relay.server().request_count(), 0u);
}

// The attempt table: what each answer leads to, how many requests went out and
// which pauses the ring took between them.
TEST(ContinuityDoorbell, AttemptBudgetRetriesRefreshesAndRejectsByStatus) {
    // The empty object is no valid receipt, but these statuses are decided before the body would
    // matter.
    const auto status = [](int code) { return LoopbackResponse::json(code, "{}"); };
    struct Row {
        const char* name;
        std::vector<LoopbackResponse> answers;
        Result<bool> result;
        std::size_t requests;
        std::vector<milliseconds> pauses;
    };
    // The connection closes without a status, which the client has to treat as a failed send and
    // not as a refusal.
    LoopbackResponse dropped;
    dropped.drop_connection = true;
    // Were the redirect followed, a second request would go out; the row expects one request and a
    // rejection that names the 302.
    LoopbackResponse redirect = LoopbackResponse::json(302, "{}");
    redirect.headers.push_back({"Location", "/elsewhere"});
    // Three attempts leave room for two pauses: 125 ms after the first failure and 300 ms after
    // the second. Nothing is waited after the third, as no attempt follows it.
    const std::vector<milliseconds> both{milliseconds(125), milliseconds(300)};
    const std::vector<Row> rows{
        {"503 then accepted", {status(503)}, true, 2, {milliseconds(125)}},
        {"429 twice then accepted", {status(429), status(429)}, true, 3, both},
        {"5xx three times", {status(500), status(502), status(599)}, fail("continuity doorbell retry budget exhausted"), 3, both},
        {"send failure three times", {dropped, dropped, dropped}, fail("continuity doorbell request failed"), 3, both},
        {"send failure then accepted", {dropped}, true, 2, {milliseconds(125)}},
        {"404", {status(404)}, fail("continuity doorbell was rejected (404 Not Found)"), 1, {}},
        {"400", {status(400)}, fail("continuity doorbell was rejected (400 Bad Request)"), 1, {}},
        {"403", {status(403)}, fail("continuity doorbell was rejected (403 Forbidden)"), 1, {}},
        {"302 not followed", {redirect}, fail("continuity doorbell was rejected (302 Found)"), 1, {}},
    };
    for (const auto& row : rows) {
        // A new rig for each row, so unused answers, request counts and pauses do not carry over.
        Rig rig;
        for (const auto& answer : row.answers) rig.enqueue(answer);
        EXPECT_EQ(rig.ring(), row.result) << row.name;
        EXPECT_EQ(rig.relay.server().request_count(), row.requests) << row.name;
        EXPECT_EQ(rig.pauses, row.pauses) << row.name;
    }
}

// A 401 uses up an attempt like a 503 does, but asks for a new token as well. The refresh after
// the third refusal yields "stale-3", which is never sent because the budget is spent.
TEST(ContinuityDoorbell, RefusedTokenIsRefreshedAfterEveryRefusalTheThirdIncluded) {
    // The relay accepts none of the tokens, so each attempt meets its own 401.
    Rig rig(std::make_shared<ScriptedProvider>("stale-0", std::vector<std::string>{"stale-1", "stale-2", "stale-3"}));
    EXPECT_EQ(rig.ring(), Result<bool>(fail("continuity doorbell retry budget exhausted")));
    // Each refresh is given the token just refused, not the one the ring started with: stale-0,
    // then stale-1, then stale-2.
    EXPECT_EQ(rig.provider->stale_seen, (std::vector<std::string>{"stale-0", "stale-1", "stale-2"}));
    const auto requests = rig.relay.server().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer stale-1");
    // A fresh token does not skip the pause; the lengths are those of any other retry.
    EXPECT_EQ(rig.pauses, (std::vector<milliseconds>{milliseconds(125), milliseconds(300)}));

    // The first refresh hands out the token the relay accepts, so the second request succeeds.
    Rig recovers(std::make_shared<ScriptedProvider>("stale-0", std::vector<std::string>{"relay-token-1"}));
    EXPECT_EQ(recovers.ring(), Result<bool>(true));
    EXPECT_EQ(recovers.relay.server().request_count(), 2u);

    // A failed refresh ends the ring at once with the provider's own error, although two attempts
    // were left.
    Rig refresh_fails(std::make_shared<ScriptedProvider>("stale-0"));
    refresh_fails.provider->refresh_error = "continuity doorbell session refresh failed";
    EXPECT_EQ(refresh_fails.ring(), Result<bool>(fail("continuity doorbell session refresh failed")));
    EXPECT_EQ(refresh_fails.relay.server().request_count(), 1u);
}

// The line break in the token would end the Authorization header and start a second one. The
// client refuses such a token before sending, so the relay sees no request at all.
TEST(ContinuityDoorbell, TokenWithControlCharactersNeverReachesAHeader) {
    Rig rig(std::make_shared<ScriptedProvider>("relay-token-1\r\nX-Injected: 1"));
    EXPECT_EQ(rig.ring(), Result<bool>(fail("continuity doorbell authorization is unavailable")));
    EXPECT_EQ(rig.relay.server().request_count(), 0u);
}

TEST(ContinuityDoorbell, SilentRelayCountsAsAFailedAttempt) {
    Rig rig;
    // The answer is a valid receipt, so the delay alone can make this attempt fail.
    LoopbackResponse slow = LoopbackResponse::json(200, receipt_body());
    // Far past the 2 s the client waits, so a loaded machine cannot let it through.
    slow.delay = testing::kPatience;
    rig.enqueue(slow);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.ring(), Result<bool>(true));
    // Shows that the client really waited for the answer. The recorded pause adds no time, and the
    // bound lies 100 ms under the 2 s limit to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(1'900));
    EXPECT_EQ(rig.pauses, std::vector<milliseconds>{milliseconds(125)});
}

// Here the 200 and the first body byte arrive before the silence, so the error names the receipt
// and not the request. The attempt is still retried within the same budget.
TEST(ContinuityDoorbell, ReceiptThatStallsAfterItsHeadIsAReadFailure) {
    Rig rig;
    LoopbackResponse stalled = LoopbackResponse::json(200, "");
    stalled.chunks = {"{", "}"};
    stalled.chunk_delay = testing::kPatience;
    for (int i = 0; i < 3; ++i) rig.enqueue(stalled);
    EXPECT_EQ(rig.ring(), Result<bool>(fail("unable to read continuity doorbell receipt")));
    EXPECT_EQ(rig.relay.server().request_count(), 3u);
    EXPECT_EQ(rig.pauses, (std::vector<milliseconds>{milliseconds(125), milliseconds(300)}));
}

// Each row breaks one rule of the receipt; the rows stand in the order the checks run.
TEST(ContinuityDoorbell, ReceiptChecksInTheirOrder) {
    const std::string id = Rig::sample().client_doorbell_id;
    // Parses a fresh valid receipt for every row, so one row's change cannot reach another.
    auto edit = [&](auto change) {
        auto value = nlohmann::ordered_json::parse(receipt_body());
        change(value);
        return value.dump();
    };
    struct Row {
        const char* name;
        std::uint16_t status;
        std::string body;
        const char* error;  // nullptr: accepted
    };
    // Rows that break two rules at once fix the order: "status before delivery" has a bad status
    // and claims delivery, and the status error wins. The 499 row carries a valid body, so its
    // refusal rests on the status code alone. "key twice" is built as text, by cutting the closing
    // brace and adding a second status, because a JSON object value cannot hold the same key
    // twice. The 160 and 161 byte rows stand on both sides of the dispatch length limit.
    const std::vector<Row> rows{
        {"accepted", 200, receipt_body(), nullptr},
        {"204 accepted", 204, receipt_body(), nullptr},
        {"duplicate and coalesced", 200, edit([](auto& v) { v["duplicate"] = true; v["coalesced"] = true; }), nullptr},
        {"array form", 200,
         R"(["receipt.1",")" + id + R"(","received","2026-01-02T03:04:06Z",false,false,"queued",false])", nullptr},
        {"160-byte dispatch", 200, edit([](auto& v) { v["dispatch_status"] = std::string(160, 'q'); }), nullptr},
        {"unknown status code", 499, receipt_body(), "continuity doorbell was rejected (499 <unknown status code>)"},
        {"ninth key", 200, edit([](auto& v) { v["extra"] = 1; }), "continuity doorbell returned a malformed receipt"},
        {"missing coalesced", 200, edit([](auto& v) { v.erase("coalesced"); }),
         "continuity doorbell returned a malformed receipt"},
        {"key twice", 200, receipt_body().substr(0, receipt_body().size() - 1) + R"(,"status":"received"})",
         "continuity doorbell returned a malformed receipt"},
        {"trailing bytes", 200, receipt_body() + " x", "continuity doorbell returned a malformed receipt"},
        {"wrong type", 200, edit([](auto& v) { v["duplicate"] = "false"; }),
         "continuity doorbell returned a malformed receipt"},
        {"seven elements", 200, R"(["a","b","received","t",false,false,"q"])",
         "continuity doorbell returned a malformed receipt"},
        {"receipt id", 200, edit([](auto& v) { v["receipt_id"] = "r 1"; }), "continuity doorbell receipt_id is invalid"},
        {"doorbell id", 200, edit([](auto& v) { v["client_doorbell_id"] = ""; }),
         "continuity doorbell client_doorbell_id is invalid"},
        {"other id", 200, edit([](auto& v) { v["client_doorbell_id"] = "doorbell.other"; }),
         "continuity doorbell receipt idempotency mismatch"},
        {"status case", 200, edit([](auto& v) { v["status"] = "Received"; }),
         "continuity doorbell receipt status is not received"},
        {"claims delivery", 200, edit([](auto& v) { v["delivery_acknowledged"] = true; }),
         "continuity doorbell receipt falsely claimed content delivery"},
        {"status before delivery", 200, edit([](auto& v) { v["status"] = "x"; v["delivery_acknowledged"] = true; }),
         "continuity doorbell receipt status is not received"},
        {"time", 200, edit([](auto& v) { v["received_at"] = "yesterday"; }),
         "continuity doorbell receipt timestamp is invalid"},
        {"blank dispatch", 200, edit([](auto& v) { v["dispatch_status"] = "   "; }),
         "continuity doorbell dispatch status is invalid"},
        {"161-byte dispatch", 200, edit([](auto& v) { v["dispatch_status"] = std::string(161, 'q'); }),
         "continuity doorbell dispatch status is invalid"},
    };
    for (const auto& row : rows) {
        // Calls the check directly with a status and a body, so no relay, retry or token takes
        // part.
        const auto checked = validate_peer_sync_receipt(id, {row.status, row.body});
        if (!row.error) EXPECT_TRUE(checked.has_value()) << row.name << ": " << checked.error();
        else {
            // Has to stop the test on an accepted receipt, because the next line reads an error
            // that would not exist.
            ASSERT_FALSE(checked.has_value()) << row.name;
            EXPECT_EQ(checked.error(), row.error) << row.name;
        }
    }
}

// The slot is shared by the whole process, so the test empties it before and after; a client left
// behind would make a later install fail.
TEST(ContinuityDoorbell, SlotTakesOneClientAndKeepsIt) {
    reset_continuity_doorbell_slot_for_testing();
    RelayStandIn relay;
    // Every call builds a separate object, so the pointer comparison below can tell the kept
    // client from any other.
    auto make = [&](std::string device) {
        return std::make_shared<const ContinuityDoorbellClient>(
            build_continuity_doorbell_client(relay.base_url(), device, std::make_shared<ScriptedProvider>("t"),
                                             std::make_shared<HttpContinuityDoorbellPoster>())
                .value());
    };
    std::atomic<int> installed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Eight threads race with eight different clients. Whichever comes first takes the
            // slot and the other seven placements must fail, so the count ends at 1.
            if (place_continuity_doorbell_client(make("device." + std::to_string(i)))) ++installed;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(installed.load(), 1);
    const auto first = installed_continuity_doorbell_client();
    ASSERT_TRUE(first);
    EXPECT_EQ(place_continuity_doorbell_client(make("device.late")),
              Status(fail("peer sync doorbell is already installed")));
    // Compares the pointers: the refused placement must leave the very same object in the slot,
    // not an equal one.
    EXPECT_EQ(installed_continuity_doorbell_client(), first);
    reset_continuity_doorbell_slot_for_testing();
}

TEST(ContinuityDoorbell, ClientBuildRefusesABadDeviceAndARelayThatWouldLeakTheToken) {
    auto build = [](std::string_view relay, std::string device) {
        return build_continuity_doorbell_client(relay, device, std::make_shared<ScriptedProvider>("t"),
                                                std::make_shared<HttpContinuityDoorbellPoster>());
    };
    EXPECT_EQ(build("https://relay.example", "device abc").error(), "continuity doorbell source_device_id is invalid");
    // Plain http to a remote host would carry the bearer token unencrypted. The trailing slash is
    // refused because the endpoint path, which begins with a slash, is joined straight onto the
    // base.
    for (const auto* relay : {"http://relay.example", "https://relay.example/", "ftp://relay.example", "relay"})
        EXPECT_EQ(build(relay, "device.abc").error(), "unable to create continuity doorbell client") << relay;
    EXPECT_EQ(build("https://relay.example", "device.abc")->endpoint_url,
              "https://relay.example/api/v1/ombrel/continuity-doorbells");
    // Plain http is allowed for a loopback address, where the token does not leave the machine.
    EXPECT_TRUE(build("http://127.0.0.1:9", "device.abc").has_value());
}

TEST(ContinuityDoorbell, RelaySettingFallsBackToTheAccountServiceOrigin) {
    testing::ScopedEnvironment environment("ORVEL_ACCOUNT_SERVICE_URL", "https://accounts.example");
    // With the relay variable absent, the account service address set above is used instead.
    environment.set("ORVEL_CONTINUITY_RELAY_URL", std::nullopt);
    EXPECT_EQ(continuity_relay_base_url(), Result<std::string>("https://accounts.example"));
    // The setting is more forgiving than the client build: blanks around it and the final slash
    // are removed here, while the build refuses an address that still ends in a slash.
    environment.set("ORVEL_CONTINUITY_RELAY_URL", " https://relay.example/ ");
    EXPECT_EQ(continuity_relay_base_url(), Result<std::string>("https://relay.example"));
    environment.set("ORVEL_CONTINUITY_RELAY_URL", "http://relay.example");
    // A relay setting that is present but refused is an error; it does not fall back to the
    // account service, whose variable is still set.
    EXPECT_FALSE(continuity_relay_base_url().has_value());
    reset_continuity_doorbell_slot_for_testing();
    // The refused setting surfaces as the general client error, and the slot stays empty, so the
    // install further down can still succeed.
    EXPECT_EQ(install_continuity_doorbell_client("device.abc"),
              Status(fail("unable to create continuity doorbell client")));
    EXPECT_FALSE(is_continuity_doorbell_installed());
    environment.set("ORVEL_CONTINUITY_RELAY_URL", "http://127.0.0.1:9");
    EXPECT_TRUE(install_continuity_doorbell_client("device.abc").has_value());
    EXPECT_EQ(installed_continuity_doorbell_client()->endpoint_url,
              "http://127.0.0.1:9/api/v1/ombrel/continuity-doorbells");
    // Leaves the slot empty for the tests that run later in this process.
    reset_continuity_doorbell_slot_for_testing();
}

}  // namespace
}  // namespace orvel
