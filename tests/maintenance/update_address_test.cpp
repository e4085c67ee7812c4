// The front end names the update manifest; the core decides which addresses it
// fetches. The front end's built-in address is read from its source, so a change
// on either side alone fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "fixtures/scoped_environment.h"
#include "maintenance/update_transport.h"
#include "maintenance/update_url_rules.h"
#include "test_paths.h"

namespace orvel {
namespace {

std::string front_end_default(std::string_view setting) {
    std::ifstream file(std::string(ORVEL_FRONTEND_SOURCE_DIR) + "/settings/updateRules.ts");
    std::stringstream text;
    text << file.rdbuf();
    const std::regex pattern("frontendSetting\\(\\s*\"" + std::string(setting) + "\"\\s*,\\s*\"([^\"]+)\"\\s*\\)");
    std::smatch found;
    const std::string source = text.str();
    if (!std::regex_search(source, found, pattern)) return {};
    return found[1].str();
}

TEST(UpdateAddress, TheFrontEndsManifestAddressPassesTheCoresRules) {
    const std::string url = front_end_default("ORVEL_FRONTEND_UPDATE_MANIFEST_URL");
    ASSERT_FALSE(url.empty()) << "no built-in manifest address found in the front end's update rules";
    // The core's built-in update host, as a user without settings has it.
    const testing::ScopedEnvironment no_setting("ORVEL_UPDATE_HOST", std::nullopt);
    const std::string host = update_host();

    const auto parsed = validate_update_url(url, host);
    ASSERT_TRUE(parsed.has_value()) << url << ": " << parsed.error();
    EXPECT_EQ(parsed->path, std::string(kUpdateReleaseChannelPrefix) + "latest.json");
    // The "www." form, so the bare host remains as the fallback.
    const auto candidates = update_manifest_candidates(url, host);
    ASSERT_TRUE(candidates.has_value()) << candidates.error();
    EXPECT_EQ(*candidates, (std::vector<std::string>{"https://www." + host + "/orvel-os-downloads/latest.json",
                                                     "https://" + host + "/orvel-os-downloads/latest.json"}));
}

}  // namespace
}  // namespace orvel
