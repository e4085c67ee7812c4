/*
 * Saves machines and reads them back through the command harness, to check that a read with the
 * current revision brings no list and that every tried change brings a new revision. Each test
 * sets a temp workspace root in the environment and the ready flag before it builds the harness,
 * since both are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "workspace/workspace_ready.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

// Sets the shared ready flag for one scope and puts back the value it found. The exchange reads
// the old value and writes the new one in a single step. Nested guards have to end in reverse
// order, as locals do.
class ReadyWorkspace {
public:
    explicit ReadyWorkspace(bool ready) : previous_(workspace_ready.exchange(ready)) {}
    ~ReadyWorkspace() { workspace_ready.store(previous_); }

private:
    bool previous_;
};

// A failed check is recorded but does not stop the test, so the reply is parsed in either case.
nlohmann::json value_of(const CommandReply& reply) {
    EXPECT_FALSE(reply.is_error) << reply.json;
    return nlohmann::json::parse(reply.json);
}

// The save command answers with the whole list, and the new id is found by name. Names therefore
// have to differ within a test, or the first match wins.
std::string save(CommandHarness& harness, const std::string& name, const std::string& ssh_host) {
    const nlohmann::json input{{"name", name}, {"role", "Build"}, {"os", ""}, {"connectionMode", "ssh"},
                               {"sshHost", ssh_host}, {"accessPassword", ""}, {"tags", nlohmann::json::array()}};
    const auto saved = value_of(harness.call("save_machine", nlohmann::json{{"input", input}}.dump()));
    for (const auto& machine : saved["machines"])
        if (machine["name"] == name) return machine["id"];
    // ADD_FAILURE is used because the fatal ASSERT macros cannot stand in a function that returns
    // a value.
    ADD_FAILURE() << "not saved: " << saved["machines"].dump();
    return "";
}

// A screen asks for the saved machines often: the answer carries the list only
// when its revision is not the one asked with, and any change to a machine gives
// another revision.
TEST(SavedMachinesCommand, SendsTheListOnlyWhenItsRevisionChanged) {
    orvel::testing::TempFolder root{"saved-machines-command"};
    orvel::testing::ScopedEnvironment environment;
    environment.set("ORVEL_OS_WORKSPACE_ROOT", (root.path() / "workspace").string());
    ReadyWorkspace ready(true);
    CommandHarness harness;

    const auto first = save(harness, "Rack 01", "nobody@127.0.0.2");
    const auto fresh = value_of(harness.call("read_saved_machines"));
    const std::string revision = fresh["revision"];
    EXPECT_FALSE(revision.empty());
    ASSERT_EQ(fresh["machines"].size(), 1u) << fresh.dump();
    EXPECT_EQ(fresh["machines"][0]["id"], first);
    EXPECT_EQ(fresh["machines"][0]["sshHost"], "nobody@127.0.0.2");

    const auto unchanged = value_of(harness.call("read_saved_machines", nlohmann::json{{"since", revision}}.dump()));
    // The list is null and not an empty array, so "nothing changed" cannot be mistaken for "no
    // machines".
    EXPECT_EQ(unchanged, (nlohmann::json{{"revision", revision}, {"machines", nullptr}}));
    // A revision that is not known is no error; it differs from the current one, so the full list
    // comes back.
    const auto other = value_of(harness.call("read_saved_machines", R"({"since":"an older revision"})"));
    EXPECT_EQ(other["revision"], revision);
    EXPECT_EQ(other["machines"], fresh["machines"]);

    struct Change {
        const char* name;
        std::string id;
        const char* machine_name;
        const char* ssh_host;
    };
    // Moves on with each change, so every step is compared with the revision just before it.
    std::string last = revision;
    for (const auto& change : {Change{"a machine saved elsewhere", "", "Rack 02", "nobody@127.0.0.3"},
                               Change{"a machine moved to another host", first, "Rack 01", "nobody@127.0.0.9"},
                               Change{"a machine renamed", first, "Rack 01b", "nobody@127.0.0.9"}}) {
        nlohmann::json input{{"name", change.machine_name}, {"role", "Build"}, {"os", ""}, {"connectionMode", "ssh"},
                             {"sshHost", change.ssh_host}, {"accessPassword", ""}, {"tags", nlohmann::json::array()}};
        // Without an id the save makes a new machine; with one it changes the machine that has it.
        if (!change.id.empty()) input["id"] = change.id;
        value_of(harness.call("save_machine", nlohmann::json{{"input", input}}.dump()));
        const auto after = value_of(harness.call("read_saved_machines", nlohmann::json{{"since", last}}.dump()));
        EXPECT_NE(after["revision"], last) << change.name;
        ASSERT_TRUE(after["machines"].is_array()) << change.name << ": " << after.dump();
        // Name and host have to match in the same entry, so an old entry with just one of them
        // right does not count.
        bool found = false;
        for (const auto& machine : after["machines"])
            found = found || (machine["name"] == change.machine_name && machine["sshHost"] == change.ssh_host);
        EXPECT_TRUE(found) << change.name << ": " << after["machines"].dump();
        last = after["revision"];
    }
}

TEST(SavedMachinesCommand, RefusesBeforeTheWorkspaceIsUp) {
    orvel::testing::TempFolder root{"saved-machines-not-ready"};
    orvel::testing::ScopedEnvironment environment;
    environment.set("ORVEL_OS_WORKSPACE_ROOT", (root.path() / "workspace").string());
    // The workspace root is set as in the other test, so the flag is what differs and what the
    // refusal comes from.
    ReadyWorkspace ready(false);
    CommandHarness harness;
    const auto reply = harness.call("read_saved_machines");
    ASSERT_TRUE(reply.is_error);
    EXPECT_NE(rejection_text(reply).find("disabled"), std::string::npos) << reply.json;
}

}  // namespace
}  // namespace orvel
