#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "maintenance/wipe_everything.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string wipe_file_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Wipe : ::testing::Test {
    testing::TempFolder temp{"wipe"};
    fs::path root = temp.path() / "users" / "p1";
    FixedClock clock{sys_days(2026y / 3 / 1) + 9h + 30min};
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();

    void SetUp() override {
        fs::create_directories(root / "system");
        auto db = open();
        ASSERT_TRUE(db.execute(
            "CREATE TABLE machines (id TEXT, sudo_credential_id TEXT);"
            "INSERT INTO machines VALUES ('m1', 'machine:m1:sudo'), ('m2', NULL);"
            "CREATE TABLE provider_state (credential_ref TEXT, owner_account_id INTEGER);"
            "INSERT INTO provider_state VALUES ('cred-a', 7), ('cred-b', NULL);"
            "CREATE TABLE provider_state_quarantine (credential_ref TEXT);"
            "INSERT INTO provider_state_quarantine VALUES ('cred-a');"
            "CREATE TABLE account_state (id TEXT, account_id INTEGER);"
            "INSERT INTO account_state VALUES ('default', 7);"));
        ASSERT_TRUE(store->store("ORVEL_OS_MACHINE_SUDO", "machine:m1:sudo", "pw"));
        ASSERT_TRUE(store->store("ORVEL_OS_ACCOUNT_SESSION", "account:vaskerune:session:p1", "s"));
        ASSERT_TRUE(store->store("UNRELATED", "keep", "k"));
    }

    db::Connection open() { return db::Connection::open(root / "system" / "orvel.db").value(); }

    WipeServices services() {
        WipeServices s;
        s.clock = &clock;
        s.credentials = store;
        s.account_session_users = {"account:vaskerune:session:p1"};
        return s;
    }

    fs::path marker() const { return temp.path() / "users" / "orvel-wipe-pending.json"; }
};

TEST_F(Wipe, TargetsAreSortedUniqueAndFromEverySource) {
    auto db = open();
    const auto targets = collect_wipe_credential_targets(db, {"account:vaskerune:session:p1"});
    const std::vector<CredentialTarget> expected = {
        {"ORVEL_OS_ACCOUNT_SESSION", "account:vaskerune:session:p1"},
        {"ORVEL_OS_CONTINUITY_IDENTITY", "account.7"},
        {"ORVEL_OS_MACHINE_SUDO", "machine:m1:sudo"},
        {"ORVEL_OS_PROVIDER_OAUTH_CALLBACK", "cred-a"},
        {"ORVEL_OS_PROVIDER_OAUTH_CALLBACK", "cred-b"},
        {"ORVEL_OS_PROVIDER_OAUTH_PENDING", "cred-a"},
        {"ORVEL_OS_PROVIDER_OAUTH_PENDING", "cred-b"},
        {"ORVEL_OS_PROVIDER_OAUTH_TOKEN", "cred-a"},
        {"ORVEL_OS_PROVIDER_OAUTH_TOKEN", "cred-b"},
        {"ORVEL_OS_PROVIDER_SECRET", "cred-a"},
        {"ORVEL_OS_PROVIDER_SECRET", "cred-b"},
        {"ORVEL_OS_PROVIDER_TOKEN_CIPHER", "account:7:provider-oauth"},
    };
    EXPECT_EQ(targets, expected);
}

