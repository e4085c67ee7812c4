/*
 * Checks how a signed device request is put together from HTTP headers and then held to the
 * session it claims, against a database with one paired phone. The fixture pairs the phone, makes
 * a full header set and turns the builder's result into one string, so a table row can compare the
 * whole error text. The first cases go through the header, identifier, body, time and stored-scope
 * checks; the later ones take a request that was built and hand it to the binding check and the
 * session guard. Order matters here: several rows break two or more rules and expect the error of
 * the earliest.
 */
#include <gtest/gtest.h>

#include "ombrel/device_server/signed_device_request.h"
#include "ombrel/pairing/pairing_flow_fixture.h"

namespace orvel {
namespace {

class SignedDeviceRequests : public PairingFlow {
protected:
    // Pairing runs after the base set-up and leaves its result in paired_. headers() reads the
    // session id and key id from there, so a header set can only be made once this has run.
    void SetUp() override {
        PairingFlow::SetUp();
        paired_ = pair("Ed25519", "device.phone.one");
    }

    // The defaults form a set the builder accepts: the request id equals the default body id of
    // built(), and the time is the instant the test clock stands at. The signature is a fixed text
    // that is not computed from the request, and "ok" is still expected, so building a request
    // does not verify it; that is tracked by the separate verified flag.
    RequestHeaders headers(std::string request_id = "pull.one", std::string requested_at = "2026-03-01T08:00:00Z") {
        return {{"x-vaskerune-account-ref", "account.42"},
                {"x-vaskerune-session-id", paired_.session_id},
                {"x-vaskerune-key-id", paired_.key.public_key["keyId"].get<std::string>()},
                {"x-vaskerune-request-id", request_id},
                {"x-vaskerune-requested-at", requested_at},
                {"x-vaskerune-signature", "c2lnbmF0dXJl"}};
    }

    // Folds success and failure into one string, so that a table row needs one expected value and
    // a mismatch prints the error that really came back.
    std::string built(const RequestHeaders& given, std::string_view body_id = "pull.one",
                      std::vector<std::string> scopes = {"sync.pull"}) {
        auto request = build_signed_device_request(db(), authority(), given, body_id, std::move(scopes), clock_);
        return request ? "ok" : request.error();
    }

