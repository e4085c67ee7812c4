#include "commands/command_dispatcher.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "commands/application/application_commands.h"
#include "commands/blocking_operation.h"
#include "commands/command_runtime.h"
#include "commands/shown_account.h"
#include "core/state_registry.h"

namespace orvel {

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

void run_command(const CommandRow& row, CommandInvocation& invocation, CommandServices& services);

// A call the runtime drops unrun must still answer once. One that ran may answer
// later from elsewhere (its body kept the responder), so only an unrun one answers here.
struct PendingCall {
    CommandInvocation invocation;
    bool ran = false;
    void run(const CommandRow& row, CommandServices& services) {
        ran = true;
        run_command(row, invocation, services);
    }
    ~PendingCall() {
        if (!ran && invocation.responder && !invocation.responder->has_replied())
            invocation.responder->reject(
                fmt::format("Unable to run {}: the command runtime stopped before it finished.", invocation.name));
    }
};

}  // namespace

struct CommandDispatcher::Lanes {
    using Jobs = std::vector<std::function<void()>>;
    struct Call {
        std::uint64_t changes_before;  // account changes asked before this call
        bool change_waits;
        std::function<void()> run;
        // A read asked while an account change waited for the calls before it: it waits for
        // no change that has not started, and none waits for it (it reads under the account's
        // lock, as a read of no lane does), so a screen's read answers during a sign-out that
        // waits out a silent machine's check.
        bool beside_changes = false;
    };
    struct Queue {
        std::deque<Call> calls;
        bool draining = false;  // a worker runs the lane's calls until none is left it may run
    };
    explicit Lanes(CommandRuntime& runtime) : runtime(runtime) {}

    CommandRuntime& runtime;
    std::mutex mutex;
    std::map<std::string, Queue, std::less<>> queues;
    // Account changes not started yet, in arrival order; one runs at a time, off
    // the calling thread.
    std::deque<std::function<void()>> changes;
    bool change_running = false;
    std::uint64_t changes_asked = 0;
    std::uint64_t changes_done = 0;
    // The lane calls an account change waits for, by the number of changes asked before them.
    std::map<std::uint64_t, std::size_t> unfinished;

    // Called with the mutex held: whether the call may start now.
    bool may_start(const Call& call) const {
        return call.beside_changes ? !change_running : call.changes_before <= changes_done;
    }

    // Called with the mutex held: what may start now, to post once it is released
    // (a job a stopped runtime drops at once takes the mutex as it goes).
    Jobs ready(const std::shared_ptr<Lanes>& self) {
        Jobs jobs;
        for (auto& [name, queue] : queues) {
            if (queue.draining || queue.calls.empty() || !may_start(queue.calls.front())) continue;
            queue.draining = true;
            jobs.push_back(lane_worker(self, name));
        }
        // The next change runs once every waited-for call asked before it has ended.
        const auto next = changes_done + 1;
        if (!change_running && !changes.empty() && (unfinished.empty() || unfinished.begin()->first >= next)) {
            change_running = true;
            jobs.push_back([self, change = std::move(changes.front())]() mutable {
                change();
                change = nullptr;
                self->change_finished(self);
            });
            changes.pop_front();
        }
        return jobs;
    }

    void post(Jobs jobs) {
        for (auto& job : jobs) runtime.post_lane(std::move(job));
    }

    void started(const Call& call) {
        if (call.change_waits) ++unfinished[call.changes_before];
    }

    // Called with the mutex held.
    void ended(std::uint64_t changes_before, bool change_waits) {
        if (!change_waits) return;
        auto found = unfinished.find(changes_before);
        if (--found->second == 0) unfinished.erase(found);
    }

    void finished(const std::shared_ptr<Lanes>& self, std::uint64_t changes_before, bool change_waits) {
        Jobs jobs;
        {
            std::lock_guard lock(mutex);
            ended(changes_before, change_waits);
            jobs = ready(self);
        }
        post(std::move(jobs));
    }

