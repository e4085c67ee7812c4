// Pairing end to end with the phone stand-in: bootstrap, consume, signed
// requests, revocation and forced repair, over a signed-in workspace.
#include <map>
#include <regex>
#include <thread>

#include "pairing_flow_fixture.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::phone;
using testing::phone_key;
using testing::PhoneKey;

// Makes two bootstraps so that the second has to replace the first: the first row must end as
// expired with its code gone from the cache, while the second is checked member by member. The
// names are compared as a list, so their order in the ordered JSON counts too.
TEST_F(PairingFlow, BootstrapOffersOneSingleUseCodeAndItsQr) {
    const auto first = bootstrap();
    const auto session = bootstrap();
    std::vector<std::string> names;
    for (const auto& [name, value] : session.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "accountRef", "sessionId", "contract", "contractVersion", "protocolId", "version",
                         "messageType", "status", "setupCode", "pairingUrl", "deviceId", "deviceName", "serverUrl",
                         "localhostUrl", "emulatorUrl", "lanUrls", "allUrls", "transports", "device", "runtime",
                         "capabilities", "endpoints", "syncRoutes", "compactBootstrap", "qrPayload", "qrPayloadText",
                         "expiresAt", "expiresAtEpochMs", "createdAt", "updatedAt"}));
    const auto code = session["setupCode"].get<std::string>();
    // The pattern leaves out I, O, 0 and 1. A-H, J-N and P-Z give 8 + 5 + 11 = 24 letters and 2-9
    // gives 8 digits, 32 symbols in all.
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}"))) << code;
    EXPECT_EQ(session["serverUrl"], "https://192.0.2.10:8443");
    EXPECT_EQ(session["pairingUrl"], "https://192.0.2.10:8443/v1/continuity/pairing/consume");
    // Compared as text, so the order of the members is fixed as well as their values.
    EXPECT_EQ(session["qrPayload"].dump(),
              R"({"messageType":"bootstrap","protocolId":"vaskerune.continuity.pairing.v1","setupCode":")" + code +
                  R"(","version":1})");
    EXPECT_EQ(session["compactBootstrap"], session["qrPayload"]);
    // The text form carries the values of the payload and adds the server URL as u,
    // percent-encoded so that its colons and slashes cannot be read as part of the outer URL.
    EXPECT_EQ(session["qrPayloadText"],
              "ombrel://pair/orvel?protocolId=vaskerune.continuity.pairing.v1&version=1&messageType=bootstrap&u=https%3A%2F%2F192.0.2.10%3A8443&c=" +
                  code);
    // One clock reading: the expiry is exactly ten minutes after creation.
    EXPECT_EQ(session["createdAt"], "2026-03-01T08:00:00Z");
    EXPECT_EQ(session["expiresAt"], "2026-03-01T08:10:00Z");
    EXPECT_EQ(session["expiresAtEpochMs"], pairing_expiry_epoch_ms("2026-03-01T08:10:00Z"));
    // The row holds the hash of the code, dashes included, while the readable code is kept in the
    // in-memory cache. That is why the pending view further down cannot show the code once the
    // cache is cleared.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT setup_code_hash FROM ombrel_pairing_bootstraps WHERE id = ?",
                                             session["sessionId"].get<std::string>()).value(),
              sha256_hex(code));
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status FROM ombrel_pairing_bootstraps WHERE id = ?",
                                             first["sessionId"].get<std::string>()).value(),
              "expired");
    // The call itself succeeds but finds no code for the replaced session: the outer value is the
    // result of the call, the inner one the optional code.
    EXPECT_FALSE(copy_pairing_setup_code(first["sessionId"].get<std::string>()).value().has_value());
    const auto state = read_ombrel_sync_state(db()).value();
    EXPECT_EQ(state.pairing_status, "pairing");
    EXPECT_EQ(state.status, "Pairing bootstrap active. The setup code is single-use and expires in 10 minutes.");
    EXPECT_EQ(state.bridge_base_url, "https://192.0.2.10:8443");

    // The pending view reads back the same code; a restart loses it and expires the row.
    EXPECT_EQ(load_pending_pairing_session(db(), transport_, keys_, clock_).value().value()["setupCode"], code);
    // The load above has to come first. After the clearing, a load finds no cached code, returns
    // no session and, as a side effect, expires the row, which the last count shows.
    ASSERT_TRUE(clear_pairing_setup_code_cache().has_value());
    EXPECT_FALSE(load_pending_pairing_session(db(), transport_, keys_, clock_).value().has_value());
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_pairing_bootstraps WHERE status = 'pending'").value(), 0);
}

// An authority change before the commit undoes the bootstrap or the consume whole.
TEST_F(PairingFlow, AnAuthorityChangeBeforeCommitLeavesNoTrace) {
    // Made before any trigger exists, so this is the committed row that must come through both
    // failed operations unchanged.
    const auto earlier = bootstrap();
    // The trigger raises authority_revision as part of the very write under test, so the authority
    // read just before the call no longer matches the stored one when the operation comes to
    // commit. A TEMP trigger belongs to this connection and is not stored in the workspace
    // database. ASSERT_TRUE in here leaves only the lambda, not the test.
    const auto bump = [&](const char* on) {
        ASSERT_TRUE(db().execute(std::string("CREATE TEMP TRIGGER bump ") + on +
                                 " BEGIN UPDATE ombrel_account_authority SET authority_revision = "
                                 "authority_revision + 1; END")
                        .has_value());
    };
    bump("AFTER INSERT ON main.ombrel_pairing_bootstraps");
    EXPECT_EQ(create_ombrel_pairing_bootstrap(db(), transport_, keys_, authority(), clock_).error(),
              "account_authority_changed: retry under the current account");
    // A creation also expires the earlier bootstrap. One row that is still pending therefore shows
    // that both the insert and that update were undone.
    EXPECT_EQ(db().query_all("SELECT id || '|' || status FROM ombrel_pairing_bootstraps",
                             [](const db::Statement& r) { return r.column_text(0); }).value(),
              std::vector<std::string>{earlier["sessionId"].get<std::string>() + "|pending"});
    // Has to go before the next call of bump, which creates a trigger of the same name.
    ASSERT_TRUE(db().execute("DROP TRIGGER bump").has_value());

    // The last write of the consume changes the authority.
    bump("AFTER UPDATE OF peer_callback_url ON main.ombrel_sync_state");
    const auto key = phone_key("Ed25519", "key.device.phone.one");
    // The code of the earlier bootstrap can be used here because the failed creation left it
    // pending.
    const auto result = consume(consume_body(key, earlier["setupCode"].get<std::string>(), "device.phone.one", "consume.one"));
    EXPECT_EQ(result ? std::string("accepted") : result.error(), "account_authority_changed: retry under the current account");
    for (const char* table : {"ombrel_trusted_devices", "ombrel_device_sessions", "ombrel_devices"})
        EXPECT_EQ(db().query_scalar<std::int64_t>(std::string("SELECT count(*) FROM ") + table).value(), 0) << table;
    // The consume had the bootstrap's status to change as well, so pending here means that this
    // write was undone together with the phone's rows.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status FROM ombrel_pairing_bootstraps").value(), "pending");
    ASSERT_TRUE(db().execute("DROP TRIGGER bump").has_value());
}

