// Dispatch and decode overhead of one small command, end to end through the
// dispatcher: name match, argument parse, decode, body, encode, reply; and what
// a small call waits while long calls and silent machines are under way, and
// the runtimes' survey once every machine answered.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "commands/command_dispatcher.h"
#include "commands/command_runtime.h"
#include "core/state_registry.h"
#include "pellion/pellion_runtime.h"
#include "platform/shell/command_shell.h"
#include "bench_loopback.h"

namespace {

using namespace orvel;

class NullEvents : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

class NullShell : public CommandShell {
public:
    EventSink& events() override { return events_; }
    Status restart_application() override { return {}; }

private:
    NullEvents events_;
};

const CommandTable& bench_table() {
    static const CommandTable table = CommandTable::standard().with_body(
        "plans_mark_picked_up", [](const CommandContext&, DecodedParameters& p) -> Result<CommandValue> {
            return CommandValue(nlohmann::json{{"planId", p.value(0)}, {"pickedUpBy", p.value(1)}});
        });
    return table;
}

void BM_DispatchSmallCommand(benchmark::State& state) {
    StateRegistry states;
    NullShell shell;
    CommandRuntime runtime(1, 1);
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime}, bench_table());
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        dispatcher.dispatch("plans_mark_picked_up", R"({"planId":"plan.0123456789abcdef","codingSessionId":"s-42"})",
                            "main", [&](CommandReply reply) { reply_bytes += reply.json.size(); });
    }
    benchmark::DoNotOptimize(reply_bytes);
}
BENCHMARK(BM_DispatchSmallCommand);

// A command whose shared state was never registered: refused once its parameters are read.
void BM_DispatchCommandWithoutItsState(benchmark::State& state) {
    StateRegistry states;
    NullShell shell;
    CommandRuntime runtime(1, 1);
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime});
    for (auto _ : state)
        dispatcher.dispatch("cancel_quarn_run", R"({"runId":"run.1"})", "main", [](CommandReply) {});
}
BENCHMARK(BM_DispatchCommandWithoutItsState);

void BM_NameLookup(benchmark::State& state) {
    const auto& table = CommandTable::standard();
    const std::string_view names[] = {"bootstrap_workspace", "pellion_events", "not_a_command_at_all",
                                      "read_ombrel_messages_conversation"};
    std::size_t found = 0;
    for (auto _ : state)
        for (auto name : names) found += table.find(name) != nullptr;
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_NameLookup);

// A 1 MiB chunk as the front end sends it: one JSON number per byte.
void BM_DecodeByteChunk(benchmark::State& state) {
    std::string arguments = R"({"blobId":"b","index":0,"bytes":[)";
    for (int i = 0; i < 1 << 20; ++i) arguments += std::to_string(i % 256) + (i + 1 < (1 << 20) ? "," : "");
    arguments += "]}";
    auto spec = arg("bytes", kind::bytes());
    for (auto _ : state) {
        auto parsed = CommandArguments::parse(CommandPayload::json(arguments));
        auto decoded = decode_argument("put_artifact_blob_chunk", spec, parsed);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(arguments.size()));
}
BENCHMARK(BM_DecodeByteChunk)->Unit(benchmark::kMillisecond);

// A screen's small call while a long one (a sync held on a latch, as a seasoned
// workspace's takes seconds) runs: the calling thread answers it at once.
void BM_SmallCallDuringALongOne(benchmark::State& state) {
    StateRegistry states;
    NullShell shell;
    CommandRuntime runtime(1, 1);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int long_answers = 0;
    int long_calls = 0;
    auto table = bench_table().with_body("trigger_ombrel_sync_now", [&](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        return CommandValue(nlohmann::json("synced"));
    });
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime}, table);
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            released = false;
        }
        dispatcher.dispatch("trigger_ombrel_sync_now", "{}", "main", [&](CommandReply) {
            std::lock_guard lock(mutex);
            ++long_answers;
            changed.notify_all();
        });
        bool answered = false;
        const auto started = std::chrono::steady_clock::now();
        dispatcher.dispatch("plans_mark_picked_up", R"({"planId":"plan.0123456789abcdef","codingSessionId":"s-42"})",
                            "main", [&](CommandReply) { answered = true; });
        const auto took = std::chrono::steady_clock::now() - started;
        if (!answered) state.SkipWithError("the small call did not answer while the long one ran");
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        std::unique_lock lock(mutex);
        released = true;
        changed.notify_all();
        const int expected = ++long_calls;
        changed.wait(lock, [&] { return long_answers >= expected; });
    }
}
BENCHMARK(BM_SmallCallDuringALongOne)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Saved machines that take the connection and never say a word, as hung hosts do:
// listeners nobody accepts from, reached by the real ssh through a configuration of its own.
class SilentMachines {
public:
    explicit SilentMachines(int count) : root_(std::filesystem::temp_directory_path() / ("orvel-silent-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(root_ / "bin");
        std::ofstream config(root_ / "ssh_config");
        for (int i = 0; i < count; ++i) {
            std::uint16_t port = 0;
            listeners_.push_back(bench::open_loopback_listener(64, port));
            config << "Host silent-" << i << "\n  HostName 127.0.0.1\n  Port " << port
                   << "\n  UserKnownHostsFile /dev/null\n  StrictHostKeyChecking no\n";
        }
        config.close();
        const auto ssh = root_ / "bin" / "ssh";
        std::ofstream(ssh) << "#!/bin/sh\nexec /usr/bin/ssh -F '" << (root_ / "ssh_config").string() << "' \"$@\"\n";
        std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", ((root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    ~SilentMachines() {
        for (int fd : listeners_) ::close(fd);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::vector<int> listeners_;
};

// The answers of a batch of calls, by tag, with the time each came.
class Answers {
public:
    ReplyCallback callback(std::string tag) {
        return [this, tag = std::move(tag)](CommandReply) {
            std::lock_guard lock(mutex_);
            at_[tag] = std::chrono::steady_clock::now();
            changed_.notify_all();
        };
    }
    std::chrono::steady_clock::time_point wait(const std::string& tag) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return at_.contains(tag); });
        return at_[tag];
    }
    void wait_count(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return at_.size() >= count; });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        at_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::chrono::steady_clock::time_point> at_;
};

