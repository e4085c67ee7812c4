/*
 * Checks the card, health and context routes by handing request structs straight to the serve
 * functions, and tests the bearer key reader, the per-key limiter and the message reference on
 * their own. Together the cases pin one order of steps: request contents, workspace root, bearer
 * key and scope, rate limit, memory state, then the receipt. NodeRoutes supplies a settable clock,
 * a limiter, a call counter on the workspace root and a database for keys, but no memory state, so
 * a verified request there ends in the repair answer. NodeRoutesWithMemory adds that state, and
 * its tests follow requests through to stored rows.
 */
#include <gtest/gtest.h>

#include "memory/memory_session_fixture.h"
#include "account/account_test_support.h"
#include "core/sha256.h"
#include "ombrel/device_server/device_route_errors.h"
#include "ombrel/device_server/node_key_authentication.h"
#include "ombrel/device_server/node_routes.h"
#include "memory/memory_command_state.h"

namespace orvel {
namespace {

// Builds a time point from seconds since the epoch. Negative values give times before 1970, which
// the limiter test uses.
std::chrono::system_clock::time_point at_seconds(std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Separates two failures. No header, or the bare word "Bearer" without a space, counts as missing.
// A header that has a space but a wrong scheme, a blank key or an overlong key counts as invalid.
TEST(NodeBearerKey, ReadsTheSchemeInAnyCaseAndATrimmedKey) {
    struct Case {
        std::optional<std::string> header;
        std::string outcome;  // the key, or the error text
    };
    // 256 characters is the longest key accepted. The last case adds one more "k", making 257, and
    // is refused.
    const std::string longest(256, 'k');
    const Case cases[] = {
        {std::nullopt, "unauthorized_node_key: missing bearer key"},
        {"BeArEr k", "k"},
        {"bearer    key.one  ", "key.one"},
        {"Bearer", "unauthorized_node_key: missing bearer key"},
        {"Bearer    ", "unauthorized_node_key: invalid bearer key"},
        {"Basic k", "unauthorized_node_key: invalid bearer key"},
        {"Bearers k", "unauthorized_node_key: invalid bearer key"},
        {"Bearer " + longest, longest},
        {"Bearer " + longest + "k", "unauthorized_node_key: invalid bearer key"},
    };
    for (const auto& c : cases) {
        RequestHeaders headers;
        if (c.header) headers["authorization"] = *c.header;
        const auto key = read_node_bearer_key(headers);
        // Key and error text are compared through the same field, so a case that succeeds when it
        // should fail shows the key it returned. The header is printed because the loop has no
        // other case label.
        EXPECT_EQ(key.has_value() ? *key : key.error(), c.outcome) << c.header.value_or("(none)");
    }
}

// The limiter takes the key id and a clock on each call and holds no time source of its own, so
// moving the clock between calls is enough to drive the window.
TEST(NodeKeyRateLimiter, SixtyPerKeyInAWindowOfSixtySecondsFromItsFirstRequest) {
    NodeKeyRateLimiter limiter;
    FixedClock clock(at_seconds(1'800'000'000));
    // 60 requests, one a second from the window's first to its 59th second, pass.
    for (int i = 0; i < 60; ++i) {
        // The first request, at i = 0, opens the window at 1'800'000'000. The sixtieth lands at
        // 1'800'000'059, still inside it.
        clock.set(at_seconds(1'800'000'000 + i));
        ASSERT_TRUE(limiter.admit("key.a", clock).has_value()) << i;
    }
    clock.set(at_seconds(1'800'000'059));
    const auto refused = limiter.admit("key.a", clock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "rate_limit_node_key: per-key request limit exceeded");
    // The refused request left the count at 60, so a caller that keeps retrying does not push its
    // own count higher.
    EXPECT_EQ(limiter.count("key.a", clock), 60u);
    // Another key has its own window.
    EXPECT_TRUE(limiter.admit("key.b", clock).has_value());
    EXPECT_EQ(limiter.count("key.b", clock), 1u);
    // The clock moved back: the current window stays (its age reads 0).
    clock.set(at_seconds(1'799'999'000));
    // The clock now reads 1000 seconds before the window opened. A negative age must neither open
    // a new window nor clear the full one, or a clock correction would hand the key another 60
    // requests.
    EXPECT_FALSE(limiter.admit("key.a", clock).has_value());
    // 60 seconds after the window's first request a new one opens.
    clock.set(at_seconds(1'800'000'060));
    // The window is half open: age 59 was refused above, while age 60 starts a new window whose
    // count begins again at 1.
    EXPECT_TRUE(limiter.admit("key.a", clock).has_value());
    EXPECT_EQ(limiter.count("key.a", clock), 1u);
    // A clock before 1970 reads as 0 and still counts.
    clock.set(at_seconds(-5));
    EXPECT_TRUE(limiter.admit("key.c", clock).has_value());
}

// Shared setup for the route tests. GoogleTest builds a new fixture object for each test, so
// limiter counts, root_calls_ and lane_starts_ start empty every time.
class NodeRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_.sign_in(42);
        // Counting these calls lets a test prove that a bad request was turned away before the
        // workspace was looked up.
        services_.resolve_workspace_root = [this]() -> Result<std::filesystem::path> {
            ++root_calls_;
            return workspace_.root();
        };
        // The services receive pointers to fixture members, so a test can move clock_ or read
        // limiter_ directly and the routes see the same objects.
        services_.clock = &clock_;
        services_.node_key_limiter = &limiter_;
        // Records the account instead of running any work, so queued tasks stay in their tables
        // for the tests to count.
        services_.start_node_lane_run = [this](std::string_view account) { lane_starts_.emplace_back(account); };
    }

    // Inserts a key row directly, storing the SHA-256 hex of the secret, which is what a presented
    // bearer key has to match. The owner is fixed to account.42 and so must agree with sign_in(42)
    // in SetUp. The agent id is "agent." followed by the key id, and an empty scope vector is
    // stored as "[]".
    void add_key(std::string_view key_id, std::string_view secret, std::vector<std::string> scopes,
                 std::string_view state = "active") {
        // A failed ASSERT returns from this helper alone, not from the calling test, so the test
        // would carry on without its key.
        ASSERT_TRUE(workspace_.db()
                        .run("INSERT INTO vault_agent_keys (owner_account_ref, key_id, agent_id, label, scopes_json, "
                             "key_hash, secret_service, secret_ref, state, revision, created_at, updated_at) VALUES "
                             "('account.42', ?1, ?2, 'Agent', ?3, ?4, 'svc', ?5, ?6, 1, 't', 't')",
                             key_id, std::string("agent.") + std::string(key_id), nlohmann::json(scopes).dump(),
                             sha256_hex(secret), key_id, state)
                        .has_value());
    }

    // Without a bearer value the authorization header is left out entirely, which is the missing
    // key case rather than an invalid one.
    static platform::ReceivedHttpRequest get(std::string path, std::string query, std::optional<std::string> bearer) {
        platform::ReceivedHttpRequest request;
        request.method = "GET";
        request.path = std::move(path);
        request.query = std::move(query);
        if (bearer) request.headers.emplace_back("authorization", "Bearer " + *bearer);
        return request;
    }

    // On success this returns the body's JSON, so comparing it with an expected error also reports
    // what an unexpected success contained.
    std::string error_of(const Result<RouteResponse>& answer) { return answer ? answer->body.dump() : answer.error(); }

    std::int64_t count(const char* sql) { return workspace_.db().query_scalar<std::int64_t>(sql).value(); }

    testing::AccountWorkspace workspace_;
    FixedClock clock_{at_seconds(1'800'000'000)};
    NodeKeyRateLimiter limiter_;
    DeviceServerServices services_;
    DeviceServerState state_;
    // Members are initialised in declaration order, so this has to stay below state_ and
    // services_. SetUp fills services_ after this line has run, and the tests depend on the
    // context seeing those later values.
    DeviceRouteContext context_{state_, services_};
    int root_calls_ = 0;
    std::vector<std::string> lane_starts_;
};

// Each request here carries no bearer key, so getting a question error instead of the missing key
// error shows which check ran first.
TEST_F(NodeRoutes, TheQuestionIsJudgedBeforeTheWorkspaceOrTheKey) {
    struct Case {
        std::string query;
        std::string error;
    };
    // Each "%C3%A9" is six characters of query text that decode to one two-byte character. The
    // limit counts decoded characters: 1201 are too many, while 1200 pass although they take 2400
    // bytes.
    std::string long_q;
    for (int i = 0; i < 1201; ++i) long_q += "%C3%A9";  // 1201 two-byte scalars
    const Case cases[] = {
        {"", "invalid_node_query: q is required"},
        {"q=+++", "invalid_node_query: q must be a safe message up to 1200 characters"},
        {"q=" + long_q, "invalid_node_query: q must be a safe message up to 1200 characters"},
        {"q=my+password+is+hunter2", "invalid_node_query: q must be a safe message up to 1200 characters"},
    };
    for (const auto& c : cases) {
        const auto answer = serve_node_card(get("/v1/node/card", c.query, std::nullopt), context_);
        ASSERT_FALSE(answer.has_value()) << c.query;
        EXPECT_EQ(answer.error(), c.error) << c.query;
    }
    EXPECT_EQ(root_calls_, 0);
    // 1200 of them pass the question checks and meet the key check.
    const auto fits = serve_node_card(get("/v1/node/card", "q=" + long_q.substr(6), std::nullopt), context_);
    EXPECT_EQ(error_of(fits), "unauthorized_node_key: missing bearer key");
}

TEST_F(NodeRoutes, KeysAreVerifiedForTheirScopeAndOnlyVerifiedRequestsAreCounted) {
    add_key("vault.agent.key.reader", "secret-reader", {"node:read"});
    // The revoked key does hold node:health, so its refusal below can come only from its state and
    // not from its scopes.
    add_key("vault.agent.key.old", "secret-old", {"node:read", "node:health"}, "revoked");
    const auto health = serve_node_health(get("/v1/node/health", "", "secret-reader"), context_);
    EXPECT_EQ(error_of(health), "forbidden_node_scope");
    EXPECT_EQ(status_for_route_error(health.error()), 403);
    // A revoked key and an unknown secret get the same answer, so the reply does not tell a caller
    // whether the key ever existed.
    for (const char* secret : {"secret-old", "nobody"}) {
        const auto refused = serve_node_health(get("/v1/node/health", "", secret), context_);
        EXPECT_EQ(error_of(refused), "unauthorized_node_key") << secret;
    }
    // Neither the scope refusal nor the failed verification used up any of the key's allowance.
    EXPECT_EQ(limiter_.count("vault.agent.key.reader", clock_), 0u);
    EXPECT_EQ(limiter_.count("vault.agent.key.old", clock_), 0u);
    // A verified key without the memory state: stamped and counted, then the repair answer, and no receipt.
    const auto card = serve_node_card(get("/v1/node/card", "q=what+did+we+plan", "secret-reader"), context_);
    // The fixture sets no memory_state, so this is as far as a verified request gets in
    // NodeRoutes.
    EXPECT_EQ(error_of(card), "node_repair_required: canonical memory state is unavailable");
    EXPECT_EQ(status_for_route_error(card.error()), 503);
    // The count is 1 although the answer was a 503: the request is counted before the memory state
    // is looked at.
    EXPECT_EQ(limiter_.count("vault.agent.key.reader", clock_), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_keys WHERE key_id = 'vault.agent.key.reader' AND "
                    "last_used_at IS NOT NULL"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts"), 0);
}

// A stored scope list that lost its entries admits the key nowhere: minting never
// writes one, so it is taken as damaged, not as every scope.
TEST_F(NodeRoutes, AKeyWhoseStoredScopesAreEmptyIsRefusedOnEveryRoute) {
    add_key("vault.agent.key.blank", "secret-blank", {});
    // Health and card need different scopes, so trying both shows that an empty list is not read
    // as permission for either. The error is the unverified key one, not forbidden_node_scope.
    const auto health = serve_node_health(get("/v1/node/health", "", "secret-blank"), context_);
    EXPECT_EQ(error_of(health), "unauthorized_node_key");
    const auto card = serve_node_card(get("/v1/node/card", "q=what+did+we+plan", "secret-blank"), context_);
    EXPECT_EQ(error_of(card), "unauthorized_node_key");
    EXPECT_EQ(limiter_.count("vault.agent.key.blank", clock_), 0u);
}

TEST_F(NodeRoutes, TheSixtyFirstRequestOfAKeyGets429AndTheCountStays) {
    add_key("vault.agent.key.health", "secret-health", {"node:health"});
    for (int i = 0; i < 60; ++i) {
        clock_.set(at_seconds(1'800'000'000 + i));
        const auto answer = serve_node_health(get("/v1/node/health", "", "secret-health"), context_);
        // Each of these requests ends in the repair answer and still uses one of the 60 places.
        // ASSERT stops at the first mismatch, because the later counts would then mean nothing.
        ASSERT_EQ(error_of(answer), "node_repair_required: canonical memory state is unavailable") << i;
    }
    clock_.set(at_seconds(1'800'000'059));
    const auto refused = serve_node_health(get("/v1/node/health", "", "secret-health"), context_);
    EXPECT_EQ(error_of(refused), "rate_limit_node_key: per-key request limit exceeded");
    EXPECT_EQ(status_for_route_error(refused.error()), 429);
    EXPECT_EQ(limiter_.count("vault.agent.key.health", clock_), 60u);
    // A failed verification in between is not counted for anyone.
    EXPECT_EQ(error_of(serve_node_health(get("/v1/node/health", "", "wrong"), context_)), "unauthorized_node_key");
    EXPECT_EQ(limiter_.count("vault.agent.key.health", clock_), 60u);
    clock_.set(at_seconds(1'800'000'060));
    EXPECT_EQ(error_of(serve_node_health(get("/v1/node/health", "", "secret-health"), context_)),
              "node_repair_required: canonical memory state is unavailable");
    EXPECT_EQ(limiter_.count("vault.agent.key.health", clock_), 1u);
}

// Builds the POST counterpart of get(). The body is passed on as raw text, so a test can send
// something that is not JSON.
platform::ReceivedHttpRequest context_post(std::string body, std::optional<std::string> bearer) {
    platform::ReceivedHttpRequest request;
    request.method = "POST";
    request.path = "/v1/node/context";
    request.body = std::move(body);
    if (bearer) request.headers.emplace_back("authorization", "Bearer " + *bearer);
    return request;
}

// A JSON body of exactly the given size: the padding is white space, as the
// record refuses any member it does not define.
std::string body_of_size(std::size_t size, const std::string& prefix) {
    return prefix + std::string(size - prefix.size() - 1, ' ') + "}";
}

TEST_F(NodeRoutes, TheContextBodyIsMeasuredBeforeItIsRead) {
    const std::string prefix = R"({"conversationRef":"conv.one","text":"hello there")";
    const auto exact = body_of_size(kNodeContextBodyLimit, prefix);
    ASSERT_EQ(exact.size(), 65536u);
    // A body of exactly 65536 bytes passes the size check and the contract, and stops only at the
    // absent key.
    EXPECT_EQ(error_of(serve_node_context(context_post(exact, std::nullopt), context_)),
              "unauthorized_node_key: missing bearer key");
    // One byte more, and not even JSON: refused before any parsing.
    const auto over = std::string(65537, '{');
    EXPECT_EQ(error_of(serve_node_context(context_post(over, std::nullopt), context_)),
              "invalid_node_context: request body exceeds 64 KiB");
    // The single call came from the body that fitted. The oversized one was refused before the
    // workspace was resolved.
    EXPECT_EQ(root_calls_, 1);
}

TEST_F(NodeRoutes, TheContextContractIsCheckedBeforeTheKey) {
    // Each body breaks a chosen rule, and the order of the rules matters where a body breaks two.
    // The request's text counts as one more message, so 32 entries plus text make 33 and pass the
    // limit of 32.
    const std::string many = [] {
        nlohmann::json messages = nlohmann::json::array();
        for (int i = 0; i < 32; ++i) messages.push_back("m");
        return nlohmann::json{{"conversationRef", "c"}, {"messages", messages}, {"text", "t"}}.dump();
    }();
    // The leading space brings this to 1201 characters. It is refused, so the length is taken
    // before any trimming.
    const std::string long_text = " " + std::string(1200, 'a');
    // Each message is at its own limit of 1200, but 14 of them total 16800, above 16000. Thirteen
    // would total 15600 and fit.
    nlohmann::json fourteen = nlohmann::json::array();
    for (int i = 0; i < 14; ++i) fourteen.push_back(std::string(1200, 'b'));
    struct Case {
        std::string body;
        std::string error;
    };
    // Where two faults meet, the shape of the body is judged first: a number as a message wins
    // over a bad conversationRef. A credential-shaped member name wins over the refusal of
    // undefined members. A null role is accepted while a blank one is not, and " User " passes
    // after trimming and case folding.
    const Case cases[] = {
        {"", "invalid_node_context: body does not match the Node context contract"},
        {"[1]", "invalid_node_context: body does not match the Node context contract"},
        {R"({"conversationRef":"c","messages":[7]})", "invalid_node_context: body does not match the Node context contract"},
        {R"({"conversationRef":"c\u0007","messages":[5]})", "invalid_node_context: body does not match the Node context contract"},
        {R"({"conversationRef":"c\u0007","text":"x"})", "invalid_node_context: conversationRef is invalid"},
        {nlohmann::json{{"conversationRef", std::string(161, 'r')}, {"text", "x"}}.dump(),
         "invalid_node_context: conversationRef is invalid"},
        {R"({"conversationRef":"c","projectId":"  ","text":"x"})", "invalid_node_context: projectId is invalid"},
        {R"({"conversationRef":"c"})", "invalid_node_context: provide 1 to 32 messages"},
        {many, "invalid_node_context: provide 1 to 32 messages"},
        {R"({"conversationRef":"c","messages":[{"text":"x","role":"system"}]})", "invalid_node_context: message role is invalid"},
        {R"({"conversationRef":"c","messages":[{"text":"x","role":"  "}]})", "invalid_node_context: message role is invalid"},
        {R"({"conversationRef":"c","messages":[{"text":"x","role":" User ","messageRef":"m\u0090n"}]})",
         "invalid_node_context: messageRef is invalid"},
        {nlohmann::json{{"conversationRef", "c"}, {"text", long_text}}.dump(),
         "invalid_node_context: each message must be 1 to 1200 characters"},
        {R"({"conversationRef":"c","text":"   "})", "invalid_node_context: each message must be 1 to 1200 characters"},
        {nlohmann::json{{"conversationRef", "c"}, {"messages", fourteen}}.dump(),
         "invalid_node_context: message content exceeds 16000 characters"},
        {R"({"conversationRef":"c","password":"x","text":"hi"})", "invalid_wire_payload: credential-shaped keys are forbidden"},
        // The record refuses a member it does not define, at either level.
        {R"({"conversationRef":"c","text":"x","note":"n"})", "invalid_node_context: body does not match the Node context contract"},
        {R"({"conversationRef":"c","messages":[{"text":"x","content":"y"}]})",
         "invalid_node_context: body does not match the Node context contract"},
        {R"({"conversationRef":"c","messages":null,"text":"x"})",
         "invalid_node_context: body does not match the Node context contract"},
        {R"({"conversationRef":"c","messages":[["x","user","m","extra"]]})",
         "invalid_node_context: body does not match the Node context contract"},
        // Positional forms of the request and of a message are read by the same rules.
        {R"(["c",["x"]])", "unauthorized_node_key: missing bearer key"},
        {R"(["c",[],"x",null])", "unauthorized_node_key: missing bearer key"},
        {R"({"conversationRef":"c","messages":[["x"]]})", "unauthorized_node_key: missing bearer key"},
        {R"({"conversationRef":"c","messages":[["x","system"]]})", "invalid_node_context: message role is invalid"},
        {R"({"conversationRef":"c","messages":[["x",null,"m\u0090n"]]})", "invalid_node_context: messageRef is invalid"},
        {R"({"conversationRef":"c","messages":[{"text":"x","role":null}]})", "unauthorized_node_key: missing bearer key"},
        {R"({"conversationRef":"c","messages":[{"text":"x","role":" User "}]})", "unauthorized_node_key: missing bearer key"},
    };
    // Counts the cases expected to end at the missing key, so the check on root_calls_ keeps up
    // when rows are added to the table.
    int reaching_the_key = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(serve_node_context(context_post(c.body, std::nullopt), context_)), c.error) << c.body;
        reaching_the_key += c.error.starts_with("unauthorized_node_key") ? 1 : 0;
    }
    // Only the bodies that pass every check open the workspace.
    EXPECT_EQ(root_calls_, reaching_the_key);
    // A key without node:write is refused only after all of that passed.
    add_key("vault.agent.key.reader", "secret-reader", {"node:read"});
    EXPECT_EQ(error_of(serve_node_context(context_post(R"({"conversationRef":"c","text":"x"})", "secret-reader"), context_)),
              "forbidden_node_scope");
    // The request was well formed but its key lacked the scope, so no background run may have been
    // started.
    EXPECT_TRUE(lane_starts_.empty());
}

// Fixes the exact recipe, because a retry finds its earlier messages through this reference. The
// hash is cut to 24 hex digits, which with the 17-character prefix gives 41 characters. Changing
// any part would make repeated messages look new.
TEST(NodeContextReferences, DerivedFromTheConversationTheIndexAndTheText) {
    EXPECT_EQ(derive_external_message_ref("conv", 3, "hello"),
              "external-message-" + sha256_hex("conv:3:hello").substr(0, 24));
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// The routes over a signed-in memory session of account 42.
class NodeRoutesWithMemory : public NodeRoutes {
protected:
    void SetUp() override {
        // The base setup comes first because add_key below needs the signed-in workspace database.
        // Both sign-ins use account 42, the owner add_key writes.
        NodeRoutes::SetUp();
        ASSERT_TRUE(memory_.sign_in(42).has_value());
        services_.memory_state = [this] { return memory_.state; };
        add_key("vault.agent.key.all", "secret-all", {"node:read", "node:health", "node:write"});
    }

    // Runs a count on the memory store through the active session. That store is reached
    // separately from the workspace database that count() queries.
    std::int64_t memory_count(const char* sql) {
        return with_active_memory_session(*memory_.state, [&](ActiveMemorySession& session) {
                   return session.store.query_scalar<std::int64_t>(sql);
               })
            .value();
    }

    testing::MemorySessionFixture memory_;
};

TEST_F(NodeRoutesWithMemory, HealthAndCardAnswerWithAReceiptEach) {
    const auto health = serve_node_health(get("/v1/node/health", "", "secret-all"), context_);
    ASSERT_TRUE(health.has_value()) << health.error();
    EXPECT_EQ(health->status, 200);
    // The doubled look is expected: add_key puts "agent." in front of the whole key id.
    EXPECT_EQ(health->body["agentId"], "agent.vault.agent.key.all");
    EXPECT_EQ(health->body["keyValid"], true);
    // Compared as compact JSON text, so an added, missing or renamed counter fails the test as
    // well as a wrong value.
    EXPECT_EQ(health->body["counts"].dump(),
              R"({"edgeCount":0,"embeddingCount":0,"eventCount":0,"nodeCount":0,"pendingCognitionCount":0,)"
              R"("suppressedFactCount":0})");
    const auto card = serve_node_card(get("/v1/node/card", "q=what+did+we+plan%3F", "secret-all"), context_);
    ASSERT_TRUE(card.has_value()) << card.error();
    // An empty memory is a normal answer with an empty card and no facts, not an error, and it
    // still gets a receipt.
    EXPECT_EQ(card->body["card"], "");
    EXPECT_EQ(card->body["factCount"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE action IN ('node.health', 'node.card') AND "
                    "result = 'read'"),
              2);
    // The id returned to the caller must be the one stored, so that a receipt can be looked up
    // later from the response.
    EXPECT_EQ(workspace_.db()
                  .query_scalar<std::string>("SELECT receipt_id FROM vault_agent_key_receipts WHERE action = 'node.card'")
                  .value(),
              card->body["receiptId"].get<std::string>());
}

TEST_F(NodeRoutesWithMemory, ContextIsStoredAndQueuedAndARetryQueuesNothingNew) {
    // Mixes a bare string with message objects, and puts spaces round conversationRef. The middle
    // message passes the contract but mentions a password, so it is dropped by itself while the
    // other two go on.
    const std::string body =
        R"({"conversationRef":" conv.garden ","projectId":"project.home","messages":["We planted tomatoes today.",)"
        R"({"text":"my password is hunter2","role":"user"},{"text":"The basil needs water.","role":"agent"}]})";
    const auto first = serve_node_context(context_post(body, "secret-all"), context_);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->status, 202);
    EXPECT_EQ(first->body["acceptedCount"], 2) << first->body.dump();
    EXPECT_EQ(first->body["queuedCount"], 2);
    EXPECT_EQ(first->body["rejectedCount"], 1);
    // Two messages were queued but the run was started once, for the owner account of the key.
    EXPECT_EQ(lane_starts_, std::vector<std::string>{"account.42"});
    const auto queued = memory_count("SELECT COUNT(*) FROM memory_node_cognition_tasks");
    EXPECT_EQ(queued, 2);
    // The dropped message kept its index: the third one's reference uses index 2.
    EXPECT_EQ(memory_count(("SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE source_message_id = '" +
                            derive_external_message_ref("conv.garden", 2, "The basil needs water.") + "'")
                               .c_str()),
              1);
    const auto again = serve_node_context(context_post(body, "secret-all"), context_);
    ASSERT_TRUE(again.has_value()) << again.error();
    // The same body derives the same references, so the second request adds no tasks and the total
    // stays at 2.
    EXPECT_EQ(memory_count("SELECT COUNT(*) FROM memory_node_cognition_tasks"), queued);
    // A retry is still recorded as a request of its own, with its own receipt, even though it
    // queued nothing.
    EXPECT_NE(again->body["receiptId"], first->body["receiptId"]);
}

}  // namespace
}  // namespace orvel
