#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "commands/shown_account.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_account_rows.h"
#include "memory/memory_session_fixture.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

// The standard table with every body replaced by one that only counts that it ran.
struct CountingTable {
    CountingTable() : table(counted(CommandTable::standard().rows(), ran, mutex)) {}

    static std::vector<CommandRow> counted(std::vector<CommandRow> rows, std::map<std::string, int>& ran,
                                           std::mutex& mutex) {
        for (auto& row : rows)
            row.body = [&ran, &mutex, name = row.name](const CommandContext&, DecodedParameters&)
                -> Result<CommandValue> {
                std::lock_guard lock(mutex);
                ++ran[name];
                return CommandValue();
            };
        return rows;
    }
    int runs(const std::string& name) {
        std::lock_guard lock(mutex);
        return ran[name];
    }

    std::map<std::string, int> ran;
    std::mutex mutex;
    CommandTable table;
};

// Each call of every row, with the account the page showed, in the workspace as it is now.
std::map<std::string, CommandReply> call_every_row(CommandHarness& harness, const CommandTable& table,
                                                   const std::string& shown) {
    const auto before = harness.replies.entries().size();
    for (const auto& row : table.rows())
        harness.dispatcher.dispatch(row.name, "{}", "main", harness.replies.callback(row.name), shown);
    EXPECT_TRUE(harness.replies.wait_for(before + table.rows().size()));
    std::map<std::string, CommandReply> replies;
    const auto entries = harness.replies.entries();
    for (auto index = before; index < entries.size(); ++index) replies.emplace(entries[index].tag, entries[index].reply);
    return replies;
}

TEST(ShownAccount, EveryWriteOfTheTableWorksOnTheAccountsDataUnlessItsRowSaysItActsForNone) {
    std::set<std::string> scoped;
    for (const auto& row : CommandTable::standard().rows()) {
        if (row.works_on_account_data()) scoped.insert(row.name);
        // Reads are the page's own (polls, refreshes): they name no account.
        EXPECT_FALSE(row.only_reads && row.works_on_account_data()) << row.name;
        // A write of a store kept per account works on that account's data; only the sign-in,
        // which makes another account the one signed in, takes those stores and acts for none.
        for (const auto& parameter : row.parameters) {
            const bool per_account = parameter.state_type_name == "MemoryCommandState" ||
                                     parameter.state_type_name == "QuarnCommandState" ||
                                     parameter.state_type_name == "SchedulerWorkerState" ||
                                     parameter.state_type_name == "PellionRuntime";
            const bool expected = per_account && !row.only_reads && row.name != "sign_in_account";
            EXPECT_TRUE(!expected || row.works_on_account_data()) << row.name << " takes " << parameter.state_type_name;
        }
    }
    for (const auto* name : {"write_user_profile_fact", "write_memory_record", "pellion_rename_session",
                             "pellion_native_turn", "save_provider_setup", "create_api_vault_entry", "plans_save",
                             "save_teams_state", "sign_out_account", "wipe_everything"})
        EXPECT_TRUE(scoped.contains(name)) << name;
    // Who signs in, the workspace's own start, the window and the app's updates act for no account.
    for (const auto* name : {"sign_in_account", "bootstrap_workspace", "apply_window_chrome", "restart_app",
                             "switch_user_profile", "check_update_manifest", "open_external_url"})
        EXPECT_FALSE(scoped.contains(name)) << name;
}

// Every row of the table, called as the page calls it: a row that works on an account's data,
// made for an account other than the one signed in (or with none signed in), is refused in the
// page's sentence before any of it is decoded or its body runs; any other row runs as ever.
TEST(ShownAccount, EveryAccountScopedRowRefusesACallMadeForAnotherAccountBeforeAnythingOfItRuns) {
    testing::TempFolder workspace("orvel-shown-account");
    testing::ScopedEnvironment root{"ORVEL_OS_WORKSPACE_ROOT", workspace.path().string()};
    testing::ScopedEnvironment app_data{"XDG_DATA_HOME", workspace.path().string()};
    ASSERT_TRUE(testing::write_workspace_account(workspace.path(), 7));
    CountingTable counting;
    CommandHarness harness(counting.table);

    struct Case {
        std::optional<std::int64_t> signed_in;
        std::string shown;
        std::string_view refusal;  // empty: made
    };
    const Case cases[] = {
        {7, "account.8", kNotMadeAnotherAccountText},
        {7, "account.07", kNotMadeAnotherAccountText},
        {std::nullopt, "account.7", kNotMadeNoAccountText},
        {7, "account.7", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(testing::write_workspace_account(workspace.path(), c.signed_in));
        std::map<std::string, int> runs_before;
        for (const auto& row : counting.table.rows()) runs_before[row.name] = counting.runs(row.name);
        const auto replies = call_every_row(harness, counting.table, c.shown);
        for (const auto& row : counting.table.rows()) {
            const auto reply = replies.find(row.name);
            const bool refused = reply != replies.end() && reply->second.is_error &&
                                 (rejection_text(reply->second) == kNotMadeAnotherAccountText ||
                                  rejection_text(reply->second) == kNotMadeNoAccountText);
            if (row.works_on_account_data() && !c.refusal.empty()) {
                ASSERT_NE(reply, replies.end()) << row.name;
                EXPECT_EQ(rejection_text(reply->second), c.refusal) << row.name << " shown " << c.shown;
                EXPECT_EQ(counting.runs(row.name), runs_before[row.name]) << row.name << " ran";
            } else {
                EXPECT_FALSE(refused) << row.name << " shown " << c.shown;
            }
        }
    }
}

// The fact the Memory screen adds, made while the page showed account 42 and sent once 43 is
// signed in: refused, and nothing of it is in 43's User.md; sent for 43, it is made.
TEST(ShownAccount, AProfileFactMadeForAnotherAccountIsNotWrittenUnderTheOneSignedIn) {
    testing::MemorySessionFixture memory;
    testing::ScopedEnvironment root{"ORVEL_OS_WORKSPACE_ROOT", memory.root().string()};
    CommandHarness harness;
    harness.states.manage(memory.state);
    ASSERT_TRUE(memory.sign_in(43));
    ASSERT_TRUE(testing::write_workspace_account(memory.root(), 43));
    const auto fact = nlohmann::json{{"mutation", {{"key", "city"}, {"value", "Oslo"}, {"expectedRevision", 0}}}}.dump();
    auto call = [&](std::optional<std::string> shown) {
        const auto before = harness.replies.entries().size();
        harness.dispatcher.dispatch("write_user_profile_fact", fact, "main", harness.replies.callback("fact"), shown);
        EXPECT_TRUE(harness.replies.wait_for(before + 1));
        return harness.replies.entries().at(before).reply;
    };
    auto user_document = [&] {
        const auto documents = harness.call("read_identity_documents");
        EXPECT_FALSE(documents.is_error) << documents.json;
        return documents.json;
    };
    EXPECT_EQ(rejection_text(call("account.42")), kNotMadeAnotherAccountText);
    EXPECT_EQ(user_document().find("Oslo"), std::string::npos) << user_document();
    const auto made = call("account.43");
    EXPECT_FALSE(made.is_error) << made.json;
    EXPECT_NE(user_document().find("Oslo"), std::string::npos);
}

}  // namespace
}  // namespace orvel
