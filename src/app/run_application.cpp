#include "app/run_application.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "app/browser_shell_port.h"
#include "app/launch_channel.h"
#include "app/launch_meeting.h"
#include "app/setup_hook.h"
#include "background/background_companion.h"
#include "background/companion_notifications.h"
#include "commands/command_dispatcher.h"
#include "commands/command_runtime.h"
#include "commands/command_table.h"
#include "context/application_context.h"
#include "context/frontend_assets.h"
#include "core/background_start_hold.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/process_exit.h"
#include "core/worker_threads.h"
#include "core/write_ahead_log.h"
#include "maintenance/update_installation.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "pellion/pellion_runtime.h"
#include "platform/desktop/desktop_module.h"
#include "platform/shell/browser_shell.h"
#include "platform/shell/command_shell.h"
#include "providers/pending_provider_oauth.h"
#include "providers/provider_connection_utilities.h"
#include "providers/provider_oauth_window_finish.h"
#include "vault/vault_secure_storage.h"
#include "workspace/workspace_lock.h"
#include "workspace/workspace_paths.h"
#include "workspace/workspace_privacy.h"

namespace orvel {
namespace {

std::atomic<unsigned> exit_sequences{0};

// The launch arguments, kept for a restart.
std::vector<std::string> launch_argv;

// The exit, once asked for: marked for a start that comes now, and ended by its
// deadline whatever still runs then, so that start knows how long to wait.
void begin_bounded_exit() {
    mark_workspace_locks_exiting();
    static std::once_flag deadline_started;
    std::call_once(deadline_started, [] {
        const auto deadline = exit_deadline();
        (void)spawn_named_thread("orvel-exit-end", [deadline] {
            std::this_thread::sleep_for(deadline);
            std::fprintf(stderr, "ORVEL OS ended its exit after %lld ms; work still running at the quit was stopped.\n",
                         static_cast<long long>(deadline.count()));
            std::fflush(nullptr);
            ::_exit(0);
        });
    });
}

// A quit signal is taken on a thread of its own, not on the shell's loop, which
// may be busy with the start-up for a while: the exit is marked at once, and the
// shell asked to end when its loop comes to it. The shell is asked only once its
// setup has begun (a quit before is passed on then), so the setup always runs.
std::atomic<platform::Shell*> quitting_shell{nullptr};
std::atomic<bool> quit_asked{false};
int quit_signal_pipe[2] = {-1, -1};

void pass_quit_to(platform::Shell& shell) {
    quitting_shell.store(&shell);
    if (quit_asked.load()) shell.request_exit();
}

void on_quit_signal(int) {
    const int saved = errno;
    const char byte = 'q';
    (void)!::write(quit_signal_pipe[1], &byte, 1);
    errno = saved;
}

void watch_quit_signals() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        if (::pipe2(quit_signal_pipe, O_CLOEXEC) != 0) return;
        (void)spawn_named_thread("orvel-quit-signal", [] {
            for (char byte = 0;;) {
                const ssize_t got = ::read(quit_signal_pipe[0], &byte, 1);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return;
                begin_bounded_exit();
                quit_asked.store(true);
                if (auto* shell = quitting_shell.load()) shell->request_exit();
            }
        });
        struct sigaction action {};
        action.sa_handler = on_quit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int quit : {SIGINT, SIGTERM}) ::sigaction(quit, &action, nullptr);
    });
}

bool has_environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The shell handle the commands see.
class ApplicationShell final : public CommandShell, public EventSink {
public:
    void attach(platform::Shell* shell) { shell_.store(shell); }

    EventSink& events() override { return *this; }

    void emit(std::string_view event_name, std::string json_payload) override {
        if (auto* shell = shell_.load()) shell->emit(event_name, std::move(json_payload));
    }

    // A new process of the application replaces this one; every descriptor the
    // core opened is close-on-exec, so the new process can take the guard again.
    Status restart_application() override {
        std::vector<char*> argv;
        for (auto& argument : launch_argv) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::fflush(nullptr);
        ::execv("/proc/self/exe", argv.data());
        return fail("Unable to restart ORVEL OS: " + std::string(std::strerror(errno)));
    }

