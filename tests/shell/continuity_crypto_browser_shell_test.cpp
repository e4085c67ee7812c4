// A workspace whose continuity data key still has its earlier form, started through
// the orvel-os executable in its browser shell under a keyring of the test's own:
// the first start moves the key, runs the crypto migrations and still opens what
// was sealed; the second start passes the gate over the migrated store. It runs
// inside the trust test's re-run on a private session bus, so the keyring is its alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "platform/credential_store.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::BrowserShellApp;

constexpr std::string_view kLeastFormHandle = "least@example.test";
constexpr std::string_view kLeastFormPassword = "pw least-form 7Kq";

// service, entry name (the key id) and entry text, one a line.
std::vector<std::string> fixture_key_lines() {
    std::ifstream in(fs::path(ORVEL_CONTINUITY_FIXTURES) / "data_key.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LeastFormWorkspaceThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({7, std::string(kLeastFormHandle), std::string(kLeastFormPassword), "least"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        fs::create_directories(workspace() / "system");
        fs::copy_file(fs::path(ORVEL_CONTINUITY_FIXTURES) / "workspace.db", workspace() / "system" / "orvel.db");
        key_ = fixture_key_lines();
        ASSERT_EQ(key_.size(), 3u);
        ASSERT_TRUE(keyring_.open().has_value());
        ASSERT_TRUE(keyring_.store(key_[0], key_[1], key_[2]).has_value());
    }

    fs::path workspace() const { return root_.path() / "workspace"; }

    std::unique_ptr<BrowserShellApp> start_signed_in(std::string_view run) {
        const fs::path folder = root_.path() / std::string(run);
        fs::create_directories(folder);
        auto app = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment_, folder);
        EXPECT_NE(app->wait_ready().first, 0) << app->standard_error();
        // A start that stopped leaves the app in repair mode, which says why.
        if (auto refused = testing::sign_in_unless_signed_in(*app, kLeastFormHandle, kLeastFormPassword))
            ADD_FAILURE() << refused->dump() << app->call({{"cmd", "read_workspace_repair_status"}}).dump();
        return app;
    }

    nlohmann::json read_title(BrowserShellApp& app) {
        auto db = open_workspace_db(workspace()).value();
        const auto conversation = db.query_scalar<std::string>("SELECT conversation_id FROM quarn_conversations").value();
        return app.call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation}}}});
    }

    testing::TempFolder root_{"least-form-shell"};
    testing::FakeAccountService accounts_;
    std::vector<std::pair<std::string, std::string>> environment_;
    std::vector<std::string> key_;
    platform::SecretServiceCredentialStore keyring_;
};

TEST_F(LeastFormWorkspaceThroughTheApp, FirstStartMigratesKeepingTheKeyAndTheSecondPassesTheGate) {
    {
        auto app = start_signed_in("run-1");
        auto read = read_title(*app);
        ASSERT_EQ(read["ok"], true) << read.dump() << app->standard_error();
        EXPECT_EQ(read["value"]["summary"]["title"], "Sealed title") << read.dump();
        EXPECT_EQ(app->stop(), 0) << app->standard_error();
    }
    {
        auto db = open_workspace_db(workspace()).value();
        EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_schema_migrations WHERE version IN (7, 9)")
                      .value(),
                  2);
        EXPECT_EQ(db.query_scalar<std::string>("SELECT group_concat(key_id) FROM ombrel_continuity_crypto_keys").value(),
                  key_[1]);
        EXPECT_EQ(db.query_scalar<std::string>("SELECT phase FROM ombrel_continuity_crypto_migration_state").value(),
                  "complete");
    }
    auto old_entry = keyring_.load_if_present(key_[0], key_[1]);
    ASSERT_TRUE(old_entry.has_value());
    EXPECT_FALSE(old_entry->has_value());
    const auto digits = key_[1].substr(key_[1].find('.') + 1);
    auto moved = keyring_.load(kContinuityDataKeyService, std::string(kContinuityDataKeyringAccountPrefix) + digits);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(*moved, key_[2]);

    auto app = start_signed_in("run-2");
    auto read = read_title(*app);
    ASSERT_EQ(read["ok"], true) << read.dump() << app->standard_error();
    EXPECT_EQ(read["value"]["summary"]["title"], "Sealed title");
    EXPECT_EQ(app->stop(), 0) << app->standard_error();
}

}  // namespace
}  // namespace orvel
