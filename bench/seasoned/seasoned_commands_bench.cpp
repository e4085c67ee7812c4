// What each screen of the page asks when it opens, on a seasoned workspace
// beside the same command on an empty one (signed in and set up the same), in
// the same run: each workspace opened as the app opens it, in a process of its
// own (the setup's bridges are process-wide), which times the dispatch of the
// command from its JSON arguments to its reply text. Also the document save
// after a continuity sync, an Overwatch append to a long work, the CPU of a
// 600-piece coding answer's checkpoints on a session of 200 finished turns,
// this computer's runtimes while every saved machine is silent, saves and
// trivial calls beside a sync of 1,000 new memory records, a Quarn read,
// list and submit beside the bare open of the store's sealed values (the floor
// of the proof every Quarn call makes), appends and saves while the orb
// polls a run's progress once a second beside the same with no poll, appends
// and saves through the page's route (the browser shell on loopback) while a
// client reads a conversation through it again and again beside the same with
// no reader, and a
// save and an Overwatch read while the memory search index is rebuilt beside none.
//
// The workspaces are made by orvel-seasoned-workspace beside this program,
// inside the Secret Service this runs in (scripts/bench gives it a private
// keyring), unless ORVEL_SEASONED_WORKSPACE and ORVEL_SEASONED_EMPTY_WORKSPACE
// name made ones (each with the generator's "<folder>.tsv" beside it, opened
// inside the Secret Service they were made in). The workspaces are made once
// and every benchmark repeats in this one run (--benchmark_repetitions). Each is
// copied aside after its start's sync and put back at the end, so a kept workspace does not grow
// from run to run; the sync of 1,000 new records starts each trial from that copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <condition_variable>
#include <mutex>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/background_start_hold.h"
#include "core/crypto.h"
#include "core/worker_threads.h"
#include "memory/memory_command_state.h"
#include "memory/session/memory_search_rebuild.h"
#include "ombrel/crypto/sealed_value_proof.h"
#include "ombrel/doorbell/relay_stand_in.h"
#include "quarn/migrations/quarn_schema_sql.h"
#include "seasoned/quarn_run_ends.h"
#include "seasoned/seasoned_provider.h"
#include "workspace/workspace_db.h"
#include "pellion/pellion_runtime.h"
#include "platform/shell/browser_shell.h"
#include "pellion/turns/pellion_stream_journal.h"
#include "seasoned/seasoned_app.h"
#include "seasoned/seasoned_document.h"
#include "seasoned/seasoned_workspace.h"

namespace {

namespace fs = std::filesystem;
using orvel::seasoned::QuarnRunEnds;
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

// Requests, one a line: "call\t<command>\t<arguments>", "save_after_sync",
// "overwatch_append\t<work, or none for a fresh one each time>",
// "coding_checkpoints\t<session, or none for a new one>", "host_checks", "screen\t<automations|vault>",
// "writes_beside_memory_sync", "beside\t<long command>\t<arguments>", "quarn_submit",
// "quarn_read_own", "quarn_proof_floor", "paced\t<append|save>\t<count>\t<poll>\t<work>",
// "page_paced\t<append|save>\t<count>\t<reader>\t<work>" or
// "beside_rebuild\t<save|read>\t<count>\t<rebuild>\t<work>".
// Answers: "ok\t<seconds>\t<0|1: the command refused>[\t<more seconds>]" or
// "error\t<text>" when the request itself could not be carried out.
double thread_cpu_seconds() {
    timespec at{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
}

// Calls sent together, as the page sends them at once: each answer, in order,
// once the last is in.
std::vector<orvel::Result<nlohmann::json>> ask_together(
    SeasonedApp& app, const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
    struct Waiting {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left;
        std::vector<orvel::Result<nlohmann::json>> answers;
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->left = calls.size();
    waiting->answers.assign(calls.size(), orvel::fail("no answer"));
    for (std::size_t i = 0; i < calls.size(); ++i)
        app.dispatch(calls[i].first, calls[i].second.dump(), [waiting, i](bool refused, std::string reply) {
            std::lock_guard lock(waiting->mutex);
            if (refused) waiting->answers[i] = orvel::fail(std::move(reply));
            else waiting->answers[i] = nlohmann::json::parse(reply, nullptr, false);
            if (--waiting->left == 0) waiting->done.notify_all();
        });
    std::unique_lock lock(waiting->mutex);
    waiting->done.wait(lock, [&] { return waiting->left == 0; });
    return std::move(waiting->answers);
}

// What a screen asks as it opens, as the page asks it: the seconds until the
// last answer it waits for. Automations reads the schedules beside the first
// page of 200 conversations, and further pages only while a schedule's
// conversation has no title yet; the Vault reads its lock state, then the
// entries beside the agent keys.
orvel::Result<double> open_screen(SeasonedApp& app, std::string_view screen, const nlohmann::json& binding) {
    const auto began = std::chrono::steady_clock::now();
    if (screen == "automations") {
        auto first = ask_together(app, {{"read_scheduler_snapshot", nlohmann::json::object()},
                                        {"list_quarn_conversations", {{"cursor", nullptr}, {"limit", 200}}}});
        for (const auto& answer : first)
            if (!answer) return orvel::fail(answer.error());
        const nlohmann::json& schedules = *first[0];
        nlohmann::json page = *first[1];
        std::set<std::string> wanted;
        for (const auto& schedule : schedules.value("schedules", nlohmann::json::array()))
            if (schedule.contains("conversationId") && schedule["conversationId"].is_string())
                wanted.insert(schedule["conversationId"].get<std::string>());
        for (int pages = 1; pages < 50; ++pages) {
            for (const auto& conversation : page.value("conversations", nlohmann::json::array()))
                wanted.erase(conversation.value("conversationId", std::string()));
            const auto next = page.value("nextCursor", nlohmann::json());
            if (!next.is_string() || next.get<std::string>().empty() || wanted.empty()) break;
            auto more = app.call("list_quarn_conversations", {{"cursor", next}, {"limit", 200}});
            if (!more) return orvel::fail(more.error());
            page = std::move(*more);
        }
    } else if (screen == "vault") {
        const auto lock = app.call("read_api_vault_lock_state", {{"input", binding}});
        if (!lock) return orvel::fail(lock.error());
        if (!lock->value("unlocked", false)) return orvel::fail("the Vault is locked");
        auto keys = binding;
        keys["requestId"] = "request.vault.agent-key-list.bench";
        for (auto& answer : ask_together(app, {{"read_api_vault", {{"input", binding}}},
                                               {"list_node_agent_keys", {{"input", keys}}}}))
            if (!answer) return orvel::fail(answer.error());
    } else {
        return orvel::fail("no screen " + std::string(screen));
    }
    return seconds_since(began);
}

// The checkpoints of one streamed coding answer, 600 pieces of the answer so far
// as Claude Code's parser hands them over, on the session as it is stored; the
// session and its journal are put back afterwards. The thread's CPU seconds.
orvel::Result<double> coding_checkpoints(SeasonedApp& app, std::string& session_id) {
    auto runtime = app.states().find<orvel::PellionRuntime>();
    if (!runtime) return orvel::fail("the Pellion runtime is not registered");
    if (session_id.empty()) {
        const auto folder = app.root().parent_path() / (app.root().filename().string() + ".bench-project");
        fs::create_directories(folder);
        const auto made = TRY(app.call("pellion_create_session", {{"projectPath", folder.string()}, {"title", "Bench"}}));
        session_id = made.at("id").get<std::string>();
    }
    const auto held = runtime->store.sessions.find(session_id);
    if (held == runtime->store.sessions.end()) return orvel::fail("no session " + session_id);
    const auto before = held->second;
    const auto account_ref = before.owner_account_ref;
    std::vector<orvel::ParsedRuntimeLine> pieces(600);
    std::string text;
    for (auto& piece : pieces) {
        text += "piece. ";
        piece.items.push_back(
            nlohmann::json{{"kind", "assistant_text"}, {"text", text}, {"messageId", "msg-bench"}, {"streaming", true}});
    }
    const auto journal = orvel::pellion_stream_journal_path(runtime->paths.runtime_folder, session_id);
    fs::create_directories(journal.parent_path());
    const auto began = thread_cpu_seconds();
    for (const auto& piece : pieces)
        orvel::checkpoint_pellion_turn_progress(*runtime, account_ref, 0, session_id,
                                                orvel::PellionRuntimeKind::claude_code, piece);
    const auto took = thread_cpu_seconds() - began;
    runtime->store.sessions[session_id] = before;
    std::error_code ignored;
    fs::remove(journal, ignored);
    return took;
}

// This computer's runtimes, and another screen's small call, asked while each
// saved machine is asked for apart as the screens do (forced): the seconds to
// each of the two answers; every machine's answer is waited for.
struct HostChecks {
    double local = 0, other = 0, all = 0;
};
orvel::Result<HostChecks> host_checks(SeasonedApp& app, const nlohmann::json& machines) {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t answered = 0;
    std::optional<std::chrono::steady_clock::time_point> local, other;
    auto count = [&](std::optional<std::chrono::steady_clock::time_point>* at) {
        return [&, at](bool, std::string) {
            std::lock_guard lock(mutex);
            if (at) *at = std::chrono::steady_clock::now();
            ++answered;
            changed.notify_all();
        };
    };
    for (const auto& machine : machines)
        app.dispatch("pellion_runtime_hosts",
                     nlohmann::json{{"machines", nlohmann::json::array({machine})}, {"force", true}}.dump(), count(nullptr));
    const auto began = std::chrono::steady_clock::now();
    app.dispatch("pellion_runtime_hosts", R"({"machines":[]})", count(&local));
    app.dispatch("read_workspace_repair_status", "{}", count(&other));
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::minutes(2), [&] { return answered == machines.size() + 2; }))
        return orvel::fail("the host checks did not all answer within two minutes");
    auto since_began = [&](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration<double>(at - began).count();
    };
    return HostChecks{since_began(*local), since_began(*other), since_began(std::chrono::steady_clock::now())};
}

// A screen's small calls asked the moment a long call is asked, on the same
// calling thread as the page's calls: the seconds to the trivial call's answer,
// to a small call that passes the account gate, and to the long call's answer.
struct BesideLong {
    double trivial = 0, gated = 0, long_call = 0;
};
orvel::Result<BesideLong> beside_long_call(SeasonedApp& app, const std::string& command, const std::string& arguments) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> trivial, gated, long_call;
    auto at = [&](std::optional<std::chrono::steady_clock::time_point>* when) {
        return [&, when](bool, std::string) {
            std::lock_guard lock(mutex);
            *when = std::chrono::steady_clock::now();
            changed.notify_all();
        };
    };
    const auto began = std::chrono::steady_clock::now();
    app.dispatch(command, arguments, at(&long_call));
    app.dispatch("read_workspace_repair_status", "{}", at(&trivial));
    app.dispatch("read_overwatch_work_snapshot", R"({"workId":"work.bench.none"})", at(&gated));
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::minutes(2), [&] { return trivial && gated && long_call; }))
        return orvel::fail("the calls did not all answer within two minutes");
    auto since = [&](std::chrono::steady_clock::time_point when) { return std::chrono::duration<double>(when - began).count(); };
    return BesideLong{since(*trivial), since(*gated), since(*long_call)};
}