TEST_F(Wipe, SchedulesTheWipeAndDeletesOnlyTheWorkspacesEntries) {
    auto receipt = wipe_everything(open(), root, {"WIPE"}, services());
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_TRUE(std::regex_match(receipt->receipt_id, std::regex("^receipt\\.wipe-everything\\.[0-9a-f]{32}$")));
    EXPECT_EQ(receipt->credential_entries_deleted, 12u);
    EXPECT_TRUE(receipt->credential_entries_failed.empty());
    EXPECT_EQ(receipt->requested_at, "2026-03-01T09:30:00Z");
    EXPECT_FALSE(store->load_if_present("ORVEL_OS_MACHINE_SUDO", "machine:m1:sudo").value());
    EXPECT_TRUE(store->load_if_present("UNRELATED", "keep").value());
    EXPECT_TRUE(fs::exists(root / "system" / "orvel.db"));

    const auto marker_text = wipe_file_text(marker());
    EXPECT_FALSE(marker_text.ends_with("\n"));
    const auto json = nlohmann::ordered_json::parse(marker_text);
    EXPECT_EQ(marker_text, json.dump(2));
    EXPECT_EQ(json["workspaceRoot"], root.string());
    EXPECT_EQ(json["backupPath"], receipt->backup_path);
    EXPECT_TRUE(fs::is_regular_file(root / "system" / json["wipeToken"].get<std::string>()));
    const fs::path backup(receipt->backup_path);
    EXPECT_TRUE(std::regex_match(backup.parent_path().filename().string(),
                                 std::regex("^wipe-20260301T093000Z-[0-9a-f]{8}$")));
    EXPECT_EQ(backup.parent_path().parent_path(), temp.path() / "users" / "ORVEL_OS-wipe-backups");
    EXPECT_EQ(wipe_file_text(backup.parent_path() / "wipe-receipt.json"),
              nlohmann::ordered_json::parse(WipeEverythingReceipt_serialize(*receipt, false)).dump(2) + "\n");
}

TEST(WipeReceipt, TheAnswerNamesEveryMemberInOrder) {
    const WipeEverythingReceipt wipe{"rc", "completed", "/b", "sha", 10, "ok", 3, {}, "/w", "t0"};
    EXPECT_EQ(WipeEverythingReceipt_serialize(wipe, false),
              R"({"receiptId":"rc","status":"completed","backupPath":"/b","backupSha256":"sha","backupByteLength":10,)"
              R"("sqliteIntegrity":"ok","credentialEntriesDeleted":3,"credentialEntriesFailed":[],"workspaceRoot":"/w",)"
              R"("requestedAt":"t0"})");
}

TEST_F(Wipe, RefusalsLeaveEverythingInPlace) {
    EXPECT_EQ(wipe_everything(open(), root, {"wipe"}, services()).error(), "Type WIPE exactly to erase everything.");
    for (const fs::path& unsafe : {fs::path("/"), fs::path(std::getenv("HOME"))}) {
        auto refused = wipe_everything(open(), unsafe, {"WIPE"}, services());
        ASSERT_FALSE(refused) << unsafe;
        EXPECT_TRUE(refused.error().starts_with("Unable to wipe ")) << refused.error();
    }
    EXPECT_FALSE(fs::exists(temp.path() / "users" / "ORVEL_OS-wipe-backups"));
    // No marker can be written: the credentials stay, since the workspace stays too.
    fs::create_directories(marker());
    auto unmarked = wipe_everything(open(), root, {"WIPE"}, services());
    ASSERT_FALSE(unmarked);
    EXPECT_TRUE(unmarked.error().starts_with("Unable to write the wipe marker: ")) << unmarked.error();
    EXPECT_TRUE(store->load_if_present("ORVEL_OS_MACHINE_SUDO", "machine:m1:sudo").value());
}

TEST_F(Wipe, AFailedDeletionNamesTheServiceOnly) {
    store->inject_failure(platform::CredentialOperation::remove,
                          {platform::CredentialErrorKind::delete_failed, "the keyring refused"});
    auto receipt = wipe_everything(open(), root, {"WIPE"}, services());
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->credential_entries_deleted, 0u);
    ASSERT_EQ(receipt->credential_entries_failed.size(), 12u);
    EXPECT_EQ(receipt->credential_entries_failed[0], "ORVEL_OS_ACCOUNT_SESSION: the keyring refused");
}

struct PendingWipe : Wipe {
    std::vector<milliseconds> waits;
    int failing_removals = 0;

    PendingWipeServices pending(fs::path resolved) {
        auto s = standard_pending_wipe_services();
        s.resolve_workspace_root = [resolved]() -> Result<fs::path> { return resolved; };
        auto remove = s.remove_tree;
        s.remove_tree = [this, remove](const fs::path& path) -> Status {
            if (failing_removals > 0) return fail("Device or resource busy");
            return remove(path);
        };
        s.sleep = [this](milliseconds wait) { waits.push_back(wait); };
        return s;
    }
};

