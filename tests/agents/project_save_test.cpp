// save_project through the command dispatcher on a temporary workspace, signed
// in as account.7 with a memory credential store for the installation key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_template.h"
#include "ombrel/bridges/projects_continuity_row.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using nlohmann::json;

// Gives each test a fresh workspace that is signed out. Tests call sign_in() when they need an
// account, send input through call() or error_of(), and read the outcome with rows().
class SaveProject : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(workspace());
        ASSERT_TRUE(testing::initialize_test_workspace(workspace()).has_value());
    }
    // Kept out of SetUp so that one test can start signed out. Two tables have to agree: the
    // account id 7 in account_state and the reference account.7 in ombrel_account_authority.
    void sign_in() {
        auto db = database();
        ASSERT_TRUE(db.run("INSERT OR REPLACE INTO account_state VALUES ('default', 'signed_in', 7, 'a@b.c', 'A', "
                           "'cred', 'Signed in.', 1, '2025-01-01T00:00:00Z')")
                        .has_value());
        ASSERT_TRUE(db.run("UPDATE ombrel_account_authority SET active_account_ref = 'account.7', transition_state = "
                           "'active', authority_revision = authority_revision + 1")
                        .has_value());
    }
    std::filesystem::path workspace() const { return folder_.path() / "workspace"; }
    WorkspaceDatabase database() { return open_workspace_db(workspace()).value(); }
    // Sends the input as given, with no defaults added, so each test supplies its own name and
    // kind.
    auto call(const json& input) { return harness_.call("save_project", json{{"input", input}}.dump()); }
    std::string error_of(const json& input) { return testing::rejection_text(call(input)); }
    // Returns the first column of each row as text, so queries join several columns with ||. In
    // SQLite a NULL operand makes the whole result NULL, which is why nullable columns are tested
    // with IS NULL instead.
    std::vector<std::string> rows(const std::string& sql) {
        auto db = database();
        return db.query_all(sql, [](const db::Statement& row) { return Result<std::string>(row.column_text(0)); })
            .value();
    }

    // Order matters here: the environment variable uses the folder's path, and the harness comes
    // last so that it is destroyed before the things it relies on.
    testing::TempFolder folder_{"orvel-project-test"};
    testing::ScopedEnvironment environment_{"ORVEL_OS_WORKSPACE_ROOT", (folder_.path() / "workspace").string()};
    platform::ScopedCredentialStoreForTesting store_{std::make_shared<platform::MemoryCredentialStore>()};
    testing::CommandHarness harness_;
};

// Repeats a unit that may be several bytes long, so the count is in characters when the unit is
// one UTF-8 character.
std::string repeated(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

// The rule as the continuity bridge meets it too: exactly the text given, nothing trimmed.
TEST(ProjectStatus, EmptyAndMalformedStatusesHaveTheirOwnTexts) {
    const std::string pattern = "Project status must be 2-41 lowercase letters, digits, dots, underscores, or dashes.";
    // An empty error means the status is accepted. The limits are tested from both sides: "a" is
    // too short and "ab" fits, while "a" with 40 more letters makes 41 and fits, and with 41 more
    // makes 42 and is refused. "9a" shows that the first character must be a letter.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Project status is required."},
        {" ", pattern},
        {" active", pattern},
        {"a", pattern},
        {"Active", pattern},
        {"9a", pattern},
        {"a b", pattern},
        {"a" + std::string(41, 'b'), pattern},
        {"ab", ""},
        {"a-b.c_9", ""},
        {"a" + std::string(40, 'b'), ""},
    };
    for (const auto& [status, error] : cases) {
        const auto checked = validate_project_status(status);
        EXPECT_EQ(checked ? std::string() : checked.error(), error) << "'" << status << "'";
    }
}

TEST_F(SaveProject, NamesGoalsAndStatusesAreCheckedBeforeAnythingIsWritten) {
    sign_in();
    // Lengths are counted in characters, not bytes. The name of 201 two-byte characters is 402
    // bytes and refused, while 200 of them, 400 bytes, are accepted below. " Active " still fails
    // after trimming because of its capital letter.
    const std::pair<json, std::string> refused[] = {
        {{{"name", "   "}, {"kind", "local"}}, "Project name is required."},
        {{{"name", repeated("\xC3\xA9", 201)}, {"kind", "local"}}, "Project name must be 200 characters or fewer."},
        {{{"name", "p"}, {"kind", "local"}, {"goalMd", repeated("\xE2\x82\xAC", 1001)}},
         "Project goal must be 1,000 characters or fewer."},
        {{{"name", "p"}, {"kind", "local"}, {"status", " Active "}},
         "Project status must be 2-41 lowercase letters, digits, dots, underscores, or dashes."},
        {{{"name", "p"}, {"kind", "local"}, {"status", "a"}},
         "Project status must be 2-41 lowercase letters, digits, dots, underscores, or dashes."},
    };
    for (const auto& [input, error] : refused) EXPECT_EQ(error_of(input), error) << input.dump();
    // None of the refused inputs left a row, so the next save starts from an empty table.
    EXPECT_TRUE(rows("SELECT id FROM projects").empty());

    // The command trims kind and status before checking them, unlike validate_project_status,
    // which refuses surrounding spaces. A blank goal and a blank url are stored as NULL, shown by
    // the two 1s in the expected row.
    const auto saved = call({{"name", repeated("\xC3\xA9", 200)}, {"kind", " local "}, {"goalMd", "   "},
                             {"status", " a-b.c_9 "}, {"url", "  "}});
    ASSERT_FALSE(saved.is_error) << saved.json;
    EXPECT_EQ(rows("SELECT kind || '|' || status || '|' || (goal_md IS NULL) || '|' || (url IS NULL) FROM projects"),
              std::vector<std::string>{"local|a-b.c_9|1|1"});
    const auto registered = call({{"name", "q"}, {"kind", "local"}});
    ASSERT_FALSE(registered.is_error);
    // With no status given, the project gets "registered".
    EXPECT_EQ(rows("SELECT status FROM projects WHERE name = 'q'"), std::vector<std::string>{"registered"});
}

