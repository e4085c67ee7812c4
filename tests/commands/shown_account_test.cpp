#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "account/account_session.h"
#include "account/memory_authorization.h"
#include "commands/blocking_operation.h"
#include "commands/fake_command_shell.h"
#include "commands/shown_account.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_account_rows.h"
#include "memory/memory_session_fixture.h"
#include "workspace/workspace_db.h"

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

// The ways a body captures who is signed in before it writes: the authority as a whole, the
// authority it requires, the signed-in read of the API vault, and any of them made again on
// the blocking pool, where a body goes on once its call's thread is free.
enum class Capture { captured, required, signed_in_read, on_the_blocking_pool };
constexpr Capture kCaptures[] = {Capture::captured, Capture::required, Capture::signed_in_read,
                                 Capture::on_the_blocking_pool};

Result<std::string> capture_the_account(Capture capture, const std::filesystem::path& root) {
    auto db = TRY(take_workspace_db(root));
    switch (capture) {
        case Capture::captured: {
            const auto captured = TRY(capture_account_authority(db));
            if (!captured.authority) return fail(std::string(kAccountAuthoritySignInRequired));
            return captured.authority->active_account_ref;
        }
        case Capture::required:
        case Capture::on_the_blocking_pool:
            return TRY(require_account_authority(db)).active_account_ref;
        case Capture::signed_in_read:
            return TRY(read_signed_in_account_authority(db)).active_account_ref;
    }
    return fail("unknown capture");
}

// Every row of the table that works on an account's data, its body made of what every body
// does: it captures who is signed in, then writes under that account. Between the
// dispatcher's check and the body, another tab signs another account in (or signs out): the
// call is refused in the page's sentence and nothing of it is written under the other account.
TEST(ShownAccount, EveryAccountScopedWriteMetAfterAnotherSignInBetweenTheCheckAndItsBodyWritesNothing) {
    testing::TempFolder workspace("orvel-shown-account-race");
    testing::ScopedEnvironment root{"ORVEL_OS_WORKSPACE_ROOT", workspace.path().string()};
    testing::ScopedEnvironment app_data{"XDG_DATA_HOME", workspace.path().string()};
    ASSERT_TRUE(testing::write_workspace_account(workspace.path(), 7));

    std::mutex mutex;
    std::optional<std::int64_t> signs_in_meanwhile;  // the account another tab signs in; none: it signs out
    bool is_switching = false;
    std::map<std::string, std::vector<std::string>> written;  // account -> rows written under it
    auto sign_in_elsewhere = [&](std::optional<std::int64_t> account) {
        // Another tab's sign-in runs on a thread of its own, as the app's does.
        std::thread([&] { EXPECT_TRUE(testing::write_workspace_account(workspace.path(), account)); }).join();
    };
    auto write_under_captured = [&](Capture capture, const std::string& name) -> Result<CommandValue> {
        const auto account = TRY(capture_the_account(capture, workspace.path()));
        std::lock_guard lock(mutex);
        written[account].push_back(name);
        return CommandValue();
    };

    std::vector<CommandRow> rows;
    std::size_t index = 0;
    for (auto row : CommandTable::standard().rows()) {
        if (!row.works_on_account_data()) continue;
        const Capture capture = kCaptures[index++ % std::size(kCaptures)];
        // The body alone is of interest here: its arguments are not decoded.
        row.parameters.clear();
        row.body = [&, capture, name = row.name](const CommandContext& context, DecodedParameters&)
            -> Result<CommandValue> {
            bool switching = false;
            std::optional<std::int64_t> account;
            {
                std::lock_guard lock(mutex);
                switching = is_switching;
                account = signs_in_meanwhile;
            }
            if (switching) sign_in_elsewhere(account);
            if (capture == Capture::on_the_blocking_pool)
                return run_body_on_blocking_pool(context, [&, capture, name] { return write_under_captured(capture, name); });
            return write_under_captured(capture, name);
        };
        rows.push_back(std::move(row));
    }
    ASSERT_GT(rows.size(), 20u);
    const CommandTable table(std::move(rows));
    CommandHarness harness(table);

    struct Case {
        const char* name;
        bool is_switching;
        std::optional<std::int64_t> signs_in_meanwhile;
        std::string_view refusal;  // empty: made under account.7
    };
    const Case cases[] = {
        {"another account signs in", true, 8, kNotMadeAnotherAccountText},
        {"the account signs out", true, std::nullopt, kNotMadeNoAccountText},
        {"the account signs in again", true, 7, ""},
        {"nobody else acts", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            is_switching = c.is_switching;
            signs_in_meanwhile = c.signs_in_meanwhile;
            written.clear();
        }
        for (const auto& row : table.rows()) {
            ASSERT_TRUE(testing::write_workspace_account(workspace.path(), 7));
            const auto before = harness.replies.entries().size();
            harness.dispatcher.dispatch(row.name, "{}", "main", harness.replies.callback(row.name), "account.7");
            ASSERT_TRUE(harness.replies.wait_for(before + 1)) << row.name;
            const auto reply = harness.replies.entries().at(before).reply;
            if (c.refusal.empty()) {
                EXPECT_FALSE(reply.is_error) << row.name << ": " << reply.json;
            } else {
                EXPECT_EQ(rejection_text(reply), c.refusal) << row.name;
            }
        }
        std::lock_guard lock(mutex);
        for (const auto& [account, names] : written) {
            if (account == "account.7" && c.refusal.empty()) {
                EXPECT_EQ(names.size(), table.rows().size());
                continue;
            }
            for (const auto& name : names) ADD_FAILURE() << name << " was written under " << account;
        }
        if (c.refusal.empty()) {
            EXPECT_TRUE(written.contains("account.7"));
        }
    }
}