// A bootstrap whose writes fail rolls back whole: the earlier code stays pending,
// cached and usable, and the sync state is untouched.
TEST_F(PairingFlow, AFailedBootstrapWriteKeepsTheEarlierPendingCode) {
    const auto earlier = bootstrap();
    const auto id = earlier["sessionId"].get<std::string>();
    // Taken after the earlier bootstrap, so the text includes its pending row and the sync state
    // it left. Each case below has to end with exactly this text.
    const auto before = table_rows({"ombrel_pairing_bootstraps", "ombrel_sync_state"});
    struct Case {
        const char* trigger;
        std::string error;
    };
    // The three triggers hit the three kinds of write a creation makes: expiring the earlier row,
    // inserting the new one and updating the sync state.
    const Case cases[] = {
        {"BEFORE UPDATE ON main.ombrel_pairing_bootstraps", "injected failure"},
        {"BEFORE INSERT ON main.ombrel_pairing_bootstraps", "injected failure"},
        {"BEFORE UPDATE OF pairing_status ON main.ombrel_sync_state", "injected failure"},
    };
    for (const auto& c : cases) {
        // RAISE(ABORT) undoes only the statement that failed. Writes made earlier in the same
        // transaction disappear only if the creation rolls back, which is what the comparison with
        // the snapshot checks.
        ASSERT_TRUE(db().execute(std::string("CREATE TEMP TRIGGER injected ") + c.trigger +
                                 " BEGIN SELECT RAISE(ABORT, 'injected failure'); END")
                        .has_value());
        const auto created = create_ombrel_pairing_bootstrap(db(), transport_, keys_, authority(), clock_);
        EXPECT_EQ(created ? std::string("created") : created.error(), c.error) << c.trigger;
        EXPECT_EQ(table_rows({"ombrel_pairing_bootstraps", "ombrel_sync_state"}), before) << c.trigger;
        // The cache is no part of the database transaction and needs its own check: a creation
        // that replaced the cached code before its commit succeeded would fail here although the
        // tables look right.
        EXPECT_EQ(copy_pairing_setup_code(id).value(), earlier["setupCode"].get<std::string>()) << c.trigger;
        ASSERT_TRUE(db().execute("DROP TRIGGER injected").has_value());
    }
    const auto key = phone_key("Ed25519", "key.device.phone.one");
    EXPECT_TRUE(consume(consume_body(key, earlier["setupCode"].get<std::string>(), "device.phone.one", "consume.one"))
                    .has_value());
}

TEST_F(PairingFlow, QrBaseNeedsAReadyNonLocalHttpsTransport) {
    const std::string none =
        "pairing_qr_transport_required: ORVEL OS cannot create a phone pairing QR because no advertised Tailscale or "
        "LAN HTTPS discovery base is available. Enable Tailscale Serve or configure ORVEL_CONTINUITY_LAN_HTTPS_URLS, "
        "then refresh pairing.";
    // The literal is joined from several pieces; the count shows a space lost or doubled where
    // they meet.
    EXPECT_EQ(none.size(), 237u);
    struct Case {
        OmbrelAdvertisedTransport transport;
        std::string expected;
    };
    const Case cases[] = {
        {{"lan", 1, "https://192.0.2.10:8443/path/?q=1#x", true}, "https://192.0.2.10:8443"},
        {{"tailscale", 1, "https://192.0.2.10:443/", true}, "https://192.0.2.10"},
        {{"lan", 1, "https://192.0.2.10", false}, none},
        {{"tailscale", 1, "http://192.0.2.10", true}, none},
        {{"lan", 1, "https://127.9.9.9", true}, none},
        {{"lan", 1, "https://localhost", true}, none},
        {{"lan", 1, "https://app.localhost", true}, none},
        {{"lan", 1, "https://[::1]", true}, none},
        {{"lan", 1, "https://0.0.0.0", true}, none},
    };
    for (const auto& c : cases) {
        ContinuityTransportState transport;
        transport.phone_ready = true;
        transport.transports = {c.transport};
        const auto chosen = select_pairing_qr_base_url(transport);
        EXPECT_EQ(chosen ? *chosen : chosen.error(), c.expected) << c.transport.base_url;
    }
    // A default state is not ready and has no repair text, so the general readiness message is
    // given. Once repair is set, that text replaces the message whole, with no error code put in
    // front.
    ContinuityTransportState not_ready;
    EXPECT_EQ(select_pairing_qr_base_url(not_ready).error(),
              "pairing_qr_transport_required: the HTTPS continuity transport has not completed live readiness "
              "verification");
    not_ready.repair = "repair text";
    EXPECT_EQ(select_pairing_qr_base_url(not_ready).error(), "repair text");
}