// This computer's answer (and another screen's small call) while every saved machine
// is silent: range(0) machines, asked for each apart as the screens do, then this computer.
void BM_ThisComputerBesideSilentMachines(benchmark::State& state) {
    const int machines = static_cast<int>(state.range(0));
    SilentMachines silent(std::max(machines, 1));
    StateRegistry states;
    NullShell shell;
    CommandRuntime runtime;
    auto table = bench_table().with_body("pellion_usage", [](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
        return CommandValue(nlohmann::json::array());
    });
    auto pellion = create_pellion_runtime(silent.root() / "workspace", nullptr);
    if (!pellion) {
        state.SkipWithError(pellion.error().c_str());
        return;
    }
    states.manage(*pellion);
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime}, table);
    Answers answers;
    double other_seconds = 0;
    for (auto _ : state) {
        answers.clear();
        for (int i = 0; i < machines; ++i) {
            nlohmann::json arguments{{"machines", {{{"id", "m" + std::to_string(i)}, {"label", "Lab"}, {"sshHost", "silent-" + std::to_string(i)}}}},
                                     {"force", true}};
            dispatcher.dispatch("pellion_runtime_hosts", arguments.dump(), "main", answers.callback("m" + std::to_string(i)));
        }
        const auto started = std::chrono::steady_clock::now();
        dispatcher.dispatch("pellion_runtime_hosts", R"({"machines":[]})", "main", answers.callback("local"));
        dispatcher.dispatch("pellion_usage", "{}", "main", answers.callback("other"));
        state.SetIterationTime(std::chrono::duration<double>(answers.wait("local") - started).count());
        other_seconds += std::chrono::duration<double>(answers.wait("other") - started).count();
        answers.wait_count(static_cast<std::size_t>(machines) + 2);
    }
    state.counters["other_call"] = other_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ThisComputerBesideSilentMachines)->Arg(0)->Arg(20)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Runtimes asks for this computer and every saved machine in one call named by a survey
// id. Once the machines answered (here silent ones, each by its time-out, untimed), the
// minute's cache holds their answers: the call's time with range(0) such machines,
// beside the same call with none.
void BM_RuntimeSurveyOnceTheMachinesAnswered(benchmark::State& state) {
    const int machines = static_cast<int>(state.range(0));
    SilentMachines silent(std::max(machines, 1));
    StateRegistry states;
    NullShell shell;
    CommandRuntime runtime;
    auto pellion = create_pellion_runtime(silent.root() / "workspace", nullptr);
    if (!pellion) {
        state.SkipWithError(pellion.error().c_str());
        return;
    }
    states.manage(*pellion);
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime}, bench_table());
    nlohmann::json saved = nlohmann::json::array();
    for (int i = 0; i < machines; ++i)
        saved.push_back({{"id", "m" + std::to_string(i)}, {"label", "Lab"}, {"sshHost", "silent-" + std::to_string(i)}});
    const auto arguments = nlohmann::json{{"machines", saved}, {"surveyId", "survey.bench"}}.dump();
    Answers answers;
    dispatcher.dispatch("pellion_runtime_hosts", arguments, "main", answers.callback("answered"));
    answers.wait("answered");
    for (auto _ : state) {
        answers.clear();
        const auto started = std::chrono::steady_clock::now();
        dispatcher.dispatch("pellion_runtime_hosts", arguments, "main", answers.callback("survey"));
        state.SetIterationTime(std::chrono::duration<double>(answers.wait("survey") - started).count());
    }
}
BENCHMARK(BM_RuntimeSurveyOnceTheMachinesAnswered)->Arg(0)->Arg(20)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
