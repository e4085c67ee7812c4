#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "maintenance/update_installation.h"
#include "maintenance/update_transport.h"

namespace orvel {
namespace {

// The error text, or empty when it succeeded.
template <class T>
std::string rule_error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

constexpr std::string_view kHost = "updates.example";

TEST(UpdateUrlRules, ChecksSchemeHostAndPathInThatOrder) {
    struct Case {
        std::string_view url;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {"http://updates.example/orvel-os-downloads/latest.json", "Updates must be served over HTTPS."},
        {"http://other.example/elsewhere", "Updates must be served over HTTPS."},
        {"https://other.example/orvel-os-downloads/latest.json", "Updates must be served from updates.example."},
        {"https://updates.example.evil/orvel-os-downloads/latest.json", "Updates must be served from updates.example."},
        {"https://www.www.updates.example/orvel-os-downloads/latest.json",
         "Updates must be served from updates.example."},
        {"https://evil.example/@updates.example/orvel-os-downloads/", "Updates must be served from updates.example."},
        {"https://updates.example/orvel-os-downloads", "Update path is outside the ORVEL OS release channel."},
        {"https://updates.example/other/orvel-os-downloads/x", "Update path is outside the ORVEL OS release channel."},
        {"https://WWW.UPDATES.EXAMPLE/orvel-os-downloads/latest.json", ""},
        {"https://user:secret@updates.example:8443/orvel-os-downloads/a.json?x=1#top", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = validate_update_url(c.url, kHost);
        if (c.error.empty()) EXPECT_TRUE(parsed.has_value()) << c.url << ": " << parsed.error();
        else EXPECT_EQ(rule_error_of(parsed), c.error) << c.url;
    }
    EXPECT_EQ(validate_update_url("https://WWW.UPDATES.EXAMPLE/orvel-os-downloads/latest.json", kHost)->serialize(),
              "https://www.updates.example/orvel-os-downloads/latest.json");
    EXPECT_TRUE(rule_error_of(validate_update_url("not a url", kHost)).starts_with("Invalid update URL: "));
}

TEST(UpdateUrlRules, SendsOnlyACleanTokenToAnUpdateUrl) {
    const std::string url = "https://updates.example/orvel-os-downloads/latest.json";
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"  ", std::nullopt},     {"tok\"x", std::nullopt},
        {"to\\x", std::nullopt},      {"to k", std::nullopt},   {"t\xc3\xb6k", std::nullopt},
        {"tok\x7f", std::nullopt},    {" tok ", "Bearer tok"}, {"a.b-c_~+/=", "Bearer a.b-c_~+/="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_authorization_value(url, c.token, kHost), c.value) << c.token.value_or("<none>");
    EXPECT_EQ(update_authorization_value("https://other.example/orvel-os-downloads/latest.json", "tok", kHost),
              std::nullopt);
}

TEST(UpdateUrlRules, RecognisesARefusedSignIn) {
    for (std::string_view text : {"orvel_os_auth_required", "Remote server returned an error: (401)",
                                  "curl: (22) The requested URL returned error: 401", "HTTP 401 Unauthorized",
                                  "401 (Unauthorized)", "Response Status Code 401"})
        EXPECT_TRUE(is_update_sign_in_required(text)) << text;
    for (std::string_view text : {"ORVEL_OS_AUTH_REQUIRED", "4010", "error 401", "returned error: 404", ""})
        EXPECT_FALSE(is_update_sign_in_required(text)) << text;
}

TEST(UpdateUrlRules, ToolFailuresPreferTheSignInTextThenErrorThenOutput) {
    const std::optional<std::string> token = " s3cret ";
    EXPECT_EQ(describe_update_tool_failure("nothing", "error: 401", "fallback", token), kUpdateSignInRequired);
    EXPECT_EQ(describe_update_tool_failure("  bad s3cret here \n", "out", "fallback", token), "bad [redacted] here");
    EXPECT_EQ(describe_update_tool_failure(" \n", " out s3cret s3cret", "fallback", token),
              "out [redacted] [redacted]");
    EXPECT_EQ(describe_update_tool_failure("", "", "fallback", token), "fallback");
    EXPECT_EQ(describe_update_tool_failure("bad \xff byte", "", "fallback", token), "bad \xef\xbf\xbd byte");
}

TEST(UpdateManifestCandidates, TheWwwFormFallsBackToTheBareHost) {
    EXPECT_EQ(update_manifest_candidates("https://www.updates.example/orvel-os-downloads/latest.json", kHost).value(),
              (std::vector<std::string>{"https://www.updates.example/orvel-os-downloads/latest.json",
                                        "https://updates.example/orvel-os-downloads/latest.json"}));
    EXPECT_EQ(update_manifest_candidates("https://updates.example:444/orvel-os-downloads/latest.json", kHost).value(),
              (std::vector<std::string>{"https://updates.example:444/orvel-os-downloads/latest.json"}));
    EXPECT_EQ(update_manifest_candidates("http://updates.example/orvel-os-downloads/latest.json", kHost).error(),
              "Updates must be served over HTTPS.");
}

TEST(UpdateSignInRetry, RefreshesOnceAndKeepsBothTokensOutOfTheError) {
    int refreshes = 0;
    std::vector<std::optional<std::string>> used;
    auto session_with = [&](std::optional<std::string> stored, std::optional<std::string> refreshed) {
        return UpdateSession{[stored] { return stored; }, [&refreshes, refreshed](std::string_view) {
                                 ++refreshes;
                                 return refreshed;
                             }};
    };
    auto refused_then = [&](std::string second) {
        return [&used, second](const std::optional<std::string>& token) -> Result<int> {
            used.push_back(token);
            if (used.size() == 1) return fail(std::string(kUpdateSignInRequired));
            if (second.empty()) return 7;
            return fail(second);
        };
    };
    EXPECT_EQ(with_update_sign_in_retry<int>(session_with("old", "new"), refused_then("")).value(), 7);
    EXPECT_EQ(used, (std::vector<std::optional<std::string>>{"old", "new"}));
    EXPECT_EQ(refreshes, 1);

    used.clear();
    EXPECT_EQ(with_update_sign_in_retry<int>(session_with("old", "old"), refused_then("")).error(),
              kUpdateSignInRequired);
    EXPECT_EQ(used.size(), 1u);

    used.clear();
    EXPECT_EQ(with_update_sign_in_retry<int>(session_with("old", "new"), refused_then("failed old and new")).error(),
              "failed [redacted] and [redacted]");

    // Without a token nothing is refreshed.
    used.clear();
    refreshes = 0;
    EXPECT_EQ(with_update_sign_in_retry<int>(session_with(std::nullopt, "new"), refused_then("")).error(),
              kUpdateSignInRequired);
    EXPECT_EQ(refreshes, 0);
}

TEST(UpdateVersions, ComparesTheFirstThreeNumericParts) {
    for (std::string_view offered : {"0.2.7", "0.2.7.9", "v1.0.0", "", "latest", "0.2.6", "18446744073709551616.0.0",
                                     "0.2", "0.-3"})
        EXPECT_FALSE(is_newer_update_version(offered, kCurrentAppVersion)) << offered;
    for (std::string_view offered : {"0.3", "1", "1.0.0-beta", "+0.3.0", "0.2.10", "0.2.8", "0.10.0"})
        EXPECT_TRUE(is_newer_update_version(offered, kCurrentAppVersion)) << offered;
    EXPECT_TRUE(is_newer_update_version("0.2.10", "0.2.7"));
    EXPECT_FALSE(is_newer_update_version("0.2.7", "0.2.10"));
}

TEST(UpdatePackages, PicksTheLinuxPackageAndReadsItsFields) {
    struct Case {
        std::string_view manifest;
        std::string_view error;  // empty: read
        std::string_view url = "";
        std::optional<std::uint64_t> size = std::nullopt;
        std::string_view file_name = "";
    };
    const Case cases[] = {
        {R"({"platforms":{"linux-x64":{"url":" https://u/a ","sizeBytes":5,"fileName":"f.run"}},"url":"x"})", "",
         "https://u/a", 5, "f.run"},
        {R"({"platform":"LINUX","url":"https://u/b","size":9})", "", "https://u/b", 9, "ORVEL-OS-Setup.run"},
        {R"({"platform":"Linux-X64","url":"https://u/b","package":" p.run "})", "", "https://u/b", std::nullopt,
         "p.run"},
        {R"({"url":"https://u/c","sizeBytes":1.5,"size":12,"fileName":7,"package":"p"})", "", "https://u/c", 12,
         "ORVEL-OS-Setup.run"},
        {R"({"url":"https://u/c","sizeBytes":0})", "", "https://u/c", 0, "ORVEL-OS-Setup.run"},
        {R"({"url":"https://u/c","sizeBytes":-1})", "", "https://u/c", std::nullopt, "ORVEL-OS-Setup.run"},
        {R"({"platform":"windows","url":"https://u/d"})", "Update manifest does not include a Linux x64 package."},
        {R"({"platforms":{"windows-x64":{"url":"https://u/e"}}})",
         "Update manifest does not include a Linux x64 package."},
        {R"({"version":"1.0.0"})", "Update manifest does not include a Linux x64 package."},
        {R"([1,2])", "Update manifest does not include a Linux x64 package."},
        {R"({"url":"  "})", "Linux update package URL is missing."},
        {R"({"platforms":{"linux-x64":"https://u/f"}})", "Linux update package URL is missing."},
    };
    for (const auto& c : cases) {
        const auto package = read_linux_update_package(nlohmann::ordered_json::parse(c.manifest));
        if (!c.error.empty()) {
            EXPECT_EQ(rule_error_of(package), c.error) << c.manifest;
            continue;
        }
        ASSERT_TRUE(package.has_value()) << c.manifest << ": " << package.error();
        EXPECT_EQ(package->url, c.url) << c.manifest;
        EXPECT_EQ(package->size_bytes, c.size) << c.manifest;
        EXPECT_EQ(package->file_name, c.file_name) << c.manifest;
    }
    EXPECT_EQ(read_linux_update_package(nlohmann::ordered_json::parse(R"({"url":"u","sha256":" AB "})"))->sha256, "AB");
    EXPECT_EQ(read_linux_update_package(nlohmann::ordered_json::parse(R"({"url":"u","sha256":""})"))->sha256,
              std::nullopt);
}

TEST(UpdatePackages, TheInstallerNameStaysInItsFolder) {
    EXPECT_EQ(update_installer_file_name("1.2/../../x"), "ORVEL-OS-1.2_.._.._x-Setup.run");
    EXPECT_EQ(update_installer_file_name("1.0\n:*?\"<>|\\"), "ORVEL-OS-1.0_________-Setup.run");
    for (std::string_view version : {"..", ".", "a/b", "../../etc/passwd"}) {
        const std::filesystem::path folder = "/updates";
        EXPECT_EQ((folder / update_installer_file_name(version)).parent_path(), folder) << version;
    }
}

}  // namespace
}  // namespace orvel
