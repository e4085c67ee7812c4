/*
 * Feeds a runtime survey one piece at a time and checks that its callback runs once, with this
 * computer first and the machines after it in request order. Both tests open a runtime in a
 * temporary folder, give the survey the machine list and a callback, then deliver one piece for
 * this computer and one per machine index. The first test works on one thread with one throwing
 * probe; the second spreads 41 pieces over 41 threads, with 14 of the 40 probes throwing. Results
 * are matched by index, so hosts[i + 1] belongs to machines[i].
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "pellion/pellion_runtime.h"
#include "pellion/sessions/pellion_runtime_survey.h"

namespace orvel {
namespace {

// A probe that succeeds. It copies the request's id into the answer, so a result stored in the
// wrong slot shows up as a wrong id.
PellionRuntimeHost answered_by(const RuntimeHostRequest& machine, bool) {
    PellionRuntimeHost host;
    host.id = machine.id;
    host.label = machine.label;
    host.ssh_host = machine.ssh_host;
    host.reachable = true;
    host.detail = "Reached " + machine.ssh_host + " over SSH.";
    return host;
}

// A machine whose probe throws is left out as unreachable with its own reason;
// this computer and every other machine keep their answers, whichever piece comes last.
TEST(PellionRuntimeHostSurvey, AMachineWhoseProbeThrowsIsUnreachableWithItsReason) {
    orvel::testing::TempFolder root{"runtime-survey"};
    orvel::testing::ScopedEnvironment environment;
    // This folder is never created, so a tool looked up through PATH is not found there, whatever
    // the computer running the test has installed.
    environment.set("PATH", (root.path() / "no-tools").string());
    auto runtime = create_pellion_runtime(root.path() / "workspace", nullptr).value();

    const std::vector<RuntimeHostRequest> machines{
        {"m1", "Lab", "lab-host"}, {"m2", "Attic", "attic-host"}, {"m3", "Spare", "spare-host"}};
    struct Throwing {
        std::string name;
        PellionMachineProbe probe;
        std::string reason;
    };
    // what() of a system_error is the given text followed by the error code's own message, hence
    // the two parts after the host in the first reason. A thrown int has no text at all, so it
    // gets the fixed words.
    const Throwing throwing[] = {
        {"system error", [](const RuntimeHostRequest&, bool) -> PellionRuntimeHost {
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
         },
         "ORVEL OS could not check attic-host: no thread: Resource temporarily unavailable"},
        {"runtime error", [](const RuntimeHostRequest&, bool) -> PellionRuntimeHost {
             throw std::runtime_error("pipe closed");
         },
         "ORVEL OS could not check attic-host: pipe closed"},
        {"not an exception", [](const RuntimeHostRequest&, bool) -> PellionRuntimeHost { throw 7; },
         "ORVEL OS could not check attic-host: unknown failure"},
    };
    for (const auto& each : throwing)
        for (const bool local_last : {false, true}) {
            std::optional<Result<std::vector<PellionRuntimeHost>>> answer;
            int answers = 0;
            PellionRuntimeHostSurvey survey(machines, false, [&](Result<std::vector<PellionRuntimeHost>> hosts) {
                answer = std::move(hosts);
                ++answers;
            });
            if (!local_last) survey.survey_this_computer(*runtime);
            // The machines arrive in reverse, 2, 1, 0, so an answer put together in order of
            // arrival would fail the id checks below.
            survey.survey_machine(2, answered_by);
            survey.survey_machine(1, each.probe);
            survey.survey_machine(0, answered_by);
            if (local_last) survey.survey_this_computer(*runtime);

            // Asserted before answer is dereferenced: the optional stays empty if the callback has
            // not run.
            ASSERT_EQ(answers, 1) << each.name;
            ASSERT_TRUE(answer->has_value()) << each.name << ": " << answer->error();
            const auto& hosts = **answer;
            ASSERT_EQ(hosts.size(), 4u) << each.name;
            EXPECT_EQ(hosts[0].id, "local");
            EXPECT_TRUE(hosts[0].reachable);
            EXPECT_EQ(hosts[0].connections.size(), 4u);
            EXPECT_EQ(hosts[1].id, "m1");
            EXPECT_TRUE(hosts[1].reachable);
            // The probe returned nothing for this machine, so its id, label and SSH host can only
            // come from the request.
            EXPECT_EQ(hosts[2].id, "m2");
            EXPECT_EQ(hosts[2].label, "Attic");
            EXPECT_EQ(hosts[2].ssh_host, "attic-host");
            EXPECT_FALSE(hosts[2].reachable);
            EXPECT_FALSE(hosts[2].local);
            EXPECT_TRUE(hosts[2].connections.empty());
            EXPECT_EQ(hosts[2].detail, each.reason) << each.name;
            EXPECT_EQ(hosts[3].id, "m3");
            EXPECT_TRUE(hosts[3].reachable);
        }
}

// Pieces from many threads at once still answer exactly once, in request order.
TEST(PellionRuntimeHostSurvey, PiecesFromManyThreadsAnswerOnceInRequestOrder) {
    orvel::testing::TempFolder root{"runtime-survey-threads"};
    orvel::testing::ScopedEnvironment environment;
    environment.set("PATH", (root.path() / "no-tools").string());
    auto runtime = create_pellion_runtime(root.path() / "workspace", nullptr).value();
    std::vector<RuntimeHostRequest> machines;
    for (int i = 0; i < 40; ++i) machines.push_back({"m" + std::to_string(i), "Lab", "host-" + std::to_string(i)});
    std::atomic<int> answers = 0;
    // Filled inside the callback without a lock; the test reads it only after the threads have
    // been joined.
    std::vector<PellionRuntimeHost> hosts;
    {
        PellionRuntimeHostSurvey survey(machines, false, [&](Result<std::vector<PellionRuntimeHost>> answer) {
            ASSERT_TRUE(answer.has_value());
            hosts = std::move(*answer);
            ++answers;
        });
        // Declared after the survey and so destroyed before it: the jthreads join while the survey
        // they use still exists.
        std::vector<std::jthread> threads;
        threads.emplace_back([&] { survey.survey_this_computer(*runtime); });
        // Each thread copies i, because the loop goes on changing its own variable while the
        // threads run.
        for (std::size_t i = 0; i < machines.size(); ++i)
            threads.emplace_back([&, i] {
                if (i % 3 == 0)
                    survey.survey_machine(i, [](const RuntimeHostRequest&, bool) -> PellionRuntimeHost {
                        throw std::runtime_error("gone");
                    });
                else
                    survey.survey_machine(i, answered_by);
            });
    }
    ASSERT_EQ(answers, 1);
    ASSERT_EQ(hosts.size(), machines.size() + 1);
    EXPECT_EQ(hosts[0].id, "local");
    for (std::size_t i = 0; i < machines.size(); ++i) {
        EXPECT_EQ(hosts[i + 1].id, machines[i].id);
        // Machines 0, 3, 6 and so on up to 39 threw; each must still hold its own place among the
        // answers.
        EXPECT_EQ(hosts[i + 1].reachable, i % 3 != 0) << i;
    }
}

}  // namespace
}  // namespace orvel