TEST_F(SaveProject, EachSaveRaisesTheRevisionWithItsReceiptAndAnotherAccountsRowIsRefused) {
    sign_in();
    // The fixed id makes repeated calls save the same project again instead of adding new ones.
    const json input = {{"id", "project-1"}, {"name", "Garden"}, {"kind", "local"}};
    ASSERT_FALSE(call(input).is_error);
    const auto second = call(input);
    ASSERT_FALSE(second.is_error) << second.json;
    EXPECT_EQ(json::parse(second.json)["projects"][0]["revision"], 2);
    // One receipt per save, each naming the revision that save produced.
    EXPECT_EQ(rows("SELECT action || '|' || target || '|' || result || '|' || proof FROM receipts WHERE action = "
                   "'project.saved' ORDER BY rowid"),
              (std::vector<std::string>{
                  "project.saved|project-1|succeeded|Account-scoped project revision 1 saved for continuity.",
                  "project.saved|project-1|succeeded|Account-scoped project revision 2 saved for continuity."}));
    const auto device = rows("SELECT device_id FROM ombrel_installation_identity");
    ASSERT_EQ(device.size(), 1u);
    // On a project created here, the origin and source device are both this installation, and the
    // owner is the signed-in account.
    EXPECT_EQ(rows("SELECT origin_device_id || '|' || source_device_id || '|' || owner_account_ref FROM projects"),
              std::vector<std::string>{device[0] + "|" + device[0] + "|account.7"});

    auto db = database();
    // Sets the revision to the largest signed 64-bit value, where adding 1 would overflow, and
    // marks the project as deleted.
    ASSERT_TRUE(db.run("UPDATE projects SET revision = 9223372036854775807, tombstone = 1").has_value());
    ASSERT_FALSE(call(input).is_error);
    // The revision stays at the maximum instead of wrapping to a negative number, and saving again
    // clears the tombstone.
    EXPECT_EQ(rows("SELECT revision || '|' || tombstone FROM projects"),
              std::vector<std::string>{"9223372036854775807|0"});

    // Inserted directly, because a save while signed in as account.7 would make that account the
    // owner.
    ASSERT_TRUE(db.run("INSERT INTO projects (id, name, kind, status, owner_account_ref, revision, updated_at) VALUES "
                       "('theirs', 'Theirs', 'local', 'active', 'account.8', 4, 't'), "
                       "('nobodys', 'Nobody', 'local', 'active', NULL, 6, 't')")
                    .has_value());
    // Counted before the refused save, so the check below shows that a refusal adds no receipt of
    // any kind.
    const auto receipts_before = rows("SELECT id FROM receipts").size();
    EXPECT_EQ(error_of({{"id", "theirs"}, {"name", "Mine now"}, {"kind", "local"}}),
              "project_account_authority_denied: project id belongs to another account");
    EXPECT_EQ(rows("SELECT name || '|' || revision FROM projects WHERE id = 'theirs'"),
              std::vector<std::string>{"Theirs|4"});
    EXPECT_EQ(rows("SELECT id FROM receipts").size(), receipts_before);
    ASSERT_FALSE(call({{"id", "nobodys"}, {"name", "Adopted"}, {"kind", "local"}}).is_error);
    // A project without an owner is adopted by the account that saves it, and its revision starts
    // again at 1 instead of going from 6 to 7.
    EXPECT_EQ(rows("SELECT owner_account_ref || '|' || revision FROM projects WHERE id = 'nobodys'"),
              std::vector<std::string>{"account.7|1"});
}

TEST_F(SaveProject, SignedOutOrAFailedReceiptLeavesNoRow) {
    // This has to run before sign_in(), since the refusal depends on there being no account.
    EXPECT_EQ(error_of({{"name", "p"}, {"kind", "local"}}),
              "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");
    EXPECT_TRUE(rows("SELECT id FROM projects").empty());

    sign_in();
    auto db = database();
    // The trigger makes the database refuse the receipt while the project's own insert would still
    // succeed.
    ASSERT_TRUE(db.run("CREATE TRIGGER refuse_project_receipt BEFORE INSERT ON receipts WHEN NEW.action = "
                       "'project.saved' BEGIN SELECT RAISE(ABORT, 'receipt refused'); END")
                    .has_value());
    EXPECT_NE(error_of({{"name", "p"}, {"kind", "local"}}).find("receipt refused"), std::string::npos);
    // The project row and its receipt are kept or dropped together: when the receipt fails, the
    // project is not left behind without one.
    EXPECT_TRUE(rows("SELECT id FROM projects").empty());
}

}  // namespace
}  // namespace orvel
