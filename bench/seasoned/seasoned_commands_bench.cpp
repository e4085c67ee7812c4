// What each screen of the page asks when it opens, on a seasoned workspace
// beside the same command on an empty one (signed in and set up the same), in
// the same run: each workspace opened as the app opens it, in a process of its
// own (the setup's bridges are process-wide), which times the dispatch of the
// command from its JSON arguments to its reply text. Also the document save
// after a continuity sync, and an Overwatch append with 20,000 events stored.
//
// The workspaces are made by orvel-seasoned-workspace beside this program,
// inside the Secret Service this runs in (scripts/bench gives it a private
// keyring), unless ORVEL_SEASONED_WORKSPACE and ORVEL_SEASONED_EMPTY_WORKSPACE
// name made ones (each with the generator's "<folder>.tsv" beside it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "seasoned/seasoned_app.h"
#include "seasoned/seasoned_document.h"

namespace {

namespace fs = std::filesystem;
using orvel::seasoned::SeasonedApp;

// --- The serving side: one opened workspace answering timed requests --------

std::string one_line(std::string text) {
    for (auto& c : text)
        if (c == '\n' || c == '\t') c = ' ';
    return text;
}

// Strings "$binding" in the arguments become the Vault binding of the signed-in account.
nlohmann::json with_binding(nlohmann::json arguments, const nlohmann::json& binding) {
    if (arguments.is_string() && arguments.get<std::string>() == "$binding") return binding;
    if (arguments.is_object() || arguments.is_array())
        for (auto& member : arguments) member = with_binding(member, binding);
    return arguments;
}

double seconds_since(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Requests, one a line: "call\t<command>\t<arguments>", "save_after_sync" or
// "overwatch_append". Answers: "ok\t<seconds>\t<0|1: the command refused>" or
// "error\t<text>" when the request itself could not be carried out.
int serve(const fs::path& root) {
    auto opened = SeasonedApp::open(root);
    if (!opened) {
        std::printf("error\t%s\n", one_line(opened.error()).c_str());
        std::fflush(stdout);
        return 1;
    }
    auto& app = **opened;
    nlohmann::json binding;
    if (auto snapshot = app.call("bootstrap_workspace")) {
        const auto& account = (*snapshot)["account"];
        binding = {{"expectedAccountRef", "account." + std::to_string(account.value("accountId", std::int64_t{0}))},
                   {"expectedAuthorityRevision", account.value("authorityRevision", std::int64_t{0})}};
        // The page unlocks the Vault before it lists it.
        (void)app.call("unlock_api_vault", {{"input", binding}});
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::int64_t appended = 0;
    std::string line;
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.empty()) continue;
        std::string answer;
        if (fields[0] == "call" && fields.size() == 3) {
            const auto arguments = with_binding(nlohmann::json::parse(fields[2]), binding).dump();
            const auto began = std::chrono::steady_clock::now();
            const auto reply = app.call_text(fields[1], arguments);
            const auto took = seconds_since(began);
            answer = fmt::format("ok\t{:.9f}\t{}", took, reply ? 0 : 1);
        } else if (fields[0] == "save_after_sync") {
            // Untimed: the document saved and the sync run; timed: the next save.
            auto prepared = orvel::seasoned::save_bench_document(app);
            auto synced = prepared ? app.call("trigger_ombrel_sync_now") : orvel::Result<nlohmann::json>(nlohmann::json());
            if (!prepared || !synced) {
                answer = "error\t" + one_line(!prepared ? prepared.error() : synced.error());
            } else {
                const auto began = std::chrono::steady_clock::now();
                auto saved = orvel::seasoned::save_bench_document(app);
                const auto took = seconds_since(began);
                answer = saved ? fmt::format("ok\t{:.9f}\t0", took) : "error\t" + one_line(saved.error());
            }
        } else if (fields[0] == "overwatch_append") {
            const nlohmann::json request = {
                {"request",
                 {{"workId", "work.bench.append"},
                  {"idempotencyKey", fmt::format("bench.append.{}.{}", ::getpid(), appended++)},
                  {"actorId", "agent.bench"},
                  {"event", {{"type", "lifecycle_observed"}, {"state", "active"}, {"detail", "Still going."}}}}}};
            const auto text = request.dump();
            const auto began = std::chrono::steady_clock::now();
            const auto reply = app.call_text("append_overwatch_work_event", text);
            const auto took = seconds_since(began);
            answer = reply ? fmt::format("ok\t{:.9f}\t0", took) : "error\t" + one_line(reply.error());
        } else {
            answer = "error\tunknown request " + one_line(line);
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    return 0;
}

// --- The benchmark side ------------------------------------------------------

// A serving process and its pipes.
class Server {
public:
    static std::unique_ptr<Server> start(const fs::path& self, const fs::path& root) {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return nullptr;
        const pid_t pid = ::fork();
        if (pid < 0) return nullptr;
        if (pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            const std::string program = self.string(), serve = "--serve", folder = root.string();
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(serve.c_str()),
                            const_cast<char*>(folder.c_str()), nullptr};
            ::execv(program.c_str(), argv);
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        auto server = std::unique_ptr<Server>(new Server(pid, to_child[1], ::fdopen(from_child[0], "r")));
        const auto ready = server->read_line();
        if (ready != "ready") {
            std::fprintf(stderr, "seasoned_commands_bench: %s did not open: %s\n", root.c_str(), ready.c_str());
            return nullptr;
        }
        return server;
    }
    ~Server() {
        ::close(input_);
        std::fclose(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // The seconds the request took in the server, or what went wrong.
    orvel::Result<std::pair<double, bool>> ask(const std::string& request) {
        const std::string line = request + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return orvel::fail("the server stopped reading");
        const auto answer = read_line();
        if (!answer.starts_with("ok\t")) return orvel::fail(answer.empty() ? "the server ended" : answer);
        const auto tab = answer.find('\t', 3);
        return std::pair{std::stod(answer.substr(3, tab - 3)), answer.substr(tab + 1) == "1"};
    }

private:
    Server(pid_t pid, int input, FILE* output) : pid_(pid), input_(input), output_(output) {}
    std::string read_line() {
        std::string line;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, output_)) {
            line += buffer;
            if (line.ends_with('\n')) {
                line.pop_back();
                return line;
            }
        }
        return line;
    }
    pid_t pid_;
    int input_;
    FILE* output_;
};

struct Workspaces {
    fs::path seasoned, empty;
    std::map<std::string, std::string> ids;
    std::optional<fs::path> made;  // removed at the end
};

std::map<std::string, std::string> read_report(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (const auto tab = line.find('\t'); tab != std::string::npos) values[line.substr(0, tab)] = line.substr(tab + 1);
    return values;
}

bool run_generator(const fs::path& generator, const fs::path& folder, bool empty) {
    std::vector<std::string> words = {generator.string(), "--workspace", folder.string()};
    if (empty) words.push_back("--empty");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // What it made goes to its report file; its progress to our standard error.
        ::dup2(2, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<Workspaces> find_or_make_workspaces(const fs::path& self) {
    Workspaces workspaces;
    const char* seasoned = std::getenv("ORVEL_SEASONED_WORKSPACE");
    const char* empty = std::getenv("ORVEL_SEASONED_EMPTY_WORKSPACE");
    if (seasoned && *seasoned && empty && *empty) {
        workspaces.seasoned = seasoned;
        workspaces.empty = empty;
    } else {
        std::string pattern = (fs::temp_directory_path() / "orvel-seasoned-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return std::nullopt;
        workspaces.made = pattern;
        workspaces.seasoned = *workspaces.made / "seasoned";
        workspaces.empty = *workspaces.made / "empty";
        const auto generator = self.parent_path() / "orvel-seasoned-workspace";
        if (!run_generator(generator, workspaces.empty, true) || !run_generator(generator, workspaces.seasoned, false))
            return std::nullopt;
    }
    workspaces.ids = read_report(workspaces.seasoned.string() + ".tsv");
    return workspaces;
}

// One measure: the request each workspace is asked, and whether the empty
// workspace may refuse it (a conversation it does not hold).
struct Measure {
    std::string name;
    std::string request_seasoned;
    std::string request_empty;
    bool empty_may_refuse = false;
};

std::string call(std::string_view command, const nlohmann::json& arguments = nlohmann::json::object()) {
    return fmt::format("call\t{}\t{}", command, arguments.dump());
}

std::vector<Measure> measures(const std::map<std::string, std::string>& ids) {
    auto id = [&](const char* name) {
        const auto found = ids.find(name);
        return found == ids.end() ? std::string("missing.") + name : found->second;
    };
    auto same = [](std::string name, std::string request) { return Measure{std::move(name), request, request}; };
    const auto quarn_read = call("read_quarn_conversation", {{"conversationId", id("quarn_conversation_300")}});
    const auto messages_read =
        call("read_ombrel_messages_conversation", {{"conversationId", id("messages_conversation_300")}});
    return {
        same("trivial_command", call("read_workspace_repair_status")),
        same("workspace_snapshot", call("bootstrap_workspace")),
        same("quarn_snapshot", call("read_quarn_runtime_snapshot")),
        Measure{"quarn_conversation_300", quarn_read, quarn_read, true},
        same("messages_snapshot", call("read_ombrel_messages_snapshot")),
        Measure{"messages_conversation_300", messages_read, messages_read, true},
        same("files_list", call("read_artifact_snapshot")),
        same("memory_graph", call("read_memory_node_graph")),
        same("schedules_list", call("read_scheduler_snapshot")),
        same("vault_list", call("read_api_vault", {{"input", "$binding"}})),
        same("document_save_after_sync", "save_after_sync"),
        same("overwatch_append", "overwatch_append"),
    };
}

void run_measure(benchmark::State& state, Server* server, std::string request, bool may_refuse) {
    for (auto _ : state) {
        auto answer = server->ask(request);
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            return;
        }
        if (answer->second && !may_refuse) {
            state.SkipWithError("the command refused");
            return;
        }
        state.SetIterationTime(answer->first);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--serve") return serve(argv[2]);
    benchmark::Initialize(&argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    auto workspaces = find_or_make_workspaces(self);
    if (!workspaces) {
        std::fprintf(stderr, "seasoned_commands_bench: the workspaces could not be made\n");
        return 1;
    }
    int status = 1;
    {
        auto empty = Server::start(self, workspaces->empty);
        auto seasoned = Server::start(self, workspaces->seasoned);
        if (empty && seasoned) {
            for (const auto& m : measures(workspaces->ids)) {
                benchmark::RegisterBenchmark(("BM_Seasoned/" + m.name + "/empty").c_str(), run_measure, empty.get(),
                                             m.request_empty, m.empty_may_refuse)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(("BM_Seasoned/" + m.name + "/seasoned").c_str(), run_measure,
                                             seasoned.get(), m.request_seasoned, false)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
            benchmark::RunSpecifiedBenchmarks();
            status = 0;
        }
    }
    benchmark::Shutdown();
    if (workspaces->made) {
        std::error_code ignored;
        fs::remove_all(*workspaces->made, ignored);
    }
    return status;
}