// The sync of 1,000 memory records written since the last one, as the sync
// command runs it: meanwhile the document is saved every 5 ms on this thread
// and a trivial call asked every 2 ms from another, until the sync answered
// and 40 saves were made. The median save, the 99th percentile trivial call
// and the sync's length, in seconds.
struct BesideMemorySync {
    double save_median = 0, trivial_p99 = 0, sync_length = 0;
};
double percentile_of(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}
orvel::Result<BesideMemorySync> writes_beside_memory_sync(SeasonedApp& app, std::int64_t& written) {
    for (int i = 0; i < 1000; ++i, ++written) {
        const nlohmann::json mutation = {
            {"kind", "fact"},
            {"title", fmt::format("Bench record {} of {}", written, ::getpid())},
            {"markdown", "Water the plants on the balcony before the weekend."},
            {"data", {{"index", written}}},
            {"fieldClassification", "standard"},
            {"tags", nlohmann::json::array({"bench"})},
            {"links", nlohmann::json::array()},
            {"confidence", 0.8},
            {"assertionState", "active"},
            {"expectedRevision", 0},
        };
        TRY(app.call("write_memory_record", {{"mutation", mutation}}));
    }
    const auto ledger_events = [&]() -> orvel::Result<std::int64_t> {
        auto db = TRY(orvel::open_workspace_db(app.root()));
        return db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger");
    };
    const auto events_before = TRY(ledger_events());
    TRY(orvel::seasoned::save_bench_document(app));
    std::mutex mutex;
    std::condition_variable changed;
    bool synced = false;
    std::optional<std::string> sync_refusal;
    bool paired = false;
    const auto began = std::chrono::steady_clock::now();
    double length = 0;
    app.dispatch("trigger_ombrel_sync_now", "{}", [&](bool refused, std::string reply) {
        std::lock_guard lock(mutex);
        length = seconds_since(began);
        // A sync that refused ended early: its length is no sync's.
        if (refused) sync_refusal = "trigger_ombrel_sync_now: " + reply;
        else if (const auto answer = nlohmann::json::parse(reply, nullptr, false); answer.is_object())
            paired = answer.value("paired", false);
        synced = true;
        changed.notify_all();
    });
    std::atomic<bool> done{false};
    std::vector<double> trivial;
    std::thread trivial_calls([&] {
        while (!done.load()) {
            const auto asked = std::chrono::steady_clock::now();
            (void)app.call("read_workspace_repair_status");
            trivial.push_back(seconds_since(asked));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<double> saves;
    std::optional<std::string> failed;
    for (int round = 0;; ++round) {
        {
            std::lock_guard lock(mutex);
            if (round >= 40 && synced) break;
        }
        const auto asked = std::chrono::steady_clock::now();
        if (auto saved = orvel::seasoned::save_bench_document(app); !saved) {
            failed = saved.error();
            break;
        }
        saves.push_back(seconds_since(asked));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return synced; });
    }
    done = true;
    trivial_calls.join();
    if (failed) return orvel::fail(*failed);
    if (sync_refusal) return orvel::fail(*sync_refusal);
    // Where a phone is paired the sync exports every record written: one that
    // answered with fewer in the ledger timed less than the work.
    if (paired) {
        const auto exported = TRY(ledger_events()) - events_before;
        if (exported < 1000)
            return orvel::fail(fmt::format("the sync exported {} events, fewer than the 1,000 records written", exported));
    }
    return BesideMemorySync{percentile_of(saves, 0.5), percentile_of(trivial, 0.99), length};
}

// The benchmark's own conversation, made at the first turn, and its turns: the
// seconds of the submit (execute_quarn_turn, as the page's Send calls it); its
// run is waited for untimed, so the next measure finds no run going.
class QuarnTurns {
public:
    explicit QuarnTurns(SeasonedApp& app) : app_(app) {
        app_.observe_events([this](std::string_view event, const std::string& payload) { ends_.take(event, payload); });
    }
    orvel::Result<double> submit() {
        if (conversation_.empty()) {
            const auto made = TRY(app_.call("create_quarn_conversation", {{"input", {{"title", "Bench turns"}}}}));
            conversation_ = made.at("conversationId").get<std::string>();
        }
        const nlohmann::json input = {{"input",
                                       {{"conversationId", conversation_},
                                        {"content", "What is on the list for the garage today?"},
                                        {"requestId", fmt::format("request.bench.{}.{}", ::getpid(), turns_++)}}}};
        const auto text = input.dump();
        const auto began = std::chrono::steady_clock::now();
        const auto reply = TRY(app_.call_text("execute_quarn_turn", text));
        const auto took = seconds_since(began);
        const auto turn = nlohmann::json::parse(reply, nullptr, false);
        if (!turn.is_object() || !turn.contains("run")) return orvel::fail("the turn answered no run: " + reply);
        last_run_ = turn["run"].value("runId", std::string());
        if (!ends_.wait(last_run_)) return orvel::fail("the Quarn run " + last_run_ + " did not end within two minutes");
        return took;
    }
    // The conversation, after a first turn when it has none.
    orvel::Result<std::string> a_conversation() {
        TRY(a_run());
        return conversation_;
    }
    // A run of the conversation, made by a first turn when there is none.
    orvel::Result<std::string> a_run() {
        if (last_run_.empty()) TRY(submit());
        return last_run_;
    }

private:
    SeasonedApp& app_;
    QuarnRunEnds ends_;
    std::string conversation_;
    std::string last_run_;
    int turns_ = 0;
};

// The voice orb's poll of a run's progress, once a second on a thread of its own
// while it lives, as the page asks it while a run goes on.
class ProgressPoll {
public:
    ProgressPoll(SeasonedApp& app, std::string run_id)
        : thread_([&app, arguments = nlohmann::json{{"runId", run_id}}.dump()](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              for (;;) {
                  (void)app.call_text("read_quarn_run_progress", arguments);
                  std::unique_lock lock(mutex);
                  if (wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) || stop.stop_requested())
                      return;
              }
          }) {}

private:
    std::jthread thread_;
};

