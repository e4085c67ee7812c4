/*
 * Turns the outcome of a command into a reply, and words the failure when a pool job did not
 * finish. Both pool entry points hand their job to the shared template and differ only in that
 * wording: one speaks as the dispatcher does, the other uses the command's own prefix.
 */
#include "commands/blocking_operation.h"

#include <string>

#include <fmt/format.h>

namespace orvel {

void answer_call(CommandResponder& responder, const Result<CommandValue>& outcome) {
    if (!outcome) {
        responder.reject(outcome.error());
        return;
    }
    // The answer comes from elsewhere in this case, and replying here would answer the call too
    // early.
    if (!outcome->sends_reply()) return;
    auto text = outcome->encode();
    if (text)
        responder.resolve(std::move(*text));
    else
        responder.reject(text.error());
}

std::string unable_to_run_text(std::string_view command, std::string_view cause) {
    return fmt::format("Unable to run {}: {}", command, cause);
}

Result<CommandValue> run_body_on_blocking_pool(const CommandContext& context,
                                               std::function<Result<CommandValue>()> body) {
    // The outer result tells whether the job finished, the inner one is the command's own answer.
    // The name is copied because the callback can outlive the context.
    return answer_after_blocking(
        context, std::move(body),
        [name = std::string(context.command)](Result<Result<CommandValue>> outcome) -> Result<CommandValue> {
            if (outcome) return std::move(*outcome);
            std::string cause = outcome.error();
            constexpr std::string_view unfinished = "did not finish: ";
            // Removes the pool's wording so that it is not doubled: "did not finish: disk full"
            // becomes "Unable to run <command>: disk full".
            if (std::string_view(cause).starts_with(unfinished)) cause.erase(0, unfinished.size());
            if (cause == "the blocking pool stopped")
                return fail(fmt::format("Unable to run {}: the command runtime stopped before it finished.", name));
            return fail(unable_to_run_text(name, cause));
        });
}

Result<CommandValue> run_on_blocking_pool(const CommandContext& context, std::string_view worker_failure_prefix,
                                          std::function<Result<CommandValue>()> operation) {
    return answer_after_blocking(
        context, std::move(operation),
        [prefix = std::string(worker_failure_prefix)](Result<Result<CommandValue>> outcome) -> Result<CommandValue> {
            if (!outcome) {
                std::string cause = outcome.error();
                constexpr std::string_view unfinished = "did not finish: ";
                if (std::string_view(cause).starts_with(unfinished)) cause.erase(0, unfinished.size());
                return fail(prefix + cause);
            }
            // A job that finished keeps its own error text; the prefix is not added to it.
            return std::move(*outcome);
        });
}

}  // namespace orvel