    void change_finished(const std::shared_ptr<Lanes>& self) {
        Jobs jobs;
        {
            std::lock_guard lock(mutex);
            change_running = false;
            ++changes_done;
            jobs = ready(self);
        }
        post(std::move(jobs));
    }

    // The lane's worker was dropped by a stopping runtime: its calls answer that they did not run.
    void abandon(std::string_view lane) {
        std::deque<Call> dropped;
        {
            std::lock_guard lock(mutex);
            auto& queue = queues.find(lane)->second;
            dropped.swap(queue.calls);
            queue.draining = false;
            for (const auto& call : dropped) ended(call.changes_before, call.change_waits);
        }
    }

    // Runs the lane's next call; false once the lane is empty, or its next call
    // waits for an account change.
    bool run_next(const std::shared_ptr<Lanes>& self, std::string_view lane) {
        Call call;
        {
            std::lock_guard lock(mutex);
            auto& queue = queues.find(lane)->second;
            if (queue.calls.empty() || !may_start(queue.calls.front())) {
                queue.draining = false;
                return false;
            }
            call = std::move(queue.calls.front());
            queue.calls.pop_front();
        }
        call.run();
        call.run = nullptr;
        finished(self, call.changes_before, call.change_waits);
        return true;
    }

    static std::function<void()> lane_worker(const std::shared_ptr<Lanes>& self, std::string lane);
};

namespace {

struct LaneWorker {
    std::shared_ptr<CommandDispatcher::Lanes> lanes;
    std::string lane;
    bool ran = false;
    ~LaneWorker() {
        if (!ran) lanes->abandon(lane);
    }
};

}  // namespace

std::function<void()> CommandDispatcher::Lanes::lane_worker(const std::shared_ptr<Lanes>& self, std::string lane) {
    auto worker = std::make_shared<LaneWorker>();
    worker->lanes = self;
    worker->lane = std::move(lane);
    // One call per job: the lane's next call is posted as a job of its own, so a
    // stopping runtime drops what is still queued, as it drops any job not begun.
    return [worker] {
        worker->ran = true;
        if (worker->lanes->run_next(worker->lanes, worker->lane))
            worker->lanes->runtime.post_lane(lane_worker(worker->lanes, worker->lane));
    };
}

CommandDispatcher::CommandDispatcher(CommandServices services, const CommandTable& table)
    : services_(services), table_(table), lanes_(std::make_shared<Lanes>(services.runtime)) {}

