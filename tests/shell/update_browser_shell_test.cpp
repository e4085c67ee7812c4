// The update check and install through the orvel-os executable in its browser shell,
// against a loopback HTTPS host with a throw-away CA, in a namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/loopback_https_server.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// A path that is missing or cannot be opened gives an empty string and no error, which lets the
// waits below poll a file before it has been written.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using testing::wait_until;

// The HTTPS host and the folders belong to one test. What the app has to know goes into
// environment_, which is handed over when a test constructs its BrowserShellApp, so any further
// variable must be added before that line.
class UpdatesThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        ASSERT_TRUE(server_.ready());
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_UPDATE_HOST", "localhost");
        environment_.emplace_back("ORVEL_TEST_UPDATE_CA_FILE", server_.ca_file().string());
    }
    std::string url(std::string_view path) const { return server_.origin() + std::string(path); }

    testing::TempFolder root_{"update-shell"};
    testing::LoopbackHttpsServer server_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

TEST_F(UpdatesThroughTheApp, ChecksInstallsAndEndsForTheHandOff) {
    const fs::path ran = root_.path() / "installer-ran";
    // The installer is a shell script that writes its own arguments, joined by spaces, into the
    // file `ran`. That file therefore shows both that the installer was run and what the hand-off
    // passed to it.
    const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + ran.string() + "'\n";
    std::string flipped = installer;
    // The last byte is the newline, so size() - 2 is the closing quote: 0x27 becomes 0x26, an
    // ampersand. The length stays the same, so a size check cannot tell the two files apart and
    // the refusal has to come from the checksum.
    flipped[flipped.size() - 2] ^= 0x01;
    const std::string manifest = R"({"version":"0.2.10","notes":"fixes","platforms":{"linux-x64":{"url":")" +
                                 url("/orvel-os-downloads/setup.run") + R"(","sha256":")" + sha256_hex(installer) +
                                 R"(","sizeBytes":)" + std::to_string(installer.size()) + "}}}";
    server_.http().on("GET", "/orvel-os-downloads/latest.json", testing::LoopbackResponse::json(200, manifest));
    // The queued reply serves the first download and the standing one below serves the next, so
    // the same install call is refused first and succeeds when repeated.
    server_.http().enqueue("GET", "/orvel-os-downloads/setup.run", testing::LoopbackResponse::text(200, flipped));
    server_.http().on("GET", "/orvel-os-downloads/setup.run", testing::LoopbackResponse::text(200, installer));

    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    const auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    const auto checked =
        app.call({{"cmd", "check_update_manifest"}, {"args", {{"url", url("/orvel-os-downloads/latest.json")}}}});
    ASSERT_EQ(checked["ok"], true) << checked.dump();
    // Compared as parsed JSON, so the order of the keys and the spacing do not count.
    EXPECT_EQ(checked["value"], nlohmann::json::parse(manifest));
    // The host name is the one set in ORVEL_UPDATE_HOST, so it is the plain http scheme that gets
    // this URL refused.
    const auto plain = app.call({{"cmd", "check_update_manifest"},
                                 {"args", {{"url", "http://localhost/orvel-os-downloads/latest.json"}}}});
    EXPECT_EQ(plain["error"], "Updates must be served over HTTPS.") << plain.dump();

    const fs::path folder = root_.path() / "cache" / "com.vaskerune.orvelos" / "updates";
    const auto refused =
        app.call({{"cmd", "install_update_from_manifest"}, {"args", {{"url", url("/orvel-os-downloads/latest.json")}}}});
    EXPECT_EQ(refused["error"], "Update installer checksum mismatch.") << refused.dump();
    // After a mismatch neither the installer nor the hand-off script may be left in the folder,
    // where a later step could run them.
    EXPECT_FALSE(fs::exists(folder / "ORVEL-OS-0.2.10-Setup.run"));
    EXPECT_FALSE(fs::exists(folder / "orvel-os-update-handoff.sh"));

    const auto scheduled =
        app.call({{"cmd", "install_update_from_manifest"}, {"args", {{"url", url("/orvel-os-downloads/latest.json")}}}});
    ASSERT_EQ(scheduled["ok"], true) << scheduled.dump();
    EXPECT_EQ(scheduled["value"]["status"], "silent update scheduled");
    EXPECT_EQ(scheduled["value"]["path"], (folder / "ORVEL-OS-0.2.10-Setup.run").string());
    EXPECT_EQ(scheduled["value"]["sha256"], sha256_hex(installer));
    // The mask keeps the nine permission bits and drops set-id and sticky ones; what remains must
    // be 0700, the owner's alone.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // The app ends by itself with 0, and its endpoint goes with it.
    EXPECT_EQ(app.wait_exit(), 0) << app.standard_error();
    // Compared with "not true" rather than with false, because a call to an endpoint that is gone
    // need not carry an "ok" field.
    EXPECT_NE(app.call({{"cmd", "list_user_profiles"}})["ok"], true);
    // Once the app is gone the hand-off runs the installer.
    ASSERT_TRUE(wait_until([&] { return fs::exists(ran) && !text_of(ran).empty(); }));
    EXPECT_EQ(text_of(ran), "/S /UPDATE /R\n");
    // Waited for separately, since the installer's file can be complete before the hand-off has
    // logged the exit code.
    EXPECT_TRUE(wait_until([&] { return text_of(folder / "orvel-os-update-handoff.log").find("installer exited code=0") !=
                                        std::string::npos; }))
        << text_of(folder / "orvel-os-update-handoff.log");
}