    Status open_provider_sign_in_window(ProviderSignInWindowRequest request) override {
        auto* shell = shell_.load();
        if (!shell) return fail("Unable to prepare the provider sign-in session.");
        platform::ProviderSignInWindowOptions options;
        options.url = request.authorization_url;
        options.display_url = url_origin_and_path(request.authorization_url);
        options.title = "Connect " + request.provider + " to ORVEL OS";
        options.on_open_failed = [this, url = request.authorization_url,
                                  cancel = request.hooks.cancel_login](const std::string&) {
            finish_provider_oauth_window(*this, url, cancel);
        };
        options.hooks = std::move(request.hooks);
        options.page_program = frontend_provider_sign_in_scripts();
        return shell->open_provider_sign_in_window(std::move(options));
    }

    void close_provider_sign_in_window(bool keep_login_pending) override {
        if (auto* shell = shell_.load()) shell->close_provider_sign_in_window(keep_login_pending);
    }

    void show_and_focus_main_window() override {
        if (auto* shell = shell_.load()) shell->show_and_focus_window("main");
    }

    bool has_page_window(std::string_view label) override {
        auto* shell = shell_.load();
        return shell && shell->has_window(label);
    }

    Status present_page_window(std::string_view label, PageWindowStep step) override {
        auto* shell = shell_.load();
        if (!shell) return fail("the window system is not running");
        switch (step) {
            case PageWindowStep::show: return shell->show_window(label);
            case PageWindowStep::restore: return shell->restore_window(label);
            case PageWindowStep::focus: return shell->focus_window(label);
        }
        return {};
    }

    Status open_page_window(std::string label, std::string page, std::string title,
                            platform::WindowGeometry geometry) override {
        auto* shell = shell_.load();
        if (!shell) return fail("the window system is not running");
        return shell->open_page_window(std::move(label), std::move(page), std::move(title), geometry);
    }

    Status retitle_page_window(std::string_view label, std::string title) override {
        auto* shell = shell_.load();
        if (!shell || !shell->has_window(label)) return {};
        return shell->set_window_title(label, std::move(title));
    }

    platform::DashboardSurfaces* dashboard_surfaces() const override {
        auto* shell = shell_.load();
        return shell ? shell->dashboard_surfaces() : nullptr;
    }

private:
    std::atomic<platform::Shell*> shell_{nullptr};
};

// The rejection value arrives as JSON text; the page gets the plain error string.
std::string rejection_text(const std::string& json_text) {
    auto parsed = parse_json_strict(json_text);
    if (parsed && parsed->is_string()) return parsed->get<std::string>();
    return json_text;
}

platform::ShellHost make_shell_host(CommandDispatcher& dispatcher, const AssetBundle& assets,
                                    const CommandPermissionTable& permissions, bool test_hooks) {
    platform::ShellHost host;
    // Only the main window and the session windows: a page of ours that some
    // other window shows is refused every one of the shell's operations.
    host.permit_shell_operation = [&permissions](std::string_view operation, std::string_view window_label) {
        return permissions.check_shell_operation(operation, PermissionCaller{window_label, "", true});
    };
    host.serve_asset = [&assets](std::string_view path) -> std::optional<platform::ShellAsset> {
        auto response = serve_asset(assets, path);
        if (!response) return std::nullopt;
        return platform::ShellAsset{std::string(response->body.begin(), response->body.end()), response->media_type};
    };
    host.invoke = [&dispatcher, test_hooks](platform::ShellInvocation call, platform::ShellReply reply) {
        // The test hook's list of the table's rows that change an account's data, for page tests
        // that hold each of them.
        if (test_hooks && call.command == "test:account_data_commands")
            return reply.resolve(nlohmann::json(dispatcher.table().account_data_write_names()));
        dispatcher.dispatch(call.command, to_compact_json(call.args), std::move(call.window_label),
                            [reply](CommandReply answer) {
                                if (answer.is_error) return reply.reject(rejection_text(answer.json));
                                reply.resolve_json_text(std::move(answer.json));
                            },
                            std::move(call.account));
    };
    return host;
}

// Every launch option, in the order the usage text lists them.
struct LaunchOption {
    std::string_view name;
    std::string_view short_name;  // empty: none
    std::string_view value_name;  // empty: the option takes no value
    std::string_view help;
    Status (*apply)(ApplicationOptions&, std::string_view value);
};

Status apply_port(ApplicationOptions& options, std::string_view text) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535)
        return fail("--port needs a port number from 0 to 65535");
    options.port = static_cast<std::uint16_t>(port);
    return {};
}