// The page's way to the core: the browser shell on loopback over this workspace's
// dispatcher, each call a POST /__orvel/ipc as the page's bridge sends it, handed
// to the core on the shell's one call thread.
class PageRoute {
public:
    static constexpr std::string_view kToken = "seasoned-bench";
    explicit PageRoute(SeasonedApp& app)
        : shell_(host_of(app), orvel::platform::BrowserShellOptions{.token = std::string(kToken),
                                                                    .print_ready_line = false,
                                                                    .handle_signals = false,
                                                                    .hold_calls_until_setup = false}) {}
    orvel::Result<std::uint16_t> listen() {
        TRY(shell_.listen());
        return shell_.port();
    }
    // What the reading page has told of its reads since the last call: the count, their
    // seconds as the page saw each (asked, answered and parsed), and its first refusal.
    struct PageReads {
        std::int64_t reads = 0;
        double seconds = 0;
        std::optional<std::string> refusal;
    };
    PageReads take_page_reads() {
        std::lock_guard lock(reads_->mutex);
        return std::exchange(reads_->so_far, {});
    }
    PageReads page_reads() {
        std::lock_guard lock(reads_->mutex);
        return reads_->so_far;
    }

private:
    struct ReadsBook {
        std::mutex mutex;
        PageReads so_far;
    };
    // A page that reads `command` through the bridge again and again, each answer parsed by
    // the bridge as every screen's is, and tells each read's seconds on the same route.
    static std::string reading_page(std::string_view command) {
        return fmt::format(R"(<!doctype html><html><head><title>reader</title></head><body><script>
(async () => {{
  const ipc = window.__ORVEL_IPC__;
  for (;;) {{
    const began = performance.now();
    let value;
    try {{ value = await ipc.invoke({0}, {{}}); }}
    catch (error) {{ await ipc.invoke("bench_page_read", {{ refusal: String(error && error.message || error) }}); return; }}
    const size = Array.isArray(value) ? value.length : value && typeof value === "object" ? Object.keys(value).length : 0;
    await ipc.invoke("bench_page_read", {{ seconds: (performance.now() - began) / 1000, size }});
  }}
}})();
</script></body></html>)",
                           nlohmann::json(std::string(command)).dump());
    }
    std::shared_ptr<ReadsBook> reads_ = std::make_shared<ReadsBook>();
    orvel::platform::ShellHost host_of(SeasonedApp& app) {
        orvel::platform::ShellHost host;
        host.serve_asset = [](std::string_view path) -> std::optional<orvel::platform::ShellAsset> {
            constexpr std::string_view prefix = "/read/";
            if (!path.starts_with(prefix)) return std::nullopt;
            return orvel::platform::ShellAsset{reading_page(path.substr(prefix.size())), "text/html; charset=utf-8"};
        };
        host.invoke = [&app, book = reads_](orvel::platform::ShellInvocation call, orvel::platform::ShellReply reply) {
            if (call.command == "bench_page_read") {
                {
                    std::lock_guard lock(book->mutex);
                    if (call.args.contains("refusal")) {
                        if (!book->so_far.refusal) book->so_far.refusal = call.args["refusal"].dump();
                    } else {
                        book->so_far.seconds += call.args.value("seconds", 0.0);
                        ++book->so_far.reads;
                    }
                }
                return reply.resolve_json_text("null");
            }
            app.dispatch(call.command, call.args.dump(), [reply](bool refused, std::string answer) {
                if (!refused) return reply.resolve_json_text(std::move(answer));
                const auto text = nlohmann::json::parse(answer, nullptr, false);
                reply.reject(text.is_string() ? text.get<std::string>() : answer);
            });
        };
        return host;
    }
    orvel::platform::BrowserShell shell_;
};

