/*
 * Checks how the host survey command answers for this computer and for saved machines, with a
 * shell script placed first on PATH as ssh. A gate file or a held thread pool keeps one part stuck
 * while the test looks at what still gets through. The scripts print an error and exit with 255,
 * so the machines come back unreachable with that error as their detail. Replies are logged in the
 * order they arrive, and events collect in the shell's sink, which is read under its mutex.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/command_runtime.h"
#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "commands/pellion/pellion_query_commands.h"
#include "fixtures/wait_until.h"
#include "pellion/pellion_runtime.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

// Twenty saved machines whose ssh never ends until the test opens the gate: the
// screens ask for this computer and for each machine apart, as the page does.
TEST(PellionHostSurveyCommands, ThisComputerAndOtherCallsAnswerWhileEveryMachineIsSilent) {
    orvel::testing::TempFolder root{"host-survey-commands"};
    orvel::testing::ScopedEnvironment environment;
    // The file does not exist yet. Every script polls for it, so creating it later lets all the
    // machines answer together.
    const auto gate = root.path() / "gate";
    std::filesystem::create_directories(root.path() / "bin");
    const auto ssh = root.path() / "bin" / "ssh";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(ssh) << "#!/bin/sh\nwhile [ ! -e '" << gate.string()
                       << "' ]; do sleep 0.05; done\necho 'Connection timed out during banner exchange' >&2\nexit 255\n";
    ::chmod(ssh.c_str(), 0755);
    // The fake ssh has to come before the system folders, which stay on the path because the
    // script needs sleep.
    environment.set("PATH", (root.path() / "bin").string() + ":/usr/bin:/bin");

    // This body answers at once with an empty array, so a missing answer can only mean that the
    // command got no turn to run.
    auto table = CommandTable::standard().with_body(
        "pellion_usage", [](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
            return CommandValue(nlohmann::json::array());
        });
    CommandHarness harness(table);
    harness.states.manage(create_pellion_runtime(root.path() / "workspace", nullptr).value());

    constexpr int machines = 20;
    for (int i = 0; i < machines; ++i) {
        const auto id = "machine-" + std::to_string(i);
        // The folder's name is part of the host name, which keeps hosts apart between temp
        // folders. The id doubles as the reply's tag, by which the answer is matched to its
        // machine at the end.
        nlohmann::json arguments{{"machines", {{{"id", id}, {"label", "Lab " + std::to_string(i)},
                                                {"sshHost", "silent-" + std::to_string(i) + "-" +
                                                                root.path().filename().string()}}}}};
        harness.dispatcher.dispatch("pellion_runtime_hosts", arguments.dump(), "main", harness.replies.callback(id));
    }
    // Dispatched after the twenty stuck calls on purpose: if those held the threads that this call
    // and the next one need, neither would answer.
    harness.dispatcher.dispatch("pellion_runtime_hosts", R"({"machines":[]})", "main",
                                harness.replies.callback("this computer"));
    harness.dispatcher.dispatch("pellion_usage", "{}", "main", harness.replies.callback("usage"));

    // Both come while the gate is shut, so every machine is still being asked.
    ASSERT_TRUE(harness.replies.wait_for(2));
    auto entries = harness.replies.entries();
    std::string tags;
    for (const auto& entry : entries) tags += entry.tag + ": " + entry.reply.json.substr(0, 200) + "\n";
    ASSERT_EQ(entries.size(), 2u) << tags;
    // A set, because the two answers may come in either order.
    std::set<std::string> first{entries[0].tag, entries[1].tag};
    EXPECT_EQ(first, (std::set<std::string>{"this computer", "usage"}));
    for (const auto& entry : entries)
        if (entry.tag == "this computer") {
            auto hosts = nlohmann::json::parse(entry.reply.json);
            // An empty list of machines still gives one entry, for this computer.
            ASSERT_EQ(hosts.size(), 1u);
            EXPECT_EQ(hosts[0]["id"], "local");
        }

    std::ofstream(gate) << "open\n";
    // Twenty machines and the two earlier calls make 22 replies.
    ASSERT_TRUE(harness.replies.wait_for(machines + 2));
    entries = harness.replies.entries();
    // Entries 0 and 1 were checked above, so the machines' replies are 2 to 21. They come in no
    // fixed order, so each is compared with its own tag.
    for (std::size_t i = 2; i < entries.size(); ++i) {
        // An unreachable machine is a result, not a failed command: the exit code 255 shows up as
        // reachable false in a normal reply.
        ASSERT_FALSE(entries[i].reply.is_error) << entries[i].reply.json;
        auto hosts = nlohmann::json::parse(entries[i].reply.json);
        // This computer first, then the machine asked for.
        ASSERT_EQ(hosts.size(), 2u);
        EXPECT_EQ(hosts[0]["id"], "local");
        EXPECT_EQ(hosts[1]["id"], entries[i].tag);
        EXPECT_EQ(hosts[1]["reachable"], false);
        // The detail is the line the script wrote to stderr, with a full stop added.
        EXPECT_EQ(hosts[1]["detail"], "Connection timed out during banner exchange.");
    }
}

// One call for every machine, named by a survey id: each entry, this
// computer's among them, goes out as an event as it comes, while a slow machine
// still holds the answer, which then has them all. A call without an id sends no event.
TEST(PellionHostSurveyCommands, OneCallForEveryMachineTellsEachAsItAnswers) {
    orvel::testing::TempFolder root{"host-survey-events"};
    orvel::testing::ScopedEnvironment environment;
    const auto gate = root.path() / "gate";
    std::filesystem::create_directories(root.path() / "bin");
    const auto ssh = root.path() / "bin" / "ssh";
    // The script matches all its arguments as one string, so only a host with "slow-" in its name
    // waits at the gate. The two fast ones go straight to the error.
    std::ofstream(ssh) << "#!/bin/sh\ncase \"$*\" in *slow-*) while [ ! -e '" << gate.string()
                       << "' ]; do sleep 0.05; done;; esac\necho 'Connection refused' >&2\nexit 255\n";
    ::chmod(ssh.c_str(), 0755);
    environment.set("PATH", (root.path() / "bin").string() + ":/usr/bin:/bin");

    CommandHarness harness;
    harness.states.manage(create_pellion_runtime(root.path() / "workspace", nullptr).value());
    const auto suffix = root.path().filename().string();
    const nlohmann::json machines = {{{"id", "m-fast-1"}, {"label", "Fast 1"}, {"sshHost", "fast-1-" + suffix}},
                                     {{"id", "m-slow"}, {"label", "Slow"}, {"sshHost", "slow-" + suffix}},
                                     {{"id", "m-fast-2"}, {"label", "Fast 2"}, {"sshHost", "fast-2-" + suffix}}};
    // Copies the survey events out under the sink's mutex, since the survey may be adding to them
    // while the test polls. Other events are left out by name.
    const auto told = [&] {
        std::lock_guard lock(harness.shell.sink.mutex);
        std::vector<nlohmann::json> payloads;
        for (const auto& [name, payload] : harness.shell.sink.events)
            if (name == pellion_runtime_host_answered_event) payloads.push_back(nlohmann::json::parse(payload));
        return payloads;
    };

    // An empty survey id is refused, which is not the same as leaving the id out. The refusal's
    // reply stays in the log and counts below.
    EXPECT_NE(rejection_text(harness.call("pellion_runtime_hosts",
                                          nlohmann::json{{"machines", machines}, {"surveyId", ""}}.dump()))
                  .find("surveyId"),
              std::string::npos);
    harness.dispatcher.dispatch("pellion_runtime_hosts",
                                nlohmann::json{{"machines", machines}, {"surveyId", "survey.7"}}.dump(), "main",
                                harness.replies.callback("survey"));
    // Three events are this computer and the two fast machines; the slow one is still at the gate.
    ASSERT_TRUE(orvel::testing::wait_until([&] { return told().size() == 3; }));
    std::set<std::string> fast;
    for (const auto& payload : told()) {
        EXPECT_EQ(payload["surveyId"], "survey.7");
        if (payload["host"]["id"] == "local") {
            EXPECT_EQ(payload["host"]["local"], true);
            continue;
        }
        EXPECT_EQ(payload["host"]["reachable"], false);
        EXPECT_EQ(payload["host"]["detail"], "Connection refused.");
        fast.insert(payload["host"]["id"]);
    }
    EXPECT_EQ(fast, (std::set<std::string>{"m-fast-1", "m-fast-2"}));
    // The single entry is the refusal of the empty survey id. The survey's own reply will
    // therefore be at index 1.
    const auto before = harness.replies.entries().size();
    EXPECT_EQ(before, 1u) << "the slow machine holds the answer";

    std::ofstream(gate) << "open\n";
    ASSERT_TRUE(harness.replies.wait_for(before + 1));
    const auto reply = harness.replies.entries().at(before).reply;
    ASSERT_FALSE(reply.is_error) << reply.json;
    std::vector<std::string> ids;
    for (const auto& entry : nlohmann::json::parse(reply.json)) ids.push_back(entry["id"]);
    // The reply keeps the order of the request, with this computer first, although m-slow answered
    // last.
    EXPECT_EQ(ids, (std::vector<std::string>{"local", "m-fast-1", "m-slow", "m-fast-2"}));
    ASSERT_EQ(told().size(), 4u);
    // Events follow the order of answering instead, so the slow machine's is the fourth.
    EXPECT_EQ(told()[3]["host"]["id"], "m-slow");

    ASSERT_FALSE(harness.call("pellion_runtime_hosts", nlohmann::json{{"machines", machines}}.dump()).is_error);
    EXPECT_EQ(told().size(), 4u);
}

// Machines the minute's cache has answered for are answered from it at once: the
// survey takes no turn on the pool of waits on other machines (its waits begin one
// by one, apart), so it answers while that pool is held, and asks no machine again.
TEST(PellionHostSurveyCommands, MachinesTheCacheAnsweredForTakeNoWaitOnThem) {
    orvel::testing::TempFolder root{"host-survey-cached"};
    orvel::testing::ScopedEnvironment environment;
    std::filesystem::create_directories(root.path() / "bin");
    const auto calls = root.path() / "calls";
    const auto ssh = root.path() / "bin" / "ssh";
    // Each run of ssh appends one line to the log, so the number of lines is the number of times a
    // machine was asked.
    std::ofstream(ssh) << "#!/bin/sh\necho x >> '" << calls.string()
                       << "'\necho 'Connection timed out during banner exchange' >&2\nexit 255\n";
    ::chmod(ssh.c_str(), 0755);
    environment.set("PATH", (root.path() / "bin").string() + ":/usr/bin:/bin");
    // Gives 0 while the log does not exist, because the first getline then fails.
    const auto asked = [&] {
        std::ifstream file(calls);
        std::size_t count = 0;
        for (std::string line; std::getline(file, line);) ++count;
        return count;
    };

    // Put together by hand instead of with CommandHarness, because the runtime needs its own
    // thread counts. The runtime and the dispatcher come after what they use and so are destroyed
    // before it.
    StateRegistry states;
    testing::FakeCommandShell shell;
    testing::ReplyLog replies;
    // One thread for the waits on other machines, so the test can hold them all.
    CommandRuntime runtime(4, 4, CommandRuntime::table_lane_threads(), 1);
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime});
    states.manage(create_pellion_runtime(root.path() / "workspace", nullptr).value());
    constexpr std::size_t kMachines = 20;
    nlohmann::json machines = nlohmann::json::array();
    for (std::size_t i = 0; i < kMachines; ++i)
        machines.push_back({{"id", "m-" + std::to_string(i)}, {"label", "Lab " + std::to_string(i)},
                            {"sshHost", "silent-" + std::to_string(i) + "-" + root.path().filename().string()}});
    // The same text is sent twice, so the second survey asks for exactly the machines the first
    // one has put in the cache.
    const auto survey = nlohmann::json{{"machines", machines}, {"surveyId", "survey.1"}}.dump();
    dispatcher.dispatch("pellion_runtime_hosts", survey, "main", replies.callback("first"));
    ASSERT_TRUE(replies.wait_for(1));
    ASSERT_FALSE(replies.entries().at(0).reply.is_error) << replies.entries().at(0).reply.json;
    // The first survey runs ssh once for each of the twenty machines; the second must leave this
    // count as it is.
    EXPECT_EQ(asked(), kMachines);

    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> holding;
    runtime.post_waiting([&holding, released] {
        holding.set_value();
        released.wait();
    });
    // Waits until the task has really taken the pool's one thread. Without this the survey could
    // slip in first and the test would prove nothing.
    holding.get_future().wait();
    dispatcher.dispatch("pellion_runtime_hosts", survey, "main", replies.callback("again"));
    // The outcome is kept and the pool let go before anything is asserted, so the held task ends
    // whether or not the survey answered.
    const bool answered = replies.wait_for(2);
    release.set_value();
    ASSERT_TRUE(answered) << "the survey waited for the pool of waits on other machines";
    const auto again = replies.entries().at(1).reply;
    ASSERT_FALSE(again.is_error) << again.json;
    EXPECT_EQ(again.json, replies.entries().at(0).reply.json);
    EXPECT_EQ(asked(), kMachines);
    std::size_t told = 0;
    {
        std::lock_guard lock(shell.sink.mutex);
        // The comparison adds 1 for a survey event and 0 for any other.
        for (const auto& [name, payload] : shell.sink.events) told += name == pellion_runtime_host_answered_event;
    }
    // Two surveys of twenty machines and this computer give 2 * 21 = 42 events.
    EXPECT_EQ(told, 2 * (kMachines + 1)) << "each entry is told as it comes, from the cache too";
}

}  // namespace
}  // namespace orvel
