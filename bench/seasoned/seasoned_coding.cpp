// Coding sessions as the Coding screen makes them: a session on a project
// folder, then turns sent from the composer, each run by the coding CLI to its
// end. The CLI is a stand-in that prints what Claude Code prints for a turn with
// a few tool rounds, so the transcript rows are the runtime parser's own.
#include <fstream>

#include "pellion/pellion_runtime.h"
#include "pellion/turns/pellion_turn_host.h"
#include "seasoned/seasoned_parts.h"

namespace orvel::seasoned {
namespace {

// Claude Code's stream-json for one turn: the instruction is read whole, then
// eight rounds of a shell command and its result, and the final answer.
constexpr std::string_view kCodingCli = R"CLI(#!/bin/sh
case "$1 $2" in "auth status") echo "Logged in."; exit 0 ;; esac
case "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0 ;; esac
cat >/dev/null
sid=$(cat /proc/sys/kernel/random/uuid)
echo '{"type":"system","subtype":"init","cwd":"'"$PWD"'","session_id":"'$sid'","tools":["Bash","Edit"],"model":"claude-fable-5"}'
for round in 1 2 3 4 5 6 7 8; do
  echo '{"type":"assistant","message":{"id":"msg_'$round'","content":[{"type":"text","text":"Checking step '$round' before changing anything."},{"type":"tool_use","id":"toolu_'$round'","name":"Bash","input":{"command":"make test TARGET='$round'"}}]},"session_id":"'$sid'"}'
  echo '{"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_'$round'","type":"tool_result","content":"ok '$round' - 42 tests passed","is_error":false}]},"session_id":"'$sid'"}'
done
echo '{"type":"assistant","message":{"id":"msg_end","content":[{"type":"text","text":"Done: the tests pass and the change is in place."}]},"session_id":"'$sid'"}'
echo '{"type":"result","subtype":"success","result":"Done: the tests pass and the change is in place.","session_id":"'$sid'"}'
)CLI";

}  // namespace

Status seed_coding(Seeding& s) {
    const auto& a = s.amounts;
    if (a.coding_sessions == 0) return {};
    const auto cli = s.scratch / "claude";
    {
        std::ofstream out(cli);
        out << kCodingCli;
    }
    std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
    ::setenv("ORVEL_PELLION_CLAUDE_BIN", cli.c_str(), 1);
    auto runtime = s.app.states().find<PellionRuntime>();
    if (!runtime) return fail("the Pellion runtime is not registered");

    // The projects live beside the workspace, as a user's folders live in their home.
    const auto projects = s.app.root().parent_path() / (s.app.root().filename().string() + ".projects");
    std::vector<std::pair<std::string, int>> sessions;  // id, turns to send
    for (int i = 0; i < a.coding_sessions; ++i) {
        const auto folder = projects / fmt::format("{}-{:02}", seasoned_topic(i), i);
        std::filesystem::create_directories(folder);
        const auto session = TRY(s.call("pellion_create_session",
                                        {{"projectPath", folder.string()},
                                         {"title", fmt::format("Fix the {} build ({})", seasoned_topic(i), i)}}));
        sessions.emplace_back(session.at("id").get<std::string>(), i == 0 ? a.coding_long_turns : a.coding_turns_per_session);
    }
    s.id("coding_session_long", sessions.front().first);
    // A user works in several sessions at once: each round sends the next turn of
    // every session that has one left, then waits for all of them to end.
    int turns = 0;
    for (int t = 0;; ++t) {
        int sent = 0;
        for (const auto& [id, count] : sessions) {
            if (t >= count) continue;
            TRY(s.call("pellion_send_turn",
                       {{"sessionId", id}, {"text", seasoned_sentence(t)}, {"attachments", nlohmann::json::array()}}));
            ++sent;
        }
        if (sent == 0) break;
        if (!wait_pellion_turn_threads_idle_for_testing(*runtime, std::chrono::seconds(120)))
            return fail("a round of coding turns did not end within two minutes");
        turns += sent;
    }
    s.count("coding_sessions", a.coding_sessions);
    s.count("coding_turns", turns);
    return {};
}

}  // namespace orvel::seasoned
