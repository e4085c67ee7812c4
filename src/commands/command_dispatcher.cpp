#include "commands/command_dispatcher.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "commands/command_runtime.h"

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
    struct Queue {
        std::deque<std::function<void()>> calls;
        bool draining = false;  // a worker runs the lane's calls until none is left
    };
    std::mutex mutex;
    std::condition_variable settled;
    std::map<std::string, Queue, std::less<>> queues;
    std::size_t outstanding = 0;  // calls queued or running in any lane

    void finished_one() {
        {
            std::lock_guard lock(mutex);
            --outstanding;
        }
        settled.notify_all();
    }

    // The lane's worker was dropped by a stopping runtime: its calls answer that they did not run.
    void abandon(std::string_view lane) {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            auto& queue = queues.find(lane)->second;
            dropped.swap(queue.calls);
            queue.draining = false;
            outstanding -= dropped.size();
        }
        settled.notify_all();
    }

    // Runs the lane's calls one after the other; false once the lane is empty.
    bool run_next(std::string_view lane) {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex);
            auto& queue = queues.find(lane)->second;
            if (queue.calls.empty()) {
                queue.draining = false;
                return false;
            }
            call = std::move(queue.calls.front());
            queue.calls.pop_front();
        }
        call();
        call = nullptr;
        finished_one();
        return true;
    }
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

CommandDispatcher::CommandDispatcher(CommandServices services, const CommandTable& table)
    : services_(services), table_(table), lanes_(std::make_shared<Lanes>()) {}

bool CommandDispatcher::dispatch_command(CommandInvocation invocation) {
    const CommandRow* row = table_.find(invocation.name);
    if (!row) return false;
    // A call handed over without a reply channel still runs; its answer goes nowhere.
    if (!invocation.responder) invocation.responder = std::make_shared<CommandResponder>([](CommandReply) {});

    if (row->routing != CommandRouting::asynchronous) {
        if (row->order == CommandOrder::after_lanes) {
            std::unique_lock lock(lanes_->mutex);
            lanes_->settled.wait(lock, [&] { return lanes_->outstanding == 0; });
        } else if (!row->lane.empty()) {
            std::unique_lock lock(lanes_->mutex);
            auto& queue = lanes_->queues.try_emplace(row->lane).first->second;
            // A call of a lane with long calls still queued waits behind them, so the lane keeps its order.
            if (row->order == CommandOrder::long_running || queue.draining) {
                auto call = std::make_shared<PendingCall>();
                call->invocation = std::move(invocation);
                queue.calls.push_back([services = services_, row, call]() mutable { call->run(*row, services); });
                ++lanes_->outstanding;
                const bool start = !queue.draining;
                queue.draining = true;
                lock.unlock();
                if (start) {
                    auto worker = std::make_shared<LaneWorker>();
                    worker->lanes = lanes_;
                    worker->lane = row->lane;
                    services_.runtime.post_lane([worker] {
                        worker->ran = true;
                        while (worker->lanes->run_next(worker->lane)) {
                        }
                    });
                }
                return true;
            }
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
                                 ReplyCallback reply) {
    auto responder = std::make_shared<CommandResponder>(std::move(reply));
    CommandInvocation invocation{std::string(name), CommandPayload::json(std::move(json_arguments)),
                                 std::move(window_label), responder};
    if (!dispatch_command(std::move(invocation))) responder->reject(command_not_found_text(name));
}

namespace {

// One call by the contract every command follows: parameters in order, the body, one reply.
void run_command(const CommandRow& row, CommandInvocation& invocation, CommandServices& services) {
    auto& responder = *invocation.responder;
    const std::string& name = row.name;
    // A command without arguments never reads the payload, whatever it holds.
    CommandArguments arguments = has_arguments(row.parameters) ? CommandArguments::parse(invocation.payload)
                                                               : CommandArguments{};

    auto decoded = decode_parameters(name, row.parameters, arguments, services.states, services.shell);
    if (!decoded) {
        responder.reject(decoded.error());
        return;
    }
    CommandContext context{name, invocation.window_label, services, invocation.responder};
    Result<CommandValue> outcome = fail("");
    try {
        outcome = row.body(context, *decoded);
    } catch (const std::exception& error) {
        // Bodies report failures as values; a stray library exception still gets its one reply.
        outcome = fail(fmt::format("Unable to run {}: {}", name, error.what()));
    }
    if (!outcome) {
        responder.reject(outcome.error());
        return;
    }
    if (!outcome->sends_reply()) return;
    auto text = outcome->encode();
    if (text)
        responder.resolve(std::move(*text));
    else
        responder.reject(text.error());
}

}  // namespace

}  // namespace orvel
