#pragma once
// A workspace opened the way the app opens it, without a window: the start-up
// setup on the workspace folder, the shared states it registers and the command
// dispatcher over them, answering calls by command name and JSON arguments as the
// page sends them. One per process: the setup installs process-wide bridges.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/state_registry.h"

namespace orvel::seasoned {

struct SeasonedAppOptions {
    // The scheduler worker's thread is left unstarted, so the only runs are the ones written.
    bool without_scheduler_thread = false;
};

class SeasonedApp {
public:
    // Points ORVEL_OS_WORKSPACE_ROOT at `root` and runs the setup there.
    static Result<std::unique_ptr<SeasonedApp>> open(const std::filesystem::path& root,
                                                     SeasonedAppOptions options = {});
    ~SeasonedApp();
    SeasonedApp(const SeasonedApp&) = delete;
    SeasonedApp& operator=(const SeasonedApp&) = delete;

    // The command's answer, or its rejection text.
    Result<nlohmann::json> call(std::string_view command, const nlohmann::json& arguments = nlohmann::json::object());
    // The same, the answer as the text the page would receive.
    Result<std::string> call_text(std::string_view command, const std::string& arguments_json);

    // The command dispatched as the page sends it, its answer (or rejection) to `done` on any thread.
    void dispatch(std::string_view command, const std::string& arguments_json,
                  std::function<void(bool refused, std::string reply)> done);

    const std::filesystem::path& root() const;
    // The shared states the setup registered, for what arrives other than by command.
    StateRegistry& states();
    // Every event the core sends the page, from any thread (one observer; none: dropped).
    using EventObserver = std::function<void(std::string_view event, const std::string& payload)>;
    void observe_events(EventObserver observer);
    struct Parts;

private:
    explicit SeasonedApp(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace orvel::seasoned