TEST_F(PendingWipe, RemovesTheMarkedRootHoldingTheToken) {
    ASSERT_TRUE(wipe_everything(open(), root, {"WIPE"}, services()));
    EXPECT_EQ(finish_pending_wipe(pending(root)),
              "Wipe everything completed: the previous workspace was removed and ORVEL OS restarted clean.");
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(fs::exists(temp.path() / "users" / "ORVEL_OS-wipe-backups"));
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(finish_pending_wipe(pending(root)), std::nullopt);
}

TEST_F(PendingWipe, AnotherProfilesRootOrNoTokenRemovesNothing) {
    ASSERT_TRUE(wipe_everything(open(), root, {"WIPE"}, services()));
    // After a switch the next start resolves another profile beside the first.
    const auto other = temp.path() / "users" / "p2";
    fs::create_directories(other / "system");
    EXPECT_EQ(finish_pending_wipe(pending(other)), std::nullopt);
    EXPECT_TRUE(fs::exists(other / "system"));
    EXPECT_TRUE(fs::exists(root / "system" / "orvel.db"));
    EXPECT_TRUE(fs::exists(marker()));
    // A marker whose token is gone is left from a finished wipe: the new workspace stays.
    for (const auto& entry : fs::directory_iterator(root / "system"))
        if (entry.path().filename().string().starts_with("wipe-pending-")) fs::remove(entry.path());
    EXPECT_EQ(finish_pending_wipe(pending(root)), std::nullopt);
    EXPECT_TRUE(fs::exists(root / "system" / "orvel.db"));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(PendingWipe, ARootThatIsALinkTakesTheFolderItNamesOrStaysPending) {
    const auto folder = temp.path() / "elsewhere" / "p1";
    fs::create_directories(folder.parent_path());
    fs::rename(root, folder);
    fs::create_directory_symlink(folder, root);
    ASSERT_TRUE(wipe_everything(open(), root, {"WIPE"}, services()));

    // The folder the link names is not there now (a drive not mounted, say): nothing
    // is claimed removed and the wipe stays pending for the start that finds it.
    fs::rename(folder, temp.path() / "elsewhere" / "away");
    auto notice = finish_pending_wipe(pending(root));
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->starts_with("Wipe everything could not remove the previous workspace at " + root.string() +
                                    ": the workspace folder is a link to a folder that cannot be found ("))
        << *notice;
    EXPECT_TRUE(notice->ends_with("). It will be retried on the next launch.")) << *notice;
    EXPECT_TRUE(fs::exists(marker()));

    fs::rename(temp.path() / "elsewhere" / "away", folder);
    EXPECT_EQ(finish_pending_wipe(pending(root)), std::string(kWipeCompletedNotice));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(waits.empty());
}

TEST_F(Wipe, ALinkToTheHomeFolderIsRefused) {
    // A home folder of the test's own, so a refusal that failed could touch nothing else.
    const auto home = temp.path() / "home";
    fs::create_directories(home);
    testing::ScopedEnvironment environment("HOME", home.string());
    const auto link = temp.path() / "users" / "linked";
    fs::create_directory_symlink(home, link);
    auto refused = wipe_everything(open(), link, {"WIPE"}, services());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unable to wipe " + link.string() +
                                   ": the workspace folder is the system root, the home folder or has no parent "
                                   "folder.");
    EXPECT_TRUE(fs::is_empty(home));
    EXPECT_TRUE(store->load_if_present("ORVEL_OS_MACHINE_SUDO", "machine:m1:sudo").value());
}

TEST_F(PendingWipe, AFailingRemovalWaitsRetriesAndKeepsTheMarker) {
    ASSERT_TRUE(wipe_everything(open(), root, {"WIPE"}, services()));
    failing_removals = 1;
    auto notice = finish_pending_wipe(pending(root));
    EXPECT_EQ(notice, "Wipe everything could not remove the previous workspace at " + root.string() +
                          ": Device or resource busy. It will be retried on the next launch.");
    EXPECT_EQ(waits, (std::vector<milliseconds>{250ms, 500ms, 750ms, 1000ms, 1250ms, 1500ms}));
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_TRUE(fs::exists(root / "system" / "orvel.db"));
    failing_removals = 0;
    EXPECT_EQ(finish_pending_wipe(pending(root)), std::string(kWipeCompletedNotice));
}

}  // namespace
}  // namespace orvel
