// The save_agent, save_machine and save_project inputs: the texts a caller
// sees for each misshapen form, and one record from the object and the array.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/agent_command_inputs.h"

namespace orvel {
namespace {

using nlohmann::json;

template <class Read>
std::string outcome(Read read, const char* text) {
    const auto read_value = read(json::parse(text));
    return read_value ? "<read>" : read_value.error();
}

TEST(AgentCommandInputs, MisshapenFormsAreRefusedInTheReadersWords) {
    struct Case {
        const char* input;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"agent", "[]", "invalid length 0, expected struct AgentInput with 9 elements"},
        {"agent", R"([null,"Scout","codex",null,"builder",null,null,null])",
         "invalid length 8, expected struct AgentInput with 9 elements"},
        {"agent", R"([null,"Scout","codex",null,"builder",null,null,null,"low"])", "<read>"},
        {"agent", R"([null,"Scout","codex",null,"builder",null,null,null,"low","x"])",
         "invalid length 10, expected fewer elements in array"},
        // An element of the wrong kind is named before a surplus element.
        {"agent", R"([5,"Scout","codex",null,"builder",null,null,null,"low","x"])",
         "invalid type: integer `5`, expected a string"},
        {"agent", R"({"name":"Scout","runtime":"codex","role":"builder"})", "missing field `risk`"},
        {"agent", R"("Scout")", R"(invalid type: string "Scout", expected struct AgentInput)"},
        {"machine", R"([null,"Box","worker","linux",null,null,null])",
         "invalid length 7, expected struct MachineInput with 8 elements"},
        {"machine", R"([null,"Box","worker","linux",null,null,null,null])",
         "invalid type: null, expected a sequence"},
        // Fields out of order put the password where a list is expected; it is not echoed.
        {"machine", R"([null,"Box","worker","linux",null,null,null,"hunter2"])",
         R"(invalid type: string "[redacted]", expected a sequence)"},
        {"machine", R"({"name":"Box","role":"worker","os":"linux","tags":["lab"]})", "<read>"},
        {"machine", R"({"name":"Box","role":"worker","os":"linux"})", "missing field `tags`"},
        {"project", "[]", "invalid length 0, expected struct ProjectInput with 10 elements"},
        {"project", R"([null,"Site","repo",null,null,null,null,null,null,null])", "<read>"},
        {"project", R"([null,"Site","repo",null,null,null,"https://x.test",null,null,7])",
         "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        const std::string input = c.input;
        const auto got = input == "agent"     ? outcome(AgentInput_deserialize_value, c.text)
                         : input == "machine" ? outcome(MachineInput_deserialize_value, c.text)
                                              : outcome(ProjectInput_deserialize_value, c.text);
        EXPECT_EQ(got, c.expected) << c.input << " " << c.text;
    }
}

TEST(AgentCommandInputs, ObjectAndArrayFormsGiveTheSameRecord) {
    const auto object = MachineInput_deserialize_value(json::parse(
                            R"({"id":"m1","name":"Box","role":"worker","os":"linux","connectionMode":"ssh",)"
                            R"("sshHost":"box.lan","accessPassword":"pw","tags":["lab","gpu"]})"))
                            .value();
    const auto array =
        MachineInput_deserialize_value(json::parse(R"(["m1","Box","worker","linux","ssh","box.lan","pw",["lab","gpu"]])"))
            .value();
    EXPECT_EQ(object.id, array.id);
    EXPECT_EQ(object.ssh_host, array.ssh_host);
    EXPECT_EQ(object.access_password, array.access_password);
    EXPECT_EQ(object.tags, array.tags);

    const auto project = ProjectInput_deserialize_value(json::parse(R"({"name":"Site","kind":"repo"})")).value();
    EXPECT_FALSE(project.id);
    EXPECT_FALSE(project.status);
}

}  // namespace
}  // namespace orvel
