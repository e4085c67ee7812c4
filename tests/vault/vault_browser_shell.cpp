// The API vault through the orvel-os executable in its browser shell, as the front end
// drives it: signed in against the fake account service, secrets in a GNOME Keyring of
// the test's own, the provider a loopback stand-in. `secret-tool` checks the keyring from
// outside, and the secret's bytes must be in none of the database, its WAL or the app's output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "shell/raw_http_client.h"
#include "test_paths.h"
#include "vault_test_support.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The account added to the fake service in SetUp and the sign-in command both use these two
// constants, so the credentials always match.
constexpr std::string_view kHandle = "vault@example.test";
constexpr std::string_view kPassword = "pw vault-shell 7Qk";

// Holds what must outlive the app process: its folders, the two loopback servers and the
// environment that points the app at them. The app itself is a local of the test body, so it is
// destroyed before any of these members.
class ApiVaultThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({57, std::string(kHandle), std::string(kPassword), "vault"});
        // This assignment replaces the whole list, so it has to come before the emplace_back calls
        // that add the service addresses.
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        environment_.emplace_back("ORVEL_OPENAI_BASE_URL", provider_.base_url());
        environment_.emplace_back("ORVEL_BROWSER_SHELL_TEST_EVENTS", "1");
        // Answers the model listing that the verify step relies on; without it the entry could not
        // be expected to reach "verified".
        provider_.on("GET", "/v1/models", testing::LoopbackResponse::json(200, R"({"data":[{"id":"gpt-x"}]})"));
    }

    // The test opens the database in this folder directly, alongside the running app, to read what
    // the app's commands have stored there.
    fs::path workspace() const { return root_.path() / "workspace"; }

    // Reads the account reference and authority revision straight from the database, under the key
    // names the vault commands take. Call it after sign-in, since the row has to describe the
    // account that is then active.
    nlohmann::json intent() {
        auto db = open_workspace_db(workspace()).value();
        return db
            .query_one("SELECT active_account_ref, authority_revision FROM ombrel_account_authority",
                       [](const db::Statement& row) {
                           return nlohmann::json{{"expectedAccountRef", row.column_text(0)},
                                                 {"expectedAuthorityRevision", row.column_int64(1)}};
                       })
            .value();
    }

    testing::TempFolder root_{"vault-shell"};
    testing::FakeAccountService accounts_;
    testing::LoopbackHttpServer provider_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

