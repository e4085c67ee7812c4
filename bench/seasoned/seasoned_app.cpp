/*
 * Runs the application's setup and commands in one process without windows, for tools that drive
 * it by command name. Opening prepares the environment, runs the startup steps against a silent
 * shell and then builds the dispatcher. Commands go through that dispatcher, either with a
 * callback or by blocking for the answer, and events the shell emits go to one replaceable
 * observer. Closing stops the runtimes but keeps the shared state alive until the process ends.
 */
#include "seasoned/seasoned_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "app/setup_hook.h"
#include "commands/command_dispatcher.h"
#include "commands/command_runtime.h"
#include "core/background_start_hold.h"
#include "core/json.h"
#include "core/state_registry.h"
#include "ombrel/projection/inbound_schedule_projection.h"
#include "platform/shell/command_shell.h"
#include "platform/shell/shell.h"
#include "pellion/pellion_runtime.h"
#include "quarn/quarn_command_state.h"
#include "scheduler/schedule_continuity_inbound.h"
#include "scheduler/scheduler_schema.h"
#include "scheduler/scheduler_status_label.h"
#include "scheduler/scheduler_worker_state.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "account/memory_authorization.h"

namespace orvel::seasoned {

// The shell the setup and the commands see: no windows, events to the observer.
class QuietShell final : public platform::Shell, public CommandShell, public EventSink {
public:
    // Replaces the earlier observer. A call already under way keeps its own reference, so the old
    // observer is not destroyed beneath it.
    void observe(SeasonedApp::EventObserver observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::make_shared<SeasonedApp::EventObserver>(std::move(observer));
    }
    // Returns at once, as there is no event loop to run.
    int run(platform::ShellCallbacks) override { return 0; }
    void emit(std::string_view event, std::string payload) override {
        // The pointer is copied under the lock and called after it is released, so an observer may
        // itself emit or install another observer without deadlock. It also means that observers
        // can run on several threads at once.
        std::shared_ptr<SeasonedApp::EventObserver> observer;
        {
            std::lock_guard lock(mutex_);
            observer = observer_;
        }
        // Two tests are needed: the pointer is null before the first observe call, and the
        // function it points to may be empty.
        if (observer && *observer) (*observer)(event, payload);
    }
    Status show_window(std::string_view) override { return {}; }
    bool has_window(std::string_view) override { return false; }
    Status close_window(std::string_view) override { return {}; }
    void request_exit() override {}
    EventSink& events() override { return *this; }
    // Refused with an error rather than ignored, so a command that asks for a restart does not
    // take it as done.
    Status restart_application() override { return fail("a seasoned workspace does not restart"); }

private:
    std::mutex mutex_;
    std::shared_ptr<SeasonedApp::EventObserver> observer_;
};

namespace {

// A port nothing holds, for this process's single-instance guard.
std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    // The port is still zero here, which lets the kernel choose a free one, and getsockname then
    // reads the choice back. The socket is closed afterwards so that the guard can bind the port
    // itself. If a call fails, the result is 0.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// The scheduler's state as its start registers it, without the worker thread.
Status register_scheduler_without_thread(StateRegistry& states, WorkspaceDatabase& db,
                                         const std::filesystem::path& root) {
    // A second call leaves the registered state as it is.
    if (states.find<SchedulerWorkerState>()) return {};
    TRY(init_scheduler_schema(db));
    install_inbound_schedule_apply(receive_schedule_continuity_event);
    auto state = std::make_shared<SchedulerWorkerState>(root);
    SchedulerWorkerEnvironment environment;
    environment.credentials = platform::credential_store();
    // The Quarn state is looked up once, when this lambda is made, so it has to be registered
    // before the scheduler. Otherwise the runtime stays absent for as long as this environment is
    // used.
    environment.quarn_runtime = [quarn = states.find<QuarnCommandState>()]() -> std::optional<quarn::QuarnRuntimeContext> {
        if (!quarn) return std::nullopt;
        return quarn::quarn_runtime_context(*quarn);
    };
    environment.authorize_memory = [](std::string_view account_ref) { return require_memory_authorization(account_ref); };
    // Filled in before the state is registered, so whoever finds it there sees a complete
    // environment.
    state->environment = environment;
    states.manage(state);
    remember_scheduler_worker_state(state);
    return {};
}

}  // namespace

// The dispatcher is built over the states, shell and runtime beside it. Holding them in one heap
// object keeps their addresses unchanged when ownership passes to the app.
struct SeasonedApp::Parts {
    std::filesystem::path root;
    StateRegistry states;
    QuietShell shell;
    CommandRuntime runtime;
    std::unique_ptr<CommandDispatcher> dispatcher;
};

SeasonedApp::SeasonedApp(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

SeasonedApp::~SeasonedApp() {
    // As the app's exit: the coding runtime stops, then the command runtime. The
    // states stay: the setup's detached workers hold on to them until the process ends.
    if (auto pellion = parts_->states.find<PellionRuntime>()) stop_pellion_runtime(*pellion);
    // Stopped while the dispatcher and the states still exist.
    parts_->runtime.stop();
    (void)parts_.release();
}

const std::filesystem::path& SeasonedApp::root() const { return parts_->root; }

StateRegistry& SeasonedApp::states() { return parts_->states; }

void SeasonedApp::observe_events(EventObserver observer) { parts_->shell.observe(std::move(observer)); }

// The order matters: the environment variables and the hold on background starts must be in place
// before the setup steps run, and the dispatcher is built only once they have succeeded. Both
// variables belong to the whole process, so a later open changes the root for everyone in it.
Result<std::unique_ptr<SeasonedApp>> SeasonedApp::open(const std::filesystem::path& root, SeasonedAppOptions options) {
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    auto parts = std::make_unique<Parts>();
    // Made absolute so that a later change of the working directory does not move the workspace.
    parts->root = std::filesystem::absolute(root).lexically_normal();
    ::setenv("ORVEL_OS_WORKSPACE_ROOT", parts->root.c_str(), 1);
    // A port that is already set is kept, whether it came from the caller or from an earlier open
    // in this process.
    if (!std::getenv("ORVEL_SINGLE_INSTANCE_PORT"))
        ::setenv("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(free_loopback_port()).c_str(), 1);
    // The passes a start begins wait for the ready line, which never comes here:
    // the commands alone write and read.
    hold_background_starts();
    auto steps = standard_setup_steps();
    // Replaces just the scheduler step; the other standard steps run as usual.
    if (options.without_scheduler_thread)
        steps.start_scheduler = [](StateRegistry& states, platform::Shell&, WorkspaceDatabase& db,
                                   const std::filesystem::path& at, const std::string&) {
            return register_scheduler_without_thread(states, db, at);
        };
    const auto status = run_startup_setup(parts->states, parts->shell, steps);
    // Setup counts as failed only when its status is required and the workspace is not ready. The
    // error joins the message and its details with spaces.
    if (status.required && !workspace_ready.load()) {
        std::string why = status.message;
        for (const auto& detail : status.details) why += " " + detail;
        return fail(why);
    }
    parts->dispatcher = std::make_unique<CommandDispatcher>(
        CommandServices{parts->states, parts->shell, parts->runtime});
    return std::unique_ptr<SeasonedApp>(new SeasonedApp(std::move(parts)));
}

// Hands the answer to the callback instead of returning it. The flag is true when the command
// answered with an error, and the reply is JSON text in either case.
void SeasonedApp::dispatch(std::string_view command, const std::string& arguments_json,
                           std::function<void(bool refused, std::string reply)> done) {
    parts_->dispatcher->dispatch(command, arguments_json, "main", [done = std::move(done)](CommandReply reply) {
        done(reply.is_error, std::move(reply.json));
    });
}

// Blocks until the command has answered, with no time limit, so it must not be called from a
// thread the answer depends on.
Result<std::string> SeasonedApp::call_text(std::string_view command, const std::string& arguments_json) {
    // Shared with the callback, so the promise lives as long as either side needs it.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto answer = promise->get_future();
    parts_->dispatcher->dispatch(command, arguments_json, "main",
                                 [promise](CommandReply reply) { promise->set_value(std::move(reply)); });
    auto reply = answer.get();
    if (!reply.is_error) return std::move(reply.json);
    // An error that is a JSON string is shown without its quotes, so "no account" from a command x
    // becomes x: no account. Any other error is shown as its raw JSON.
    auto text = parse_json_strict(reply.json);
    return fail(std::string(command) + ": " +
                (text && text->is_string() ? text->get<std::string>() : reply.json));
}

Result<nlohmann::json> SeasonedApp::call(std::string_view command, const nlohmann::json& arguments) {
    auto text = TRY(call_text(command, arguments.dump()));
    // Parsing without exceptions yields a discarded value for bad text, which becomes an ordinary
    // error naming the command.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return fail(std::string(command) + ": the answer is not JSON");
    return parsed;
}

}  // namespace orvel::seasoned