// One kept-alive connection to the page's route, each call answered before the next is asked.
class PageClient {
public:
    explicit PageClient(std::uint16_t port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PageClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;

    // The answer's value as JSON text, or its error.
    orvel::Result<std::string> call_text(std::string_view command, const nlohmann::json& arguments) {
        return TRY(call(command, arguments)).dump();
    }
    // The answer's value read as the page reads it (parsed once, nothing written back), or its error.
    orvel::Result<nlohmann::json> call(std::string_view command, const nlohmann::json& arguments) {
        if (fd_ < 0) return orvel::fail("no connection to the page's route");
        const auto body = nlohmann::json{{"cmd", command}, {"args", arguments}}.dump();
        const auto request = fmt::format(
            "POST /__orvel/ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            port_, PageRoute::kToken, body.size(), body);
        for (std::string_view left = request; !left.empty();) {
            const auto sent = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
            if (sent <= 0) return orvel::fail("the page's route stopped reading");
            left.remove_prefix(static_cast<std::size_t>(sent));
        }
        std::size_t head_end = std::string::npos, length = 0;
        while (head_end == std::string::npos || buffer_.size() < head_end + 4 + length) {
            char chunk[1 << 16];
            const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return orvel::fail("the page's route closed the connection");
            buffer_.append(chunk, static_cast<std::size_t>(got));
            if (head_end == std::string::npos && (head_end = buffer_.find("\r\n\r\n")) != std::string::npos) {
                const auto at = buffer_.find("Content-Length: ");
                if (at == std::string::npos || at > head_end) return orvel::fail("an answer without its length");
                length = std::strtoull(buffer_.c_str() + at + 16, nullptr, 10);
            }
        }
        auto envelope = nlohmann::json::parse(buffer_.substr(head_end + 4, length), nullptr, false);
        buffer_.erase(0, head_end + 4 + length);
        if (!envelope.is_object()) return orvel::fail("an answer that is not the page's envelope");
        if (envelope.value("ok", false)) return std::move(envelope["value"]);
        return orvel::fail(std::string(command) + ": " + envelope.value("error", std::string("refused")));
    }

private:
    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

// A client that reads a conversation again and again through the page's route, the
// next read asked as the last answered, on a thread and a connection of its own until
// stopped. Its mean read, and the first refusal it met (a read that answers nothing is
// no reader beside the writes).
class PageReaderLoop {
public:
    PageReaderLoop(std::uint16_t port, std::string conversation_id)
        : PageReaderLoop(port, "read_quarn_conversation", {{"conversationId", std::move(conversation_id)}}, "Quarn") {}
    // Any read the page makes, `what` naming it in a refusal.
    PageReaderLoop(std::uint16_t port, std::string command, nlohmann::json arguments, std::string what)
        : what_(std::move(what)),
          thread_([this, port, command = std::move(command), arguments = std::move(arguments)](std::stop_token stop) {
              PageClient client(port);
              while (!stop.stop_requested()) {
                  const auto began = std::chrono::steady_clock::now();
                  auto read = client.call(command, arguments);
                  const auto took = seconds_since(began);
                  std::lock_guard lock(mutex_);
                  if (!read && !refusal_) refusal_ = read.error();
                  if (!read) return;
                  seconds_ += took;
                  ++reads_;
              }
          }) {}
    // Stops it; the mean read in seconds, or the refusal.
    orvel::Result<double> stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        if (refusal_) return orvel::fail("a " + what_ + " read beside the writes refused: " + *refusal_);
        if (reads_ == 0) return orvel::fail("no " + what_ + " read answered beside the writes");
        return seconds_ / static_cast<double>(reads_);
    }

private:
    std::string what_;
    std::mutex mutex_;
    std::optional<std::string> refusal_;
    double seconds_ = 0;
    std::int64_t reads_ = 0;
    std::jthread thread_;  // last: started once the rest is made
};

// A headless Chromium tab on the page's route, at a page that reads `command` through the
// bridge again and again (PageRoute's /read/ pages), in a process group of its own until
// destroyed. Only loopback names resolve in it.
class ChromiumReader {
public:
    static orvel::Result<std::unique_ptr<ChromiumReader>> open(std::uint16_t port, std::string_view command) {
        auto reader = std::unique_ptr<ChromiumReader>(new ChromiumReader());
        char folder[] = "/tmp/orvel-bench-chromium-XXXXXX";
        if (!::mkdtemp(folder)) return orvel::fail("no folder for Chromium's profile");
        reader->profile_ = folder;
        const char* given = std::getenv("ORVEL_TEST_CHROMIUM");
        const std::string browser = given && *given ? given : "/usr/lib/chromium/chromium-headless-shell";
        const std::vector<std::string> arguments{
            browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
            "--disable-backgrounding-occluded-windows", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--user-data-dir=" + reader->profile_,
            fmt::format("http://127.0.0.1:{}/read/{}#token={}", port, command, PageRoute::kToken)};
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, browser.c_str(), &files, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) return orvel::fail("Chromium did not start: " + browser);
        reader->pid_ = pid;
        return reader;
    }
    ~ChromiumReader() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(-pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::kill(-pid_, SIGKILL);  // what of its group outlived it
        }
        if (!profile_.empty()) {
            std::error_code ignored;
            fs::remove_all(profile_, ignored);
        }
    }

private:
    ChromiumReader() = default;
    pid_t pid_ = -1;
    std::string profile_;
};

// The least the proof of every sealed Quarn value needs, divided by the cores the
// proof may use: each stored text read where SQLite holds it (the file mapped, as
// the proof maps it) and a box of the same size opened by bare AES-256-GCM under a
// key in memory, on one thread. The boxes are made beforehand, untimed.
orvel::Result<double> quarn_proof_floor(SeasonedApp& app) {
    auto db = TRY(orvel::open_workspace_db(app.root()));
    std::string values_sql;
    for (const auto& table : orvel::kQuarnProtectedTables)
        values_sql += (values_sql.empty() ? "SELECT " : " UNION ALL SELECT ") + std::string(table.sealed_column) +
                      " FROM " + std::string(table.table);
    const auto values = TRY(db.query_all(values_sql, [](const orvel::db::Statement& row) {
        return row.column_optional_text(0).value_or(std::string());
    }));
    orvel::aes256gcm::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<orvel::aes256gcm::SealedBox> boxes;
    boxes.reserve(values.size());
    for (const auto& value : values)
        boxes.push_back(TRY(orvel::aes256gcm::seal_with_random_nonce(
            key, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()), {})));
    TRY(db.execute("PRAGMA mmap_size = 2147418112"));
    const auto began = std::chrono::steady_clock::now();
    {
        auto statement = TRY(db.prepare(values_sql));
        std::size_t seen = 0;
        while (TRY(statement.step())) {
            seen += static_cast<std::size_t>(sqlite3_column_bytes(statement.handle(), 0));
            benchmark::DoNotOptimize(sqlite3_column_text(statement.handle(), 0));
        }
        benchmark::DoNotOptimize(seen);
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
        std::vector<unsigned char> out;
        bool all_opened = true;
        for (const auto& box : boxes) {
            const auto length = static_cast<int>(box.ciphertext_and_tag.size() - orvel::aes256gcm::tag_size);
            if (out.size() < static_cast<std::size_t>(length) + 1) out.resize(static_cast<std::size_t>(length) + 1);
            int written = 0, final_length = 0;
            all_opened = all_opened &&
                         EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, box.nonce.data()) == 1 &&
                         EVP_DecryptUpdate(context, out.data(), &written, box.ciphertext_and_tag.data(), length) == 1 &&
                         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(orvel::aes256gcm::tag_size),
                                             const_cast<std::uint8_t*>(box.ciphertext_and_tag.data()) + length) == 1 &&
                         EVP_DecryptFinal_ex(context, out.data() + written, &final_length) == 1;
            benchmark::DoNotOptimize(out.data());
        }
        EVP_CIPHER_CTX_free(context);
        if (!all_opened) return orvel::fail("a bare box did not open");
    }
    const auto bare = seconds_since(began);
    (void)db.execute("PRAGMA mmap_size = 0");
    return bare / static_cast<double>(orvel::usable_cores());
}