constexpr LaunchOption kLaunchOptions[] = {
    {"--browser-shell", "", "",
     "serve the interface to a browser on 127.0.0.1, no window\n"
     "(chosen without a display); prints the address to open",
     [](ApplicationOptions& o, std::string_view) -> Status {
         o.browser_shell = true;
         return {};
     }},
    {"--port", "", "N",
     "the browser shell's port, 0 to 65535 (0: any free port;\n"
     "default: the one this workspace had last, else any free)",
     apply_port},
    {"--background", "", "", "start without showing the main window (the login launch)",
     [](ApplicationOptions& o, std::string_view) -> Status {
         o.background = true;
         return {};
     }},
    {"--help", "-h", "", "print this help and exit",
     [](ApplicationOptions& o, std::string_view) -> Status {
         o.request = LaunchRequest::help;
         return {};
     }},
    {"--version", "", "", "print the version and exit",
     [](ApplicationOptions& o, std::string_view) -> Status {
         o.request = LaunchRequest::version;
         return {};
     }},
};

}  // namespace

std::string application_usage_text() {
    std::string text =
        "Usage: orvel-os [--browser-shell] [--port N] [--background]\n"
        "       orvel-os --help | --version\n"
        "\n"
        "Starts ORVEL OS on the workspace that ORVEL_OS_WORKSPACE_ROOT names, or else on\n"
        "the active profile's.\n"
        "\n"
        "Options:\n";
    for (const auto& option : kLaunchOptions) {
        std::string left = option.short_name.empty() ? "    " : std::string(option.short_name) + ", ";
        left += option.name;
        if (!option.value_name.empty()) left += " " + std::string(option.value_name);
        left.resize(std::max<std::size_t>(left.size() + 1, 20), ' ');
        std::string help(option.help);
        for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 23) help.insert(at + 1, 22, ' ');
        text += "  " + left + help + "\n";
    }
    return text;
}

Result<ApplicationOptions> parse_application_options(const std::vector<std::string>& arguments) {
    ApplicationOptions options;
    options.arguments = arguments;
    options.browser_shell = !has_environment("DISPLAY") && !has_environment("WAYLAND_DISPLAY");
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // "--name=value" is "--name value".
        std::optional<std::string_view> attached;
        if (const auto equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
            attached = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        const auto* option = std::ranges::find_if(kLaunchOptions, [&](const LaunchOption& known) {
            return argument == known.name || (!known.short_name.empty() && argument == known.short_name);
        });
        if (option == std::ranges::end(kLaunchOptions)) {
            if (!argument.starts_with("-")) return fail("unexpected argument '" + std::string(argument) + "'");
            return fail("unknown option '" + std::string(argument) + "'");
        }
        std::string_view value;
        if (option->value_name.empty()) {
            if (attached) return fail("option '" + std::string(option->name) + "' takes no value");
        } else if (attached) {
            value = *attached;
        } else {
            if (i + 1 >= arguments.size())
                return fail("option '" + std::string(option->name) + "' needs a value: " +
                            std::string(option->name) + " " + std::string(option->value_name));
            value = arguments[++i];
        }
        TRY(option->apply(options, value));
        // Help and version answer at once, as with other programs.
        if (options.request != LaunchRequest::run) break;
    }
    const char* test_events = std::getenv("ORVEL_BROWSER_SHELL_TEST_EVENTS");
    options.allow_test_emit = test_events && std::string_view(test_events) == "1";
    return options;
}

void discard_pending_provider_oauth_at_exit() {
    if (auto claims = provider_oauth_completion_claims().lock()) {
        auto taken = std::move(**claims);
        (*claims)->clear();
    }
    if (auto pending = pending_provider_oauth_logins().lock()) {
        auto taken = std::move(**pending);
        (*pending)->clear();
        for (auto& [key, stop_signal] : taken)
            if (stop_signal) stop_signal->store(true);
    }
}

void handle_run_event(platform::Shell& shell, StateRegistry& states, platform::RunEvent) {
    // First of all, a start that comes now learns that this process is on its
    // way out and waits for it; the workspace's lock and the single-instance
    // port go with the process, after its last write.
    begin_bounded_exit();
    exit_sequences.fetch_add(1);
    // In repair mode before the shared states were registered there is no
    // runtime to stop.
    if (auto pellion = states.find<PellionRuntime>()) stop_pellion_runtime(*pellion);
    close_provider_oauth_window(shell);
    run_exit_continuity_sync();
    discard_pending_provider_oauth_at_exit();
}

unsigned exit_sequence_count_for_testing() { return exit_sequences.load(); }

void on_second_instance(platform::Shell& shell, const std::vector<std::string>& arguments) {
    show_main_window_on_second_launch(shell, arguments);
}