// Both key kinds pair; the phone verifies the signed answer; the code is spent.
TEST_F(PairingFlow, PhonePairsWithEitherKeyAndVerifiesTheSignedResponse) {
    // Both responses are checked against this one desktop key, which stays Ed25519 whichever
    // algorithm the phone uses for its own key.
    const auto identity = ensure_installation_identity(db(), true, keys_).value();
    for (std::string_view algorithm : {"Ed25519", "ES256"}) {
        const std::string device_id = algorithm == "Ed25519" ? "device.phone.ed" : "device.phone.es";
        const auto code = bootstrap()["setupCode"].get<std::string>();
        const auto key = phone_key(algorithm, "key." + device_id);
        // The callback is sent with a trailing slash and expected without it in the sync state
        // below, so the stored value is the normalised one.
        const auto body = consume_body(key, code, device_id, "consume." + device_id,
                                       {{"peerCallbackUrl", "https://phone.example:8443/"}});
        const auto response = consume(body);
        ASSERT_TRUE(response.has_value()) << algorithm << ": " << response.error();
        const nlohmann::json desktop_key = {{"algorithm", "Ed25519"}, {"value", identity.public_key.value}};
        EXPECT_TRUE(phone("verify", {{"response", *response}, {"desktopKey", desktop_key}})["ok"].get<bool>());
        // Works on a copy, because the untouched response is still read below. Changing a single
        // member must break the signature, which shows that it covers the trust record.
        auto tampered = nlohmann::json(*response);
        tampered["trustRecord"]["trustRevision"] = 9;
        EXPECT_FALSE(phone("verify", {{"response", tampered}, {"desktopKey", desktop_key}})["ok"].get<bool>());

        const auto& session = (*response)["session"];
        // Ninety days after the clock's 1 March: 30 days reach 31 March, 60 reach 30 April and 90
        // reach 30 May.
        EXPECT_EQ(session["expiresAt"], "2026-05-30T08:00:00Z");
        EXPECT_TRUE(std::regex_match((*response)["trustRecord"]["trustId"].get<std::string>(),
                                     std::regex("trust\\.ombrel\\.phone\\.[0-9a-f-]{36}")));
        EXPECT_EQ(db().query_scalar<std::string>("SELECT peer_callback_url FROM ombrel_sync_state").value(),
                  "https://phone.example:8443");
        // By now both the code and the consume id have been used, and the error names the code, so
        // the state of the code is checked before the consume id.
        EXPECT_EQ(consume(body).error(), "pairing_replay: setup code has already been consumed or expired");
    }
    const auto state = read_ombrel_sync_state(db()).value();
    EXPECT_EQ(state.pairing_status, "paired");
    EXPECT_EQ(state.sync_mode, "two_way_pending");
    EXPECT_EQ(state.status, "Test Phone is trusted through a device-bound continuity session.");

    // The same phone again keeps its trust id, raises the revision and revokes the old session.
    const auto first = db().query_one("SELECT trust_id, trust_revision FROM ombrel_trusted_devices WHERE device_id = 'device.phone.ed'",
                                      [](const db::Statement& r) { return std::pair{r.column_text(0), r.column_int64(1)}; }).value();
    const auto code = bootstrap()["setupCode"].get<std::string>();
    // The key id and the consume id are new and only the device id is known already. The device id
    // alone therefore decides that this is the same phone, which keeps the trust id and takes the
    // revision to 2.
    const auto again = consume(consume_body(phone_key("Ed25519", "key.device.phone.ed2"), code, "device.phone.ed", "consume.again"));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ((*again)["trustRecord"]["trustId"], first.first);
    EXPECT_EQ((*again)["trustRecord"]["trustRevision"], 2);
    // Without the revocation of the old session this count would be 2, since sessions of both
    // pairings share one trust id.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_device_sessions s JOIN ombrel_trusted_devices t "
                                              "USING (owner_account_ref, trust_id) WHERE t.device_id = 'device.phone.ed' "
                                              "AND s.revoked_at IS NULL").value(),
              1);
    // This consume sent no callback, so the one stored by the earlier pairing is cleared, not
    // kept. Reading into an optional is what lets SQL NULL come back as nullopt.
    EXPECT_TRUE(db().query_scalar<std::optional<std::string>>("SELECT peer_callback_url FROM ombrel_sync_state").value() == std::nullopt);
}

// The rows share one consume id and, apart from the unknown code, one live setup code. A refusal
// that used up either of them would make the successful consume after the loop fail.
TEST_F(PairingFlow, ConsumeRefusalsLeaveNothingBehind) {
    const auto code = bootstrap()["setupCode"].get<std::string>();
    const auto key = phone_key("Ed25519", "key.device.phone");
    struct Case {
        const char* name;
        nlohmann::json extra;
        std::string error;
    };
    const Case cases[] = {
        {"requested too early", {{"requestedAt", "2026-03-01T07:54:59Z"}},
         "invalid_pairing_request: requestedAt is outside the bootstrap window"},
        {"another account", {{"accountRef", "account.7"}}, "account_authority_denied: request belongs to another account"},
        {"blank account", {{"accountRef", " "}}, "account_authority_denied: request accountRef is required"},
        {"loopback callback", {{"peerCallbackUrl", "http://127.0.0.2:9000"}}, "invalid_peer_callback: callback URL is invalid"},
        {"link-local callback", {{"peerCallbackUrl", "http://169.254.169.254"}}, "invalid_peer_callback: callback URL is invalid"},
        {"mapped loopback callback", {{"peerCallbackUrl", "http://[::ffff:127.0.0.1]:80"}}, "invalid_peer_callback: callback URL is invalid"},
        {"unspecified callback", {{"peerCallbackUrl", "http://[::]"}}, "invalid_peer_callback: callback URL is invalid"},
        {"callback path", {{"peerCallbackUrl", "https://phone.example/x"}},
         "invalid_peer_callback: callback must be an HTTP(S) base URL without credentials, query, fragment, or path"},
        {"unknown code", {{"setupCode", "AAAA-BBBB-CCCC"}}, "pairing_code_invalid: setup code is invalid, expired, or already removed"},
    };
    for (const auto& c : cases) {
        nlohmann::json extra = c.extra;
        std::string used_code = code;
        // The code goes in through consume_body's own parameter and is taken out of extra so that
        // it is given once. The comma keeps both steps under the one condition; extra is a copy,
        // since the cases are const.
        if (extra.contains("setupCode")) used_code = extra["setupCode"].get<std::string>(), extra.erase("setupCode");
        const auto result = consume(consume_body(key, used_code, "device.phone.one", "consume.one", extra));
        EXPECT_EQ(result ? std::string("accepted") : result.error(), c.error) << c.name;
    }
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_trusted_devices").value(), 0);
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_device_sessions").value(), 0);
    // The code is still good after all of that.
    EXPECT_TRUE(consume(consume_body(key, code, "device.phone.one", "consume.one")).has_value());
    // A fresh code with a consume id already accepted is a replay.
    const auto next = bootstrap()["setupCode"].get<std::string>();
    // The code is fresh, so the refusal is due to the consume id alone. It does not spend the
    // code: the next request uses the same one and gets as far as the expiry check.
    EXPECT_EQ(consume(consume_body(key, next, "device.phone.one", "consume.one")).error(),
              "pairing_replay: consumeId has already been accepted");
    // Past its expiry the code is expired.
    clock_.advance(601s);
    // The clock now stands at 08:10:01, one second past the ten minutes. The phone claims
    // 08:10:00, which is not later than the expiry, so it is the desktop's clock that decides and
    // not the time in the request.
    EXPECT_EQ(consume(consume_body(key, next, "device.phone.one", "consume.two",
                                   {{"requestedAt", "2026-03-01T08:10:00Z"}})).error(),
              "pairing_code_expired: setup code has expired");
}

// Every symbol of the 32-letter alphabet turns up about equally often.
TEST(PairingSetupCode, TenThousandCodesUseTheAlphabetEvenly) {
    const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    ASSERT_EQ(alphabet.size(), 32u);
    const std::regex form("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}");
    std::map<char, int> seen;
    for (int i = 0; i < 10'000; ++i) {
        const auto code = generate_pairing_setup_code();
        // ASSERT stops at the first malformed code, since counting the symbols of a wrong form
        // would make the statistics below meaningless.
        ASSERT_TRUE(std::regex_match(code, form)) << code;
        for (char symbol : code)
            if (symbol != '-') ++seen[symbol];
    }
    // 10,000 codes of 12 symbols make 120,000 draws, so each of the 32 symbols is expected 3,750
    // times. The limits below are 3,187.5 and 4,312.5. With even, independent draws the standard
    // deviation is about 60, so they lie some nine deviations away and chance alone will
    // practically never fail the test.
    const double expected = 10'000.0 * 12 / 32;
    for (char symbol : alphabet) {
        EXPECT_GT(seen[symbol], expected * 0.85) << symbol;
        EXPECT_LT(seen[symbol], expected * 1.15) << symbol;
    }
    // Looking up a symbol in the loop above adds it with count 0 if it was absent, so all 32 are
    // keys by now. A larger size would mean that a symbol outside the alphabet had turned up.
    EXPECT_EQ(seen.size(), 32u);
}

// A failure at any write of the consume transaction leaves every table as it was,
// the code still usable.
TEST_F(PairingFlow, AFailureAtAnyWriteOfTheConsumeLeavesNothingWritten) {
    // The first phone is paired already, so re-pairing it also revokes its old session.
    const auto first = pair("Ed25519", "device.phone.one");
    // Dumps the tables anew on each call, so the same lambda gives the state before the failures
    // and after each one.
    const auto tables = [&] {
        return table_rows({"ombrel_trusted_devices", "ombrel_device_sessions", "ombrel_devices",
                           "ombrel_pairing_bootstraps", "ombrel_sync_state"});
    };
    struct Case {
        const char* step;
        const char* trigger;
        std::string error;
    };
    // Each row breaks one write of the transaction. The triggers on trusted devices and device
    // rows wait for an UPDATE, which fits only a phone that is known already; a first pairing
    // would have no row to update there. The trusted device and the peer callback put their own
    // words before the database's text, while the other failures come through as they are.
    const Case cases[] = {
        {"trusted device", "BEFORE UPDATE ON main.ombrel_trusted_devices",
         "Unable to persist trusted device identity: injected failure"},
        {"earlier sessions revoked", "BEFORE UPDATE ON main.ombrel_device_sessions", "injected failure"},
        {"new session", "BEFORE INSERT ON main.ombrel_device_sessions", "injected failure"},
        {"device row", "BEFORE UPDATE ON main.ombrel_devices", "injected failure"},
        {"bootstrap consumed", "BEFORE UPDATE ON main.ombrel_pairing_bootstraps", "injected failure"},
        {"sync state", "BEFORE UPDATE OF pairing_status ON main.ombrel_sync_state", "injected failure"},
        {"peer callback", "BEFORE UPDATE OF peer_callback_url ON main.ombrel_sync_state",
         "Unable to store peer callback capability: injected failure"},
    };
    const auto code = bootstrap()["setupCode"].get<std::string>();
    const auto body = consume_body(first.key, code, "device.phone.one", "consume.again",
                                   {{"peerCallbackUrl", "https://phone.example:8443"}});
    // Must follow the bootstrap, which itself writes to the bootstrap table and the sync state; an
    // earlier snapshot would differ for that reason alone.
    const auto before = tables();
    for (const auto& c : cases) {
        // The trigger aborts only its own statement, so the writes made before it within the
        // consume have to be undone by the consume's rollback.
        ASSERT_TRUE(db().execute(std::string("CREATE TEMP TRIGGER injected ") + c.trigger +
                                 " BEGIN SELECT RAISE(ABORT, 'injected failure'); END")
                        .has_value());
        const auto result = consume(body);
        EXPECT_EQ(result ? std::string("accepted") : result.error(), c.error) << c.step;
        EXPECT_EQ(tables(), before) << c.step;
        ASSERT_TRUE(db().execute("DROP TRIGGER injected").has_value());
    }
    // The same body with the same consume id is accepted now, so none of the failures recorded the
    // id or spent the code.
    const auto accepted = consume(body);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    // The revision is 2 and not higher, so the failed attempts did not count as pairings.
    EXPECT_EQ((*accepted)["trustRecord"]["trustRevision"], 2);
}

// The phone-facing handler keeps a refusal as the last peer error, naming the device
// the raw body claimed; a success clears it and refreshes the snapshot files.
TEST_F(PairingFlow, RouteHandlerRecordsRefusalsAsThePeerError) {
    // The fixture's clock_ stays out of this test: the phone stamps its request with the real time
    // and the handler gets system_clock(). A bootstrap dated by the fixed clock would not fit
    // either of them.
    auto session = create_ombrel_pairing_bootstrap(db(), transport_, keys_, authority());
    ASSERT_TRUE(session.has_value()) << session.error();
    const auto key = phone_key("ES256", "key.device.phone.route");
    // Reads the time on each call, so each request carries the moment it was made. Both use the
    // same consume id, which the refused one must not use up.
    auto job = [&](std::string_view code) {
        return nlohmann::json{{"privateKey", key.private_pem}, {"publicKey", key.public_key},
                              {"setupCode", code},           {"accountRef", "account.42"},
                              {"requestedAt", now_rfc3339_utc()}, {"consumeId", "consume.route"},
                              {"deviceId", "device.phone.route"}};
    };
    // Counts the calls, so the test can tell a refresh that ran from one that was skipped; the
    // empty Status means success.
    int refreshed = 0;
    const auto refresh = [&](WorkspaceDatabase&, const std::filesystem::path&) -> Status {
        ++refreshed;
        return {};
    };
    // The handler is given the workspace's path and not the open database, so the state read
    // through db() afterwards has to be committed by then.
    const auto refused = handle_pairing_consume_request(transport_, {}, phone("consume", job("AAAA-BBBB-CCCC")),
                                                        workspace_.root(), keys_, system_clock(), refresh);
    EXPECT_EQ(refused.error(), "pairing_code_invalid: setup code is invalid, expired, or already removed");
    auto state = read_ombrel_sync_state(db()).value();
    // The stored code is the part of the error text before the colon.
    EXPECT_EQ(state.last_peer_error_code, "pairing_code_invalid");
    EXPECT_EQ(state.last_peer_error_device_id, "device.phone.route");
    // The refusal was written to the sync state, yet it does not trigger a refresh; only the
    // accepted request below does.
    EXPECT_EQ(refreshed, 0);

    const auto accepted =
        handle_pairing_consume_request(transport_, {}, phone("consume", job((*session)["setupCode"].get<std::string>())),
                                       workspace_.root(), keys_, system_clock(), refresh);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    state = read_ombrel_sync_state(db()).value();
    EXPECT_FALSE(state.last_peer_error_code);
    EXPECT_FALSE(state.last_peer_error_device_id);
    EXPECT_EQ(refreshed, 1);
}

