// Record arguments of the command table read by the one record reader: the
// array form with its length texts, and an object's members in byte order.
#include <string>

#include <gtest/gtest.h>

#include "fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "scheduler/scheduler_worker_state.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

TEST(CommandArgumentRecords, ArrayFormsAndMemberOrderOfTheDeclaredInputs) {
    testing::TempFolder root;
    testing::ScopedEnvironment workspace("ORVEL_OS_WORKSPACE_ROOT", root.path().string());
    CommandHarness harness;
    harness.states.manage(std::make_shared<SchedulerWorkerState>(root.path()));
    struct Case {
        const char* command;
        const char* args;
        const char* answer;  // the whole rejection text
    };
    const Case cases[] = {
        {"complete_provider_oauth", R"({"input":5})",
         "invalid args `input` for command `complete_provider_oauth`: invalid type: integer `5`, expected struct "
         "OAuthCompleteInput"},
        {"complete_provider_oauth", R"({"input":[]})",
         "invalid args `input` for command `complete_provider_oauth`: invalid length 0, expected struct "
         "OAuthCompleteInput with 1 element"},
        {"complete_provider_oauth", R"({"input":["a","b"]})",
         "invalid args `input` for command `complete_provider_oauth`: invalid length 2, expected fewer elements in "
         "array"},
        // A key written twice keeps its last value: the body runs.
        {"create_schedule",
         R"({"input":{"title":"t","capability":"quarn.prompt","rrule":"FREQ=DAILY","timeZone":"Etc/UTC",)"
         R"("enabled":"yes","enabled":true}})",
         "DAILY schedules require BYHOUR."},
        {"reveal_api_vault_entry",
         R"({"input":{"expectedAccountRef":1,"expectedAccountRef":"acct","expectedAuthorityRevision":7,"entryId":"e"}})",
         "vault_locked_unlock_to_reveal"},
        // The array form decodes: the body runs and checks the rule.
        {"create_schedule", R"({"input":["t","quarn.prompt",null,null,"FREQ=DAILY","Etc/UTC",true]})",
         "DAILY schedules require BYHOUR."},
        {"create_schedule", R"({"input":["t","quarn.prompt",null,null,"FREQ=DAILY","Etc/UTC"]})",
         "invalid args `input` for command `create_schedule`: invalid length 6, expected struct CreateScheduleInput "
         "with 7 elements"},
        // `enabled` sorts before `title`.
        {"create_schedule", R"({"input":{"title":1,"enabled":"yes"}})",
         "invalid args `input` for command `create_schedule`: invalid type: string \"yes\", expected a boolean"},
        {"create_schedule", R"({"input":{"title":"t","capability":"c","rrule":"r","enabled":true}})",
         "invalid args `input` for command `create_schedule`: missing field `timeZone`"},
        {"update_schedule", R"({"input":["s","t","quarn.prompt",null,null,"FREQ=DAILY","Etc/UTC",true,1]})",
         "invalid args `input` for command `update_schedule`: invalid length 9, expected fewer elements in array"},
        // The array form decodes: the body runs and meets the vault's authority gate.
        {"list_node_agent_keys", R"({"input":["acct",7,"req"]})",
         "vault_authority_unavailable: initialize and sign in before opening the Vault"},
        {"list_node_agent_keys", R"({"input":["acct",7]})",
         "invalid args `input` for command `list_node_agent_keys`: invalid length 2, expected struct "
         "ListNodeAgentKeysCommandInput with 3 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection_text(harness.call(c.command, c.args)), c.answer) << c.args;

    // The one-element array decodes: the body runs and finds no sign-in under way.
    const auto completed = rejection_text(harness.call("complete_provider_oauth", R"({"input":["code"]})"));
    EXPECT_FALSE(completed.starts_with("invalid args")) << completed;
    const auto repeated =
        rejection_text(harness.call("complete_provider_oauth", R"({"input":{"codeOrCallback":5,"codeOrCallback":"b"}})"));
    EXPECT_FALSE(repeated.starts_with("invalid args")) << repeated;
}

}  // namespace
}  // namespace orvel