    Paired paired_;
};

// With the last five headers gone the session id is the one reported; the next rows leave one more
// header in place each time, and the name in the error moves on to key id, request id,
// requested-at and signature. The account reference is present in each row.
TEST_F(SignedDeviceRequests, HeaderIdentifierBodyAndWindowChecksInOrder) {
    const std::string missing = "invalid_request_signature: missing ";
    const std::string invalid = "invalid_request_signature: signed request identifiers are invalid";
    auto without = [&](std::initializer_list<const char*> names) {
        auto h = headers();
        for (const char* name : names) h.erase(name);
        return h;
    };
    // Replaces a single value in an otherwise valid set, so the outcome of a row comes from that
    // value and the body id beside it.
    auto with = [&](const char* name, std::string value) {
        auto h = headers();
        h[name] = std::move(value);
        return h;
    };
    struct Case {
        const char* name;
        RequestHeaders given;
        std::string body_id;
        std::string outcome;
    };
    // Session ids of 3 and of 1 + 127 = 128 bytes get as far as the session lookup and fail there,
    // which shows that their form was accepted; 2 and 1 + 128 = 129 bytes do not. The slash row
    // puts the same id in header and body, so a mismatch cannot be the cause. For the window,
    // 08:00:00 less 07:54:59.1 is 300.9 s and passes, while 301 s fails: a fraction above 300 s
    // does not count.
    const Case cases[] = {
        {"all there", headers(), "pull.one", "ok"},
        {"every header gone", without({"x-vaskerune-session-id", "x-vaskerune-key-id", "x-vaskerune-request-id",
                                       "x-vaskerune-requested-at", "x-vaskerune-signature"}),
         "pull.one", missing + "x-vaskerune-session-id"},
        {"key id blank", with("x-vaskerune-key-id", "   "), "pull.one", missing + "x-vaskerune-key-id"},
        {"request id and later gone", without({"x-vaskerune-request-id", "x-vaskerune-requested-at", "x-vaskerune-signature"}),
         "pull.one", missing + "x-vaskerune-request-id"},
        {"requested-at gone", without({"x-vaskerune-requested-at", "x-vaskerune-signature"}), "pull.one",
         missing + "x-vaskerune-requested-at"},
        {"signature gone", without({"x-vaskerune-signature"}), "pull.one", missing + "x-vaskerune-signature"},
        {"session id of 2 bytes", with("x-vaskerune-session-id", "ab"), "pull.one", invalid},
        {"session id of 129 bytes", with("x-vaskerune-session-id", "a" + std::string(128, 'b')), "pull.one", invalid},
        {"session id with a leading digit", with("x-vaskerune-session-id", "1session"), "pull.one", invalid},
        {"session id with upper case", with("x-vaskerune-session-id", "Session.one"), "pull.one", invalid},
        {"request id with a slash", with("x-vaskerune-request-id", "pull/one"), "pull/one", invalid},
        {"session id of 3 bytes", with("x-vaskerune-session-id", "abc"), "pull.one",
         "unauthorized_session: device-bound session was not found"},
        {"session id of 128 bytes", with("x-vaskerune-session-id", "a" + std::string(127, '_')), "pull.one",
         "unauthorized_session: device-bound session was not found"},
        {"body id with a trailing space", headers(), "pull.one ",
         "invalid_request_signature: signed request id does not match the body"},
        {"timestamp garbage", with("x-vaskerune-requested-at", "yesterday"), "pull.one",
         "invalid_request_signature: requested timestamp is invalid"},
        {"plus two hours is the same instant", with("x-vaskerune-requested-at", "2026-03-01T10:00:00+02:00"), "pull.one", "ok"},
        {"300.9 s before", with("x-vaskerune-requested-at", "2026-03-01T07:54:59.1Z"), "pull.one", "ok"},
        {"300.9 s after", with("x-vaskerune-requested-at", "2026-03-01T08:05:00.9Z"), "pull.one", "ok"},
        {"301 s before", with("x-vaskerune-requested-at", "2026-03-01T07:54:59Z"), "pull.one",
         "invalid_request_signature: request timestamp is outside the allowed window"},
        {"301 s after", with("x-vaskerune-requested-at", "2026-03-01T10:05:01+02:00"), "pull.one",
         "invalid_request_signature: request timestamp is outside the allowed window"},
    };
    // Many rows share one outcome, so the row's name is printed to tell which of them failed.
    for (const auto& c : cases) EXPECT_EQ(built(c.given, c.body_id), c.outcome) << c.name;
}

// Both stored values are valid JSON of the wrong kind, an object for the device and a bare string
// for the session. Reading them must end in a repair error, not in an empty list of scopes.
TEST_F(SignedDeviceRequests, ScopeListsThatAreNotArraysNeedRepair) {
    ASSERT_TRUE(db().run("UPDATE ombrel_trusted_devices SET scopes_json = '{}'").has_value());
    EXPECT_EQ(built(headers()), "pairing_repair_required: trusted-device scopes are invalid");
    // The device's list is made good before the session's is spoiled, so the second error can only
    // come from the session.
    ASSERT_TRUE(db().run("UPDATE ombrel_trusted_devices SET scopes_json = '[\"sync.pull\"]'").has_value());
    ASSERT_TRUE(db().run("UPDATE ombrel_device_sessions SET scopes_json = '\"sync.pull\"'").has_value());
    EXPECT_EQ(built(headers()), "pairing_repair_required: session scopes are invalid");
}

// Rows with two broken rules fix the order: identity comes before revocation, revocation before an
// unreadable expiry, and an unreadable expiry before the key's algorithm.
TEST_F(SignedDeviceRequests, SessionBindingChecksInOrder) {
    // Two scopes are asked for, so that the last rows can cut either the session's or the device's
    // grant down to sync.pull and leave sync.ack uncovered.
    auto request = build_signed_device_request(db(), authority(), headers(), "pull.one", {"sync.pull", "sync.ack"}, clock_);
    ASSERT_TRUE(request.has_value()) << request.error();
    const auto binding = session_binding_of(*request);
    // The untouched pair has to pass first; otherwise a refusal below would not prove that the
    // row's change caused it.
    EXPECT_TRUE(check_session_binding(*request, binding, clock_).has_value());
    struct Case {
        const char* name;
        std::function<void(SignedDeviceRequest&, TrustedDeviceSession&)> change;
        std::string outcome;
    };
    // An expiry equal to now has already expired, and one nanosecond later has not. The ten-digit
    // row lies 0.9 ns after now, less than one whole nanosecond, so it counts as now and is
    // refused. A device state of "pending" gets the same answer as a revoked session.
    const Case cases[] = {
        {"other device and revoked", [](auto& r, auto& b) { b.trusted_device_id = "device.other"; r.session.device_state = "revoked"; },
         "unauthorized_session: session identity binding failed"},
        {"other session", [](auto&, auto& b) { b.session_id = "session.other"; },
         "unauthorized_session: session identity binding failed"},
        {"revoked and no expiry", [](auto& r, auto&) { r.session.session_revoked_at = "2026-03-01T07:00:00Z"; r.session.session_expires_at = "x"; },
         "revoked_session: trusted device or session has been revoked"},
        {"device not trusted", [](auto& r, auto&) { r.session.device_state = "pending"; },
         "revoked_session: trusted device or session has been revoked"},
        {"expiry unreadable and expired key", [](auto& r, auto&) { r.session.session_expires_at = "soon"; r.session.public_key_algorithm = "RSA"; },
         "pairing_repair_required: session expiry is invalid"},
        {"expired now", [](auto& r, auto&) { r.session.session_expires_at = "2026-03-01T08:00:00Z"; },
         "expired_session: device-bound session has expired"},
        // Compared to the nanosecond, as the instant the offset denotes.
        {"a nanosecond later than now", [](auto& r, auto&) { r.session.session_expires_at = "2026-03-01T08:00:00.000000001Z"; },
         "ok"},
        {"a nanosecond later at +02:00", [](auto& r, auto&) { r.session.session_expires_at = "2026-03-01T10:00:00.000000001+02:00"; },
         "ok"},
        {"a nanosecond earlier than now", [](auto& r, auto&) { r.session.session_expires_at = "2026-03-01T07:59:59.999999999Z"; },
         "expired_session: device-bound session has expired"},
        {"now, written with ten digits", [](auto& r, auto&) { r.session.session_expires_at = "2026-03-01T08:00:00.0000000009Z"; },
         "expired_session: device-bound session has expired"},
        {"other algorithm", [](auto& r, auto&) { r.session.public_key_algorithm = "RSA"; },
         "invalid_request_signature: session key binding mismatch"},
        {"other key id", [](auto&, auto& b) { b.device_binding_key_id = "key.other"; },
         "invalid_request_signature: session key binding mismatch"},
        {"session grants only sync.pull", [](auto& r, auto&) { r.session_scopes = {"sync.pull"}; },
         "forbidden_scope: session does not grant the required continuity scope"},
        {"device grants only sync.pull", [](auto& r, auto&) { r.device_scopes = {"sync.pull"}; },
         "forbidden_scope: session does not grant the required continuity scope"},
    };
    for (const auto& c : cases) {
        // Request and binding are copied for each row, so that one row's change does not carry
        // over into the next.
        auto changed = *request;
        auto changed_binding = binding;
        c.change(changed, changed_binding);
        const auto checked = check_session_binding(changed, changed_binding, clock_);
        EXPECT_EQ(checked ? std::string("ok") : checked.error(), c.outcome) << c.name;
    }
}

TEST_F(SignedDeviceRequests, TheGuardNeverVerifiesASecondTime) {
    auto request = build_signed_device_request(db(), authority(), headers(), "pull.one", {"sync.pull"}, clock_);
    ASSERT_TRUE(request.has_value()) << request.error();
    ContinuitySessionGuard guard(*request, clock_);
    const auto binding = session_binding_of(*request);
    EXPECT_EQ(guard.verify_signed_push_request(binding, "{}").error(),
              "unauthorized_session: signed request device binding failed");
    // The flag is set on the request after the guard was made, and the guard is expected to go by
    // it. The request therefore has to stay alive for as long as the guard is used.
    request->verified = true;
    EXPECT_TRUE(guard.verify_signed_push_request(binding, "{}").has_value());
    EXPECT_TRUE(guard.authorize_trusted_session(binding).has_value());
    // Neither guard call may record a request: the count is still zero after one refused and two
    // accepted calls.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_session_requests").value(), 0);
}

}  // namespace
}  // namespace orvel
