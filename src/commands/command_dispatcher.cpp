#include "commands/command_dispatcher.h"

#include <fmt/format.h>

#include "commands/command_runtime.h"

namespace orvel {

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {
void run_command(const CommandRow& row, CommandInvocation& invocation, CommandServices& services);
}  // namespace

CommandDispatcher::CommandDispatcher(CommandServices services, const CommandTable& table)
    : services_(services), table_(table) {}

bool CommandDispatcher::dispatch_command(CommandInvocation invocation) {
    const CommandRow* row = table_.find(invocation.name);
    if (!row) return false;
    // A call handed over without a reply channel still runs; its answer goes nowhere.
    if (!invocation.responder) invocation.responder = std::make_shared<CommandResponder>([](CommandReply) {});

    if (row->routing != CommandRouting::asynchronous) {
        run_command(*row, invocation, services_);
        return true;
    }

    // A task the runtime drops unrun must still answer its call once.
    struct PendingTask {
        CommandInvocation invocation;
        ~PendingTask() {
            if (invocation.responder && !invocation.responder->has_replied())
                invocation.responder->reject(
                    fmt::format("Unable to run {}: the command runtime stopped before it finished.", invocation.name));
        }
    };
    auto task = std::make_shared<PendingTask>();
    task->invocation = std::move(invocation);
    // The task holds the services, not the dispatcher, which may be gone when it runs.
    services_.runtime.spawn([services = services_, row, task]() mutable { run_command(*row, task->invocation, services); });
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
    CommandContext context{name, invocation.window_label, services};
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
