// The list steps behind what the device server advertises: configured and
// Tailscale addresses, the readiness filter and the account's stream ids.
#include "ombrel/device_server/advertised_addresses.h"

#include <gtest/gtest.h>

namespace orvel {
namespace advertised_addresses_test {

using Urls = std::vector<std::string>;

TEST(ContinuityListHelpers, ConfiguredHttpsUrls) {
    struct Case {
        const char* name;
        std::optional<std::string_view> setting;
        Urls urls;
    };
    const Case cases[] = {
        {"no setting", std::nullopt, {}},
        {"empty pieces are skipped", ",https://a.test,,https://b.test:8443/,", {"https://a.test", "https://b.test:8443"}},
        {"first four of five",
         "https://a.test,https://b.test,https://c.test,https://d.test,https://e.test",
         {"https://a.test", "https://b.test", "https://c.test", "https://d.test"}},
        {"a repeat stays", "https://a.test,https://a.test", {"https://a.test", "https://a.test"}},
        {"refused pieces do not end the list",
         "http://a.test,https://localhost,https://LOCALHOST:9,https://127.0.0.1,https://10.0.2.2,https://[::1],"
         "https://b.test",
         {"https://b.test"}},
        {"path, query and fragment dropped, white space trimmed", "  https://Host.test:443/x/y?q=1#f  ",
         {"https://host.test"}},
        {"not a URL", "a.test", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(collect_comma_separated_urls(c.setting, kMaxConfiguredHttpsUrls), c.urls) << c.name;
}

TEST(ContinuityListHelpers, JsonArrayStrings) {
    const auto ips = nlohmann::json::parse(R"(["100.64.0.1", "", 1, null, [], {}, true, " 100.64.0.2 "])");
    EXPECT_EQ(collect_json_array_strings(&ips), (Urls{"100.64.0.1", " 100.64.0.2 "}));
    EXPECT_EQ(collect_json_array_strings(nullptr), Urls{});
    const auto object = nlohmann::json::object();
    EXPECT_EQ(collect_json_array_strings(&object), Urls{});
}

TEST(ContinuityListHelpers, ReadyTransportsKeepOrderAndMembers) {
    const std::vector<OmbrelAdvertisedTransport> candidates{{"tailscale", 0, "https://a.test", true},
                                                            {"lan", 10, "https://b.test", true},
                                                            {"lan", 10, "https://c.test", false}};
    Urls probed;
    const auto ready = retain_ready_advertised_transports(candidates, [&](std::string_view url) {
        probed.emplace_back(url);
        return url == "https://b.test";
    });
    EXPECT_EQ(probed, (Urls{"https://a.test", "https://b.test", "https://c.test"}));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].kind, "lan");
    EXPECT_EQ(ready[0].priority, 10);
    EXPECT_EQ(ready[0].base_url, "https://b.test");
    EXPECT_TRUE(ready[0].tls_required);
}

TEST(ContinuityListHelpers, AccountStreamIds) {
    const Urls ids{"stream.orvel.artifacts",        "stream.orvel.artifacts.account.42", "stream.orvel.artifacts.account.7",
                   "stream.orvel.artifacts.account.042", "stream.orvel.artifacts.",        "stream.continuity.primary.001",
                   "stream.orvel.artifactsx"};
    EXPECT_EQ(filter_account_stream_ids(ids, "account.42"),
              (Urls{"stream.orvel.artifacts.account.42", "stream.continuity.primary.001", "stream.orvel.artifactsx"}));
    EXPECT_EQ(filter_account_stream_ids(ids, std::nullopt),
              (Urls{"stream.continuity.primary.001", "stream.orvel.artifactsx"}));
    // The active reference itself must be well formed to match.
    EXPECT_EQ(filter_account_stream_ids({"stream.orvel.artifacts.account.042"}, "account.042"), Urls{});
}

TEST(ContinuityListHelpers, StreamIdRows) {
    auto connection = std::move(db::Connection::open(":memory:")).value();
    const auto ids = connection.query_all("SELECT 'stream.alpha' UNION ALL SELECT 'stream.beta'", map_stream_id_row);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (Urls{"stream.alpha", "stream.beta"}));
    for (const char* sql : {"SELECT NULL", "SELECT 7"}) {
        const auto refused = connection.query_all(sql, map_stream_id_row);
        ASSERT_FALSE(refused) << sql;
        EXPECT_FALSE(refused.error().empty());
    }
}

}  // namespace advertised_addresses_test
}  // namespace orvel