// The two phones differ in key, device id and consume id and share nothing but the setup code, so
// the loser can only be refused because that code is spent.
TEST_F(PairingFlow, TwoThreadsConsumingOneCodeGiveOneSuccess) {
    const auto code = bootstrap()["setupCode"].get<std::string>();
    // Both bodies are finished before a thread starts, so the race is between the two consumes
    // alone.
    const std::array<nlohmann::json, 2> bodies{
        consume_body(phone_key("Ed25519", "key.phone.a"), code, "device.phone.a", "consume.a"),
        consume_body(phone_key("ES256", "key.phone.b"), code, "device.phone.b", "consume.b")};
    // Both start as failures, so a thread that stored no answer would show up as the error text
    // unset and not as a success.
    std::array<Result<nlohmann::ordered_json>, 2> results{fail("unset"), fail("unset")};
    std::vector<std::thread> threads;
    // Each thread opens its own connection and writes only its own element of results, so the
    // threads do not share db() and the array needs no lock. The index is captured by value
    // because the loop goes on changing it.
    for (std::size_t i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            auto connection = open_workspace_db(workspace_.root()).value();
            results[i] = consume_pairing_request(connection, transport_, {}, bodies[i], keys_, clock_);
        });
    for (auto& thread : threads) thread.join();
    // Fails for two successes and for two refusals alike: just one of the results may hold a
    // value.
    EXPECT_NE(results[0].has_value(), results[1].has_value());
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_EQ(loser.error(), "pairing_replay: setup code has already been consumed or expired");
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_trusted_devices").value(), 1);
}

TEST_F(PairingFlow, SignedRequestsKeepTheClockWindowAndRefuseReplays) {
    const auto paired = pair("Ed25519", "device.phone.one");
    const nlohmann::json body = {{"accountRef", "account.42"}, {"deviceId", "device.phone.one"}};
    struct Case {
        const char* requested_at;
        bool accepted;
    };
    // The clock stands at 08:00:00 and the window reaches five minutes either way, ends included:
    // 07:55:00 and 08:05:00 pass, one second further fails. The offset is applied before
    // comparing, since 10:05:00+02:00 is the same instant as 08:05:00Z.
    const Case cases[] = {{"2026-03-01T07:55:00Z", true}, {"2026-03-01T08:05:00Z", true},
                          {"2026-03-01T10:05:00+02:00", true}, {"2026-03-01T07:54:59Z", false},
                          {"2026-03-01T08:05:01Z", false}};
    int n = 0;
    for (const auto& c : cases) {
        // Takes a new request id for each row, so that no row can be refused as a replay of an
        // earlier one.
        const auto headers = sign_request(paired, "request." + std::to_string(++n), c.requested_at, body);
        const auto verified = verify(headers, body);
        if (c.accepted) {
            ASSERT_TRUE(verified.has_value()) << c.requested_at << ": " << verified.error();
            EXPECT_EQ(verified->device_id, "device.phone.one");
        } else {
            EXPECT_EQ(verified.error(), "invalid_request_signature: request timestamp is outside the allowed window");
        }
    }
    const auto headers = sign_request(paired, "request.replay", "2026-03-01T08:00:00Z", body);
    EXPECT_TRUE(verify(headers, body).has_value());
    // Sends the very same headers again. Time, signature and session are still good, so only the
    // recorded request id can cause the refusal.
    EXPECT_EQ(verify(headers, body).error(), "request_replay: signed requestId has already been accepted");
    auto other_body = body;
    other_body["deviceId"] = "device.phone.two";
    // The headers are signed for body but checked against other_body, so a body changed after
    // signing no longer fits its signature.
    EXPECT_EQ(verify(sign_request(paired, "request.body", "2026-03-01T08:00:00Z", body), other_body).error(),
              "invalid_request_signature: trusted-device request verification failed");
    auto blank = sign_request(paired, "request.blank", "2026-03-01T08:00:00Z", body);
    // Set after signing. A value of spaces alone counts as missing, and the error names the header
    // instead of reporting a failed signature.
    blank["x-vaskerune-session-id"] = "   ";
    EXPECT_EQ(verify(blank, body).error(), "invalid_request_signature: missing x-vaskerune-session-id");
    // An empty accountRef gets a different error from an absent one, which the next test shows as
    // required.
    EXPECT_EQ(verify(sign_request(paired, "request.blank", "2026-03-01T08:00:00Z", body),
                     nlohmann::json{{"accountRef", ""}}).error(),
              "account authority reference is not canonical");

    // Records live one hour: an hour later the same id is new again.
    clock_.advance(3601s);
    // The clock is at 09:00:01 and the id was first accepted at 08:00:00, so its record is one
    // second over the hour. The request is signed with the new time as well, since 08:00:00 would
    // now lie outside the five-minute window.
    const auto later = sign_request(paired, "request.replay", "2026-03-01T09:00:01Z", body);
    EXPECT_TRUE(verify(later, body).has_value());

    // After revocation the phone is refused inside the window.
    ASSERT_TRUE(revoke_trusted_device_command(db(), " device.phone.one ", keys_).has_value());
    // The time is inside the window and the id is new, so neither check can hide the revocation.
    // The command was given the device id with spaces around it and still found the phone, so it
    // trims its input.
    EXPECT_EQ(verify(sign_request(paired, "request.after", "2026-03-01T09:00:01Z", body), body).error(),
              "revoked_session: trusted device or session has been revoked");
}