// The 401 is queued once with a 200 standing behind it, so the check can succeed only if the app
// asks again after the refusal.
TEST_F(UpdatesThroughTheApp, ARefusedSessionIsRefreshedOnceWithTheAccountService) {
    testing::FakeAccountService accounts;
    accounts.add_account({62, "updates@example.test", "pw updates 7Yq", "updates"});
    environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts.base_url());
    server_.http().enqueue("GET", "/orvel-os-downloads/latest.json",
                           testing::LoopbackResponse::json(401, R"({"error":"orvel_os_auth_required"})"));
    server_.http().on("GET", "/orvel-os-downloads/latest.json", testing::LoopbackResponse::json(200, R"({"v":2})"));
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    const auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, "updates@example.test", "pw updates 7Yq"), std::nullopt)
        << app.standard_error();
    const auto checked =
        app.call({{"cmd", "check_update_manifest"}, {"args", {{"url", url("/orvel-os-downloads/latest.json")}}}});
    ASSERT_EQ(checked["ok"], true) << checked.dump();
    EXPECT_EQ(checked["value"], nlohmann::json::parse(R"({"v":2})"));
    const auto requests = server_.http().requests();
    // One refused request and one repeat. The sign-in is not counted here, as it goes to the
    // account service's own server.
    ASSERT_EQ(requests.size(), 2u);
    // A missing header becomes an empty string, which then fails the "Bearer " check with a
    // readable message.
    const auto first = requests[0].header("authorization").value_or("");
    const auto second = requests[1].header("authorization").value_or("");
    ASSERT_TRUE(first.starts_with("Bearer ")) << first;
    ASSERT_TRUE(second.starts_with("Bearer ")) << second;
    EXPECT_NE(first, second);
    // Both tokens belong to the one session, the second its refreshed token.
    const auto session = accounts.session_for_access_token(first.substr(7));
    ASSERT_TRUE(session.has_value());
    // substr(7) cuts off "Bearer ". The session is looked up by the first token but now holds the
    // second, so the token was refreshed within that session and not replaced by a new sign-in.
    EXPECT_EQ(session->access_token, second.substr(7));
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

TEST(UpdatesBrowserShell, RunsOnAPrivateSessionBusWithoutANetwork) {
    // The filter picks the tests by the fixture's name, so it has to change together with that
    // name.
    ORVEL_RERUN_ON_PRIVATE_KEYRING("UpdatesThroughTheApp.*", "stunnel4 openssl curl");
}

}  // namespace
}  // namespace orvel
