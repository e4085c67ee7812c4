// The Teams board in the real desktop window under a private Xvfb, adopting four progress events
// of 32 teams with 200 snapshots each (about 3.3 MB of JSON an event), beside a board of one team
// with one snapshot in the same run: the events come as the desktop shell sends them, on the
// worker's own stream once it is open. Per board, the medians over the rounds of the page's longest
// pause (a 50 ms timer's lateness) and longest gap between frames while the four arrive, 30 ms
// apart, until the board shows the last. Seconds, "name<TAB>number" a line.
// Usage: teams_progress_desktop [rounds, default 3] [name prefix]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/private_x_server.h"
#include "shell/desktop_teams_progress.h"

ORVEL_GUI_LEAK_SUPPRESSIONS()

namespace orvel::platform {
namespace {

using namespace teams_progress;

// Measures in the page until the board shows `newest` (and 20 frames went), leaving the
// result in window.__benchResult; the page itself does nothing else meanwhile.
std::string measure_script(const std::string& newest) {
    return R"((() => {
  window.__benchResult = "";
  const newest = )" + nlohmann::json(newest).dump() + R"(;
  let lateness = 0, tick = performance.now();
  const timer = setInterval(() => { const now = performance.now(); lateness = Math.max(lateness, now - tick - 50); tick = now; }, 50);
  let pause = 0, last = performance.now(), frames = 0;
  const frame = (now) => {
    pause = Math.max(pause, now - last);
    last = now;
    frames += 1;
    const arrived = (document.querySelector(".teams-snapshot p") || {}).textContent === newest;
    if (!arrived || frames < 20) requestAnimationFrame(frame);
    else setTimeout(() => { clearInterval(timer); window.__benchResult = JSON.stringify({ lateness, pause }); }, 100);
  };
  requestAnimationFrame(frame);
  return "started";
})())";
}

struct Board {
    const char* name;
    int teams;
    int snapshots;
};

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

int run(int rounds, const std::string& prefix) {
    testing::ensure_private_display();
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "teams_progress_desktop: no X display and Xvfb could not be started\n");
        return 1;
    }
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    const std::vector<Board> boards{{"empty", 1, 1}, {"long", 32, 200}};
    DesktopShell shell(host(1, 1), DesktopShellOptions{.single_instance = false, .handle_signals = false});
    std::vector<std::vector<double>> lateness(boards.size()), pause(boards.size());
    bool failed = false;
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shell.post_to_loop([&] {
            const auto stop = [&](const char* why) {
                std::fprintf(stderr, "teams_progress_desktop: %s\n", why);
                failed = true;
                shell.request_exit();
            };
            if (!open_teams(shell, newest_shown(1, 0))) return stop("the Teams board did not show");
            // Events are counted over the whole run: the board takes only a state newer than its own.
            int sent = until_the_worker_reads(shell, 1, 1, 0);
            if (!sent) return stop("no event reached the board through the worker");
            for (int round = 0; round < rounds; ++round)
                for (std::size_t index = 0; index < boards.size(); ++index) {
                    const auto& board = boards[index];
                    // The last of the four gives the active team a new snapshot, which the board then shows;
                    // one event before them brings this board's teams, so the four only change them.
                    int last = sent + 5;
                    while ((last - 1) % board.teams != 0) ++last;
                    sent = last;
                    shell.emit(kEvent, progress_payload(board.teams, board.snapshots, last - 4));
                    if (!shell.pump_until_for_testing([&] { return shown_outcome(shell) == newest_shown(board.teams, last - 4); }, testing::kPatience))
                        return stop("the board did not take its teams");
                    std::vector<std::string> texts;
                    for (int events = last - 3; events <= last; ++events) texts.push_back(progress_payload(board.teams, board.snapshots, events));
                    evaluate(shell, "main", measure_script(newest_shown(board.teams, last)));
                    for (auto& text : texts) {
                        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
                        shell.pump_until_for_testing([&] { return std::chrono::steady_clock::now() >= due; }, std::chrono::seconds(1));
                        shell.emit(kEvent, std::move(text));
                    }
                    std::string result;
                    if (!shell.pump_until_for_testing([&] { return !(result = evaluate(shell, "main", "window.__benchResult")).empty(); },
                                          testing::kPatience))
                        return stop("the board never showed the last event");
                    const auto measured = nlohmann::json::parse(result, nullptr, false);
                    lateness[index].push_back(measured.value("lateness", 0.0) / 1000);
                    pause[index].push_back(measured.value("pause", 0.0) / 1000);
                }
            const auto ways = ways_taken(shell);
            if (ways.value("parsed", 0) + ways.value("page", 0) > 0) std::fprintf(stderr, "teams_progress_desktop: read on the page too: %s\n", ways.dump().c_str());
            shell.request_exit();
        });
    };
    if (shell.run(std::move(callbacks)) != 0 || failed) return 1;
    for (std::size_t index = 0; index < boards.size(); ++index) {
        std::printf("%sdesktop_teams_%s_longest_pause\t%.6f\n", prefix.c_str(), boards[index].name, median(lateness[index]));
        std::printf("%sdesktop_teams_%s_longest_frame_gap\t%.6f\n", prefix.c_str(), boards[index].name, median(pause[index]));
    }
    return 0;
}

}  // namespace
}  // namespace orvel::platform

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    return orvel::platform::run(rounds, argc > 2 ? argv[2] : "");
}