// Each refusal of a signed request in step order, with the state it needs.
TEST_F(PairingFlow, SignedRequestRefusalsInStepOrder) {
    // One paired phone means one session row, which the loop below changes and restores without
    // having to name it.
    const auto paired = pair("Ed25519", "device.phone.one");
    const nlohmann::json body = {{"accountRef", "account.42"}, {"deviceId", "device.phone.one"}};
    struct Case {
        const char* name;
        std::string error;
        // A null value here removes the member from the body instead of sending null.
        nlohmann::json body_change = nlohmann::json::object();  // members replaced in the sent body
        std::map<std::string, std::string> header_change = {};
        const char* session_change = nullptr;                     // SET clause for the phone's session row
        std::vector<std::string> scopes = {"pairing.trust"};
    };
    // The request id in the length case has 129 characters, r and 128 times x. An expiry equal to
    // the clock's 08:00:00 already counts as expired, so a session is good only strictly before
    // expires_at. The scope rows differ in what the session holds: pairing.trust alone does not
    // cover sync.push, an empty list grants nothing, and messages.read is missing even from the
    // unchanged session.
    const Case cases[] = {
        {"no account in the body", "account_authority_denied: request accountRef is required", {{"accountRef", nullptr}}},
        {"another account's body", "account_authority_denied: request belongs to another account", {{"accountRef", "account.7"}}},
        {"another account's header", "account_authority_denied: request belongs to another account", {},
         {{"x-vaskerune-account-ref", "account.7"}}},
        {"blank key id", "invalid_request_signature: missing x-vaskerune-key-id", {}, {{"x-vaskerune-key-id", " "}}},
        {"upper-case session id", "invalid_request_signature: request binding identifiers are invalid", {},
         {{"x-vaskerune-session-id", "Session.continuity.x"}}},
        {"long request id", "invalid_request_signature: request binding identifiers are invalid", {},
         {{"x-vaskerune-request-id", "r" + std::string(128, 'x')}}},
        {"unreadable time", "invalid_request_signature: requested timestamp is invalid", {},
         {{"x-vaskerune-requested-at", "yesterday"}}},
        {"unknown session", "unauthorized_session: device-bound session was not found", {},
         {{"x-vaskerune-session-id", "session.continuity.none"}}},
        {"unreadable expiry", "pairing_repair_required: session expiry is invalid", {}, {}, "expires_at = 'soon'"},
        {"expiring now", "expired_session: device-bound session has expired", {}, {}, "expires_at = '2026-03-01T08:00:00Z'"},
        {"session bound to another key", "invalid_request_signature: session key binding mismatch", {}, {},
         "device_binding_key_id = 'key.other'"},
        {"scope the session lacks", "forbidden_scope: session does not grant the required capability", {}, {},
         "scopes_json = '[\"pairing.trust\"]'", {"sync.push"}},
        {"empty session scopes", "forbidden_scope: session does not grant the required capability", {}, {},
         "scopes_json = '[]'"},
        {"scope nobody has", "forbidden_scope: session does not grant the required capability", {}, {}, nullptr,
         {"messages.read"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Signs the unchanged body first; the row's edits to headers and body come afterwards.
        // Each row gets its own request id.
        auto headers = sign_request(paired, "request.refused." + std::to_string(++n), "2026-03-01T08:00:00Z", body);
        for (const auto& [name, value] : c.header_change) headers[name] = value;
        auto sent = body;
        for (const auto& [name, value] : c.body_change.items()) {
            if (value.is_null()) sent.erase(name);
            else sent[name] = value;
        }
        // Keeps the three columns that a row may overwrite, read before the change, so that the
        // next row starts from the session as it was paired.
        const auto saved = db().query_one("SELECT expires_at, device_binding_key_id, scopes_json FROM ombrel_device_sessions",
                                          [](const db::Statement& r) {
                                              return std::array{r.column_text(0), r.column_text(1), r.column_text(2)};
                                          }).value();
        if (c.session_change) {
            ASSERT_TRUE(db().execute(std::string("UPDATE ombrel_device_sessions SET ") + c.session_change).has_value());
        }
        // Calls the function directly, because the fixture's verify asks for pairing.trust each
        // time while the rows bring their own scopes.
        const auto verified = verify_signed_peer_request(db(), headers, "POST", "/v1/continuity/pairing/trust", sent,
                                                         c.scopes, authority(), clock_);
        EXPECT_EQ(verified ? std::string("accepted") : verified.error(), c.error) << c.name;
        // Runs for each row, changed or not, and needs no WHERE because the table holds a single
        // session.
        ASSERT_TRUE(db().run("UPDATE ombrel_device_sessions SET expires_at = ?, device_binding_key_id = ?, scopes_json = ?",
                             saved[0], saved[1], saved[2]).has_value());
    }
    // A refused request must not leave a replay record; if it did, the phone could not send a
    // corrected request under the same id.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_session_requests").value(), 0);

    // An accepted request moves both last-seen times to the verification time.
    clock_.advance(30s);
    // The clock has moved on from the pairing time, so 08:00:30 in the two columns below can only
    // come from this verification.
    ASSERT_TRUE(verify(sign_request(paired, "request.seen", "2026-03-01T08:00:30Z", body), body).has_value());
    EXPECT_EQ(db().query_scalar<std::string>("SELECT last_seen_at FROM ombrel_device_sessions").value(), "2026-03-01T08:00:30Z");
    EXPECT_EQ(db().query_scalar<std::string>("SELECT last_seen_at FROM ombrel_trusted_devices").value(), "2026-03-01T08:00:30Z");
}

// Replay records count against the session's and the account's capacity for one hour;
// older records and those of revoked sessions are pruned by the next verification.
TEST_F(PairingFlow, RetainedRecordsHoldCapacityForOneHour) {
    const auto paired = pair("Ed25519", "device.phone.one");
    // Its trust id carries the spare sessions made below, so that revoking this one phone later
    // revokes them all together.
    const auto other = pair("ES256", "device.phone.two");
    const nlohmann::json body = {{"accountRef", "account.42"}, {"deviceId", "device.phone.one"}};
    // Writes the records straight into the table, using a recursive query that counts from 1 to
    // count, instead of signing thousands of requests. The tag keeps the ids of separate calls
    // apart: the seventh record under the tag hour is request.kept.hour.7, which the replay check
    // below relies on.
    const auto keep = [&](std::string_view session, std::int64_t count, std::string_view accepted_at, std::string_view tag) {
        ASSERT_TRUE(db().run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                             "INSERT INTO ombrel_session_requests SELECT 'account.42', ?2, ?3 || i, 'logical-v2:x', ?4 FROM n",
                             count, session, std::string("request.kept.") + std::string(tag) + ".", accepted_at)
                        .has_value());
    };
    const auto records = [&] {
        return db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_session_requests").value();
    };
    const std::string capacity = "request_capacity: signed request replay protection is temporarily at capacity";
    const auto now = "2026-03-01T08:00:00Z";

    // A full session: a new id is refused, a recorded id is a replay.
    keep(paired.session_id, 4096, "2026-03-01T07:00:00Z", "hour");
    // 4096 records fill the session. They were accepted at 07:00:00, exactly one hour before the
    // clock's time, and still count, so a record lapses only when it is older than an hour.
    EXPECT_EQ(verify(sign_request(paired, "request.new", now, body), body).error(), capacity);
    // The session is still full, yet the error is the replay one, so a known id is recognised
    // before the capacity is looked at.
    EXPECT_EQ(verify(sign_request(paired, "request.kept.hour.7", now, body), body).error(),
              "request_replay: signed requestId has already been accepted");
    // One second later those records are older than an hour and go.
    clock_.advance(1s);
    ASSERT_TRUE(verify(sign_request(paired, "request.new", now, body), body).has_value());
    // At 08:00:01 the records from 07:00:00 are 3,601 seconds old. The verification removes all
    // 4096 before it judges the capacity and then adds its own, which leaves one.
    EXPECT_EQ(records(), 1);

    // The account's capacity counts every session of it.
    ASSERT_TRUE(db().run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8) "
                         "INSERT INTO ombrel_device_sessions SELECT 'account.42', 'session.spare.' || i, trust_id, "
                         "'key.spare', '[]', ?1, '2099-01-01T00:00:00Z', NULL, NULL FROM n, ombrel_trusted_devices "
                         "WHERE device_id = 'device.phone.two'",
                         now)
                    .has_value());
    // Eight sessions with 4096 records each make 32,768 for the account. The session that asks
    // next holds only the record of request.new, so its refusal comes from the account's limit and
    // not from its own.
    for (int i = 1; i <= 8; ++i) keep("session.spare." + std::to_string(i), 4096, now, std::to_string(i));
    EXPECT_EQ(verify(sign_request(paired, "request.newer", now, body), body).error(), capacity);
    // Records of a revoked session are pruned whatever their age.
    ASSERT_TRUE(revoke_trusted_device_command(db(), "device.phone.two", keys_).has_value());
    ASSERT_TRUE(verify(sign_request(paired, "request.newer", now, body), body).has_value());
    // The spare sessions were revoked with the second phone, so their 32,768 records go although
    // they are one second old. What stays is request.new and request.newer.
    EXPECT_EQ(records(), 2);
    (void)other;
}