int run_application(int argc, char** argv) {
    workspace_ready.store(false);
    launch_argv.assign(argv, argv + argc);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A wrong command line, help and the version are answered before any
    // workspace, port or library is touched.
    auto options = parse_application_options(arguments);
    if (!options) {
        std::fprintf(stderr, "orvel-os: %s\nTry 'orvel-os --help' for more information.\n", options.error().c_str());
        return 2;
    }
    if (options->request == LaunchRequest::help) {
        std::fputs(application_usage_text().c_str(), stdout);
        return 0;
    }
    if (options->request == LaunchRequest::version) {
        std::printf("ORVEL OS %.*s\n", static_cast<int>(kCurrentAppVersion.size()), kCurrentAppVersion.data());
        return 0;
    }
    // Only the desktop shell loads GTK and WebKit, before anything else runs.
    const platform::DesktopModule* desktop_module = nullptr;
    if (!options->browser_shell) {
        auto loaded = platform::load_desktop_module();
        if (!loaded) {
            std::fprintf(stderr, "error while building ORVEL OS: %s\n", loaded.error().c_str());
            return 1;
        }
        desktop_module = *loaded;
    }

    // The Secret Service answers over D-Bus from other processes: asked now, its
    // answer arrives while the context and the shell are built, and the setup
    // hook's check finds it. Without the thread the check asks for itself.
    (void)spawn_named_thread("orvel-secret-service-check", [] { (void)vault_secure_storage_status(); });

    // The generated context is built on a thread with an 8 MiB stack.
    std::optional<Result<ApplicationContext>> built;
    auto context_thread = run_on_thread_with_stack(
        8 * 1024 * 1024, [&] { built = build_application_context(frontend_asset_bundle()); },
        "unable to create thread with 8MiB stack");
    if (!context_thread) {
        std::fprintf(stderr, "%s\n", context_thread.error().c_str());
        std::abort();
    }
    if (!built || !*built) {
        std::fprintf(stderr, "ORVEL OS: the generated application context failed during creation: %s\n",
                     built ? built->error().c_str() : "no context");
        return 101;
    }
    const ApplicationContext& context = **built;
    // The Secret Service check above mostly waits on other processes; OpenSSL's
    // set-up, which the setup's first hash or seal would do, fills that wait.
    load_crypto_algorithms();

    // What this launch meets is decided once, before any shell is up: a process
    // leaving this workspace is waited for, so this start finds the guard, the
    // page's port and the workspace free; one that runs takes this launch, which
    // ends here; a port some other program holds, or a leaving process that never
    // leaves, is said plainly and ends the start, where a repair-mode start would
    // only answer every command without its states.
    // What this launch met in repair mode, said in its page as the one reason.
    std::optional<std::string> met_in_repair;
    switch (auto met = meet_launch(arguments); met.outcome) {
    case LaunchMeeting::Outcome::handed_over:
        if (met.text) std::printf("%s\n", met.text->c_str());
        std::fflush(stdout);
        return 0;
    case LaunchMeeting::Outcome::refused:
        std::fprintf(stderr, "%s\n", met.text->c_str());
        return 1;
    case LaunchMeeting::Outcome::without_guard:
        met_in_repair = met.text;
        break;
    case LaunchMeeting::Outcome::taken:
        break;
    }

    StateRegistry states;
    ApplicationShell application_shell;
    CommandRuntime runtime;
    CommandDispatcher dispatcher(CommandServices{states, application_shell, runtime});
    platform::ShellHost host = make_shell_host(dispatcher, *context.assets, context.permissions, options->allow_test_emit);

    // Quit signals are watched before the shell listens: a start seen by its port (a
    // launch that hands over, a quit sent to it) takes a quit as an exit of its own,
    // never the default end of the process.
    watch_quit_signals();
    std::unique_ptr<platform::Shell> shell;
    if (options->browser_shell) {
        platform::BrowserShellOptions browser;
        browser.port = options->port.value_or(0);
        // Without --port the page comes back to the origin it had, and with it its storage.
        if (auto root = resolve_workspace_root(); root && !options->port)
            browser.preferred_port = read_browser_shell_port(*root).value_or(0);
        browser.is_port_held_by_this_program = single_instance_port_held_by_this_program;
        browser.allow_test_emit = options->allow_test_emit;
        browser.read_only_commands = CommandTable::standard().read_only_names();
        browser.page_bridge = frontend_page_bridge();
        browser.on_ready = release_background_starts;
        // Quit signals are the application's own (watch_quit_signals).
        browser.handle_signals = false;
        auto browser_shell = std::make_unique<platform::BrowserShell>(std::move(host), std::move(browser));
        // Listening already, so a launch handed over gets the address the ready line gives.
        if (browser_shell->listen())
            set_single_instance_hand_over(
                [&served = *browser_shell](const std::vector<std::string>&) -> std::optional<std::string> {
                    return platform::browser_shell_ready_line(served.port(), served.token());
                });
        shell = std::move(browser_shell);
    } else {
        platform::DesktopShellOptions desktop;
        desktop.application_id = context.config.identifier;
        desktop.show_main_window = !options->background;
        for (const auto& window : context.config.windows) {
            if (window.label != "main") continue;
            desktop.main_window_title = window.title;
            desktop.main_window_width = static_cast<int>(window.inner_size.width);
            desktop.main_window_height = static_cast<int>(window.inner_size.height);
            desktop.main_window_min_width = static_cast<int>(window.minimum_inner_size.width);
            desktop.main_window_min_height = static_cast<int>(window.minimum_inner_size.height);
            desktop.main_window_path = window.page.empty() || window.page.front() != '/' ? "/" + window.page : window.page;
        }
        desktop.handle_signals = false;
        desktop.page_bridge = frontend_page_bridge();
        desktop.read_only_commands = CommandTable::standard().read_only_names();
        shell = desktop_module->create_shell(std::move(host), std::move(desktop));
        // A launch handed over brings the window forward as a redirected one does;
        // the guard's answer does not wait for the window system.
        set_single_instance_hand_over([&app = *shell](const std::vector<std::string>& launch) -> std::optional<std::string> {
            (void)spawn_named_thread("orvel-second-launch", [&app, launch] { on_second_instance(app, launch); });
            return std::nullopt;
        });
    }
    application_shell.attach(shell.get());

    // The passes the setup starts in the background wait for the ready line
    // (the browser shell's) or the end of the setup (the desktop shell's).
    hold_background_starts();
    platform::ShellCallbacks callbacks;
    callbacks.setup = [&states, browser_shell = options->browser_shell, met_in_repair](platform::Shell& app) {
        pass_quit_to(app);
        auto steps = standard_setup_steps();
        // The meeting decided: the first step fails with its sentence, and nothing after it runs.
        if (met_in_repair) steps.acquire_single_instance_guard = [text = *met_in_repair]() -> Status { return fail(text); };
        (void)run_startup_setup(states, app, std::move(steps));
        // The folders and files the start-up steps made after the workspace was
        // closed take the same modes at once, not only at the next start.
        // A copy without the guard or the workspace's lock leaves the workspace
        // to the one that has them.
        // Nothing goes into a workspace folder the start refused as another user's.
        if (auto root = resolve_workspace_root(); single_instance_guard_socket() >= 0 && root &&
                                                 holds_workspace_lock(*root) && std::filesystem::is_directory(*root) &&
                                                 require_private_workspace_folders(*root)) {
            if (browser_shell)
                if (auto remembered = remember_browser_shell_port(*root, static_cast<platform::BrowserShell&>(app).port());
                    !remembered)
                    std::fprintf(stderr, "ORVEL OS browser shell: the port could not be remembered: %s\n",
                                 remembered.error().c_str());
            (void)close_workspace_to_others(*root);
        }
        if (!browser_shell) release_background_starts();
    };
    callbacks.on_run_event = [&states](platform::Shell& app, platform::RunEvent event) {
        handle_run_event(app, states, event);
    };
    callbacks.on_second_instance = on_second_instance;
    callbacks.on_main_window_close_request = [](platform::Shell&) { return handle_main_window_close_request(); };
    int status = shell->run(std::move(callbacks));
    set_single_instance_hand_over(nullptr);
    quitting_shell.store(nullptr);
    release_background_starts();
    application_shell.attach(nullptr);
    runtime.stop();
    // The last of this process's writes are in: the log goes back into the file,
    // so the next start finds it as a plain quit leaves it, whatever ran at the quit.
    // Only the holder of the workspace writes to it.
    if (auto root = resolve_workspace_root(); root && holds_workspace_lock(*root))
        if (auto folded = checkpoint_write_ahead_log(*root / "system" / "orvel.db"); !folded)
            std::fprintf(stderr, "ORVEL OS could not fold the workspace's write-ahead log in at exit: %s\n",
                         folded.error().c_str());
    return status;
}

}  // namespace orvel