// A call made without the account the page showed (the app's own, a test's) is checked for no
// account: its body's capture finds whoever is signed in, as ever.
TEST(ShownAccount, ACaptureOutsideACheckedCallFindsWhoeverIsSignedIn) {
    testing::TempFolder workspace("orvel-shown-account-unchecked");
    testing::ScopedEnvironment root{"ORVEL_OS_WORKSPACE_ROOT", workspace.path().string()};
    ASSERT_TRUE(testing::write_workspace_account(workspace.path(), 8));
    for (const auto capture : {Capture::captured, Capture::required, Capture::signed_in_read}) {
        const auto account = capture_the_account(capture, workspace.path());
        ASSERT_TRUE(account.has_value()) << account.error();
        EXPECT_EQ(*account, "account.8");
    }
    {
        CheckedAccountScope checked("account.7");
        for (const auto capture : {Capture::captured, Capture::required, Capture::signed_in_read}) {
            const auto account = capture_the_account(capture, workspace.path());
            EXPECT_EQ(account ? *account : account.error(), kNotMadeAnotherAccountText);
        }
    }
    EXPECT_EQ(capture_the_account(Capture::required, workspace.path()).value_or(""), "account.8");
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

// The issue's own case through the real body and the app's own memory proof: the fact is added
// while account 42 is shown and signed in; 43 signs in in another tab after the dispatcher's
// check and before the body: refused, and nothing of the fact is in 43's User.md.
TEST(ShownAccount, AProfileFactCheckedForOneAccountIsNotWrittenUnderOneSignedInBeforeItsBody) {
    testing::MemorySessionFixture memory;
    testing::ScopedEnvironment root{"ORVEL_OS_WORKSPACE_ROOT", memory.root().string()};
    memory.state->authorize = [](std::string_view account_ref) { return require_memory_authorization(account_ref); };
    auto sign_in = [&](std::int64_t account) {
        ASSERT_TRUE(store_account_session_secret(AccountSessionSecret{account, "access-secret-1", "refresh-secret-1",
                                                                      "Bearer", "2026-03-01T10:15:30Z",
                                                                      "2099-01-01T00:00:00Z"}));
        ASSERT_TRUE(memory.sign_in(account));
        ASSERT_TRUE(testing::write_workspace_account(memory.root(), account));
    };
    sign_in(42);

    std::vector<CommandRow> rows = CommandTable::standard().rows();
    bool signs_in_meanwhile = true;
    for (auto& row : rows)
        if (row.name == "write_user_profile_fact")
            row.body = [&, body = row.body](const CommandContext& context, DecodedParameters& parameters) {
                if (signs_in_meanwhile) std::thread([&] { sign_in(43); }).join();
                return body(context, parameters);
            };
    const CommandTable table(std::move(rows));
    CommandHarness harness(table);
    harness.states.manage(memory.state);
    const auto fact = nlohmann::json{{"mutation", {{"key", "city"}, {"value", "Oslo"}, {"expectedRevision", 0}}}}.dump();
    auto call = [&](std::string shown) {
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
    signs_in_meanwhile = false;
    const auto made = call("account.43");
    EXPECT_FALSE(made.is_error) << made.json;
    EXPECT_NE(user_document().find("Oslo"), std::string::npos);
}

}  // namespace
}  // namespace orvel
