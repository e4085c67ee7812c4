#pragma once
// A command operation run on the blocking pool. Called from the dispatcher (the
// call has a responder), the command's task thread is free while it runs: the
// call is answered from its outcome once it ended, and the body returns no reply.
// Called without a responder, the body waits for it and returns the answer.
#include <functional>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "account/checked_account.h"
#include "commands/command_responder.h"
#include "commands/command_runtime.h"
#include "commands/command_table.h"

namespace orvel {

// Answers the call as the dispatcher answers a body's result: the error text,
// the value's compact JSON (or the writer's message), or nothing for no reply.
void answer_call(CommandResponder& responder, const Result<CommandValue>& outcome);

// "Unable to run <command>: <cause>", the answer of a call whose body threw.
std::string unable_to_run_text(std::string_view command, std::string_view cause);

// `job` on the blocking pool, then `then(Result<job's value>)` gives the answer.
template <class Job, class Then>
Result<CommandValue> answer_after_blocking(const CommandContext& context, Job job, Then then) {
    auto& runtime = context.services.runtime;
    // The pool's thread checks the body's captures for the account the call was checked for.
    std::optional<std::string> account;
    if (context.checked_account) account = std::string(*context.checked_account);
    auto checked_job = [job = std::move(job), account = std::move(account)]() mutable {
        std::optional<CheckedAccountScope> checked;
        if (account) checked.emplace(*account);
        return job();
    };
    if (!context.responder) return then(runtime.run_blocking(std::move(checked_job)));
    runtime.run_blocking(std::move(checked_job), [responder = context.responder, then = std::move(then),
                                          name = std::string(context.command)](auto outcome) mutable {
        // Nothing above this waits for the answer: one that throws is answered here, as the
        // dispatcher answers a body that threw, or the call would never be answered.
        Result<CommandValue> answer = fail("");
        try {
            answer = then(std::move(outcome));
        } catch (const std::exception& error) {
            answer = fail(unable_to_run_text(name, error.what()));
        } catch (...) {
            answer = fail(unable_to_run_text(name, "unknown failure"));
        }
        answer_call(*responder, answer);
    });
    return CommandValue::no_reply();
}

// The rest of a command's body on the blocking pool, where the waits it makes on
// that pool run in turn; a body that did not finish is answered as the dispatcher
// answers one that threw or that a stopping runtime dropped.
Result<CommandValue> run_body_on_blocking_pool(const CommandContext& context,
                                               std::function<Result<CommandValue>()> body);

// A worker that did not finish (it threw, or the pool stopped) answers the command's
// own failure prefix followed by the cause.
Result<CommandValue> run_on_blocking_pool(const CommandContext& context, std::string_view worker_failure_prefix,
                                          std::function<Result<CommandValue>()> operation);

}  // namespace orvel
