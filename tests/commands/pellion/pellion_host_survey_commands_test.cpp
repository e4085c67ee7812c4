#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "pellion/pellion_runtime.h"

namespace orvel {
namespace {

using testing::CommandHarness;

// Twenty saved machines whose ssh never ends until the test opens the gate: the
// screens ask for this computer and for each machine apart, as the page does.
TEST(PellionHostSurveyCommands, ThisComputerAndOtherCallsAnswerWhileEveryMachineIsSilent) {
    orvel::testing::TempFolder root{"host-survey-commands"};
    orvel::testing::ScopedEnvironment environment;
    const auto gate = root.path() / "gate";
    std::filesystem::create_directories(root.path() / "bin");
    const auto ssh = root.path() / "bin" / "ssh";
    std::ofstream(ssh) << "#!/bin/sh\nwhile [ ! -e '" << gate.string()
                       << "' ]; do sleep 0.05; done\necho 'Connection timed out during banner exchange' >&2\nexit 255\n";
    ::chmod(ssh.c_str(), 0755);
    environment.set("PATH", (root.path() / "bin").string() + ":/usr/bin:/bin");

    auto table = CommandTable::standard().with_body(
        "pellion_usage", [](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
            return CommandValue(nlohmann::json::array());
        });
    CommandHarness harness(table);
    harness.states.manage(create_pellion_runtime(root.path() / "workspace", nullptr).value());

    constexpr int machines = 20;
    for (int i = 0; i < machines; ++i) {
        const auto id = "machine-" + std::to_string(i);
        nlohmann::json arguments{{"machines", {{{"id", id}, {"label", "Lab " + std::to_string(i)},
                                                {"sshHost", "silent-" + std::to_string(i) + "-" +
                                                                root.path().filename().string()}}}}};
        harness.dispatcher.dispatch("pellion_runtime_hosts", arguments.dump(), "main", harness.replies.callback(id));
    }
    harness.dispatcher.dispatch("pellion_runtime_hosts", R"({"machines":[]})", "main",
                                harness.replies.callback("this computer"));
    harness.dispatcher.dispatch("pellion_usage", "{}", "main", harness.replies.callback("usage"));

    // Both come while the gate is shut, so every machine is still being asked.
    ASSERT_TRUE(harness.replies.wait_for(2));
    auto entries = harness.replies.entries();
    std::string tags;
    for (const auto& entry : entries) tags += entry.tag + ": " + entry.reply.json.substr(0, 200) + "\n";
    ASSERT_EQ(entries.size(), 2u) << tags;
    std::set<std::string> first{entries[0].tag, entries[1].tag};
    EXPECT_EQ(first, (std::set<std::string>{"this computer", "usage"}));
    for (const auto& entry : entries)
        if (entry.tag == "this computer") {
            auto hosts = nlohmann::json::parse(entry.reply.json);
            ASSERT_EQ(hosts.size(), 1u);
            EXPECT_EQ(hosts[0]["id"], "local");
        }

    std::ofstream(gate) << "open\n";
    ASSERT_TRUE(harness.replies.wait_for(machines + 2));
    entries = harness.replies.entries();
    for (std::size_t i = 2; i < entries.size(); ++i) {
        ASSERT_FALSE(entries[i].reply.is_error) << entries[i].reply.json;
        auto hosts = nlohmann::json::parse(entries[i].reply.json);
        // This computer first, then the machine asked for.
        ASSERT_EQ(hosts.size(), 2u);
        EXPECT_EQ(hosts[0]["id"], "local");
        EXPECT_EQ(hosts[1]["id"], entries[i].tag);
        EXPECT_EQ(hosts[1]["reachable"], false);
        EXPECT_EQ(hosts[1]["detail"], "Connection timed out during banner exchange.");
    }
}

}  // namespace
}  // namespace orvel