bool CommandDispatcher::dispatch_command(CommandInvocation invocation) {
    const CommandRow* row = table_.find(invocation.name);
    if (!row) return false;
    // A call handed over without a reply channel still runs; its answer goes nowhere.
    if (!invocation.responder) invocation.responder = std::make_shared<CommandResponder>([](CommandReply) {});
    // A process that stopped in repair mode (a copy refused the workspace among
    // them) runs nothing but what its repair screen reads: any other command could
    // write the workspace it does not hold, or one it found damaged. The refusal
    // says why the start stopped, whatever the call was.
    if (auto status = services_.states.find<WorkspaceRepairStatus>();
        status && is_repair_mode(*status) && !row->runs_in_repair_mode) {
        invocation.responder->reject(repair_mode_refusal_text(*status));
        return true;
    }

    if (row->routing != CommandRouting::asynchronous) {
        if (row->order == CommandOrder::after_lanes) {
            // The change waits off the calling thread, so every other screen's calls
            // keep answering; the lanes' calls asked after it wait for it.
            auto call = std::make_shared<PendingCall>();
            call->invocation = std::move(invocation);
            Lanes::Jobs jobs;
            {
                std::lock_guard lock(lanes_->mutex);
                ++lanes_->changes_asked;
                lanes_->changes.push_back(
                    [services = services_, row, call]() mutable { call->run(*row, services); });
                jobs = lanes_->ready(lanes_);
            }
            lanes_->post(std::move(jobs));
            return true;
        }
        if (!row->lane.empty()) {
            std::unique_lock lock(lanes_->mutex);
            auto& queue = lanes_->queues.try_emplace(row->lane).first->second;
            const bool beside_changes = row->only_reads && lanes_->changes_asked > lanes_->changes_done;
            const auto changes_before = beside_changes ? lanes_->changes_done : lanes_->changes_asked;
            const bool change_waits = row->account_change_waits && !beside_changes;
            // A call of a lane with calls still queued, or with an account change
            // asked before it, waits behind them, so the lane keeps its order.
            if (row->order == CommandOrder::long_running || queue.draining || !queue.calls.empty() ||
                (beside_changes ? lanes_->change_running : changes_before > lanes_->changes_done)) {
                auto call = std::make_shared<PendingCall>();
                call->invocation = std::move(invocation);
                Lanes::Call queued{changes_before, change_waits,
                                   [services = services_, row, call]() mutable {
                                       if (row->order == CommandOrder::long_running && row->only_reads)
                                           services.runtime.run_at_reading_priority([&] { call->run(*row, services); });
                                       else
                                           call->run(*row, services);
                                   },
                                   beside_changes};
                lanes_->started(queued);
                queue.calls.push_back(std::move(queued));
                auto jobs = lanes_->ready(lanes_);
                lock.unlock();
                lanes_->post(std::move(jobs));
                return true;
            }
            lanes_->started(Lanes::Call{changes_before, change_waits, {}});
            lock.unlock();
            run_command(*row, invocation, services_);
            lanes_->finished(lanes_, changes_before, change_waits);
            return true;
        }
        run_command(*row, invocation, services_);
        return true;
    }

    auto task = std::make_shared<PendingCall>();
    task->invocation = std::move(invocation);
    // The task holds the services, not the dispatcher, which may be gone when it runs.
    services_.runtime.spawn([services = services_, row, task]() mutable { task->run(*row, services); });
    return true;
}

void CommandDispatcher::dispatch(std::string_view name, std::string json_arguments, std::string window_label,
                                 ReplyCallback reply, std::optional<std::string> account) {
    auto responder = std::make_shared<CommandResponder>(std::move(reply));
    CommandInvocation invocation{std::string(name), CommandPayload::json(std::move(json_arguments)),
                                 std::move(window_label), responder, std::move(account)};
    if (!dispatch_command(std::move(invocation))) responder->reject(command_not_found_text(name));
}

namespace {

// One call by the contract every command follows: parameters in order, the body, one reply.
void run_command(const CommandRow& row, CommandInvocation& invocation, CommandServices& services) {
    auto& responder = *invocation.responder;
    const std::string& name = row.name;
    // Checked as the call runs, after whatever it waited behind (an account change among
    // them), and before any of it is read or made.
    if (invocation.account && row.works_on_account_data()) {
        if (auto shown = require_shown_account_signed_in(*invocation.account); !shown) {
            responder.reject(shown.error());
            return;
        }
    }
    // A command without arguments never reads the payload, whatever it holds.
    CommandArguments arguments = has_arguments(row.parameters) ? CommandArguments::parse(invocation.payload)
                                                               : CommandArguments{};

    auto decoded = decode_parameters(name, row.parameters, arguments, services.states, services.shell);
    if (!decoded) {
        responder.reject(decoded.error());
        return;
    }
    Result<CommandValue> outcome = fail("");
    {
        // The body's captures of the authority are checked for the account checked above: one
        // signed in meanwhile gets nothing of this call written under it. The reply is no part of it.
        std::optional<CheckedAccountScope> checked;
        std::optional<std::string_view> checked_account;
        if (invocation.account && row.works_on_account_data()) {
            checked.emplace(*invocation.account);
            checked_account = *invocation.account;
        }
        CommandContext context{name, invocation.window_label, services, invocation.responder, checked_account};
        try {
            outcome = row.body(context, *decoded);
        } catch (const std::exception& error) {
            // Bodies report failures as values; a stray library exception still gets its one reply.
            outcome = fail(unable_to_run_text(name, error.what()));
        }
    }
    answer_call(responder, outcome);
}

}  // namespace

}  // namespace orvel