// The steps form one chain on a single entry, whose revision goes up by one with each change:
// select expects 1, update 2, verify 3 and delete 4. Adding, dropping or moving a changing step
// shifts every later expectedRevision. Reading and revealing pass no revision and leave the count
// alone.
TEST_F(ApiVaultThroughTheApp, UnlockCreateReadSelectUpdateVerifyRevealDeleteRead) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    const auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    // Every event the page would receive during the run, to be searched for the secret.
    testing::RawConnection events(port);
    ASSERT_TRUE(events.is_open());
    events.send_text("GET /__orvel/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\n\r\n");
    // Waits for the stream's greeting before sending any command, so that no event can be sent
    // before this connection is listening.
    ASSERT_NE(events.read_until(": connected").find(": connected"), std::string::npos);
    app.call({{"cmd", "bootstrap_workspace"}});
    auto signed_in = app.call({{"cmd", "sign_in_account"},
                               {"args", {{"input", {{"handle", kHandle}, {"password", kPassword}}}}}});
    ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << app.standard_error();

    // Taken once after sign-in and reused for every command, which also requires that no vault
    // command here changes the authority revision.
    const auto base = intent();
    // Lays the given fields over a copy of the intent, so nothing leaks from one call to the next.
    // A refusal is recorded with EXPECT because a lambda that returns a value cannot use ASSERT;
    // the test then carries on with whatever "value" holds. Commands expected to fail go through
    // app.call instead.
    auto call = [&](std::string_view command, nlohmann::json fields) {
        auto input = base;
        for (const auto& [key, value] : fields.items()) input[key] = value;
        auto answer = app.call({{"cmd", command}, {"args", {{"input", input}}}});
        EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
        return answer["value"];
    };
    // New on each run, so a match in the final search can only come from this run.
    const std::string secret = "sk-proj-shell-" + new_uuid_v4_hex();

    EXPECT_EQ(app.call({{"cmd", "read_api_vault"}, {"args", {{"input", base}}}})["error"],
              "vault_locked_unlock_to_manage");
    EXPECT_EQ(call("unlock_api_vault", {})["unlocked"], true);
    // A secret pasted into the wrong field is refused; the refusal goes to the caller alone.
    auto misplaced = base;
    // The update further down passes priority as a number; here it carries the secret as text. An
    // error that quoted its input into an event or the output would be caught by the final search.
    misplaced.update({{"requestId", "request-shell-misplaced"}, {"friendlyLabel", "Shell key"}, {"secret", "x"},
                      {"priority", secret}, {"syncPolicy", "desktop-only"}});
    EXPECT_EQ(app.call({{"cmd", "create_api_vault_entry"}, {"args", {{"input", misplaced}}}})["ok"], false);
    auto created = call("create_api_vault_entry", {{"requestId", "request-shell-create"}, {"provider", "openai"}, {"friendlyLabel", "Shell key"},
                                                   {"secret", secret}, {"syncPolicy", "desktop-only"}});
    const std::string entry_id = created["snapshot"]["localEntries"][0]["entryId"];
    // Fetched while the row exists, because the check after the delete still needs it to ask the
    // keyring about the same item.
    const auto locator = open_workspace_db(workspace())
                             .value()
                             .query_scalar<std::string>("SELECT secret_ref FROM vault_entries WHERE entry_id = ?1",
                                                        entry_id)
                             .value();
    EXPECT_EQ(testing::secret_tool_lookup(locator), secret);

    EXPECT_EQ(call("read_api_vault", {})["localEntries"].size(), 1u);
    call("select_api_vault_entry", {{"requestId", "request-shell-select"}, {"entryId", entry_id}, {"expectedRevision", 1}});
    call("update_api_vault_entry", {{"requestId", "request-shell-update"}, {"entryId", entry_id}, {"expectedRevision", 2},
                                    {"friendlyLabel", "Renamed"}, {"priority", 1}, {"isDefault", true},
                                    {"syncPolicy", "local-device-only"}});
    auto verified = call("verify_api_vault_entry",
                         {{"requestId", "request-shell-verify"}, {"entryId", entry_id}, {"expectedRevision", 3}});
    EXPECT_EQ(verified["snapshot"]["localEntries"][0]["healthState"], "verified");
    EXPECT_EQ(verified["snapshot"]["localEntries"][0]["quotaState"], "available");
    EXPECT_EQ(call("reveal_api_vault_entry", {{"entryId", entry_id}})["value"], secret);
    call("delete_api_vault_entry", {{"requestId", "request-shell-delete"}, {"entryId", entry_id}, {"expectedRevision", 4}});
    // Shows that the delete reached the keyring and not just the table.
    EXPECT_EQ(testing::secret_tool_lookup(locator), "");
    EXPECT_TRUE(call("read_api_vault", {})["localEntries"].empty());

    // Needs the running app, so it comes before stop.
    const auto delivered = testing::events_until_now(events, app);
    ASSERT_TRUE(delivered.has_value()) << events.received();
    // Built before the app stops, since SQLite normally checkpoints and removes the WAL when the
    // last connection closes.
    const testing::SecretTraces traces(workspace(), *delivered);
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
    // Searched after stop, so output written during shutdown counts too. Comparing with an empty
    // list makes a failure print where the secret was found.
    EXPECT_EQ(traces.holding(secret, app), std::vector<std::string>{});
}

// The filter names the fixture as text, so renaming the fixture without changing this string would
// leave it matching no tests.
TEST(ApiVaultBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("ApiVaultThroughTheApp.*", "secret-tool");
}

}  // namespace
}  // namespace orvel
