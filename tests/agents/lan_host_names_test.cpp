// Naming the hosts a scan found, with the resolver and the reverse lookup
// replaced by tables, so nothing leaves this computer.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "agents/lan_host_names.h"

namespace orvel::lan_host_names_test {
namespace {

LanScanCandidate candidate(std::string address) { return {std::move(address), std::nullopt, std::nullopt, {22}, {}}; }

struct TableLookups {
    std::map<std::string, std::vector<std::string>> forward;  // name -> addresses
    std::map<std::string, std::string> reverse;                // address -> name
    std::mutex mutex;
    std::vector<std::string> asked;

    LanNameLookups lookups() {
        return {.forward =
                    [this](const std::string& name) {
                        std::vector<Ipv4Address> out;
                        {
                            std::lock_guard lock(mutex);
                            asked.push_back(name);
                        }
                        if (const auto found = forward.find(name); found != forward.end())
                            for (const auto& text : found->second) out.push_back(*parse_ipv4(text));
                        return out;
                    },
                .reverse = [this](const Ipv4Address& address) -> std::optional<std::string> {
                    const auto found = reverse.find(format_ipv4(address));
                    if (found == reverse.end()) return std::nullopt;
                    return found->second;
                }};
    }
};

TEST(LanNames, SshConfigHostsAndAliases) {
    EXPECT_EQ(ssh_config_host_aliases(R"( a "b" *.x !c = d )"), (std::vector<std::string>{"a", "b", "d"}));
    struct Case {
        std::string text;
        std::vector<SshConfigHost> hosts;
    };
    const std::vector<Case> cases{
        {"Host a b\n  HostName 10.0.0.5\n", {{{"a", "b"}, "10.0.0.5"}}},
        {"Host *.x !y ?z\n", {{{}, std::nullopt}}},
        {"Host \"q\"\r\n", {{{"q"}, std::nullopt}}},
        {"Host a\nHostName= 10.0.0.6\n", {{{"a"}, "10.0.0.6"}}},
        {"Host a\nHostName =10.0.0.6\n", {{{"a"}, "10.0.0.6"}}},
        {"Host a\nHostName = 10.0.0.6\n", {{{"a"}, std::nullopt}}},
        {"Host a\nHostName=10.0.0.6\n", {{{"a"}, std::nullopt}}},
        {"HostName 10.0.0.1\nHost a\n", {{{"a"}, std::nullopt}}},
        {"host a\n  # HostName 1.2.3.4\n  HOSTNAME first\n  HostName second\n", {{{"a"}, "first"}}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_ssh_config_hosts(c.text);
        ASSERT_EQ(parsed.size(), c.hosts.size()) << c.text;
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            EXPECT_EQ(parsed[i].aliases, c.hosts[i].aliases) << c.text;
            EXPECT_EQ(parsed[i].host_name, c.hosts[i].host_name) << c.text;
        }
    }
}

TEST(LanNames, SshConfigHostsByIpv4Address) {
    using Pairs = std::vector<std::pair<Ipv4Address, std::string>>;
    struct Case {
        const char* name;
        SshConfigHost entry;
        Pairs expected;
    };
    const Case cases[] = {
        {"address and names", {{"nas", "storage"}, "10.0.0.5"}, {{{10, 0, 0, 5}, "nas"}}},
        {"a host name", {{"nas"}, "nas.local"}, {}},
        {"an IPv6 address", {{"nas"}, "fe80::1"}, {}},
        {"a leading zero", {{"nas"}, "10.0.0.010"}, {}},
        {"a part over 255", {{"nas"}, "10.0.0.256"}, {}},
        {"padded", {{"nas"}, " 10.0.0.5"}, {}},
        {"no address", {{"nas"}, std::nullopt}, {}},
        {"no aliases", {{}, "10.0.0.5"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(collect_ssh_config_ipv4_names({c.entry}), c.expected) << c.name;
    // Entries keep their order.
    EXPECT_EQ(collect_ssh_config_ipv4_names({{{"b"}, "10.0.0.2"}, {{"x"}, "x"}, {{"a"}, "10.0.0.1"}}),
              (Pairs{{{10, 0, 0, 2}, "b"}, {{10, 0, 0, 1}, "a"}}));
}

TEST(LanNames, ShortenedNamesAndReverseOutput) {
    for (const auto& [name, shortened] : std::vector<std::pair<std::string, std::string>>{
             {"box.lan.", "box"}, {" box.lan.. ", "box"}, {".x", ".x"}, {"plain", "plain"}, {"a.b.c", "a"}})
        EXPECT_EQ(shorten_host_name(name), shortened) << name;
    EXPECT_EQ(host_name_from_getent_output("192.168.77.10   box.lan box\n"), "box.lan");
    EXPECT_EQ(host_name_from_getent_output("192.168.77.10\n"), std::nullopt);
    EXPECT_EQ(host_name_from_getent_output("192.168.77.10 192.168.77.10\n"), std::nullopt);
    EXPECT_EQ(host_name_from_getent_output(""), std::nullopt);
}

TEST(LanNames, SourcesTakeTheirOrder) {
    // .1: every source names it; .2: all but mDNS; .3: the SSH config and a known
    // name; .4: a known name only; .5: nothing.
    TableLookups table;
    table.forward = {{"nas", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
                     {"nas.local", {"10.0.0.1"}},
                     {"printer", {"10.0.0.3"}}};
    table.reverse = {{"10.0.0.1", "rev1.lan"}, {"10.0.0.2", "rev2.lan."}};
    std::vector<LanScanCandidate> candidates{candidate("10.0.0.1"), candidate("10.0.0.2"), candidate("10.0.0.3"),
                                             candidate("10.0.0.4"), candidate("10.0.0.5"), candidate(" 10.0.0.1")};
    candidates[5].hostname = "kept";
    candidates[5].hostname_source = "earlier";
    const std::string config = "Host printer-alias\n  HostName 10.0.0.3\nHost other\n  HostName 10.0.0.1\n";
    ASSERT_TRUE(resolve_lan_host_names(candidates, config, {"nas", "user@box"}, table.lookups()));
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> expected{
        {"nas", "mDNS"},          {"rev2", "reverse DNS"}, {"printer-alias", "SSH config"},
        {"nas", "known host"},    {std::nullopt, std::nullopt}, {"kept", "earlier"}};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        EXPECT_EQ(candidates[i].hostname, expected[i].first) << candidates[i].address;
        EXPECT_EQ(candidates[i].hostname_source, expected[i].second) << candidates[i].address;
    }
}

TEST(LanNames, NamesAreLookedUpOnceAndAtMostFortyEight) {
    TableLookups table;
    std::string config = "Host Alpha alpha ALPHA\nHost alpha.example\n";
    for (int i = 0; i < 60; ++i) config += "Host n" + std::to_string(i) + "\n";
    std::vector<LanScanCandidate> candidates{candidate("10.0.0.9")};
    ASSERT_TRUE(resolve_lan_host_names(candidates, config, {"10.0.0.9", "Alpha"}, table.lookups()));
    std::multiset<std::string> asked(table.asked.begin(), table.asked.end());
    EXPECT_EQ(asked.count("Alpha"), 1u);
    EXPECT_EQ(asked.count("alpha"), 0u);
    EXPECT_EQ(asked.count("Alpha.local"), 1u);
    EXPECT_EQ(asked.count("alpha.example"), 1u);
    EXPECT_EQ(asked.count("alpha.example.local"), 0u) << "a dotted name has no .local form";
    EXPECT_EQ(asked.count("10.0.0.9"), 0u);
    EXPECT_EQ(asked.count("n45"), 1u);
    EXPECT_EQ(asked.count("n46"), 0u) << "only the first 48 names are looked up";
    // 48 names, each with its .local form but the dotted one.
    EXPECT_EQ(table.asked.size(), 95u);
}

TEST(LanNames, WithoutNamesTheReverseLookupsStillRun) {
    TableLookups table;
    table.reverse = {{"10.0.0.7", "seven.home"}};
    std::vector<LanScanCandidate> candidates{candidate("10.0.0.7")};
    ASSERT_TRUE(resolve_lan_host_names(candidates, "", {}, table.lookups()));
    EXPECT_EQ(candidates[0].hostname, "seven");
    EXPECT_EQ(candidates[0].hostname_source, "reverse DNS");
    EXPECT_TRUE(table.asked.empty());
}

}  // namespace
}  // namespace orvel::lan_host_names_test
