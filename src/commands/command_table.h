#pragma once
// The fixed table of command names: each row has its routing kind, its ordered
// parameters and its body, the wrapper that calls the owning operation.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_parameters.h"
#include "core/result.h"

namespace orvel {

class StateRegistry;
class CommandShell;
class CommandRuntime;
class CommandResponder;

enum class CommandRouting {
    synchronous,    // runs on the calling (event-loop) thread and replies before dispatch returns
    asynchronous,   // runs later as a task on the command runtime
    in_dispatcher,  // one of the handlers written into the dispatcher
};

// What a body answers: a JSON value (written compactly), or no reply at all
// (only a restart that ends the process).
class CommandValue {
public:
    CommandValue() : value_(nullptr) {}
    CommandValue(nlohmann::json value) : value_(std::move(value)) {}
    CommandValue(nlohmann::ordered_json value) : ordered_(std::move(value)), is_ordered_(true) {}
    // A reply its record writer already wrote as compact JSON text, sent unchanged.
    static CommandValue json_text(std::string text) {
        CommandValue out;
        out.text_ = std::move(text);
        return out;
    }
    static CommandValue no_reply() {
        CommandValue out;
        out.sends_reply_ = false;
        return out;
    }

    bool sends_reply() const { return sends_reply_; }
    // The compact JSON text; a value the writer refuses (ill-formed UTF-8) gives the writer's message.
    Result<std::string> encode() const;

private:
    nlohmann::json value_;
    nlohmann::ordered_json ordered_;
    std::optional<std::string> text_;
    bool is_ordered_ = false;
    bool sends_reply_ = true;
};

struct CommandServices {
    StateRegistry& states;
    CommandShell& shell;
    CommandRuntime& runtime;
};

struct CommandContext {
    std::string_view command;
    std::string_view window_label;
    CommandServices& services;
    // The call's reply channel, for a body that answers later from another thread
    // (it then returns CommandValue::no_reply()); none when called outside the dispatcher.
    std::shared_ptr<CommandResponder> responder = nullptr;
    // The account the call was checked for; a body that goes on on another thread checks
    // its captures there for it too (answer_after_blocking does).
    std::optional<std::string_view> checked_account = std::nullopt;
};

// A body gets its parameters decoded in declared order and calls the owning operation.
using CommandBody = std::function<Result<CommandValue>(const CommandContext&, DecodedParameters&)>;

// How a synchronous call keeps its order with the others. Calls of one lane (one
// resource: the memory store, the sync ledger, ...) run in arrival order.
enum class CommandOrder {
    in_turn,       // on the calling thread, unless its lane has calls waiting: then behind them
    long_running,  // off the calling thread, in its lane's order, so the other screens keep answering
    after_lanes,   // off the calling thread, after the lanes' earlier calls and before their later ones
};

struct CommandRow {
    std::string name;
    CommandRouting routing = CommandRouting::synchronous;
    Parameters parameters;
    CommandBody body;
    CommandOrder order = CommandOrder::in_turn;
    std::string lane;  // empty: no lane, the calling thread's order alone
    // The store the call opens, by its lane's name, when every opening of it grows with
    // what the user keeps: named by `opens`, or by the state the call takes (the Quarn
    // store's, the scheduler's, the memory store's). Such a call runs off the calling
    // thread, in the store's lane unless its row names another; it is decided once, by
    // the table, from this alone.
    std::string store;
    // An account change starts only once the call has ended; false for a call that
    // checks the account under the transition lock at every step and ends itself
    // once it changed, so the change need not wait for the whole of it.
    bool account_change_waits = true;
    // The command only reads: a page may ask for it on a timer or an event, and two such calls
    // alike waiting at once are one. Every other command is a write or work the user started.
    bool only_reads = false;
    // The repair screen calls it: a process in repair mode still runs it, and nothing else.
    bool runs_in_repair_mode = false;
    // Acts for no account: the app's own window, files, updates, profiles or who signs in.
    bool acts_for_no_account = false;

    // Every write works on the signed-in account's data unless its row says it acts for none:
    // a call of it that names the account the page showed is made only under that account.
    bool works_on_account_data() const { return !only_reads && !acts_for_no_account; }

    // Declared where the row is defined, so what a call waits behind reads beside its body.
    CommandRow in_lane(std::string_view name) && {
        lane = name;
        return std::move(*this);
    }
    // The store it opens, for a call that takes no state opening it.
    CommandRow opens(std::string_view name) && {
        store = name;
        return std::move(*this);
    }
    // Runs off the calling thread, in its lane's order: it reads or writes a whole
    // store, or waits on a network, a child process or another machine.
    CommandRow takes_long() && {
        order = CommandOrder::long_running;
        return std::move(*this);
    }
    // Changes who is signed in or what the workspace is: runs once every call of
    // a lane asked before it has ended, and the lanes' later calls wait for it.
    CommandRow after_every_lane() && {
        order = CommandOrder::after_lanes;
        return std::move(*this);
    }
    CommandRow for_the_repair_screen() && {
        runs_in_repair_mode = true;
        return std::move(*this);
    }
    CommandRow for_no_account() && {
        acts_for_no_account = true;
        return std::move(*this);
    }
    CommandRow ends_on_account_change() && {
        account_change_waits = false;
        return std::move(*this);
    }
};

class CommandTable {
public:
    explicit CommandTable(std::vector<CommandRow> rows);
    CommandTable(const CommandTable& other) : CommandTable(other.rows_) {}
    CommandTable& operator=(const CommandTable& other) {
        if (this != &other) {
            rows_ = other.rows_;
            index();
        }
        return *this;
    }

    // The table of every command the front end may call.
    static const CommandTable& standard();

    // Exact, case-sensitive match over the whole name; never by prefix.
    const CommandRow* find(std::string_view name) const;
    const std::vector<CommandRow>& rows() const { return rows_; }
    // The names of the rows that only read, in table order.
    std::vector<std::string> read_only_names() const;
    // The rows that change an account's data: each is made only under the account it was checked for.
    std::vector<std::string> account_data_write_names() const;
    // A copy with one row's body replaced (tests, and wiring a body outside the table).
    CommandTable with_body(std::string_view name, CommandBody body) const;

private:
    void index();

    std::vector<CommandRow> rows_;
    std::unordered_map<std::string_view, const CommandRow*> by_name_;
    std::uint64_t known_lengths_ = 0;  // bit n set when some name has n bytes (n < 64)
};

}  // namespace orvel
