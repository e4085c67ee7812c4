#pragma once
// The hand-over of a second launch to the process holding its workspace: a
// socket in the workspace's own folder, which only this user can reach, its
// peer's user checked on both ends, and on the launch's end also that the
// answering process is the one holding the workspace's lock. So a launch is
// handed only to its own workspace's process, and never to another user's.
//
// One line of JSON each way: {"ask":"launch","arguments":[...]}, answered
//   {"program":"ORVEL OS","pid":<n>,"state":"running"|"exiting","handedOver":<bool>}
// with the "address" the hand-over gave, when it gave one.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace orvel {

// <root>/launch.sock: in the folder the workspace's lock holds, so the
// system folder removed or renamed takes nothing of it.
std::filesystem::path launch_channel_file(const std::filesystem::path& root);

// Listens on the workspace's channel for the rest of the process, once this
// process holds the workspace's lock on the folder now at `root`; again for a
// folder that replaced it. A stale socket left there is replaced, and so is
// one put in its place later. The same channel listens beside the workspace,
// in this user's runtime folder ($XDG_RUNTIME_DIR/orvel-os), named by the
// workspace folder's device and inode: a launch that finds the workspace's
// socket removed, or a file of another kind in its place, reaches this process
// there; with neither, it says in its page which process holds the workspace.
Status open_launch_channel(const std::filesystem::path& root);

// While a channel of this process could not be made (or made again), the sentence
// the page shows for it, with what to do; nothing once every channel listens.
std::optional<std::string> launch_channel_trouble_text();

// What a launch handed over runs, with the launch's arguments: the page's
// address line to print (the browser shell), or none (the desktop brings its
// window forward). Nothing is handed over before one is installed.
void set_single_instance_hand_over(std::function<std::optional<std::string>(const std::vector<std::string>&)> run);

struct LaunchAnswer {
    bool is_exiting = false;
    bool handed_over = false;
    std::optional<std::string> address;
};

enum class LaunchChannelState {
    answered,
    absent,      // nobody listens there (an earlier build, or not yet)
    silent,      // connected, no answer in time (a frozen holder)
    not_holder,  // answered by a process other than `holder`, or of another user
    not_a_channel,  // a file of another kind stands at the channel's name: nobody can listen there
};

struct LaunchChannelReply {
    LaunchChannelState state = LaunchChannelState::absent;
    LaunchAnswer answer;
};

// Hands this launch to `holder`, the process holding the workspace at `root`,
// over its channel; the answer is believed only from that process, of this user.
// The ask ends by the deadline (the launch's one clock), and within the
// answer's own time however much of the clock is left.
LaunchChannelReply ask_launch_channel(const std::filesystem::path& root, pid_t holder,
                                      const std::vector<std::string>& arguments,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace orvel
