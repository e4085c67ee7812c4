// The consume's rules that need no second phone: the callback a phone offers, a key
// id another device holds, and a setup-code cache that broke after the commit.
#include "ombrel/pairing/consume_request.h"
#include "pairing_flow_fixture.h"

namespace orvel {
namespace {

TEST(PairingCallback, IsABaseUrlThatIsNoneOfThisDesktopsOwn) {
    ContinuityTransportState transport;
    transport.transports = {{"lan", 10, " https://192.0.2.10:8443/ ", true},
                            {"tailscale", 20, "https://desk.tail.example", true},
                            {"lan", 30, "not a url", true}};
    transport.localhost_url = "http://127.0.0.1:7777";
    transport.emulator_url = "http://10.0.2.2:7777/";
    transport.all_urls = {"http://127.0.0.1:7777", "https://192.0.2.11:9443//"};
    const std::string distinct = "invalid_peer_callback: callback URL must be distinct from this desktop";
    const std::string not_a_base =
        "invalid_peer_callback: callback must be an HTTP(S) base URL without credentials, query, fragment, or path";
    const std::string invalid = "invalid_peer_callback: callback URL is invalid";
    struct Case {
        nlohmann::json url;
        std::string expected;  // the stored URL, "" for none, or the error
    };
    const Case cases[] = {
        {"https://phone.example:8443/", "https://phone.example:8443"},
        {"  HTTPS://Phone.Example:443  ", "https://phone.example"},
        {"http://phone.example", "http://phone.example"},
        {"https://192.0.2.10:443", "https://192.0.2.10"},
        {nullptr, ""},
        {"   ", ""},
        // This desktop's own addresses: the primary base, every transport, the
        // emulator alias and the listed URLs, each with or without its slash.
        {"https://192.0.2.10:8443", distinct},
        {"https://192.0.2.10:8443/", distinct},
        {"https://desk.tail.example/", distinct},
        {"http://10.0.2.2:7777", distinct},
        {"https://192.0.2.11:9443", distinct},
        // The listener's own loopback URL is named as this desktop's; any other
        // loopback or link-local address is no callback at all.
        {"http://127.0.0.1:7777", distinct},
        {"http://127.0.0.1:7777/", distinct},
        {"http://127.0.0.1:9000", invalid},
        {"http://[fe80::1]:9000", invalid},
        {"https://user@phone.example", not_a_base},
        {"https://phone.example/x", not_a_base},
        {"https://phone.example/?q=1", not_a_base},
        {"https://phone.example/#x", not_a_base},
        {"ftp://phone.example", not_a_base},
        {"mailto:phone@example.com", not_a_base},
        {"phone.example", invalid},
    };
    for (const auto& c : cases) {
        const auto normalized = normalize_peer_callback_url(c.url, transport);
        EXPECT_EQ(normalized ? normalized->value_or("") : normalized.error(), c.expected) << c.url.dump();
    }
}

// A phone whose key id another device of the account already holds is refused with
// the database's uniqueness text; nothing of its consume is written.
TEST_F(PairingFlow, AKeyIdHeldByAnotherDeviceIsRefused) {
    const auto first = pair("Ed25519", "device.phone.one");
    const auto code = bootstrap()["setupCode"].get<std::string>();
    const auto borrowed = testing::phone_key("ES256", first.key.public_key["keyId"].get<std::string>());
    const auto result = consume(consume_body(borrowed, code, "device.phone.two", "consume.two"));
    EXPECT_EQ(result ? std::string("accepted") : result.error(),
              "Unable to persist trusted device identity: UNIQUE constraint failed: "
              "ombrel_trusted_devices.owner_account_ref, ombrel_trusted_devices.public_key_id");
    const auto count = [&](const char* sql) { return db().query_scalar<std::int64_t>(sql).value(); };
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_trusted_devices"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_device_sessions"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_devices WHERE id = 'device.phone.two'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_pairing_bootstraps WHERE status = 'pending'"), 1);
    // The same code still pairs a phone with a key id of its own.
    EXPECT_TRUE(consume(consume_body(testing::phone_key("ES256", "key.device.phone.two"), code, "device.phone.two",
                                     "consume.two"))
                    .has_value());
}

using PairingSetupCodeCacheDeathTest = PairingFlow;

// A cache that broke after the bootstrap's commit: the creation reports the repair
// text and its row stays committed but unusable; every later use of the cache fails
// the same way. In a child process, since the poison lasts for the process.
TEST_F(PairingSetupCodeCacheDeathTest, APoisonedCacheAfterTheCommitLeavesTheRowWithoutACode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto earlier = bootstrap()["sessionId"].get<std::string>();
    EXPECT_EXIT(
        {
            auto connection = open_workspace_db(workspace_.root()).value();
            try {
                (void)drop_pairing_setup_codes([](const std::string&, const std::string&) -> bool {
                    throw std::runtime_error("holder failed");
                });
            } catch (const std::runtime_error&) {
            }
            const std::string unavailable = "pairing_repair_required: setup-code cache is unavailable";
            std::vector<std::string> faults;
            const auto check = [&](bool ok, const std::string& what) {
                if (!ok) faults.push_back(what);
            };
            const auto created = create_ombrel_pairing_bootstrap(connection, transport_, keys_,
                                                                 require_account_authority(connection).value(), clock_);
            check(!created && created.error() == unavailable, "bootstrap: " + (created ? "made" : created.error()));
            const auto rows = connection.query_all(
                "SELECT id || '|' || status FROM ombrel_pairing_bootstraps ORDER BY created_at, rowid",
                [](const db::Statement& r) { return r.column_text(0); });
            check(rows && rows->size() == 2 && (*rows)[0] == earlier + "|expired" && (*rows)[1].ends_with("|pending"),
                  "rows");
            const auto loaded = load_pending_pairing_session(connection, transport_, keys_, clock_);
            check(!loaded && loaded.error() == unavailable, "load");
            const auto copied = copy_pairing_setup_code(earlier);
            check(!copied && copied.error() == unavailable, "copy");
            const auto retired = retire_ombrel_pairing_authority(connection, require_account_authority(connection).value());
            check(!retired && retired.error() == unavailable, "retire");
            for (const auto& fault : faults) std::cerr << fault << "\n";
            std::exit(faults.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvel
