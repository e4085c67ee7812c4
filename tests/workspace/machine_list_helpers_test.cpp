#include "workspace/machine_list_helpers.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(ContinuityListHelpers, SshConfigHostsByIpv4Address) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        SshConfigHostEntry entry;
        Pairs expected;
    };
    const Case cases[] = {
        {"address and names", {{"nas", "storage"}, "10.0.0.5"}, {{"10.0.0.5", "nas"}}},
        {"a host name", {{"nas"}, "nas.local"}, {}},
        {"an IPv6 address", {{"nas"}, "fe80::1"}, {}},
        {"a leading zero", {{"nas"}, "10.0.0.010"}, {}},
        {"a part over 255", {{"nas"}, "10.0.0.256"}, {}},
        {"padded", {{"nas"}, " 10.0.0.5"}, {}},
        {"no address", {{"nas"}, std::nullopt}, {}},
        {"no names", {{}, "10.0.0.5"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(collect_ssh_config_ipv4_names({c.entry}), c.expected) << c.name;
    // Entries keep their order.
    EXPECT_EQ(collect_ssh_config_ipv4_names({{{"b"}, "10.0.0.2"}, {{"x"}, "x"}, {{"a"}, "10.0.0.1"}}),
              (Pairs{{"10.0.0.2", "b"}, {"10.0.0.1", "a"}}));
}

TEST(ContinuityListHelpers, MachineTagsAreTrimmedAndEmptyOnesDropped) {
    EXPECT_EQ(normalize_machine_tags({" a ", "", "  ", "a", "a", "\u00a0b c\u2003"}),
              (std::vector<std::string>{"a", "a", "a", "b c"}));
    EXPECT_TRUE(normalize_machine_tags({}).empty());
}

}  // namespace
}  // namespace orvel
