// The checkpoints of one streamed coding answer: a 4 KB answer in 600 pieces, each piece as
// Claude Code's parser hands it over (the answer so far, streaming), redacted, appended to the
// session and journalled, on a session that holds 1,000 finished turns, beside the same answer on
// a session with none. A checkpoint should cost what it adds, whatever the session holds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_state_file.h"
#include "pellion/turns/pellion_stream_journal.h"

namespace {

using namespace orvel;
using nlohmann::json;

constexpr int kPieces = 600;

void abort_on(const Status& status, const char* what) {
    if (status) return;
    std::fprintf(stderr, "%s: %s\n", what, status.error().c_str());
    std::abort();
}

// The session before the new turn's answer: `turns` finished turns, then the new question.
SessionRecord session_with(int turns) {
    SessionRecord record;
    record.owner_account_ref = "account.42";
    record.session.id = "ses-bench";
    record.session.title = "Bench";
    record.session.project_path = "/tmp";
    record.session.runtime = "claude-code";
    record.session.model_id = "claude-fable-5";
    record.session.status = "working";
    const std::string answer(2000, 'a');
    for (int turn = 0; turn < turns; ++turn) {
        const auto id = std::to_string(turn);
        abort_on(append_pellion_session_event(record, {{"kind", "user_message"}, {"text", "Question " + id}}), "append");
        abort_on(append_pellion_session_event(record, {{"kind", "thinking"}, {"label", "Pellion is thinking"}}),
                 "append");
        abort_on(append_pellion_session_event(record, {{"kind", "assistant_text"}, {"messageId", "msg-" + id},
                                                       {"text", answer}, {"streaming", false}}),
                 "append");
        abort_on(append_pellion_session_event(record, {{"kind", "turn_done"}, {"outcome", "ok"}}), "append");
    }
    abort_on(append_pellion_session_event(record, {{"kind", "user_message"}, {"text", "The new question"}}), "append");
    return record;
}

void BM_PellionStreamCheckpoints(benchmark::State& state) {
    const auto turns = static_cast<int>(state.range(0));
    const auto root = std::filesystem::temp_directory_path() /
                      ("orvel-pellion-checkpoint-bench-" + std::to_string(::getpid()) + "-" + std::to_string(turns));
    auto memory = std::make_shared<MemoryCommandState>();
    memory->active_account_id = 42;
    auto runtime = create_pellion_runtime(root / "workspace", memory).value();
    const auto prepared = session_with(turns);
    const auto journal = pellion_stream_journal_path(runtime->paths.runtime_folder, "ses-bench");
    std::filesystem::create_directories(journal.parent_path());
    // The pieces as the parser gives them: the answer so far, about 7 bytes more each time.
    std::vector<ParsedRuntimeLine> pieces(kPieces);
    std::string text;
    for (auto& piece : pieces) {
        text += "piece. ";
        piece.items.push_back(
            json{{"kind", "assistant_text"}, {"text", text}, {"messageId", "msg-new"}, {"streaming", true}});
    }
    for (auto _ : state) {
        state.PauseTiming();
        runtime->store.sessions["ses-bench"] = prepared;
        std::filesystem::remove(journal);
        state.ResumeTiming();
        for (const auto& piece : pieces)
            checkpoint_pellion_turn_progress(*runtime, "account.42", 0, "ses-bench", PellionRuntimeKind::claude_code,
                                             piece);
    }
    runtime.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_PellionStreamCheckpoints)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