TEST_F(PairingFlow, RevokingTheLastPhoneReturnsTheAccountToReadyToPair) {
    const auto first = pair("Ed25519", "device.phone.one");
    pair("ES256", "device.phone.two");
    const auto identity = ensure_installation_identity(db(), true, keys_).value();

    // Held until the end of the test, across the direct calls of revoke_ombrel_device_trust. The
    // command used in other tests is called without taking this lock first.
    auto guard = lock_account_authority_transition().value();
    const auto one = revoke_ombrel_device_trust(db(), "device.phone.one", keys_, authority(), std::nullopt, clock_);
    ASSERT_TRUE(one.has_value()) << one.error();
    // The second phone is still trusted, so the account stays paired after the first revocation.
    EXPECT_EQ(read_ombrel_sync_state(db()).value().pairing_status, "paired");
    const auto& receipt = one->envelope["receipt"];
    // Hash and signature are made over the receipt without these two members. Both must be removed
    // before recomputing, since leaving either in would change the canonical text.
    auto six = nlohmann::json(receipt);
    six.erase("hash");
    six.erase("signature");
    EXPECT_EQ(receipt["hash"], canonical_json_sha256_hex(six).value());
    const auto signature = base64url_decode(receipt["signature"]["value"].get<std::string>()).value();
    // The signature is over the canonical text itself, not over the hash, and is checked with the
    // desktop's installation key.
    EXPECT_TRUE(ed25519::verify(base64url_decode(identity.public_key.value).value(), canonical_json_text(six).value(), signature));
    EXPECT_EQ(one->envelope["record"]["trustRevision"], 2);

    // Again: the revision and revoked_at stay, a new receipt is made.
    const auto again = revoke_ombrel_device_trust(db(), "device.phone.one", keys_, authority(), std::nullopt, clock_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->envelope["record"]["trustRevision"], 2);
    // The repeated call succeeds and makes a receipt with an id of its own, although the trust
    // record keeps its revision.
    EXPECT_NE(again->envelope["receipt"]["receiptId"], receipt["receiptId"]);

    ASSERT_TRUE(revoke_ombrel_device_trust(db(), "device.phone.two", keys_, authority(), std::nullopt, clock_).has_value());
    // With no trusted phone left, the status and the sync mode both fall back; after the first
    // revocation the account was still paired.
    const auto state = read_ombrel_sync_state(db()).value();
    EXPECT_EQ(state.pairing_status, "ready_to_pair");
    EXPECT_EQ(state.sync_mode, "not_paired");
    EXPECT_EQ(state.status,
              "Trusted phone removed. Its synced content stays on this desktop. Scan a new pairing QR to reconnect Ombrel.");
    EXPECT_EQ(revoke_ombrel_device_trust(db(), "device.phone.none", keys_, authority(), std::nullopt, clock_).error(),
              "trusted_device_not_found: no trust record exists for device");
    (void)first;
}

// Revoking one of two phones clears that phone's continuity state only and leaves the
// account paired; the counts say what went.
TEST_F(PairingFlow, RevokingOneOfTwoPhonesClearsOnlyItsContinuityState) {
    pair("Ed25519", "device.phone.one");
    pair("ES256", "device.phone.two");
    // Both phones get identical rows: two cursors, one served cursor, one idempotency record and
    // two gaps, one still requested and one repaired. A clean-up that forgot the device condition
    // would show in the counts, because the other phone's rows would go too.
    for (const char* device : {"device.phone.one", "device.phone.two"}) {
        ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_cursors (owner_account_ref, device_id, stream_id, updated_at) "
                             "VALUES ('account.42', ?1, 'stream.a', 'x'), ('account.42', ?1, 'stream.b', 'x')",
                             std::string(device)).has_value());
        ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_served_cursors VALUES ('account.42', ?, 'stream.a', '{}', '[]', 1, 'x')",
                             std::string(device)).has_value());
        ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_idempotency VALUES ('account.42', ?, 'key.1', 'h', '{}', 'x')",
                             std::string(device)).has_value());
        ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, "
                             "expected_sequence, observed_sequence, missing_from, missing_through, status, requested_at) "
                             "VALUES ('account.42', ?1 || '.gap.1', ?1, 'stream.a', 1, 3, 1, 2, 'requested', 'x'), "
                             "('account.42', ?1 || '.gap.2', ?1, 'stream.a', 4, 6, 4, 5, 'repaired', 'x')",
                             std::string(device)).has_value());
    }
    // This cursor carries an account and a domain but no device, so it is not part of one phone's
    // state and has to stay while another phone is trusted.
    ASSERT_TRUE(db().execute("INSERT INTO ombrel_sync_cursors (owner_account_ref, domain_id, updated_at) "
                             "VALUES ('account.42', 'messages', 'x')").has_value());
    auto guard = lock_account_authority_transition().value();
    const auto revoked = revoke_ombrel_device_trust(db(), "device.phone.one", keys_, authority(), std::nullopt, clock_);
    ASSERT_TRUE(revoked.has_value()) << revoked.error();
    // The counts follow from the rows above: stream.a and stream.b make two cursors, there is one
    // served cursor, and of the two gaps only the requested one is abandoned, since the repaired
    // one is already settled.
    EXPECT_EQ(revoked->cleared_cursor_count, 2u);
    EXPECT_EQ(revoked->cleared_served_cursor_count, 1u);
    EXPECT_EQ(revoked->abandoned_gap_count, 1u);
    EXPECT_EQ(revoked->cleared_legacy_cursor_count, 0u);
    const auto count = [&](const std::string& sql) { return db().query_scalar<std::int64_t>(sql).value(); };
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_continuity_cursors WHERE device_id = 'device.phone.one'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_continuity_cursors WHERE device_id = 'device.phone.two'"), 2);
    // There was one record for each phone, so the one that is left belongs to the second.
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_continuity_idempotency"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_continuity_gaps WHERE status = 'abandoned'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_sync_cursors"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_device_sessions s JOIN ombrel_trusted_devices t USING (owner_account_ref, "
                    "trust_id) WHERE t.device_id = 'device.phone.one' AND s.revoked_at IS NULL"),
              0);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status FROM ombrel_devices WHERE id = 'device.phone.one'").value(),
              "revoked");
    EXPECT_EQ(read_ombrel_sync_state(db()).value().pairing_status, "paired");
    // Revoking keeps the time at which the phone was first trusted.
    EXPECT_EQ(revoked->envelope["record"]["trustedAt"], "2026-03-01T08:00:00Z");
}

