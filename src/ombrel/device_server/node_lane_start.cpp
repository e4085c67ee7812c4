#include "ombrel/device_server/node_lane_start.h"

#include <mutex>
#include <utility>

namespace orvel {

namespace {

std::mutex start_mutex;
std::function<void(std::string_view)>& installed_start() {
    static std::function<void(std::string_view)> start;
    return start;
}

}  // namespace

void install_node_lane_start(std::function<void(std::string_view account_ref)> start) {
    std::lock_guard lock(start_mutex);
    installed_start() = std::move(start);
}

void start_node_lane_run(std::string_view account_ref) {
    std::function<void(std::string_view)> start;
    {
        std::lock_guard lock(start_mutex);
        start = installed_start();
    }
    if (start) start(account_ref);
}

}  // namespace orvel
