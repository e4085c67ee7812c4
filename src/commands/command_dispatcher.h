#pragma once
// The one entry through which the web front end reaches the core. It matches the
// command name exactly and routes the call: a synchronous wrapper runs at once on
// the calling thread, an asynchronous one becomes a task on the command runtime,
// and the handlers written into the dispatcher run like synchronous wrappers.
// A synchronous call that may take long runs off the calling thread in its lane,
// and the later calls of that lane wait behind it, so the calling thread (the one
// every screen's calls come through) keeps answering. An account or workspace
// change (sign-out, a reset, a profile switch, a restart) runs off that thread
// too, once the lanes' earlier calls have ended; the lanes' later calls wait for
// it, and a call of no lane answers meanwhile, as does a lane's read asked while
// the change has not started yet. In repair mode every refusal
// answers the start's sentence and its own text goes to the log; otherwise it
// logs nothing. It checks no permission; a call that names the account the page
// showed, of a row that works on an account's data, is made only while that account
// is signed in, checked as the call runs; what it keeps between calls is the lanes' queues.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_arguments.h"
#include "commands/command_responder.h"
#include "commands/command_table.h"

namespace orvel {

// One call from the front end, moved into the dispatcher.
struct CommandInvocation {
    std::string name;
    CommandPayload payload;
    std::string window_label;  // label of the calling web view's window
    std::shared_ptr<CommandResponder> responder;
    // The account the page showed when the user made the call; none on the page's own reads.
    std::optional<std::string> account = std::nullopt;
};

class CommandDispatcher {
public:
    // The services and the table outlive every task the dispatcher started.
    CommandDispatcher(CommandServices services, const CommandTable& table = CommandTable::standard());

    // True when the name is known (its reply has been or will be given through the
    // responder); false for an unknown name, with no reply sent.
    bool dispatch_command(CommandInvocation invocation);

    // The shell's entry: name, raw JSON argument text, calling window label, a
    // callback called exactly once, and the account the page showed, if it named one.
    // An unknown name is rejected here with "Command <name> not found".
    void dispatch(std::string_view name, std::string json_arguments, std::string window_label, ReplyCallback reply,
                  std::optional<std::string> account = std::nullopt);

    const CommandTable& table() const { return table_; }

    struct Lanes;

private:
    CommandServices services_;
    const CommandTable& table_;
    std::shared_ptr<Lanes> lanes_;
};

// "Command <name> not found"
std::string command_not_found_text(std::string_view name);

}  // namespace orvel