double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of `count` document saves or Overwatch reads of `work` (a refused
// read is timed all the same: the empty workspace holds no such work), each a
// little after the last, while the memory search index is rebuilt as after the
// upgrade (every record queued again; again whenever a rebuild ended) or while
// none runs. The rebuild is waited for untimed, so the next measure finds none.
orvel::Result<double> beside_search_rebuild(SeasonedApp& app, bool saves, bool rebuilding, int count,
                                            const std::string& work) {
    const auto memory = app.states().find<orvel::MemoryCommandState>();
    if (!memory) return orvel::fail("the memory state is not registered");
    const auto read = nlohmann::json{{"workId", work}}.dump();
    std::vector<double> each;
    std::optional<std::string> failed;
    for (int i = 0; i < count && !failed; ++i) {
        if (!rebuilding) {
            orvel::wait_for_memory_search_rebuild_for_testing(*memory);
        } else if (!orvel::is_memory_search_rebuild_running_for_testing(*memory)) {
            auto queued = orvel::with_active_memory_session_maintaining(
                *memory, [](orvel::db::Connection& store, const orvel::ActiveMemorySession&) -> orvel::Status {
                    return store.execute("INSERT OR IGNORE INTO memory_record_search_queue (memory_id) "
                                         "SELECT memory_id FROM memory_records");
                });
            if (!queued) return orvel::fail("the records were not queued again: " + queued.error());
            if (!orvel::start_memory_search_rebuild(*memory)) return orvel::fail("the rebuild did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto began = std::chrono::steady_clock::now();
        if (saves) {
            if (auto saved = orvel::seasoned::save_bench_document(app); !saved) failed = saved.error();
        } else {
            (void)app.call_text("read_overwatch_work_snapshot", read);
        }
        each.push_back(seconds_since(began));
    }
    orvel::wait_for_memory_search_rebuild_for_testing(*memory);
    if (failed) return orvel::fail(*failed);
    return median_of(each);
}

int serve(const fs::path& root) {
    // The account service and the relay on loopback, as the workspace was made with.
    const auto accounts = orvel::seasoned::seasoned_account_service();
    orvel::testing::RelayStandIn relay;
    relay.accept_tokens_where([&accounts](const std::string& token) { return accounts->is_live(token); });
    ::setenv("ORVEL_ACCOUNT_SERVICE_URL", accounts->base_url().c_str(), 1);
    ::setenv("ORVEL_CONTINUITY_RELAY_URL", relay.base_url().c_str(), 1);
    // The model the workspace's Quarn turns talked to, on loopback again for the bench's own turns.
    orvel::seasoned::SeasonedProvider provider;
    ::setenv("ORVEL_OPENAI_BASE_URL", provider.base_url().c_str(), 1);
    auto opened = SeasonedApp::open(root);
    if (!opened) {
        std::printf("error\t%s\n", one_line(opened.error()).c_str());
        std::fflush(stdout);
        return 1;
    }
    auto& app = **opened;
    // The start's sync, held by the open until a ready line that never comes
    // here, runs now and ends before the first request: a sync asked for meanwhile
    // would wait for it for ever, and one running beside the measures would
    // stand in their way.
    orvel::release_background_starts();
    if (auto synced = app.call("trigger_ombrel_sync_now"); !synced) {
        std::printf("error\t%s\n", one_line(synced.error()).c_str());
        std::fflush(stdout);
        return 1;
    }
    nlohmann::json binding;
    nlohmann::json machines = nlohmann::json::array();
    std::string bench_session;
    if (auto snapshot = app.call("bootstrap_workspace")) {
        for (const auto& machine : snapshot->value("machines", nlohmann::json::array()))
            if (machine.contains("sshHost") && machine["sshHost"].is_string())
                machines.push_back({{"id", machine.value("id", std::string())},
                                    {"label", machine.value("name", std::string("machine"))},
                                    {"sshHost", machine["sshHost"]}});
        const auto& account = (*snapshot)["account"];
        binding = {{"expectedAccountRef", "account." + std::to_string(account.value("accountId", std::int64_t{0}))},
                   {"expectedAuthorityRevision", account.value("authorityRevision", std::int64_t{0})}};
        // The page unlocks the Vault before it lists it.
        (void)app.call("unlock_api_vault", {{"input", binding}});
    }
    QuarnTurns quarn_turns(app);
    std::printf("ready\n");
    std::fflush(stdout);
    std::int64_t appended = 0;
    std::int64_t memory_written = 0;
    // One Overwatch append's arguments, to `work` ("-" or none: a fresh one each time).
    auto append_request = [&](const std::string& given_work) {
        const std::string work = !given_work.empty() && given_work != "-"
                                     ? given_work
                                     : fmt::format("work.bench.fresh.{}.{}", ::getpid(), appended);
        return nlohmann::json{
            {"request",
             {{"workId", work},
              {"idempotencyKey", fmt::format("bench.append.{}.{}", ::getpid(), appended++)},
              {"actorId", "agent.bench"},
              {"event", {{"type", "lifecycle_observed"}, {"state", "active"}, {"detail", "Still going."}}}}}};
    };
    // The page's route, listening from the first request that asks through it.
    PageRoute page_route(app);
    std::optional<std::uint16_t> page_port;
    // One Overwatch append as the page asks it: its seconds.
    auto append_once = [&](const std::string& given_work) -> orvel::Result<double> {
        const auto text = append_request(given_work).dump();
        const auto began = std::chrono::steady_clock::now();
        TRY(app.call_text("append_overwatch_work_event", text));
        return seconds_since(began);
    };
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
            const auto took = append_once(fields.size() > 1 ? fields[1] : std::string());
            answer = took ? fmt::format("ok\t{:.9f}\t0", *took) : "error\t" + one_line(took.error());
        } else if (fields[0] == "quarn_submit") {
            const auto took = quarn_turns.submit();
            answer = took ? fmt::format("ok\t{:.9f}\t0", *took) : "error\t" + one_line(took.error());
        } else if (fields[0] == "quarn_read_own") {
            // The bench's own conversation of a few turns, the same in both workspaces.
            auto conversation = quarn_turns.a_conversation();
            if (!conversation) {
                answer = "error\t" + one_line(conversation.error());
            } else {
                const auto text = nlohmann::json{{"conversationId", *conversation}}.dump();
                const auto began = std::chrono::steady_clock::now();
                const auto reply = app.call_text("read_quarn_conversation", text);
                const auto took = seconds_since(began);
                answer = reply ? fmt::format("ok\t{:.9f}\t0", took) : "error\t" + one_line(reply.error());
            }
        } else if (fields[0] == "quarn_proof_floor") {
            const auto took = quarn_proof_floor(app);
            answer = took ? fmt::format("ok\t{:.9f}\t0", *took) : "error\t" + one_line(took.error());
        } else if (fields[0] == "paced" && fields.size() >= 5) {
            // "paced\t<append|save>\t<count>\t<0|1>\t<work, or none>": the median of
            // `count` writes, each a little after the last, so that the polls, once a
            // second, fall among them as they come (1: the orb polls a run meanwhile;
            // 0: no poll).
            const bool saves = fields[1] == "save";
            const int count = std::max(1, std::atoi(fields[2].c_str()));
            std::optional<ProgressPoll> poll;
            std::string failure;
            if (fields[3] == "1") {
                if (auto run = quarn_turns.a_run()) poll.emplace(app, *run);
                else failure = run.error();
            }
            std::vector<double> each;
            for (int i = 0; i < count && failure.empty(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(saves ? 20 : 50));
                if (saves) {
                    const auto began = std::chrono::steady_clock::now();
                    if (auto saved = orvel::seasoned::save_bench_document(app); !saved) failure = saved.error();
                    each.push_back(seconds_since(began));
                } else if (auto took = append_once(fields[4] == "-" ? std::string() : fields[4]); took) {
                    each.push_back(*took);
                } else {
                    failure = took.error();
                }
            }
            poll.reset();
            answer = failure.empty() ? fmt::format("ok\t{:.9f}\t0", median_of(each)) : "error\t" + one_line(failure);
        } else if (fields[0] == "page_paced" && fields.size() >= 5) {
            // "page_paced\t<append|save>\t<count>\t<0|1|memory|memory_page|conflicts_page>\t<work, or none>": the median
            // of `count` writes asked through the page's route, each a little after the last,
            // while (1) a client reads the bench's own conversation through the same route
            // again and again, (memory) one reads every memory record of the account so,
            // (memory_page, conflicts_page) a headless Chromium page reads every record or
            // every conflict through the bridge, or (0) none does; with a reader, its mean read as well.
            const bool saves = fields[1] == "save";
            const int count = std::max(1, std::atoi(fields[2].c_str()));
            std::string failure;
            if (!page_port) {
                if (auto listened = page_route.listen()) page_port = *listened;
                else failure = "the page's route did not listen: " + listened.error();
            }
            std::optional<PageClient> writer;
            std::optional<PageReaderLoop> reader;
            if (failure.empty()) writer.emplace(*page_port);
            if (failure.empty() && fields[3] == "1") {
                if (auto conversation = quarn_turns.a_conversation()) reader.emplace(*page_port, *conversation);
                else failure = conversation.error();
            } else if (failure.empty() && fields[3] == "memory") {
                reader.emplace(*page_port, "read_memory_records", nlohmann::json::object(), "memory");
            }
            // A real page as the reader: the writes start once its first read is in.
            std::unique_ptr<ChromiumReader> page_reader;
            if (failure.empty() && (fields[3] == "memory_page" || fields[3] == "conflicts_page")) {
                const std::string command = fields[3] == "memory_page" ? "read_memory_records" : "read_memory_conflicts";
                (void)page_route.take_page_reads();
                if (auto opened = ChromiumReader::open(*page_port, command)) page_reader = std::move(*opened);
                else failure = opened.error();
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
                while (failure.empty()) {
                    const auto so_far = page_route.page_reads();
                    if (so_far.refusal) failure = "the page's " + command + " refused: " + *so_far.refusal;
                    else if (so_far.reads > 0) break;
                    else if (std::chrono::steady_clock::now() > deadline) failure = "the page read nothing: " + command;
                    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                (void)page_route.take_page_reads();
            }
            const orvel::seasoned::CommandCaller through_page = [&writer](std::string_view command,
                                                                          const nlohmann::json& arguments) {
                return writer->call(command, arguments);
            };
            std::vector<double> each;
            for (int i = 0; i < count && failure.empty(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(saves ? 20 : 50));
                const auto began = std::chrono::steady_clock::now();
                if (saves) {
                    if (auto saved = orvel::seasoned::save_bench_document(through_page); !saved) failure = saved.error();
                } else if (auto appended_once = writer->call("append_overwatch_work_event", append_request(fields[4]));
                           !appended_once) {
                    failure = appended_once.error();
                }
                each.push_back(seconds_since(began));
            }
            std::string read_mean;
            if (reader) {
                if (auto mean = reader->stop(); mean) read_mean = fmt::format("\t{:.9f}", *mean);
                else if (failure.empty()) failure = mean.error();
            }
            if (page_reader) {
                page_reader.reset();
                const auto read = page_route.take_page_reads();
                if (read.refusal && failure.empty()) failure = "a page read beside the writes refused: " + *read.refusal;
                else if (read.reads == 0 && failure.empty()) failure = "no page read answered beside the writes";
                else if (read.reads > 0) read_mean = fmt::format("\t{:.9f}", read.seconds / static_cast<double>(read.reads));
            }
            answer = failure.empty() ? fmt::format("ok\t{:.9f}\t0{}", median_of(each), read_mean)
                                     : "error\t" + one_line(failure);
        } else if (fields[0] == "beside_rebuild" && fields.size() >= 5) {
            // "beside_rebuild\t<save|read>\t<count>\t<0|1: the search index rebuilt meanwhile>\t<work>"
            const auto took = beside_search_rebuild(app, fields[1] == "save", fields[3] == "1",
                                                    std::max(1, std::atoi(fields[2].c_str())), fields[4]);
            answer = took ? fmt::format("ok\t{:.9f}\t0", *took) : "error\t" + one_line(took.error());
        } else if (fields[0] == "coding_checkpoints") {
            std::string session = fields.size() > 1 && !fields[1].empty() ? fields[1] : bench_session;
            const auto took = coding_checkpoints(app, session);
            if (fields.size() < 2 || fields[1].empty()) bench_session = session;
            answer = took ? fmt::format("ok\t{:.9f}\t0", *took) : "error\t" + one_line(took.error());
        } else if (fields[0] == "beside" && fields.size() == 3) {
            const auto arguments = with_binding(nlohmann::json::parse(fields[2]), binding).dump();
            const auto took = beside_long_call(app, fields[1], arguments);
            answer = took ? fmt::format("ok\t{:.9f}\t0\t{:.9f}\t{:.9f}", took->trivial, took->gated, took->long_call)
                          : "error\t" + one_line(took.error());
        } else if (fields[0] == "writes_beside_memory_sync") {
            const auto took = writes_beside_memory_sync(app, memory_written);
            answer = took ? fmt::format("ok\t{:.9f}\t0\t{:.9f}\t{:.9f}", took->save_median, took->trivial_p99,
                                        took->sync_length)
                          : "error\t" + one_line(took.error());
        } else if (fields[0] == "screen" && fields.size() == 2) {
            const auto took = open_screen(app, fields[1], binding);
            answer = took ? fmt::format("ok\t{:.9f}\t0", *took) : "error\t" + one_line(took.error());
        } else if (fields[0] == "host_checks") {
            const auto took = host_checks(app, machines);
            answer = took ? fmt::format("ok\t{:.9f}\t0\t{:.9f}\t{:.9f}", took->local, took->other, took->all)
                          : "error\t" + one_line(took.error());
        } else {
            answer = "error\tunknown request " + one_line(line);
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    // The setup's workers hold the process open at exit; what they would still write is not ours.
    std::_Exit(0);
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

    struct Answer {
        double seconds = 0;
        bool refused = false;
        std::optional<double> more;  // a second measure, where the request gives one
        std::optional<double> last;  // and a third: when every answer had come
    };
    // The seconds the request took in the server, or what went wrong.
    orvel::Result<Answer> ask(const std::string& request) {
        const std::string line = request + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return orvel::fail("the server stopped reading");
        const auto answer = read_line();
        if (!answer.starts_with("ok\t")) return orvel::fail(answer.empty() ? "the server ended" : answer);
        std::vector<std::string> fields;
        std::stringstream split(answer.substr(3));
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() < 2) return orvel::fail("a short answer: " + answer);
        Answer out{std::stod(fields[0]), fields[1] == "1", std::nullopt};
        if (fields.size() > 2) out.more = std::stod(fields[2]);
        if (fields.size() > 3) out.last = std::stod(fields[3]);
        return out;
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

// A workspace as its first open in this run left it (the start's sync done),
// kept beside it, so that a measure that writes what would change the next
// trial (a thousand memory records) starts each trial from the same workspace,
// and a kept workspace ends the run as it began it: it opens only at its own
// folder, so the copy comes back to that folder.
class KeptWorkspace {
    // Files and folders as they are; a socket the app listened on is no state of the
    // workspace (and the library copies none), so it is left out.
    static void copy_tree(const fs::path& from, const fs::path& to, std::error_code& error) {
        fs::create_directories(to, error);
        for (auto it = fs::recursive_directory_iterator(from, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            const auto status = it->symlink_status(error);
            if (error) return;
            const auto target = to / fs::relative(it->path(), from, error);
            if (error) return;
            if (fs::is_directory(status)) fs::create_directories(target, error);
            else if (fs::is_regular_file(status) || fs::is_symlink(status))
                fs::copy(it->path(), target, fs::copy_options::copy_symlinks, error);
            if (error) return;
        }
    }

public:
    explicit KeptWorkspace(fs::path root) : root_(std::move(root)), copy_(root_.string() + ".as-found") {}
    orvel::Result<void> keep() {
        std::error_code error;
        fs::remove_all(copy_, error);
        if (!error) copy_tree(root_, copy_, error);
        if (error) return orvel::fail("the workspace " + root_.string() + " could not be copied: " + error.message());
        kept_ = true;
        return {};
    }
    orvel::Result<void> restore() const {
        if (!kept_) return orvel::fail("no copy of " + root_.string() + " was kept");
        std::error_code error;
        fs::remove_all(root_, error);
        if (!error) copy_tree(copy_, root_, error);
        if (error) return orvel::fail("the workspace " + root_.string() + " could not be restored: " + error.message());
        return {};
    }
    // Put back and the copy removed, at the end of the run.
    void put_back() {
        if (!kept_) return;
        (void)restore();
        std::error_code ignored;
        fs::remove_all(copy_, ignored);
        kept_ = false;
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_, copy_;
    bool kept_ = false;
};

// The serving process of one workspace, which a trial from the kept copy stops
// and starts again on the workspace put back.
struct ServedWorkspace {
    fs::path self;
    KeptWorkspace kept;
    std::unique_ptr<Server> server;

    // Opened, closed once its start's sync is done, copied aside and opened again:
    // a trial from the copy then finds no sync of what the workspace held before.
    orvel::Result<void> open_and_keep() {
        server = Server::start(self, kept.root());
        if (!server) return orvel::fail("the workspace " + kept.root().string() + " did not open");
        server.reset();
        TRY(kept.keep());
        return open_again();
    }
    orvel::Result<void> reopen_as_found() {
        server.reset();
        TRY(kept.restore());
        return open_again();
    }

private:
    orvel::Result<void> open_again() {
        server = Server::start(self, kept.root());
        if (!server) return orvel::fail("the workspace " + kept.root().string() + " did not open again");
        return {};
    }
};

std::map<std::string, std::string> read_report(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (const auto tab = line.find('\t'); tab != std::string::npos) values[line.substr(0, tab)] = line.substr(tab + 1);
    return values;
}

// The seasoned workspace's scale (--seasoned-scale=F), 1 unless given.
std::string g_scale;

bool run_generator(const fs::path& generator, const fs::path& folder, bool empty) {
    std::vector<std::string> words = {generator.string(), "--workspace", folder.string()};
    if (empty) words.push_back("--empty");
    if (!empty && !g_scale.empty()) {
        words.push_back("--scale");
        words.push_back(g_scale);
    }
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // What it made goes to its report file; its progress to our standard error.
        ::dup2(2, 1);
        // The making is not measured: it may use every processor, whatever this run is pinned to.
        cpu_set_t every;
        CPU_ZERO(&every);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &every);
        (void)::sched_setaffinity(0, sizeof every, &every);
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
    int iterations = 0;  // 0: as many as the benchmark library takes
    bool from_kept_copy = false;  // each iteration on the workspace as the run found it, opened anew
};

std::string call(std::string_view command, const nlohmann::json& arguments = nlohmann::json::object()) {
    return fmt::format("call\t{}\t{}", command, arguments.dump());
}

std::string beside(std::string_view command, const nlohmann::json& arguments = nlohmann::json::object()) {
    return fmt::format("beside\t{}\t{}", command, arguments.dump());
}

std::vector<Measure> measures(const std::map<std::string, std::string>& ids) {
    auto id = [&](const char* name) {
        const auto found = ids.find(name);
        return found == ids.end() ? std::string("missing.") + name : found->second;
    };
    auto same = [](std::string name, std::string request) { return Measure{std::move(name), request, request}; };
    // Timed by the small call's answer while each iteration lasts the long call's length:
    // left to the library, it would repeat until the small answers summed to its minimum time.
    auto beside_row = [](std::string name, std::string request) {
        return Measure{std::move(name), request, request, false, 5};
    };
    const auto quarn_read = call("read_quarn_conversation", {{"conversationId", id("quarn_conversation_300")}});
    const auto messages_read =
        call("read_ombrel_messages_conversation", {{"conversationId", id("messages_conversation_long")}});
    return {
        same("trivial_command", call("read_workspace_repair_status")),
        same("workspace_snapshot", call("bootstrap_workspace")),
        same("quarn_snapshot", call("read_quarn_runtime_snapshot")),
        Measure{"quarn_conversation_300", quarn_read, quarn_read, true},
        // A read, a list and a submit beside the proof's floor (the bare open of the
        // store's sealed values over the cores), each workspace's own.
        Measure{"quarn_read_own", "quarn_read_own", "quarn_read_own"},
        same("quarn_list", call("list_quarn_conversations")),
        Measure{"quarn_submit", "quarn_submit", "quarn_submit", false, 10},
        Measure{"quarn_proof_floor", "quarn_proof_floor", "quarn_proof_floor", false, 3},
        // Writes while the orb polls a run's progress once a second, beside the same with no poll.
        Measure{"append_beside_poll", "paced\tappend\t40\t1\t" + id("overwatch_long_work"), "paced\tappend\t40\t1\t-",
                false, 1},
        Measure{"append_no_poll", "paced\tappend\t40\t0\t" + id("overwatch_long_work"), "paced\tappend\t40\t0\t-",
                false, 1},
        Measure{"save_beside_poll", "paced\tsave\t10\t1\t-", "paced\tsave\t10\t1\t-", false, 1},
        Measure{"save_no_poll", "paced\tsave\t10\t0\t-", "paced\tsave\t10\t0\t-", false, 1},
        // Writes through the page's route beside a client that reads a conversation through it again and
        // again, as the page reads one, and the same with no reader (other_call: the reader's mean read).
        Measure{"page_append_beside_reader", "page_paced\tappend\t40\t1\t" + id("overwatch_long_work"),
                "page_paced\tappend\t40\t1\t-", false, 1},
        Measure{"page_append_no_reader", "page_paced\tappend\t40\t0\t" + id("overwatch_long_work"),
                "page_paced\tappend\t40\t0\t-", false, 1},
        Measure{"page_save_beside_reader", "page_paced\tsave\t20\t1\t-", "page_paced\tsave\t20\t1\t-", false, 1},
        Measure{"page_save_no_reader", "page_paced\tsave\t20\t0\t-", "page_paced\tsave\t20\t0\t-", false, 1},
        // The same beside a client that reads every memory record of the account again and again.
        Measure{"page_append_beside_memory_reader", "page_paced\tappend\t40\tmemory\t" + id("overwatch_long_work"),
                "page_paced\tappend\t40\tmemory\t-", false, 1},
        Measure{"page_save_beside_memory_reader", "page_paced\tsave\t20\tmemory\t-",
                "page_paced\tsave\t20\tmemory\t-", false, 1},
        // And beside a real page (headless Chromium) reading every memory record, or every conflict,
        // through the bridge again and again, parsing each answer as every screen does.
        Measure{"page_append_beside_memory_page", "page_paced\tappend\t40\tmemory_page\t" + id("overwatch_long_work"),
                "page_paced\tappend\t40\tmemory_page\t-", false, 1},
        Measure{"page_save_beside_memory_page", "page_paced\tsave\t20\tmemory_page\t-",
                "page_paced\tsave\t20\tmemory_page\t-", false, 1},
        Measure{"page_append_beside_conflicts_page",
                "page_paced\tappend\t40\tconflicts_page\t" + id("overwatch_long_work"),
                "page_paced\tappend\t40\tconflicts_page\t-", false, 1},
        Measure{"page_save_beside_conflicts_page", "page_paced\tsave\t20\tconflicts_page\t-",
                "page_paced\tsave\t20\tconflicts_page\t-", false, 1},
        // A save and a read of the long work while the memory search index is rebuilt, beside none. Each save
        // queues the document for the phone and the next save reads every queued one: each trial of the
        // saves starts from the kept copy, so neither finds the other's.
        Measure{"save_beside_rebuild", "beside_rebuild\tsave\t20\t1\t-", "beside_rebuild\tsave\t20\t1\t-", false, 1,
                true},
        Measure{"save_no_rebuild", "beside_rebuild\tsave\t20\t0\t-", "beside_rebuild\tsave\t20\t0\t-", false, 1,
                true},
        Measure{"read_beside_rebuild", "beside_rebuild\tread\t20\t1\t" + id("overwatch_long_work"),
                "beside_rebuild\tread\t20\t1\twork.bench.none", false, 1},
        Measure{"read_no_rebuild", "beside_rebuild\tread\t20\t0\t" + id("overwatch_long_work"),
                "beside_rebuild\tread\t20\t0\twork.bench.none", false, 1},
        same("messages_snapshot", call("read_ombrel_messages_snapshot")),
        Measure{"messages_conversation_1000", messages_read, messages_read, true},
        same("files_list", call("read_artifact_snapshot")),
        same("memory_graph", call("read_memory_node_graph")),
        same("schedules_list", call("read_scheduler_snapshot")),
        same("vault_list", call("read_api_vault", {{"input", "$binding"}})),
        // Each screen's opening, as the page asks it.
        same("automations_open", "screen\tautomations"),
        same("vault_open", "screen\tvault"),
        Measure{"document_save_after_sync", "save_after_sync", "save_after_sync", false, 5},
        // The long work of the seasoned workspace beside a fresh work each time.
        Measure{"overwatch_append", "overwatch_append\t" + id("overwatch_long_work"), "overwatch_append", false, 20},
        // The session of 200 finished turns beside a new one.
        Measure{"coding_answer_cpu", "coding_checkpoints\t" + id("coding_session_long"), "coding_checkpoints", false, 3},
        Measure{"host_checks", "host_checks", "host_checks", false, 1},
        // The median save (other_call: a trivial call's 99th percentile) beside a sync of 1,000 new memory
        // records; each trial from the workspace as the run found it, not one grown by the trial before.
        Measure{"writes_beside_memory_sync", "writes_beside_memory_sync", "writes_beside_memory_sync", false, 1, true},
        // A trivial call (and a small gated one: other_call) asked as each long call
        // class is asked; all_answered is the long call's own answer.
        beside_row("trivial_beside_messages_snapshot", beside("read_ombrel_messages_snapshot")),
        beside_row("trivial_beside_sync", beside("trigger_ombrel_sync_now")),
        beside_row("trivial_beside_memory_graph", beside("read_memory_node_graph")),
        beside_row("trivial_beside_identity_documents", beside("read_identity_documents")),
        beside_row("trivial_beside_quarn_snapshot", beside("read_quarn_runtime_snapshot")),
        beside_row("trivial_beside_native_lanes", beside("read_native_lanes_snapshot")),
        beside_row("trivial_beside_plans_list", beside("plans_list")),
        beside_row("trivial_beside_files_list", beside("read_artifact_snapshot")),
        beside_row("trivial_beside_vault_list", beside("read_api_vault", {{"input", "$binding"}})),
        beside_row("trivial_beside_workspace_snapshot", beside("bootstrap_workspace")),
    };
}

void run_measure(benchmark::State& state, ServedWorkspace* served, std::string request, bool may_refuse,
                 bool from_kept_copy) {
    std::optional<double> more, last;
    for (auto _ : state) {
        if (from_kept_copy) {
            // Untimed: the time is the server's own measure.
            if (auto reopened = served->reopen_as_found(); !reopened) {
                state.SkipWithError(reopened.error().c_str());
                return;
            }
        }
        if (!served->server) {
            state.SkipWithError("the workspace's server is not running");
            return;
        }
        auto answer = served->server->ask(request);
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            return;
        }
        if (answer->refused && !may_refuse) {
            state.SkipWithError("the command refused");
            return;
        }
        state.SetIterationTime(answer->seconds);
        if (answer->more) more = more.value_or(0) + *answer->more;
        if (answer->last) last = last.value_or(0) + *answer->last;
    }
    // The second measure (another call's answer during the host checks or beside a long call), per iteration.
    if (more && state.iterations() > 0) state.counters["other_call"] = *more / static_cast<double>(state.iterations());
    if (last && state.iterations() > 0) state.counters["all_answered"] = *last / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--serve") return serve(argv[2]);
    // Ours, taken out before the benchmark library reads the rest.
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view kScale = "--seasoned-scale=";
        if (!std::string_view(argv[i]).starts_with(kScale)) continue;
        g_scale = std::string(std::string_view(argv[i]).substr(kScale.size()));
        std::copy(argv + i + 1, argv + argc, argv + i);
        --argc;
        --i;
    }
    benchmark::Initialize(&argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    auto workspaces = find_or_make_workspaces(self);
    if (!workspaces) {
        std::fprintf(stderr, "seasoned_commands_bench: the workspaces could not be made\n");
        return 1;
    }
    // The saved machines' ports, held by listeners that take each connection and never speak.
    std::vector<int> silent;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(orvel::seasoned::kSilentMachinePortBase + i));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
            ::close(fd);
            if (i < 20) std::fprintf(stderr, "seasoned_commands_bench: port %d is taken; that machine answers\n",
                                     orvel::seasoned::kSilentMachinePortBase + i);
            continue;
        }
        silent.push_back(fd);
    }
    int status = 1;
    {
        ServedWorkspace empty{self, KeptWorkspace(workspaces->empty), nullptr};
        ServedWorkspace seasoned{self, KeptWorkspace(workspaces->seasoned), nullptr};
        orvel::Result<void> opened = {};
        for (auto* served : {&empty, &seasoned})
            if (opened) opened = served->open_and_keep();
        if (!opened) std::fprintf(stderr, "seasoned_commands_bench: %s\n", opened.error().c_str());
        if (opened) {
            for (const auto& m : measures(workspaces->ids)) {
                auto* on_empty = benchmark::RegisterBenchmark(("BM_Seasoned/" + m.name + "/empty").c_str(),
                                                              run_measure, &empty, m.request_empty,
                                                              m.empty_may_refuse, m.from_kept_copy);
                auto* on_seasoned =
                    benchmark::RegisterBenchmark(("BM_Seasoned/" + m.name + "/seasoned").c_str(), run_measure,
                                                 &seasoned, m.request_seasoned, false, m.from_kept_copy);
                for (auto* each : {on_empty, on_seasoned}) {
                    each->UseManualTime()->Unit(benchmark::kMillisecond);
                    if (m.iterations > 0) each->Iterations(m.iterations);
                }
            }
            benchmark::RunSpecifiedBenchmarks();
            status = 0;
        }
        for (auto* served : {&empty, &seasoned}) {
            served->server.reset();
            served->kept.put_back();
        }
    }
    benchmark::Shutdown();
    for (int fd : silent) ::close(fd);
    if (workspaces->made) {
        std::error_code ignored;
        fs::remove_all(*workspaces->made, ignored);
    }
    return status;
}