TEST_F(PairingFlow, ForcedRepairRefusesBeforeRevokingAnything) {
    pair("Ed25519", "device.phone.one");
    struct Case {
        std::string confirm, device, error;
        bool ready = true;
    };
    // The confirmation must match to the letter: neither lower case nor a space on either side is
    // accepted. The last row has a valid word and device id but a default transport state. That
    // fault has to be found before the revocation, or the phone would lose its trust with no new
    // QR to pair from.
    const Case cases[] = {
        {"reset", "device.phone.one", "Type RESET exactly to revoke this pairing and create a new QR."},
        {" RESET", "device.phone.one", "Type RESET exactly to revoke this pairing and create a new QR."},
        {"RESET ", "device.phone.one", "Type RESET exactly to revoke this pairing and create a new QR."},
        {"RESET", "Phone1", "Continuity deviceId is not a contract identifier"},
        {"RESET", "device.phone.one",
         "pairing_qr_transport_required: the HTTPS continuity transport has not completed live readiness verification",
         false},
    };
    for (const auto& c : cases) {
        const auto transport = c.ready ? transport_ : ContinuityTransportState{};
        EXPECT_EQ(force_repair_pairing_trust(db(), transport, {c.device, c.confirm}, keys_).error(), c.error);
        // Checked after each refusal: a revocation that ran ahead of one of the checks would show
        // here as a changed state.
        EXPECT_EQ(db().query_scalar<std::string>("SELECT state FROM ombrel_trusted_devices").value(), "trusted");
    }
    // The spaces around the device id are trimmed, unlike those around the confirmation word, and
    // the result names the trimmed id.
    const auto repaired = force_repair_pairing_trust(db(), transport_, {" device.phone.one ", "RESET"}, keys_);
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    EXPECT_EQ((*repaired)["revokedDeviceId"], "device.phone.one");
    EXPECT_EQ((*repaired)["status"], "completed");
    EXPECT_EQ((*repaired)["pairingSession"]["status"], "pending");
    // The new bootstrap follows the revocation, so the account ends as pairing and not as
    // ready_to_pair, even though its only phone was removed.
    EXPECT_EQ(read_ombrel_sync_state(db()).value().pairing_status, "pairing");
}

TEST_F(PairingFlow, PendingPairingExpiresOnTimeAndChecksItsCachedCode) {
    // A cached code that is not the stored one is a repair case and changes nothing.
    const auto session = bootstrap();
    const auto id = session["sessionId"].get<std::string>();
    // Puts a well-formed but different code into the cache, so its hash cannot match the one
    // stored in the row.
    ASSERT_TRUE(replace_pairing_setup_codes(id, "AAAA-BBBB-CCCC").has_value());
    EXPECT_EQ(load_pending_pairing_session(db(), transport_, keys_, clock_).error(),
              "pairing_repair_required: in-memory setup code does not match its persisted hash");
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status FROM ombrel_pairing_bootstraps WHERE id = ?", id).value(),
              "pending");
    // At its expiry time exactly the bootstrap is expired and its code dropped.
    ASSERT_TRUE(replace_pairing_setup_codes(id, session["setupCode"].get<std::string>()).has_value());
    // Loads once before the clock moves. This shows that the code put back is accepted, so the
    // empty result below is due to time alone.
    ASSERT_TRUE(load_pending_pairing_session(db(), transport_, keys_, clock_).value().has_value());
    clock_.advance(600s);
    // 600 seconds bring the clock to 08:10:00, the very time of the expiry, so a bootstrap is
    // usable only strictly before it.
    EXPECT_FALSE(load_pending_pairing_session(db(), transport_, keys_, clock_).value().has_value());
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status FROM ombrel_pairing_bootstraps WHERE id = ?", id).value(),
              "expired");
    EXPECT_FALSE(copy_pairing_setup_code(id).value().has_value());

    // Legacy pairing rows lose their secrets; open ones are expired, others keep their status.
    const std::pair<const char*, const char*> legacy[] = {{"pairing", "token"}, {"paired", "token"}, {"paired", ""}};
    int n = 0;
    // The ids legacy.0 to legacy.2 keep the rows in this order when they are read back sorted by
    // id. The x in updated_at marks a row that nobody has touched.
    for (const auto& [status, token] : legacy)
        ASSERT_TRUE(db().run("INSERT INTO ombrel_pairing_sessions (owner_account_ref, id, status, token, token_hash, "
                             "nonce_hash, server_url, localhost_url, emulator_url, expires_at, created_at, updated_at) "
                             "VALUES ('account.42', ?, ?, ?, '', '', '', '', '', 'x', 'x', 'x')",
                             "legacy." + std::to_string(n++), std::string(status), std::string(token))
                        .has_value());
    ASSERT_TRUE(expire_stale_pairing_state(db(), "account.42", clock_).has_value());
    const auto rows = db().query_all("SELECT status || '|' || token || '|' || updated_at FROM ombrel_pairing_sessions ORDER BY id",
                                     [](const db::Statement& r) { return r.column_text(0); })
                          .value();
    // The open row is expired and loses its token. The paired row with a token keeps its status
    // but loses the token, so it too gets the clock's time, 08:10:00. The last row had nothing to
    // remove and keeps its x, so only rows that need a change are written.
    EXPECT_EQ(rows, (std::vector<std::string>{"expired||2026-03-01T08:10:00Z", "paired||2026-03-01T08:10:00Z",
                                              "paired||x"}));

    struct Case {
        const char* text;
        std::int64_t ms;
    };
    // 09:15:00Z and 10:15:00+01:00 are one instant and give the same number. Unreadable text gives
    // 0 instead of an error.
    constexpr Case expiries[] = {
        {"2026-01-31T09:15:00Z", 1769850900000}, {"2026-01-31T10:15:00+01:00", 1769850900000}, {"yesterday", 0}};
    for (const auto& c : expiries) EXPECT_EQ(pairing_expiry_epoch_ms(c.text), c.ms) << c.text;
}

TEST_F(PairingFlow, RetiringTheAuthorityEndsPendingPairing) {
    const auto session = bootstrap();
    const AccountAuthority other{"account.7", 7, 1};
    // An authority of another account is refused before anything is changed; the check that
    // follows finds the code still in the cache.
    EXPECT_EQ(retire_ombrel_pairing_authority(db(), other).error(),
              "account_authority_denied: request belongs to another account");
    EXPECT_TRUE(copy_pairing_setup_code(session["sessionId"].get<std::string>()).value().has_value());
    // Has to clear both places: the cached code, which could otherwise still be copied, and the
    // row, which must not stay pending.
    ASSERT_TRUE(retire_ombrel_pairing_authority(db(), authority()).has_value());
    EXPECT_FALSE(copy_pairing_setup_code(session["sessionId"].get<std::string>()).value().has_value());
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status FROM ombrel_pairing_bootstraps").value(), "expired");
}

}  // namespace
}  // namespace orvel
