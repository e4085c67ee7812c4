#include <gtest/gtest.h>

#include "ombrel/device_server/device_request_origin.h"
#include "ombrel/device_server/device_route_errors.h"
#include "ombrel/device_server/device_routes.h"
#include "ombrel/device_server/continuity_listener.h"

namespace orvel {
namespace {

platform::ReceivedHttpRequest framed(std::string_view bytes) {
    platform::HttpRequestFramer framer(platform::HttpFramingPolicy::lenient, {4 << 20, 4 << 20});
    auto outcome = framer.feed(bytes);
    if (outcome == platform::HttpRequestFramer::Outcome::need_more) outcome = framer.finish();
    EXPECT_EQ(outcome, platform::HttpRequestFramer::Outcome::request) << bytes;
    return framer.take_request();
}

TEST(DeviceRouteErrors, StatusTableTriesTheRulesInOrder) {
    struct Case {
        const char* message;
        int status;
    };
    const Case cases[] = {
        {"unauthorized_node_key", 401},
        {"invalid_request_signature: request timestamp is outside the allowed window", 401},
        {"invalid_event_signature: x", 401},
        {"invalid_pairing_proof: x", 401},
        {"revoked_session: trusted device or session has been revoked", 403},
        {"forbidden_scope: session does not grant the required continuity scope", 403},
        {"forbidden_node_scope: x", 403},
        {"local_owner_required: x", 403},
        {"pairing_replay: x", 409},
        {"request_replay: x", 409},
        {"idempotency_conflict: x", 409},
        {"expired_session: device-bound session has expired", 410},
        {"pairing_code_expired: x", 410},
        {"unsupported_protocol: x", 422},
        {"invalid_sync_push: x", 422},
        {"invalid_sync_pull: x", 422},
        {"invalid_sync_ack: x", 422},
        {"invalid_node_query: q is required", 422},
        {"rate_limit_node_key: per-key request limit exceeded", 429},
        {"node_repair_required: canonical memory state is unavailable", 503},
        {"pairing_repair_required: trusted-device scopes are invalid", 503},
        {"request_capacity: device server is at capacity", 503},
        {"method_not_allowed: continuity sync v1 routes require POST", 405},
        {"trusted_device_not_found: x", 404},
        {"account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations", 400},
        {"invalid_json: request body is not valid JSON", 400},
        {"Unauthorized_ upper case is no prefix", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(status_for_route_error(c.message), c.status) << c.message;
}

TEST(DeviceRouteErrors, QualifyKeepsSignedRequestCodesAndPrefixesTheRest) {
    EXPECT_EQ(qualify_route_error("artifact_continuity_import", "disk full"), "artifact_continuity_import: disk full");
    EXPECT_EQ(qualify_route_error("invalid_sync_push", "request_replay: seen"), "request_replay: seen");
    EXPECT_EQ(qualify_route_error("invalid_sync_push", "pairing_repair_required: x"), "pairing_repair_required: x");
    EXPECT_EQ(qualify_route_error("invalid_sync_push", "Continuity idempotency key was reused"),
              "idempotency_conflict: Continuity idempotency key was reused");
    EXPECT_EQ(qualify_route_error("invalid_sync_ack", "request_replay without colon"),
              "invalid_sync_ack: request_replay without colon");
}

TEST(DeviceResponse, GoldenBytesWithoutCrossOriginLines) {
    EXPECT_EQ(format_device_response({200, {{"b", 1}, {"a", "é"}}}),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 16\r\n"
              "Connection: close\r\n\r\n{\"a\":\"é\",\"b\":1}");
    EXPECT_EQ(format_device_response({204, {{"ignored", true}}}),
              "HTTP/1.1 204 No Content\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_TRUE(format_device_response({207, nullptr}).starts_with("HTTP/1.1 207 OK\r\n"));
    EXPECT_EQ(format_device_response(route_error_response("unauthorized_node_key")),
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 75\r\n"
              "Connection: close\r\n\r\n"
              R"({"code":"unauthorized_node_key","error":"unauthorized_node_key","ok":false})");
}

TEST(DeviceRoutes, TableOfMethodsAndPaths) {
    const DeviceServerState state = provisional_device_server_state("127.0.0.1", 1456, {});
    DeviceServerServices services;
    services.resolve_workspace_root = []() -> Result<std::filesystem::path> { return fail("no workspace here"); };
    const DeviceRouteContext context{state, services};
    const std::string unknown = R"({"error":"Unknown Ombrel continuity route.","ok":false})";
    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string body_part;  // a part of the compact body
    };
    const Case cases[] = {
        {"OPTIONS", "/anything/at/all", 204, "Content-Length: 0\r\n"},
        {"GET", "/v1/continuity/pairing/consume", 404, unknown},
        {"GET", "/pairing/consume", 405, "pairing consume requires a signed POST body"},
        {"GET", "/android/pair", 405, "pairing consume requires a signed POST body"},
        {"GET", "/v1/node/health/", 404, unknown},
        {"GET", "/v1/Node/health", 404, unknown},
        {"get", "/health", 404, unknown},
        {"POST", "/v1/node/card", 405, "ORVEL Node route method is not allowed"},
        {"GET", "/v1/node/context", 405, "ORVEL Node route method is not allowed"},
        {"POST", "/v1/continuity/pairing/bootstrap", 403, "local_owner_required: pairing sessions can only be created"},
        {"GET", "/v1/continuity/sync/pull", 405, "continuity sync v1 routes require POST"},
        {"GET", "/v1/continuity/sync/blob/manifest", 405, "continuity blob manifest route requires POST"},
        {"PUT", "/v1/continuity/sync/blob/abc", 405, "continuity blob chunk route requires PUT"},
        {"POST", "/v1/continuity/sync/blob/abc/chunks/0", 405, "continuity blob chunk route requires PUT"},
        {"GET", "/v1/continuity/asset/avatar/", 405, "continuity avatar asset route requires POST"},
        {"GET", "/health?probe=1", 400, "no workspace here"},
        // A repair sentence has no code of its own: 400, its whole text as the code.
        {"GET", "/.well-known/vaskerune-continuity", 400, "No phone-reachable Tailscale or LAN address was detected."},
        {"DELETE", "/health", 404, unknown},
        {"GET", "", 404, unknown},
    };
    for (const auto& c : cases) {
        const auto request = framed(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:1456\r\n\r\n");
        auto routed = route_device_request(request, context);
        const RouteResponse response = routed ? *routed : route_error_response(routed.error());
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        EXPECT_NE(format_device_response(response).find(c.body_part), std::string::npos)
            << c.method << " " << c.target << ": " << format_device_response(response);
    }
}

TEST(DeviceRequestOrigin, OnlyThisServersNamesAndNoOtherOrigin) {
    DeviceServerState state = provisional_device_server_state("127.0.0.1", 1456, {});
    state.transport.transports = {{"tailscale", 0, "https://desk.tail.ts.net", true}};
    state.transport.lan_urls = {"http://192.168.1.20:1456"};
    struct Case {
        std::string headers;
        std::string outcome;  // "ok" or the error's code
    };
    const Case cases[] = {
        {"Host: 127.0.0.1:1456\r\n", "ok"},
        {"Host: LOCALHOST:1456\r\n", "ok"},
        {"Host: [::1]:1456\r\n", "ok"},
        {"Host: 10.0.2.2:1456\r\n", "ok"},
        {"Host: 192.168.1.20:1456\r\n", "ok"},
        {"Host: desk.tail.ts.net\r\n", "ok"},
        {"Host: desk.tail.ts.net:443\r\n", "ok"},
        {"Host: 127.0.0.1:1457\r\n", "invalid_host"},
        {"Host: 127.0.0.1\r\n", "invalid_host"},
        {"Host: evil.example:1456\r\n", "invalid_host"},
        {"", "invalid_host"},
        {"Host: evil.example:1456\r\nHost: 127.0.0.1:1456\r\n", "invalid_host"},
        {"Host: 127.0.0.1:1456\r\nOrigin: http://127.0.0.1:1456\r\n", "ok"},
        {"Host: desk.tail.ts.net\r\nOrigin: https://desk.tail.ts.net\r\n", "ok"},
        {"Host: 127.0.0.1:1456\r\nOrigin: http://evil.example\r\n", "invalid_origin"},
        {"Host: 127.0.0.1:1456\r\nOrigin: null\r\n", "invalid_origin"},
        {"Host: 127.0.0.1:1456\r\nOrigin: http://127.0.0.1:1456/x\r\n", "invalid_origin"},
        {"Host: 127.0.0.1:1456\r\nOrigin: http://127.0.0.1:1456\r\nOrigin: http://evil.example\r\n", "invalid_origin"},
    };
    for (const auto& c : cases) {
        const auto checked = check_device_request_origin(framed("GET /health HTTP/1.1\r\n" + c.headers + "\r\n"), state);
        EXPECT_EQ(checked ? std::string("ok") : checked.error().substr(0, checked.error().find(':')), c.outcome) << c.headers;
    }
}

TEST(ContinuityBindHost, LiteralAddressesOnly) {
    struct Case {
        std::optional<std::string_view> setting;
        std::string outcome;
    };
    const std::string refused = "transport_repair_required: ORVEL_CONTINUITY_BIND_HOST must be a literal IPv4 or IPv6 "
                                "address; remove it to use the secure 127.0.0.1 default.";
    const Case cases[] = {
        {std::nullopt, "127.0.0.1"}, {"", "127.0.0.1"},       {" \t\u3000", "127.0.0.1"}, {" ::1 ", "::1"},
        {"0:0::1", "::1"},           {"10.0.0.7", "10.0.0.7"}, {"localhost", refused},      {"[::1]", refused},
        {"127.0.0.1:80", refused},   {"\xff", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        const auto host = continuity_bind_host(c.setting);
        EXPECT_EQ(host ? *host : host.error(), c.outcome) << c.setting.value_or("(unset)");
    }
}

}  // namespace
}  // namespace orvel

#include "ombrel/device_server/request_body_screening.h"

namespace orvel {
namespace {

TEST(RequestBodyScreening, CredentialShapedNamesAtAnyDepthAreRefused) {
    for (const char* name : {"refresh_token", "tokenizer", "tokens", "tokenHash", "api-key", "X_SECRET", "privateKey",
                             "setup code", "one-time-code", "vaultValue", "spin", "pin", "otp", "nonce", "pairingNonce",
                             "Cookie", "passphrase"}) {
        const nlohmann::json nested = {{"outer", nlohmann::json::array({1, {{"inner", {{name, "x"}}}}})}};
        EXPECT_EQ(parse_json_request_body(nested.dump()).error(), "invalid_wire_payload: credential-shaped keys are forbidden")
            << name;
    }
    for (const char* name : {"pinned", "opinion", "signature", "keyId", "publicKey", "contentHash", "previousEventHash",
                             "idempotencyKey", "eventId", "streamSequence", "causationId", "correlationId"}) {
        const nlohmann::json nested = {{"a", {{name, "x"}}}};
        EXPECT_TRUE(parse_json_request_body(nested.dump()).has_value()) << name;
    }
}

TEST(RequestBodyScreening, BodiesEmptyDeepRepeatedAndVault) {
    EXPECT_EQ(parse_json_request_body("").value(), nlohmann::json::object());
    EXPECT_EQ(parse_json_request_body(R"( {"limit":1,"limit":2} )").value()["limit"], 2);
    EXPECT_TRUE(parse_json_request_body(std::string(127, '[') + std::string(127, ']')).has_value());
    EXPECT_EQ(parse_json_request_body(std::string(128, '[') + std::string(128, ']')).error(),
              "invalid_json: request body is not valid JSON");
    EXPECT_EQ(parse_json_request_body(R"({"a":"[[[[" })").value()["a"], "[[[[") << "brackets in strings are text";
    EXPECT_EQ(parse_json_request_body("{} x").error(), "invalid_json: request body is not valid JSON");
    EXPECT_EQ(parse_json_request_body("{\"a\":\"\xff\"}").error(), "invalid_json: request body is not valid JSON");
    // The vault domain is judged by its own payload check alone.
    EXPECT_EQ(parse_json_request_body(R"({"domain":"vault.metadata","nothing":1})").error(),
              "vault_sync_event_payload_shape_invalid");
}

}  // namespace
}  // namespace orvel

#include "ombrel/device_server/pairing_consume_route.h"

namespace orvel {
namespace {

TEST(PairingRequestBody, JsonOfAnyTypeElseFormFieldsElseItsError) {
    struct Case {
        std::string body;
        std::string outcome;  // the compact value or the error
    };
    const Case cases[] = {
        {"", "{}"},
        {" [1,2] ", "[1,2]"},
        {"\"text\"", "\"text\""},
        {"a=1&a=2&b=x+y%21", R"({"a":"2","b":"x y!"})"},
        {"c=%FF", "{\"c\":\"\xEF\xBF\xBD\"}"},
        {"plain words", "invalid_pairing_request: expected JSON or form fields"},
        {"a=\xff", "invalid_pairing_request: body must be UTF-8"},
        // Past the nesting limit a body is no JSON value, and without "=" no form either.
        {std::string(127, '[') + std::string(127, ']'), std::string(127, '[') + std::string(127, ']')},
        {std::string(100'000, '[') + std::string(100'000, ']'), "invalid_pairing_request: expected JSON or form fields"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_pairing_request_body(c.body);
        EXPECT_EQ(decoded ? decoded->dump() : decoded.error(), c.outcome) << c.body;
    }
}

}  // namespace
}  // namespace orvel
