#pragma once
// orvel-os --browser-shell as a child of a test: its output in files, its IPC endpoint
// called with the token of its ready line, stopped with SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "fixtures/wait_until.h"
#include "shell/raw_http_client.h"

extern char** environ;

namespace orvel::testing {

using AppEnvironment = std::vector<std::pair<std::string, std::string>>;

// A home, the XDG folders, a temporary folder and the workspace root, all under
// `root` (created here): nothing the app writes lands outside the test's folder.
inline AppEnvironment own_folders_environment(const std::filesystem::path& root) {
    for (const char* name : {"home", "data", "state", "config", "cache", "tmp"})
        std::filesystem::create_directories(root / name);
    std::filesystem::create_directories(root / "runtime");
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return {{"HOME", (root / "home").string()},
            {"TMPDIR", (root / "tmp").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"ORVEL_OS_WORKSPACE_ROOT", (root / "workspace").string()}};
}

// The first column of the first row `sql` finds in the app's database, read
// beside the running app; none when the database, the row or the value is missing.
inline std::optional<std::string> stored_workspace_value(const std::filesystem::path& root, const std::string& sql) {
    auto db = db::Connection::open(root / "workspace" / "system" / "orvel.db", SQLITE_OPEN_READONLY);
    if (!db) return std::nullopt;
    // The app may be writing: a read that meets its lock waits instead of reading as missing.
    if (!db->set_busy_timeout(5000)) return std::nullopt;
    auto found = db->query_optional(sql, [](const db::Statement& row) { return row.column_text(0); });
    return found && *found ? std::optional<std::string>(**found) : std::nullopt;
}

class BrowserShellApp {
public:
    // `environment` replaces or adds to the test's own; no display reaches the app.
    BrowserShellApp(const std::string& executable, const std::vector<std::pair<std::string, std::string>>& environment,
                    const std::filesystem::path& folder)
        : stdout_path_(folder / "app.stdout"), stderr_path_(folder / "app.stderr") {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            bool replaced = text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=");
            for (const auto& [name, value] : environment) replaced = replaced || text.starts_with(name + "=");
            if (!replaced) variables.emplace_back(text);
        }
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const char* argv[] = {executable.c_str(), "--browser-shell", nullptr};
        if (posix_spawn(&pid_, executable.c_str(), &actions, nullptr, const_cast<char**>(argv), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BrowserShellApp() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BrowserShellApp(const BrowserShellApp&) = delete;
    BrowserShellApp& operator=(const BrowserShellApp&) = delete;

    // The port and token of the ready line, or port 0.
    std::pair<std::uint16_t, std::string> wait_ready(std::chrono::seconds limit = kPatience) {
        const std::string prefix = "ORVEL OS browser shell: http://127.0.0.1:";
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string line = read(stdout_path_);
            if (line.find('\n') != std::string::npos && line.starts_with(prefix)) {
                line = line.substr(0, line.find('\n'));
                auto slash = line.find('/', prefix.size());
                port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size())));
                auto token_at = line.find("#token=");
                token_ = token_at == std::string::npos ? "" : line.substr(token_at + 7);
                return {port_, token_};
            }
            if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {0, ""};
    }

    // One command through the IPC endpoint; the answer's JSON, or {"ok":false,"error":<raw reply>}.
    // A command may wait for a runtime probe: longer than a plain request is given.
    nlohmann::json call(const nlohmann::json& request, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        RawConnection connection(port_);
        const auto body_text = request.dump();
        connection.send_text("POST /__orvel/ipc HTTP/1.1\r\n" + authorized_headers() +
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body_text.size()) +
                             "\r\nConnection: close\r\n\r\n" + body_text);
        auto text = connection.read_until("\x01never\x01", limit);
        auto head_end = text.find("\r\n\r\n");
        auto body = nlohmann::json::parse(head_end == std::string::npos ? "" : text.substr(head_end + 4), nullptr, false);
        return body.is_discarded() ? nlohmann::json{{"ok", false}, {"error", text}} : body;
    }

    // SIGTERM, then the exit status (-1 when it did not end in time).
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        return wait_exit();
    }

    // The exit status once the app ended by itself (-1 when it did not end in time,
    // or not with an exit of its own).
    int wait_exit(std::chrono::steady_clock::duration patience = kPatience) {
        if (pid_ <= 0) return -1;
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, patience)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string standard_error() const { return read(stderr_path_); }
    std::string standard_output() const { return read(stdout_path_); }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    // The Host and Authorization lines a request to the shell carries.
    std::string authorized_headers() const {
        return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " + token_ + "\r\n";
    }

private:
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
    std::filesystem::path stdout_path_;
    std::filesystem::path stderr_path_;
};

// What an open events stream delivered up to now: a marker pushed through the
// shell's test hook (the app started with ORVEL_BROWSER_SHELL_TEST_EVENTS=1) comes
// after every event emitted before it. None when the marker never came.
inline std::optional<std::string> events_until_now(RawConnection& events, const BrowserShellApp& app) {
    constexpr std::string_view kMarker = "orvel-test://events-until-now";
    const auto pushed = raw_request(app.port(), "POST", "/__orvel/emit", app.authorized_headers(),
                                    R"({"event":")" + std::string(kMarker) + R"(","payload":null})");
    if (pushed.status != 200) return std::nullopt;
    auto delivered = events.read_until(kMarker);
    if (delivered.find(kMarker) == std::string::npos) return std::nullopt;
    return delivered;
}

// The places a secret the app handled must never reach: the database, its WAL, the
// event stream and the app's output.
class SecretTraces {
public:
    // Taken while the app runs, since its stop checkpoints the WAL into the database;
    // `events` is what the event stream delivered (nothing when the test did not listen).
    explicit SecretTraces(const std::filesystem::path& workspace, std::string events = {})
        : database_(workspace / "system" / "orvel.db"),
          wal_(read_bytes(workspace / "system" / "orvel.db-wal")),
          events_(std::move(events)) {}

    // After the app stopped: the names of the places whose bytes hold `secret`. A
    // database that is not there is named too: looking in no file proves nothing.
    std::vector<std::string> holding(std::string_view secret, const BrowserShellApp& app) const {
        const std::string database = read_bytes(database_);
        std::vector<std::string> found;
        if (database.empty()) found.push_back("orvel.db missing");
        for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
                 {"orvel.db", database},
                 {"orvel.db-wal", wal_},
                 {"events", events_},
                 {"stdout", app.standard_output()},
                 {"stderr", app.standard_error()}})
            if (text.find(secret) != std::string::npos) found.push_back(name);
        return found;
    }

private:
    static std::string read_bytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path database_;
    std::string wal_;
    std::string events_;
};

// Signs a started app in through its commands unless its workspace already is;
// the failed answer of either command, or nothing.
inline std::optional<nlohmann::json> sign_in_unless_signed_in(const BrowserShellApp& app, std::string_view handle,
                                                              std::string_view password) {
    auto snapshot = app.call({{"cmd", "bootstrap_workspace"}});
    if (snapshot["ok"] != true) return snapshot;
    if (snapshot["value"]["account"]["signedIn"] == true) return std::nullopt;
    auto signed_in =
        app.call({{"cmd", "sign_in_account"}, {"args", {{"input", {{"handle", handle}, {"password", password}}}}}});
    if (signed_in["ok"] != true) return signed_in;
    return std::nullopt;
}

}  // namespace orvel::testing
